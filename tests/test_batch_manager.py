"""NativeBatchManager at work: what a flush hands over and when, the callback's diagnostics,
shutdown, back-pressure, destruction and the release of what the worker lets go."""

import array
import decimal
import fractions
import gc
import itertools
import math
import struct
import sys
import threading
import time
import weakref

import pytest
from batch_helpers import (
    NEVER,
    SEVERAL_CYCLES,
    WAIT,
    Call,
    Gate,
    Recorder,
    managers_shut_down_afterwards,
    poll_module,
    thread_exists,
)
from support import Tracked, is_internal_fault

import tamblor_core
from tamblor_core import NativeBatchManager, mask_and_serialize

JOIN_FAULT = "failed to join thread: Resource deadlock avoided (os error 35)"


pytestmark = pytest.mark.usefixtures("hang_guarded")


@pytest.fixture
def start():
    """Makes managers and shuts every one down when the test ends, passed or failed."""
    yield from managers_shut_down_afterwards()


def single(value):
    return struct.unpack("f", struct.pack("f", value))[0]


# ---- the payload ----


def test_each_record_is_a_plain_dict_of_the_given_objects(start):
    recorder = Recorder()
    manager = start(recorder, 3, NEVER)
    collection, properties, uuid = Tracked(), {"k": "v"}, Tracked()
    manager.add_object(collection, properties, uuid, [1.5])
    manager.add_object("second", {})
    manager.add_object("third", {}, vector=[])
    assert recorder.wait_for_batches(1)
    [batch] = recorder.batches
    assert type(batch) is list
    assert len(batch) == 3
    for record in batch:
        assert type(record) is dict
        assert list(record) == ["collection", "properties", "uuid", "vector"]
    first = batch[0]
    assert first["collection"] is collection
    assert first["properties"] is properties
    assert first["uuid"] is uuid
    assert first["vector"] == [1.5]
    assert batch[1] == {"collection": "second", "properties": {}, "uuid": None, "vector": None}
    assert batch[2]["vector"] == []


@pytest.mark.parametrize("vectors", ["list", "buffer"])
def test_each_record_of_a_batch_holds_its_own_collection_object(start, vectors):
    # Runs of one collection object, alternations, and collections of equal text that are
    # different objects: every record must hold the very object it was given, whatever the
    # records before it held.
    first, second = "orders", "".join(["ord", "ers"])
    assert first == second and first is not second
    other = Tracked()
    sequence = [first, first, first, second, first, second, second, other, other, first, None]
    recorder = Recorder()
    manager = start(recorder, len(sequence), NEVER, vectors=vectors)
    for index, collection in enumerate(sequence):
        manager.add_object(collection, {"i": index}, vector=[float(index)])
    assert recorder.wait_for_batches(1)
    [batch] = recorder.batches
    for index, (record, collection) in enumerate(zip(batch, sequence, strict=True)):
        assert list(record) == ["collection", "properties", "uuid", "vector"]
        assert record["collection"] is collection
        assert record["properties"] == {"i": index}
        assert record["uuid"] is None
        assert list(record["vector"]) == [float(index)]


def test_properties_changed_after_add_object_show_in_the_flush(start):
    recorder = Recorder()
    manager = start(recorder, 2, NEVER)
    properties = {"state": "queued"}
    manager.add_object("c", properties)
    # The record waits in the batch until the second one arrives.
    properties["state"] = "changed"
    properties["added"] = True
    manager.add_object("d", {})
    assert recorder.wait_for_batches(1)
    assert recorder.batches[0][0]["properties"] is properties
    assert properties == {"state": "changed", "added": True}


@pytest.mark.parametrize(
    ("arguments", "keywords"),
    [((), {}), ((None, None), {}), ((), {"uuid": None, "vector": None}), ((None,), {})],
    ids=["absent", "positional-none", "keyword-none", "uuid-none-only"],
)
def test_none_for_uuid_and_vector_is_the_same_as_leaving_them_out(start, arguments, keywords):
    recorder = Recorder()
    manager = start(recorder, 1, NEVER)
    manager.add_object("c", {}, *arguments, **keywords)
    assert recorder.wait_for_records(1)
    assert recorder.records[0]["uuid"] is None
    assert recorder.records[0]["vector"] is None


