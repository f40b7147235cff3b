"""NativeBatchManager as a class: its names, signatures, what instances refuse, and how its
arguments are bound and converted (with the exact wording of every refusal)."""

import collections
import copy
import inspect
import operator
import pickle
import weakref

import pytest
from batch_helpers import NEVER
from support.doubles import Floaty, Index, IndexedOnly

import tamblor_core
from tamblor_core import NativeBatchManager

pytestmark = pytest.mark.usefixtures("hang_guarded")


@pytest.fixture
def manager():
    # Never flushes: these tests look only at what add_object accepts or refuses.
    manager = NativeBatchManager(lambda batch: None, NEVER, NEVER)
    yield manager
    manager.shutdown()


class Outer:
    class NotADict:
        pass


def type_name(value):
    return type(value).__qualname__


def test_class_names_place_it_in_builtins():
    assert NativeBatchManager.__module__ == "builtins"
    assert NativeBatchManager.__name__ == "NativeBatchManager"
    assert NativeBatchManager.__qualname__ == "NativeBatchManager"
    assert repr(NativeBatchManager) == "<class 'builtins.NativeBatchManager'>"
    assert tamblor_core.NativeBatchManager is NativeBatchManager
    assert tamblor_core.__all__[:2] == ["NativeBatchManager", "mask_and_serialize"]


@pytest.mark.parametrize(
    ("subject", "signature"),
    [
        (
            lambda manager: NativeBatchManager,
            "(callback, batch_threshold, flush_interval_ms, *, vectors='list', max_queue=10000, "
            "on_error=None, flush_at_exit=False)",
        ),
        (lambda manager: manager.add_object, "(collection, properties, uuid=None, vector=None)"),
        (
            lambda manager: manager.put,
            "(collection, properties, uuid=None, vector=None, *, timeout=None)",
        ),
        (lambda manager: manager.shutdown, "()"),
        (lambda manager: manager.flush, "(timeout=None)"),
        (lambda manager: manager.stats, "()"),
        (lambda manager: manager.__enter__, "()"),
        (lambda manager: manager.__exit__, "(exc_type, exc_value, traceback, /)"),
    ],
    ids=["class", "add_object", "put", "shutdown", "flush", "stats", "enter", "exit"],
)
def test_signatures(manager, subject, signature):
    assert str(inspect.signature(subject(manager))) == signature


def subclass():
    class Derived(NativeBatchManager):
        pass


@pytest.mark.parametrize(
    ("action", "error"),
    [
        (lambda manager: subclass(), TypeError),
        (lambda manager: weakref.ref(manager), TypeError),
        (lambda manager: setattr(manager, "foo", 1), AttributeError),
        (lambda manager: manager.__dict__, AttributeError),
        (lambda manager: manager.shutdown(1), TypeError),
        (lambda manager: manager.shutdown(force=True), TypeError),
        # An instance made around the constructor would hold no manager at all.
        (lambda manager: object.__new__(NativeBatchManager), TypeError),
        (lambda manager: copy.copy(manager), TypeError),
        (lambda manager: pickle.dumps(manager), TypeError),
    ],
    ids=[
        "subclass",
        "weakref",
        "new-attribute",
        "dict",
        "shutdown-positional",
        "shutdown-kw",
        "object-new",
        "copy",
        "pickle",
    ],
)
def test_instances_refuse(manager, action, error):
    with pytest.raises(error):
        action(manager)


def test_refused_shutdown_arguments_leave_the_manager_working(manager):
    with pytest.raises(TypeError):
        manager.shutdown(1)
    assert manager.add_object("c", {}) is None
    assert manager.shutdown() is None


