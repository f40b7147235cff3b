"""What users see of and control over delivery: flush(), stats(), the with block and the
worker thread's name."""

import threading

import pytest
from batch_helpers import (
    NEVER,
    WAIT,
    Call,
    Gate,
    Recorder,
    managers_shut_down_afterwards,
)

from tamblor_core import NativeBatchManager

STATS_KEYS = [
    "accepted",
    "dropped",
    "delivered",
    "failed",
    "left_out",
    "discarded",
    "batches",
    "pending",
    "errors_handled",
]


pytestmark = pytest.mark.usefixtures("hang_guarded")


@pytest.fixture
def start():
    """Makes managers and shuts every one down when the test ends, passed or failed."""
    yield from managers_shut_down_afterwards()


def adds_up(stats):
    settled = ("delivered", "failed", "left_out", "discarded", "pending")
    return stats["accepted"] == sum(stats[key] for key in settled)


# ---- flush() ----


@pytest.mark.parametrize(
    ("threshold", "count", "sizes"),
    [
        (NEVER, 1234, [1234]),
        (500, 1234, [500, 500, 234]),
        (1, 5, [1] * 5),
        (0, 5, [1] * 5),
    ],
    ids=["never", "500", "one", "zero"],
)
def test_flush_hands_over_every_record_once_in_batches_of_the_size_rule(
    start, threshold, count, sizes
):
    recorder = Recorder()
    manager = start(recorder, threshold, NEVER)
    for index in range(count):
        manager.add_object(index, {"index": index})
    assert manager.flush() is True
    # A threshold of 0 also flushes an empty batch at every idle wake-up.
    assert [size for size in recorder.sizes if size] == sizes
    assert recorder.collections == list(range(count))
    stats = manager.stats()
    assert (stats["accepted"], stats["delivered"], stats["pending"]) == (count, count, 0)


def test_flush_with_nothing_accepted_returns_true_at_once(start):
    recorder = Recorder()
    manager = start(recorder, NEVER, NEVER)
    assert manager.flush() is True
    assert manager.flush(0) is True
    assert recorder.batches == []


def test_flush_times_out_while_the_callback_is_blocked_and_succeeds_after(start):
    gate = Gate()
    manager = start(gate, 1, NEVER)
    manager.add_object("blocking", {})
    assert gate.entered.wait(WAIT)
    manager.add_object("queued", {})
    assert manager.flush(timeout=0.2) is False
    assert manager.flush(0) is False
    assert manager.flush(-1) is False
    gate.opened.set()
    assert manager.flush(timeout=WAIT) is True
    assert [record["collection"] for record in gate.records] == ["blocking", "queued"]


def test_a_failed_batch_counts_as_handed_over(start):
    def callback(batch):
        raise ValueError("refused")

    manager = start(callback, NEVER, NEVER)
    for index in range(3):
        manager.add_object(index, {})
    assert manager.flush() is True
    stats = manager.stats()
    assert (stats["failed"], stats["delivered"], stats["batches"]) == (3, 0, 1)


@pytest.mark.parametrize(
    ("timeout", "error", "message"),
    [
        ("soon", TypeError, "argument 'timeout': must be real number, not str"),
        (float("nan"), ValueError, "timeout must not be NaN"),
    ],
    ids=["str", "nan"],
)
def test_flush_refuses_a_timeout_that_is_no_number(start, timeout, error, message):
    manager = start(Recorder(), NEVER, NEVER)
    with pytest.raises(error) as raised:
        manager.flush(timeout)
    assert str(raised.value) == message


def test_flush_inside_the_callback_asks_and_returns_false_at_once(start):
    # The callback cannot wait for its own thread: it gets False at once, and the records
    # accepted before its call follow as soon as it returns, with no size or time rule due.
    recorder = Recorder()
    holder = []
    answers = []

    def callback(batch):
        recorder(batch)
        if batch[0]["collection"] == "first":
            holder[0].add_object("added-inside", {})
            answers.append(holder[0].flush(timeout=WAIT))

    manager = start(callback, NEVER, NEVER)
    holder.append(manager)
    manager.add_object("first", {})
    assert manager.flush() is True
    assert recorder.wait_for_records(2)
    assert answers == [False]
    assert recorder.collections == ["first", "added-inside"]
    holder.clear()


