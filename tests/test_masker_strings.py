"""The text rules of tamblor_core.Masker: secrets inside str values, and inside the text of
what the walk turns into text, against a plain-Python model on generated texts."""

import masker_model
import pytest
import text_secrets_model
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from tamblor_core import Masker, mask_and_serialize

MASKED = "[MASKED]"
KEYS = ["password", "token", "authorization", "api_key", "secret", "cookie"]


@pytest.mark.parametrize(
    ("text", "masked"),
    [
        ("https://user:hunter2@db/x", "https://[MASKED]@db/x"),
        ("https://api/x?token=abc&page=2", "https://api/x?token=[MASKED]&page=2"),
        ("password=hunter2&user=ada", "password=[MASKED]&user=ada"),
        ("login failed password=hunter2", "login failed password=[MASKED]"),
        ("Authorization: Bearer xyz", "Authorization: [MASKED]"),
        ("GET /\nCookie: session=abc\r\nAccept: */*", "GET /\nCookie: [MASKED]\r\nAccept: */*"),
        ('{"password": "hunter2", "n": 1}', '{"password": "[MASKED]", "n": 1}'),
        ("{'api_key': {'a': [1, '}']}, 'b': 2}", "{'api_key': [MASKED], 'b': 2}"),
        ("{'token': [1, 2", "{'token': [MASKED]"),
        ('{"secret": 12, "b": 2}', '{"secret": [MASKED], "b": 2}'),
        ("User(name='ada', password='x y')", "User(name='ada', password='[MASKED]')"),
        ("sent with bearer abc.def to x", "sent with bearer [MASKED] to x"),
        ("BASIC dXNlcjpwYXNz", "BASIC [MASKED]"),
        ("X-Api-Key: k1", "X-Api-Key: [MASKED]"),
        ("my_password = 'quoted \\' one'", "my_password = '[MASKED]'"),
        ("пароль=1 token=2", "пароль=1 token=[MASKED]"),
        # Candidates for a trigger that are none (a `b` of no scheme word, a `B` at the end),
        # before a real one in the same eight bytes, across them, and in the last few bytes.
        ("ab bb:bb=b password=x", "ab bb:bb=b password=[MASKED]"),
        ("bbbbbbbbbbbbbbb token=1", "bbbbbbbbbbbbbbb token=[MASKED]"),
        ("job done, Bearer t", "job done, Bearer [MASKED]"),
        ("abcdefghxtoken=1", "abcdefghxtoken=1"),
        ("abcdefgh token=1", "abcdefgh token=[MASKED]"),
        ("sb:token=1", "sb:token=[MASKED]"),
        # A `://` with no userinfo after it still ends a header name or a quoted one.
        ("password://x/y", "password:[MASKED]"),
        ('{"token"://a, 1}', '{"token":[MASKED], 1}'),
        ("ftp://a/b@c token=1", "ftp://a/b@c token=[MASKED]"),
        ("s3://k:s@b/p", "s3://[MASKED]@b/p"),
        # Userinfo past sixteen bytes: a control character or a letter above ASCII goes on,
        # a space above ASCII or a `/` ends the authority first.
        ("https://u:0123456789abcdef@h/x", "https://[MASKED]@h/x"),
        ("https://u\x01v0123456789abcdefgh@h/x", "https://[MASKED]@h/x"),
        ("https://über-0123456789abcdef:pw@h/x", "https://[MASKED]@h/x"),
        ("https://user\u3000name0123456789ab@h", "https://user\u3000name0123456789ab@h"),
        ("https://long-host-name.example.com/a@b", "https://long-host-name.example.com/a@b"),
        # A header's name starts its line and meets its `:` at once; a quoted name need not.
        ("a\npassword:v", "a\npassword:[MASKED]"),
        ('x "token" : 1', 'x "token" : [MASKED]'),
    ],
)
def test_secrets_inside_text_are_masked_and_nothing_else_changes(text, masked):
    assert Masker(KEYS)({"v": text}) == {"v": masked}
    assert Masker(KEYS)([text]) == [masked]


