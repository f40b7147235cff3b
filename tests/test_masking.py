"""mask_and_serialize: the walk, key matching, side effects, its faults and its depth bound, on
the main thread, on small thread stacks and inside a manager's callback."""

import ast
import collections
import datetime
import enum
import sys
import threading

import pytest
from batch_helpers import WAIT
from masking_helpers import Logged, Mutator
from support import SANITIZED, is_internal_fault

from tamblor_core import NativeBatchManager, mask_and_serialize

# Some tests mask on a manager's worker: a walk that never returned would hang the run.
pytestmark = pytest.mark.usefixtures("hang_guarded")

MASKED = "[MASKED]"
SERIALIZATION_ERROR = "[SERIALIZATION_ERROR]"


class Colour(enum.IntEnum):
    RED = 1


class Text(str):
    pass


class Number(float):
    pass


class Mapping(dict):
    pass


class Items(list):
    pass


class Raising:
    def __init__(self, error):
        self.error = error

    def __str__(self):
        raise self.error


class NotText:
    def __str__(self):
        return 42


class Untouchable:
    def __str__(self):
        raise AssertionError("a masked value was looked at")

    __repr__ = __str__


def internal_fault_of(call):
    with pytest.raises(BaseException) as caught:
        call()
    assert is_internal_fault(caught.value)
    return caught.value


# The walk.


@pytest.mark.parametrize(
    "leaf",
    ["x", "", 10**30, -5, 1.5, float("nan"), True, False, None, Colour.RED, Text("q"), Number(2.5)],
    ids=repr,
)
@pytest.mark.parametrize("place", ["top", "in list", "in dict"])
def test_kept_leaves_are_the_same_object(leaf, place):
    if place == "top":
        assert mask_and_serialize(leaf, ["x"]) is leaf
    elif place == "in list":
        assert mask_and_serialize([leaf], ["x"])[0] is leaf
    else:
        assert mask_and_serialize({"v": leaf}, ["x"])["v"] is leaf


@pytest.mark.parametrize(
    ("leaf", "text"),
    [
        ((1, "a"), "(1, 'a')"),
        ((), "()"),
        ({3}, "{3}"),
        (frozenset(), "frozenset()"),
        (b"ab", "b'ab'"),
        (1 + 2j, "(1+2j)"),
        (object, "<class 'object'>"),
        (Raising(ValueError("no")), SERIALIZATION_ERROR),
        (Raising(KeyboardInterrupt()), SERIALIZATION_ERROR),
        (Raising(SystemExit(3)), SERIALIZATION_ERROR),
        (Raising(RecursionError()), SERIALIZATION_ERROR),
        (NotText(), SERIALIZATION_ERROR),
    ],
    ids=repr,
)
def test_other_leaves_become_their_text(leaf, text):
    assert mask_and_serialize({"v": [leaf]}, []) == {"v": [text]}
    assert mask_and_serialize(leaf, []) == text


def test_tuples_are_text_and_their_dicts_stay_unmasked():
    data = {"outer": ({"password": "hunter2"},)}
    assert mask_and_serialize(data, ["password"]) == {"outer": "({'password': 'hunter2'},)"}


@pytest.mark.parametrize(
    ("data", "expected"),
    [
        ({}, {}),
        ([], []),
        (Mapping(), {}),
        (Items(), []),
        (collections.OrderedDict([("b", 1), ("a", 2)]), {"b": 1, "a": 2}),
        (Mapping(z=Items([1, Mapping(y=2)]), a=None), {"z": [1, {"y": 2}], "a": None}),
        ([[], [[]], {}], [[], [[]], {}]),
    ],
    ids=repr,
)
def test_containers_are_copied_as_plain_dicts_and_lists(data, expected):
    result = mask_and_serialize(data, [])
    assert result == expected
    assert result is not data
    assert list(result) == list(expected)  # order kept
    assert _container_types(result) == _container_types(expected)


