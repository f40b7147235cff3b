"""Nothing that NativeBatchManager is given outlives its use: references, memory, threads.

Each loop runs a bounded number of rounds (a few seconds at most, also under the sanitizers),
then waits for the worker's deferred releases before it compares.
"""

import sys
import threading

import pytest
from batch_helpers import NEVER, WAIT, poll_module, thread_exists
from support import SANITIZED, Tracked, child_report, resident_bytes

from tamblor_core import NativeBatchManager

pytestmark = pytest.mark.usefixtures("hang_guarded")


class FlushCounter:
    """A callback that keeps nothing of its batches, only how many records it saw."""

    def __init__(self):
        self.count = 0
        self._changed = threading.Condition()

    def __call__(self, batch):
        with self._changed:
            self.count += len(batch)
            self._changed.notify_all()

    def wait_for(self, count):
        with self._changed:
            return self._changed.wait_for(lambda: self.count >= count, WAIT)


class Objects:
    """The fresh objects one loop hands to the module, and their starting counts."""

    def __init__(self, *names):
        self.items = {name: Tracked() for name in names}
        self.baseline = self.counts()

    def __getattr__(self, name):
        return self.__dict__["items"][name]

    def counts(self):
        return {name: sys.getrefcount(item) for name, item in self.items.items()}

    def settled(self):
        return self.counts() == self.baseline


def one_manager_round(objects, shut_down, records=7):
    counter = FlushCounter()
    manager = NativeBatchManager(counter, 3, NEVER)
    properties = {"collection": objects.collection}
    for _ in range(records):
        manager.add_object(objects.collection, properties, objects.uuid, [0.5, 1.5])
    # Two full batches flush; the seventh record is still waiting when the round ends.
    assert counter.wait_for(6)
    if shut_down:
        manager.shutdown()


@pytest.mark.parametrize("shut_down", [True, False], ids=["shut-down", "dropped"])
def test_managers_made_filled_and_ended_keep_no_references(shut_down):
    objects = Objects("collection", "uuid")
    for _ in range(50):
        one_manager_round(objects, shut_down)
    assert poll_module(objects.settled), (objects.counts(), objects.baseline)


def test_a_manager_keeps_no_reference_to_its_callback_once_gone():
    callback = Tracked()
    baseline = sys.getrefcount(callback)
    for index in range(50):
        manager = NativeBatchManager(callback, 1, NEVER)
        if index % 2:
            manager.shutdown()
        del manager
    assert poll_module(lambda: sys.getrefcount(callback) == baseline)


class BadVector:
    def __len__(self):
        return 2

    def __getitem__(self, index):
        if index == 1:
            raise ValueError("second element")
        return 1.0


# Each refused call, with the fresh objects in every argument it reaches before the refusal.
REFUSED_ADDS = {
    "properties": lambda manager, o: manager.add_object(o.collection, [o.value]),
    "vector-str": lambda manager, o: manager.add_object(o.collection, {"k": o.value}, o.uuid, "x"),
    "vector-set": lambda manager, o: manager.add_object(o.collection, {}, o.uuid, {1.0}),
    "vector-element": lambda manager, o: manager.add_object(
        o.collection, {"k": o.value}, o.uuid, [1.0, o.value]
    ),
    "vector-iteration": lambda manager, o: manager.add_object(
        o.collection, {}, o.uuid, BadVector()
    ),
    "too-many": lambda manager, o: manager.add_object(o.collection, {}, o.uuid, None, o.value),
    "twice": lambda manager, o: manager.add_object(o.collection, {}, collection=o.uuid),
    "unknown-keyword": lambda manager, o: manager.add_object(o.collection, {}, extra=o.value),
    "missing": lambda manager, o: manager.add_object(o.collection),
}
REFUSED_CONSTRUCTIONS = {
    "threshold": lambda manager, o: NativeBatchManager(o.collection, o.value, 1),
    "threshold-overflow": lambda manager, o: NativeBatchManager(o.collection, -1, o.value),
    "interval": lambda manager, o: NativeBatchManager(o.collection, 1, o.value),
}
REFUSED_CALLS = REFUSED_ADDS | REFUSED_CONSTRUCTIONS


@pytest.mark.parametrize("call", REFUSED_CALLS.values(), ids=REFUSED_CALLS.keys())
def test_refused_calls_keep_no_references(call):
    objects = Objects("collection", "uuid", "value")
    manager = NativeBatchManager(FlushCounter(), 1, NEVER)
    try:
        for _ in range(200):
            with pytest.raises((TypeError, ValueError, OverflowError)):
                call(manager, objects)
    finally:
        manager.shutdown()
    assert poll_module(objects.settled), (objects.counts(), objects.baseline)


