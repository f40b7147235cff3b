"""NativeBatchManager(..., vectors="buffer"): each record's vector arrives as a Vector holding
the very float32 values list mode delivers, which outlives its batch, its manager and the
process's fork; everything else about delivery is as in list mode."""

import gc
import pathlib
import re
import threading

import numpy
import pytest
from batch_helpers import NEVER, WAIT, Recorder, poll_module
from support import SANITIZED, resident_bytes
from test_vector import STORED
from test_vectors_buffer import RANDOM_FLOAT64, SPECIAL_FLOAT64

from tamblor_core import NativeBatchManager, Vector

pytestmark = pytest.mark.usefixtures("hang_guarded")


def delivered(vectors, mode, threshold=NEVER):
    """The records one manager in `mode` delivers for `vectors`, flushed by leaving the block."""
    recorder = Recorder()
    with NativeBatchManager(recorder, threshold, NEVER, vectors=mode) as manager:
        for index, vector in enumerate(vectors):
            manager.add_object("c", {"index": index}, f"u{index}", vector)
    return recorder.records


INPUTS = {
    "float32-ndarray": STORED,
    "float64-ndarray": RANDOM_FLOAT64,
    "float64-list": SPECIAL_FLOAT64.tolist(),
    "strided": STORED[::-7],
    "vector": Vector(STORED),
    "absent": None,
    "empty": [],
}


def test_buffer_mode_holds_the_bits_list_mode_delivers():
    as_lists = delivered(INPUTS.values(), "list")
    as_vectors = delivered(INPUTS.values(), "buffer")
    assert len(as_lists) == len(as_vectors) == len(INPUTS)
    for name, listed, buffered in zip(INPUTS, as_lists, as_vectors, strict=True):
        assert list(buffered) == ["collection", "properties", "uuid", "vector"], name
        assert buffered["uuid"] == listed["uuid"], name
        if listed["vector"] is None:
            assert buffered["vector"] is None, name
            continue
        assert type(buffered["vector"]) is Vector, name
        expected = numpy.array(listed["vector"], dtype=numpy.float64).astype(numpy.float32)
        got = numpy.asarray(buffered["vector"])
        assert got.view(numpy.uint32).tobytes() == expected.view(numpy.uint32).tobytes(), name


def test_vectors_and_their_views_outlive_batch_manager_and_shutdown():
    kept = []

    def keep(batch):
        for record in batch:
            kept.append((record["vector"], numpy.asarray(record["vector"])))

    manager = NativeBatchManager(keep, 3, NEVER, vectors="buffer")
    for start in range(0, 30, 3):
        manager.add_object("c", {}, vector=STORED[start : start + 3])
    assert manager.flush(WAIT)
    manager.shutdown()
    del manager
    gc.collect()
    assert len(kept) == 10
    views_only = [view for _, view in kept]
    kept.clear()
    gc.collect()
    assert numpy.concatenate(views_only).tobytes() == STORED[:30].tobytes()


def test_stack_of_a_delivered_batch_views_its_rows_and_outlives_everything():
    rows = numpy.random.default_rng(4).standard_normal((40, 384)).astype(numpy.float32)
    stacked = []

    def stack(batch):
        vectors = [record["vector"] for record in batch]
        matrix = Vector.stack(vectors)
        stacked.append((matrix, numpy.shares_memory(numpy.asarray(matrix), vectors[0])))

    manager = NativeBatchManager(stack, 4, NEVER, vectors="buffer")
    for row in rows:
        manager.add_object("c", {}, vector=row)
    assert manager.flush(WAIT)
    manager.shutdown()
    del manager
    gc.collect()
    assert len(stacked) == 10
    for index, (matrix, _) in enumerate(stacked):
        assert (matrix.format, matrix.shape, matrix.readonly) == ("f", (4, 384), True)
        assert numpy.asarray(matrix).tobytes() == rows[4 * index : 4 * index + 4].tobytes()
    # One producer's rows lie one after another, so nearly every batch is a view; a batch may
    # straddle two of the storage's blocks, and is then copied.
    assert sum(viewed for _, viewed in stacked) >= 8


def test_vectors_outlive_the_thread_that_stored_them():
    made = []

    def make():
        made.extend(Vector(STORED[i : i + 384]) for i in range(0, 3840, 384))

    for _ in range(4):
        thread = threading.Thread(target=make)
        thread.start()
        thread.join()
    assert len(made) == 40
    expected = [STORED[i : i + 384].tobytes() for i in range(0, 3840, 384)] * 4
    assert [numpy.asarray(vector).tobytes() for vector in made] == expected
    matrix = Vector.stack(made[10:20])
    del made[:]
    gc.collect()
    assert numpy.asarray(matrix).tobytes() == STORED[:3840].tobytes()