def _container_types(value):
    if isinstance(value, dict):
        return (type(value), [_container_types(item) for item in value.values()])
    if isinstance(value, list):
        return (type(value), [_container_types(item) for item in value])
    return None


def test_output_dict_holds_the_input_key_objects_in_order():
    keys = [10**20, "".join(["a", "b"]), (1, 2), 2.5, None]
    data = dict.fromkeys(reversed(keys), 0)
    result = mask_and_serialize(data, ["nothing"])
    assert [id(key) for key in result] == [id(key) for key in reversed(keys)]


# Key matching.


@pytest.mark.parametrize(
    ("key", "sensitive", "masked"),
    [
        ("password", ["password"], True),
        ("PassWord", ["password"], True),
        ("password", ["PASSWORD"], True),
        ("password", ["pass"], False),
        (" password", ["password"], False),
        ("password ", ["password"], False),
        ("password", ["password "], False),
        ("", [""], True),
        ("", [], False),
        (7, ["7"], True),
        (True, ["TRUE"], True),
        (None, ["none"], True),
        ((1, 2), ["(1, 2)"], True),
        (Text("Token"), ["token"], True),
        # Full Unicode lower-casing, not case folding.
        ("STRASSE", ["straße"], False),
        ("ß", ["ss"], False),
        ("ÄPFEL", ["äpfel"], True),
        ("İD", ["id"], False),
        ("İD", ["i\u0307d"], True),
        ("\u212a", ["k"], True),  # Kelvin sign lowers to an ASCII k
        ("k", ["\u212a"], True),
        # Final sigma: a word-final capital sigma lowers to the final form.
        ("ΟΔΟΣ", ["οδος"], True),
        ("ΟΔΟΣ", ["οδοσ"], False),
        ("ΟΔΟΣ", ["ΟΔΟΣ"], True),
        ("ΣΑ", ["σα"], True),
        ("\ud800", ["\ufffd" * 3], True),
        ("a\udfffb", ["A" + "\ufffd" * 3 + "B"], True),
        ("\ud800", ["\ufffd"], False),
    ],
    ids=repr,
)
def test_key_matching(key, sensitive, masked):
    result = mask_and_serialize({key: 1}, sensitive)
    assert list(result) == [key]
    assert next(iter(result)) is key
    assert result[key] == (MASKED if masked else 1)


def test_int_and_str_keys_with_the_same_text_are_both_masked():
    result = mask_and_serialize({7: "a", "7": "b", 8: "c"}, ["7"])
    assert result == {7: MASKED, "7": MASKED, 8: "c"}
    assert [type(key) for key in result] == [int, str, int]


def test_key_text_is_its_str_not_its_characters():
    class Alias(str):
        def __str__(self):
            return "secret"

    result = mask_and_serialize({Alias("visible"): 1, Alias("other"): 2}, ["secret"])
    assert list(result.values()) == [MASKED, MASKED]
    assert mask_and_serialize({Alias("visible"): 1}, ["visible"]) == {"visible": 1}


def test_masked_values_are_never_looked_at():
    log = []
    data = {"secret": {"deep": Logged("below", log), "list": [Untouchable()]}, "s2": Untouchable()}
    assert mask_and_serialize(data, ["SECRET", "s2"]) == {"secret": MASKED, "s2": MASKED}
    assert log == []


def test_every_key_str_is_taken_even_without_sensitive_keys():
    log = []
    inner_key = Logged("inner", log)

    class CountedText(str):
        def __str__(self):
            log.append(f"text:{str.__str__(self)}")
            return str.__str__(self)

    data = {Logged("a", log): {inner_key: 1}, CountedText("b"): 2, "plain": 3}
    mask_and_serialize(data, [])
    assert log == ["a", "inner", "text:b"]


def test_side_effects_run_in_entry_order_depth_first_key_before_value():
    log = []

    def node(name):
        return Logged(name, log)

    data = {
        node("k1"): [node("v1a"), {node("k1b"): node("v1b")}],
        node("k2"): node("v2"),
        node("k3"): {node("k3a"): [node("v3a")]},
    }
    mask_and_serialize(data, ["k2"])
    assert log == ["k1", "v1a", "k1b", "v1b", "k2", "k3", "k3a", "v3a"]


