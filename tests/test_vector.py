"""tamblor_core.Vector as a class: what it is made from (the float-list conversion of
add_object), the sequence it behaves as, the read-only float32 buffer it exports, and how it
compares, prints, copies and pickles."""

import array
import collections.abc
import copy
import gc
import inspect
import pickle
import struct

import numpy
import pytest
from batch_helpers import NEVER
from support import SANITIZED, child_report
from support.doubles import Floaty, Index, IndexedOnly
from test_vectors_buffer import RANDOM_FLOAT32, RANDOM_FLOAT64, SPECIAL_FLOAT32, SPECIAL_FLOAT64

import tamblor_core
from tamblor_core import Masker, NativeBatchManager, Vector, mask_and_serialize


def quieted(values):
    """float32 values as a Vector holds them: a signalling NaN is stored quiet."""
    bits = values.view(numpy.uint32).copy()
    bits[numpy.isnan(values)] |= 0x00400000
    return bits.view(numpy.float32)


# Every float32 a Vector can hold: random bit patterns, the special values, and doubles
# narrowed (to infinities, subnormals and zeros too).
with numpy.errstate(over="ignore", invalid="ignore"):
    STORED = quieted(
        numpy.concatenate([RANDOM_FLOAT32, SPECIAL_FLOAT32, RANDOM_FLOAT64.astype(numpy.float32)])
    )


def float32_bits(values):
    """The float32 bit patterns of the values (each a float32 widened, or a float32 itself)."""
    return numpy.asarray(values, dtype=numpy.float64).astype(numpy.float32).view(numpy.uint32)


def test_class_is_final_immutable_and_in_the_module():
    assert Vector.__module__ == "tamblor_core"
    assert Vector.__qualname__ == "Vector"
    assert "Vector" in tamblor_core.__all__
    assert Vector.__text_signature__ == "(values)"
    with pytest.raises(TypeError):

        class Derived(Vector):
            pass

    vector = Vector([1.0])
    with pytest.raises(TypeError):
        vector[0] = 2.0
    with pytest.raises(AttributeError):
        vector.extra = 1
    with pytest.raises(TypeError, match="unhashable"):
        hash(vector)
    assert isinstance(vector, collections.abc.Sequence)


# ---- made by the float-list conversion ----


@pytest.mark.parametrize(
    "values",
    [
        STORED.tolist(),
        tuple(RANDOM_FLOAT64.tolist()),
        RANDOM_FLOAT64,
        STORED,
        STORED[::-3],
        array.array("f", STORED.tobytes()),
        memoryview(array.array("d", SPECIAL_FLOAT64.tobytes())),
        IndexedOnly([0.1, Floaty(2.5), Index(3), True]),
        Vector(STORED),
        [],
    ],
    ids=[
        "list",
        "tuple",
        "float64-ndarray",
        "float32-ndarray",
        "strided",
        "array",
        "memoryview",
        "old-protocol",
        "vector",
        "empty",
    ],
)
def test_values_are_stored_as_add_object_stores_them(values):
    delivered = []
    with NativeBatchManager(delivered.extend, NEVER, NEVER) as manager:
        manager.add_object("c", {}, vector=values)
    made = Vector(values)
    assert len(made) == len(delivered[0]["vector"])
    assert float32_bits(made.tolist()).tobytes() == float32_bits(delivered[0]["vector"]).tobytes()


def refusal(call):
    with pytest.raises(Exception) as refused:
        call()
    return type(refused.value), str(refused.value)


