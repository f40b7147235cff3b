"""Argument binding and the conversion of sensitive_keys, with their exact messages."""

import pytest
from support import doubles
from support.doubles import TypeErrorSubclass

import tamblor_core
from tamblor_core import mask_and_serialize

PREFIX = "argument 'sensitive_keys': "


@pytest.mark.parametrize(
    ("args", "kwargs", "message"),
    [
        (
            (),
            {},
            "mask_and_serialize() missing 2 required positional arguments: "
            "'data' and 'sensitive_keys'",
        ),
        (
            (),
            {"data": 1},
            "mask_and_serialize() missing 1 required positional argument: 'sensitive_keys'",
        ),
        (
            (),
            {"sensitive_keys": []},
            "mask_and_serialize() missing 1 required positional argument: 'data'",
        ),
        ((1, [], 3), {}, "mask_and_serialize() takes 2 positional arguments but 3 were given"),
        (
            (1, [], 3),
            {"foo": 1},
            "mask_and_serialize() takes 2 positional arguments but 3 were given",
        ),
        ((1,), {"data": 2}, "mask_and_serialize() got multiple values for argument 'data'"),
        (
            (1, []),
            {"foo": 1},
            "mask_and_serialize() got an unexpected keyword argument 'foo'",
        ),
        (
            (1, []),
            {"foo": 1, "bar": 2},
            "mask_and_serialize() got an unexpected keyword argument 'foo'",
        ),
        (
            (),
            {"foo": 1},
            "mask_and_serialize() got an unexpected keyword argument 'foo'",
        ),
    ],
)
def test_binding_mismatch_messages(args, kwargs, message):
    with pytest.raises(TypeError) as caught:
        mask_and_serialize(*args, **kwargs)
    assert type(caught.value) is TypeError
    assert str(caught.value) == message


@pytest.mark.parametrize(
    ("args", "kwargs"),
    [
        (({"k": 1}, ["k"]), {}),
        (({"k": 1},), {"sensitive_keys": ["k"]}),
        ((), {"sensitive_keys": ["k"], "data": {"k": 1}}),
    ],
)
def test_arguments_bind_by_position_or_keyword(args, kwargs):
    assert mask_and_serialize(*args, **kwargs) == {"k": "[MASKED]"}


@pytest.mark.skipif(
    not hasattr(tamblor_core, "NativeBatchManager"), reason="the class is not built yet"
)
@pytest.mark.parametrize(
    ("call", "message"),
    [
        (
            lambda cls: cls(),
            "NativeBatchManager.__new__() missing 3 required positional arguments: "
            "'callback', 'batch_threshold', and 'flush_interval_ms'",
        ),
        (
            lambda cls: cls(print, 10, 1000).add_object("c"),
            "NativeBatchManager.add_object() missing 1 required positional argument: 'properties'",
        ),
        (
            lambda cls: cls(print, 10, 1000).add_object("c", {}, None, None, None),
            "NativeBatchManager.add_object() takes from 2 to 4 positional arguments "
            "but 5 were given",
        ),
        (
            lambda cls: cls(print, 10, 1000).add_object("c", {}, collection="d"),
            "NativeBatchManager.add_object() got multiple values for argument 'collection'",
        ),
    ],
)
def test_class_binding_messages(call, message):
    with pytest.raises(TypeError) as caught:
        call(tamblor_core.NativeBatchManager)
    assert str(caught.value) == message


# Stand-ins for the shapes sensitive_keys may take.


class IndexedOnly(doubles.IndexedOnly):
    """The keys as arguments. A class of this file, so that the tables' ids keep naming it."""

    def __init__(self, *items, length=None):
        super().__init__(items, length=length)


class IterPreferred(IndexedOnly, doubles.IterPreferred):
    """The keys as arguments, by both protocols: __iter__ must win."""


class FailingIteration(IndexedOnly):
    def __init__(self, error, after=0):
        super().__init__()
        self.error = error
        self.after = after

    def __len__(self):
        return 1

    def __iter__(self):
        yield from ["k"] * self.after
        raise self.error


class UpperStr(str):
    def __str__(self):
        raise AssertionError("the key's own characters are read, not its __str__")

    def lower(self):
        raise AssertionError("lower-casing is the exact str rule")


