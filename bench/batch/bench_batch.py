"""How fast NativeBatchManager takes records, delivers them, and how little it costs idle.

These measurements run in one process (or the ones --only names):

* the cost of one accepted add_object call, without a vector and with a 384-element vector,
  next to its floors: the no-op method of bench/batch/floor (same calling convention, same
  four parameters, nothing done) and array.array('f', vector) for the vector's conversion;
* the records per second delivered end to end, next to the pure-Python managers a user
  would write (a queue.Queue with a worker thread, and a deque with a Condition), all fed by
  the same producer loop;
* the slowdown an idle manager causes to a CPU-bound loop on the main thread;
* the round trip of one record through flush(): add_object, then flush() until it returns;
* how much later a process with 10 idle managers exits than one without any, measured from
  the script's last line to the parent seeing the process end;
* the share of records delivered while the producing thread is CPU-bound between records
  (busy-waiting for each record's time, at a fixed rate, with the default 5 ms switch
  interval), next to a pure-Python deque batcher fed the same way;
* the processor time that 100 idle managers take while the process otherwise sleeps, and the
  resident memory one idle manager adds.

Every figure is the median of interleaved samples taken with the garbage collector off.
Needs tamblor_core and batch_floor importable (bench/batch/run.sh sets PYTHONPATH).
"""

from __future__ import annotations

import argparse
import array
import collections
import gc
import os
import queue
import statistics
import subprocess
import sys
import threading
import time
from collections.abc import Callable
from typing import Any

import batch_floor
from sampling import gc_off, interleaved, judge_targets, paired_ratio, print_figures, write_report

import tamblor_core

# add_object at most this many times the no-op floor; with a vector at most the price of
# array.array('f', vector); native at least this many times the best pure-Python delivery;
# an idle manager slows a busy main thread by less than this many per cent.
FLOOR_TARGET = 2.5
ARRAY_TARGET = 1.0
PYTHON_TARGET = 3.5
IDLE_TARGET_PERCENT = 2.0
# A process with idle managers exits at most this many milliseconds after one without.
EXIT_TARGET_MS = 20.0
# Delivered under a busy producer: at least this share of what the deque batcher delivers.
BUSY_TARGET = 0.99
# 100 idle managers: at most this many per cent of one processor.
IDLE_CPU_TARGET_PERCENT = 0.1
# One idle manager: at most this many KiB of resident memory.
IDLE_RSS_TARGET_KIB = 64.0

# Each target: the figure, the comparison it must pass, and the bound.
TARGETS = [
    ("add_object_over_floor", "<=", FLOOR_TARGET),
    ("add_object_vector384_over_array", "<=", ARRAY_TARGET),
    ("native_over_best_python", ">=", PYTHON_TARGET),
    ("idle_slowdown_percent", "<", IDLE_TARGET_PERCENT),
    ("exit_later_ms", "<=", EXIT_TARGET_MS),
    ("busy_500_at_200k_over_deque", ">=", BUSY_TARGET),
    ("busy_100_at_50k_over_deque", ">=", BUSY_TARGET),
    ("busy_100_at_100k_over_deque", ">=", BUSY_TARGET),
    ("idle_cpu_100_managers_percent", "<=", IDLE_CPU_TARGET_PERCENT),
    ("idle_manager_rss_kib", "<=", IDLE_RSS_TARGET_KIB),
]

# The figures in the order they are printed, one group per measurement.
CALL_FIGURES = [
    "add_object_ns",
    "floor_ns",
    "add_object_over_floor",
    "add_object_unconsumed_ns",
    "add_object_unconsumed_over_floor",
    "add_object_keywords_ns",
    "floor_keywords_ns",
    "add_object_keywords_over_floor",
    "add_object_vector384_ns",
    "array_f_384_ns",
    "floor_vector384_ns",
    "add_object_vector384_over_array",
]
DELIVERY_FIGURES = [
    "native_records_per_s",
    "queue_records_per_s",
    "deque_records_per_s",
    "native_over_best_python",
]
IDLE_FIGURES = ["busy_loop_alone_s", "busy_loop_idle_manager_s", "idle_slowdown_percent"]
FLUSH_FIGURES = ["flush_round_trip_us"]
EXIT_FIGURES = ["exit_no_manager_ms", "exit_idle_managers_ms", "exit_later_ms"]
# (threshold, records per second) of each busy-producer case, as the figures name them.
BUSY_CASES = [(500, 200_000), (100, 50_000), (100, 100_000)]
BUSY_FIGURES = [
    f"busy_{threshold}_at_{rate // 1000}k_{suffix}"
    for threshold, rate in BUSY_CASES
    for suffix in ("native_percent", "deque_percent", "offered_per_s", "over_deque")
]
IDLE_COST_FIGURES = ["idle_cpu_100_managers_percent", "idle_manager_rss_kib"]