@pytest.mark.parametrize(
    "values",
    ["ab", {1.0}, 5, None, (x for x in [1.0]), [1.0, "2"], [Floaty(ValueError("no"))]],
    ids=["str", "set", "int", "none", "generator", "str-element", "raising-element"],
)
def test_refusals_are_those_of_add_object_for_values(values):
    manager = NativeBatchManager(print, NEVER, NEVER)
    try:
        if values is None:  # add_object takes None as no vector; Vector has no such value
            expected = (
                TypeError,
                "argument 'values': 'NoneType' object cannot be converted to 'Sequence'",
            )
        else:
            kind, text = refusal(lambda: manager.add_object("c", {}, vector=values))
            expected = (kind, text.replace("argument 'vector'", "argument 'values'"))
    finally:
        manager.shutdown()
    assert refusal(lambda: Vector(values)) == expected


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda: Vector(), "Vector.__new__() missing 1 required positional argument: 'values'"),
        (lambda: Vector([], []), "Vector.__new__() takes 1 positional argument but 2 were given"),
        (lambda: Vector(value=[]), "Vector.__new__() got an unexpected keyword argument 'value'"),
    ],
    ids=["nothing", "two", "unknown-keyword"],
)
def test_binding_refusals(call, message):
    assert refusal(call) == (TypeError, message)


def test_values_binds_by_keyword():
    assert Vector(values=[1.5]).tolist() == [1.5]


# ---- a sequence of Python floats ----

FIVE = [0.5, -1.25, 3.0, float("inf"), 0.1]


@pytest.mark.parametrize("index", range(-6, 6))
def test_indexing_counts_from_either_end(index):
    vector = Vector(FIVE)
    if -5 <= index < 5:
        assert vector[index] == numpy.float32(FIVE[index])
        assert type(vector[index]) is float
    else:
        with pytest.raises(IndexError, match="Vector index out of range"):
            vector[index]


@pytest.mark.parametrize(
    "key",
    [
        slice(None),
        slice(1, 4),
        slice(None, None, -1),
        slice(4, 0, -2),
        slice(9, 20),
        slice(-2, None),
    ],
)
def test_slicing_makes_a_new_vector_with_its_own_copy(key):
    vector = Vector(FIVE)
    part = vector[key]
    assert type(part) is Vector
    assert part.tolist() == vector.tolist()[key]
    if len(part):
        assert not numpy.shares_memory(numpy.asarray(part), numpy.asarray(vector))


def test_index_of_another_type_is_refused():
    vector = Vector(FIVE)
    with pytest.raises(TypeError, match="Vector indices must be integers or slices, not str"):
        vector["0"]
    assert vector[Index(1)] == -1.25
    with pytest.raises(IndexError):
        vector[2**100]


def test_iteration_and_tolist_give_each_float32_widened_exactly():
    vector = Vector(STORED)
    items = list(vector)
    assert all(type(item) is float for item in items)
    assert struct.pack(f"{len(items)}d", *items) == struct.pack(
        f"{len(items)}d", *STORED.astype(numpy.float64)
    )
    assert struct.pack(f"{len(items)}d", *vector.tolist()) == struct.pack(f"{len(items)}d", *items)
    assert float32_bits(vector.tolist()).tobytes() == STORED.view(numpy.uint32).tobytes()
    assert len(vector) == len(STORED)


# ---- the buffer ----


@pytest.mark.parametrize("values", [FIVE, []], ids=["five", "empty"])
def test_buffer_is_read_only_float32_one_dimension_contiguous(values):
    view = memoryview(Vector(values))
    assert (view.format, view.itemsize, view.ndim) == ("f", 4, 1)
    assert view.shape == (len(values),)
    assert view.strides == (4,)
    assert view.readonly and view.c_contiguous
    assert view.tolist() == [float(numpy.float32(value)) for value in values]
    with pytest.raises(BufferError, match="Vector is read-only"):
        Vector(values).__buffer__(inspect.BufferFlags.WRITABLE)


def test_numpy_views_share_one_memory_and_outlive_the_vector():
    vector = Vector(STORED)
    first = numpy.asarray(vector)
    second = numpy.frombuffer(vector, dtype=numpy.float32)
    view = memoryview(vector)
    assert first.dtype == numpy.float32 and not first.flags.writeable
    assert numpy.shares_memory(first, second)
    assert first.__array_interface__["data"][0] == second.__array_interface__["data"][0]
    del vector
    gc.collect()
    assert first.view(numpy.uint32).tobytes() == STORED.view(numpy.uint32).tobytes()
    assert view.tobytes() == STORED.tobytes()


