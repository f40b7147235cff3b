"""The word rule of tamblor_core.Masker: keys match a sensitive key by their words, in any of
the spellings web services use, against a plain-Python model on generated spellings."""

import masker_model
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from tamblor_core import Masker

MASKED = "[MASKED]"
KEYS = ["password", "token", "authorization", "api_key", "secret", "cookie"]


@pytest.mark.parametrize(
    "key",
    [
        "X-Api-Key",
        "apiKey",
        "api-key",
        "APIKEY",
        "ApiKey",
        "user_password",
        "PASSWORD_HASH",
        "access_token",
        "token_count",
        "client_secret",
        "HTTP_AUTHORIZATION",
        "Proxy-Authorization",
        "Set-Cookie",
        "x.api.key",
        "secret2",
        "2secret",
        # words that start after a capital run, a small letter and a digit, at the very end
        "HTTPApiKey",
        "myAPIKey",
        "x2apikey",
        "session9token",
    ],
)
def test_spellings_of_a_sensitive_key_are_masked(key):
    assert Masker(KEYS)({key: "s3cr3t"}) == {key: MASKED}


@pytest.mark.parametrize(
    ("sensitive", "key"),
    [
        ("key", "keyboard"),
        ("token", "tokenizer"),
        ("api_key", "api"),
        ("api_key", "key_api"),
        ("secret", "secretary"),
        ("pass", "password"),
    ],
)
def test_a_word_is_matched_whole_never_a_part_of_one(sensitive, key):
    assert Masker([sensitive])({key: 1}) == {key: 1}


@pytest.mark.parametrize(
    ("text", "words"),
    [
        ("HTTPHeader", ["http", "header"]),
        ("apiKey", ["api", "key"]),
        ("X-Api-Key", ["x", "api", "key"]),
        ("key2fa", ["key", "2", "fa"]),
        ("ABc", ["a", "bc"]),
        ("a1B", ["a", "1", "b"]),
        ("__", []),
        ("ΟΔΟΣ_ΚΑΙ", ["οδος", "και"]),
    ],
)
def test_the_model_splits_as_the_rule_says(text, words):
    # The model's own check, so that the comparison below compares with the rule as written.
    assert masker_model.words_of(text) == words


@pytest.mark.parametrize(
    ("sensitive", "key", "masked"),
    [
        ("ΟΔΟΣ", "user_οδος", True),  # each word lower-cased alone: a final sigma on both sides
        ("οδοσ", "ΟΔΟΣ_ΚΑΙ", False),
        ("__", "__", True),  # a sensitive key without a word matches as it is, exactly
        ("__", "a__b", False),
        ("", "", True),
    ],
)
def test_words_are_lower_cased_one_by_one_and_wordless_keys_match_exactly(sensitive, key, masked):
    assert (Masker([sensitive])({key: 1}) == {key: MASKED}) is masked


@pytest.mark.parametrize(
    ("key", "masked"),
    [
        ("APIKEY", True),  # exactly as long as the shortest sensitive key's joined words
        ("ApiKe", False),
        ("k", False),
        ("", False),
    ],
)
def test_keys_about_as_short_as_the_shortest_sensitive_words(key, masked):
    masker = Masker(["api_key", "authorization"])
    assert (masker({key: 1}) == {key: MASKED}) is masked
    assert (masker(f"{key}=v") == f"{key}=[MASKED]") is masked


def test_the_rule_can_be_turned_off_and_patterns_still_see_the_whole_text():
    assert Masker(["api_key"], words=False)({"X-Api-Key": 1}) == {"X-Api-Key": 1}
    assert Masker([], patterns=["x-*"])({"X-Api-Key": 1}) == {"X-Api-Key": MASKED}
    assert Masker([], patterns=["api"])({"X-Api-Key": 1}) == {"X-Api-Key": 1}


PIECES = ["api", "key", "API", "Key", "token", "Token", "HTTP", "x", "2", "Σ", "ΟΔΟΣ", "é", "É"]
spellings = st.lists(
    st.one_of(
        st.sampled_from(PIECES), st.sampled_from("-_. :/"), st.characters(), st.text(max_size=3)
    ),
    max_size=6,
).map("".join)


@settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(sensitive=st.lists(spellings, max_size=3), keys=st.lists(spellings, max_size=6))
def test_the_word_rule_matches_the_model(sensitive, keys):
    keys = [key for key in keys if not any(0xD800 <= ord(c) <= 0xDFFF for c in key)]
    sensitive = [key for key in sensitive if not any(0xD800 <= ord(c) <= 0xDFFF for c in key)]
    data = {key: 1 for key in keys}
    model = masker_model.Masker(sensitive, strings=False)
    assert Masker(sensitive, strings=False)(data) == model(data)
