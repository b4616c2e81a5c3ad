"""Entry point of the recording application."""
import os
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from src.utils.logger import get_logger  # noqa: E402

logger = get_logger(__name__)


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
