"""Shipping embeddings: records with 384-float vectors from producer to a vector store's sink.

Two measurements, each interleaved in one process (bench/sampling.py):

- End to end: bursts of 5000 records (below the queue's capacity), each followed by waiting
  until every record has been delivered; threshold 500, interval 50 ms. The managers are
  waited for as a user who needs the whole burst delivered waits for them: with flush(), which
  hands over every record accepted before the call and returns once the callback has taken
  them. Without it, a burst that starts after the manager sat idle past the interval sends its
  first record alone by time, and its last batch, one short of the threshold, waits for the
  worker's next wake-up (up to 100 ms), which is what would be measured then. The pure-Python
  batcher has no flush: it is waited for by its deliveries. The sink does what a
  vector store's insert does first: it turns the batch's vectors into one float32 matrix. The
  contenders are a pure-Python deque batcher that keeps the numpy rows as they are (its sink:
  numpy.stack), the manager in list mode (numpy.asarray of the lists, float32) and, where the
  build has it, in buffer mode (numpy.asarray of Vector.stack, which views a batch's rows where
  they lie, and again with numpy.stack of the Vectors). Both the batcher and buffer mode are
  measured again with a sink that makes the matrix by one bytes.join of the batch's buffers.
  Figures:
  records per second, and each over the pure-Python batcher's with numpy.stack from the same
  round (and buffer mode's join over the batcher's join).
- The producer side: one add_object call's CPU time on the producing thread
  (time.thread_time), with a 384-float vector as a numpy float32 row, a numpy float64 row, an
  array('f') and a memoryview of one, next to the call without a vector; the manager drains as
  it goes (threshold 500, interval 50 ms) and its sink drops each batch. Each sample waits
  until its records are delivered, so the next starts from the steady state.

bench_vectors.py runs both and reports their figures with its own.
"""

from __future__ import annotations

import array
import collections
import statistics
import threading
import time
from collections.abc import Callable
from typing import Any

import numpy
from sampling import interleaved, paired_ratio

import tamblor_core

DIMENSIONS = 384
THRESHOLD = 500
INTERVAL_MS = 50
BURST = 5000
PRODUCER_CHUNK = 2000
WAIT_BOUND_S = 60.0
SETTLE_S = 0.002

EMBEDDING_TARGETS = [
    ("buffer_over_python", ">=", 2.5),
    ("list_over_python", ">=", 0.10),
    *(
        (f"{mode}_{kind}_over_plain", "<=", 2.0)
        for mode in ("list", "buffer")
        for kind in ("numpy_f32", "numpy_f64", "array_f", "memoryview_f")
    ),
]

ROWS32 = numpy.random.default_rng(384).standard_normal((BURST, DIMENSIONS)).astype(numpy.float32)
ROW64 = ROWS32[0].astype(numpy.float64)
ARRAY_F = array.array("f", ROWS32[0].tobytes())
PRODUCER_VECTORS: dict[str, Any] = {
    "plain": None,
    "numpy_f32": ROWS32[0],
    "numpy_f64": ROW64,
    "array_f": ARRAY_F,
    "memoryview_f": memoryview(ARRAY_F),
}
PROPERTIES = {"title": "Native batching", "words": 1200}


def has_buffer_mode() -> bool:
    try:
        tamblor_core.NativeBatchManager(print, 1, 1, vectors="buffer").shutdown()
    except TypeError:
        return False
    return True


class Delivered:
    """Counts delivered records; `wait_for` blocks until a count is reached."""

    def __init__(self) -> None:
        self.count = 0
        self._changed = threading.Condition()

    def add(self, count: int) -> None:
        with self._changed:
            self.count += count
            self._changed.notify_all()

    def wait_for(self, count: int) -> None:
        with self._changed:
            if not self._changed.wait_for(lambda: self.count >= count, WAIT_BOUND_S):
                raise SystemExit(f"only {self.count} of {count} records arrived")


# ---- the pure-Python batcher a user would write ----


