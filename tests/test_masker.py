"""tamblor_core.Masker: its surface, key patterns, the deep walk, str keys, and its likeness to
mask_and_serialize when both options are off."""

import array
import collections
import dataclasses
import datetime
import decimal
import email.message
import json
import sys
import threading
import types
import uuid
from collections.abc import Mapping, Sequence

import masker_model
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from masking_helpers import Boom, Logged, Mutator

import tamblor_core
from tamblor_core import Masker, mask_and_serialize

MASKED = "[MASKED]"
SERIALIZATION_ERROR = "[SERIALIZATION_ERROR]"
CYCLE = "[CYCLE]"
TOO_DEEP = "[TOO_DEEP]"


# The surface.


def test_masker_is_exported_after_the_two_specified_names():
    assert tamblor_core.__all__[:3] == ["NativeBatchManager", "mask_and_serialize", "Masker"]
    assert Masker.__module__ == "tamblor_core"
    assert Masker.__qualname__ == "Masker"
    assert Masker.__text_signature__ == (
        "(sensitive_keys, *, patterns=(), deep=True, str_keys=True, words=True, strings=True, "
        "item_types=())"
    )


def test_masker_and_its_type_are_immutable():
    masker = Masker(["password"])
    with pytest.raises(AttributeError):
        masker.sensitive_keys = ("other",)
    with pytest.raises(AttributeError):
        masker.anything = 1
    with pytest.raises(TypeError):
        Masker.sensitive_keys = None
    with pytest.raises(TypeError):

        class Derived(Masker):
            pass


def test_keys_and_patterns_read_back_as_given():
    masker = Masker(
        ("Password", "token", "Password"), patterns=["*Secret*"], deep=False, str_keys=0
    )
    assert masker.sensitive_keys == ("Password", "token", "Password")
    assert masker.patterns == ("*Secret*",)
    assert repr(masker) == (
        "Masker(sensitive_keys=('Password', 'token', 'Password'), patterns=('*Secret*',), "
        "deep=False, str_keys=False, words=True, strings=True, item_types=())"
    )
    assert repr(Masker([], words=0, strings=[], item_types=(bytes,))) == (
        "Masker(sensitive_keys=(), patterns=(), deep=True, str_keys=True, words=False, "
        "strings=False, item_types=(<class 'bytes'>,))"
    )
    defaults = Masker([])
    assert (defaults.words, defaults.strings, defaults.item_types) == (True, True, ())


class Truthless:
    def __bool__(self):
        raise ZeroDivisionError("no truth")


@pytest.mark.parametrize(
    ("call", "error", "text"),
    [
        (
            lambda: Masker(),
            TypeError,
            "Masker.__new__() missing 1 required positional argument: 'sensitive_keys'",
        ),
        (
            lambda: Masker(["a"], ["b"]),
            TypeError,
            "Masker.__new__() takes 1 positional argument but 2 were given",
        ),
        (
            lambda: Masker(["a"], pattern=["b"]),
            TypeError,
            "Masker.__new__() got an unexpected keyword argument 'pattern'",
        ),
        (
            lambda: Masker(["a"], sensitive_keys=["b"]),
            TypeError,
            "Masker.__new__() got multiple values for argument 'sensitive_keys'",
        ),
        (
            lambda: Masker("password"),
            TypeError,
            "argument 'sensitive_keys': a str cannot be extracted into a list",
        ),
        (
            lambda: Masker([1]),
            TypeError,
            "argument 'sensitive_keys': 'int' object cannot be converted to 'PyString'",
        ),
        (
            lambda: Masker(["a"], patterns="*x*"),
            TypeError,
            "argument 'patterns': a str cannot be extracted into a list",
        ),
        (
            lambda: Masker(["a"], patterns={"*x*"}),
            TypeError,
            "argument 'patterns': 'set' object cannot be converted to 'Sequence'",
        ),
        (lambda: Masker(["\ud800"]), UnicodeEncodeError, None),
        (lambda: Masker([], patterns=["a\udfff"]), UnicodeEncodeError, None),
        (lambda: Masker([], deep=Truthless()), ZeroDivisionError, "no truth"),
        (lambda: Masker([], strings=Truthless()), ZeroDivisionError, "no truth"),
        (
            lambda: Masker([], item_types=[dict]),
            TypeError,
            "argument 'item_types': a tuple of types is wanted, not 'list'",
        ),
        (
            lambda: Masker([], item_types=(dict, 1)),
            TypeError,
            "argument 'item_types': a tuple of types is wanted, not 'tuple'",
        ),
        (
            lambda: Masker([], patterns=["ok", "[abc"]),
            ValueError,
            "invalid pattern '[abc': '[' without its closing ']'",
        ),
        (lambda: Masker([], patterns=["A[]"]), ValueError, "invalid pattern 'A[]': an empty class"),
        (
            lambda: Masker([], patterns=["[!]x"]),
            ValueError,
            "invalid pattern '[!]x': an empty class",
        ),
        (
            lambda: Masker([], patterns=["x[a-"]),
            ValueError,
            "invalid pattern 'x[a-': '[' without its closing ']'",
        ),
        (
            lambda: Masker([])(),
            TypeError,
            "Masker.__call__() missing 1 required positional argument: 'data'",
        ),
        (
            lambda: Masker([])(1, 2),
            TypeError,
            "Masker.__call__() takes 1 positional argument but 2 were given",
        ),
        (
            lambda: Masker([])(1, value=2),
            TypeError,
            "Masker.__call__() got an unexpected keyword argument 'value'",
        ),
    ],
    ids=repr,
)
def test_argument_errors(call, error, text):
    with pytest.raises(error) as caught:
        call()
    assert type(caught.value) is error
    if text is not None:
        assert str(caught.value) == text


