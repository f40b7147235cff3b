"""Vectors read through the buffer protocol: an exact memoryview, array.array or numpy.ndarray
of floats or doubles stores the very float32 values that converting each element would, and
every other object (subclasses, look-alikes, other formats and shapes, buffers that cannot be
exported) still goes element by element, with the same results and errors."""

import array
import math
import struct
import threading

import numpy
import pytest
from batch_helpers import NEVER, WAIT

from tamblor_core import NativeBatchManager, Vector

pytestmark = pytest.mark.usefixtures("hang_guarded")


@pytest.fixture(scope="module")
def deliver():
    """Sends one vector through a manager and returns the list the callback got for it."""
    arrived = []
    ready = threading.Condition()

    def keep(batch):
        with ready:
            arrived.extend(record["vector"] for record in batch)
            ready.notify_all()

    manager = NativeBatchManager(keep, 1, NEVER)

    def send(vector):
        with ready:
            arrived.clear()
        manager.add_object("c", {}, vector=vector)
        with ready:
            assert ready.wait_for(lambda: arrived, WAIT)
            return arrived.pop()

    yield send
    manager.shutdown()


def bits(values):
    """The exact doubles delivered (the stored float32 values widened), NaN payloads included."""
    return struct.pack(f"<{len(values)}d", *values).hex()


def float32_from_bits(*patterns):
    return numpy.array(patterns, dtype=numpy.uint32).view(numpy.float32)


def float64_from_bits(*patterns):
    return numpy.array(patterns, dtype=numpy.uint64).view(numpy.float64)


RANDOM = numpy.random.default_rng(20261220)
# Every float32 bit pattern is as likely as any other: NaNs of every payload and sign,
# subnormals, infinities and both zeros all turn up in a few thousand.
RANDOM_FLOAT32 = RANDOM.integers(0, 2**32, 4096, dtype=numpy.uint64).astype(numpy.uint32)
RANDOM_FLOAT32 = RANDOM_FLOAT32.view(numpy.float32)
# Doubles spread over the exponents around float32's range, where narrowing rounds, flushes to
# zero or overflows, and random bit patterns for NaN payloads that narrowing must carry.
RANDOM_FLOAT64 = numpy.concatenate(
    [
        RANDOM.choice([-1.0, 1.0], 4096) * 2.0 ** RANDOM.uniform(-160, 140, 4096),
        RANDOM.integers(0, 2**63, 512, dtype=numpy.uint64).view(numpy.float64),
    ]
)
NUMBERS_FLOAT32 = RANDOM_FLOAT32[~numpy.isnan(RANDOM_FLOAT32)]
SPECIAL_FLOAT32 = float32_from_bits(
    0x7F800001,  # signalling NaN: stored quiet, payload kept
    0xFFBFFFFF,  # negative signalling NaN, largest payload
    0x7FC00000,  # the usual quiet NaN
    0xFFC12345,  # negative quiet NaN with a payload
    0x7F800000,  # +inf
    0xFF800000,  # -inf
    0x00000001,  # smallest subnormal
    0x807FFFFF,  # largest negative subnormal
    0x80000000,  # -0.0
    0x7F7FFFFF,  # largest finite
)
SPECIAL_FLOAT64 = numpy.concatenate(
    [
        float64_from_bits(
            0x7FF0000000000001,  # signalling NaN whose payload narrowing drops
            0xFFF4000000000000,  # negative signalling NaN with a high payload
            0x7FF8000000000001,
            0x0000000000000001,  # smallest subnormal double: flushes to +0
            0x8000000000000001,  # and to -0
        ),
        numpy.array(
            [
                math.inf,
                -math.inf,
                -0.0,
                3.4028235677973366e38,  # just beyond the largest float32: rounds to inf
                3.4028235677973362e38,  # just below the halfway point: rounds to the largest
                1e39,
                -1e300,
                1.401298464324817e-45,  # the smallest float32 subnormal
                7.006492321624085e-46,  # half of it: rounds to even, zero
                1.1754942106924411e-38,  # largest float32 subnormal
                0.1,
            ]
        ),
    ]
)


