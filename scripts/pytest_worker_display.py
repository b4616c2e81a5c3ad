"""Gives each parallel test worker an X display of its own.

The window tests click and press keys through the X server, and such input goes to whatever
window lies under the pointer or holds the focus: two workers sharing one display would press
each other's buttons. Loaded by scripts/test-python.sh; without workers it does nothing.
"""
import os
import subprocess

_server = None


def pytest_configure(config):
    global _server
    if not os.environ.get("PYTEST_XDIST_WORKER") or not os.environ.get("DISPLAY"):
        return
    read_end, write_end = os.pipe()
    # -displayfd: the server picks a free display number and writes it once it accepts clients.
    _server = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
        pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL, start_new_session=True)
    os.close(write_end)
    with os.fdopen(read_end) as pipe:
        number = pipe.readline().strip()
    if not number.isdigit():
        _server.kill()
        _server.wait()
        raise RuntimeError("Xvfb did not start for this test worker")
    os.environ["DISPLAY"] = f":{number}"


def pytest_unconfigure(config):
    global _server
    if _server is not None:
        _server.terminate()
        _server.wait()
        _server = None
