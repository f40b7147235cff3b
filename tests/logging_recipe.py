"""The logging integration that README.md shows, as its own module; the tests run it and
check that the README still shows this very code."""

import dataclasses
import json
import logging
from collections.abc import Mapping, Sequence, Set

# The attributes every record has; anything else came in through `extra=`.
STANDARD_FIELDS = set(vars(logging.makeLogRecord({}))) | {"message", "asctime"}


def carries_data(value):
    """Whether a Masker walks `value`; scalars such as a Decimal or a str are left alone."""
    if isinstance(value, (str, bytes, bytearray, memoryview, range)):
        return False
    if dataclasses.is_dataclass(value):
        return not isinstance(value, type)
    return isinstance(value, (Mapping, Sequence, Set))


def masked_args(masker, args):
    if isinstance(args, Mapping):  # logger.info("%(user)s", {"user": ...})
        return masker(args)
    return tuple(masker(arg) if carries_data(arg) else arg for arg in args or ())


def extra_fields(record):
    return {name: value for name, value in vars(record).items() if name not in STANDARD_FIELDS}


class MaskingFilter(logging.Filter):
    """Masks the message, the arguments and the extra fields of every record it passes."""

    def __init__(self, masker, name=""):
        super().__init__(name)
        self.masker = masker

    def filter(self, record):
        if carries_data(record.msg):
            record.msg = self.masker(record.msg)
        if record.args:
            record.args = masked_args(self.masker, record.args)
        for name, value in extra_fields(record).items():
            if carries_data(value):
                setattr(record, name, self.masker(value))
        return True


class MaskingJsonFormatter(logging.Formatter):
    """One JSON object a record: level, logger, message and extra fields, all masked."""

    def __init__(self, masker):
        super().__init__()
        self.masker = masker

    def format(self, record):
        message = self.masker(record.msg) if carries_data(record.msg) else record.msg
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
