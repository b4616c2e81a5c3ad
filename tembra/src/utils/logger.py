"""Module loggers of the application: one named logger per module, lines to stdout."""
import datetime
import logging
import sys

LINE_FORMAT = "%(asctime)s - %(levelname)s - %(name)s - %(message)s"
TIME_FORMAT = "%Y-%m-%d %H:%M:%S.%f"

# Libraries show their warnings and errors only. The root logger runs at DEBUG for the
# terminal, so a library logger left unset would pass everything: the WebSocket library alone
# writes a line per frame sent. Set here, their debug lines are not even built.
LIBRARY_LEVEL = logging.WARNING
for _noisy in ("matplotlib", "PIL", "websockets", "asyncio"):
    logging.getLogger(_noisy).setLevel(LIBRARY_LEVEL)

OWN_LOGGER_PREFIX = "src"


class OwnLinesFilter(logging.Filter):
    """Every line of the program's own loggers ("src..." and the named ones), only warnings
    and errors of any other (libraries not quietened above included)."""

    def __init__(self, own_names=()):
        super().__init__()
        self.own_names = frozenset(own_names)

    def filter(self, record):
        if record.levelno >= LIBRARY_LEVEL:
            return True
        name = record.name
        return (name == OWN_LOGGER_PREFIX or name.startswith(OWN_LOGGER_PREFIX + ".")
                or name in self.own_names)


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
