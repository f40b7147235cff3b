"""The set of sensitive keys against a plain Python set of lower-cased texts.

A set of more than 16 keys hashes each key text, lower-cased, by words of eight bytes whose
mixes are added up, so texts whose 8-byte words are the same in another order collide in full:
same hash, same length. The tests below build such keys on purpose, and keys that pass every
filter in front of the table (same length, same first and last bytes), so that only the
comparison of the texts themselves can tell a member from a stranger. Smaller sets compare
their members one by one; the same keys go through both.
"""

import itertools
import random
import string
from collections.abc import Sequence

import masking_model
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from tamblor_core import mask_and_serialize


def masked_keys(payload_keys, sensitive_keys):
    """The payload keys that mask_and_serialize masks, in payload order."""
    data = {key: index for index, key in enumerate(payload_keys)}
    result = mask_and_serialize(data, sensitive_keys)
    return [key for key in result if result[key] == masking_model.MASKED]


def expected_masked(payload_keys, sensitive_keys):
    members = masking_model.lowered_keys(sensitive_keys)
    return [key for key in payload_keys if masking_model.key_text(key) in members]


def assert_like_a_python_set(payload_keys, sensitive_keys):
    unique = list(dict.fromkeys(payload_keys))
    assert masked_keys(unique, sensitive_keys) == expected_masked(unique, sensitive_keys)


def word_swaps(text):
    """Every order of the 8-byte words of `text`, whose length is a multiple of 8."""
    words = [text[at : at + 8] for at in range(0, len(text), 8)]
    return ["".join(order) for order in itertools.permutations(words)]


def random_texts(rng, count, length, alphabet=string.ascii_letters):
    return ["".join(rng.choices(alphabet, k=length)) for _ in range(count)]


def test_word_swaps_collide_without_matching():
    # Each pair below hashes alike; a lower-cased variant of one half of them is sensitive.
    rng = random.Random(11)
    members, strangers = [], []
    for text in random_texts(rng, 40, 24, string.ascii_lowercase):
        swaps = word_swaps(text)
        members += [swap.upper() if index % 2 else swap for index, swap in enumerate(swaps[::2])]
        strangers += swaps[1::2]
    # Strangers that are also members (a word order repeated) are masked, as a set would do.
    assert_like_a_python_set(strangers + [member.swapcase() for member in members], members)


# Members of other lengths that make a set large enough for its table.
FILLERS = [f"filler-{index}" for index in range(20)]


@pytest.mark.parametrize("fillers", [[], FILLERS], ids=["one by one", "table"])
@pytest.mark.parametrize("words", [2, 3, 4])
def test_colliding_keys_that_pass_every_filter(words, fillers):
    # Every word starts with "a" and ends with "b", so every order of them has the same length,
    # first and last bytes, and hash: only the text comparison keeps the strangers out.
    texts = word_swaps("".join("a" + letter * 6 + "b" for letter in "qrst"[:words]))
    members = [text.upper() if index % 2 else text for index, text in enumerate(texts[::2])]
    strangers = texts[1::2]
    payload = strangers + [member.swapcase() for member in members] + FILLERS
    assert_like_a_python_set(payload, members + fillers)


@pytest.mark.parametrize("members", [1, 10, 16, 17, 100, 5_000])
def test_random_key_sets(members):
    rng = random.Random(members)
    sensitive = random_texts(rng, members, 12)
    strangers = random_texts(rng, 3 * members + 50, 12)
    variants = [key.swapcase() for key in sensitive[::3]] + [key + "x" for key in sensitive[::5]]
    payload = strangers + variants + [key[:-1] for key in sensitive[::7]]
    rng.shuffle(payload)
    assert_like_a_python_set(payload, sensitive)


def test_every_length_short_and_long():
    # Short lengths each have their own filter entry, lengths from 32 bytes on share one.
    rng = random.Random(3)
    sensitive = [text for length in range(0, 70) for text in random_texts(rng, 2, length)]
    payload = [text.upper() for text in sensitive] + [
        text for length in range(0, 70) for text in random_texts(rng, 3, length)
    ]
    assert_like_a_python_set(payload, sensitive)


@pytest.mark.parametrize(
    ("sensitive", "payload"),
    [
        (["straße", "ΟΔΟΣ", "i̇d", "k"], ["STRASSE", "Straße", "οδος", "ΟΔΟΣ", "İD", "\u212a", "K"]),
        (["\u212a", "ǅ", "ß"], ["k", "K", "ǆ", "Ǆ", "ss", "SS", "ẞ"]),
        (["a" * 40 + "é", "é" + "a" * 40], ["A" * 40 + "É", "É" + "A" * 40, "a" * 41]),
        (["x\u0307", "ΣΑΣ"], ["X\u0307", "σας", "ΣΑΣ", "ΣΑΣ "]),
        (["\ufffd" * 3, "a" + "\ufffd" * 3], ["\ud800", "A\udfff", "\ufffd" * 3]),
        ([""], ["", " ", "\x00"]),
    ],
    ids=repr,
)
@pytest.mark.parametrize("fillers", [[], FILLERS], ids=["one by one", "table"])
def test_unicode_and_edge_texts(sensitive, payload, fillers):
    assert_like_a_python_set(payload, sensitive + fillers)