COLLECTION = "Article"
PROPERTIES = {"title": "Native batching", "words": 1200, "published": True}
UUID = "12345678-1234-5678-1234-567812345678"
VECTOR = [((index * 7919) % 1000) / 997.0 for index in range(384)]

# The manager's queue holds 10000 records; a chunk stays below that, so none is dropped.
CHUNK = 5000
VECTOR_CHUNK = 1000
# Long enough that every flush in the call-cost samples is a size flush.
NEVER_MS = 60_000

THROUGHPUT_RECORDS = 1_000_000
BURST = 5000
THRESHOLD = 500
INTERVAL_MS = 100
PYTHON_QUEUE_CAPACITY = 10000

# The busy loop's length, and the slice it is timed in (see idle_cost).
IDLE_LOOP_OPS = 10_000_000
IDLE_SLICE_OPS = 250_000

WAIT_BOUND_S = 30.0
# Every timed sample starts after the same short pause: a sample that began straight after a
# sleep and one that did not would differ by the processor's wake-up from idle, not by what
# they time.
SETTLE_S = 0.002

AddObject = Callable[..., Any]


class BurstCounter:
    """A callback that counts delivered records and wakes the producer once a burst is in."""

    def __init__(self) -> None:
        self.delivered = 0
        self.expected = 0
        self.arrived = threading.Event()

    def __call__(self, batch: list[Any]) -> None:
        self.delivered += len(batch)
        if self.delivered >= self.expected:
            self.arrived.set()

    def expect(self, count: int) -> None:
        self.arrived.clear()
        self.expected = self.delivered + count

    def wait(self) -> None:
        if not self.arrived.wait(WAIT_BOUND_S):
            raise SystemExit(f"only {self.delivered} of {self.expected} records arrived")


# The parts --only can name, with the figures each prints.
PARTS = {
    "call": CALL_FIGURES,
    "delivery": DELIVERY_FIGURES,
    "idle": IDLE_FIGURES,
    "flush": FLUSH_FIGURES,
    "exit": EXIT_FIGURES,
    "busy": BUSY_FIGURES,
    "idle-cost": IDLE_COST_FIGURES,
}
NEVER = 2**64 - 1


# ---- the pure-Python managers a user would write ----


def python_record(collection: Any, properties: Any, uuid: Any, vector: Any) -> dict[str, Any]:
    if not isinstance(properties, dict):
        raise TypeError("properties must be a dict")
    floats = None if vector is None else [float(value) for value in vector]
    return {"collection": collection, "properties": properties, "uuid": uuid, "vector": floats}


class QueueBatchManager:
    """A bounded queue.Queue and a worker thread that flushes by size or by time."""

    _STOP = object()

    def __init__(
        self, callback: Callable[[list[Any]], Any], batch_threshold: int, flush_interval_ms: int
    ) -> None:
        self._callback = callback
        self._threshold = batch_threshold
        self._interval = flush_interval_ms / 1000.0
        self._queue: queue.Queue[Any] = queue.Queue(maxsize=PYTHON_QUEUE_CAPACITY)
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def add_object(
        self, collection: Any, properties: Any, uuid: Any = None, vector: Any = None
    ) -> None:
        try:
            self._queue.put_nowait(python_record(collection, properties, uuid, vector))
        except queue.Full:
            pass

    def shutdown(self) -> None:
        self._queue.put(self._STOP)
        self._thread.join()

    def _run(self) -> None:
        batch: list[Any] = []
        last_flush = time.monotonic()
        while True:
            try:
                item = self._queue.get(timeout=0.1)
            except queue.Empty:
                pass
            else:
                if item is self._STOP:
                    return
                batch.append(item)
            if len(batch) >= self._threshold or (
                batch and time.monotonic() - last_flush >= self._interval
            ):
                self._flush(batch)
                batch = []
                last_flush = time.monotonic()

    def _flush(self, batch: list[Any]) -> None:
        try:
            self._callback(batch)
        except Exception:
            pass


