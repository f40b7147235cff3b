"""The plain-Python logging filter one writes on top of a Masker without the native one: the
benchmark's baseline (the recipe the README showed before `MaskingFilter`)."""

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


class PythonMaskingFilter(logging.Filter):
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
        for name, value in vars(record).items():
            if name not in STANDARD_FIELDS:
                setattr(record, name, masked(self.masker, value))
        return True