def test_data_may_be_given_by_keyword():
    assert Masker(["pw"])(data={"PW": 1}) == {"PW": MASKED}


# Key patterns.


@pytest.mark.parametrize(
    ("pattern", "matched", "missed"),
    [
        ("*token*", ["token", "X-Token-Id", "csrftoken", "TOKEN"], ["tok", "t-o-k-e-n"]),
        ("*session", ["session", "PHPSESSION"], ["sessions"]),
        ("api?key", ["api_key", "API-KEY", "apiXkey"], ["apikey", "api__key"]),
        ("??", ["ab", "éé", "日本"], ["a", "abc"]),
        ("[abc]x", ["ax", "Cx"], ["dx", "x"]),
        ("[!abc]x", ["dx", "éx"], ["ax", "Bx", "x"]),
        ("key-[0-9]", ["key-0", "KEY-7"], ["key-a", "key-10"]),
        ("[a-]z", ["az", "-z"], ["bz"]),
        ("[-a]z", ["-z", "az"], ["bz"]),
        ("[z-a]", [], ["a", "z", "m"]),
        ("[é-ë]", ["é", "Ë"], ["e", "ì"]),
        ("a]b", ["a]b"], ["ab"]),
        ("*", ["", "anything"], []),
        ("", [""], ["a"]),
        ("ΟΔΟΣ", ["οδος", "ΟΔΟΣ"], ["οδοσ"]),
        ("*\\*", ["a\\"], ["a"]),
        ("*a*a*a*a*b", ["aaaab", "xaxaxaxab"], ["a" * 30]),
    ],
    ids=repr,
)
def test_patterns_match_the_whole_lower_cased_key_text(pattern, matched, missed):
    masker = Masker([], patterns=[pattern])
    data = dict.fromkeys(matched + missed, 1)
    result = masker(data)
    assert [key for key in result if result[key] == MASKED] == list(dict.fromkeys(matched))


@pytest.mark.parametrize(
    ("pattern", "matched", "missed"),
    [
        # A range runs between its lower-cased ends: what lies between "Z" and "a" drops out.
        ("[A-z]", ["a", "Z", "m"], ["_", "`", "["]),
        ("[a-z_]", ["a", "_"], ["`"]),
        # A character lower-cased to several code points stands for each of them alone.
        ("[İ]", ["i", "I", "\u0307"], ["İ", "i\u0307"]),
        ("İ", ["İ", "i\u0307"], ["i", "I"]),
    ],
    ids=repr,
)
def test_a_class_holds_the_lower_cased_forms_of_its_characters(pattern, matched, missed):
    masker = Masker([], patterns=[pattern])
    result = masker(dict.fromkeys(matched + missed, 1))
    assert [key for key in result if result[key] == MASKED] == matched


def test_patterns_and_keys_match_together_and_every_key_text_is_matched():
    class Named:
        def __str__(self):
            return "Session-Cookie"

    key = Named()
    masker = Masker(["password"], patterns=["*cookie"])
    assert masker({"PASSWORD": 1, key: 2, 7: 3, "cookies": 4}) == {
        "PASSWORD": MASKED,
        "Session-Cookie": MASKED,
        "7": 3,
        "cookies": 4,
    }