def numpy_rows(values):
    """Numpy rows holding `values`: contiguous, then strided views of them."""
    doubled = numpy.repeat(values, 2)
    column = numpy.stack([values, values[::-1]], axis=1)
    unaligned = numpy.frombuffer(b"\0" + values.tobytes(), dtype=values.dtype, offset=1)
    return {
        "contiguous": values,
        "from-the-second": values[1:],  # odd length, source off its usual alignment
        "odd-address": unaligned,
        "every-other": doubled[::2],
        "reversed": values[::-1],
        "column": column[:, 1],
        "one-value-repeated": numpy.broadcast_to(values[:1], (5,)),
        "empty": values[:0],
    }


def fast_cases():
    for dtype_name, values in [
        ("float32-random", RANDOM_FLOAT32),
        ("float32-special", SPECIAL_FLOAT32),
        # Long enough to be copied in bulk, each special value in every position of a group.
        ("float32-special-long", numpy.tile(SPECIAL_FLOAT32, 13)),
        # Every bit pattern but NaN, which bulk copies keep as they are, and the same with
        # signalling NaNs only past the last whole block of 32.
        ("float32-numbers", NUMBERS_FLOAT32),
        ("float32-nan-in-tail", numpy.concatenate([NUMBERS_FLOAT32[:64], SPECIAL_FLOAT32[:2]])),
        ("float64-random", RANDOM_FLOAT64),
        ("float64-special", SPECIAL_FLOAT64),
        ("float64-special-long", numpy.tile(SPECIAL_FLOAT64, 7)),
    ]:
        for shape, row in numpy_rows(values).items():
            yield pytest.param(row, id=f"ndarray-{dtype_name}-{shape}")
        typecode = "f" if values.dtype == numpy.float32 else "d"
        as_array = array.array(typecode, values.tobytes())
        yield pytest.param(as_array, id=f"array-{dtype_name}")
        yield pytest.param(memoryview(as_array), id=f"memoryview-{dtype_name}")
        yield pytest.param(memoryview(as_array)[::-3], id=f"memoryview-{dtype_name}-strided")
        yield pytest.param(
            memoryview(values.tobytes()).cast(typecode), id=f"memoryview-{dtype_name}-cast"
        )


@pytest.mark.parametrize("row", list(fast_cases()))
def test_buffer_vector_stores_what_element_conversion_stores(deliver, row):
    # list(row) hands the same elements to the element-by-element conversion: Python floats
    # for array and memoryview, numpy scalars for ndarray.
    element_by_element = deliver(list(row))
    assert len(element_by_element) == len(row)
    assert bits(deliver(row)) == bits(element_by_element)


@pytest.mark.parametrize("row", list(fast_cases()))
def test_vector_holds_the_float32_bits_element_conversion_stores(row):
    # A Vector keeps the stored float32 values themselves, so a signalling NaN left loud would
    # show here, where widening it to a Python float would quiet it.
    def stored_bits(values):
        return numpy.asarray(Vector(values)).view(numpy.uint32).tolist()

    assert stored_bits(row) == stored_bits(list(row))


def test_signalling_nan_is_stored_quiet_with_sign_and_payload(deliver):
    row = float32_from_bits(0x7F800001, 0xFF800002)
    stored = [struct.pack("<f", value).hex() for value in deliver(row)]
    assert stored == ["0100c07f", "0200c0ff"]


def test_values_beyond_float32_range_become_infinities(deliver):
    assert deliver(numpy.array([1e39, -1e39, 5e-324])) == [math.inf, -math.inf, 0.0]


class ArraySubclass(array.array):
    def __iter__(self):
        return iter([value * 2 for value in super().__iter__()])


class NdarraySubclass(numpy.ndarray):
    def __iter__(self):
        return iter([7.0] * len(self))


class LookAlike:
    """Calls itself numpy.ndarray and exports a buffer, but its items come from Python code."""

    __module__ = "numpy"
    __qualname__ = "ndarray"

    def __init__(self):
        self._memory = array.array("d", [1.0, 2.0])

    def __buffer__(self, flags):
        return memoryview(self._memory)

    def __len__(self):
        return 2

    def __getitem__(self, index):
        if index >= 2:
            raise IndexError(index)
        return -1.0


