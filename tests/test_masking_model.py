"""mask_and_serialize agrees with the plain-Python model on random nested data."""

import contextlib
import sys

import masking_model
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from tamblor_core import mask_and_serialize


class Boom:
    """A leaf or key whose str() fails."""

    def __str__(self):
        raise ValueError("boom")

    def __repr__(self):
        return "Boom()"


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


def case_variants(word):
    return st.sampled_from(
        [word, word.lower(), word.upper(), word.title(), word.swapcase(), f" {word}"]
    )


word_texts = st.sampled_from(WORDS).flatmap(case_variants)
greek_texts = st.text(alphabet="ΣσςΑαΟοΔδ ", max_size=6)
# Only keys of the data may hold lone surrogates: a sensitive key cannot be encoded.
surrogate_texts = st.sampled_from(["\ud800", "A\udfffb", "\udc80\ud800"])
replaced_texts = st.sampled_from(["\ufffd" * 3, "a" + "\ufffd" * 3 + "B", "\ufffd" * 6])

sensitive_keys = st.lists(
    st.one_of(word_texts, greek_texts, replaced_texts, st.text(max_size=6)), max_size=6
)


def dict_keys(sensitive):
    # Variants of the call's own sensitive keys make matches (and near misses) common.
    own = [st.sampled_from(sensitive).flatmap(case_variants)] if sensitive else []
    return st.one_of(
        *own,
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


def nested_data(sensitive):
    keys = dict_keys(sensitive)

    def containers(children):
        return st.one_of(
            st.lists(children, max_size=4),
            st.builds(Items, st.lists(children, max_size=3)),
            st.dictionaries(keys, children, max_size=5),
            st.builds(Mapping, st.dictionaries(keys, children, max_size=3)),
        )

    return st.recursive(leaves, containers, max_leaves=40)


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


@settings(max_examples=200, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(st.data())
def test_mask_and_serialize_matches_the_model(draw):
    keys = draw.draw(sensitive_keys, label="sensitive_keys")
    data = draw.draw(nested_data(keys), label="data")
    with quiet_unraisable():
        actual = mask_and_serialize(data, keys)
        expected = masking_model.mask_and_serialize(data, keys)
    assert_mirrors(data, actual, expected)
