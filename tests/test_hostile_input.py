"""Hostile input: keys, values and containers that raise, lie, change what is being walked or
call back into the module, and code that runs inside the conversions of add_object's vector and
of the manager's integer arguments.

Every case has one defined outcome, a result or a clear Python exception, and none may crash,
hang or keep a reference: the fresh objects each case hands over are counted before and after.
"""

import gc
import sys

import pytest
from batch_helpers import Recorder, poll_module
from support import Tracked, is_internal_fault

from tamblor_core import NativeBatchManager, mask_and_serialize

pytestmark = pytest.mark.usefixtures("hang_guarded")


# ---- masking: hostile keys, values and containers ----

MASKED = "[MASKED]"
SERIALIZATION_ERROR = "[SERIALIZATION_ERROR]"
DICT_CHANGED = "dictionary changed size during iteration"


class Key:
    """A dict key whose __hash__, __eq__ or __str__ run `action` once armed.

    Until armed it hashes and compares like any object, so it can be put into a dict.
    """

    def __init__(self, text, hash_value=None):
        self.text = text
        self.hash_value = hash(text) if hash_value is None else hash_value
        self.on_hash = self.on_eq = self.on_str = None

    def __hash__(self):
        if self.on_hash is not None:
            return self.on_hash(self)
        return self.hash_value

    def __eq__(self, other):
        if self.on_eq is not None:
            return self.on_eq(self)
        return self is other

    def __str__(self):
        if self.on_str is not None:
            return self.on_str(self)
        return self.text


class Leaf:
    """A value that is no kept type, so the walk takes its str(), which runs `action`."""

    def __init__(self, action):
        self.action = action

    def __str__(self):
        return self.action()


def raiser(error):
    def action(*_):
        raise error

    return action


class LyingDict(dict):
    """Every Python-level view of it lies or raises; the walk reads its real entries."""

    def __len__(self):
        return 10**12

    def __iter__(self):
        raise AssertionError("iterated through __iter__")

    def keys(self):
        raise AssertionError("keys() called")

    def items(self):
        raise AssertionError("items() called")

    def __getitem__(self, key):
        raise AssertionError("__getitem__ called")


class LyingList(list):
    def __len__(self):
        return 10**12

    def __iter__(self):
        raise AssertionError("iterated through __iter__")

    def __getitem__(self, index):
        raise AssertionError("__getitem__ called")


class ClaimedKeys:
    """A sensitive-keys sequence that claims a huge length and yields a few keys."""

    def __init__(self, *keys, length=10**12, before=None):
        self.keys = keys
        self.length = length
        self.before = before

    def __len__(self):
        if isinstance(self.length, BaseException):
            raise self.length
        return self.length

    def __getitem__(self, index):
        raise AssertionError("__iter__ comes first")

    def __iter__(self):
        if self.before is not None:
            self.before()
        return iter(self.keys)


class NeverStr(str):
    """A sensitive key whose characters are read; none of its methods may run."""

    __str__ = __hash__ = __eq__ = __len__ = raiser(AssertionError("called"))


class Returns:
    """The call returns a result that passes `check`; each call reports `unraisable` (an
    exception type) to sys.unraisablehook when given. UNCOUNTED leaves the hook unchecked:
    at the recursion limit the hook itself may have no room to run."""

    def __init__(self, check, unraisable=None):
        self.check = check
        self.unraisable = unraisable


UNCOUNTED = object()


class Raises:
    def __init__(self, error_type, fault_text=None):
        self.error_type = error_type
        self.fault_text = fault_text


def hash_raises_on_copy(fresh, error):
    key = Key("k")
    data = {key: fresh, "other": [fresh]}
    key.on_hash = raiser(error)
    return data, ["x"]


def eq_raises_on_copy(fresh):
    first, second = Key("a", hash_value=7), Key("b", hash_value=7)
    data = {first: fresh, second: [fresh]}
    second.on_eq = first.on_eq = raiser(ValueError("eq"))
    return data, []


