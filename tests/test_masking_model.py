"""mask_and_serialize, and a Masker with every option off, agree with the plain-Python model
on random nested data."""

import contextlib
import sys

import masking_model
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from masking_helpers import Boom

from tamblor_core import Masker, mask_and_serialize


class Mapping(dict):
    pass


class Items(list):
    pass


class Number(int):
    pass


WORDS = [
    "password",
    "Token",
    "api_key",
    "straße",
    "ss",
    "ΟΔΟΣ",
    "ΣΑΣ",
    "σ",
    "İD",
    "i̇d",
    "Ünïcødé",
    "\u212a",
    "k",
    "7",
    "",
    "<unprintable boom object>",
]


CASE_CHANGES = [str, str.lower, str.upper, str.title, str.swapcase, " {}".format]


def case_variants(words):
    return st.builds(
        lambda word, change: change(word), st.sampled_from(words), st.sampled_from(CASE_CHANGES)
    )


word_texts = case_variants(WORDS)
greek_texts = st.text(alphabet="ΣσςΑαΟοΔδ ", max_size=6)
# Only keys of the data may hold lone surrogates: a sensitive key cannot be encoded.
surrogate_texts = st.sampled_from(["\ud800", "A\udfffb", "\udc80\ud800"])
replaced_texts = st.sampled_from(["\ufffd" * 3, "a" + "\ufffd" * 3 + "B", "\ufffd" * 6])

dict_keys = st.one_of(
    word_texts,
    greek_texts,
    surrogate_texts,
    st.text(max_size=6),
    st.integers(min_value=-3, max_value=10),
    st.integers(min_value=10**18, max_value=10**20),
    st.builds(Boom),
)


leaves = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(),
    st.builds(Number, st.integers()),
    st.floats(),
    st.text(max_size=8),
    word_texts,
    st.tuples(st.integers(), word_texts),
    st.tuples(st.dictionaries(word_texts, st.integers(), max_size=2)),
    st.builds(Boom),
    st.frozensets(st.integers(), max_size=3),
    st.sets(st.text(max_size=2), max_size=3),
)


def containers(children):
    return st.one_of(
        st.lists(children, max_size=4),
        st.builds(Items, st.lists(children, max_size=3)),
        st.dictionaries(dict_keys, children, max_size=5),
        st.builds(Mapping, st.dictionaries(dict_keys, children, max_size=3)),
    )


nested_data = st.recursive(leaves, containers, max_leaves=40)


def key_texts(value):
    """Texts of the keys anywhere in `value`: each str key as it is, and every key's text."""
    if isinstance(value, dict):
        own = [key for key in value if isinstance(key, str)]
        own += [masking_model.key_text(key) for key in value]
        return own + [text for item in value.values() for text in key_texts(item)]
    if isinstance(value, list):
        return [text for item in value for text in key_texts(item)]
    return []


def is_encodable(text):
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True


def sensitive_keys_for(data):
    # Variants of the data's own keys make matches, and near misses, common.
    own = [text for text in key_texts(data) if is_encodable(text)]
    texts = [word_texts, greek_texts, replaced_texts, st.text(max_size=6)]
    return st.lists(st.one_of(*texts, *([case_variants(own)] if own else [])), max_size=6)


def assert_mirrors(original, actual, expected):
    """`actual` has the model's shape; kept leaves and keys are the very input objects."""
    if expected is masking_model.MASKED:
        assert actual == masking_model.MASKED
    elif isinstance(original, dict):
        assert type(actual) is dict
        assert [id(key) for key in actual] == [id(key) for key in expected]
        for key in expected:
            assert_mirrors(dict.__getitem__(original, key), actual[key], expected[key])
    elif isinstance(original, list):
        assert type(actual) is list
        assert len(actual) == len(expected)
        for item, got, want in zip(original, actual, expected, strict=True):
            assert_mirrors(item, got, want)
    elif masking_model.is_kept_leaf(original):
        assert actual is original
    else:
        assert type(actual) is str
        assert actual == expected


@contextlib.contextmanager
def quiet_unraisable():
    # Keys whose str() fails are reported there; the reporting has a test of its own.
    previous = sys.unraisablehook
    sys.unraisablehook = lambda report: None
    try:
        yield
    finally:
        sys.unraisablehook = previous