def relay_ring(start, length, closed):
    """`length` managers whose callbacks each, on their first batch, add a record to the next
    one and flush it; the last flushes the first when `closed`. Returns the managers and the
    answers of those flushes, as (index, answer), in the order they came."""
    answers = []
    managers = []

    def relay(index):
        relayed = threading.Event()

        def callback(batch):
            if relayed.is_set() or (index == length - 1 and not closed):
                return
            relayed.set()
            following = managers[(index + 1) % length]
            following.add_object(f"from-{index}", {})
            answers.append((index, following.flush(timeout=2 * WAIT)))

        return callback

    managers.extend(start(relay(index), 1, NEVER) for index in range(length))
    return managers, answers


@pytest.mark.parametrize(
    ("length", "closed"),
    [(2, False), (3, False), (2, True), (3, True)],
    ids=["chain-of-2", "chain-of-3", "ring-of-2", "ring-of-3"],
)
def test_flush_across_managers_never_closes_a_cycle_of_waiting_workers(start, length, closed):
    # A callback that feeds and flushes the next stage waits for it; the flush that would make
    # the last stage wait for a worker that waits (through the others) for it does not start
    # and answers False at once, so every other flush in the ring still returns True.
    managers, answers = relay_ring(start, length, closed)
    managers[0].add_object("go", {})
    expected = length if closed else length - 1
    assert managers[0].flush(timeout=WAIT) is True
    assert all(manager.flush(timeout=WAIT) for manager in managers)
    assert len(answers) == expected
    assert sorted(answer for _, answer in answers) == [False] * closed + [True] * (
        expected - closed
    )
    assert all(manager.stats()["pending"] == 0 for manager in managers)


@pytest.mark.parametrize(
    ("queued", "expected"), [(0, True), (3, False)], ids=["all-delivered", "some-discarded"]
)
def test_flush_after_shutdown_waits_for_nothing(queued, expected):
    recorder = Recorder()
    manager = NativeBatchManager(recorder, NEVER, NEVER)
    manager.add_object("delivered", {})
    assert manager.flush() is True
    for index in range(queued):
        manager.add_object(index, {})
    manager.shutdown()
    # True only when every record accepted before the call reached the callback.
    assert manager.flush() is expected
    assert manager.flush(timeout=WAIT) is expected
    assert recorder.collections == ["delivered"]


def test_flush_from_many_threads_while_producers_keep_adding(start):
    recorder = Recorder()
    manager = start(recorder, 64, NEVER)
    stop = threading.Event()
    per_producer = []

    def produce(name):
        index = 0
        while not stop.is_set() and index < 4000:
            manager.add_object((name, index), {})
            index += 1
        per_producer.append((name, index))

    def flush_and_check():
        for _ in range(20):
            accepted_before = manager.stats()["accepted"]
            if not manager.flush(timeout=WAIT):
                return False
            # Records accepted before the call are in; later ones need not be.
            if manager.stats()["delivered"] < accepted_before:
                return False
        return True

    producers = [Call(lambda name=name: produce(name)) for name in range(2)]
    flushers = [Call(flush_and_check) for _ in range(4)]
    for thread in producers + flushers:
        thread.start()
    for flusher in flushers:
        flusher.join(WAIT)
    stop.set()
    for producer in producers:
        producer.join(WAIT)
    assert [(flusher.result, flusher.error) for flusher in flushers] == [(True, None)] * 4
    assert manager.flush() is True
    collections = recorder.collections
    assert len(collections) == len(set(collections)) == sum(count for _, count in per_producer)
    for name, count in per_producer:
        assert [index for owner, index in collections if owner == name] == list(range(count))


# ---- stats() ----


def test_stats_of_a_new_manager_are_zero_in_a_fresh_dict(start):
    manager = start(Recorder(), NEVER, NEVER)
    first = manager.stats()
    assert list(first) == STATS_KEYS
    assert set(first.values()) == {0}
    first["accepted"] = 99
    assert manager.stats()["accepted"] == 0