class Unprintable:
    def __str__(self):
        raise ValueError("no text for this key")


class Ünprintable:
    def __str__(self):
        raise KeyboardInterrupt


@pytest.mark.parametrize(
    ("key_type", "error_type"), [(Unprintable, ValueError), (Ünprintable, KeyboardInterrupt)]
)
def test_key_without_text_is_reported_and_matched_by_its_type_name(
    unraisable, key_type, error_type
):
    key = key_type()
    log = []
    result = mask_and_serialize({key: {"secret": 1, "x": Logged("v", log)}}, ["secret"])
    assert result == {key: {"secret": MASKED, "x": "v"}}
    assert next(iter(result)) is key
    assert log == ["v"]
    assert [(report.exc_type, report.object) for report in unraisable] == [(error_type, key)]

    unraisable.clear()
    type_text = f"<UNPRINTABLE {key_type.__name__.upper()} OBJECT>"
    assert mask_and_serialize({key: Untouchable()}, [type_text]) == {key: MASKED}
    assert len(unraisable) == 1


# Faults while walking.


def _changing_dicts():
    def value_adds():
        data = {"a": 1}
        data["b"] = Mutator(lambda: data.__setitem__("new", 1))
        data["c"] = 3
        return data

    def value_removes():
        data = {"a": 1}
        data["b"] = Mutator(lambda: data.pop("a"))
        data["c"] = 3
        return data

    def last_value_adds():
        data = {"a": 1}
        data["z"] = Mutator(lambda: data.__setitem__("new", 1))
        return data

    def last_value_removes():
        data = {"a": 1}
        data["z"] = Mutator(lambda: data.pop("a"))
        return data

    def key_adds():
        data = {}
        data[Mutator(lambda: data.__setitem__("new", 1))] = 1
        return data

    def value_adds_before_entries_that_run_no_code():
        # Masked, or copied whole: the entries after the change run no Python code themselves.
        data = {"a": 1}
        data["b"] = Mutator(lambda: data.__setitem__("new", 1))
        data["zzz"] = {"x": 1}
        data["c"] = [1, {"y": 2}]
        return data

    def store_compares_an_earlier_key_that_adds():
        # Storing "b" compares it with the stored key of the same hash, whose __eq__ then adds.
        class SameHashAsB:
            armed = False

            def __hash__(self):
                return hash("b")

            def __eq__(self, other):
                if self.armed:
                    data.setdefault("new", 1)
                return False

        key = SameHashAsB()
        data = {key: 1, "b": 2}
        key.armed = True
        return data

    def key_removes_its_own_entry(make_value):
        # The key's str() runs before its value is copied and drops the dict's reference to
        # that value, the only one: the walk must hold the value itself.
        def make():
            data = {}
            key = Mutator(lambda: data.pop(key))
            data[key] = make_value()
            return data

        make.__name__ = f"key_removes_its_own_entry_holding_{make_value.__name__}"
        return make

    def a_list():
        return [1, 2]

    def a_dict_of_leaves():
        return {"a": 1}

    def a_dict_to_walk():
        return {"a": [1], "b": object()}

    def nested_value_changes_outer():
        data = {"a": 1}
        data["inner"] = {"x": Mutator(lambda: data.__setitem__("new", 1))}
        return data

    return [
        value_adds,
        value_removes,
        last_value_adds,
        last_value_removes,
        key_adds,
        value_adds_before_entries_that_run_no_code,
        store_compares_an_earlier_key_that_adds,
        nested_value_changes_outer,
        key_removes_its_own_entry(a_list),
        key_removes_its_own_entry(a_dict_of_leaves),
        key_removes_its_own_entry(a_dict_to_walk),
    ]


