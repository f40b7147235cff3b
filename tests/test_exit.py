"""Interpreter exit with live managers, each in a fresh interpreter: workers idle, flushing or
inside a callback; callbacks blocked or raising past the exit bound; what runs after the exit
hook; threads inside the module's calls.

Every child must end with the status it asked for, write nothing to its stderr but the
documented diagnostic lines, and finish within the subprocess bound: a worker left inside the
interpreter while it finalises shows up as a crash, a hang or a stray line here.
"""

import concurrent.futures
import os
import subprocess
import sys
import textwrap

import pytest
from support import SANITIZED

pytestmark = pytest.mark.usefixtures("hang_guarded")

FLUSH_FAILED = "[NativeCore] \u26a0\ufe0f Flush failed: ".encode()
# An exit that meets the 3 s bound once must still end well within this.
EXIT_WITHIN = 20.0 if SANITIZED else 10.0
# A crash rate of one run in two slips through 20 runs about once in a million suites.
RUNS = 20


# ---- live managers in every state ----

PRELUDE = """
import atexit
import threading
import time

import tamblor_core
from tamblor_core import NativeBatchManager

NEVER = 2**64 - 1
"""

EXIT_SCRIPTS = {
    "live-managers-never-shut-down": """
        managers = [NativeBatchManager(print, threshold, interval)
                    for threshold, interval in [(1, 0), (10, 1000), (NEVER, NEVER), (0, 50)]]
        for manager in managers:
            for index in range(100):
                manager.add_object("c", {"index": index}, None, [0.5])
        """,
    "flush-due-at-exit": """
        flushed = threading.Event()
        manager = NativeBatchManager(lambda batch: flushed.set(), 0, 0)
        assert flushed.wait(30)
        manager.add_object("c", {})
        """,
    "records-queued": """
        manager = NativeBatchManager(print, NEVER, NEVER)
        for index in range(10000):
            manager.add_object(index, {"index": index}, str(index), [1.0, 2.0])
        """,
    "callback-sleeping-at-exit": """
        entered = threading.Event()
        def callback(batch):
            entered.set()
            time.sleep(0.5)
        manager = NativeBatchManager(callback, 1, 0)
        manager.add_object("c", {})
        manager.add_object("queued", {})
        assert entered.wait(30)
        """,
    "callback-blocked-forever-at-exit": """
        entered = threading.Event()
        def callback(batch):
            entered.set()
            threading.Event().wait()
        manager = NativeBatchManager(callback, 1, 0)
        manager.add_object("c", {})
        assert entered.wait(30)
        """,
    "callback-busy-at-exit": """
        entered = threading.Event()
        def callback(batch):
            entered.set()
            while True:
                pass
        manager = NativeBatchManager(callback, 1, 0)
        manager.add_object("c", {})
        assert entered.wait(30)
        """,
    "destroyed-without-shutdown": """
        manager = NativeBatchManager(lambda batch: None, 0, 0)
        manager.add_object("c", {})
        del manager
        entered = threading.Event()
        def callback(batch):
            entered.set()
            time.sleep(0.2)
        blocked = NativeBatchManager(callback, 1, 0)
        blocked.add_object("c", {})
        assert entered.wait(30)
        del blocked
        """,
    "shut-down-and-kept": """
        manager = NativeBatchManager(print, 1, NEVER)
        manager.add_object("c", {})
        manager.shutdown()
        manager.add_object("after", {})
        """,
}


def exit_script(body):
    return PRELUDE + textwrap.dedent(body)


@pytest.mark.parametrize("body", EXIT_SCRIPTS.values(), ids=EXIT_SCRIPTS.keys())
def test_exit_with_live_managers_is_clean(run_python, body):
    finished = run_python(exit_script(body))
    assert finished.returncode == 0, finished.stderr
    assert finished.stderr == b""


