"""Concurrency stress: many Python threads and many workers on the module at once.

The thread switch interval is cut to a microsecond for every test here, so that the
interpreter hands the lock over in the middle of nearly every step, and a hang dumps every
thread's stack and ends the run. The figures below are what the README quotes; run with -s to
see one summary line per test.

What may never happen: a record reaching the callback twice, a record lost when nothing could
drop it (every burst waited for, so the queue never fills, and no stop before the flush), a
producer's records out of order, a reference or a worker thread left behind, a crash or a hang.
"""

import os
import random
import sys
import threading
import time

import pytest
from batch_helpers import WAIT, poll_module
from support import hang_guard, is_internal_fault

from tamblor_core import NativeBatchManager, mask_and_serialize

SWITCH_INTERVAL = 1e-6

# Every record must arrive: producers on one manager, each waiting for its burst.
PRODUCERS = 8
RECORDS_PER_PRODUCER = 2_000
BURST = 250  # PRODUCERS * BURST stays far below the 10000 records a queue holds

# Producers racing shutdown() and the drop of the last reference, round after round.
RACE_ROUNDS = 30
RACE_PRODUCERS = 6
RACE_CLOSERS = 2
RACE_RECORDS_PER_PRODUCER = 300

# Managers made, fed and ended side by side.
BUILDER_THREADS = 8
MANAGERS_PER_BUILDER = 24
RECORDS_PER_MANAGER = 40

# A callback that feeds its own manager: each record comes back this many more times.
FEED_PRODUCERS = 4
FEED_RECORDS_PER_PRODUCER = 500
FEED_BURST = 100
FEED_GENERATIONS = 3

# mask_and_serialize on shared data while other threads change it.
MASKERS = 4
MUTATORS = 3
MASK_SECONDS = 1.5

SENSITIVE = ["password", "TOKEN"]


@pytest.fixture(autouse=True)
def _stress():
    previous = sys.getswitchinterval()
    sys.setswitchinterval(SWITCH_INTERVAL)
    try:
        with hang_guard():
            yield
    finally:
        sys.setswitchinterval(previous)


def summary(test, **figures):
    print(f"\n{test}: " + " ".join(f"{name}={value}" for name, value in figures.items()))


class Ledger:
    """A callback that counts every record by its collection, which is (producer, index, ...).

    Several workers may call one ledger at once; it keeps every arrival in order per producer.
    """

    def __init__(self):
        self.changed = threading.Condition()
        self.times_seen = {}
        self.by_producer = {}

    def __call__(self, batch):
        with self.changed:
            for record in batch:
                key = record["collection"]
                self.times_seen[key] = self.times_seen.get(key, 0) + 1
                self.by_producer.setdefault(key[0], []).append(key)
            self.changed.notify_all()

    def arrived(self, producer):
        with self.changed:
            return list(self.by_producer.get(producer, []))

    def wait_for(self, producer, count):
        with self.changed:
            return self.changed.wait_for(
                lambda: len(self.by_producer.get(producer, ())) >= count, WAIT
            )

    def duplicates(self):
        with self.changed:
            return {key: seen for key, seen in self.times_seen.items() if seen != 1}

    def total(self):
        with self.changed:
            return len(self.times_seen)

    def wait_for_total(self, count):
        with self.changed:
            return self.changed.wait_for(lambda: len(self.times_seen) >= count, WAIT)


def run_all(threads):
    """Starts every thread, joins each within the bound and re-raises the first failure."""
    failures = []

    def guarded(target, args):
        try:
            target(*args)
        except BaseException as error:  # the fault exception is a BaseException too
            failures.append(error)

    started = [
        threading.Thread(target=guarded, args=(target, args), daemon=True)
        for target, args in threads
    ]
    for thread in started:
        thread.start()
    deadline = time.monotonic() + WAIT
    for thread in started:
        thread.join(max(0.0, deadline - time.monotonic()))
    assert not any(thread.is_alive() for thread in started), "a thread did not finish in time"
    if failures:
        raise failures[0]


def native_thread_count():
    return len(os.listdir("/proc/self/task"))


class Token:
    """A fresh object carried by every record, whose count tells whether any is still held."""


def in_increasing_order(keys):
    indices = [key[1] for key in keys]
    return all(earlier < later for earlier, later in zip(indices, indices[1:], strict=False))


# ---- one manager, many producers ----