class Words(Sequence):
    """A sequence that is neither a list nor a tuple: converted by iteration."""

    def __init__(self, words):
        self.words = list(words)

    def __len__(self):
        return len(self.words)

    def __getitem__(self, index):
        return self.words[index]


class Text(str):
    pass


@pytest.mark.parametrize(
    "container",
    [list, tuple, Words, lambda words: [Text(word) for word in words]],
    ids=["list", "tuple", "sequence", "str subclass elements"],
)
def test_duplicates_and_case_variants_make_one_member(container):
    rng = random.Random(5)
    words = random_texts(rng, 300, 9)
    sensitive = words + [word.upper() for word in words] + words[::2]
    payload = words + [word.swapcase() for word in words] + random_texts(rng, 300, 9)
    assert_like_a_python_set(payload, container(sensitive))


key_alphabet = st.sampled_from("aAbB_-0\u00e9\u00c9\u03a3\u03c3")
short_texts = st.text(alphabet=key_alphabet, max_size=10)
# Texts of 8-byte words from two choices each collide in full with every reordering.
word_texts = st.lists(st.sampled_from(["abcdefgh", "ABCDEFGH", "12345678", "aBcDeFgH"]), max_size=3)


@settings(max_examples=300, deadline=None)
@given(
    sensitive=st.lists(st.one_of(short_texts, word_texts.map("".join)), max_size=40),
    payload=st.lists(st.one_of(short_texts, word_texts.map("".join)), max_size=80),
)
def test_small_alphabets_match_like_a_set(sensitive, payload):
    assert_like_a_python_set(payload, sensitive)


# The last set is reused while the very same keys come again.


def test_a_key_list_changed_in_place_is_compiled_again():
    keys = ["password", "token"]
    data = {"password": 1, "token": 2, "pin": 3}
    assert masked_keys(data, keys) == ["password", "token"]
    keys[1] = "pin"
    assert masked_keys(data, keys) == ["password", "pin"]
    keys.append("token")
    assert masked_keys(data, keys) == ["password", "token", "pin"]
    keys[0] = "".join(["pass", "word"])  # an equal text in another object
    assert masked_keys(data, keys) == ["password", "token", "pin"]
    assert masked_keys(data, tuple(keys)) == ["password", "token", "pin"]


class SwapsKeys:
    """Masks with other keys from inside a walk, which replaces the remembered set."""

    def __str__(self):
        return str(mask_and_serialize({"pin": 1}, [f"pin{n}" for n in range(40)]))


def test_a_nested_call_that_replaces_the_remembered_set_leaves_the_running_call_whole():
    keys = [f"key{n}" for n in range(40)] + ["password"]
    data = {"before": SwapsKeys(), "password": "x", "after": SwapsKeys(), "key39": 2}
    for _ in range(3):
        copy = mask_and_serialize(data, keys)
        assert copy["password"] == masking_model.MASKED
        assert copy["key39"] == masking_model.MASKED
        assert copy["before"] == "{'pin': 1}"


# Short ASCII keys are looked up by their bytes with bit 0x20 set, which makes a capital its
# small letter but also pairs bytes that are no letters: each pair below differs only there,
# so only the lower-cased comparison after the look-up tells them apart. With both twins
# sensitive, no look-up can give each its own place.
FOLDED_TWINS = [
    ("a_b", "a\x7fb"),
    ("x@y", "x`y"),
    ("k1", "k\x11"),
    ("a[b]", "a{b}"),
    ("user-id", "user\rid"),
    ("access_token_key", "access\x7ftoken\x7fkey"),
    ("0123456789", "\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19"),
]


@pytest.mark.parametrize("fillers", [[], FILLERS], ids=["one by one", "table"])
@pytest.mark.parametrize("both", [False, True], ids=["one twin", "both twins"])
def test_texts_alike_but_for_bit_0x20_of_a_symbol(both, fillers):
    sensitive = [first for first, _ in FOLDED_TWINS]
    if both:
        sensitive += [second for _, second in FOLDED_TWINS]
    payload = [text for pair in FOLDED_TWINS for text in pair]
    payload += [text.upper() for text in payload] + [text.swapcase() for text in payload]
    assert_like_a_python_set(payload, sensitive + fillers)


@pytest.mark.parametrize("fillers", [[], FILLERS], ids=["one by one", "table"])
@pytest.mark.parametrize("length", [1, 2, 3, 4, 7, 8, 9, 15, 16, 17])
def test_short_keys_at_the_edges_of_their_packing(length, fillers):
    # Texts shorter than a word are packed into one, longer ones read as two overlapping
    # words: members and strangers that differ in one byte, wherever it falls.
    rng = random.Random(length)
    members = random_texts(rng, 6, length, string.ascii_lowercase + "_-0")
    strangers = [
        member[:at] + chr(ord(member[at]) ^ bit) + member[at + 1 :]
        for member in members
        for at in range(length)
        for bit in (1, 0x40)
    ]
    shorter = [member[:-1] for member in members]
    longer = [member + member[-1] for member in members]
    payload = [member.upper() for member in members] + strangers + shorter + longer
    assert_like_a_python_set(payload, members + fillers)