class DequeBatcher:
    """A deque and a thread: the batch goes to `sink` at THRESHOLD records or every interval."""

    def __init__(self, sink: Callable[[list[dict[str, Any]]], None]) -> None:
        self._sink = sink
        self._queue: collections.deque[dict[str, Any]] = collections.deque()
        self._wake = threading.Event()
        self._stop = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def add_object(
        self, collection: Any, properties: dict[str, Any], uuid: Any = None, vector: Any = None
    ) -> None:
        self._queue.append(
            {"collection": collection, "properties": properties, "uuid": uuid, "vector": vector}
        )
        if len(self._queue) >= THRESHOLD:
            self._wake.set()

    def _run(self) -> None:
        queue = self._queue
        while not self._stop:
            self._wake.wait(INTERVAL_MS / 1000)
            self._wake.clear()
            while queue:
                batch = [queue.popleft() for _ in range(min(THRESHOLD, len(queue)))]
                self._sink(batch)

    def shutdown(self) -> None:
        self._stop = True
        self._wake.set()
        self._thread.join()


# ---- end to end ----


def stack_sink(delivered: Delivered) -> Callable[[list[dict[str, Any]]], None]:
    def sink(batch: list[dict[str, Any]]) -> None:
        matrix = numpy.stack([record["vector"] for record in batch])
        assert matrix.shape == (len(batch), DIMENSIONS)
        delivered.add(len(batch))

    return sink


def join_sink(delivered: Delivered) -> Callable[[list[dict[str, Any]]], None]:
    """The matrix made in one copy: every float32 buffer of the batch joined into one bytes."""

    def sink(batch: list[dict[str, Any]]) -> None:
        joined = b"".join([record["vector"] for record in batch])
        matrix = numpy.frombuffer(joined, dtype=numpy.float32).reshape(len(batch), -1)
        assert matrix.shape == (len(batch), DIMENSIONS)
        delivered.add(len(batch))

    return sink


def vector_stack_sink(delivered: Delivered) -> Callable[[list[dict[str, Any]]], None]:
    """Buffer mode's own way: Vector.stack views a batch's rows where they lie."""

    def sink(batch: list[dict[str, Any]]) -> None:
        vectors = [record["vector"] for record in batch]
        matrix = numpy.asarray(tamblor_core.Vector.stack(vectors))
        assert matrix.shape == (len(batch), DIMENSIONS)
        delivered.add(len(batch))

    return sink


def list_sink(delivered: Delivered) -> Callable[[list[dict[str, Any]]], None]:
    def sink(batch: list[dict[str, Any]]) -> None:
        matrix = numpy.asarray([record["vector"] for record in batch], dtype=numpy.float32)
        assert matrix.shape == (len(batch), DIMENSIONS)
        delivered.add(len(batch))

    return sink


class Contender:
    def __init__(self, make: Callable[[Delivered], Any]) -> None:
        self.delivered = Delivered()
        self.batcher = make(self.delivered)

    def burst(self) -> float:
        """Records per second over one burst and the wait for its delivery."""
        add = self.batcher.add_object
        target = self.delivered.count + BURST
        start = time.perf_counter()
        for index in range(BURST):
            add("Doc", PROPERTIES, None, ROWS32[index])
        self.wait_for_delivery()
        self.delivered.wait_for(target)
        return BURST / (time.perf_counter() - start)

    def wait_for_delivery(self) -> None:
        # The manager's documented way to have a burst's every record delivered: without it,
        # the burst's last batch, short of the threshold, waits for the worker's next wake-up.
        flush = getattr(self.batcher, "flush", None)
        if flush is not None and not flush(WAIT_BOUND_S):
            raise SystemExit("flush() timed out")

    def close(self) -> None:
        self.batcher.shutdown()


def stack_alone() -> Callable[[], float]:
    """The buffer-mode sink's own work with no batcher around it: numpy.stack of the Vectors
    of each of a burst's batches, made once; records/s. Buffer mode with that sink cannot go
    faster than this."""
    vectors = [tamblor_core.Vector(row) for row in ROWS32]
    batches = [vectors[start : start + THRESHOLD] for start in range(0, BURST, THRESHOLD)]

    def burst() -> float:
        start = time.perf_counter()
        for batch in batches:
            matrix = numpy.stack(batch)
            assert matrix.shape == (len(batch), DIMENSIONS)
        return BURST / (time.perf_counter() - start)

    return burst


def burst_samples(
    makers: dict[str, Callable[[Delivered], Any]],
    rounds: int,
    alongside: dict[str, Callable[[], float]] | None = None,
) -> dict[str, list[float]]:
    """Records per second of each contender's bursts, the contenders interleaved; the samplers
    `alongside` run in the same rounds."""
    contenders = {name: Contender(make) for name, make in makers.items()}
    try:
        return interleaved(
            {name: contender.burst for name, contender in contenders.items()} | (alongside or {}),
            rounds,
            warm_up=True,
            settle_s=SETTLE_S,
        )
    finally:
        for contender in contenders.values():
            contender.close()