# The deep walk, row by row.


Point = collections.namedtuple("Point", "user password")


@dataclasses.dataclass
class Login:
    user: str
    password: str
    attempts: int = 0
    ignored: dataclasses.InitVar[int] = 0
    shared = "not a field"

    def __post_init__(self, ignored):
        pass


class Records(Mapping):
    """A read-only mapping that is no dict."""

    def __init__(self, entries):
        self.entries = dict(entries)
        self.read = []

    def __getitem__(self, key):
        self.read.append(key)
        return self.entries[key]

    def __iter__(self):
        return iter(self.entries)

    def __len__(self):
        return len(self.entries)


class Row(Sequence):
    def __init__(self, *items):
        self.items = items

    def __getitem__(self, index):
        return self.items[index]

    def __len__(self):
        return len(self.items)


def generator():
    yield {"password": "hunter2"}


@pytest.mark.parametrize(
    ("value", "copy"),
    [
        (Point("ada", "pw"), {"user": "ada", "password": MASKED}),
        (Login("ada", "pw", 3), {"user": "ada", "password": MASKED, "attempts": 3}),
        (collections.UserDict(password=1, a=2), {"password": MASKED, "a": 2}),
        (types.MappingProxyType({"password": 1, "a": (2,)}), {"password": MASKED, "a": [2]}),
        (collections.ChainMap({"a": 1}, {"password": 2}), {"a": 1, "password": MASKED}),
        (({"password": 1}, [2]), [{"password": MASKED}, [2]]),
        (Row({"password": 1}, "x"), [{"password": MASKED}, "x"]),
        (collections.deque([{"password": 1}]), [{"password": MASKED}]),
        (array.array("i", [1, 2]), [1, 2]),
        ({("a",)}, [["a"]]),
        (frozenset({7}), [7]),
        ("text", "text"),
        (b"by{'password': 1}", "b\"by{'password': [MASKED]}\""),
        (bytearray(b"x"), "bytearray(b'x')"),
        (range(3), "range(0, 3)"),
        (decimal.Decimal("1.50"), "1.50"),
        (Login, str(Login)),
        (Point, str(Point)),
    ],
    ids=repr,
)
def test_each_row_of_the_deep_table(value, copy):
    assert Masker(["password"])(value) == copy
    assert Masker(["password"])({"v": value}) == {"v": copy}
    # walks() says which rows are copied as containers rather than kept or made text.
    assert Masker(["password"]).walks(value) is isinstance(copy, (dict, list))


class Undecidable:
    """An object whose kind cannot be found: its __class__ raises."""

    @property
    def __class__(self):
        raise RuntimeError("no class")


@pytest.mark.parametrize(
    ("value", "deep", "walked"),
    [
        ({"a": 1}, False, True),
        ([1], False, True),
        (collections.OrderedDict(), False, True),
        ((1, 2), False, False),
        ((1, 2), True, True),
        ("password=x", True, False),
        (decimal.Decimal("1.5"), True, False),
        (None, True, False),
        (3.5, True, False),
        (Undecidable(), True, True),
    ],
    ids=repr,
)
def test_walks_tells_what_the_call_copies_as_a_container(value, deep, walked):
    masker = Masker(["password"], deep=deep)
    assert masker.walks(value) is walked
    # A value whose kind cannot be found becomes the unreadable text, never its own str().
    assert isinstance(masker(value), (dict, list)) is (
        walked and not isinstance(value, Undecidable)
    )


def test_walks_takes_one_positional_argument():
    with pytest.raises(TypeError):
        Masker([]).walks()
    with pytest.raises(TypeError):
        Masker([]).walks(value=1)


def test_a_header_message_is_read_through_its_items():
    message = email.message.Message()
    message["Password"] = SECRET
    message["Accept"] = "text/plain"
    assert Masker(["password"])(message) == {"Password": MASKED, "Accept": "text/plain"}


def test_a_memoryview_and_iterators_are_their_text_and_never_consumed():
    view = memoryview(b"ab")
    iterator = iter([{"password": 1}])
    made = generator()
    result = Masker(["password"])([view, iterator, made])
    assert result == [str(view), str(iterator), str(made)]
    assert next(iterator) == {"password": 1}
    assert next(made) == {"password": "hunter2"}