@pytest.mark.parametrize("make", _changing_dicts(), ids=lambda make: make.__name__)
@pytest.mark.parametrize("sensitive", [[], ["zzz"]])
def test_dict_changing_size_is_an_internal_fault(make, sensitive):
    data = make()
    error = internal_fault_of(lambda: mask_and_serialize(data, sensitive))
    assert str(error) == "dictionary changed size during iteration"


def test_internal_fault_from_a_nested_call_is_not_absorbed():
    def changing():
        inner = {"a": 1}
        inner["b"] = Mutator(lambda: inner.__setitem__("c", 1))
        return inner

    class CallsAgain:
        def __str__(self):
            return str(mask_and_serialize(changing(), []))

    class KeyCallsAgain(CallsAgain):
        pass

    for data in ({"v": CallsAgain()}, [CallsAgain()], {KeyCallsAgain(): 1}):
        error = internal_fault_of(lambda data=data: mask_and_serialize(data, ["w"]))
        assert str(error) == "dictionary changed size during iteration"


def test_nested_calls_from_str_work():
    class Nested:
        def __str__(self):
            return repr(mask_and_serialize({"pw": 1, "n": [2]}, ["PW"]))

    key = Nested()
    nested_text = "{'pw': '[MASKED]', 'n': [2]}"
    result = mask_and_serialize({"x": Nested(), key: 1}, ["pw", nested_text.lower()])
    assert result == {"x": nested_text, key: MASKED}


@pytest.mark.parametrize(
    ("change", "expected"),
    [
        (lambda items: items.extend(["late", "later"]), [1, "m", 2]),
        (lambda items: items.pop(), [1, "m"]),
        (lambda items: items.__delitem__(slice(1, None)), [1, "m"]),
        (lambda items: items.__setitem__(2, "swapped"), [1, "m", "swapped"]),
        (lambda items: items.clear(), [1, "m"]),
    ],
    ids=["append", "pop", "truncate", "replace", "clear"],
)
def test_list_changed_by_an_element_str(change, expected):
    items = [1]
    items.append(Mutator(lambda: change(items)))
    items.append(2)
    assert mask_and_serialize(items, []) == expected


# Containers that hold only kept leaves (the copy of such a one calls no Python code).


def test_a_plain_container_is_copied_as_it_is_when_the_walk_reaches_it():
    record = {"id": 1, "name": "ada"}
    values = [1, 2]

    def change():
        record["name"] = Logged("name", log)
        values[1] = "two"
        values.append(3)

    log = []
    data = {"first": Mutator(change), "record": record, "values": values}
    assert mask_and_serialize(data, ["id"]) == {
        "first": "m",
        "record": {"id": MASKED, "name": "name"},
        "values": [1, "two", 3],
    }
    assert log == ["name"]


@pytest.mark.parametrize(
    "data",
    [{"a": 1, "b": 2, "c": 3}, {"a": 1, "b": 2, "c": (3,)}, {"a": 1, "b": 2, 7: 3}],
    ids=["plain", "with a tuple", "with an int key"],
)
def test_each_masked_value_is_a_new_str(data):
    result = mask_and_serialize(data, ["A", "b"])
    assert result["a"] == result["b"] == MASKED
    assert result["a"] is not result["b"]


@pytest.mark.parametrize(
    "innermost", [[], [1, "x"], {"k": None}, [Raising(ValueError())]], ids=repr
)
def test_the_depth_bound_counts_every_container(innermost):
    limit = sys.getrecursionlimit()
    within = _nested_lists(limit - 1, innermost)
    assert mask_and_serialize(within, ["k"]) is not within
    with pytest.raises(RecursionError):
        mask_and_serialize(_nested_lists(limit, innermost), ["k"])


# Depth.


def _self_containing_list():
    items = [1]
    items.append(items)
    return items


def _self_containing_dict():
    data = {"a": 1}
    data["self"] = data
    return data


def _deep_lists():
    value = []
    for _ in range(100_000):
        value = [value]
    return value