class DequeBatchManager:
    """A bounded deque under a Condition; the worker takes everything waiting at once."""

    def __init__(
        self, callback: Callable[[list[Any]], Any], batch_threshold: int, flush_interval_ms: int
    ) -> None:
        self._callback = callback
        self._threshold = batch_threshold
        self._interval = flush_interval_ms / 1000.0
        self._items: collections.deque[Any] = collections.deque()
        self._ready = threading.Condition()
        self._stopping = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def add_object(
        self, collection: Any, properties: Any, uuid: Any = None, vector: Any = None
    ) -> None:
        record = python_record(collection, properties, uuid, vector)
        with self._ready:
            if len(self._items) < PYTHON_QUEUE_CAPACITY:
                self._items.append(record)
                self._ready.notify()

    def shutdown(self) -> None:
        with self._ready:
            self._stopping = True
            self._ready.notify()
        self._thread.join()

    def waiting(self) -> int:
        with self._ready:
            return len(self._items)

    def _run(self) -> None:
        batch: list[Any] = []
        last_flush = time.monotonic()
        while True:
            with self._ready:
                if not self._items and not self._stopping:
                    self._ready.wait(0.1)
                if self._stopping:
                    return
                taken = list(self._items)
                self._items.clear()
            for record in taken:
                batch.append(record)
                if len(batch) >= self._threshold:
                    self._flush(batch)
                    batch = []
                    last_flush = time.monotonic()
            if batch and time.monotonic() - last_flush >= self._interval:
                self._flush(batch)
                batch = []
                last_flush = time.monotonic()

    def _flush(self, batch: list[Any]) -> None:
        try:
            self._callback(batch)
        except Exception:
            pass


# ---- the cost of one call ----


def time_chunk(add: AddObject, count: int, vector: Any) -> int:
    """Nanoseconds for `count` add calls in a row, all with the same arguments."""
    collection, properties, uuid = COLLECTION, PROPERTIES, UUID
    start = time.perf_counter_ns()
    for _ in range(count):
        add(collection, properties, uuid, vector)
    return time.perf_counter_ns() - start


def time_keyword_chunk(add: AddObject, count: int, vector: Any) -> int:
    """As time_chunk, with uuid and vector passed by keyword, the way most callers write it."""
    collection, properties, uuid = COLLECTION, PROPERTIES, UUID
    start = time.perf_counter_ns()
    for _ in range(count):
        add(collection, properties, uuid=uuid, vector=vector)
    return time.perf_counter_ns() - start


def time_array_chunk(count: int, vector: Any) -> int:
    """Nanoseconds for `count` conversions of `vector` to array('f')."""
    make = array.array
    start = time.perf_counter_ns()
    for _ in range(count):
        make("f", vector)
    return time.perf_counter_ns() - start


class NativeSink:
    """A native manager whose queue is empty again when a sample ends; records are counted."""

    def __init__(self, threshold: int) -> None:
        self.counter = BurstCounter()
        self.manager = tamblor_core.NativeBatchManager(self.counter, threshold, NEVER_MS)

    def sample(self, timed: Callable[[], int], count: int) -> int:
        self.counter.expect(count)
        elapsed = timed()
        self.counter.wait()  # outside the timed region: the worker flushes the chunk
        return elapsed

    def close(self) -> None:
        self.manager.shutdown()


class HeldSink:
    """A native manager whose worker waits inside its callback while a chunk is timed.

    The chunk then sits in the queue with no worker reading it at the same time, so the
    sample is add_object's own work and its write into the queue, without the hand-over to a
    running worker. After each sample the worker takes the chunk, flushes it and waits in its
    callback again, all outside the timed region.
    """

    def __init__(self, threshold: int) -> None:
        self._threshold = threshold
        self._entered = threading.Event()
        self._turns: queue.SimpleQueue[None] = queue.SimpleQueue()
        self.manager = tamblor_core.NativeBatchManager(self._hold, threshold, NEVER_MS)
        for _ in range(threshold):
            self.manager.add_object(COLLECTION, PROPERTIES)
        self._wait_until_held()

    def _hold(self, batch: list[Any]) -> None:
        self._entered.set()
        try:
            self._turns.get(timeout=WAIT_BOUND_S)
        except queue.Empty:
            pass

    def _wait_until_held(self) -> None:
        if not self._entered.wait(WAIT_BOUND_S):
            raise SystemExit("the held manager's worker never reached its callback")

    def sample(self, timed: Callable[[], int], count: int) -> int:
        if count != self._threshold:
            raise ValueError("a held sample must fill exactly one batch")
        elapsed = timed()
        self._entered.clear()
        self._turns.put(None)  # lets the worker go: it flushes this chunk and waits again
        self._wait_until_held()
        return elapsed

    def close(self) -> None:
        self._turns.put(None)
        self.manager.shutdown()