@pytest.mark.parametrize(
    "text",
    [
        "ratio=3",
        "at 12:30",
        "https://example.com/a?page=2",
        "ada@example.com",
        "a plain sentence",
        "password",
        "password=",
        "Authorization:",
        "Bearer",
        "tokenizer=x",
        "",
        "bulb by the bb B",
        "abcdefghB",
        "page=2&sort=-created Host: a.b",
        "GET password: x",
        "a\npassword : v",
        "a\r\n token: v",
    ],
)
def test_texts_without_a_secret_come_out_as_the_very_object(text):
    class Text(str):
        pass

    for value in (text, Text(text)):
        assert Masker(KEYS)([value])[0] is value
        assert Masker(KEYS)({"v": value})["v"] is value
        assert Masker(KEYS)(value) is value


def test_a_masked_str_subclass_becomes_a_plain_str():
    class Text(str):
        pass

    copy = Masker(KEYS)(Text("password=x"))
    assert type(copy) is str
    assert copy == "password=[MASKED]"


class Shown:
    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text


@pytest.mark.parametrize(
    ("value", "copy"),
    [
        (Shown("token=abc"), "token=[MASKED]"),
        (b"Authorization: Basic abc", "b'Authorization: [MASKED]'"),
        (b"Cookie: session=abc\r\nAccept: x", "b'Cookie: [MASKED]\\r\\nAccept: x'"),
        (bytearray(b"a=1&password=x"), "bytearray(b'a=1&password=[MASKED]')"),
        (b'{"secret": "s"}', 'b\'{"secret": "[MASKED]"}\''),
    ],
)
def test_the_text_that_the_walk_makes_is_masked_too(value, copy):
    assert Masker(KEYS)({"v": value}) == {"v": copy}


def test_keys_are_never_scanned_and_the_rules_can_be_turned_off():
    assert Masker(KEYS)({"note: Bearer abc": 1}) == {"note: Bearer abc": 1}
    data = {"v": "password=x", "w": ["Bearer t"]}
    assert Masker(KEYS, strings=False)(data) == data
    assert mask_and_serialize(data, KEYS) == data


def test_names_match_by_the_key_rule_words_and_patterns_included():
    assert Masker(["api_key"])(["X-Api-Key: k"]) == ["X-Api-Key: [MASKED]"]
    assert Masker(["api_key"], words=False)(["X-Api-Key: k"]) == ["X-Api-Key: k"]
    assert Masker([], patterns=["*-id"])(["session-id=7"]) == ["session-id=[MASKED]"]


def test_a_text_with_lone_surrogates_is_masked_around_them():
    text = "\ud800 password=x\udfff y"
    assert Masker(KEYS)([text]) == ["\ud800 password=[MASKED] y"]


# Generated texts: the pieces of URLs, query strings, header blocks, JSON and repr texts, and
# noise, against the model.

NAMES = ["password", "Token", "api_key", "X-Api-Key", "user", "page", "ratio", "пароль", "a.b"]
PIECES = [
    "https://",
    "ftp://",
    "@",
    "/",
    "?",
    "#",
    "&",
    "=",
    ": ",
    ":",
    ";",
    ",",
    " ",
    "\n",
    "\r\n",
    "\t",
    '"',
    "'",
    "\\",
    "{",
    "}",
    "[",
    "]",
    "(",
    ")",
    "Bearer ",
    "basic ",
    "b'",
    "bytearray(b'",
    "\\n",
    "\\r",
    "_",
    "-",
    ".",
]
texts = st.lists(
    st.one_of(
        st.sampled_from(NAMES),
        st.sampled_from(PIECES),
        st.text(alphabet=st.characters(blacklist_categories=["Cs"]), max_size=4),
    ),
    max_size=24,
).map("".join)