def hash_changes_every_call(fresh):
    key = Key("k")
    data = {key: fresh}
    counter = iter(range(10**9))
    key.on_hash = lambda self: next(counter)
    return data, ["x"]


def hash_grows_the_input(fresh):
    key = Key("k")
    data = {"first": 1, key: fresh, "last": 2}
    key.on_hash = lambda self: data.setdefault(Tracked(), fresh) and self.hash_value
    return data, []


def key_str_replaces_its_own_value(fresh):
    key = Key("k")
    data = {key: "old"}

    def replace(self):
        data[self] = fresh
        return "k"

    key.on_str = replace
    return data, ["x"]


def key_str_raises(error):
    def build(fresh):
        key = Key("password")
        key.on_str = raiser(error)
        return {key: fresh}, ["password"]

    return build


def value_str_removes_an_outer_entry(fresh):
    data = {"other": fresh}
    data["outer"] = {"inner": [Leaf(lambda: str(data.pop("other", None)))]}
    return data, []


def value_str_swaps_a_later_sibling(fresh):
    data = {}
    data["a"] = Leaf(lambda: data.__setitem__("b", [fresh]) or "a")
    data["b"] = "not yet"
    return data, []


def value_str_masks_the_same_data(fresh):
    data = {"keep": fresh}
    data["again"] = Leaf(lambda: "<" + str(mask_and_serialize(data, ["keep"])["again"]) + ">")
    return data, ["keep"]


def key_str_masks_the_same_data(fresh):
    key = Key("k")
    data = {key: fresh}
    key.on_str = lambda self: str(len(mask_and_serialize(data, ["x"])))
    return data, ["x"]


def lying_containers(fresh):
    inner = LyingList([fresh, "x"])
    data = LyingDict(password=fresh, items=inner)
    return data, ["PASSWORD"]


def value_str_raises(error):
    return lambda fresh: ({"v": Leaf(raiser(error)), "k": fresh}, [])


def keys_claim_a_huge_length(fresh):
    return {"k": fresh, "other": 1}, ClaimedKeys("K")


def keys_length_raises(error):
    return lambda fresh: ({"k": fresh}, ClaimedKeys("k", length=error))


def keys_iteration_changes_the_data(fresh):
    data = {"k": 1}
    return data, ClaimedKeys("k", before=lambda: data.update(new=fresh))


def keys_iteration_masks_the_data(fresh):
    data = {"k": fresh}
    return data, ClaimedKeys("k", before=lambda: mask_and_serialize(data, ["k"]))


def keys_of_a_str_subclass_with_hostile_methods(fresh):
    return {"secret": fresh}, [NeverStr("SECRET")]


def has_key(text):
    return lambda result, fresh: [str(key) for key in result] == [text]


