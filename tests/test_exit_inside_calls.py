"""Interpreter exit while threads are inside the module's calls.

At exit the interpreter ends every thread that asks for the lock after finalisation has
begun: 3.13 unwinds its stack by force. A thread inside one of the module's calls is then
unwound through native frames that hold references, and none of them may touch the
interpreter on the way out. Each script runs many times, because a missed case crashes only
in some runs (the main thread must be freeing objects at the moment the thread unwinds).
"""

import concurrent.futures
import os
import textwrap

import pytest

# A crash rate of one run in two slips through 20 runs about once in a million suites.
RUNS = 20


pytestmark = pytest.mark.usefixtures("hang_guarded")


PRELUDE = """
import sys
import threading
import time
import uuid
import tamblor_core
from tamblor_core import NativeBatchManager, mask_and_serialize


def start_daemons(count, target):
    # Returns once every thread has gone once through `target`'s first call.
    ready = threading.Barrier(count + 1)
    for index in range(count):
        threading.Thread(target=target, args=(ready, index), daemon=True).start()
    ready.wait(30)


def start_maskers(count, payload, keys):
    def mask_forever(ready, index):
        mask_and_serialize(payload, keys)
        ready.wait(30)
        while True:
            mask_and_serialize(payload, keys)

    start_daemons(count, mask_forever)
"""

SCRIPTS = {
    # str() of UUID and Decimal values is Python code: the eval loop lets the lock go inside it.
    "daemon-maskers-with-python-str": """
        import decimal
        payload = {
            "request": {"id": uuid.uuid4(), "amount": decimal.Decimal("9.99")},
            "rows": [{"key": uuid.uuid4(), "password": "secret", "at": (1, 2)}
                     for _ in range(40)],
        }
        start_maskers(6, payload, ["password"])
        """,
    # Key texts through a Python __str__, and the unraisable hook for one that raises.
    "daemon-maskers-with-python-keys": """
        class Key:
            def __init__(self, fails):
                self.fails = fails
            def __str__(self):
                if self.fails:
                    raise ValueError("no text")
                return "Password"
        sys.unraisablehook = lambda report: None
        payload = {Key(index % 7 == 0): [index] for index in range(60)}
        start_maskers(6, payload, ["password"])
        """,
    # Vectors read through Python code: iteration, __getitem__, __len__ and __float__.
    "daemon-producers-with-python-vectors": """
        import collections
        class Number:
            def __init__(self, value):
                self.value = value
            def __float__(self):
                return float(self.value)
        class Indexed:
            def __len__(self):
                return 16
            def __getitem__(self, index):
                if index >= 16:
                    raise IndexError(index)
                return Number(index)
        class Iterated(Indexed):
            def __iter__(self):
                return (Number(index) for index in range(16))
        kinds = [
            lambda: collections.UserList([0.5] * 16),
            Indexed,
            Iterated,
            lambda: [Number(index) for index in range(16)],
        ]
        manager = NativeBatchManager(lambda batch: None, 50, 10)
        def produce_forever(ready, index):
            make = kinds[index % len(kinds)]
            manager.add_object("c", {}, None, make())
            ready.wait(30)
            while True:
                manager.add_object("c", {"index": index}, None, make())
        start_daemons(8, produce_forever)
        """,
    # A last reference dropped inside the walk runs a __del__ that is still running at exit.
    "daemon-drop-runs-a-del": """
        class Victim:
            def __init__(self, holder):
                self.holder = holder
            def __str__(self):
                self.holder.clear()  # the walk now holds the last reference
                return "victim"
            def __del__(self):
                deadline = time.monotonic() + 0.05
                while time.monotonic() < deadline:
                    time.sleep(0.001)
        def drop_forever(ready, index):
            first = True
            while True:
                holder = []
                holder.append(Victim(holder))
                mask_and_serialize(holder, [])
                if first:
                    ready.wait(30)
                    first = False
        start_daemons(4, drop_forever)
        """,
    # The callback is inside mask_and_serialize, in Python code, when the exit bound passes.
    "callback-masking-past-the-exit-bound": """
        entered = threading.Event()
        class Endless:
            def __str__(self):
                entered.set()
                while True:
                    time.sleep(0.001)
        def callback(batch):
            mask_and_serialize({"rows": [{"value": Endless()} for _ in range(3)]}, ["x"])
        manager = NativeBatchManager(callback, 1, 0)
        manager.add_object("c", {})
        assert entered.wait(30)
        """,
    # The callback is inside add_object, converting a vector, when the exit bound passes.
    "callback-adding-past-the-exit-bound": """
        entered = threading.Event()
        class Endless:
            def __float__(self):
                entered.set()
                while True:
                    time.sleep(0.001)
        def callback(batch):
            manager.add_object("again", {}, None, [1.0, Endless(), 2.0])
        manager = NativeBatchManager(callback, 1, 0)
        manager.add_object("c", {})
        assert entered.wait(30)
        """,
    # The callback's result is dropped by the worker; its __del__ outlives the exit bound.
    "callback-result-del-past-the-exit-bound": """
        entered = threading.Event()
        class Result:
            def __del__(self):
                entered.set()
                while True:
                    time.sleep(0.001)
        manager = NativeBatchManager(lambda batch: Result(), 1, 0)
        manager.add_object("c", {})
        assert entered.wait(30)
        """,
    # sys.exit() while eight daemon threads are inside the module, doing a bit of everything.
    "sys-exit-with-eight-threads-inside": """
        import decimal
        manager = NativeBatchManager(lambda batch: [str(record) for record in batch], 20, 5)
        class Number:
            def __float__(self):
                return 0.25
        rows = [{"n": decimal.Decimal(index)} for index in range(30)]
        payload = {"id": uuid.uuid4(), "rows": rows}
        def busy(ready, index):
            first = True
            while True:
                if index % 2:
                    mask_and_serialize(payload, ["n"])
                else:
                    manager.add_object("c", {"index": index}, uuid.uuid4(), [Number()] * 8)
                if first:
                    ready.wait(30)
                    first = False
        start_daemons(8, busy)
        sys.exit(0)
        """,
}


def run_many(run_python, script, runs):
    with concurrent.futures.ThreadPoolExecutor(max_workers=min(runs, os.cpu_count() or 2)) as pool:
        return list(pool.map(lambda _: run_python(script, timeout=120), range(runs)))


@pytest.mark.parametrize("body", SCRIPTS.values(), ids=SCRIPTS.keys())
def test_exit_with_threads_inside_the_module_never_crashes(run_python, body):
    script = PRELUDE + textwrap.dedent(body)
    failures = [
        (finished.returncode, finished.stderr[-2000:])
        for finished in run_many(run_python, script, RUNS)
        if finished.returncode != 0 or finished.stderr != b""
    ]
    assert failures == [], f"{len(failures)} of {RUNS} runs failed; first: {failures[:1]}"