def test_requeued_vectors_keep_their_values():
    first = delivered([STORED[:5], STORED[5:9]], "buffer")
    again = delivered([record["vector"] for record in first], "list")
    assert [numpy.float32(record["vector"]).tobytes() for record in again] == [
        STORED[:5].tobytes(),
        STORED[5:9].tobytes(),
    ]


@pytest.mark.parametrize("mode", ["list", "buffer"])
def test_flush_stats_and_the_with_block_work_as_in_list_mode(mode):
    recorder = Recorder()
    with NativeBatchManager(recorder, 4, NEVER, vectors=mode) as manager:
        for index in range(10):
            manager.add_object("c", {}, None, [float(index)] * 3)
        assert manager.flush(WAIT)
        stats = manager.stats()
    assert recorder.sizes == [4, 4, 2]
    assert stats == {
        "accepted": 10,
        "dropped": 0,
        "delivered": 10,
        "failed": 0,
        "left_out": 0,
        "discarded": 0,
        "batches": 3,
        "pending": 0,
        "errors_handled": 0,
    }
    assert [record["vector"][0] for record in recorder.records] == [float(i) for i in range(10)]


def test_a_vector_made_before_a_fork_is_freed_in_the_child(run_python):
    finished = run_python(
        """
        import gc, os, threading, warnings
        import tamblor_core

        warnings.filterwarnings("ignore", category=DeprecationWarning)
        arrived = threading.Event()
        kept = []
        def keep(batch):
            kept.extend(record["vector"] for record in batch)
            arrived.set()
        manager = tamblor_core.NativeBatchManager(keep, 2, 2**64 - 1, vectors="buffer")
        manager.add_object("c", {}, vector=[0.5] * 384)
        manager.add_object("c", {}, vector=[0.25] * 384)
        assert arrived.wait(30)
        made = [tamblor_core.Vector([1.5] * 384) for _ in range(100)]
        pid = os.fork()
        if pid == 0:
            total = sum(v[0] for v in kept) + made[0][0]
            del kept[:], made[:]
            gc.collect()
            again = [tamblor_core.Vector([2.0] * 384) for _ in range(100)]
            os._exit(0 if total == 2.25 and again[99][383] == 2.0 else 1)
        _, status = os.waitpid(pid, 0)
        manager.shutdown()
        del kept[:], made[:]
        print(os.waitstatus_to_exitcode(status))
        """
    )
    assert finished.returncode == 0, finished.stderr
    assert finished.stdout.decode().split() == ["0"]


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's allocator keeps freed memory resident")
def test_resident_memory_stays_flat_over_many_batches():
    row = numpy.arange(384, dtype=numpy.float32)
    held = []

    def keep_last(batch):
        # The callback keeps each batch's vectors until the next batch, as a sink that stacks
        # them would.
        held[:] = [record["vector"] for record in batch]

    manager = NativeBatchManager(keep_last, 500, NEVER, vectors="buffer")
    sent = 0

    def run_rounds(rounds):
        nonlocal sent
        for _ in range(rounds):
            for _ in range(5000):
                manager.add_object("c", {}, vector=row)
            sent += 5000
            assert manager.flush(WAIT)

    try:
        run_rounds(5)
        poll_module(lambda: True)
        before = resident_bytes()
        run_rounds(40)
        poll_module(lambda: True)
        growth = resident_bytes() - before
    finally:
        manager.shutdown()
    assert manager.stats()["delivered"] == sent
    assert growth < 16 * 1024 * 1024, f"resident memory grew by {growth} bytes"


README = pathlib.Path(__file__).resolve().parent.parent / "README.md"


@pytest.mark.skipif(not README.exists(), reason="the suite runs from a copy of tests/")
def test_the_readme_embeddings_example_prints_what_it_shows(run_python):
    section = README.read_text(encoding="utf-8").split("### Shipping embeddings\n", 1)[1]
    section = section.split("\n### ", 1)[0]
    code = re.search(r"```python\n(.*?)```", section, re.DOTALL).group(1)
    shown = re.search(r"```text\n(.*?)```", section, re.DOTALL).group(1)
    finished = run_python(code)
    assert finished.returncode == 0, finished.stderr
    assert finished.stdout.decode() == shown
