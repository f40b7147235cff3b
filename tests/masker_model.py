"""A plain-Python statement of what a tamblor_core.Masker returns.

It follows masking_model for what the two share, and adds the key patterns, the deep walk of
the containers that mask_and_serialize turns into text, and str keys. The recursion bound and
the faults are left to their own tests, as there.
"""

import abc
import collections.abc
import dataclasses
import functools

import masking_model
import text_secrets_model
from masking_model import MASKED, SERIALIZATION_ERROR

EMPTY_CLASS = "an empty class"
UNCLOSED_CLASS = "'[' without its closing ']'"


def compile_pattern(pattern):
    """The steps of a pattern, lower-cased: "*", "?", a character, or (negated, ranges)."""
    text = str.lower(pattern)
    steps = []
    at = 0
    while at < len(text):
        character = text[at]
        at += 1
        if character != "[":
            steps.append(character if character in "*?" else ("", character))
            continue
        negated = text.startswith("!", at)
        at += negated
        ranges = []
        while at < len(text) and text[at] != "]":
            low = high = text[at]
            at += 1
            if text.startswith("-", at) and at + 1 < len(text) and text[at + 1] != "]":
                high = text[at + 1]
                at += 2
            ranges.append((low, high))
        if at == len(text):
            raise ValueError(f"invalid pattern '{pattern}': {UNCLOSED_CLASS}")
        at += 1
        if not ranges:
            raise ValueError(f"invalid pattern '{pattern}': {EMPTY_CLASS}")
        steps.append((negated, tuple(ranges)))
    return tuple(steps)


def step_matches(step, character):
    if step == "?":
        return True
    negated, ranges = step
    if negated == "":  # a plain character
        return ranges == character
    return any(low <= character <= high for low, high in ranges) != negated


def pattern_matches(steps, text):
    @functools.cache
    def from_here(step, at):
        if step == len(steps):
            return at == len(text)
        if steps[step] == "*":
            return from_here(step + 1, at) or (at < len(text) and from_here(step, at + 1))
        return (
            at < len(text) and step_matches(steps[step], text[at]) and from_here(step + 1, at + 1)
        )

    return from_here(0, 0)


class Unreadable(Exception):
    """Reading a deep container raised: the whole container becomes SERIALIZATION_ERROR."""


def read(step):
    try:
        return step()
    except BaseException as error:
        raise Unreadable from error


def read_all(iterator):
    while True:
        try:
            item = next(iterator)
        except StopIteration:
            return
        except BaseException as error:
            raise Unreadable from error
        yield item


TEXT_LIKE = (str, bytes, bytearray, memoryview, range)


def abstract_kind(value):
    """The rows from the mapping on, which depend on the value's class alone."""
    if isinstance(value, collections.abc.Mapping):
        return "mapping"
    if type(value) is tuple:
        return "sequence"
    if not isinstance(value, TEXT_LIKE) and isinstance(value, collections.abc.Sequence):
        return "sequence"
    if isinstance(value, (set, frozenset)):
        return "set"
    return None


# The answers of abstract_kind by type, as long as abc's cache token stays: asking isinstance
# of an abstract base class again gives the same answer until a registration moves it.
remembered_kinds = {}
remembered_token = [None]


def remembered_abstract_kind(value):
    token = abc.get_cache_token()
    if token != remembered_token[0]:
        remembered_kinds.clear()
        remembered_token[0] = token
    if value.__class__ is not type(value):  # a proxy: asked every time
        return abstract_kind(value)
    if type(value) not in remembered_kinds:
        remembered_kinds[type(value)] = abstract_kind(value)
    return remembered_kinds[type(value)]


def deep_shape(value):
    """The row of the Masker's table that `value` falls in, and a named tuple's fields."""
    if isinstance(value, tuple) and type(value) is not tuple:
        try:
            fields = value._fields
        except AttributeError:
            fields = None
        if isinstance(fields, tuple):
            return "named tuple", fields
    if hasattr(type(value), "__dataclass_fields__"):
        return "dataclass", None
    return remembered_abstract_kind(value), None


def is_digit(character):
    return character.isalnum() and not character.isalpha()