def test_a_callback_raising_at_exit_writes_only_its_lines(run_python):
    script = exit_script(
        """
        called = threading.Event()
        def callback(batch):
            called.set()
            raise ValueError("boom")
        manager = NativeBatchManager(callback, 0, 0)
        assert called.wait(30)
        """
    )
    finished = run_python(script)
    assert finished.returncode == 0, finished.stderr
    line = FLUSH_FAILED + b"ValueError: boom\n"
    lines = finished.stderr.splitlines(keepends=True)
    assert lines, "the flush that set the event writes its line before the worker ends"
    assert set(lines) == {line}


@pytest.mark.parametrize("status", [0, 3])
def test_the_exit_status_passes_through(run_python, status):
    script = exit_script(
        f"""
        import sys
        manager = NativeBatchManager(print, 0, 0)
        sys.exit({status})
        """
    )
    finished = run_python(script)
    assert finished.returncode == status, finished.stderr
    assert finished.stderr == b""


# ---- callbacks blocked or raising past the exit bound ----

PAST_THE_BOUND = {
    # Several managers at once: one blocked past the bound, one failing every flush, one
    # spinning, one full queue, a thread adding records and a thread stuck in shutdown().
    "all-at-once": """
        entered = threading.Event()
        failing = threading.Event()

        def blocked(batch):
            entered.set()
            threading.Event().wait()

        def raising(batch):
            failing.set()
            raise ValueError("at exit")

        def spinning(batch):
            while True:
                pass

        blocked_manager = NativeBatchManager(blocked, 1, 0)
        blocked_manager.add_object("c", {})
        raising_manager = NativeBatchManager(raising, 0, 0)
        spinning_manager = NativeBatchManager(spinning, 1, 0)
        spinning_manager.add_object("c", {})
        full = NativeBatchManager(print, NEVER, NEVER)
        for index in range(10_500):
            full.add_object(index, {"index": index})

        def keep_adding():
            while True:
                raising_manager.add_object("more", {})
                time.sleep(0.001)

        threading.Thread(target=keep_adding, daemon=True).start()
        assert entered.wait(30) and failing.wait(30)
        threading.Thread(target=blocked_manager.shutdown, daemon=True).start()
        """,
    # The callback outlives the bound and then raises: its line may come while later exit
    # handlers still run, and then the worker stops at its next wake-up.
    "raises-after-the-bound": """
        entered = threading.Event()

        def late(batch):
            entered.set()
            time.sleep(3.5)
            raise ValueError("late")

        def linger():
            time.sleep(1.0)  # runs after the module's hook, which has given up by now

        atexit.register(linger)  # registered after the import: atexit runs it first
        manager = NativeBatchManager(late, 1, 0)
        manager.add_object("c", {})
        assert entered.wait(30)
        """,
    # The same, with the callbacks waking up while the interpreter finalises: a module's slow
    # destructor keeps it finalising past the moment they wake. (A global of __main__ would
    # never go: the blocked callbacks keep that module's dict alive.)
    "wakes-during-finalisation": """
        import sys
        import types

        class SlowToGo:
            def __del__(self, sleep=time.sleep):  # bound now: module globals go first
                sleep(0.8)

        teardown = types.ModuleType("teardown")
        teardown.slow_to_go = SlowToGo()
        sys.modules["teardown"] = teardown
        del teardown
        entered = threading.Event()

        def late(batch):
            entered.set()
            time.sleep(3.2)
            raise ValueError("late")

        managers = [NativeBatchManager(late, 1, 0) for _ in range(4)]
        for manager in managers:
            manager.add_object("c", {})
        assert entered.wait(30)
        sys.exit(0)
        """,
}


@pytest.mark.parametrize("body", PAST_THE_BOUND.values(), ids=PAST_THE_BOUND.keys())
def test_exit_with_callbacks_blocked_or_raising_is_clean(run_python, body):
    finished = run_python(exit_script(body), timeout=EXIT_WITHIN)
    assert finished.returncode == 0, finished.stderr
    lines = finished.stderr.splitlines(keepends=True)
    assert all(line.startswith(FLUSH_FAILED) for line in lines), lines[:5]


# ---- what the exit hook stops, and what it leaves alone ----