def test_every_record_arrives_once_in_each_producers_order():
    ledger = Ledger()
    token = Token()
    baseline = sys.getrefcount(token)
    manager = NativeBatchManager(ledger, 37, 1)

    def produce(name):
        for start in range(0, RECORDS_PER_PRODUCER, BURST):
            for index in range(start, start + BURST):
                manager.add_object((name, index), {"index": index}, token, [float(index)])
            assert ledger.wait_for(name, start + BURST), (name, len(ledger.arrived(name)))

    run_all([(produce, (name,)) for name in range(PRODUCERS)])
    manager.shutdown()

    assert ledger.duplicates() == {}
    for name in range(PRODUCERS):
        assert ledger.arrived(name) == [(name, index) for index in range(RECORDS_PER_PRODUCER)]
    assert poll_module(lambda: sys.getrefcount(token) == baseline)
    sent = PRODUCERS * RECORDS_PER_PRODUCER
    lost = sent - ledger.total()
    summary("one-manager", threads=PRODUCERS, records=sent, lost=lost)
    assert lost == 0


def race_round(round_index, closers):
    """Producers feed one manager while `closers` threads shut it down; the last of them all
    drops the last reference. Returns how many records were sent and how many arrived."""
    ledger = Ledger()
    token = Token()
    baseline_token, baseline_ledger = sys.getrefcount(token), sys.getrefcount(ledger)
    start = threading.Barrier(RACE_PRODUCERS + closers)
    manager = NativeBatchManager(ledger, 1 + round_index % 17, round_index % 3)

    def produce(name, slot):
        manager = slot.pop()
        start.wait(WAIT)
        for index in range(RACE_RECORDS_PER_PRODUCER):
            manager.add_object((name, index), {"token": token}, token)
            if index == RACE_RECORDS_PER_PRODUCER // 2:
                time.sleep(0)  # let a closer in halfway through

    def close(slot):
        manager = slot.pop()
        start.wait(WAIT)
        # The stop lands anywhere from before the first flush to well into the stream.
        assert ledger.wait_for_total(round_index % 5 * RACE_RECORDS_PER_PRODUCER // 2)
        manager.shutdown()
        manager.shutdown()  # the second one returns at once, whoever finished the first

    # Each thread takes its reference out of its own slot, so that once this frame lets go
    # only the threads refer to the manager, and whichever ends last drops it.
    threads = [(produce, (name, [manager])) for name in range(RACE_PRODUCERS)]
    threads += [(close, ([manager],)) for _ in range(closers)]
    del manager
    run_all(threads)

    # The manager and its worker are gone: neither the records nor the callback are held.
    assert poll_module(lambda: sys.getrefcount(token) == baseline_token)
    assert poll_module(lambda: sys.getrefcount(ledger) == baseline_ledger)
    assert ledger.duplicates() == {}
    for name in range(RACE_PRODUCERS):
        arrived = ledger.arrived(name)
        assert in_increasing_order(arrived), name
        assert all(0 <= index < RACE_RECORDS_PER_PRODUCER for _, index in arrived)
    return RACE_PRODUCERS * RACE_RECORDS_PER_PRODUCER, ledger.total()


def test_producers_racing_shutdown_and_the_last_reference_lose_no_order_and_no_reference():
    threads_before = native_thread_count()
    sent = arrived = 0
    for round_index in range(RACE_ROUNDS):
        # Every third round has no closer: the manager is only dropped, never shut down.
        closers = 0 if round_index % 3 == 2 else RACE_CLOSERS
        round_sent, round_arrived = race_round(round_index, closers)
        sent += round_sent
        arrived += round_arrived
    assert poll_module(lambda: native_thread_count() <= threads_before)
    summary(
        "shutdown-race",
        threads=RACE_PRODUCERS + RACE_CLOSERS,
        rounds=RACE_ROUNDS,
        records=sent,
        delivered=arrived,
        dropped_by_stop=sent - arrived,
        duplicates=0,
    )


# ---- many managers at once ----

# How a builder ends each manager; the first two wait for every record first.
ENDINGS = ["flushed-then-shutdown", "flushed-then-dropped", "shutdown-at-once", "dropped-at-once"]


def test_many_managers_built_and_destroyed_side_by_side():
    ledger = Ledger()
    token = Token()
    baseline_token, baseline_ledger = sys.getrefcount(token), sys.getrefcount(ledger)
    threads_before = native_thread_count()
    must_arrive = []
    lock = threading.Lock()

    def build(builder):
        for serial in range(MANAGERS_PER_BUILDER):
            name = (builder, serial)
            ending = ENDINGS[(builder + serial) % len(ENDINGS)]
            manager = NativeBatchManager(ledger, 1 + serial % 7, serial % 2)
            for index in range(RECORDS_PER_MANAGER):
                manager.add_object((name, index), {}, token)
            if ending.startswith("flushed"):
                assert ledger.wait_for(name, RECORDS_PER_MANAGER), name
                with lock:
                    must_arrive.append(name)
            if ending.endswith("shutdown") or ending == "shutdown-at-once":
                manager.shutdown()
            del manager

    run_all([(build, (builder,)) for builder in range(BUILDER_THREADS)])

    assert poll_module(lambda: sys.getrefcount(token) == baseline_token)
    assert poll_module(lambda: sys.getrefcount(ledger) == baseline_ledger)
    assert poll_module(lambda: native_thread_count() <= threads_before)
    assert ledger.duplicates() == {}
    for name in must_arrive:
        assert ledger.arrived(name) == [(name, index) for index in range(RECORDS_PER_MANAGER)]
    for builder in range(BUILDER_THREADS):
        for serial in range(MANAGERS_PER_BUILDER):
            assert in_increasing_order(ledger.arrived((builder, serial)))
    lost = len(must_arrive) * RECORDS_PER_MANAGER - sum(
        len(ledger.arrived(name)) for name in must_arrive
    )
    summary(
        "side-by-side",
        threads=BUILDER_THREADS,
        managers=BUILDER_THREADS * MANAGERS_PER_BUILDER,
        records=BUILDER_THREADS * MANAGERS_PER_BUILDER * RECORDS_PER_MANAGER,
        lost=lost,
    )
    assert lost == 0


# ---- a callback that feeds its own manager ----


class Feeder(Ledger):
    """Sends every record it receives back to its own manager, one generation further."""

    def __init__(self):
        super().__init__()
        self.manager = None

    def __call__(self, batch):
        super().__call__(batch)
        manager = self.manager
        for record in batch:
            name, index, generation = record["collection"]
            if manager is not None and generation < FEED_GENERATIONS:
                manager.add_object((name, index, generation + 1), {})


def test_a_callback_feeding_its_own_manager_loses_nothing():
    feeder = Feeder()
    manager = NativeBatchManager(feeder, 16, 1)
    feeder.manager = manager
    per_burst = FEED_BURST * (FEED_GENERATIONS + 1)

    def produce(name):
        for start in range(0, FEED_RECORDS_PER_PRODUCER, FEED_BURST):
            for index in range(start, start + FEED_BURST):
                manager.add_object((name, index, 0), {})
            expected = (start + FEED_BURST) * (FEED_GENERATIONS + 1)
            assert feeder.wait_for(name, expected), (name, len(feeder.arrived(name)), per_burst)

    try:
        run_all([(produce, (name,)) for name in range(FEED_PRODUCERS)])
    finally:
        feeder.manager = None  # the cycle through the callback ends here
        manager.shutdown()

    assert feeder.duplicates() == {}
    for name in range(FEED_PRODUCERS):
        arrived = feeder.arrived(name)
        for generation in range(FEED_GENERATIONS + 1):
            indices = [index for _, index, gen in arrived if gen == generation]
            assert indices == list(range(FEED_RECORDS_PER_PRODUCER)), (name, generation)
    sent = FEED_PRODUCERS * FEED_RECORDS_PER_PRODUCER * (FEED_GENERATIONS + 1)
    lost = sent - feeder.total()
    summary("self-feeding", threads=FEED_PRODUCERS + 1, records=sent, lost=lost)
    assert lost == 0


def test_shutdown_while_the_callback_feeds_its_own_manager():
    feeder = Feeder()
    for round_index in range(10):
        manager = NativeBatchManager(feeder, 1 + round_index, 0)
        feeder.manager = manager
        for index in range(200):
            manager.add_object((round_index, index, 0), {})
        # Joins a worker that may be adding to its own queue at this very moment.
        manager.shutdown()
        feeder.manager = None
        manager.add_object((round_index, "after", 0), {})
        del manager
    assert feeder.duplicates() == {}
    for round_index in range(10):
        for generation in range(FEED_GENERATIONS + 1):
            indices = [i for _, i, gen in feeder.arrived(round_index) if gen == generation]
            assert "after" not in indices
            assert indices == sorted(indices)


# ---- masking shared data that other threads change ----


class Slow:
    """A leaf whose str() runs enough Python code for the lock to change hands inside it."""

    def __init__(self, text):
        self.text = text

    def __str__(self):
        return "".join(character for character in self.text)


FAULT_TEXTS = {
    "dictionary changed size during iteration",
    "dictionary keys changed during iteration",
}


def shared_tree():
    return {
        "users": [
            {"name": Slow(f"user{i}"), "password": Slow("pw"), "tags": ["a", Slow("b"), i]}
            for i in range(12)
        ],
        "meta": {"token": "t", "count": 1, "nested": [{"Password": 1}, [Slow("deep")]]},
        "log": [Slow("line")] * 8,
    }


def mutate(tree, rng):
    users = tree["users"]
    choice = rng.randrange(8)
    if choice == 0 and len(users) < 40:
        users.append({"name": Slow("new"), "password": "pw", "tags": []})
    elif choice == 1 and users:
        users.pop(rng.randrange(len(users)))
    elif choice == 2 and users:
        user = users[rng.randrange(len(users))]
        if "extra" in user:
            del user["extra"]
        else:
            user["extra"] = Slow("x")
    elif choice == 3:
        tree["meta"] = {"token": Slow("t"), "nested": [[Slow("n")], {"TOKEN": 2}]}
    elif choice == 4:
        tree["log"] = [] if len(tree["log"]) > 20 else tree["log"] + [Slow("more")]
    elif choice == 5 and users:
        users[rng.randrange(len(users))].setdefault("tags", []).append(rng.random())
    elif choice == 6 and users:
        users[rng.randrange(len(users))].setdefault("tags", []).clear()
    else:
        tree["users"] = users[: len(users) // 2] + [{"password": Slow("p")}]


def check_masked(copy):
    """A result is plain data of the kept leaf types, with every sensitive key masked."""
    pending = [copy]
    while pending:
        value = pending.pop()
        if type(value) is dict:
            for key, item in value.items():
                if isinstance(key, str) and key.lower() in {"password", "token"}:
                    assert item == "[MASKED]", (key, item)
                else:
                    pending.append(item)
        elif type(value) is list:
            pending.extend(value)
        else:
            assert value is None or type(value) in (str, int, float, bool), type(value)


def is_walk_fault(error):
    return is_internal_fault(error) and str(error) in FAULT_TEXTS


def test_masking_shared_data_while_other_threads_change_it(capfd):
    tree = shared_tree()
    deadline = time.monotonic() + MASK_SECONDS
    outcomes = {"copied": 0, "faulted": 0, "runtime-error": 0, "mutations": 0}
    lock = threading.Lock()

    def mask():
        copied = faulted = runtime_errors = 0
        while time.monotonic() < deadline:
            try:
                copy = mask_and_serialize(tree, SENSITIVE)
            except RuntimeError:
                runtime_errors += 1
                continue
            except BaseException as error:
                if not is_walk_fault(error):
                    raise
                faulted += 1
                continue
            check_masked(copy)
            copied += 1
        with lock:
            outcomes["copied"] += copied
            outcomes["faulted"] += faulted
            outcomes["runtime-error"] += runtime_errors

    changing = threading.Lock()  # the mutators take turns; the maskers never wait for them

    def change(seed):
        rng = random.Random(seed)
        mutations = 0
        while time.monotonic() < deadline:
            with changing:
                mutate(tree, rng)
            mutations += 1
        with lock:
            outcomes["mutations"] += mutations

    run_all([(mask, ()) for _ in range(MASKERS)] + [(change, (seed,)) for seed in range(MUTATORS)])
    # Each fault writes its report line where it happened; nothing else may appear.
    stderr = capfd.readouterr().err
    lines = [line for line in stderr.splitlines() if line]
    fault_report = "[tamblor_core] internal fault on thread"
    assert all(line.startswith(fault_report) for line in lines), lines[:5]
    assert outcomes["copied"] > 0
    summary("masking-under-change", threads=MASKERS + MUTATORS, **outcomes, crashes=0)


def test_masking_from_many_threads_and_workers_on_shared_unchanging_data():
    tree = shared_tree()
    expected = mask_and_serialize(tree, SENSITIVE)
    mismatches = []
    calls = threading.Semaphore(0)

    def compare(batch):
        for _ in batch:
            if mask_and_serialize(tree, SENSITIVE) != expected:
                mismatches.append("worker")
            calls.release()

    managers = [NativeBatchManager(compare, 1, 0) for _ in range(3)]
    try:

        def mask(name):
            for index in range(100):
                managers[index % len(managers)].add_object((name, index), {})
                if mask_and_serialize(tree, SENSITIVE) != expected:
                    mismatches.append(name)

        run_all([(mask, (name,)) for name in range(MASKERS)])
        for _ in range(MASKERS * 100):
            assert calls.acquire(timeout=WAIT)
    finally:
        for manager in managers:
            manager.shutdown()
    assert mismatches == []
    summary("masking-shared", threads=MASKERS + len(managers), calls=2 * MASKERS * 100, crashes=0)