def test_numpy_stack_of_vectors_is_the_matrix():
    rows = [Vector(STORED[i : i + 4]) for i in range(0, 12, 4)]
    matrix = numpy.stack(rows)
    assert matrix.dtype == numpy.float32 and matrix.shape == (3, 4)
    assert matrix.tobytes() == STORED[:12].tobytes()


# ---- Vector.stack: the rows as one matrix ----


def matrix_facts(matrix):
    return (matrix.format, matrix.itemsize, matrix.shape, matrix.readonly, matrix.c_contiguous)


@pytest.mark.parametrize(
    "order",
    [
        pytest.param(lambda rows: rows[::-1], id="reversed"),
        pytest.param(lambda rows: [rows[0], rows[0], rows[1]], id="repeated"),
    ],
)
@pytest.mark.parametrize("length", [2, 384], ids=["short", "row"])
def test_stack_copies_rows_that_do_not_lie_side_by_side(order, length):
    made = [Vector(STORED[i * length : (i + 1) * length]) for i in range(3)]
    rows = order(made)
    matrix = Vector.stack(rows)
    assert matrix_facts(matrix) == ("f", 4, (len(rows), length), True, True)
    assert numpy.asarray(matrix).tobytes() == numpy.stack(rows).tobytes()
    assert not numpy.shares_memory(numpy.asarray(matrix), numpy.asarray(rows[0]))
    with pytest.raises(TypeError, match="read-only"):
        matrix[0, 0] = 1.0


def test_stack_buffer_answers_each_kind_of_request():
    matrix = Vector.stack([Vector([0.5, 0.25]), Vector([1.0, 2.0])])
    exporter = matrix.obj
    assert bytes(exporter) == numpy.asarray(matrix).tobytes()
    plain = exporter.__buffer__(inspect.BufferFlags.SIMPLE)
    assert (plain.ndim, plain.nbytes) == (1, 16)
    assert exporter.__buffer__(inspect.BufferFlags.C_CONTIGUOUS).shape == (2, 2)
    with pytest.raises(BufferError, match="not Fortran-contiguous"):
        exporter.__buffer__(inspect.BufferFlags.F_CONTIGUOUS)
    with pytest.raises(BufferError, match="read-only"):
        exporter.__buffer__(inspect.BufferFlags.WRITABLE)
    column = Vector.stack([Vector([0.5]), Vector([1.0])]).obj
    assert exporter.__buffer__(inspect.BufferFlags.ANY_CONTIGUOUS).c_contiguous
    assert column.__buffer__(inspect.BufferFlags.F_CONTIGUOUS).f_contiguous


def test_stack_of_empty_vectors_has_no_column():
    matrix = Vector.stack(Vector([]) for _ in range(3))
    assert matrix_facts(matrix) == ("f", 4, (3, 0), True, True)
    assert matrix.tolist() == [[], [], []]


@pytest.mark.parametrize(
    ("vectors", "error", "message"),
    [
        ([], ValueError, r"^Vector.stack\(\) needs at least one Vector$"),
        ([Vector([1.0]), [1.0]], TypeError, r"^Vector.stack\(\) items must be Vector, not list$"),
        ([[1.0]], TypeError, r"^Vector.stack\(\) items must be Vector, not list$"),
        (
            [Vector([1.0]), Vector([1.0, 2.0])],
            ValueError,
            r"^Vector.stack\(\) needs Vectors of one length, not 1 and 2$",
        ),
        (3, TypeError, "not iterable"),
    ],
    ids=["none", "a-list-among-them", "a-list-first", "two-lengths", "not-iterable"],
)
def test_stack_refusals(vectors, error, message):
    with pytest.raises(error, match=message):
        Vector.stack(vectors)


def test_stack_result_is_a_memoryview_whose_exporter_cannot_be_made():
    matrix = Vector.stack([Vector([0.5])])
    assert type(matrix) is memoryview
    with pytest.raises(TypeError):
        type(matrix.obj)()


# ---- comparison, repr, copies ----