@pytest.mark.parametrize(
    ("vector", "expected"),
    [
        ([], []),
        ((), []),
        ((1, 2), [1.0, 2.0]),
        ([0.1], [single(0.1)]),
        ([1e40, -1e40], [math.inf, -math.inf]),
        ([1e-50, -0.0], [0.0, -0.0]),
        ([3.4028234663852886e38], [3.4028234663852886e38]),
        ([True, fractions.Fraction(1, 4), decimal.Decimal("0.5")], [1.0, 0.25, 0.5]),
        (range(3), [0.0, 1.0, 2.0]),
        (array.array("d", [2.5, 1 / 3]), [2.5, single(1 / 3)]),
        (b"\x01\x02", [1.0, 2.0]),
    ],
    ids=[
        "empty-list",
        "empty-tuple",
        "int-tuple",
        "single-precision",
        "infinities",
        "underflow-and-signed-zero",
        "largest-single",
        "number-types",
        "range",
        "array",
        "bytes",
    ],
)
def test_vector_arrives_as_a_list_of_single_precision_values(start, vector, expected):
    recorder = Recorder()
    manager = start(recorder, 1, NEVER)
    manager.add_object("c", {}, None, vector)
    assert recorder.wait_for_records(1)
    delivered = recorder.records[0]["vector"]
    assert type(delivered) is list
    assert all(type(value) is float for value in delivered)
    assert delivered == expected
    assert [math.copysign(1.0, value) for value in delivered] == [
        math.copysign(1.0, value) for value in expected
    ]


def test_single_precision_differs_from_the_double_given(start):
    recorder = Recorder()
    manager = start(recorder, 1, NEVER)
    manager.add_object("c", {}, None, [0.1, math.nan])
    assert recorder.wait_for_records(1)
    tenth, not_a_number = recorder.records[0]["vector"]
    assert tenth == struct.unpack("f", struct.pack("f", 0.1))[0]
    assert tenth != 0.1
    assert math.isnan(not_a_number)


def test_records_from_one_thread_keep_their_order(start):
    recorder = Recorder()
    manager = start(recorder, 7, 20)
    for index in range(1000):
        manager.add_object(index, {})
    assert recorder.wait_for_records(1000)
    assert recorder.collections == list(range(1000))


def test_records_from_many_threads_all_arrive_each_thread_in_order(start):
    recorder = Recorder()
    manager = start(recorder, 64, 20)
    per_thread = 500

    def produce(name):
        for index in range(per_thread):
            manager.add_object((name, index), {})

    producers = [threading.Thread(target=produce, args=(name,)) for name in range(4)]
    for producer in producers:
        producer.start()
    for producer in producers:
        producer.join(WAIT)
    assert recorder.wait_for_records(4 * per_thread)
    collections = recorder.collections
    assert len(collections) == 4 * per_thread
    for name in range(4):
        assert [index for owner, index in collections if owner == name] == list(range(per_thread))


def test_the_callback_runs_on_one_worker_thread(start):
    recorder = Recorder()
    manager = start(recorder, 1, NEVER)
    for index in range(5):
        manager.add_object(index, {})
    assert recorder.wait_for_batches(5)
    assert len(recorder.thread_ids) == 1
    assert recorder.thread_ids != {threading.get_native_id()}


def test_a_callback_that_changes_the_records_it_receives():
    # The properties are the very dict each caller gave: a change shows there. Everything
    # else in a record is made for that batch, so no change reaches a later record.
    shared = {"kept": 1}
    seen = []
    done = threading.Semaphore(0)

    def callback(batch):
        for record in batch:
            seen.append((sorted(record), list(record["vector"]), dict(record["properties"])))
            record["properties"].clear()
            record["properties"]["touched"] = len(seen)
            record["vector"].append(99.0)
            record["collection"] = None
            del record["uuid"]
        batch.clear()
        done.release()

    manager = NativeBatchManager(callback, 1, 0)
    for index in range(20):
        manager.add_object(index, shared, str(index), [float(index)])
    for _ in range(20):
        assert done.acquire(timeout=WAIT)
    manager.shutdown()
    assert [keys for keys, _, _ in seen] == [["collection", "properties", "uuid", "vector"]] * 20
    assert [vector for _, vector, _ in seen] == [[float(index)] for index in range(20)]
    assert seen[0][2] == {"kept": 1}
    assert all(
        properties == {"touched": index} for index, (_, _, properties) in enumerate(seen[1:], 1)
    )
    assert shared == {"touched": 20}


