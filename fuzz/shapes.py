"""Python objects built from a ByteSource: the inputs that the harness hands to the module.

Building is deterministic: the same bytes give objects of the same shape, so the harness builds
one copy for the module and an identical, separate copy for the model and compares the two
results. Objects that are not plain values carry a `tag`, their place in the build order, which
is how the two copies' objects are matched.

A build also records what its input can do beyond plain data: change a container while it is
walked, call the masking function again from inside a __str__, or contain itself; the harness
relaxes its checks accordingly.
"""

import enum
import math

from byte_source import ByteSource

# Pieces of keys and texts: ASCII, and characters whose lower-casing is unusual.
TEXT_PIECES = (
    "k",
    "a",
    "K",
    "e",
    "y",
    "_",
    "-",
    " ",
    "0",
    "password",
    "Token",
    "SECRET",
    "api_key",
    "\u212a",  # KELVIN SIGN: lower-cases into ASCII "k"
    "\u0130",  # I WITH DOT ABOVE: lower-cases into two code points
    "\u0131",  # DOTLESS I
    "\u03a3",  # SIGMA: lower-cased to the final form at the end of a word
    "\u03c3",
    "\u03c2",
    "\u00df",  # SHARP S, upper-cased into "SS"
    "\u1e9e",  # CAPITAL SHARP S
    "\u01c5",  # a titlecase digraph
    "\u2126",  # OHM SIGN: lower-cases into omega
    "\u00e9",
    "e\u0301",  # the same letter with a combining accent
    "\u00b5",  # MICRO SIGN
    "\u0345",  # COMBINING YPOGEGRAMMENI
    "\ufb03",  # the ligature "ffi"
    "\u216b",  # ROMAN NUMERAL TWELVE, which has a lower case
    "\uff21",  # FULLWIDTH A
    "\U0001f600",
    "\U00010400",  # DESERET CAPITAL LONG I: outside the BMP, with a lower case
    "\x00",
    "\u0390",
    "<unprintable RaisingKey object>",  # what a key whose str() fails is matched by
)
LONE_SURROGATES = ("\ud800", "\udbff", "\udc00", "\udfff")
CASE_CHANGES = (
    lambda text: text,
    str.upper,
    str.lower,
    str.swapcase,
    str.title,
    str.casefold,
)

# How many objects sharing may add to one input's walk.
MAX_EXPANSION = 2000

# How many objects of one input may call the masking function again.
MAX_REENTRANTS = 4

# The largest value the two integer parameters take; also "never" for either bound.
NEVER = 2**64 - 1


class Boom(Exception):
    """Raised by the fuzz objects' own methods; it must come back out unchanged."""


class BaseBoom(BaseException):
    pass


RAISED_TYPES = (
    ValueError,
    TypeError,
    Boom,
    KeyboardInterrupt,
    SystemExit,
    RecursionError,
    MemoryError,
    UnicodeError,
    BaseBoom,
    GeneratorExit,
    StopIteration,
    LookupError,
)


class Colour(enum.IntEnum):
    RED = 1
    BLUE = 2**70


class Text(str):
    pass


class Whole(int):
    pass


class Real(float):
    pass


class Tagged:
    """Base of every fuzz object that is not a plain value."""

    def __init__(self, tag):
        self.tag = tag

    def __repr__(self):
        return f"<{type(self).__name__} {self.tag}>"


class Raising(Tagged):
    def __init__(self, tag, error_type):
        super().__init__(tag)
        self.error_type = error_type

    def __str__(self):
        raise self.error_type("from __str__")


class Texting(Tagged):
    """str() gives a chosen result: any text (surrogates too), a str subclass, or a non-str."""

    def __init__(self, tag, result):
        super().__init__(tag)
        self.result = result

    def __str__(self):
        return self.result


class HashedKey(Tagged):
    """A dict key of our own, hashed and compared by its tag so both copies agree."""

    def __hash__(self):
        return hash(self.tag)

    def __eq__(self, other):
        return type(other) is type(self) and other.tag == self.tag


class TextKey(HashedKey):
    def __init__(self, tag, text):
        super().__init__(tag)
        self.text = text

    def __str__(self):
        return self.text