def test_a_handler_that_runs_after_the_exit_hook_may_still_use_a_manager(run_python):
    # atexit runs handlers last-registered first, so registering before the import puts this
    # one after the module's hook: its manager's worker must never enter the interpreter.
    script = """
        import atexit

        def make_one_more():
            import time
            from tamblor_core import NativeBatchManager
            seen = []
            manager = NativeBatchManager(seen.append, 0, 0)
            manager.add_object("c", {})
            time.sleep(0.3)
            manager.add_object("d", {})
            assert manager.shutdown() is None
            print("done")

        atexit.register(make_one_more)
        import tamblor_core
        """
    finished = run_python(script)
    assert finished.returncode == 0, finished.stderr
    assert finished.stderr == b""
    assert finished.stdout == b"done\n"


def test_a_manager_made_after_the_exit_hook_ran_still_flushes(run_python):
    # Test harnesses run the exit hooks early, and code still runs after them: the hook stops
    # only the workers alive when it runs.
    script = exit_script(
        """
        import atexit
        atexit._run_exitfuncs()
        by_size, by_time = threading.Event(), threading.Event()
        sized = NativeBatchManager(lambda batch: by_size.set(), 2, NEVER)
        sized.add_object("a", {})
        sized.add_object("b", {})
        timed = NativeBatchManager(lambda batch: by_time.set(), NEVER, 10)
        timed.add_object("c", {})
        assert by_size.wait(30) and by_time.wait(30)
        assert sized.flush() and timed.flush()
        sized.shutdown()
        print("flushed")
        """
    )
    finished = run_python(script)
    assert finished.returncode == 0, finished.stderr
    assert finished.stderr == b""
    assert finished.stdout == b"flushed\n"


BLOCKED_FOREVER = """
entered = threading.Event()


def callback(batch):
    entered.set()
    threading.Event().wait()


manager = NativeBatchManager(callback, 1, 0)
manager.add_object("blocking", {})
manager.add_object("queued", {})
assert entered.wait(30)
"""

LATER_EXIT_HANDLER = """
import atexit


def later():
    manager.shutdown()
    print("gave up", manager.flush(), flush=True)


atexit.register(later)  # before the import, so it runs after the module's hook
"""

FINALISER = """
import sys
import types


class ShutsDown:
    def __del__(self, manager=manager, write=__import__("os").write):
        manager.shutdown()
        write(1, b"gave up %r\\n" % manager.flush())


teardown = types.ModuleType("teardown")
teardown.closer = ShutsDown()
sys.modules["teardown"] = teardown  # torn down, and so deleted, while the interpreter finalises
del teardown
"""

# Each: what runs before the prelude, between it and the blocked manager, and after that.
NO_WAIT_FOR_A_LOST_WORKER = {
    # The exit hook gives up on a callback blocked past its bound; a handler that runs after
    # it must not wait for that worker, which on 3.14 would never come back from the
    # interpreter.
    "later-exit-handler": (LATER_EXIT_HANDLER, "", ""),
    # A manager made after the exit hook ran still runs while the interpreter finalises; a
    # __del__ that shuts it down then must not wait for a worker that can never take the lock
    # again.
    "finaliser": ("", "import atexit\natexit._run_exitfuncs()\n", FINALISER),
}


@pytest.mark.parametrize(
    ("before", "between", "after"),
    NO_WAIT_FOR_A_LOST_WORKER.values(),
    ids=NO_WAIT_FOR_A_LOST_WORKER.keys(),
)
def test_nothing_waits_at_exit_for_a_worker_that_cannot_come_back(
    run_python, before, between, after
):
    finished = run_python(before + PRELUDE + between + BLOCKED_FOREVER + after, timeout=30)
    assert finished.returncode == 0, finished.stderr
    assert finished.stderr == b""
    assert finished.stdout == b"gave up False\n"


# ---- threads inside the module's calls ----

# At exit the interpreter ends every thread that asks for the lock after finalisation has
# begun: 3.13 unwinds its stack by force. A thread inside one of the module's calls is then
# unwound through native frames that hold references, and none of them may touch the
# interpreter on the way out. Each script runs many times, because a missed case crashes only
# in some runs (the main thread must be freeing objects at the moment the thread unwinds).