@pytest.mark.parametrize(
    ("left", "right", "equal"),
    [
        ([1.0, 2.0], [1.0, 2.0], True),
        ([1.0, 2.0], [1.0, 2.5], False),
        ([1.0, 2.0], [1.0], False),
        ([], [], True),
        ([0.0], [-0.0], True),
        ([float("nan")], [float("nan")], False),
        ([0.1], [0.1000000001], True),  # the same float32
    ],
)
def test_equality_is_element_by_element(left, right, equal):
    assert (Vector(left) == Vector(right)) is equal
    assert (Vector(left) != Vector(right)) is not equal


def test_comparison_with_other_types_is_not_implemented():
    vector = Vector([1.0])
    assert vector.__eq__([1.0]) is NotImplemented
    assert vector.__lt__(Vector([2.0])) is NotImplemented
    assert vector != [1.0]
    assert vector != numpy.array([1.0], dtype=numpy.float32).tolist()
    with pytest.raises(TypeError):
        vector < Vector([2.0])  # noqa: B015


@pytest.mark.parametrize(
    ("values", "text"),
    [
        ([0.5, 0.25], "Vector([0.5, 0.25])"),
        ([], "Vector([])"),
        ([0.1], "Vector([0.10000000149011612])"),
        ([1, 2, 3, 4, 5, 6], "Vector([1.0, 2.0, 3.0, 4.0, 5.0, 6.0])"),
        (range(384), "Vector([0.0, 1.0, 2.0, 3.0, 4.0, 5.0, ...], len=384)"),
        ([float("nan"), float("-inf")], "Vector([nan, -inf])"),
    ],
    ids=["two", "empty", "narrowed", "six", "long", "special"],
)
def test_repr(values, text):
    assert repr(Vector(values)) == text
    assert str(Vector(values)) == text


@pytest.mark.parametrize(
    "duplicate",
    [copy.copy, copy.deepcopy, lambda vector: pickle.loads(pickle.dumps(vector))],
    ids=["copy", "deepcopy", "pickle"],
)
def test_copies_round_trip_bit_for_bit(duplicate):
    vector = Vector(STORED)
    again = duplicate(vector)
    assert type(again) is Vector
    assert numpy.asarray(again).view(numpy.uint32).tobytes() == STORED.view(numpy.uint32).tobytes()


# ---- where other parts of the module meet it ----


def test_masking_walks_it_as_a_sequence_and_serializing_prints_it():
    data = {"embedding": Vector([0.5, 0.25]), "token": Vector([1.0])}
    assert Masker(["token"])(data) == {"embedding": [0.5, 0.25], "token": "[MASKED]"}
    assert mask_and_serialize(data, ["token"]) == {
        "embedding": "Vector([0.5, 0.25])",
        "token": "[MASKED]",
    }


@pytest.mark.skipif(SANITIZED, reason="an address-space limit breaks the sanitizer runtime")
def test_memory_refused_for_the_storage_is_a_memory_error(run_python):
    # Under an address-space limit, the storage of a huge Vector (made from a list that exists
    # already, from a buffer, or as a slice of one made before the limit) is refused: each call
    # raises MemoryError and the next one without the limit works.
    result = run_python(
        """
        import array, json
        from support.memory_limit import limited
        from tamblor_core import Vector

        count = 64 * 1024 * 1024
        big = Vector(array.array("f", bytes(4 * count)))
        steps = {
            "list": lambda values=[1.5] * count: Vector(values),
            "buffer": lambda values=array.array("d", bytes(8 * count)): Vector(values),
            "slice": lambda: big[::-1],
        }
        report = {kind: limited(count, step) for kind, step in steps.items()}
        report["after"] = Vector([0.5] * 384)[-2:].tolist()
        print(json.dumps(report))
        """,
        timeout=120,
    )
    assert child_report(result) == {
        "list": ["MemoryError", ""],
        "buffer": ["MemoryError", ""],
        "slice": ["MemoryError", ""],
        "after": [0.5, 0.5],
    }
    assert result.stderr == b""
