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


class Child:
    """A Python child process watched step by step: `expect` waits for the next line holding a
    marker, `finish` for the exit, each with HANG_S of its own. Its start (importing numpy,
    OpenCV, matplotlib) alone takes many seconds on a busy machine, so one bound over the whole
    run would count slowness as a hang; a bound per step catches only a step that never comes,
    and says which."""

    def __init__(self, code, env=None):
        import queue
        import subprocess
        import threading
        self.proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, env=env)
        self.out, self.err = [], []
        self._lines = queue.SimpleQueue()
        # Both pipes are drained all along: a child blocked on a full pipe would look hung.
        self._readers = [
            threading.Thread(target=self._read, args=(self.proc.stdout, self.out, self._lines),
                             daemon=True),
            threading.Thread(target=self._read, args=(self.proc.stderr, self.err, None),
                             daemon=True)]
        for t in self._readers:
            t.start()

    @staticmethod
    def _read(pipe, into, lines):
        for line in pipe:
            into.append(line.rstrip("\n"))
            if lines is not None:
                lines.put(into[-1])
        if lines is not None:
            lines.put(None)

    def expect(self, marker):
        import queue
        import time
        deadline = time.monotonic() + HANG_S
        while True:
            try:
                line = self._lines.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                pytest.fail(f"the child hangs: no {marker!r} within {HANG_S} s; "
                            f"output so far: {self.out[-5:]}", pytrace=False)
            if line is None:
                pytest.fail(f"the child ended before {marker!r}: {self.err[-5:]}", pytrace=False)
            if marker in line:
                return line

    def finish(self):
        """Waits for the exit; returns (returncode, stdout lines, stderr text)."""
        import subprocess
        try:
            rc = self.proc.wait(HANG_S)
        except subprocess.TimeoutExpired:
            pytest.fail(f"the child hangs: no exit within {HANG_S} s; "
                        f"output so far: {self.out[-5:]}", pytrace=False)
        for t in self._readers:
            t.join(HANG_S)
        return rc, self.out, "\n".join(self.err) + ("\n" if self.err else "")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        return False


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