# ---- binding: the interpreter's own wording, compared exactly ----


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (
            lambda manager: NativeBatchManager(),
            "NativeBatchManager.__new__() missing 3 required positional arguments: "
            "'callback', 'batch_threshold', and 'flush_interval_ms'",
        ),
        (
            lambda manager: NativeBatchManager(print, 1),
            "NativeBatchManager.__new__() missing 1 required positional argument: "
            "'flush_interval_ms'",
        ),
        (
            lambda manager: NativeBatchManager(print, 1, 1, 1),
            "NativeBatchManager.__new__() takes 3 positional arguments but 4 were given",
        ),
        (
            lambda manager: NativeBatchManager(print, 1, 1, callback=print),
            "NativeBatchManager.__new__() got multiple values for argument 'callback'",
        ),
        (
            lambda manager: manager.add_object("c"),
            "NativeBatchManager.add_object() missing 1 required positional argument: 'properties'",
        ),
        (
            lambda manager: manager.add_object(),
            "NativeBatchManager.add_object() missing 2 required positional arguments: "
            "'collection' and 'properties'",
        ),
        (
            lambda manager: manager.add_object(1, {}, None, None, 5),
            "NativeBatchManager.add_object() takes from 2 to 4 positional arguments "
            "but 5 were given",
        ),
        (
            lambda manager: manager.add_object("c", collection="d"),
            "NativeBatchManager.add_object() got multiple values for argument 'collection'",
        ),
        (
            lambda manager: manager.add_object("c", {}, colour=1),
            "NativeBatchManager.add_object() got an unexpected keyword argument 'colour'",
        ),
        (
            lambda manager: manager.flush(1, 2),
            "NativeBatchManager.flush() takes from 0 to 1 positional arguments but 2 were given",
        ),
        (
            lambda manager: manager.flush(wait=1),
            "NativeBatchManager.flush() got an unexpected keyword argument 'wait'",
        ),
        (
            lambda manager: manager.__exit__(),
            "NativeBatchManager.__exit__() missing 3 required positional arguments: "
            "'exc_type', 'exc_value', and 'traceback'",
        ),
        (
            lambda manager: manager.__exit__(None, None, None, traceback=None),
            "NativeBatchManager.__exit__() takes no keyword arguments",
        ),
    ],
    ids=[
        "new-nothing",
        "new-one-missing",
        "new-too-many",
        "new-twice",
        "add-one-missing",
        "add-two-missing",
        "add-too-many",
        "add-twice",
        "add-unknown-keyword",
        "flush-too-many",
        "flush-unknown-keyword",
        "exit-nothing",
        "exit-keyword",
    ],
)
def test_binding_refusals(manager, call, message):
    with pytest.raises(TypeError) as refused:
        call(manager)
    assert type(refused.value) is TypeError
    assert str(refused.value) == message


def test_every_parameter_binds_by_keyword():
    manager = NativeBatchManager(callback=print, batch_threshold=NEVER, flush_interval_ms=NEVER)
    try:
        assert manager.add_object(collection="c", properties={}, uuid="u", vector=[1]) is None
        assert manager.add_object("c", vector=(), properties={}) is None
    finally:
        manager.shutdown()


# ---- the keyword-only vectors parameter ----


class Text(str):
    pass


@pytest.mark.parametrize("value", ["list", "buffer", Text("list"), Text("buffer")], ids=repr)
def test_vectors_takes_either_format_by_keyword(value):
    manager = NativeBatchManager(print, NEVER, NEVER, vectors=value)
    assert manager.shutdown() is None