def test_a_callback_that_changes_the_properties_while_callers_still_add_them():
    shared = {"n": 0}
    finished = threading.Event()

    def callback(batch):
        for record in batch:
            properties = record["properties"]
            properties["n"] = properties.get("n", 0) + 1
            if len(properties) > 50:
                properties.clear()
            properties[len(properties)] = mask_and_serialize(properties, ["n"])

    manager = NativeBatchManager(callback, 3, 0)

    def add():
        for index in range(500):
            manager.add_object(index, shared)
            if len(shared) > 10:
                shared.pop(next(iter(shared)), None)
        finished.set()

    producer = threading.Thread(target=add)
    producer.start()
    producer.join(WAIT)
    assert finished.is_set()
    manager.shutdown()


class Untouchable:
    """Any use of it raises: the module must pass it through untouched."""

    def _refuse(self, *args):
        raise AssertionError("the module used the object")

    __hash__ = __eq__ = __str__ = __repr__ = __bool__ = __len__ = __iter__ = _refuse


def test_collection_uuid_and_property_values_pass_through_untouched():
    recorder = Recorder()
    manager = NativeBatchManager(recorder, 1, 0)
    collection, uuid, value = Untouchable(), Untouchable(), Untouchable()
    manager.add_object(collection, {"v": value}, uuid)
    assert recorder.wait_for_records(1)
    manager.shutdown()
    [record] = recorder.records
    assert record["collection"] is collection
    assert record["uuid"] is uuid
    assert record["properties"]["v"] is value


# ---- when a flush happens ----


@pytest.mark.parametrize(
    ("threshold", "count", "sizes"),
    [(3, 9, [3, 3, 3]), (1, 4, [1, 1, 1, 1]), (True, 3, [1, 1, 1]), (4, 10, [4, 4])],
    ids=["three", "one", "true-is-one", "remainder-waits"],
)
def test_a_full_batch_flushes_at_once(threshold, count, sizes):
    recorder = Recorder()
    manager = NativeBatchManager(recorder, threshold, NEVER)
    for index in range(count):
        manager.add_object(index, {})
    assert recorder.wait_for_batches(len(sizes))
    time.sleep(SEVERAL_CYCLES)  # a remainder must still be waiting after several wake-ups
    manager.shutdown()
    assert recorder.sizes == sizes
    assert recorder.collections == list(range(sum(sizes)))


def test_a_manager_that_never_reaches_either_bound_never_flushes():
    recorder = Recorder()
    manager = NativeBatchManager(recorder, NEVER, NEVER)
    for index in range(100):
        manager.add_object(index, {})
    time.sleep(SEVERAL_CYCLES)
    manager.shutdown()
    assert recorder.batches == []


def test_the_interval_counts_from_the_start_then_from_the_last_flush(start):
    interval = 0.15
    recorder = Recorder()
    started = time.monotonic()
    manager = start(recorder, NEVER, int(interval * 1000))
    manager.add_object("first", {})
    manager.add_object("second", {})
    assert recorder.wait_for_records(2)
    manager.add_object("third", {})
    assert recorder.wait_for_records(3)
    assert recorder.collections == ["first", "second", "third"]
    assert recorder.times[0] - started >= interval
    assert recorder.times[-1] - recorder.times[0] >= interval


def test_an_interval_of_zero_flushes_each_record_as_it_arrives(start):
    recorder = Recorder()
    manager = start(recorder, NEVER, 0)
    for index in range(50):
        manager.add_object(index, {})
    assert recorder.wait_for_records(50)
    assert set(recorder.sizes) == {1}
    assert recorder.collections == list(range(50))


def test_a_threshold_of_zero_flushes_every_cycle_even_when_idle(start):
    recorder = Recorder()
    start(recorder, 0, NEVER)
    assert recorder.wait_for_batches(4)
    assert recorder.batches[:4] == [[], [], [], []]
    # Idle, the worker wakes once per 100 ms period, not faster.
    gaps = [later - earlier for earlier, later in itertools.pairwise(recorder.times[:4])]
    assert min(gaps) >= 0.099


def test_a_threshold_of_zero_hands_over_each_record_alone(start):
    recorder = Recorder()
    manager = start(recorder, 0, NEVER)
    for index in range(20):
        manager.add_object(index, {})
    assert recorder.wait_for_records(20)
    assert set(recorder.sizes) <= {0, 1}
    assert recorder.collections == list(range(20))


def wait_until_asleep(native_id, bound=WAIT):
    """Polls until the thread is asleep (state S) in two looks in a row: parked, not between
    a wake-up and its next sleep."""
    deadline = time.monotonic() + bound
    asleep = 0
    while asleep < 2 and time.monotonic() < deadline:
        with open(f"/proc/self/task/{native_id}/stat") as stat:
            state = stat.read().rpartition(")")[2].split()[0]
        asleep = asleep + 1 if state == "S" else 0
        time.sleep(0.005)
    return asleep == 2


