"""Stand-ins for the numbers and sequences the module converts, shared by the tests and the
fuzzing harness: each protocol method gives a chosen value or raises a chosen exception.

A chosen exception is one object, raised as it is on every call, so that a caller can check
that the very same exception comes out of the module.
"""


def _given(value):
    if isinstance(value, BaseException):
        raise value
    return value


class _Number:
    def __init__(self, value):
        self.value = value

    def __repr__(self):
        return f"{type(self).__name__}({self.value})"


class Index(_Number):
    """An integer by __index__ only; it returns `value`, or raises it if it is an exception."""

    def __index__(self):
        return _given(self.value)


class Floaty(_Number):
    """A real number by __float__ only; it returns `value`, or raises it if it is an exception."""

    def __float__(self):
        return _given(self.value)


class IndexedOnly:
    """The old sequence protocol only: iterated through __getitem__ until IndexError.

    `length` replaces what __len__ says (an exception is raised from it); element
    `failing_at` raises `error`.
    """

    def __init__(self, items=(), length=None, failing_at=None, error=None):
        self.items = items
        self.length = length
        self.failing_at = failing_at
        self.error = error

    def __len__(self):
        return len(self.items) if self.length is None else _given(self.length)

    def __getitem__(self, index):
        if index == self.failing_at:
            raise self.error
        return self.items[index]


class IterPreferred(IndexedOnly):
    """Both protocols: __iter__ wins, so __getitem__ must never be asked."""

    def __getitem__(self, index):
        raise AssertionError("__getitem__ used although __iter__ exists")

    def __iter__(self):
        return iter(self.items)


class TypeErrorSubclass(TypeError):
    """Not a plain TypeError: whatever the module rewords, it must pass this one unchanged."""