MASKING_CASES = {
    "key-hash-raises-value-error": (
        lambda fresh: hash_raises_on_copy(fresh, ValueError("hash")),
        Raises(ValueError),
    ),
    "key-hash-raises-keyboard-interrupt": (
        lambda fresh: hash_raises_on_copy(fresh, KeyboardInterrupt()),
        Raises(KeyboardInterrupt),
    ),
    "key-eq-raises": (eq_raises_on_copy, Raises(ValueError)),
    "key-hash-changes-every-call": (hash_changes_every_call, Returns(has_key("k"))),
    "key-hash-grows-the-input": (hash_grows_the_input, Raises(BaseException, DICT_CHANGED)),
    "key-str-replaces-its-own-value": (
        key_str_replaces_its_own_value,
        Returns(lambda result, fresh: list(result.values()) == ["old"]),
    ),
    "key-str-raises-system-exit": (
        key_str_raises(SystemExit(2)),
        Returns(lambda result, fresh: list(result.values()) == [str(fresh)], SystemExit),
    ),
    "key-str-masks-the-same-data": (
        key_str_masks_the_same_data,
        Returns(has_key("1"), UNCOUNTED),
    ),
    "value-str-removes-an-outer-entry": (
        value_str_removes_an_outer_entry,
        Raises(BaseException, DICT_CHANGED),
    ),
    "value-str-swaps-a-later-sibling": (
        value_str_swaps_a_later_sibling,
        Returns(lambda result, fresh: result == {"a": "a", "b": [str(fresh)]}),
    ),
    "value-str-masks-the-same-data": (
        value_str_masks_the_same_data,
        Returns(
            lambda result, fresh: (
                result["keep"] == MASKED
                and result["again"].startswith("<<")
                and SERIALIZATION_ERROR in result["again"]
            )
        ),
    ),
    "value-str-raises-system-exit": (
        value_str_raises(SystemExit(3)),
        Returns(lambda result, fresh: result["v"] == SERIALIZATION_ERROR),
    ),
    "value-str-raises-memory-error": (
        value_str_raises(MemoryError()),
        Returns(lambda result, fresh: result["v"] == SERIALIZATION_ERROR),
    ),
    "value-str-raises-recursion-error": (
        value_str_raises(RecursionError()),
        Returns(lambda result, fresh: result["v"] == SERIALIZATION_ERROR),
    ),
    "containers-that-lie-about-everything": (
        lying_containers,
        Returns(
            lambda result, fresh: (
                type(result) is dict
                and type(result["items"]) is list
                and result == {"password": MASKED, "items": [str(fresh), "x"]}
            )
        ),
    ),
    "keys-claim-a-huge-length": (
        keys_claim_a_huge_length,
        Returns(lambda result, fresh: result == {"k": MASKED, "other": 1}),
    ),
    # The length of sensitive_keys is only a size hint: any failure of it is cleared.
    "keys-length-raises-system-exit": (
        keys_length_raises(SystemExit(4)),
        Returns(lambda result, fresh: result == {"k": MASKED}),
    ),
    "keys-length-is-negative": (
        keys_length_raises(-1),
        Returns(lambda result, fresh: result == {"k": MASKED}),
    ),
    "keys-iteration-changes-the-data": (
        keys_iteration_changes_the_data,
        Returns(lambda result, fresh: result == {"k": MASKED, "new": str(fresh)}),
    ),
    "keys-iteration-masks-the-data": (
        keys_iteration_masks_the_data,
        Returns(lambda result, fresh: result == {"k": MASKED}),
    ),
    "keys-of-a-str-subclass-with-hostile-methods": (
        keys_of_a_str_subclass_with_hostile_methods,
        Returns(lambda result, fresh: result == {"secret": MASKED}),
    ),
}


@pytest.mark.parametrize(("build", "expected"), MASKING_CASES.values(), ids=MASKING_CASES.keys())
def test_hostile_masking_input_has_one_defined_outcome(build, expected, unraisable):
    fresh = Tracked()
    baseline = sys.getrefcount(fresh)
    for _ in range(3):  # the same outcome every time: nothing was left half-done
        data, sensitive = build(fresh)
        if isinstance(expected, Raises):
            with pytest.raises(expected.error_type) as caught:
                mask_and_serialize(data, sensitive)
            if expected.fault_text is not None:
                assert is_internal_fault(caught.value)
                assert str(caught.value) == expected.fault_text
            del caught
        else:
            result = mask_and_serialize(data, sensitive)
            assert expected.check(result, fresh), result
            del result
        del data, sensitive
    reported = [report.exc_type for report in unraisable]
    if isinstance(expected, Returns) and expected.unraisable is UNCOUNTED:
        pass
    elif isinstance(expected, Returns) and expected.unraisable is not None:
        assert reported == [expected.unraisable] * 3
    else:
        assert reported == []
    unraisable.clear()
    gc.collect()
    assert sys.getrefcount(fresh) == baseline


# ---- add_object: code that runs while the vector converts ----


