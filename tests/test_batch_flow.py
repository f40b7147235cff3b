"""Flow control and failed batches: put() waiting for room, the queue's capacity, the error
hook, and what repr() shows."""

import math
import threading

import pytest
from batch_helpers import (
    NEVER,
    SEVERAL_CYCLES,
    WAIT,
    Call,
    Gate,
    Recorder,
    managers_shut_down_afterwards,
)
from error_recipes import retrying, splitting
from support import SANITIZED, resident_bytes

from tamblor_core import NativeBatchManager

pytestmark = pytest.mark.usefixtures("hang_guarded")


@pytest.fixture
def start():
    yield from managers_shut_down_afterwards()


@pytest.fixture
def blocked(start):
    """A manager of capacity 2 whose worker is held in its callback with 2 records queued
    behind it: the queue is full until the gate opens."""
    gate = Gate()
    manager = start(gate, 1, NEVER, max_queue=2)
    manager.add_object("held", {})
    assert gate.entered.wait(WAIT)
    manager.add_object("queued", {})
    manager.add_object("queued", {})
    yield manager, gate
    gate.opened.set()


# ---- put() ----


def test_put_with_room_is_true_and_delivers_as_add_object_does(start):
    recorder = Recorder()
    manager = start(recorder, NEVER, NEVER)
    assert manager.put("c", {"k": 1}, "id", [0.5, 2]) is True
    assert manager.put(collection="d", properties={}, timeout=0) is True
    assert manager.flush(WAIT) is True
    assert recorder.records == [
        {"collection": "c", "properties": {"k": 1}, "uuid": "id", "vector": [0.5, 2.0]},
        {"collection": "d", "properties": {}, "uuid": None, "vector": None},
    ]


def test_put_waits_for_room_and_gets_in_when_the_worker_takes_records(blocked):
    manager, gate = blocked
    call = Call(lambda: manager.put("late", {}))
    call.start()
    call.join(SEVERAL_CYCLES)
    assert call.is_alive()  # still waiting: the queue is full
    gate.opened.set()
    call.join(WAIT)
    assert (call.error, call.result) == (None, True)
    assert manager.flush(WAIT) is True
    assert [record["collection"] for record in gate.records] == ["held", "queued", "queued", "late"]


@pytest.mark.parametrize("timeout", [0, -1, 0.05], ids=["zero", "negative", "short"])
def test_put_on_a_full_queue_gives_up_at_its_timeout_and_counts_a_drop(blocked, timeout):
    manager, _ = blocked
    assert manager.put("late", {}, timeout=timeout) is False
    stats = manager.stats()
    assert (stats["accepted"], stats["dropped"]) == (3, 1)


def test_put_after_shutdown_is_false_at_once(start):
    manager = start(Recorder(), NEVER, NEVER)
    manager.shutdown()
    assert manager.put("c", {}) is False
    assert manager.stats()["dropped"] == 1


def test_put_waiting_when_the_manager_stops_is_false(blocked):
    manager, gate = blocked
    call = Call(lambda: manager.put("late", {}))
    call.start()
    call.join(SEVERAL_CYCLES)
    stopping = Call(manager.shutdown)
    stopping.start()
    gate.opened.set()
    stopping.join(WAIT)
    call.join(WAIT)
    # The worker took a queued record before it saw the stop, which made room, or it did not.
    assert call.error is None and call.result in (True, False)
    stats = manager.stats()
    assert stats["accepted"] + stats["dropped"] == 4


@pytest.mark.parametrize(
    ("timeout", "error", "message"),
    [
        ("soon", TypeError, "argument 'timeout': must be real number, not str"),
        (math.nan, ValueError, "timeout must not be NaN"),
    ],
    ids=["str", "nan"],
)
def test_put_refuses_a_timeout_that_is_no_number(start, timeout, error, message):
    manager = start(Recorder(), NEVER, NEVER)
    with pytest.raises(error) as raised:
        manager.put("c", {}, timeout=timeout)
    assert str(raised.value) == message
    assert manager.stats()["accepted"] == 0


def test_put_takes_its_timeout_by_keyword_only(start):
    manager = start(Recorder(), NEVER, NEVER)
    with pytest.raises(TypeError):
        manager.put("c", {}, None, None, 1.0)


def test_put_from_its_own_callback_answers_as_add_object_without_waiting(start):
    answers = []

    def callback(batch):
        if batch[0]["collection"] == "first":
            # The queue holds one record and is full: nothing could make room but this thread.
            answers.append(manager.put("inner", {}))
            answers.append(manager.put("inner", {}, timeout=None))

    manager = start(callback, 1, NEVER, max_queue=1)
    manager.add_object("first", {})
    manager.add_object("second", {})
    assert manager.flush(WAIT) is True
    assert answers in ([False, False], [True, False])