@settings(max_examples=1500, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(text=texts, from_bytes=st.booleans(), words=st.booleans())
def test_the_text_rules_match_the_model(text, from_bytes, words):
    masker = Masker(["password", "token", "api_key"], patterns=["a.*"], words=words)
    model = masker_model.Masker(["password", "token", "api_key"], patterns=["a.*"], words=words)
    if from_bytes:
        value = text.encode("utf-8", "surrogatepass")
        expected = text_secrets_model.masked_text(str(value), model.key_matches, from_bytes=True)
    else:
        value = text
        expected = text_secrets_model.masked_text(text, model.key_matches)
    assert masker([value]) == [expected]


def test_one_masker_answers_as_the_model_however_many_names_it_has_met():
    # A Masker remembers what its rules said of the names it met, in a table of fixed size:
    # many more names than it keeps, names longer than it keeps, names near both ends of short
    # and long texts, met again in the other order, never change an answer.
    keys = ["password", "token", "api_key"]
    masker = Masker(keys, patterns=["a.*"])
    model = masker_model.Masker(keys, patterns=["a.*"])
    names = [f"n{index}" * (1 + index % 7) for index in range(900)]
    names += ["password", "PassWord", "Token", "X-Api-Key", "apple", "my_token", "p" * 16]
    names += ["passwordpassword", "passwordpassword1", "tokentokentoken", "x-token-is-long-here"]
    texts = []
    for index, name in enumerate(names):
        pad = "y" * (index % 19)
        texts += [f"{name}=v", f"{pad} {name}=v", f"{name}: v", f"{pad}\n{name}:", f"'{name}':1"]
    for shown in (texts, texts[::-1]):
        expected = [text_secrets_model.masked_text(text, model.key_matches) for text in shown]
        assert masker(shown) == expected


@pytest.mark.parametrize(
    "size", [1, 15, 16, 17, 31, 32, 33, 63, 64, 65, 500, 1023, 1024, 1025, 2600]
)
def test_texts_of_every_length_answer_as_the_model(size):
    # The scan reads a text a chunk at a time, its last bytes together with the chunk before
    # them, keeps a long text's marks apart from a short one's and writes a long output to a
    # buffer of its own: secrets and near-misses at both ends and across every boundary.
    keys = ["password", "token", "api_key"]
    masker = Masker(keys)
    model = masker_model.Masker(keys)
    unit = "page=2&token=t1 Host: h\nCookie: c\nbearer zz ab:1 "
    body = (unit * (size // len(unit) + 1))[:size]
    texts = [body, f"token={body}", f"{body}token=x", f"{body}\nX-Api-Key:k", f"{body}: b"]
    texts += [body[shift:] + "password=z" for shift in range(1, 40, 3)]
    expected = [text_secrets_model.masked_text(text, model.key_matches) for text in texts]
    assert masker(texts) == expected


@pytest.mark.parametrize("secret", ["token=1", "Bearer x", "\nCookie: c", "https://u@h"])
def test_a_secret_anywhere_in_a_short_text_is_found(secret):
    # A text shorter than a chunk is read a byte at a time below sixteen bytes and as two
    # blocks from there: its secret must be found at every place, whatever the text's length.
    masker = Masker(["token", "cookie"])
    texts = [f"{' ' * before}{secret}{'q' * after}" for before in range(26) for after in (0, 3)]
    texts = [text for text in texts if len(text) < 32]
    model = masker_model.Masker(["token", "cookie"])
    expected = [text_secrets_model.masked_text(text, model.key_matches) for text in texts]
    assert all("[MASKED]" in text for text in expected)
    assert masker(texts) == expected


@pytest.mark.parametrize("words", [False, True])
def test_triggers_passed_over_early_answer_as_the_model(words):
    # The triggers that start no match are passed over before the scan, each name read from the
    # text's start: a name that the scan would read cut (after a scheme word's `b`), names of
    # keys that only a cut name or only a whole one matches, and dropped triggers right before
    # real ones, each must come out as the model says.
    keys = ["earer", "asic_token", "token", "password"]
    masker = Masker(keys, patterns=["e.*"], words=words)
    model = masker_model.Masker(keys, patterns=["e.*"], words=words)
    texts = [
        "bearer=1",
        "Bearer_token=abc",
        "basic_token: x",
        "basicasic_token=2",
        "bearerpassword=1 page=2",
        "x\nBearer_earer: 3",
        "a=1:b=2=token=3",
        "==token=1",
        ":password=x",
        "'page' = 'x' token=1",
        "12:30 page=2 sort=-a\nHost: h\ntoken:=1",
        "Bearer earer=1 basic x=2",
        "\u00e9token=1 \u00e9\nHost: h",
    ]
    expected = [text_secrets_model.masked_text(text, model.key_matches) for text in texts]
    assert masker(texts) == expected