def test_records_refused_by_a_full_queue_keep_no_references():
    objects = Objects("collection", "uuid")
    entered, opened = threading.Event(), threading.Event()

    def callback(batch):
        entered.set()
        opened.wait(WAIT)

    manager = NativeBatchManager(callback, NEVER, 0)
    try:
        manager.add_object("held", {})
        assert entered.wait(WAIT)
        for _ in range(10000 + 500):
            manager.add_object(objects.collection, {}, objects.uuid)
    finally:
        opened.set()
        manager.shutdown()
    # Accepted records the worker never took stay queued until the manager goes.
    del manager
    assert poll_module(objects.settled), (objects.counts(), objects.baseline)


def test_no_worker_thread_outlives_its_manager():
    workers = set()
    seen = threading.Semaphore(0)

    def callback(batch):
        workers.add(threading.get_native_id())
        seen.release()

    for index in range(20):
        manager = NativeBatchManager(callback, 1, NEVER)
        manager.add_object(index, {})
        assert seen.acquire(timeout=WAIT)
        if index % 2:
            manager.shutdown()
        del manager
    assert len(workers) == 20
    assert poll_module(lambda: not any(map(thread_exists, workers)))


def growth_over_rounds(run_round, rounds, warm_up):
    for _ in range(warm_up):
        run_round()
    poll_module(lambda: True)
    before = resident_bytes()
    for _ in range(rounds):
        run_round()
    poll_module(lambda: True)
    return resident_bytes() - before


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's allocator keeps freed memory resident")
def test_resident_memory_stays_flat_over_many_managers():
    # A round fills most of a queue, so a queue or a worker stack that was never freed
    # would add far more than the bound after a hundred rounds.
    def run_round():
        counter = FlushCounter()
        manager = NativeBatchManager(counter, 1000, NEVER)
        for index in range(5000):
            manager.add_object(index, {"index": index}, None, [0.25] * 8)
        assert counter.wait_for(5000)
        manager.shutdown()

    growth = growth_over_rounds(run_round, rounds=100, warm_up=10)
    assert growth < 16 * 1024 * 1024, f"resident memory grew by {growth} bytes"


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's allocator keeps freed memory resident")
def test_resident_memory_stays_flat_over_many_refused_calls():
    manager = NativeBatchManager(FlushCounter(), 1, NEVER)
    calls = list(REFUSED_ADDS.values())
    objects = Objects("collection", "uuid", "value")

    def run_round():
        for call in calls:
            for _ in range(1000):
                try:
                    call(manager, objects)
                except (TypeError, ValueError, OverflowError):
                    pass

    try:
        growth = growth_over_rounds(run_round, rounds=20, warm_up=2)
    finally:
        manager.shutdown()
    assert growth < 4 * 1024 * 1024, f"resident memory grew by {growth} bytes"


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's shadow memory faults pages of its own")
def test_a_new_queue_faults_each_page_at_most_once_over_its_first_pass(run_python):
    # The queue's memory is committed as records first land in it. A page whose first access
    # is a read maps the shared zero page, and the write after it faults again; every page
    # committed must be faulted once only. The first pass of a fresh manager (the interpreter
    # warmed up by another one) is compared with a second pass of the same manager, in which
    # no page is new, counting the faults of every thread; the pages that became resident
    # bound them.
    result = run_python(
        """
        import json, resource, tamblor_core

        def faults():
            return resource.getrusage(resource.RUSAGE_SELF).ru_minflt

        def resident_pages():
            with open("/proc/self/statm") as statm:
                return int(statm.read().split()[1])

        def one_pass(manager):
            for _ in range(10_000):
                manager.add_object("c", {})
            assert manager.flush()

        def make():
            return tamblor_core.NativeBatchManager(lambda batch: None, 500, 2**64 - 1)

        warm = make()
        one_pass(warm)
        one_pass(warm)
        warm.shutdown()
        manager = make()
        start, resident = faults(), resident_pages()
        one_pass(manager)
        first, committed = faults() - start, resident_pages() - resident
        start = faults()
        one_pass(manager)
        second = faults() - start
        manager.shutdown()
        print(json.dumps({"first pass faults": first - second, "pages committed": committed}))
        """
    )
    report = child_report(result)
    assert report["first pass faults"] <= report["pages committed"], report