def test_a_sensitive_entry_of_a_mapping_is_never_read():
    records = Records({"user": "ada", "password": "hunter2", "token": "t"})
    assert Masker(["PASSWORD"], patterns=["tok*"])(records) == {
        "user": "ada",
        "password": MASKED,
        "token": MASKED,
    }
    assert records.read == ["user"]


@dataclasses.dataclass
class Account:
    name: str
    secret: str = ""


class GuardedAccount(Account):
    """A dataclass whose secret field is read through a property."""

    @property
    def secret(self):
        raise AssertionError("a sensitive field was read")

    @secret.setter
    def secret(self, value):
        pass


def test_a_sensitive_dataclass_field_is_never_read():
    assert Masker(["secret"])(GuardedAccount("ada")) == {"name": "ada", "secret": MASKED}
    # Read, it raises, and the whole instance cannot be copied.
    assert Masker([])(GuardedAccount("ada")) == SERIALIZATION_ERROR


class BrokenMapping(Records):
    def __init__(self, entries, fail):
        super().__init__(entries)
        self.fail = fail

    def keys(self):
        if self.fail == "keys":
            raise KeyError("keys")
        return super().keys()

    def __getitem__(self, key):
        if self.fail == "item" and key == "b":
            raise KeyboardInterrupt
        return super().__getitem__(key)


class BrokenRow(Row):
    def __iter__(self):
        yield self.items[0]
        raise RuntimeError("the second element")


class FieldsRaise(tuple):
    @property
    def _fields(self):
        raise TypeError("no fields")


@dataclasses.dataclass
class RaisingField:
    a: int
    b: int

    def __getattribute__(self, name):
        if name == "b":
            raise LookupError(name)
        return super().__getattribute__(name)


class MetaRaising(type):
    def __getattr__(cls, name):
        raise OSError(name)


class RaisingTypeAttribute(metaclass=MetaRaising):
    pass


class RaisingInstanceCheck:
    @property
    def __class__(self):
        raise MemoryError


@pytest.mark.parametrize(
    "make",
    [
        lambda: BrokenMapping({"a": {"x": 1}, "b": 2}, "keys"),
        lambda: BrokenMapping({"a": {"x": 1}, "b": 2}, "item"),
        lambda: BrokenRow([1, {"x": 2}], 3),
        lambda: FieldsRaise((1, 2)),
        lambda: RaisingField(1, 2),
        lambda: RaisingTypeAttribute(),
        lambda: RaisingInstanceCheck(),
    ],
    ids=[
        "keys() raises",
        "__getitem__ raises",
        "__iter__ raises midway",
        "_fields raises",
        "a field raises",
        "the type's attribute raises",
        "isinstance raises",
    ],
)
def test_a_container_that_raises_while_read_is_unreadable_as_a_whole(make):
    data = {"before": 1, "broken": make(), "after": [2]}
    assert Masker([])(data) == {"before": 1, "broken": SERIALIZATION_ERROR, "after": [2]}


def test_faults_are_not_absorbed_by_a_deep_container():
    inner = {"a": 1}

    class Grows:
        def __str__(self):
            inner["new"] = 1
            return "g"

    inner["g"] = Grows()
    with pytest.raises(BaseException) as caught:
        Masker([])((inner,))
    assert str(caught.value) == "dictionary changed size during iteration"


def nested_tuples(levels):
    nested = ()
    for _ in range(levels):
        nested = (nested,)
    return nested


def test_a_deep_walk_marks_cycles_and_depth_where_a_plain_one_raises():
    limit = sys.getrecursionlimit()
    looped = [1]
    looped.append((looped,))
    assert Masker([])(looped) == [1, [CYCLE]]
    shared = {"a": 1}
    assert Masker([])([shared, (shared,)]) == [{"a": 1}, [{"a": 1}]]  # met twice, no cycle
    own = {}
    own["own"] = own
    assert Masker([])(own) == {"own": CYCLE}
    copy = Masker([])(nested_tuples(limit + 5))
    for _ in range(limit):
        copy = copy[0]
    assert copy == TOO_DEEP
    for plain in (Masker([], deep=False), lambda data: mask_and_serialize(data, [])):
        with pytest.raises(RecursionError):
            plain(own)


class Pairs:
    """A mapping in all but name, until it is registered as one."""

    def __init__(self, **entries):
        self.entries = entries

    def keys(self):
        return self.entries.keys()

    def __getitem__(self, key):
        return self.entries[key]

    def __str__(self):
        return "pairs"


