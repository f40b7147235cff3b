"""The logging integration that README.md shows, as its own module; the tests run it and
check that the README still shows this very code."""

import json
import logging
from collections.abc import Mapping

# The attributes every record has; anything else came in through `extra=`.
STANDARD_FIELDS = set(vars(logging.makeLogRecord({}))) | {"message", "asctime"}


def masked(masker, value):
    """What the Masker walks, and str values when it masks text; other scalars stay as they are."""
    if masker.walks(value) or (masker.strings and isinstance(value, str)):
        return masker(value)
    return value


def masked_args(masker, args):
    if isinstance(args, Mapping):  # logger.info("%(user)s", {"user": ...})
        return masker(args)
    return tuple(masked(masker, arg) for arg in args or ())


def extra_fields(record):
    return {name: value for name, value in vars(record).items() if name not in STANDARD_FIELDS}


class MaskingFilter(logging.Filter):
    """Masks the arguments and extra fields of every record it passes, and its message when that
    is a container: a format string is never scanned, so that its %s stay to be filled."""

    def __init__(self, masker, name=""):
        super().__init__(name)
        self.masker = masker

    def filter(self, record):
        if self.masker.walks(record.msg):
            record.msg = self.masker(record.msg)
        if record.args:
            record.args = masked_args(self.masker, record.args)
        for name, value in extra_fields(record).items():
            setattr(record, name, masked(self.masker, value))
        return True


class MaskingJsonFormatter(logging.Formatter):
    """One JSON object a record: level, logger, message and extra fields, all masked."""

    def __init__(self, masker):
        super().__init__()
        self.masker = masker

    def format(self, record):
        message = self.masker(record.msg) if self.masker.walks(record.msg) else record.msg
        args = masked_args(self.masker, record.args)
        event = {
            "level": record.levelname,
            "logger": record.name,
            "message": str(message) % args if args else str(message),
            **extra_fields(record),
        }
        if record.exc_info:
            event["exception"] = self.formatException(record.exc_info)
        return json.dumps(self.masker(event))
