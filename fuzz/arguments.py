"""Arguments for the module's entry points, each with the outcome the module must give for it.

The refusals are the module's fixed wordings: a TypeError that the module makes itself, or
rewords, has an exact text; an error raised by the argument's own code comes back as the very
same exception object; an integer out of range is an OverflowError.
"""

import ctypes
import math
import operator

from shapes import NEVER, Boom, Colour, Real, Tagged, Text, Whole, has_surrogate
from support.doubles import Floaty, Index, IndexedOnly, IterPreferred, TypeErrorSubclass

KEYS_PREFIX = "argument 'sensitive_keys': "


class Expected:
    """Success when `error_type` is None; otherwise the refusal that must be raised."""

    def __init__(self, error_type=None, message=None, prefix=None, instance=None, check=None):
        self.error_type = error_type
        self.message = message
        self.prefix = prefix
        self.instance = instance
        self.check = check  # a last test of the raised exception, or None

    @property
    def succeeds(self):
        return self.error_type is None

    def describe(self):
        if self.succeeds:
            return "success"
        return f"{self.error_type.__name__}({self.message or self.prefix or self.instance!r})"

    def matches(self, error):
        if self.succeeds or type(error) is not self.error_type:
            return False
        if self.instance is not None and error is not self.instance:
            return False
        if self.message is not None and str(error) != self.message:
            return False
        if self.prefix is not None and not str(error).startswith(self.prefix):
            return False
        return self.check is None or self.check(error)


SUCCESS = Expected()


def qualname(value):
    return type(value).__qualname__


def refusal(prefix, text):
    return Expected(TypeError, message=prefix + text)


def raised_by_argument(error, prefix):
    """How an error from the argument's own code comes out: an exact TypeError is reworded
    with the parameter's name, anything else (subclasses too) passes unchanged."""
    if type(error) is TypeError:
        return refusal(prefix, str(error))
    return Expected(type(error), instance=error)


def generator(items):
    yield from items


SEQUENCE_ERRORS = (ValueError, TypeError, TypeErrorSubclass, Boom, KeyboardInterrupt)


# ---- sensitive_keys ----


def expect_text_items(items, prefix):
    """The outcome of converting `items`, in order, into UTF-8 texts."""
    for item in items:
        if not isinstance(item, str):
            return refusal(prefix, f"'{qualname(item)}' object cannot be converted to 'PyString'")
        if has_surrogate(item):
            return Expected(UnicodeEncodeError, check=lambda error, item=item: error.object == item)
    return SUCCESS


def sensitive_keys(shapes):
    """(argument, expected outcome). Fills shapes.key_pool with the valid texts among them."""
    src = shapes.src
    texts = [shapes.text(surrogates=False, pieces=3) for _ in range(src.below(4))]
    shapes.key_pool = list(texts)
    form = src.below(18)
    if form <= 5:
        return list(texts), SUCCESS
    if form == 6:
        return tuple(texts), SUCCESS
    if form == 7:
        return [Text(text) for text in texts], SUCCESS
    if form == 8:
        length = src.pick((None, 10**12, 10**30, ValueError("no length"), KeyboardInterrupt()))
        return IndexedOnly(texts, length=length), SUCCESS
    if form == 9:
        return IterPreferred(texts), SUCCESS
    if form == 10:
        joined = "".join(texts)
        return src.pick((joined, Text(joined))), refusal(
            KEYS_PREFIX, "a str cannot be extracted into a list"
        )
    if form == 11:
        value = src.pick(
            (
                None,
                5,
                1.5,
                set(texts),
                frozenset(texts),
                dict.fromkeys(texts),
                iter(texts),
                generator(texts),
                IndexedOnly,
                Tagged(0),
            )
        )
        return value, refusal(
            KEYS_PREFIX, f"'{qualname(value)}' object cannot be converted to 'Sequence'"
        )
    if form in (12, 13):
        items = list(texts)
        bad = src.pick(
            (
                5,
                b"k",
                None,
                1.5,
                Tagged(0),
                ["k"],
                Whole(1),
                "bad\ud800",
                Text("\udfff"),
                shapes.text(),
            )
        )
        items.insert(src.below(len(items) + 1), bad)
        container = src.pick((list, tuple))
        return container(items), expect_text_items(items, KEYS_PREFIX)
    if form == 14:
        raw = src.raw(src.below(3))
        return raw, expect_text_items(list(raw), KEYS_PREFIX)
    if form == 15:
        count = src.pick((0, 1, 3, 10**12))
        expected = SUCCESS if count == 0 else expect_text_items([0], KEYS_PREFIX)
        return range(count), expected
    error = src.pick(SEQUENCE_ERRORS)("from the keys")
    failing_at = src.below(len(texts) + 2)
    keys = IndexedOnly(texts, failing_at=failing_at, error=error)
    if failing_at > len(texts):
        # __getitem__ raises IndexError at the end and ends the iteration first.
        return keys, SUCCESS
    return keys, raised_by_argument(error, KEYS_PREFIX)