@pytest.mark.parametrize(
    ("threshold", "interval"), [(1, NEVER), (NEVER, 20)], ids=["by-size", "by-time"]
)
def test_single_records_reach_a_sleeping_worker(start, threshold, interval):
    # An idle worker with an empty batch sleeps with no deadline at all: every record must
    # still wake it, and one that waits for its interval must still be flushed by time. Each
    # record is offered only once the worker sleeps again, so no wake-up may be lost between
    # the producer's offer and the worker's last look before it sleeps.
    recorder = Recorder()
    manager = start(recorder, threshold, interval)
    manager.add_object("first", {})
    assert recorder.wait_for_records(1)
    [worker] = recorder.thread_ids
    for index in range(40):
        assert wait_until_asleep(worker)
        manager.add_object(index, {})
        assert recorder.wait_for_records(index + 2), f"record {index} never arrived"
    assert recorder.collections == ["first", *range(40)]


def voluntary_switches(native_id):
    with open(f"/proc/self/task/{native_id}/status") as status:
        for line in status:
            if line.startswith("voluntary_ctxt_switches:"):
                return int(line.split()[1])
    raise AssertionError("no voluntary_ctxt_switches line")


def test_an_idle_worker_with_an_empty_batch_never_wakes(start):
    recorder = Recorder()
    manager = start(recorder, 1, 100)
    manager.add_object("first", {})
    assert recorder.wait_for_records(1)
    [worker] = recorder.thread_ids
    assert wait_until_asleep(worker)
    before = voluntary_switches(worker)
    time.sleep(SEVERAL_CYCLES)  # several of the wake-ups a batch with records would have
    assert voluntary_switches(worker) == before


def test_batches_keep_their_size_while_a_busy_thread_holds_the_lock(start):
    # The worker goes on flushing the batches that wait while it holds the lock; each is
    # still exactly as the size rule makes it, in order, and every record is accounted for.
    recorder = Recorder()
    manager = start(recorder, 100, NEVER)
    switch_interval = sys.getswitchinterval()
    sys.setswitchinterval(0.005)
    try:
        clock = time.perf_counter
        due = clock()
        for index in range(20_000):
            while clock() < due:  # CPU-bound between records, as a busy producer is
                pass
            manager.add_object(index, {})
            due += 1e-5
    finally:
        sys.setswitchinterval(switch_interval)
    assert manager.flush(timeout=WAIT)
    stats = manager.stats()
    assert stats["accepted"] + stats["dropped"] == 20_000
    assert stats["delivered"] == stats["accepted"]
    sizes = recorder.sizes
    assert set(sizes[:-1]) <= {100} and 0 < sizes[-1] <= 100
    collections = recorder.collections
    assert collections == sorted(collections)


# ---- the callback ----


def test_the_worker_goes_on_after_a_failing_callback(start):
    delivered = []
    arrived = threading.Condition()

    def callback(batch):
        with arrived:
            delivered.extend(record["collection"] for record in batch)
            arrived.notify_all()
        if batch[0]["collection"] % 2 == 0:
            raise ValueError("even batches fail")

    manager = start(callback, 1, NEVER)
    for index in range(6):
        manager.add_object(index, {})
    with arrived:
        assert arrived.wait_for(lambda: len(delivered) == 6, WAIT)
    assert delivered == list(range(6))


def test_the_callbacks_return_value_is_ignored_and_released(start):
    returned = []
    recorder = Recorder()

    def callback(batch):
        recorder(batch)
        result = Tracked()
        returned.append(weakref.ref(result))
        return result

    manager = start(callback, 1, NEVER)
    manager.add_object("first", {})
    manager.add_object("second", {})
    assert recorder.wait_for_batches(2)
    assert poll_module(lambda: all(ref() is None for ref in returned))


def test_the_callback_may_use_the_module_and_its_own_manager(start):
    recorder = Recorder()
    holder = []

    def callback(batch):
        recorder(batch)
        index = batch[0]["collection"]
        masked = tamblor_core.mask_and_serialize({"password": index}, ["password"])
        assert masked == {"password": "[MASKED]"}
        if index < 4:
            assert holder[0].add_object(index + 1, {}) is None

    manager = start(callback, 1, NEVER)
    holder.append(manager)
    manager.add_object(0, {})
    assert recorder.wait_for_records(5)
    assert recorder.collections == [0, 1, 2, 3, 4]
    holder.clear()