def _deep_dicts():
    value = {}
    for _ in range(100_000):
        value = {"k": value}
    return value


DEEP_DATA = [_self_containing_list, _self_containing_dict, _deep_lists, _deep_dicts]


def _assert_too_deep(data):
    with pytest.raises(RecursionError):
        mask_and_serialize(data, ["x"])
    # The same thread still walks ordinary data.
    assert mask_and_serialize({"x": [1]}, ["x"]) == {"x": MASKED}


@pytest.mark.parametrize("make", DEEP_DATA, ids=lambda make: make.__name__)
def test_too_deep_data_raises_recursion_error(make):
    _assert_too_deep(make())


def _run_on_a_thread_with_stack(stack_bytes, task):
    failures = []

    def run():
        try:
            task()
        except BaseException as error:
            failures.append(error)

    previous = threading.stack_size(stack_bytes)
    try:
        worker = threading.Thread(target=run)
        worker.start()
    finally:
        threading.stack_size(previous)
    worker.join(timeout=120)
    assert not worker.is_alive()
    assert failures == []


SMALL_STACKS = [2 * 1024 * 1024, 128 * 1024]


@pytest.mark.parametrize("stack_bytes", SMALL_STACKS)
@pytest.mark.parametrize("make", DEEP_DATA, ids=lambda make: make.__name__)
def test_too_deep_data_on_a_small_thread_stack(make, stack_bytes):
    # Made and freed here: the interpreter's own deallocation of 100,000 nested containers
    # needs more stack than the smaller thread has.
    data = make()
    _run_on_a_thread_with_stack(stack_bytes, lambda: _assert_too_deep(data))


@pytest.mark.parametrize("stack_bytes", SMALL_STACKS)
def test_a_small_thread_stack_masks_flat_and_nested_data(stack_bytes):
    flat = {f"key{index}": index for index in range(200)} | {"Password": "secret"}
    nested = _nested_lists(100, {"password": "secret", "when": datetime.date(2024, 1, 2)})

    def mask_both():
        assert mask_and_serialize("x", []) == "x"
        assert mask_and_serialize(flat, ["password"]) == flat | {"Password": MASKED}
        expected = _nested_lists(100, {"password": MASKED, "when": "2024-01-02"})
        assert mask_and_serialize(nested, ["password"]) == expected

    _run_on_a_thread_with_stack(stack_bytes, mask_both)


def _nested_lists(depth, leaf):
    value = leaf
    for _ in range(depth):
        value = [value]
    return value


def test_failures_deep_inside_leave_the_depth_bound_as_it_was():
    def faulting_leaf():
        data = {"a": 1}
        data["t"] = Mutator(lambda: data.__setitem__("new", 1))
        return data

    # Each failure unwinds from 600 levels down; a level left counted would add up.
    for _ in range(5):
        internal_fault_of(lambda: mask_and_serialize(_nested_lists(600, faulting_leaf()), []))
        with pytest.raises(RecursionError):
            mask_and_serialize(_nested_lists(600, _nested_lists(600, 1)), [])
    assert mask_and_serialize(_nested_lists(900, "x"), []) == _nested_lists(900, "x")


# Masking nested inside str() as deep as the recursion limit lets it, on every thread.

NESTED_MASKING = """
import sys
import ast
import threading

import tamblor_core

sys.setrecursionlimit({limit})


class Nested:
    # Each str() masks a dict holding itself again, so every level is a whole walk on the
    # stack of the thread that started the first one, until the recursion limit stops it.
    def __str__(self):
        return "<" + tamblor_core.mask_and_serialize({{"k": self}}, ["x"])["k"] + ">"


finished = threading.Event()
outcome = []


def mask():
    outcome.append(tamblor_core.mask_and_serialize({{"k": Nested()}}, ["x"])["k"].count("<"))
    finished.set()


if "{where}" == "callback":
    manager = tamblor_core.NativeBatchManager(lambda batch: mask(), 1, 2**64 - 1)
    manager.add_object("go", {{}})
    assert finished.wait(60)
    manager.shutdown()
else:
    if "{where}" == "small-thread":
        threading.stack_size(128 * 1024)
    thread = threading.Thread(target=mask)
    thread.start()
    thread.join(60)
print(outcome)
"""