@pytest.mark.parametrize(
    ("arguments", "keywords", "error", "message"),
    [
        (
            (print, 1, 1, "buffer"),
            {},
            TypeError,
            "NativeBatchManager.__new__() takes 3 positional arguments but 4 were given",
        ),
        (
            (print, 1, 1),
            {"vectors": 1},
            TypeError,
            "argument 'vectors': 'int' object cannot be converted to 'PyString'",
        ),
        (
            (print, 1, 1),
            {"vectors": b"list"},
            TypeError,
            "argument 'vectors': 'bytes' object cannot be converted to 'PyString'",
        ),
        (
            (print, 1, 1),
            {"vectors": None},
            TypeError,
            "argument 'vectors': 'NoneType' object cannot be converted to 'PyString'",
        ),
        (
            (print, 1, 1),
            {"vectors": "numpy"},
            ValueError,
            "vectors must be 'list' or 'buffer', not 'numpy'",
        ),
        (
            (print, 1, 1),
            {"vectors": "List"},
            ValueError,
            "vectors must be 'list' or 'buffer', not 'List'",
        ),
        (
            (print, 1, 1),
            {"vectors": "\udc80"},
            ValueError,
            "vectors must be 'list' or 'buffer', not '\\udc80'",
        ),
        (
            (print, 1, 1),
            {"vectors": "list", "colour": 1},
            TypeError,
            "NativeBatchManager.__new__() got an unexpected keyword argument 'colour'",
        ),
    ],
    ids=["positional", "int", "bytes", "none", "other-str", "case", "surrogate", "unknown"],
)
def test_vectors_refusals(arguments, keywords, error, message):
    with pytest.raises(error) as refused:
        NativeBatchManager(*arguments, **keywords)
    assert type(refused.value) is error
    assert str(refused.value) == message


def test_vectors_is_converted_after_the_positional_arguments():
    with pytest.raises(TypeError, match="argument 'flush_interval_ms'"):
        NativeBatchManager(print, 1, 1.5, vectors=1)


# ---- the two integer parameters ----

INTEGER_PARAMETERS = ["batch_threshold", "flush_interval_ms"]


def construct_with(parameter, value):
    arguments = {"callback": print, "batch_threshold": NEVER, "flush_interval_ms": NEVER}
    arguments[parameter] = value
    return NativeBatchManager(**arguments)


def index_refusal_text(value):
    with pytest.raises(TypeError) as refused:
        operator.index(value)
    return str(refused.value)


@pytest.mark.parametrize("parameter", INTEGER_PARAMETERS)
@pytest.mark.parametrize("value", [0, 1, True, False, NEVER, Index(7), Index(NEVER)], ids=repr)
def test_integer_parameters_accept_every_value_that_fits(parameter, value):
    manager = construct_with(parameter, value)
    assert manager.shutdown() is None


@pytest.mark.parametrize("parameter", INTEGER_PARAMETERS)
@pytest.mark.parametrize("value", [1.5, "3", None, 2.0], ids=repr)
def test_integer_parameters_reword_the_index_refusal(parameter, value):
    with pytest.raises(TypeError) as refused:
        construct_with(parameter, value)
    assert type(refused.value) is TypeError
    assert str(refused.value) == f"argument '{parameter}': {index_refusal_text(value)}"


@pytest.mark.parametrize("parameter", INTEGER_PARAMETERS)
@pytest.mark.parametrize("value", [-1, 2**64, -(2**70), Index(-1), Index(2**64)], ids=repr)
def test_integer_parameters_out_of_range_overflow_without_prefix(parameter, value):
    with pytest.raises(OverflowError) as refused:
        construct_with(parameter, value)
    assert not str(refused.value).startswith("argument")


class IndexTypeError(TypeError):
    pass


@pytest.mark.parametrize("parameter", INTEGER_PARAMETERS)
@pytest.mark.parametrize("error_type", [IndexTypeError, ValueError, KeyboardInterrupt])
def test_an_index_error_other_than_a_plain_type_error_passes_unchanged(parameter, error_type):
    raised = error_type("from __index__")
    with pytest.raises(error_type) as refused:
        construct_with(parameter, Index(raised))
    assert refused.value is raised


@pytest.mark.parametrize("parameter", INTEGER_PARAMETERS)
def test_a_plain_type_error_from_index_is_reworded_and_kept_as_cause(parameter):
    cause = ValueError("underneath")
    raised = TypeError("not today")
    raised.__cause__ = cause
    with pytest.raises(TypeError) as refused:
        construct_with(parameter, Index(raised))
    assert str(refused.value) == f"argument '{parameter}': not today"
    assert refused.value.__cause__ is cause


def test_the_threshold_is_refused_before_the_interval():
    with pytest.raises(TypeError, match=r"^argument 'batch_threshold': "):
        NativeBatchManager(print, 1.5, 1.5)