def test_records_after_shutdown_are_dropped_and_waiting_ones_discarded():
    gate = Gate()
    manager = NativeBatchManager(gate, 1, NEVER)
    manager.add_object("running", {})
    assert gate.entered.wait(WAIT)
    for index in range(50):
        manager.add_object(index, {})
    closer = Call(manager.shutdown)
    closer.start()
    gate.opened.set()
    closer.join(WAIT)
    assert (closer.result, closer.error) == (None, None)
    for index in range(3):
        manager.add_object(index, {})
    stats = manager.stats()
    assert stats["delivered"] == 1
    assert stats["discarded"] == 50
    assert (stats["accepted"], stats["dropped"], stats["pending"]) == (51, 3, 0)


def test_counters_add_up_exactly_under_many_producers_a_full_queue_and_failures():
    producers, per_producer = 8, 2500
    opened = threading.Event()
    seen = {"delivered": 0, "failed": 0, "batches": 0}
    calls = 0

    def callback(batch):
        nonlocal calls
        calls += 1
        if calls == 1:
            opened.wait(WAIT)  # the queue fills behind this first batch
        seen["batches"] += 1
        if calls % 3 == 0:
            seen["failed"] += len(batch)
            raise ValueError("every third batch fails")
        seen["delivered"] += len(batch)

    manager = NativeBatchManager(callback, 100, 5)
    snapshots = []
    polling = threading.Event()

    def poll():
        while not polling.is_set():
            snapshots.append(manager.stats())

    def produce(name):
        for index in range(per_producer):
            manager.add_object((name, index), {})

    poller = Call(poll)
    poller.start()
    threads = [Call(lambda name=name: produce(name)) for name in range(producers)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(WAIT)
    opened.set()
    assert manager.flush(timeout=WAIT) is True
    for index in range(250):
        manager.add_object(("late", index), {})
    manager.shutdown()
    polling.set()
    poller.join(WAIT)
    final = manager.stats()
    snapshots.append(final)
    assert all(adds_up(snapshot) for snapshot in snapshots)
    for earlier, later in zip(snapshots, snapshots[1:], strict=False):
        assert all(later[key] >= earlier[key] for key in STATS_KEYS if key != "pending")
    offered = producers * per_producer + 250
    assert final["accepted"] + final["dropped"] == offered
    assert final["dropped"] > 0  # the queue was full while the first batch was held
    assert final["pending"] == 0
    assert final["left_out"] == 0
    assert {key: final[key] for key in seen} == seen
    assert final["discarded"] == final["accepted"] - seen["delivered"] - seen["failed"]


# ---- the with block ----


@pytest.mark.parametrize("raising", [False, True], ids=["clean", "raising"])
def test_leaving_a_with_block_flushes_then_shuts_down(raising):
    recorder = Recorder()

    def block():
        with NativeBatchManager(recorder, NEVER, NEVER) as manager:
            entered.append(manager)
            for index in range(10):
                manager.add_object(index, {})
            if raising:
                raise LookupError("inside the block")

    entered = []
    if raising:
        with pytest.raises(LookupError, match="inside the block"):
            block()
    else:
        block()
    [manager] = entered
    assert recorder.collections == list(range(10))
    manager.add_object("after", {})
    stats = manager.stats()
    assert (stats["delivered"], stats["dropped"], stats["pending"]) == (10, 1, 0)


def test_enter_returns_the_manager_and_exit_does_not_swallow(start):
    manager = start(Recorder(), NEVER, NEVER)
    assert manager.__enter__() is manager
    assert manager.__exit__(ValueError, ValueError("x"), None) is None


# ---- the worker thread ----


def test_the_worker_thread_is_named(start):
    recorder = Recorder()
    manager = start(recorder, 1, NEVER)
    manager.add_object("c", {})
    assert recorder.wait_for_batches(1)
    [worker] = recorder.thread_ids
    with open(f"/proc/self/task/{worker}/comm") as comm:
        assert comm.read() == "tamblor-batch\n"


def test_a_fault_report_on_the_worker_names_its_thread(start, capfd):
    holder = []
    faults = []
    done = threading.Event()

    def callback(batch):
        try:
            holder[0].shutdown()  # the worker cannot join itself: an internal fault
        except BaseException as fault:
            faults.append(fault)
        done.set()

    manager = start(callback, 1, NEVER)
    holder.append(manager)
    manager.add_object("c", {})
    assert done.wait(WAIT)
    holder.clear()
    assert len(faults) == 1
    assert "[tamblor_core] internal fault on thread 'tamblor-batch' at " in capfd.readouterr().err
