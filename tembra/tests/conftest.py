import gc
import os
import sys

import pytest

TEMBRA_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if TEMBRA_DIR not in sys.path:
    sys.path.insert(0, TEMBRA_DIR)


# How long a test waits for what must happen before it calls it a hang. Tests assert what
# happens and in which order, never how fast (that is for the benchmarks in bench/): on a
# loaded machine anything may take many times its usual time.
HANG_S = 60.0


def pump(app, seconds=0.0, until=None):
    """Runs the event loop for a while (or until `until()` holds) without mainloop.

    Events are served one at a time with the clock checked after each: `update()` returns only
    once the loop runs out of work, which a busy window (live views redrawing) may not do for
    seconds, and the test would then act much later than it means to.
    """
    import time
    from tkinter import _tkinter
    flags = _tkinter.ALL_EVENTS | _tkinter.DONT_WAIT
    deadline = time.monotonic() + seconds
    while True:
        slice_end = time.monotonic() + 0.02
        idle = False
        while not idle and time.monotonic() < slice_end:
            idle = not app.tk.dooneevent(flags)
        if until is not None and until():
            return True
        if time.monotonic() >= deadline:
            return until is None
        if idle:
            time.sleep(0.01)


NO_DISPLAY = ("no display (DISPLAY is not set): the window tests run under a virtual one; "
              "use scripts/test-python.sh, which runs pytest under xvfb-run")


def require_display():
    if not os.environ.get("DISPLAY"):
        pytest.fail(NO_DISPLAY, pytrace=False)


@pytest.fixture
def zel():
    """The extension module with the sensor SDK (its simulated sensors)."""
    try:
        import ombrixzel_pc_sdk as module
    except ImportError as e:
        pytest.fail(f"the extension module cannot be imported ({e}): build it with "
                    "scripts/setup.sh release; scripts/test-python.sh puts build/release/python "
                    "on PYTHONPATH", pytrace=False)
    if not hasattr(module, "KvZelConnectionManager"):
        pytest.fail("the extension module is built without the sensor SDK", pytrace=False)
    return module


@pytest.fixture
def app():
    require_display()
    from src.imutembra import IMUTembra
    window = IMUTembra()
    window.update()
    yield window
    if not window._closed:
        window.on_close()
    # Tk variables of a destroyed window must be collected here: collected later on another
    # thread they would wait for this thread's (gone) event loop.
    del window
    gc.collect()



@pytest.fixture(autouse=True)
def _collect_on_the_main_thread():
    # A window of an earlier test is freed only after its fixture ends; collect it here, on the
    # main thread, before a test's own threads could trigger the collection.
    gc.collect()
    yield