@pytest.mark.parametrize("callback", [None, 5, "not callable", object()], ids=type_name)
def test_a_callback_is_not_checked_when_the_manager_is_made(callback):
    manager = NativeBatchManager(callback, NEVER, NEVER)
    assert manager.shutdown() is None


# ---- add_object: properties and vector ----


@pytest.mark.parametrize("properties", [None, [], "text", 5, (), Outer.NotADict()], ids=type_name)
def test_properties_must_be_a_dict(manager, properties):
    with pytest.raises(TypeError) as refused:
        manager.add_object("c", properties)
    assert type(refused.value) is TypeError
    assert str(refused.value) == (
        f"argument 'properties': '{type(properties).__qualname__}' object cannot be "
        "converted to 'PyDict'"
    )


class DictSubclass(dict):
    pass


@pytest.mark.parametrize(
    "properties",
    [{}, collections.OrderedDict(a=1), collections.defaultdict(list), DictSubclass(b=2)],
    ids=["dict", "OrderedDict", "defaultdict", "subclass"],
)
def test_properties_accept_dict_subclasses(manager, properties):
    assert manager.add_object("c", properties) is None


@pytest.mark.parametrize(
    ("vector", "message"),
    [
        ("1.0", "a str cannot be extracted into a list"),
        ("", "a str cannot be extracted into a list"),
        ({1.0}, "'set' object cannot be converted to 'Sequence'"),
        ({"a": 1.0}, "'dict' object cannot be converted to 'Sequence'"),
        (5, "'int' object cannot be converted to 'Sequence'"),
        (iter([1.0]), "'list_iterator' object cannot be converted to 'Sequence'"),
    ],
    ids=["str", "empty-str", "set", "dict", "int", "iterator"],
)
def test_vector_must_be_a_sequence_other_than_str(manager, vector, message):
    with pytest.raises(TypeError) as refused:
        manager.add_object("c", {}, None, vector)
    assert type(refused.value) is TypeError
    assert str(refused.value) == f"argument 'vector': {message}"


@pytest.mark.parametrize(
    "vector", [[1.0, "2"], ("x",), [None], [1.0, [2.0]], [complex(1, 0)]], ids=repr
)
def test_a_vector_element_that_is_no_real_number_is_reworded(manager, vector):
    bad = next(item for item in vector if not isinstance(item, float))
    with pytest.raises(TypeError) as refused:
        manager.add_object("c", {}, None, vector)
    assert type(refused.value) is TypeError
    assert str(refused.value).startswith("argument 'vector': ")
    assert type(bad).__name__ in str(refused.value)


class FloatTypeError(TypeError):
    pass


@pytest.mark.parametrize(
    "make_vector",
    [
        lambda error: [1.0, Floaty(error)],
        lambda error: IndexedOnly([1.0, 2.0, 3.0], failing_at=1, error=error),
    ],
    ids=["element", "iteration"],
)
@pytest.mark.parametrize("error_type", [ValueError, FloatTypeError, KeyboardInterrupt])
def test_a_vector_failure_other_than_a_plain_type_error_passes_unchanged(
    manager, make_vector, error_type
):
    raised = error_type("inside the vector")
    with pytest.raises(error_type) as refused:
        manager.add_object("c", {}, None, make_vector(raised))
    assert refused.value is raised


def test_a_vector_element_too_large_for_a_float_overflows(manager):
    with pytest.raises(OverflowError):
        manager.add_object("c", {}, None, [1.0, 10**400])


def test_properties_are_refused_before_the_vector(manager):
    with pytest.raises(TypeError, match=r"^argument 'properties': "):
        manager.add_object("c", None, None, "text")


@pytest.mark.parametrize("uuid", [None, "u", 5, object(), b"bytes"], ids=type_name)
def test_collection_and_uuid_accept_any_object(manager, uuid):
    assert manager.add_object(object(), {}, uuid) is None
    assert manager.add_object(None, {}, uuid=uuid) is None