def other_cases():
    two = numpy.array([1.5, 2.5])
    unaligned = numpy.frombuffer(b"\0" + two.tobytes(), dtype=numpy.uint8)[1:].view(numpy.float64)
    yield pytest.param(ArraySubclass("f", [1.0, 2.0]), [2.0, 4.0], id="array-subclass")
    yield pytest.param(two.view(NdarraySubclass), [7.0, 7.0], id="ndarray-subclass")
    yield pytest.param(LookAlike(), [-1.0, -1.0], id="look-alike")
    yield pytest.param(two.astype(">f8"), [1.5, 2.5], id="big-endian")
    yield pytest.param(two.astype(numpy.float16), [1.5, 2.5], id="half-precision")
    yield pytest.param(numpy.array([3, 4], dtype=numpy.int32), [3.0, 4.0], id="ndarray-int32")
    yield pytest.param(unaligned, [1.5, 2.5], id="ndarray-unaligned")
    yield pytest.param(numpy.array([[1.5], [2.5]])[:, 0], [1.5, 2.5], id="ndarray-column")
    yield pytest.param(array.array("i", [5, 6]), [5.0, 6.0], id="array-int")
    yield pytest.param(memoryview(b"\x01\x02"), [1.0, 2.0], id="memoryview-bytes")
    yield pytest.param(bytearray(b"\x03"), [3.0], id="bytearray")


@pytest.mark.parametrize(("vector", "expected"), list(other_cases()))
def test_other_sequences_convert_element_by_element(deliver, vector, expected):
    assert deliver(vector) == expected


def test_a_buffer_that_cannot_be_exported_fails_as_its_iteration_does():
    manager = NativeBatchManager(lambda batch: None, 1, NEVER)
    released = memoryview(array.array("f", [1.0]))
    released.release()
    try:
        with pytest.raises(ValueError, match="released memoryview"):
            manager.add_object("c", {}, vector=released)
    finally:
        manager.shutdown()


def test_two_dimensional_array_is_iterated_by_rows():
    manager = NativeBatchManager(lambda batch: None, 1, NEVER)
    try:
        with pytest.raises(TypeError) as raised:
            manager.add_object("c", {}, vector=numpy.zeros((2, 3)))
        assert str(raised.value).startswith("argument 'vector': ")
    finally:
        manager.shutdown()


def test_reading_a_buffer_does_not_import_numpy(run_python):
    finished = run_python(
        """
        import array, sys, threading
        import tamblor_core

        arrived = threading.Event()
        got = []
        manager = tamblor_core.NativeBatchManager(
            lambda batch: (got.extend(batch), arrived.set()), 1, 2**64 - 1
        )
        manager.add_object("c", {}, vector=array.array("f", [0.5, 2.0]))
        assert arrived.wait(30)
        manager.shutdown()
        print(got[0]["vector"], "numpy" in sys.modules)
        """
    )
    assert finished.returncode == 0, finished.stderr
    assert finished.stdout.decode().split() == ["[0.5,", "2.0]", "False"]


@pytest.mark.parametrize("first", ["reversed", "one-value-repeated", "odd-address", "empty"])
def test_numpy_rows_read_the_same_whichever_row_comes_first(run_python, first):
    # An array's own description of its memory is trusted once the first buffer exported
    # agrees with it; whatever row that is, every later row must still read the same.
    finished = run_python(
        f"""
        import numpy
        from tamblor_core import Vector

        values = numpy.random.default_rng(7).standard_normal(9)
        rows = {{}}
        for name, row in [("float64", values), ("float32", values.astype(numpy.float32))]:
            rows[name + "-reversed"] = row[::-1]
            rows[name + "-one-value-repeated"] = numpy.broadcast_to(row[:1], (4,))
            rows[name + "-odd-address"] = numpy.frombuffer(
                b"\\0" + row.tobytes(), dtype=row.dtype, offset=1
            )
            rows[name + "-empty"] = row[:0]
            rows[name + "-contiguous"] = row
            rows[name + "-byte-swapped"] = row.astype(row.dtype.newbyteorder())
        order = sorted(rows, key=lambda name: not name.endswith("-{first}"))
        for name in order:
            row = rows[name]
            assert bytes(Vector(row)) == bytes(Vector(list(row))), name
        print("ok")
        """
    )
    assert finished.returncode == 0, finished.stderr.decode(errors="replace")
    assert finished.stdout.split() == [b"ok"]
