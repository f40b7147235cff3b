"""Pieces shared by the NativeBatchManager tests: a recording callback and bounded waits."""

import os
import threading
import time

import tamblor_core

# Every wait for the worker is bounded by this; a healthy run needs a small part of it.
WAIT = 30.0
# A threshold or interval the worker never reaches.
NEVER = 2**64 - 1
# Long enough for the worker to have woken several times (it wakes at least every 100 ms).
SEVERAL_CYCLES = 0.35


class Recorder:
    """A callback that keeps every batch it is given, when it came and on which thread."""

    def __init__(self):
        self.batches = []
        self.times = []  # time.monotonic() as each call began
        self.thread_ids = set()
        self._changed = threading.Condition()

    def __call__(self, batch):
        now = time.monotonic()
        with self._changed:
            self.batches.append(batch)
            self.times.append(now)
            self.thread_ids.add(threading.get_native_id())
            self._changed.notify_all()

    @property
    def sizes(self):
        with self._changed:
            return [len(batch) for batch in self.batches]

    @property
    def records(self):
        with self._changed:
            return [record for batch in self.batches for record in batch]

    @property
    def collections(self):
        return [record["collection"] for record in self.records]

    def wait_for_batches(self, count, bound=WAIT):
        with self._changed:
            return self._changed.wait_for(lambda: len(self.batches) >= count, bound)

    def wait_for_records(self, count, bound=WAIT):
        with self._changed:
            return self._changed.wait_for(lambda: sum(map(len, self.batches)) >= count, bound)


class Gate:
    """A callback that blocks the worker until the test opens it.

    `entered` is set each time the worker arrives; every batch is kept in `batches`.
    """

    def __init__(self):
        self.entered = threading.Event()
        self.opened = threading.Event()
        self.returned = threading.Event()
        self.batches = []

    def __call__(self, batch):
        self.batches.append(batch)
        self.entered.set()
        self.opened.wait()
        self.returned.set()

    @property
    def records(self):
        return [record for batch in self.batches for record in batch]


def poll_module(predicate, bound=WAIT):
    """Enters the module until `predicate()` holds, or `bound` seconds have passed.

    Every entry releases the references that the worker dropped without the interpreter
    lock, so this is how a test waits for them. Returns the predicate's last value.
    """
    deadline = time.monotonic() + bound
    while True:
        tamblor_core.mask_and_serialize(0, [])
        if predicate():
            return True
        if time.monotonic() > deadline:
            return False
        time.sleep(0.005)


def thread_exists(native_id):
    return os.path.exists(f"/proc/self/task/{native_id}")


class Call(threading.Thread):
    """Runs `function()` on its own thread and keeps what it returned or raised."""

    def __init__(self, function):
        super().__init__(daemon=True)
        self._function = function
        self.result = None
        self.error = None

    def run(self):
        try:
            self.result = self._function()
        except BaseException as error:  # the fault exception is a BaseException too
            self.error = error


def managers_shut_down_afterwards():
    """The body of a fixture: yields a maker of managers, then shuts every one down, whether
    the test passed or failed."""
    made = []

    def make(callback, batch_threshold, flush_interval_ms, **options):
        manager = tamblor_core.NativeBatchManager(
            callback, batch_threshold, flush_interval_ms, **options
        )
        made.append(manager)
        return manager

    yield make
    for manager in made:
        manager.shutdown()