class Scene:
    """One manager under test, reachable only through `holder`, with fresh objects to count.

    Every record is flushed alone as it arrives; `marker()` sends one last record and waits
    for it, so that everything accepted before it has been delivered.
    """

    def __init__(self):
        self.recorder = Recorder()
        self.collection, self.uuid, self.properties = Tracked(), Tracked(), {"k": Tracked()}
        self.watched = [self.collection, self.uuid, self.properties, self.recorder]
        self.baseline = self.counts()  # the callback's count too, before any manager holds it
        self.holder = [NativeBatchManager(self.recorder, 1, 0)]

    def counts(self):
        return [sys.getrefcount(item) for item in self.watched]

    def add(self, vector):
        return self.holder[0].add_object(self.collection, self.properties, self.uuid, vector)

    def marker(self):
        self.holder[0].add_object("marker", {})
        return poll_module(lambda: "marker" in (r["collection"] for r in self.recorder.records))

    def delivered(self):
        return [
            "outer" if record["collection"] is self.collection else record["collection"]
            for record in self.recorder.records
            if record["collection"] != "marker"
        ]

    def end(self):
        if self.holder:
            self.holder.pop().shutdown()
        # Once the worker has let go of the callback, it delivers nothing more.
        recorder_baseline = self.baseline[-1]
        assert poll_module(lambda: self.counts()[-1] == recorder_baseline)
        self.recorder.batches.clear()
        return poll_module(lambda: self.counts() == self.baseline)


def act(scene, action):
    """What the hostile hook does before it lets the conversion go on."""
    if action == "shutdown":
        scene.holder[0].shutdown()
    elif action == "add-object":
        scene.holder[0].add_object("inner", {})
    elif action == "drop-the-last-reference":
        scene.holder.clear()
    elif action == "mask":
        assert mask_and_serialize({"pw": scene.uuid}, ["PW"]) == {"pw": MASKED}
    elif action == "new-manager":
        other = NativeBatchManager(lambda batch: None, 1, 0)
        other.add_object("elsewhere", {})
        other.shutdown()
    else:
        raise action


class OnceHook:
    """Runs the action the first time it is reached, then behaves."""

    def __init__(self, scene, action):
        self.scene, self.action, self.done = scene, action, False

    def __call__(self):
        if not self.done:
            self.done = True
            act(self.scene, self.action)


class FloatElement:
    def __init__(self, hook):
        self.hook = hook

    def __float__(self):
        self.hook()
        return 2.0


class IndexElement:
    def __init__(self, hook):
        self.hook = hook

    def __index__(self):
        self.hook()
        return 2


class HookedSequence:
    """A vector of [1.0, 2.0] that runs the hook in one of its protocol methods."""

    def __init__(self, hook, where):
        self.hook, self.where = hook, where

    def __len__(self):
        if self.where == "len":
            self.hook()
        return 2

    def __iter__(self):
        if self.where == "iter":
            self.hook()
        return iter([1.0, 2.0])

    def __getitem__(self, index):
        raise AssertionError("__iter__ comes first")


class IndexedSequence:
    """The old protocol only: elements by __getitem__ until IndexError."""

    def __init__(self, hook):
        self.hook = hook

    def __len__(self):
        return 2

    def __getitem__(self, index):
        self.hook()
        if index >= 2:
            raise IndexError(index)
        return float(index + 1)


VECTOR_HOOKS = {
    "element-float": lambda hook: [1.0, FloatElement(hook)],
    "element-index": lambda hook: (1.0, IndexElement(hook)),
    "sequence-len": lambda hook: HookedSequence(hook, "len"),
    "sequence-iter": lambda hook: HookedSequence(hook, "iter"),
    "sequence-getitem": lambda hook: IndexedSequence(hook),
}

ACTIONS = [
    "shutdown",
    "add-object",
    "drop-the-last-reference",
    "mask",
    "new-manager",
    ValueError("from the hook"),
    KeyboardInterrupt(),
    SystemExit(5),
]