class RaisingKey(HashedKey):
    def __init__(self, tag, error_type):
        super().__init__(tag)
        self.error_type = error_type

    def __str__(self):
        raise self.error_type("from a key's __str__")


class Change(Tagged):
    """Changes a container of the same input when its str() is taken, the first few times.

    A shared Change is met once for each of its places, and one that grew a list every time
    would make the walks of that list quadratic."""

    TIMES = 6

    def __init__(self, tag, target, action, position):
        super().__init__(tag)
        self.target = target
        self.action = action
        self.position = position
        self.remaining = self.TIMES

    def __str__(self):
        if self.remaining > 0:
            self.remaining -= 1
            apply_change(self.target, self.action, self.position, self.tag)
        return f"changed {self.action}"


class ChangeKey(Change, HashedKey):
    __hash__ = HashedKey.__hash__
    __eq__ = HashedKey.__eq__


DICT_ACTIONS = ("set-existing", "add", "pop", "pop-and-add", "clear", "setdefault-existing")
LIST_ACTIONS = ("append", "pop", "clear", "replace", "insert-front", "extend", "delete-slice")


def apply_change(target, action, position, tag):
    if isinstance(target, dict):
        keys = list(dict.keys(target))
        existing = keys[position % len(keys)] if keys else None
        if action == "set-existing" and keys:
            dict.__setitem__(target, existing, f"replaced by {tag}")
        elif action == "add":
            dict.__setitem__(target, f"added by {tag}", tag)
        elif action == "pop" and keys:
            dict.pop(target, existing)
        elif action == "pop-and-add" and keys:
            dict.pop(target, existing)
            dict.__setitem__(target, f"added by {tag}", tag)
        elif action == "clear":
            dict.clear(target)
        elif action == "setdefault-existing" and keys:
            dict.setdefault(target, existing, None)
        return
    length = list.__len__(target)
    if action == "append":
        list.append(target, f"appended by {tag}")
    elif action == "pop" and length:
        list.pop(target, position % length)
    elif action == "clear":
        list.clear(target)
    elif action == "replace" and length:
        list.__setitem__(target, position % length, f"replaced by {tag}")
    elif action == "insert-front":
        list.insert(target, 0, f"inserted by {tag}")
    elif action == "extend":
        list.extend(target, [tag] * 3)
    elif action == "delete-slice" and length:
        list.__delitem__(target, slice(position % length, None))


class Reentrant(Tagged):
    """str() masks its own payload again, through the masking function of its copy."""

    def __init__(self, tag, payload, keys, mask):
        super().__init__(tag)
        self.payload = payload
        self.keys = keys
        self.mask = mask

    def __str__(self):
        # Bounded: each level of nesting escapes the quotes and backslashes of the level
        # below, so full texts would double with every level.
        return "nested " + bounded_repr(self.mask(self.payload, self.keys))


class Mapping(dict):
    """A dict subclass whose own views must never be used by the walk."""

    def items(self):
        raise AssertionError("the walk used a dict subclass's items()")

    def __iter__(self):
        raise AssertionError("the walk iterated a dict subclass")

    def __len__(self):
        raise AssertionError("the walk used a dict subclass's __len__")


class PlainMapping(dict):
    pass


class Items(list):
    """A list subclass whose own protocol must never be used by the walk."""

    def __iter__(self):
        raise AssertionError("the walk iterated a list subclass")

    def __len__(self):
        raise AssertionError("the walk used a list subclass's __len__")

    def __getitem__(self, index):
        raise AssertionError("the walk indexed a list subclass")


class PlainItems(list):
    pass


class Effects:
    """What the built input can do beyond being data."""

    def __init__(self):
        self.changes = False  # a __str__ changes a container of the input
        self.reenters = False  # a __str__ calls the masking function again
        self.cyclic = False  # a container holds itself, directly or further down