# Payloads shaped like real ones: str keys only and plain leaves, so that most containers hold
# nothing but leaves kept as they are, and are copied whole; the odd key or leaf of another
# kind sends its container back to the walk entry by entry.
plain_leaves = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(),
    st.floats(),
    st.text(max_size=6),
    word_texts,
    st.builds(Number, st.integers()),
)
odd_leaves = st.one_of(st.builds(Boom), st.tuples(st.integers()), st.just(b"bytes"))
record_keys = st.one_of(word_texts, st.text(max_size=6))
odd_keys = st.one_of(record_keys, st.just(7), st.builds(Boom))


def plain_containers(children):
    return st.one_of(
        st.dictionaries(record_keys, children, max_size=6),
        st.lists(children, max_size=5),
        st.builds(Mapping, st.dictionaries(record_keys, children, max_size=3)),
        st.builds(Items, st.lists(children, max_size=3)),
        st.dictionaries(odd_keys, children, max_size=2),
    )


plain_data = st.recursive(
    st.one_of(plain_leaves, plain_leaves, plain_leaves, odd_leaves),
    plain_containers,
    max_leaves=50,
)


def containers_of(value):
    if isinstance(value, dict):
        return [value, *(item for child in value.values() for item in containers_of(child))]
    if isinstance(value, list):
        return [value, *(item for child in value for item in containers_of(child))]
    return []


def masker_without_options(data, sensitive_keys):
    """A Masker with every option off, which is mask_and_serialize in everything."""
    return Masker(sensitive_keys, deep=False, str_keys=False, words=False, strings=False)(data)


@pytest.mark.parametrize(
    "mask", [mask_and_serialize, masker_without_options], ids=["function", "Masker"]
)
@pytest.mark.parametrize("shape", [nested_data, plain_data], ids=["any data", "plain payloads"])
@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(draw=st.data())
def test_mask_and_serialize_matches_the_model(mask, shape, draw):
    data = draw.draw(shape, label="data")
    keys = draw.draw(sensitive_keys_for(data), label="sensitive_keys")
    with quiet_unraisable():
        actual = mask(data, keys)
        expected = masking_model.mask_and_serialize(data, keys)
    assert_mirrors(data, actual, expected)
    originals = {id(container) for container in containers_of(data)}
    assert not any(id(copy) in originals for copy in containers_of(actual))


class TextKey(str):
    pass


# Entries of every kind but the one that most of a payload is made of (an exact str key with a
# kept value), each put after a run of those: a dict of such entries alone is copied whole,
# and the walk of any other goes on from the entries that the whole-copy pass read before it.
UNLIKE_ENTRIES = [
    ("nested", {"password": 1, "x": [1, {"token": 2}]}),
    ("items", [1, "a", {"API_KEY": 3}]),
    ("text", complex(1, 2)),
    ("failing", Boom()),
    (7, "an int key"),
    (TextKey("field_1"), "a str subclass key"),
    ("\ud800", "a key with a lone surrogate"),
    (Boom(), "a key whose str() fails"),
]


def wide_dict(lead, unlike):
    data = {f"field_{index}": index if index % 2 else f"v{index}" for index in range(lead)}
    if unlike is not None:
        key, value = UNLIKE_ENTRIES[unlike]
        data[key] = value
    data.update({f"after_{index}": [index] if index == 2 else index for index in range(4)})
    return data


@pytest.mark.parametrize(
    "mask", [mask_and_serialize, masker_without_options], ids=["function", "Masker"]
)
@pytest.mark.parametrize("unlike", [None, *range(len(UNLIKE_ENTRIES))])
@pytest.mark.parametrize("lead", [0, 1, 8, 9, 24, 31, 32, 33, 40])
def test_wide_dicts_match_the_model(mask, lead, unlike):
    # Every third lead key is sensitive: more than 8 of them once the run is long enough.
    data = wide_dict(lead, unlike)
    keys = [f"FIELD_{index}" for index in range(0, lead, 3)] + ["After_1", "password", "\ufffd" * 3]
    for shape in (data, {key: value for key, value in data.items() if key != "after_2"}):
        with quiet_unraisable():
            actual = mask(shape, keys)
            expected = masking_model.mask_and_serialize(shape, keys)
        assert_mirrors(shape, actual, expected)