# ---- diagnostic lines on file descriptor 2 ----

DIAGNOSTIC_PREFIX = "[NativeCore] \u26a0\ufe0f Flush failed: "

RAISING_CHILD = """
import threading
import tamblor_core

class Outer:
    class Inner(Exception):
        pass

    class Unprintable(Exception):
        def __str__(self):
            raise RuntimeError("no text")

class Unprintable(Exception):
    def __str__(self):
        raise RuntimeError("no text")

class NotText(Exception):
    def __str__(self):
        return 5

calls = threading.Semaphore(0)

def callback(batch):
    calls.release()
    raise {raised}

manager = tamblor_core.NativeBatchManager(callback, 1, 2**64 - 1)
for index in range(3):
    manager.add_object(index, {{}})
for index in range(3):
    assert calls.acquire(timeout=30)
# The last flush writes its line before the worker can end.
manager.shutdown()
"""


@pytest.mark.parametrize(
    ("raised", "text"),
    [
        ('ValueError("boom")', "ValueError: boom"),
        ("ValueError()", "ValueError: "),
        ('Outer.Inner("nested")', "Outer.Inner: nested"),
        ("Unprintable()", "Unprintable: <exception str() failed>"),
        ("Outer.Unprintable()", "Outer.Unprintable: <exception str() failed>"),
        ("NotText()", "NotText: <exception str() failed>"),
        ('KeyError("key")', "KeyError: 'key'"),
        ('RuntimeError("naïve ☃ 日本")', "RuntimeError: naïve ☃ 日本"),
        ('RuntimeError("a\\ud800b")', "RuntimeError: a\ufffd\ufffd\ufffdb"),
        ('RuntimeError("two\\nlines")', "RuntimeError: two\nlines"),
        ("KeyboardInterrupt()", "KeyboardInterrupt: "),
        ("SystemExit(3)", "SystemExit: 3"),
    ],
    ids=[
        "message",
        "empty-message",
        "nested-class",
        "str-raises",
        "nested-str-raises",
        "str-not-text",
        "key-error",
        "non-ascii",
        "lone-surrogate",
        "newline",
        "keyboard-interrupt",
        "system-exit",
    ],
)
def test_a_raising_callback_writes_one_line_per_flush(run_python, raised, text):
    finished = run_python(RAISING_CHILD.format(raised=raised))
    line = (DIAGNOSTIC_PREFIX + text + "\n").encode("utf-8")
    assert (finished.returncode, finished.stdout) == (0, b""), finished.stderr
    assert finished.stderr == line * 3


def test_the_diagnostic_line_bytes(run_python):
    finished = run_python(RAISING_CHILD.format(raised='ValueError("boom")'))
    assert finished.returncode == 0, finished.stderr
    assert finished.stderr.split(b"\n")[0] == (
        b"[NativeCore] \xe2\x9a\xa0\xef\xb8\x8f Flush failed: ValueError: boom"
    )


NOT_CALLABLE_CHILD = """
import time
import weakref
import tamblor_core

class Record:
    pass

released = []
manager = tamblor_core.NativeBatchManager({callback}, 1, 2**64 - 1)
for index in range(3):
    record = Record()
    weakref.finalize(record, released.append, index)
    manager.add_object(record, {{}})
del record
# A record is let go only after its flush has written its line.
deadline = time.monotonic() + 30
while len(released) < 3 and time.monotonic() < deadline:
    tamblor_core.mask_and_serialize(0, [])
    time.sleep(0.005)
assert sorted(released) == [0, 1, 2], released
manager.shutdown()
"""


@pytest.mark.parametrize("callback", ["5", "None", "'text'"])
def test_a_callback_that_cannot_be_called_fails_each_flush(run_python, callback):
    finished = run_python(NOT_CALLABLE_CHILD.format(callback=callback))
    type_name = type(eval(callback)).__name__
    line = f"{DIAGNOSTIC_PREFIX}TypeError: '{type_name}' object is not callable\n"
    assert (finished.returncode, finished.stdout) == (0, b""), finished.stderr
    assert finished.stderr == line.encode("utf-8") * 3


def test_the_line_bypasses_sys_stderr(run_python):
    script = RAISING_CHILD.format(raised='ValueError("boom")').replace(
        "import threading", "import io, sys, threading\nsys.stderr = io.StringIO()", 1
    )
    finished = run_python(script)
    assert finished.returncode == 0
    assert finished.stderr == (DIAGNOSTIC_PREFIX + "ValueError: boom\n").encode("utf-8") * 3


# ---- shutdown ----