def call_cost(rounds: int, vector_rounds: int) -> dict[str, float]:
    """Median nanoseconds per call of each variant, and the ratios the targets are set on."""
    floor = batch_floor.NoOpManager().add_object
    plain = NativeSink(CHUNK)
    held = HeldSink(CHUNK)
    vectored = NativeSink(VECTOR_CHUNK)
    add = plain.manager.add_object
    add_held = held.manager.add_object
    add_vectored = vectored.manager.add_object
    plain_variants: dict[str, Callable[[], int]] = {
        "add_object_ns": lambda: plain.sample(lambda: time_chunk(add, CHUNK, None), CHUNK),
        "floor_ns": lambda: time_chunk(floor, CHUNK, None),
        "add_object_keywords_ns": lambda: plain.sample(
            lambda: time_keyword_chunk(add, CHUNK, None), CHUNK
        ),
        "floor_keywords_ns": lambda: time_keyword_chunk(floor, CHUNK, None),
        "add_object_unconsumed_ns": lambda: held.sample(
            lambda: time_chunk(add_held, CHUNK, None), CHUNK
        ),
    }
    vector_variants: dict[str, Callable[[], int]] = {
        "add_object_vector384_ns": lambda: vectored.sample(
            lambda: time_chunk(add_vectored, VECTOR_CHUNK, VECTOR), VECTOR_CHUNK
        ),
        "array_f_384_ns": lambda: time_array_chunk(VECTOR_CHUNK, VECTOR),
        "floor_vector384_ns": lambda: time_chunk(floor, VECTOR_CHUNK, VECTOR),
    }
    try:
        samples = per_call_samples(plain_variants, rounds, CHUNK)
        samples.update(per_call_samples(vector_variants, vector_rounds, VECTOR_CHUNK))
    finally:
        plain.close()
        held.close()
        vectored.close()
    figures = {name: statistics.median(values) for name, values in samples.items()}
    for ratio, numerator, denominator in [
        ("add_object_over_floor", "add_object_ns", "floor_ns"),
        ("add_object_unconsumed_over_floor", "add_object_unconsumed_ns", "floor_ns"),
        ("add_object_keywords_over_floor", "add_object_keywords_ns", "floor_keywords_ns"),
        ("add_object_vector384_over_array", "add_object_vector384_ns", "array_f_384_ns"),
    ]:
        figures[ratio] = paired_ratio(samples[numerator], samples[denominator])
    return figures


def per_call_samples(
    chunks: dict[str, Callable[[], int]], rounds: int, count: int
) -> dict[str, list[float]]:
    """Per-call nanoseconds of every round of chunks of `count` calls, interleaved.

    A native sample ends waiting for its flush; the pause before each sample puts every
    sample, whatever ran before it, on a processor that has just woken up alike.
    """
    variants = {name: (lambda chunk=chunk: chunk() / count) for name, chunk in chunks.items()}
    return interleaved(variants, rounds, warm_up=True, settle_s=SETTLE_S)


# ---- end-to-end delivery ----


