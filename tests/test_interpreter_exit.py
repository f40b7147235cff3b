"""Interpreter exit and fork with live managers, each in a fresh interpreter.

Every child must end with the status it asked for, write nothing to its stderr but the
documented diagnostic lines, and finish within the subprocess bound: a worker left inside the
interpreter while it finalises shows up as a crash, a hang or a stray line here.
"""

import textwrap

import pytest

FLUSH_FAILED = "[NativeCore] \u26a0\ufe0f Flush failed: ".encode()


pytestmark = pytest.mark.usefixtures("hang_guarded")


PRELUDE = """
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


# ---- fork ----

FORK_SCRIPT = """
import os
import threading
import warnings

import tamblor_core
from tamblor_core import NativeBatchManager

# The interpreter warns about forking a process that has threads; here that is the point.
warnings.filterwarnings("ignore", category=DeprecationWarning)

delivered = []
arrived = threading.Condition()
opened = threading.Event()

def callback(batch):
    with arrived:
        delivered.extend(record["collection"] for record in batch)
        arrived.notify_all()
    if batch[0]["collection"] == "blocking":
        opened.wait(30)

def wait_for(count):
    with arrived:
        assert arrived.wait_for(lambda: len(delivered) >= count, 30), delivered

manager = NativeBatchManager(callback, 1, 2**64 - 1)
manager.add_object({first!r}, {{}})
wait_for(1)

pid = os.fork()
if pid == 0:
    status = 1
    try:
        # No worker came along: these must neither wait for one nor touch its channels.
        assert manager.add_object("child", {{}}) is None
        assert manager.shutdown() is None
        assert manager.shutdown() is None
        assert manager.add_object("child-after-shutdown", {{}}) is None
        del manager
        # A manager made in the child has a worker of its own.
        seen = []
        flushed = threading.Event()
        def child_callback(batch):
            seen.extend(batch)
            flushed.set()
        fresh = NativeBatchManager(child_callback, 1, 2**64 - 1)
        fresh.add_object("fresh", {{}})
        assert flushed.wait(30)
        fresh.shutdown()
        assert [record["collection"] for record in seen] == ["fresh"]
        assert tamblor_core.mask_and_serialize({{"k": 1}}, []) == {{"k": 1}}
        status = {child_exit_status}
    finally:
        {child_exit}(status)

_, wait_status = os.waitpid(pid, 0)
assert os.waitstatus_to_exitcode(wait_status) == {child_exit_status}, wait_status
opened.set()
manager.add_object("parent-after-fork", {{}})
wait_for(2)
manager.shutdown()
assert delivered == [{first!r}, "parent-after-fork"], delivered
print("ok")
"""


@pytest.mark.parametrize("first", ["idle", "blocking"], ids=["worker-idle", "worker-in-callback"])
@pytest.mark.parametrize(
    ("child_exit", "child_exit_status"),
    [("os._exit", 0), ("os._exit", 7), ("raise SystemExit", 0)],
    ids=["os-exit", "os-exit-status", "normal-exit"],
)
def test_fork_leaves_the_child_a_harmless_manager(run_python, first, child_exit, child_exit_status):
    script = FORK_SCRIPT.format(
        first=first, child_exit=child_exit, child_exit_status=child_exit_status
    )
    finished = run_python(script)
    assert finished.returncode == 0, finished.stderr
    assert finished.stderr == b""
    assert finished.stdout == b"ok\n"


# ---- what the exit hook stops, and what it leaves alone ----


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