def test_shutdown_drops_what_waits_and_releases_it_before_returning():
    recorder = Recorder()
    manager = NativeBatchManager(recorder, NEVER, NEVER)
    pending = [Tracked() for _ in range(20)]
    baseline = [sys.getrefcount(record) for record in pending]
    for record in pending:
        manager.add_object(record, {"of": record}, record)
    del record
    assert manager.shutdown() is None
    # Records the worker never took stay in the queue, alive, until the manager goes.
    del manager
    assert [sys.getrefcount(record) for record in pending] == baseline
    assert recorder.batches == []


def test_shutdown_drops_records_queued_behind_a_running_callback():
    gate = Gate()
    manager = NativeBatchManager(gate, 1, NEVER)
    manager.add_object("running", {})
    assert gate.entered.wait(WAIT)
    queued = [Tracked() for _ in range(50)]
    baseline = [sys.getrefcount(record) for record in queued]
    for record in queued:
        manager.add_object(record, {})
    del record
    closer = Call(manager.shutdown)
    closer.start()
    closer.join(SEVERAL_CYCLES)
    assert closer.is_alive()
    gate.opened.set()
    closer.join(WAIT)
    assert not closer.is_alive()
    assert (closer.result, closer.error) == (None, None)
    assert [record["collection"] for record in gate.records] == ["running"]
    del manager, closer
    assert [sys.getrefcount(record) for record in queued] == baseline


def test_a_second_shutdown_returns_at_once():
    manager = NativeBatchManager(Recorder(), 1, NEVER)
    assert manager.shutdown() is None
    assert manager.shutdown() is None


@pytest.mark.parametrize("closers", [1, 2, 3])
def test_shutdown_during_the_callback_returns_only_after_it(closers):
    gate = Gate()
    manager = NativeBatchManager(gate, 1, NEVER)
    manager.add_object("c", {})
    assert gate.entered.wait(WAIT)
    calls = [Call(lambda: (manager.shutdown(), gate.returned.is_set())) for _ in range(closers)]
    for call in calls:
        call.start()
    for call in calls:
        call.join(SEVERAL_CYCLES / closers)
    assert all(call.is_alive() for call in calls)
    gate.opened.set()
    for call in calls:
        call.join(WAIT)
        assert not call.is_alive()
        assert (call.result, call.error) == ((None, True), None)


def test_add_object_after_shutdown_releases_the_record_at_once():
    manager = NativeBatchManager(Recorder(), 1, NEVER)
    manager.shutdown()
    collection, properties, uuid = Tracked(), {}, Tracked()
    baseline = [sys.getrefcount(item) for item in (collection, properties, uuid)]
    assert manager.add_object(collection, properties, uuid, [1.0]) is None
    assert [sys.getrefcount(item) for item in (collection, properties, uuid)] == baseline


def shutdown_from_callback(holder, faults):
    try:
        holder[0].shutdown()
    except BaseException as fault:
        faults.append(fault)


def test_shutdown_inside_the_callback_is_the_join_fault_and_stops_the_worker():
    faults = []
    holder = []
    recorder = Recorder()

    def callback(batch):
        recorder(batch)
        shutdown_from_callback(holder, faults)

    manager = NativeBatchManager(callback, 1, NEVER)
    holder.append(manager)
    manager.add_object("first", {})
    assert recorder.wait_for_batches(1)
    manager.add_object("after", {})
    assert manager.shutdown() is None
    holder.clear()
    [fault] = faults
    assert is_internal_fault(fault)
    assert str(fault) == JOIN_FAULT
    assert recorder.collections == ["first"]


def test_shutdown_inside_the_callback_while_another_thread_joins_faults_at_once():
    faults = []
    holder = []
    entered, go, returned = threading.Event(), threading.Event(), threading.Event()

    def callback(batch):
        entered.set()
        go.wait(WAIT)
        shutdown_from_callback(holder, faults)
        returned.set()

    manager = NativeBatchManager(callback, 1, NEVER)
    holder.append(manager)
    manager.add_object("c", {})
    assert entered.wait(WAIT)
    closer = Call(lambda: (manager.shutdown(), returned.is_set()))
    closer.start()
    closer.join(SEVERAL_CYCLES)
    assert closer.is_alive()
    go.set()
    closer.join(WAIT)
    assert not closer.is_alive()
    assert (closer.result, closer.error) == ((None, True), None)
    assert [str(fault) for fault in faults] == [JOIN_FAULT]
    holder.clear()