# Instrumented frames are several times larger: there even a Python thread overflows its
# stack before a limit of 1500 stops the nesting, and the sanitizer reports it.
@pytest.mark.parametrize(
    "limit",
    [1000, pytest.param(1500, marks=pytest.mark.skipif(SANITIZED, reason="instrumented frames"))],
)
def test_a_callback_nests_masking_as_deep_as_a_python_thread(run_python, limit):
    on_thread = run_python(NESTED_MASKING.format(limit=limit, where="thread"))
    assert on_thread.returncode == 0, on_thread.stderr[-2000:]
    in_callback = run_python(NESTED_MASKING.format(limit=limit, where="callback"))
    assert in_callback.returncode == 0, in_callback.stderr[-2000:]
    # The limit ends the nesting at the same depth on either thread, give or take the few
    # frames of the callback's own call.
    [thread_depth] = ast.literal_eval(on_thread.stdout.decode())
    [callback_depth] = ast.literal_eval(in_callback.stdout.decode())
    assert abs(thread_depth - callback_depth) <= 5, (thread_depth, callback_depth)


def test_nested_masking_on_a_128_kib_thread_stops_before_its_stack_ends(run_python):
    # The stack ends long before the recursion limit does: the reserve, scaled to the stack,
    # must stop the nesting with RecursionError (absorbed by the str() that the walk made),
    # never let it overflow.
    finished = run_python(NESTED_MASKING.format(limit=100000, where="small-thread"))
    assert finished.returncode == 0, finished.stderr[-2000:]
    if SANITIZED:
        # Instrumented frames can use up the thread's stack before its first call, which then
        # raises RecursionError itself: still no crash, and that is what counts there.
        return
    [depth] = ast.literal_eval(finished.stdout.decode())
    assert depth >= 1, depth


# Nesting far beyond the recursion limit, on every thread.


def depth_of(value):
    depth = 0
    while type(value) is list:
        value = value[0]
        depth += 1
    return depth, value


@pytest.fixture
def recursion_limit():
    previous = sys.getrecursionlimit()
    yield sys.setrecursionlimit
    sys.setrecursionlimit(previous)


DEEP = 300_000


def test_nesting_far_beyond_the_limit_is_a_recursion_error_on_every_thread():
    data = _nested_lists(DEEP, "leaf")
    outcomes = []
    done = threading.Event()

    def callback(batch):
        try:
            mask_and_serialize(data, [])
        except RecursionError as error:
            outcomes.append(type(error))
        done.set()

    with pytest.raises(RecursionError):
        mask_and_serialize(data, [])
    manager = NativeBatchManager(callback, 1, 0)
    manager.add_object("go", {})
    assert done.wait(WAIT)
    manager.shutdown()
    assert outcomes == [RecursionError]


def test_nesting_under_a_raised_limit_is_copied_on_every_thread(recursion_limit):
    # The walk keeps its levels on the heap: a limit raised past what the C stack could hold
    # in nested calls still copies, on the main thread and on a worker alike.
    recursion_limit(DEEP + 1000)
    data = {"outer": _nested_lists(DEEP, "leaf"), "password": _nested_lists(DEEP, "never walked")}
    copies = []
    done = threading.Event()

    def callback(batch):
        copies.append(mask_and_serialize(data, ["password"]))
        done.set()

    manager = NativeBatchManager(callback, 1, 0)
    manager.add_object("go", {})
    copies.append(mask_and_serialize(data, ["password"]))
    assert done.wait(WAIT)
    manager.shutdown()
    for copy in copies:
        assert copy["password"] == MASKED
        assert depth_of(copy["outer"]) == (DEEP, "leaf")