class Reporting:
    """Reports a class of its choosing, as a proxy does."""

    def __init__(self, reported, items):
        self.reported = reported
        self.items = items

    @property
    def __class__(self):
        return self.reported

    def keys(self):
        return self.items.keys()

    def __getitem__(self, key):
        return self.items[key]

    def __iter__(self):
        return iter(self.items.values())

    def __str__(self):
        return "reporting"


def test_a_registration_changes_what_a_type_is_taken_for():
    class Local(Pairs):
        pass

    masker = Masker(["password"])
    assert masker(Local(password=1)) == "pairs"
    Mapping.register(Local)
    assert masker(Local(password=1)) == {"password": MASKED}


def register_and_mask(masker, cls):
    Mapping.register(cls)
    masker(())  # a call that takes the new token first


def on_this_thread(run):
    run()


def on_another_thread(run):
    other = threading.Thread(target=run)
    other.start()
    other.join(timeout=120)
    assert not other.is_alive()


@pytest.mark.parametrize("where", [on_this_thread, on_another_thread])
def test_a_registration_made_while_the_kind_is_found_is_not_forgotten(where):
    # Finding the kind reads __class__; the registration this one makes on its third read (after
    # the Mapping test said no) moves abc's token under the search, and another call takes the
    # new token first: the search's answer, made before, must not be kept under it.
    masker = Masker(["password"])

    class Late(Pairs):
        reads = 0

        @property
        def __class__(self):
            Late.reads += 1
            if Late.reads == 3:
                where(lambda: register_and_mask(masker, Late))
            return Late

    masker(Late(password=1))
    assert Late.reads >= 3
    assert masker(Late(password=1)) == {"password": MASKED}


def test_an_object_reporting_another_class_is_asked_every_time():
    masker = Masker(["password"])
    items = {"password": 1, "x": 2}
    assert masker(Reporting(dict, items)) == {"password": MASKED, "x": 2}
    assert masker(Reporting(list, items)) == [1, 2]
    assert masker(Reporting(int, items)) == "reporting"


# str keys.


class Shout(str):
    def __str__(self):
        return self.upper()


class Unprintable:
    def __str__(self):
        raise ValueError("no text")


@pytest.mark.parametrize(
    ("key", "text"),
    [
        (7, "7"),
        (None, "None"),
        ((1, "a"), "(1, 'a')"),
        (datetime.date(2024, 5, 17), "2024-05-17"),
        (uuid.UUID(int=1), "00000000-0000-0000-0000-000000000001"),
        (Shout("quiet"), "QUIET"),
        ("a\ud800", "a\ufffd\ufffd\ufffd"),
        (Unprintable(), "<unprintable Unprintable object>"),
    ],
    ids=repr,
)
def test_every_key_of_the_copy_is_its_text(key, text, unraisable):
    result = Masker([])({key: 1})
    assert result == {text: 1}
    assert [type(stored) for stored in result] == [str]


def test_a_plain_str_key_is_kept_as_the_very_object():
    key = "".join(["us", "er"])
    result = Masker(["password"])({key: 1, "password": 2})
    assert next(iter(result)) is key


def test_keys_with_the_same_text_keep_the_first_place_and_the_last_value():
    log = []

    class Logged:
        def __init__(self, name):
            self.name = name

        def __str__(self):
            log.append(self.name)
            return self.name

    data = {7: Logged("first"), "x": 0, "7": Logged("second")}
    assert Masker([])(data) == {"7": "second", "x": 0}
    assert list(Masker([])(data)) == ["7", "x"]
    assert log == ["first", "second", "first", "second"]


def test_str_keys_can_be_turned_off():
    key = (1, 2)
    result = Masker([], str_keys=False)({key: {"k": (3,)}})
    assert result == {key: {"k": [3]}}
    assert next(iter(result)) is key


# With every option off, the Masker is mask_and_serialize.


def plain_masker(data, keys):
    return Masker(keys, deep=False, str_keys=False, words=False, strings=False)(data)


def shape(value):
    """The copy with every object the payload made replaced by a name that stays the same."""
    if isinstance(value, dict):
        return ("dict", [(shape(key), shape(item)) for key, item in value.items()])
    if isinstance(value, list):
        return ("list", [shape(item) for item in value])
    if isinstance(value, Logged):
        return ("Logged", value.name)
    if isinstance(value, (str, int, float, type(None))):
        return value
    return type(value).__name__