def test_after_the_join_fault_no_later_shutdown_joins_the_worker():
    # The refused join took the handle out, so a later shutdown() has nothing to wait for
    # and returns while the callback still runs; the worker stops on its own afterwards.
    faults = []
    holder = []
    faulted, opened = threading.Event(), threading.Event()

    def callback(batch):
        shutdown_from_callback(holder, faults)
        faulted.set()
        opened.wait(WAIT)

    manager = NativeBatchManager(callback, 1, NEVER)
    holder.append(manager)
    manager.add_object("c", {})
    assert faulted.wait(WAIT)
    try:
        closer = Call(manager.shutdown)
        closer.start()
        closer.join(WAIT)
        assert not closer.is_alive()
        assert (closer.result, closer.error) == (None, None)
        assert not opened.is_set()
    finally:
        opened.set()
    assert [str(fault) for fault in faults] == [JOIN_FAULT]
    holder.clear()


@pytest.mark.parametrize("other_state", ["running", "shut-down"])
def test_shutdown_of_another_manager_from_a_callback_is_no_fault(other_state):
    # A joined worker's thread id goes to the next thread made, here the second manager's
    # worker; that must not make the first manager take it for its own.
    other = NativeBatchManager(Recorder(), 1, NEVER)
    if other_state == "shut-down":
        other.shutdown()
    outcomes = []
    done = threading.Event()

    def callback(batch):
        try:
            outcomes.append(other.shutdown())
        except BaseException as fault:
            outcomes.append(fault)
        done.set()

    manager = NativeBatchManager(callback, 1, NEVER)
    try:
        manager.add_object("c", {})
        assert done.wait(WAIT)
    finally:
        manager.shutdown()
    assert outcomes == [None]


def test_shutdown_and_flush_of_each_other_from_two_callbacks_do_not_deadlock():
    # A's callback shuts B down while B's callback flushes A: whichever of the two waits comes
    # second would close a cycle of workers waiting for each other, so it does not start: a
    # flush answers False at once, a shutdown() sends its stop message and then refuses to
    # join, as from the worker's own callback.
    outcomes = {}
    done = {"a": threading.Event(), "b": threading.Event()}
    managers = {}

    def shut_b_down(batch):
        if batch[0]["collection"] == "from-b":
            try:
                outcomes["shutdown"] = managers["b"].shutdown()
            except BaseException as fault:
                outcomes["shutdown"] = str(fault)
            done["a"].set()

    def flush_a(batch):
        managers["a"].add_object("from-b", {})
        outcomes["flush"] = managers["a"].flush(timeout=2 * WAIT)
        done["b"].set()

    managers["a"] = NativeBatchManager(shut_b_down, 1, NEVER)
    managers["b"] = NativeBatchManager(flush_a, 1, NEVER)
    try:
        managers["b"].add_object("go", {})
        assert done["a"].wait(WAIT)
        assert done["b"].wait(WAIT)
    finally:
        for manager in managers.values():
            manager.shutdown()
    assert outcomes in ({"shutdown": None, "flush": False}, {"shutdown": JOIN_FAULT, "flush": True})
    assert managers["b"].stats()["pending"] == 0
    managers.clear()


def test_only_the_first_shutdown_inside_the_callback_is_the_join_fault():
    # The first refused join takes the worker's handle out; a later shutdown() from the same
    # callback finds no handle, like any shutdown() after the first, and has nothing to join.
    outcomes = []
    done = threading.Event()
    holder = []

    def callback(batch):
        for _ in range(3):
            try:
                outcomes.append(("returned", holder[0].shutdown()))
            except BaseException as error:
                outcomes.append(("raised", is_internal_fault(error), str(error)))
        done.set()

    holder.append(NativeBatchManager(callback, 1, NEVER))
    holder[0].add_object("c", {})
    assert done.wait(WAIT)
    holder[0].shutdown()
    holder.clear()
    assert outcomes == [("raised", True, JOIN_FAULT), ("returned", None), ("returned", None)]


# ---- back-pressure ----


def test_a_full_queue_refuses_the_record_and_releases_it_at_once():
    entered, opened = threading.Event(), threading.Event()
    recorder = Recorder()

    def callback(batch):
        entered.set()
        opened.wait(WAIT)
        recorder(batch)

    manager = NativeBatchManager(callback, 1, NEVER)
    try:
        manager.add_object("held", {})
        assert entered.wait(WAIT)
        results = {manager.add_object(index, {}) for index in range(10000)}
        refused = Tracked()
        baseline = sys.getrefcount(refused)
        results.add(manager.add_object(refused, {}))
        assert sys.getrefcount(refused) == baseline
        assert results == {None}
        opened.set()
        assert recorder.wait_for_records(10001)
        assert recorder.collections == ["held", *range(10000)]
    finally:
        opened.set()
        manager.shutdown()