def test_many_producers_putting_into_a_tiny_queue_lose_nothing(start):
    # No lost wake-up: every put() with no timeout gets in, and every record arrives once.
    recorder = Recorder()
    manager = start(recorder, 7, 1, max_queue=3)
    producers, per_producer = 8, 300 if SANITIZED else 1500

    def produce(index):
        return all(manager.put(index, {"n": n}) for n in range(per_producer))

    calls = [Call(lambda index=index: produce(index)) for index in range(producers)]
    for call in calls:
        call.start()
    for call in calls:
        call.join(WAIT)
    assert [(call.error, call.result) for call in calls] == [(None, True)] * producers
    assert manager.flush(WAIT) is True
    for index in range(producers):
        mine = [r["properties"]["n"] for r in recorder.records if r["collection"] == index]
        assert mine == list(range(per_producer))
    stats = manager.stats()
    assert (stats["accepted"], stats["dropped"]) == (producers * per_producer, 0)


@pytest.mark.parametrize("call", ["add_object", "put"])
def test_accepted_and_dropped_add_up_to_every_call(blocked, call):
    manager, _ = blocked
    for index in range(5):
        getattr(manager, call)(index, {}, **({"timeout": 0} if call == "put" else {}))
    stats = manager.stats()
    assert stats["accepted"] + stats["dropped"] == 3 + 5


# ---- max_queue ----


def test_max_queue_is_the_queue_capacity(blocked):
    manager, _ = blocked
    manager.add_object("refused", {})
    stats = manager.stats()
    assert (stats["accepted"], stats["dropped"]) == (3, 1)


@pytest.mark.parametrize(
    ("max_queue", "error", "message"),
    [
        (0, ValueError, "max_queue must be at least 1"),
        (-5, ValueError, "max_queue must be at least 1"),
        (False, ValueError, "max_queue must be at least 1"),
        ("10", TypeError, "argument 'max_queue': 'str' object cannot be interpreted as an integer"),
        (
            2.0,
            TypeError,
            "argument 'max_queue': 'float' object cannot be interpreted as an integer",
        ),
        (2**64, OverflowError, None),
        # Memory no machine maps (the address sanitizer's allocator ends the process for it
        # instead of refusing it), and a capacity whose size in bytes cannot even be stated.
        pytest.param(
            2**50,
            MemoryError,
            None,
            marks=pytest.mark.skipif(SANITIZED, reason="the sanitizer aborts on refusal"),
        ),
        (2**62, MemoryError, None),
    ],
    ids=["zero", "negative", "false", "str", "float", "too-large", "unmappable", "unstateable"],
)
def test_max_queue_refusals(max_queue, error, message):
    with pytest.raises(error) as raised:
        NativeBatchManager(print, 1, 1, max_queue=max_queue)
    if message is not None:
        assert str(raised.value) == message


@pytest.mark.skipif(SANITIZED, reason="the sanitizers' own memory dwarfs the figure")
def test_an_idle_manager_does_not_grow_with_its_capacity(start):
    before = resident_bytes()
    managers = [start(Recorder(), NEVER, NEVER, max_queue=1_000_000) for _ in range(4)]
    assert resident_bytes() - before < 16 * 1024 * 1024
    assert len(managers) == 4


# ---- on_error ----


def refuse(batch):
    raise ValueError(f"refused {len(batch)}")


def test_on_error_gets_the_very_batch_and_exception_and_no_line_is_written(start, capfd):
    seen = []

    def callback(batch):
        seen.append(batch)
        refuse(batch)

    def on_error(batch, error):
        seen.append((batch, error, threading.current_thread() is threading.main_thread()))

    manager = start(callback, NEVER, NEVER, on_error=on_error)
    manager.add_object("a", {})
    manager.add_object("b", {})
    assert manager.flush(WAIT) is True  # done once on_error has returned
    given, (batch, error, on_main) = seen
    assert batch is given and [r["collection"] for r in batch] == ["a", "b"]
    assert type(error) is ValueError and str(error) == "refused 2" and not on_main
    stats = manager.stats()
    assert (stats["failed"], stats["errors_handled"], stats["batches"]) == (2, 1, 1)
    assert capfd.readouterr().err == ""


def test_on_error_that_raises_gets_the_flush_failed_line(start, capfd):
    def on_error(batch, error):
        raise KeyError("hook")

    manager = start(refuse, NEVER, NEVER, on_error=on_error)
    manager.add_object("a", {})
    assert manager.flush(WAIT) is True
    assert capfd.readouterr().err == "[NativeCore] ⚠️ Flush failed: KeyError: 'hook'\n"
    assert manager.stats()["errors_handled"] == 1