def expected_outcome(where, action):
    """(exception type add_object raises or None, records delivered, whether that is exact)."""
    if isinstance(action, BaseException):
        if where == "sequence-len":
            return None, ["outer"], True  # the length is a size hint: its failure is cleared
        return type(action), [], True
    if action == "shutdown":
        return None, [], True  # the worker is gone before the record is offered
    if action == "add-object":
        return None, ["inner", "outer"], True
    if action == "drop-the-last-reference":
        return None, ["outer"], False  # the manager goes right after the call, its queue too
    return None, ["outer"], True


@pytest.mark.parametrize("action", ACTIONS, ids=lambda action: getattr(action, "__name__", None))
@pytest.mark.parametrize("where", VECTOR_HOOKS.keys())
def test_code_running_inside_the_vector_conversion(where, action):
    action = type(action)(*action.args) if isinstance(action, BaseException) else action
    scene = Scene()
    vector = VECTOR_HOOKS[where](OnceHook(scene, action))
    raises, delivered, exact = expected_outcome(where, action)
    if raises is None:
        assert scene.add(vector) is None
    else:
        with pytest.raises(raises) as caught:
            scene.add(vector)
        assert caught.value is action
        del caught
    if exact and scene.holder and action != "shutdown":
        assert scene.marker()
    del vector
    if exact:
        assert scene.delivered() == delivered
    else:
        assert set(scene.delivered()) <= set(delivered)
    assert scene.end(), (scene.counts(), scene.baseline)


def test_a_vector_claiming_a_huge_length_converts_what_it_yields():
    class Claims:
        def __len__(self):
            return 10**12

        def __iter__(self):
            return iter([0.5, 1.5])

        def __getitem__(self, index):
            raise AssertionError("__iter__ comes first")

    class ClaimsTooMuchForAnIndex(Claims):
        def __len__(self):
            return 2**70  # OverflowError inside the length: cleared like any other

    scene = Scene()
    for vector in (Claims(), ClaimsTooMuchForAnIndex(), range(3)):
        assert scene.add(vector) is None
    assert scene.marker()
    assert [record["vector"] for record in scene.recorder.records[:3]] == [
        [0.5, 1.5],
        [0.5, 1.5],
        [0.0, 1.0, 2.0],
    ]
    assert scene.end()


# ---- construction: code that runs while the integers convert ----


class HostileIndex:
    def __init__(self, action, value=1):
        self.action, self.value = action, value

    def __index__(self):
        self.action()
        return self.value


def make_another_manager():
    other = NativeBatchManager(lambda batch: None, 1, 0)
    other.add_object("c", {})
    other.shutdown()


INDEX_ACTIONS = {
    "raises-keyboard-interrupt": (raiser(KeyboardInterrupt()), KeyboardInterrupt),
    "raises-system-exit": (raiser(SystemExit(6)), SystemExit),
    "makes-another-manager": (make_another_manager, None),
    "masks": (lambda: mask_and_serialize({"pw": [1]}, ["pw"]), None),
}


@pytest.mark.parametrize("parameter", ["batch_threshold", "flush_interval_ms"])
@pytest.mark.parametrize(("action", "raises"), INDEX_ACTIONS.values(), ids=INDEX_ACTIONS.keys())
def test_code_running_inside_the_integer_conversions(parameter, action, raises):
    callback = Recorder()
    baseline = sys.getrefcount(callback)
    arguments = {"callback": callback, "batch_threshold": 1, "flush_interval_ms": 0}
    arguments[parameter] = HostileIndex(action)
    if raises is not None:
        with pytest.raises(raises):
            NativeBatchManager(**arguments)
    else:
        manager = NativeBatchManager(**arguments)
        manager.add_object("made", {})
        assert callback.wait_for_records(1)
        manager.shutdown()
        del manager
    del arguments
    assert poll_module(lambda: sys.getrefcount(callback) == baseline)