class Shapes:
    """Builds one input's objects. `mask` is what Reentrant objects call: the module's function
    in the module's copy, the model's in the model's copy."""

    def __init__(self, source: ByteSource, mask, node_budget=48, max_depth=8):
        self.src = source
        self.mask = mask
        self.budget = node_budget
        self.max_depth = max_depth
        self.next_tag = 0
        self.containers = []  # every dict and list built so far, targets for Change
        self.open = []  # the containers whose entries are being built, outermost first
        self.finished = []  # the containers that may be shared
        self.weights = {}  # id of a container, tuple or Reentrant: see weight()
        self.expansion = 0  # what sharing has added to the walk so far
        self.cycles = True  # whether a container may hold one that encloses it
        self.reentrants = 0
        self.key_pool = []  # the sensitive keys, so that data keys hit them often
        self.effects = Effects()

    def tag(self):
        self.next_tag += 1
        return self.next_tag

    # ---- texts ----

    def text(self, surrogates=True, pieces=5):
        src = self.src
        parts = []
        for _ in range(src.below(pieces + 1)):
            kind = src.below(8)
            if kind == 7:
                code = src.below(0x110000)
                if not surrogates and 0xD800 <= code <= 0xDFFF:
                    code = 0xFFFD
                parts.append(chr(code))
            elif kind == 6 and surrogates:
                parts.append(src.pick(LONE_SURROGATES))
            else:
                parts.append(src.pick(TEXT_PIECES))
        return "".join(parts)

    def key_text(self):
        """A dict key's text: often a sensitive key in another case, sometimes anything."""
        if self.key_pool and self.src.below(3) != 0:
            return self.src.pick(CASE_CHANGES)(self.src.pick(self.key_pool))
        return self.text()

    # ---- leaves ----

    def leaf(self):
        src = self.src
        kind = src.below(24)
        if kind <= 3:
            return self.text()
        if kind == 4:
            return src.between(-3, 300)
        if kind == 5:
            return None
        if kind == 6:
            return src.pick((True, False))
        if kind == 7:
            return src.pick((math.nan, math.inf, -math.inf, -0.0, 0.0, 1.5, src.double()))
        if kind == 8:
            # Small, or well past the 4300 digits beyond which str() of an int raises
            # ValueError: near that size the digits are worked out (in quadratic time) before
            # the refusal, which only costs time.
            bits = src.pick((src.below(200), 20000, 40000))
            return src.pick((1, -1)) * 2**bits + src.between(-2, 2)
        if kind == 9:
            return src.raw(src.below(6))
        if kind == 10:
            return Text(self.text())
        if kind == 11:
            return src.pick(
                (Whole(src.between(-5, 5)), Real(src.double()), Colour.RED, Colour.BLUE)
            )
        if kind == 12:
            parts = tuple(self.value(len(self.open) + 1) for _ in range(src.below(3)))
            return self.weigh(parts, parts)
        if kind == 13:
            return src.pick((set, frozenset))(self.hashable() for _ in range(src.below(3)))
        if kind == 14:
            return complex(src.double(), src.double())
        if kind == 15:
            return src.pick((object, int, Tagged, Colour, type(None)))
        if kind in (16, 17):
            return Raising(self.tag(), src.pick(RAISED_TYPES))
        if kind == 18:
            return Texting(self.tag(), self.str_result())
        if kind == 19:
            return self.reentrant()
        if kind == 20:
            return self.change(Change)
        if kind == 21:
            return bytearray(src.raw(src.below(4)))
        if kind == 22:
            return Tagged(self.tag())  # str() is the default repr, made of its tag
        return src.pick((b"", "", 0, 1.0, Ellipsis, NotImplemented))

    def str_result(self):
        kind = self.src.below(6)
        if kind <= 2:
            return self.text()
        if kind == 3:
            return Text(self.text())
        if kind == 4:
            return "x" * self.src.below(70000)
        return self.src.pick((42, None, b"bytes", 1.5))

    def reentrant(self):
        if self.reentrants >= MAX_REENTRANTS:
            return Raising(self.tag(), Boom)
        self.reentrants += 1
        self.effects.reenters = True
        tag = self.tag()
        # The payload stands apart from the containers around it and holds no cycle: a nested
        # walk that ran into one would fail, be taken as a failed str(), and an outer walk
        # going round a cycle would start one nested walk after another.
        outer = self.open, self.finished, self.cycles
        self.open, self.finished, self.cycles = [], [], False
        payload = self.value(len(outer[0]) + 1)
        self.open, self.finished, self.cycles = outer
        keys = [self.key_text() for _ in range(self.src.below(3))]
        keys = [key for key in keys if not has_surrogate(key)]
        return self.weigh(Reentrant(tag, payload, keys, self.mask), [payload])

    def change(self, cls):
        if not self.containers:
            # Nothing to change yet; a key stand-in must still hash by its tag.
            stand_in = RaisingKey if issubclass(cls, HashedKey) else Raising
            return stand_in(self.tag(), Boom)
        self.effects.changes = True
        target = self.src.pick(self.containers)
        actions = DICT_ACTIONS if isinstance(target, dict) else LIST_ACTIONS
        return cls(self.tag(), target, self.src.pick(actions), self.src.below(8))

    def key_double(self):
        # A NaN hashes by its identity, so one decoded afresh in each copy of the input would
        # order the sets that hold it differently; the one shared NaN hashes alike in both.
        value = self.src.double()
        return math.nan if math.isnan(value) else value

    def hashable(self):
        src = self.src
        kind = src.below(14)
        if kind <= 5:
            return self.key_text()
        if kind == 6:
            return src.between(-2, 300)
        if kind == 7:
            return src.pick((math.nan, 1.0, -0.0, math.inf, self.key_double()))
        if kind == 8:
            return src.pick((None, True, False))
        if kind == 9:
            return tuple(self.hashable() for _ in range(src.below(3)))
        if kind == 10:
            return Text(self.key_text())
        if kind == 11:
            # Well past 4300 digits, where str() of an int raises ValueError at once.
            return 10 ** src.pick((src.below(40), 6000))
        if kind == 12:
            choice = src.below(3)
            if choice == 0:
                return TextKey(self.tag(), src.pick((self.key_text, self.text))())
            if choice == 1:
                return RaisingKey(self.tag(), src.pick(RAISED_TYPES))
            return self.change(ChangeKey)
        return frozenset(self.hashable() for _ in range(src.below(3)))

    # ---- containers ----

    def value(self, depth=0):
        src = self.src
        if self.budget <= 0 or depth >= self.max_depth:
            return self.leaf()
        self.budget -= 1
        kind = src.below(12)
        if kind <= 4:
            return self.leaf()
        if kind <= 6:
            return self.dict_of(dict, depth)
        if kind <= 8:
            return self.list_of(list, depth)
        if kind == 9:
            return self.dict_of(src.pick((Mapping, PlainMapping)), depth)
        if kind == 10:
            return self.list_of(src.pick((Items, PlainItems)), depth)
        if self.cycles and self.open and src.one_in(2):
            self.effects.cyclic = True
            return src.pick(self.open)
        return self.shared()

    def shared(self):
        """A finished container once more: the walk copies it once for every place it is in,
        so what sharing may add up to is bounded, or a few bytes would make a huge tree."""
        room = MAX_EXPANSION - self.expansion
        candidates = [container for container in self.finished if self.weight(container) <= room]
        if not candidates:
            return self.leaf()
        chosen = self.src.pick(candidates)
        self.expansion += self.weight(chosen)
        return chosen

    def weight(self, value):
        """The number of objects that the walk of `value` visits, shared parts counted again."""
        return self.weights.get(id(value), 1)

    def weigh(self, value, parts):
        self.weights[id(value)] = 1 + sum(map(self.weight, parts))
        return value

    def dict_of(self, cls, depth):
        out = cls()
        self.containers.append(out)
        self.open.append(out)
        for _ in range(self.src.below(6)):
            key = self.hashable()
            dict.__setitem__(out, key, self.value(depth + 1))
        self.open.pop()
        self.finished.append(out)
        return self.weigh(out, dict.values(out))

    def list_of(self, cls, depth):
        out = cls()
        self.containers.append(out)
        self.open.append(out)
        for _ in range(self.src.below(6)):
            list.append(out, self.value(depth + 1))
        self.open.pop()
        self.finished.append(out)
        return self.weigh(out, list.__iter__(out))


def bounded_repr(value, limit=200):
    try:
        text = repr(value)
    except BaseException:  # noqa: BLE001 - e.g. the digits of a huge int
        return f"<{type(value).__name__} without a repr>"
    return text if len(text) <= limit else text[:limit] + "..."


def has_surrogate(text):
    return any(0xD800 <= ord(char) <= 0xDFFF for char in text)
