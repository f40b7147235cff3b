"""The plain-Python logging filter one writes on top of a Masker without the native one: the
benchmark's baseline (the recipe the README showed before `MaskingFilter`)."""

import dataclasses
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


class PythonMaskingFilter(logging.Filter):
    """Masks the message, the arguments and the extra fields of every record it passes."""

    def __init__(self, masker, name=""):
        super().__init__(name)
        self.masker = masker

    def filter(self, record):
        if carries_data(record.msg):
            record.msg = self.masker(record.msg)
        if record.args:
            record.args = masked_args(self.masker, record.args)
        for name, value in vars(record).items():
            if name not in STANDARD_FIELDS and carries_data(value):
                setattr(record, name, self.masker(value))
        return True