def test_on_error_is_not_called_for_a_batch_that_was_stored(start):
    calls = []
    manager = start(Recorder(), NEVER, NEVER, on_error=lambda *args: calls.append(args))
    manager.add_object("a", {})
    assert manager.flush(WAIT) is True
    assert calls == [] and manager.stats()["errors_handled"] == 0


@pytest.mark.parametrize("on_error", [3, "log"], ids=["int", "str"])
def test_on_error_must_be_callable_or_none(on_error):
    with pytest.raises(TypeError) as raised:
        NativeBatchManager(print, 1, 1, on_error=on_error)
    assert str(raised.value) == "on_error must be callable or None"


class FlakyStore:
    """Refuses its first `failures` calls, then keeps what it is given."""

    def __init__(self, failures):
        self.failures = failures
        self.calls = 0
        self.stored = []

    def __call__(self, batch):
        self.calls += 1
        if self.calls <= self.failures:
            raise ConnectionError(f"attempt {self.calls}")
        self.stored.extend(record["collection"] for record in batch)


@pytest.mark.parametrize(
    ("failures", "stored", "line"),
    [
        (1, ["a", "b"], ""),
        (2, ["a", "b"], ""),
        (3, [], "[NativeCore] ⚠️ Flush failed: ConnectionError: attempt 3\n"),
    ],
    ids=["second-attempt", "third-attempt", "gives-up"],
)
def test_the_retry_recipe_makes_three_attempts(start, capfd, failures, stored, line):
    store = FlakyStore(failures)
    manager = start(store, NEVER, NEVER, on_error=retrying(store, first_pause=0.001))
    manager.add_object("a", {})
    manager.add_object("b", {})
    assert manager.flush(WAIT) is True
    assert (store.stored, store.calls) == (stored, min(failures + 1, 3))
    assert capfd.readouterr().err == line


def test_the_split_recipe_sets_aside_exactly_the_bad_records(start):
    def store(batch):
        if any(len(record["vector"]) != 4 for record in batch):
            raise ValueError("wrong dimension")
        kept.extend(record["collection"] for record in batch)

    kept, aside = [], []
    manager = start(
        store, 100, NEVER, on_error=splitting(store, lambda record, error: aside.append(record))
    )
    for index in range(100):
        manager.add_object(index, {}, None, [0.0] * (3 if index in (7, 64) else 4))
    assert manager.flush(WAIT) is True
    assert sorted(kept) == [index for index in range(100) if index not in (7, 64)]
    assert [record["collection"] for record in aside] == [7, 64]


# ---- repr ----


def test_repr_shows_settings_and_pending_then_stopped(start):
    manager = start(Recorder(), 500, 1000)
    for index in range(3):
        manager.add_object(index, {})
    assert repr(manager) == (
        "<NativeBatchManager batch_threshold=500 flush_interval_ms=1000 max_queue=10000 "
        "vectors='list' pending=3>"
    )
    manager.shutdown()
    assert repr(manager) == (
        "<NativeBatchManager stopped batch_threshold=500 flush_interval_ms=1000 "
        "max_queue=10000 vectors='list' pending=0>"
    )
    other = start(Recorder(), 0, 5, max_queue=7, vectors="buffer")
    assert repr(other) == (
        "<NativeBatchManager batch_threshold=0 flush_interval_ms=5 max_queue=7 "
        "vectors='buffer' pending=0>"
    )


def test_puts_across_managers_never_close_a_cycle_of_waiting_workers(start):
    # Each worker, inside its callback, puts into the other manager's full queue: each waits
    # for the other's worker. The put that would close that cycle does not wait and answers
    # False; the other then gets in as soon as that callback returns.
    entered = {"a": threading.Event(), "b": threading.Event()}
    filled = threading.Event()
    answers = []
    managers = {}

    def callback_of(name, other):
        def callback(batch):
            if batch[0]["collection"] == "go":
                entered[name].set()
                assert filled.wait(WAIT)
                answers.append(managers[other].put("across", {}, timeout=WAIT))

        return callback

    managers["a"] = start(callback_of("a", "b"), 1, NEVER, max_queue=1)
    managers["b"] = start(callback_of("b", "a"), 1, NEVER, max_queue=1)
    for name, manager in managers.items():
        manager.add_object("go", {})
        assert entered[name].wait(WAIT)
        manager.add_object("fill", {})  # the queue of one is full behind the callback
    filled.set()
    assert all(manager.flush(timeout=WAIT) for manager in managers.values())
    assert sorted(answers) == [False, True]