def outcome(call):
    try:
        return ("result", shape(call()))
    except BaseException as error:
        return ("error", type(error).__name__, str(error))


class Unprintable:
    def __str__(self):
        raise ValueError("no text")


def logged_payload(log):
    return {
        Logged("k1", log): [Logged("v1", log), {Logged("k1b", log): Logged("v1b", log)}],
        Logged("k2", log): Logged("v2", log),
        7: (Logged("in a tuple", log),),
        Logged("k3", log, "K3"): {"a": Logged("v3", log)},
        Unprintable(): [Logged("v4", log)],
    }


def dict_grows(log):
    data = {"a": Logged("a", log)}
    data["b"] = Mutator(lambda: data.__setitem__("new", 1))
    return data


def list_shrinks(log):
    items = [Logged("first", log)]
    items.append(Mutator(lambda: items.pop()))
    items.append(Logged("popped", log))
    return items


def too_deep(log):
    value = [Logged("leaf", log)]
    for _ in range(sys.getrecursionlimit()):
        value = [value]
    return value


@pytest.mark.parametrize(
    "scenario",
    [logged_payload, dict_grows, list_shrinks, too_deep],
    ids=lambda scenario: scenario.__name__,
)
@pytest.mark.parametrize("keys", [[], ["k2", "K3", "<unprintable unprintable object>"]])
def test_without_options_the_masker_calls_and_fails_as_mask_and_serialize(
    scenario, keys, unraisable
):
    outcomes = []
    for call in (mask_and_serialize, plain_masker):
        log = []
        data = scenario(log)
        unraisable.clear()
        result = outcome(lambda data=data, call=call: call(data, keys))
        outcomes.append((result, log, [report.exc_type for report in unraisable]))
    assert outcomes[0] == outcomes[1]


def test_many_threads_share_one_masker():
    masker = Masker(["password"], patterns=["*token*"])
    payload = {
        "user": {"password": "x", "id_token": "y", "n": list(range(20))},
        "t": (1, {"password": 2}),
    }
    expected = masker(payload)
    failures = []

    def run():
        try:
            for _ in range(300):
                assert masker(payload) == expected
        except BaseException as error:
            failures.append(error)

    previous = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        threads = [threading.Thread(target=run) for _ in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=120)
    finally:
        sys.setswitchinterval(previous)
    assert not any(thread.is_alive() for thread in threads)
    assert failures == []


# No secret survives json.dumps of a copy.


SECRET = "s3cr3t-value"
Credentials = collections.namedtuple("Credentials", "login password")


@dataclasses.dataclass
class Session:
    user: str
    token: str
    extra: object = None


class Headers(dict):
    pass


class Params(list):
    pass


class Pair(tuple):
    pass


def no_secret_payloads():
    leaf = {"password": SECRET, "ok": 1}
    return {
        "tuple": (leaf,),
        "list subclass": Params([leaf]),
        "dict subclass": Headers(password=SECRET),
        "tuple subclass": Pair((leaf,)),
        "UserDict": collections.UserDict(leaf),
        "MappingProxyType": types.MappingProxyType(leaf),
        "OrderedDict": collections.OrderedDict(leaf),
        "defaultdict": collections.defaultdict(list, leaf),
        "dataclass": Session("ada", SECRET),
        "namedtuple": Credentials("ada", SECRET),
        "set of tuples": {(1, Credentials("a", SECRET))},
        "nested": [
            Session("ada", SECRET, extra=(collections.UserDict(inner=Credentials("x", SECRET)),)),
            types.MappingProxyType({"rows": [Pair((Headers(Authorization=SECRET),))]}),
        ],
        "date and tuple keys": {datetime.date(2024, 1, 1): leaf, (1, 2): {"token": SECRET}},
        "uuid keys": {uuid.UUID(int=5): Credentials("x", SECRET)},
    }


@pytest.mark.parametrize(
    "payload", list(no_secret_payloads().values()), ids=list(no_secret_payloads())
)
def test_no_secret_survives_json_dumps(payload):
    text = json.dumps(Masker(["password", "token", "authorization"])(payload))
    assert SECRET not in text
    assert MASKED in text


# Against the model.


class UnreadableMapping(Records):
    def __getitem__(self, key):
        raise KeyError(key)


class UnreadableRow(Row):
    def __iter__(self):
        raise RuntimeError("no rows")


