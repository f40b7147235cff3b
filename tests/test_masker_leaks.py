"""No secret that a web service logs reaches the JSON of a Masker's copy: key spellings,
secrets inside text, and the record types services log, third-party ones when installed."""

import argparse
import dataclasses
import email.message
import http.client
import io
import json
import types

import pytest

from tamblor_core import Masker

SECRET = "hunter2"
KEYS = ["password", "token", "authorization", "api_key", "secret", "cookie"]


def dumped(value):
    return json.dumps(Masker(KEYS)(value), default=str)


KEY_SPELLINGS = [
    "X-Api-Key",
    "apiKey",
    "api-key",
    "user_password",
    "PASSWORD_HASH",
    "access_token",
    "client_secret",
    "HTTP_AUTHORIZATION",
    "Proxy-Authorization",
    "Set-Cookie",
]

TEXTS = [
    f"https://user:{SECRET}@db/x",
    f"https://api/x?token={SECRET}&page=2",
    f"password={SECRET}&user=ada",
    f"login failed password={SECRET}",
    f"Authorization: Bearer {SECRET}",
    f'{{"password": "{SECRET}"}}',
    f"Cookie: session={SECRET}",
]


@dataclasses.dataclass
class Login:
    user: str
    pin: str = dataclasses.field(repr=False)


def header_message():
    message = email.message.Message()
    message["Authorization"] = f"Bearer {SECRET}"
    return message


def http_headers():
    return http.client.parse_headers(
        io.BytesIO(f"Cookie: s={SECRET}\r\nAccept: x\r\n\r\n".encode())
    )


RECORDS = {
    "a key spelling": lambda: {key: SECRET for key in KEY_SPELLINGS},
    "SimpleNamespace": lambda: types.SimpleNamespace(token=SECRET),
    "argparse.Namespace": lambda: argparse.Namespace(api_key=SECRET),
    "an exception holding a dict": lambda: ValueError({"password": SECRET}),
    "email.message.Message": header_message,
    "http.client.HTTPMessage": http_headers,
    "dict.items()": lambda: {"secret": SECRET}.items(),
    "a hidden dataclass field": lambda: Login("ada", SECRET),
}


@pytest.mark.parametrize("payload", [*TEXTS, *(text.encode() for text in TEXTS)], ids=repr)
def test_no_secret_inside_text_survives(payload):
    assert SECRET not in dumped({"v": payload})
    assert SECRET not in dumped([payload])


@pytest.mark.parametrize("make", RECORDS.values(), ids=RECORDS.keys())
def test_no_secret_of_a_record_survives(make):
    assert SECRET not in dumped(make())
    assert SECRET not in dumped({"nested": [make()]})


def third_party(name):
    return pytest.importorskip(name)


def pydantic_model():
    pydantic = third_party("pydantic")

    class Account(pydantic.BaseModel):
        model_config = pydantic.ConfigDict(extra="allow")
        user: str
        password: str
        note: str = pydantic.Field(repr=False)

    return Account(user="ada", password=SECRET, note=SECRET, extra_token=SECRET)


def attrs_instance():
    attrs = third_party("attrs")

    @attrs.define
    class Account:
        user: str
        client_secret: str
        note: str = attrs.field(repr=False)

    return Account("ada", SECRET, SECRET)


def msgspec_struct():
    msgspec = third_party("msgspec")

    class Account(msgspec.Struct):
        user: str
        apiKey: str  # noqa: N815 (the spelling under test)

    return Account("ada", SECRET)


def werkzeug_headers():
    datastructures = third_party("werkzeug.datastructures")
    return datastructures.Headers([("X-Api-Key", SECRET), ("Accept", "x")])


@pytest.mark.parametrize("make", [pydantic_model, attrs_instance, msgspec_struct, werkzeug_headers])
def test_no_secret_of_a_third_party_record_survives(make):
    record = make()
    assert Masker(KEYS).walks(record)
    assert SECRET not in dumped(record)
    assert "ada" in dumped(record) or "Accept" in dumped(record)


@pytest.mark.parametrize(
    "text",
    ["ratio=3", "at 12:30", "https://example.com/a?page=2", "ada@example.com", "a plain sentence"],
)
def test_the_texts_that_hold_no_secret_come_out_unchanged(text):
    assert json.loads(dumped({"v": text})) == {"v": text}


class Row:
    """A record that is read through items(), as an ORM row is."""

    def __init__(self, **entries):
        self.entries = entries

    def items(self):
        return self.entries.items()


def test_item_types_are_read_through_items_subclasses_included():
    class Derived(Row):
        pass

    masker = Masker(KEYS, item_types=(Row,))
    assert masker(Derived(token=SECRET, a=1)) == {"token": "[MASKED]", "a": 1}
    assert Masker(KEYS)(Row(token=SECRET)) != {"token": "[MASKED]"}


def test_repeated_item_names_keep_the_first_place_and_the_later_value():
    message = email.message.Message()
    message["A"] = "1"
    message["B"] = "2"
    message["A"] = "3"
    assert list(Masker(KEYS)(message).items()) == [("A", "3"), ("B", "2")]


def test_dict_views_and_exceptions_have_their_own_shapes():
    data = {"token": SECRET, 1: [2]}
    masker = Masker(KEYS)
    assert masker(data.keys()) == ["token", 1]
    assert masker(data.values()) == [SECRET, [2]]  # values alone have no key to be masked by
    assert masker(data.items()) == [["token", "[MASKED]"], ["1", [2]]]
    assert Masker(KEYS, str_keys=False)(data.items()) == [["token", "[MASKED]"], [1, [2]]]
    assert masker(KeyError("k", {"password": 1})) == {
        "type": "KeyError",
        "args": ["k", {"password": "[MASKED]"}],
    }