def word_spans(text):
    """Where the words of `text` start and end: the word rule's splits, on the text as given."""
    spans = []
    start = None
    for at, character in enumerate(text):
        if not character.isalnum():
            if start is not None:
                spans.append((start, at))
            start = None
            continue
        if start is None:
            start = at
            continue
        previous = text[at - 1]
        if previous.isupper() and character.islower() and at - 1 > start and text[at - 2].isupper():
            spans.append((start, at - 1))  # HTTPHeader: the last capital starts a word
            start = at - 1
        elif ((previous.islower() or is_digit(previous)) and character.isupper()) or (
            previous.isalpha() != character.isalpha()
        ):
            spans.append((start, at))
            start = at
    if start is not None:
        spans.append((start, len(text)))
    return spans


def words_of(text):
    return [str.lower(text[start:end]) for start, end in word_spans(text)]


def joined_runs(words):
    """Every run of consecutive words, joined."""
    return {
        "".join(words[first:last])
        for first in range(len(words))
        for last in range(first + 1, len(words) + 1)
    }


class Masker:
    def __init__(
        self,
        sensitive_keys,
        *,
        patterns=(),
        deep=True,
        str_keys=True,
        words=True,
        strings=True,
        item_types=(),
    ):
        self.patterns = [compile_pattern(pattern) for pattern in patterns]
        self.lowered = masking_model.lowered_keys(sensitive_keys)
        self.joined = {"".join(words_of(key)) for key in sensitive_keys if words_of(key)}
        self.deep = deep
        self.str_keys = str_keys
        self.words = words
        self.strings = strings

    def key_matches(self, text):
        """The key rule: sensitive keys, their words, and the patterns."""
        lowered = str.lower(text)
        return (
            lowered in self.lowered
            or (self.words and not self.joined.isdisjoint(joined_runs(words_of(text))))
            or any(pattern_matches(steps, lowered) for steps in self.patterns)
        )

    def __call__(self, data):
        return self.walk(data)

    def entry_key(self, key):
        """The key a copy is stored under, and whether its value is masked."""
        text = masking_model.display_text(key)
        return (text if self.str_keys else key), self.key_matches(text)

    def copy_entries(self, entries):
        out = {}
        for key, read_value in entries:
            stored, sensitive = self.entry_key(key)
            out[stored] = MASKED if sensitive else self.walk(read_value())
        return out

    def walk(self, value):
        if isinstance(value, dict):
            return self.copy_entries(
                (key, functools.partial(lambda item: item, item)) for key, item in dict.items(value)
            )
        if isinstance(value, list):
            return [self.walk(item) for item in masking_model.list_items(value)]
        if masking_model.is_kept_leaf(value):
            return self.text(value) if isinstance(value, str) else value
        if self.deep:
            try:
                shape, fields = deep_shape(value)
            except BaseException:
                return SERIALIZATION_ERROR
            if shape is not None:
                try:
                    return self.walk_deep(value, shape, fields)
                except Unreadable:
                    return SERIALIZATION_ERROR
        made = masking_model.stringify(value)
        return self.text(made, from_bytes=isinstance(value, (bytes, bytearray)))

    def text(self, value, from_bytes=False):
        """A str of the copy, its secrets masked when the text rules are on."""
        if not self.strings:
            return value
        return text_secrets_model.masked_text(value, self.key_matches, from_bytes)

    def walk_deep(self, value, shape, fields):
        if shape == "named tuple":
            values = read(lambda: iter(value))
            pairs = zip(fields, read_all(values), strict=False)
            return self.copy_entries(
                (name, functools.partial(lambda item: item, item)) for name, item in pairs
            )
        if shape == "dataclass":
            listed = read(lambda: tuple(dataclasses.fields(value)))
            names = (read(lambda field=field: field.name) for field in listed)
            return self.copy_entries(
                (name, functools.partial(read, lambda name=name: getattr(value, name)))
                for name in names
            )
        if shape == "mapping":
            keys = read(lambda: iter(value.keys()))
            return self.copy_entries(
                (key, functools.partial(read, lambda key=key: value[key])) for key in read_all(keys)
            )
        items = iter(value) if type(value) is tuple else read(lambda: iter(value))
        return [self.walk(item) for item in read_all(items)]