@dataclasses.dataclass
class Pet:
    name: object
    secret: object


Pin = collections.namedtuple("Pin", ["code", "Password"])

WORDS = ["password", "Token", "api_key", "ΟΔΟΣ", "straße", "7", "k", "", "x-id", "a]b"]
PATTERNS = ["*token*", "x-?d", "[a-c]*", "*[!a-z]", "ο*ς", "7", "*", "a]b", "?"]

words = st.sampled_from(WORDS).flatmap(
    lambda word: st.sampled_from([word, word.upper(), word.title(), " " + word])
)
keys = st.one_of(
    words,
    st.text(max_size=4),
    st.sampled_from(["\ud800", "a\udfffb"]),
    st.integers(min_value=-2, max_value=8),
    st.sampled_from([None, True, (1, 2), 2.5]),
    st.builds(Boom),
)
leaves = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(),
    st.floats(allow_nan=False),
    words,
    st.builds(Boom),
    st.sampled_from([b"bytes", range(2), decimal.Decimal("1.5")]),
)


def containers(children):
    entries = st.dictionaries(keys, children, max_size=4)
    return st.one_of(
        entries,
        st.lists(children, max_size=4),
        st.tuples(children, children),
        st.builds(Pin, children, children),
        st.builds(Pet, children, children),
        st.builds(collections.UserDict, entries),
        st.builds(types.MappingProxyType, entries),
        st.builds(Records, entries),
        st.builds(UnreadableMapping, entries),
        st.builds(lambda items: Row(*items), st.lists(children, max_size=3)),
        st.builds(lambda items: UnreadableRow(*items), st.lists(children, max_size=2)),
        st.frozensets(st.integers(), max_size=3),
        st.builds(Headers, entries),
    )


deep_data = st.recursive(leaves, containers, max_leaves=30)


def assert_same_copy(actual, expected):
    """Equal, with the same types all the way down; kept leaves compared by value."""
    assert type(actual) is type(expected)
    if isinstance(expected, dict):
        assert list(actual) == list(expected)
        for key in expected:
            assert type(next(k for k in actual if k == key)) is type(key)
            assert_same_copy(actual[key], expected[key])
    elif isinstance(expected, list):
        assert len(actual) == len(expected)
        for got, want in zip(actual, expected, strict=True):
            assert_same_copy(got, want)
    else:
        assert actual == expected or (actual != actual and expected != expected)


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(
    data=deep_data,
    sensitive=st.lists(words, max_size=4),
    patterns=st.lists(st.sampled_from(PATTERNS), max_size=3),
    deep=st.booleans(),
    str_keys=st.booleans(),
    words=st.booleans(),
    strings=st.booleans(),
)
def test_the_masker_matches_the_model(data, sensitive, patterns, deep, str_keys, words, strings):
    options = {
        "patterns": patterns,
        "deep": deep,
        "str_keys": str_keys,
        "words": words,
        "strings": strings,
    }
    previous = sys.unraisablehook
    sys.unraisablehook = lambda report: None
    try:
        actual = Masker(sensitive, **options)(data)
        expected = masker_model.Masker(sensitive, **options)(data)
    finally:
        sys.unraisablehook = previous
    assert_same_copy(actual, expected)


@pytest.mark.parametrize(
    "options",
    [{}, {"strings": False}, {"str_keys": False, "deep": False}, {"words": False}],
    ids=repr,
)
@pytest.mark.parametrize("unlike", [None, "\ud800", 7, "nested"])
@pytest.mark.parametrize("lead", [0, 9, 24, 33])
def test_wide_dicts_match_the_model(lead, unlike, options):
    # A run of str keys with kept values, every third one sensitive and some values holding a
    # secret in their text, then one entry of another kind, then more: the whole-copy pass and
    # the walk that takes over from it must mask as the model does.
    data = {
        f"field_{index}": index if index % 2 else f"v{index} password=hunter2"
        for index in range(lead)
    }
    if unlike is not None:
        data[unlike] = {"token": 1} if unlike == "nested" else "x"
    data.update({"after_token": 1, "after": "Authorization: Bearer xyz"})
    sensitive = [f"FIELD_{index}" for index in range(0, lead, 3)] + ["password", "token"]
    actual = Masker(sensitive, **options)(data)
    expected = masker_model.Masker(sensitive, **options)(data)
    assert_same_copy(actual, expected)