# ---- the batch manager's integers ----


def index_refusal_text(value):
    try:
        operator.index(value)
    except TypeError as error:
        return str(error)
    raise AssertionError(f"{value!r} has an index")


def integer_argument(src, parameter):
    """(value, expected) for batch_threshold or flush_interval_ms; valid ones are cheap."""
    prefix = f"argument '{parameter}': "
    kind = src.below(16)
    if kind <= 9:
        value = src.pick(
            (
                0,
                1,
                2,
                3,
                NEVER,
                True,
                False,
                src.below(50),
                Index(src.below(4)),
                Whole(2),
                Colour.RED,
                Index(NEVER),
            )
        )
        return value, SUCCESS
    if kind <= 11:
        value = src.pick(
            (
                -1,
                2**64,
                -(2**70),
                2**64 + src.below(1000),
                Index(-1),
                Index(2**64),
                Colour.BLUE,
                Whole(-3),
            )
        )
        return value, Expected(
            OverflowError, check=lambda error: not str(error).startswith("argument")
        )
    if kind <= 13:
        value = src.pick(
            (1.5, "3", None, 2.0, b"1", [], Index(1.5), Index("2"), Tagged(0), Real(1.0))
        )
        return value, refusal(prefix, index_refusal_text(value))
    error = src.pick(SEQUENCE_ERRORS)("from __index__")
    return Index(error), raised_by_argument(error, prefix)


# ---- add_object's properties and vector ----


def as_single(value):
    """The single-precision value that a double rounds to, as the module's conversion does."""
    return ctypes.c_float(value).value


def vector_element(src):
    """(element, its double value or None, the refusal if it is refused)."""
    kind = src.below(12)
    if kind <= 3:
        value = src.pick(
            (
                src.double(),
                math.nan,
                math.inf,
                -math.inf,
                1e308,
                -1e39,
                3.4028235e38,
                3.4028236e38,
                5e-324,
                1e-46,
                -0.0,
                0.1,
            )
        )
        return value, value, None
    if kind == 4:
        value = src.pick((0, 1, -7, True, 2**53 + 1, 2**128, -(2**127), Whole(3), Colour.RED))
        return value, float(value), None
    if kind == 5:
        value = src.pick((Real(src.double()), Floaty(2.5), Floaty(src.double()), Index(4)))
        number = float(value.value) if isinstance(value, (Floaty, Index)) else float(value)
        return value, number, None
    if kind == 6:
        value = src.pick((10**400, -(10**309), Index(10**400), Colour.BLUE * 2**1000))
        return value, None, Expected(OverflowError)
    if kind <= 9:
        value = src.pick(("2", None, 1j, [2.0], Tagged(0), b"1", Floaty("x"), Floaty(5)))
        return value, None, Expected(TypeError, prefix="argument 'vector': ")
    error = src.pick(SEQUENCE_ERRORS)("from __float__")
    return Floaty(error), None, raised_by_argument(error, "argument 'vector': ")


def vector_argument(src):
    """(vector or None, the expected single-precision list or None, the expected outcome)."""
    prefix = "argument 'vector': "
    kind = src.below(10)
    if kind == 0:
        return None, None, SUCCESS
    if kind <= 6:
        elements = [vector_element(src) for _ in range(src.below(5))]
        values = []
        for _, number, refused in elements:
            if refused is not None:
                break
            values.append(as_single(number))
        expected = next((refused for _, _, refused in elements if refused is not None), SUCCESS)
        container = src.pick((list, tuple, IndexedOnly))
        vector = container([element for element, _, _ in elements])
        return vector, values, expected
    if kind == 7:
        return (
            src.pick(("1.0", "", Text("2"))),
            None,
            refusal(prefix, "a str cannot be extracted into a list"),
        )
    value = src.pick(({1.0}, {"a": 1.0}, 5, iter([1.0]), 1.5, generator([1.0])))
    return (
        value,
        None,
        refusal(prefix, f"'{qualname(value)}' object cannot be converted to 'Sequence'"),
    )
