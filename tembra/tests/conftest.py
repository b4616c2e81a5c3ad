import gc
import os
import sys

import pytest

TEMBRA_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if TEMBRA_DIR not in sys.path:
    sys.path.insert(0, TEMBRA_DIR)


def pump(app, seconds=0.0, until=None):
    """Runs the event loop for a while (or until `until()` holds) without mainloop."""
    import time
    deadline = time.monotonic() + seconds
    while True:
        app.update()
        if until is not None and until():
            return True
        if time.monotonic() >= deadline:
            return until is None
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


def _sdk_has_callback_class():
    try:
        import ombrixzel_pc_sdk
    except ImportError:
        return False
    return hasattr(ombrixzel_pc_sdk, "KvZelCallback")


# The handler and the sensor tests need the SDK's callback class in the extension module.
collect_ignore = [] if _sdk_has_callback_class() else ["test_sensor_handler.py", "test_simulated_sensors.py"]
needs_sdk_callbacks = pytest.mark.skipif(not _sdk_has_callback_class(),
                                         reason="the extension module has no SDK callback class yet")
