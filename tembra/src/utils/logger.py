"""Module loggers of the application: one named logger per module, lines to stdout."""
import datetime
import logging
import sys

LINE_FORMAT = "%(asctime)s - %(levelname)s - %(name)s - %(message)s"
TIME_FORMAT = "%Y-%m-%d %H:%M:%S.%f"

# The plotting and image libraries are chatty at DEBUG; keep their own lines out of the log.
for _noisy in ("matplotlib", "PIL"):
    logging.getLogger(_noisy).setLevel(logging.WARNING)


class AsciiFormatter(logging.Formatter):
    """"{UTC time with microseconds} - {level} - {logger} - {message}"."""

    def __init__(self):
        super().__init__(LINE_FORMAT)

    def formatTime(self, record, datefmt=None):
        return datetime.datetime.now(datetime.timezone.utc).strftime(TIME_FORMAT)


def get_logger(name, level=logging.DEBUG):
    """The named logger, propagating to the root, with one console handler on stdout."""
    logger = logging.getLogger(name)
    logger.setLevel(level)
    logger.propagate = True
    if not logger.handlers:
        handler = logging.StreamHandler(sys.stdout)
        handler.setFormatter(AsciiFormatter())
        logger.addHandler(handler)
    return logger