@pytest.mark.parametrize(
    "keys",
    [
        ["k"],
        ("k",),
        ["K"],
        [UpperStr("K")],
        IndexedOnly("k"),
        IndexedOnly("k", length=ValueError("no length")),
        IndexedOnly("k", length=KeyboardInterrupt()),
        IndexedOnly("k", length=10**12),
        IndexedOnly("k", length=10**30),
        IterPreferred("x", "k"),
    ],
    ids=repr,
)
def test_accepted_sensitive_key_sequences(keys):
    assert mask_and_serialize({"k": 1, "other": 2}, keys) == {"k": "[MASKED]", "other": 2}


def generator():
    yield "k"


@pytest.mark.parametrize(
    ("keys", "text"),
    [
        ("k", "a str cannot be extracted into a list"),
        (UpperStr("k"), "a str cannot be extracted into a list"),
        ({"k"}, "'set' object cannot be converted to 'Sequence'"),
        (frozenset({"k"}), "'frozenset' object cannot be converted to 'Sequence'"),
        ({"k": 1}, "'dict' object cannot be converted to 'Sequence'"),
        (iter(["k"]), "'list_iterator' object cannot be converted to 'Sequence'"),
        (generator(), "'generator' object cannot be converted to 'Sequence'"),
        (None, "'NoneType' object cannot be converted to 'Sequence'"),
        (IndexedOnly, "'type' object cannot be converted to 'Sequence'"),
        (["k", 1], "'int' object cannot be converted to 'PyString'"),
        ([b"k"], "'bytes' object cannot be converted to 'PyString'"),
        (b"k", "'int' object cannot be converted to 'PyString'"),
        (range(3), "'int' object cannot be converted to 'PyString'"),
        (range(10**12), "'int' object cannot be converted to 'PyString'"),
        ([IndexedOnly()], "'IndexedOnly' object cannot be converted to 'PyString'"),
    ],
    ids=repr,
)
def test_refused_sensitive_keys_are_reworded(keys, text):
    with pytest.raises(TypeError) as caught:
        mask_and_serialize({}, keys)
    error = caught.value
    assert type(error) is TypeError
    assert str(error) == PREFIX + text
    assert error.__cause__ is None
    assert error.__suppress_context__ is True
    assert error.__context__ is None


def test_conversion_uses_the_qualified_type_name():
    class Local:
        pass

    with pytest.raises(TypeError) as caught:
        mask_and_serialize({}, [Local()])
    assert str(caught.value) == (
        PREFIX + "'test_conversion_uses_the_qualified_type_name.<locals>.Local' object "
        "cannot be converted to 'PyString'"
    )


def test_reworded_type_error_keeps_the_original_cause_only():
    cause = KeyError("why")
    original = TypeError("from the iterator")
    original.__cause__ = cause
    with pytest.raises(TypeError) as caught:
        mask_and_serialize({}, FailingIteration(original, after=1))
    error = caught.value
    assert type(error) is TypeError
    assert error is not original
    assert str(error) == PREFIX + "from the iterator"
    assert error.__cause__ is cause
    assert error.__suppress_context__ is True
    assert error.__context__ is None
    assert all(link is not original for link in _chain(error))


def _chain(error):
    seen = []
    while error is not None and all(error is not link for link in seen):
        seen.append(error)
        error = error.__cause__ or error.__context__
    return seen


@pytest.mark.parametrize(
    "error",
    [ValueError("bad"), TypeErrorSubclass("sub"), KeyboardInterrupt()],
    ids=lambda e: type(e).__name__,
)
@pytest.mark.parametrize("after", [0, 1])
def test_other_iteration_failures_pass_unchanged(error, after):
    with pytest.raises(BaseException) as caught:
        mask_and_serialize({}, FailingIteration(error, after=after))
    assert caught.value is error


def test_lone_surrogate_key_fails_to_encode_unchanged():
    with pytest.raises(UnicodeEncodeError) as caught:
        mask_and_serialize({}, ["fine", "bad\ud800"])
    assert type(caught.value) is UnicodeEncodeError
    assert caught.value.object == "bad\ud800"