# ---- destruction and the release of what the worker lets go ----


def test_a_manager_dropped_without_shutdown_ends_its_worker_on_its_own():
    recorder = Recorder()
    callback_gone = weakref.ref(recorder)
    manager = NativeBatchManager(recorder, 0, NEVER)
    assert recorder.wait_for_batches(1)
    [worker] = recorder.thread_ids
    del manager, recorder
    assert poll_module(lambda: callback_gone() is None and not thread_exists(worker))


def test_a_manager_dropped_during_its_callback_returns_at_once():
    gate = Gate()
    callback_gone = weakref.ref(gate)
    manager = NativeBatchManager(gate, 1, NEVER)
    manager.add_object("c", {})
    assert gate.entered.wait(WAIT)
    queued = Tracked()
    baseline = sys.getrefcount(queued)
    manager.add_object(queued, {})
    del manager
    opened = gate.opened
    del gate
    opened.set()
    assert poll_module(lambda: callback_gone() is None and sys.getrefcount(queued) == baseline)


def test_a_manager_released_by_its_own_callback_ends_its_worker():
    holder = []
    dropped = threading.Event()

    def callback(batch):
        holder.clear()  # the last reference: the manager goes on the worker thread
        dropped.set()

    callback_gone = weakref.ref(callback)
    holder.append(NativeBatchManager(callback, 1, NEVER))
    holder[0].add_object("c", {})
    del callback
    assert dropped.wait(WAIT)
    assert poll_module(lambda: callback_gone() is None)


def test_a_manager_that_its_callback_refers_to_stays_alive_while_the_worker_runs():
    holder = []
    used = threading.Semaphore(0)

    def callback(batch):
        assert holder[0].add_object("again", {}) is None
        used.release()

    holder.append(NativeBatchManager(callback, 0, NEVER))
    manager = holder[0]
    del manager
    gc.collect()
    for _ in range(5):
        assert used.acquire(timeout=WAIT)
    holder[0].shutdown()
    holder.clear()


@pytest.mark.parametrize("entering_thread", ["main", "other"])
def test_records_let_go_after_a_flush_are_released_at_the_next_module_entry(start, entering_thread):
    flushed = threading.Event()
    manager = start(lambda batch: flushed.set(), 1, NEVER)
    collection, properties, uuid = Tracked(), {}, Tracked()
    finalized = []
    weakref.finalize(collection, finalized.append, "collection")
    baseline = [sys.getrefcount(item) for item in (properties, uuid)]
    manager.add_object(collection, properties, uuid, [1.0, 2.0])
    del collection
    assert flushed.wait(WAIT)

    def released():
        return (
            finalized == ["collection"]
            and [sys.getrefcount(item) for item in (properties, uuid)] == baseline
        )

    if entering_thread == "main":
        assert poll_module(released)
    else:
        poller = Call(lambda: poll_module(released))
        poller.start()
        poller.join(WAIT + 5)
        assert (poller.result, poller.error) == (True, None)


class ReentersWhenReleased:
    """Calls into the module from __del__, which runs when the module lets the last reference
    go: for a record the worker dropped, at the next entry into the module on any thread."""

    def __init__(self, other, log):
        self.other, self.log = other, log

    def __del__(self):
        try:
            self.log.append(mask_and_serialize({"pw": 1}, ["pw"]))
            self.other.add_object("from-del", {})
        except BaseException as error:  # recorded, never raised out of __del__
            self.log.append(error)


def test_objects_whose_release_calls_back_into_the_module():
    other_records = Recorder()
    other = NativeBatchManager(other_records, 1, 0)
    log = []
    count = 200
    # Flushed records and records dropped by shutdown() are both let go of on the worker and
    # released later, from inside whatever module call comes next.
    recorder = Recorder()
    manager = NativeBatchManager(recorder, 7, 0)
    for _ in range(count):
        manager.add_object(ReentersWhenReleased(other, log), {}, ReentersWhenReleased(other, log))
    assert recorder.wait_for_records(count - count % 7)
    manager.shutdown()
    recorder.batches.clear()
    del manager
    assert poll_module(lambda: len(log) == 2 * count)
    assert log == [{"pw": "[MASKED]"}] * (2 * count)
    assert other_records.wait_for_records(2 * count)
    other.shutdown()
