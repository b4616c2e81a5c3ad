"""Entry point of the recording application."""
import os
import signal
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from src.utils.logger import get_logger  # noqa: E402

logger = get_logger(__name__)


def _close_on_termination(app):
    """A termination signal (kill, Ctrl-C, the terminal gone) ends the program as closing the
    window does: a recording is stopped and its files finished. Python runs the handler on
    the main thread, the event loop's, between two steps of whatever runs there; it only has
    the event loop close the window once that step is done."""
    def close(_signum, _frame):
        if not app._closed:
            app.after(0, app.on_close)
    for name in ("SIGTERM", "SIGINT", "SIGHUP"):
        if hasattr(signal, name):
            signal.signal(getattr(signal, name), close)


def main():
    try:
        from src.imutembra import IMUTembra
        app = IMUTembra(entry_logger_name=__name__)
    except Exception as e:  # most often: no display
        if "display" in str(e).lower():
            print("No display found. The window needs one; to try it on a virtual display run: "
                  "xvfb-run -a -s \"-screen 0 1280x1024x24\" scripts/run.sh", file=sys.stderr)
            return 2
        raise
    _close_on_termination(app)
    app.mainloop()
    # The close sequence joins the worker threads with a bound; a loop stuck in a blocking
    # call must not keep the process alive after the window is gone.
    if any(t.is_alive() and not t.daemon for t in threading.enumerate()
           if t is not threading.main_thread()):
        sys.stdout.flush()
        os._exit(0)
    return 0


if __name__ == "__main__":
    sys.exit(main())