def records_per_s_over_python(samples: dict[str, list[float]]) -> dict[str, float]:
    """Each contender's median records/s, and each one's over the batcher's ("python")."""
    figures = {f"{name}_records_per_s": statistics.median(v) for name, v in samples.items()}
    for name in samples:
        if name != "python":
            figures[f"{name}_over_python"] = paired_ratio(samples[name], samples["python"])
    return figures


def end_to_end(rounds: int, buffer_mode: bool) -> dict[str, float]:
    makers: dict[str, Callable[[Delivered], Any]] = {
        "python": lambda delivered: DequeBatcher(stack_sink(delivered)),
        "list": lambda delivered: tamblor_core.NativeBatchManager(
            list_sink(delivered), THRESHOLD, INTERVAL_MS
        ),
    }
    if buffer_mode:
        makers["buffer"] = lambda delivered: tamblor_core.NativeBatchManager(
            vector_stack_sink(delivered), THRESHOLD, INTERVAL_MS, vectors="buffer"
        )
        makers["buffer_numpy_stack"] = lambda delivered: tamblor_core.NativeBatchManager(
            stack_sink(delivered), THRESHOLD, INTERVAL_MS, vectors="buffer"
        )
        # The same two ways with the matrix made by one bytes.join: numpy.stack turns every
        # row into an array first, which for anything but an ndarray costs more than the rest
        # of the record's trip. The batcher's float32 rows are buffers too, so it gets the same
        # sink, and the comparison stays like for like.
        makers["buffer_join"] = lambda delivered: tamblor_core.NativeBatchManager(
            join_sink(delivered), THRESHOLD, INTERVAL_MS, vectors="buffer"
        )
        makers["python_join"] = lambda delivered: DequeBatcher(join_sink(delivered))
    alongside = {"stack_alone": stack_alone()} if buffer_mode else {}
    samples = burst_samples(makers, rounds, alongside)
    figures = records_per_s_over_python(samples)
    if "buffer_join" in samples:
        figures["buffer_join_over_python_join"] = paired_ratio(
            samples["buffer_join"], samples["python_join"]
        )
    return figures


# ---- the producer side ----


class ProducerSink:
    def __init__(self, mode: str, module: Any = tamblor_core) -> None:
        self.delivered = Delivered()
        keywords = {"vectors": mode} if mode != "list" else {}
        self.manager = module.NativeBatchManager(
            lambda batch: self.delivered.add(len(batch)), THRESHOLD, INTERVAL_MS, **keywords
        )
        self.sent = 0

    def sample(self, vector: Any) -> float:
        """The producing thread's CPU nanoseconds per call over one chunk."""
        add = self.manager.add_object
        properties = PROPERTIES
        start = time.thread_time_ns()
        for _ in range(PRODUCER_CHUNK):
            add("Doc", properties, None, vector)
        elapsed = time.thread_time_ns() - start
        self.sent += PRODUCER_CHUNK
        self.delivered.wait_for(self.sent)
        return elapsed / PRODUCER_CHUNK

    def close(self) -> None:
        self.manager.shutdown()


def producer_figures(sinks: dict[str, ProducerSink], rounds: int) -> dict[str, float]:
    """Every kind of vector through every sink, interleaved: each call's CPU time, and each
    kind's over the same sink's call without a vector. A sink's name prefixes its figures."""
    try:
        variants = {
            f"{name}_{kind}": (lambda sink=sink, vector=vector: sink.sample(vector))
            for name, sink in sinks.items()
            for kind, vector in PRODUCER_VECTORS.items()
        }
        samples = interleaved(variants, rounds, warm_up=True, settle_s=SETTLE_S)
    finally:
        for sink in sinks.values():
            sink.close()
    figures = {f"{name}_cpu_ns": statistics.median(v) for name, v in samples.items()}
    for name in sinks:
        for kind in PRODUCER_VECTORS:
            if kind != "plain":
                figures[f"{name}_{kind}_over_plain"] = paired_ratio(
                    samples[f"{name}_{kind}"], samples[f"{name}_plain"]
                )
    return figures


def producer_side(rounds: int, buffer_mode: bool) -> dict[str, float]:
    modes = ["list", "buffer"] if buffer_mode else ["list"]
    return producer_figures({mode: ProducerSink(mode) for mode in modes}, rounds)