def deliver(make_manager: Callable[[Callable[[list[Any]], Any]], Any]) -> float:
    """Records per second through one manager: THROUGHPUT_RECORDS in waited-for bursts."""
    counter = BurstCounter()
    manager = make_manager(counter)
    add = manager.add_object
    collection, properties, uuid = COLLECTION, PROPERTIES, UUID
    try:
        with gc_off():
            start = time.perf_counter_ns()
            for _ in range(THROUGHPUT_RECORDS // BURST):
                counter.expect(BURST)
                for _ in range(BURST):
                    add(collection, properties, uuid)
                counter.wait()
            elapsed = time.perf_counter_ns() - start
    finally:
        manager.shutdown()
    if counter.delivered != THROUGHPUT_RECORDS:
        raise SystemExit(f"{counter.delivered} records delivered, not {THROUGHPUT_RECORDS}")
    return THROUGHPUT_RECORDS / (elapsed / 1e9)


def throughput(repeats: int) -> dict[str, float]:
    makers: dict[str, Callable[[Callable[[list[Any]], Any]], Any]] = {
        "native_records_per_s": lambda callback: tamblor_core.NativeBatchManager(
            callback, THRESHOLD, INTERVAL_MS
        ),
        "queue_records_per_s": lambda callback: QueueBatchManager(callback, THRESHOLD, INTERVAL_MS),
        "deque_records_per_s": lambda callback: DequeBatchManager(callback, THRESHOLD, INTERVAL_MS),
    }
    samples = interleaved(
        {name: (lambda make=make: deliver(make)) for name, make in makers.items()}, repeats
    )
    figures = {name: statistics.median(values) for name, values in samples.items()}
    best_python = [
        max(pair)
        for pair in zip(samples["queue_records_per_s"], samples["deque_records_per_s"], strict=True)
    ]
    figures["native_over_best_python"] = paired_ratio(samples["native_records_per_s"], best_python)
    return figures


# ---- an idle manager next to a busy main thread ----


def busy_loop() -> int:
    """CPU-bound pure-Python work: IDLE_SLICE_OPS additions. Returns nanoseconds."""
    start = time.perf_counter_ns()
    total = 0
    for value in range(IDLE_SLICE_OPS):
        total += value
    return time.perf_counter_ns() - start


def busy_loop_alone() -> int:
    time.sleep(SETTLE_S)
    return busy_loop()


def busy_loop_beside_idle_manager() -> int:
    manager = tamblor_core.NativeBatchManager(lambda batch: None, THRESHOLD, INTERVAL_MS)
    try:
        time.sleep(SETTLE_S)  # also lets the new worker reach its idle wait
        return busy_loop()
    finally:
        manager.shutdown()


def idle_cost(pairs: int) -> dict[str, float]:
    """The busy loop alone and beside one idle manager, in adjacent pairs of short slices.

    The shared machine's speed drifts by tens of per cent within seconds, far more than the
    effect sought, so the loop runs as many short slices, the two of a pair back to back (in
    alternating order), and the slowdown is the median of the pairs' own ratios.
    """
    alone: list[float] = []
    beside: list[float] = []
    ratios: list[float] = []
    with gc_off():
        busy_loop()  # warm-up
        for pair in range(pairs):
            if pair % 2:
                with_manager = busy_loop_beside_idle_manager()
                without = busy_loop_alone()
            else:
                without = busy_loop_alone()
                with_manager = busy_loop_beside_idle_manager()
            alone.append(without)
            beside.append(with_manager)
            ratios.append(with_manager / without)
    slices_per_loop = IDLE_LOOP_OPS / IDLE_SLICE_OPS
    return {
        "busy_loop_alone_s": statistics.median(alone) * slices_per_loop / 1e9,
        "busy_loop_idle_manager_s": statistics.median(beside) * slices_per_loop / 1e9,
        "idle_slowdown_percent": 100.0 * (statistics.median(ratios) - 1.0),
    }


# ---- flush() ----


def flush_round_trip(samples: int) -> dict[str, float]:
    """Median microseconds from add_object of one record to the return of flush().

    The worker sleeps before each sample, as it does between a program's flushes: flush() has
    to wake it, it takes the interpreter lock, calls the (empty) callback and wakes the caller.
    """
    manager = tamblor_core.NativeBatchManager(lambda batch: None, NEVER, NEVER)
    add, flush = manager.add_object, manager.flush
    collection, properties, uuid = COLLECTION, PROPERTIES, UUID
    times: list[int] = []
    try:
        with gc_off():
            for sample in range(samples + 10):  # the first ten warm up
                time.sleep(SETTLE_S)
                start = time.perf_counter_ns()
                add(collection, properties, uuid)
                if not flush(WAIT_BOUND_S):
                    raise SystemExit("flush() did not hand over one record in time")
                if sample >= 10:
                    times.append(time.perf_counter_ns() - start)
    finally:
        manager.shutdown()
    return {"flush_round_trip_us": statistics.median(times) / 1e3}


# ---- exit with idle managers ----

EXIT_SCRIPT = """
import time
import tamblor_core

managers = [tamblor_core.NativeBatchManager(lambda batch: None, 500, 100) for _ in range({count})]
time.sleep(0.05)  # every worker reaches its idle wait
print(time.monotonic_ns(), flush=True)
"""


def exit_time_ns(count: int) -> int:
    """From the script's last line to the parent's wait returning, for `count` idle managers."""
    child = subprocess.Popen(
        [sys.executable, "-c", EXIT_SCRIPT.format(count=count)], stdout=subprocess.PIPE, text=True
    )
    assert child.stdout is not None
    last_line_at = int(child.stdout.readline())
    child.wait(WAIT_BOUND_S)
    ended_at = time.monotonic_ns()
    if child.returncode != 0:
        raise SystemExit(f"the exit script with {count} managers ended with {child.returncode}")
    return ended_at - last_line_at


def exit_delay(rounds: int) -> dict[str, float]:
    """Median exit times without managers and with 10 idle ones, in alternating rounds."""
    without: list[int] = []
    with_managers: list[int] = []
    for round_index in range(rounds):
        if round_index % 2:
            with_managers.append(exit_time_ns(10))
            without.append(exit_time_ns(0))
        else:
            without.append(exit_time_ns(0))
            with_managers.append(exit_time_ns(10))
    alone = statistics.median(without) / 1e6
    beside = statistics.median(with_managers) / 1e6
    return {
        "exit_no_manager_ms": alone,
        "exit_idle_managers_ms": beside,
        "exit_later_ms": beside - alone,
    }


# ---- delivery while the producing thread keeps the interpreter busy ----


def busy_producer_share(
    make_manager: Callable[..., Any], threshold: int, rate: int, seconds: float
) -> tuple[float, float]:
    """Per cent of the records offered that were delivered, and the rate actually offered.

    The producer busy-waits in Python for each record's moment, so it holds the interpreter
    lock except when the interpreter's switch interval takes it away; afterwards flush() (or,
    for the Python batcher, its shutdown after a drain) lets everything accepted arrive.
    """
    delivered = 0

    def count(batch: list[Any]) -> None:
        nonlocal delivered
        delivered += len(batch)

    manager = make_manager(count, threshold, INTERVAL_MS)
    add, clock = manager.add_object, time.perf_counter
    collection, properties, uuid = COLLECTION, PROPERTIES, UUID
    total = int(rate * seconds)
    period = 1.0 / rate
    try:
        with gc_off():
            start = clock()
            due = start
            for _ in range(total):
                while clock() < due:
                    pass
                add(collection, properties, uuid)
                due += period
            offered_per_s = total / (clock() - start)
            settle(manager)
    finally:
        manager.shutdown()
    return 100.0 * delivered / total, offered_per_s


def settle(manager: Any) -> None:
    """Waits until every record the manager accepted has reached its callback."""
    if isinstance(manager, tamblor_core.NativeBatchManager):
        if not manager.flush(WAIT_BOUND_S):
            raise SystemExit("flush() did not hand everything over in time")
        return
    deadline = time.monotonic() + WAIT_BOUND_S
    while manager.waiting() and time.monotonic() < deadline:
        time.sleep(0.01)
    time.sleep(2 * INTERVAL_MS / 1000)  # the last partial batch goes by time


def busy_delivery(seconds: float) -> dict[str, float]:
    figures: dict[str, float] = {}
    previous = sys.getswitchinterval()
    sys.setswitchinterval(0.005)
    try:
        for threshold, rate in BUSY_CASES:
            stem = f"busy_{threshold}_at_{rate // 1000}k"
            native, offered = busy_producer_share(
                tamblor_core.NativeBatchManager, threshold, rate, seconds
            )
            deque_share, _ = busy_producer_share(DequeBatchManager, threshold, rate, seconds)
            figures[f"{stem}_native_percent"] = native
            figures[f"{stem}_deque_percent"] = deque_share
            figures[f"{stem}_offered_per_s"] = offered
            figures[f"{stem}_over_deque"] = native / deque_share
    finally:
        sys.setswitchinterval(previous)
    return figures


# ---- what idle managers cost ----


def resident_kib() -> float:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 1024


def idle_managers(seconds: float, count: int = 100) -> dict[str, float]:
    """Processor time of `count` idle managers while this thread sleeps, and the resident memory
    each one adds, both measured for the whole process."""
    gc.collect()
    time.sleep(0.2)
    before_kib = resident_kib()
    managers = [
        tamblor_core.NativeBatchManager(lambda batch: None, THRESHOLD, INTERVAL_MS)
        for _ in range(count)
    ]
    try:
        time.sleep(0.3)  # every worker reaches its idle wait
        after_kib = resident_kib()
        cpu_before, wall_before = time.process_time(), time.monotonic()
        time.sleep(seconds)
        cpu = time.process_time() - cpu_before
        wall = time.monotonic() - wall_before
    finally:
        for manager in managers:
            manager.shutdown()
    return {
        "idle_cpu_100_managers_percent": 100.0 * cpu / wall,
        "idle_manager_rss_kib": (after_kib - before_kib) / count,
    }


# ---- report ----


def check_delivery_agrees() -> None:
    """The comparison means nothing unless every manager delivers the same records."""
    seen: dict[str, list[Any]] = {}
    makers = {
        "native": tamblor_core.NativeBatchManager,
        "queue": QueueBatchManager,
        "deque": DequeBatchManager,
    }
    vector = [0.5, 1.25, -2.0]
    for name, make in makers.items():
        records: list[Any] = []
        done = threading.Event()

        def collect(
            batch: list[Any], records: list[Any] = records, done: threading.Event = done
        ) -> None:
            records.extend(batch)
            if len(records) >= 2:
                done.set()

        manager = make(collect, 2, NEVER_MS)
        manager.add_object(COLLECTION, PROPERTIES, UUID)
        manager.add_object(COLLECTION, PROPERTIES, vector=vector)
        if not done.wait(WAIT_BOUND_S):
            raise SystemExit(f"the {name} manager delivered nothing")
        manager.shutdown()
        seen[name] = records
    if not seen["native"] == seen["queue"] == seen["deque"]:
        raise SystemExit(f"the managers deliver different records: {seen}")


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--json", metavar="FILE", help="also write the figures to FILE")
    parser.add_argument(
        "--rounds",
        type=int,
        default=60,
        help="interleaved rounds of the no-vector call samples (default 60)",
    )
    parser.add_argument(
        "--vector-rounds",
        type=int,
        default=30,
        help="interleaved rounds of the vector call samples (default 30)",
    )
    parser.add_argument(
        "--repeats", type=int, default=3, help="repeats of each end-to-end delivery (default 3)"
    )
    parser.add_argument(
        "--idle-pairs",
        type=int,
        default=120,
        help="pairs of busy-loop slices, alone and beside a manager (default 120)",
    )
    parser.add_argument(
        "--flush-samples",
        type=int,
        default=300,
        help="one-record flush() round trips (default 300)",
    )
    parser.add_argument(
        "--exit-rounds",
        type=int,
        default=20,
        help="processes timed at exit, with and without managers each (default 20)",
    )
    parser.add_argument(
        "--busy-seconds",
        type=float,
        default=2.0,
        help="how long the busy producer offers records in each case (default 2)",
    )
    parser.add_argument(
        "--idle-seconds",
        type=float,
        default=5.0,
        help="how long 100 idle managers are watched (default 5)",
    )
    parser.add_argument(
        "--only",
        nargs="+",
        choices=list(PARTS),
        default=list(PARTS),
        help="measure only these parts (default: all)",
    )
    options = parser.parse_args(argv)

    check_delivery_agrees()
    figures: dict[str, float] = {}

    def show(names: list[str]) -> None:
        print_figures({name: figures[name] for name in names})
        sys.stdout.flush()

    measurements: dict[str, Callable[[], dict[str, float]]] = {
        "call": lambda: call_cost(options.rounds, options.vector_rounds),
        "delivery": lambda: throughput(options.repeats),
        "idle": lambda: idle_cost(options.idle_pairs),
        "flush": lambda: flush_round_trip(options.flush_samples),
        "exit": lambda: exit_delay(options.exit_rounds),
        "busy": lambda: busy_delivery(options.busy_seconds),
        "idle-cost": lambda: idle_managers(options.idle_seconds),
    }
    for part in options.only:
        figures.update(measurements[part]())
        show(PARTS[part])

    verdicts = judge_targets(figures, TARGETS)
    if options.json:
        write_report(options.json, "batch", figures, verdicts)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