INSIDE_CALLS_PRELUDE = """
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

INSIDE_CALLS = {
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


@pytest.mark.parametrize("body", INSIDE_CALLS.values(), ids=INSIDE_CALLS.keys())
def test_exit_with_threads_inside_the_module_never_crashes(run_python, body):
    script = INSIDE_CALLS_PRELUDE + textwrap.dedent(body)
    failures = [
        (finished.returncode, finished.stderr[-2000:])
        for finished in run_many(run_python, script, RUNS)
        if finished.returncode != 0 or finished.stderr != b""
    ]
    assert failures == [], f"{len(failures)} of {RUNS} runs failed; first: {failures[:1]}"


# ---- delivery at exit, and managers collected with records waiting ----

LEFT_AT_EXIT = "[NativeCore] \u26a0\ufe0f Records left undelivered at exit: ".encode()

DELIVER_AT_EXIT = """
import threading
from tamblor_core import NativeBatchManager

released = threading.Event()
def callback(batch):
    if {blocks}:
        released.wait(30)
    print(len(batch), flush=True)
manager = NativeBatchManager(callback, 100, 2**64 - 1, flush_at_exit={flush_at_exit})
for index in range(250):
    manager.add_object(index, {{}})
"""


@pytest.mark.parametrize(
    ("flush_at_exit", "blocks", "printed", "line"),
    [
        (True, False, [[b"100", b"100", b"50"]], b""),
        # The default: what waits is discarded without a word, as it always was; the worker
        # may have flushed full batches by size before the exit, never the last 50.
        (False, False, [[], [b"100"], [b"100", b"100"]], b""),
        # The callback holds the worker past the exit bound: nothing of the 250 got through.
        (True, True, [[]], LEFT_AT_EXIT + b"250\n"),
    ],
    ids=["delivered", "default-discards", "left-undelivered"],
)
def test_flush_at_exit_delivers_what_waits_or_counts_what_could_not_be(
    run_python, flush_at_exit, blocks, printed, line
):
    script = DELIVER_AT_EXIT.format(flush_at_exit=flush_at_exit, blocks=blocks)
    finished = run_python(script)
    assert finished.returncode == 0, finished.stderr
    assert finished.stdout.splitlines() in printed
    assert finished.stderr == line


COLLECTED_WAITING = """
import gc
from tamblor_core import NativeBatchManager

manager = NativeBatchManager(lambda batch: None, 2**64 - 1, 2**64 - 1)
for index in range(3):
    manager.add_object(index, {{}})
{ending}
del manager
gc.collect()
print("went on", flush=True)
"""


@pytest.mark.parametrize(
    ("ending", "flags", "warned"),
    [
        ("", ["-X", "dev"], b"ResourceWarning: NativeBatchManager collected with 3 records"),
        # Under -W error the warning is an exception in a finaliser: the unraisable hook's.
        ("", ["-X", "dev", "-W", "error::ResourceWarning"], b"Exception ignored in: <class"),
        ("manager.shutdown()", ["-X", "dev", "-W", "error::ResourceWarning"], None),
        ("manager.flush(30)", ["-X", "dev", "-W", "error::ResourceWarning"], None),
    ],
    ids=["warns", "error-is-unraisable", "after-shutdown", "after-flush"],
)
def test_a_manager_collected_with_records_waiting_warns(ending, flags, warned):
    finished = subprocess.run(
        [sys.executable, *flags, "-c", textwrap.dedent(COLLECTED_WAITING.format(ending=ending))],
        capture_output=True,
        env=dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, sys.path))),
        timeout=60,
    )
    assert finished.returncode == 0, finished.stderr
    assert finished.stdout == b"went on\n"
    if warned is None:
        assert b"ResourceWarning" not in finished.stderr
    else:
        assert warned in finished.stderr
        assert b"ResourceWarning: NativeBatchManager collected with 3 records" in finished.stderr
