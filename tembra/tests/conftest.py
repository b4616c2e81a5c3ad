import gc
import os
import sys

import pytest

TEMBRA_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if TEMBRA_DIR not in sys.path:
    sys.path.insert(0, TEMBRA_DIR)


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


@pytest.fixture
def app():
    if not os.environ.get("DISPLAY"):
        pytest.skip("needs a display (run under xvfb-run)")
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
