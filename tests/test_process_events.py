"""Process events, each in a fresh interpreter: fork() while managers are in every state, a
system that refuses a new thread, and interpreter exit while callbacks block or raise.

tests/test_interpreter_exit.py covers the plain cases (one manager, idle or in a callback);
these are the ones that combine states or land at awkward moments.
"""

import json
import os
import textwrap

import pytest
from support import SANITIZED

FLUSH_FAILED = "[NativeCore] \u26a0\ufe0f Flush failed: ".encode()
# The exit hook waits this long for workers; a child that waited for inherited ones would
# take at least this long to leave.
EXIT_WAIT_BOUND = 3.0
# An exit that meets the 3 s bound once must still end well within this.
EXIT_WITHIN = 20.0 if SANITIZED else 10.0


pytestmark = pytest.mark.usefixtures("hang_guarded")


def report(finished):
    """The child's last stdout line, which each script prints as JSON."""
    assert finished.returncode == 0, finished.stderr.decode(errors="replace")[-3000:]
    return json.loads(finished.stdout.splitlines()[-1])


# ---- fork ----

FORK_PRELUDE = """
import json
import os
import sys
import threading
import time
import traceback
import warnings

import tamblor_core
from tamblor_core import NativeBatchManager

# The interpreter warns about forking a process that has threads; here that is the point.
warnings.filterwarnings("ignore", category=DeprecationWarning)
NEVER = 2**64 - 1
WAIT = 30


class Recorder:
    def __init__(self):
        self.collections = []
        self.changed = threading.Condition()

    def __call__(self, batch):
        with self.changed:
            self.collections.extend(record["collection"] for record in batch)
            self.changed.notify_all()

    def wait_for(self, collection):
        with self.changed:
            return self.changed.wait_for(lambda: collection in self.collections, WAIT)


class Gate(Recorder):
    def __init__(self):
        super().__init__()
        self.entered, self.opened = threading.Event(), threading.Event()

    def __call__(self, batch):
        super().__call__(batch)
        self.entered.set()
        self.opened.wait(WAIT)


def child_checks(inherited):
    # Nothing inherited may wait for a worker that did not come along, nor touch its
    # channels, whose locks a vanished thread may hold.
    for manager in inherited:
        assert manager.add_object("child", {"k": 1}, "u", [1.0]) is None
        assert manager.shutdown() is None
        assert manager.shutdown() is None
        assert manager.add_object("child-after-shutdown", {}) is None
    assert tamblor_core.mask_and_serialize({"pw": [1], "k": 2}, ["PW"]) == {
        "pw": "[MASKED]",
        "k": 2,
    }
    # A manager made in the child has a worker of its own and works as anywhere else.
    recorder = Recorder()
    fresh = NativeBatchManager(recorder, 2, 1)
    for index in range(5):
        fresh.add_object(index, {})
    assert recorder.wait_for(4), recorder.collections
    assert recorder.collections == [0, 1, 2, 3, 4]
    inherited.clear()  # their destructors leak the channels on purpose, and never wait
    return fresh  # left running: the child's own exit hook stops it


def fork_and_check(inherited, leave="exit"):
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        status = 1
        try:
            fresh = child_checks(inherited)  # noqa: F841 (kept alive until the exit)
            status = 0
        except BaseException:
            traceback.print_exc()
        finally:
            os.write(write_end, b"leaving")
            if leave == "exit" and status == 0:
                sys.exit(0)  # a normal exit: the exit hook runs
            os._exit(status)
    os.close(write_end)
    inherited.clear()  # the parent's own references stay with the caller
    assert os.read(read_end, 16) == b"leaving"
    left_at = time.monotonic()
    _, wait_status = os.waitpid(pid, 0)
    exit_seconds = time.monotonic() - left_at
    os.close(read_end)
    assert os.waitstatus_to_exitcode(wait_status) == 0, wait_status
    return exit_seconds
"""

# Each state: code that sets up `managers` (what the child inherits), `parent_check()` (run
# in the parent after the child has gone) and `finish()` (releases whatever is blocked).
# No worker is still starting up at the fork: a new thread allocates while it starts, and
# under a sanitizer, whose allocator is not fork-safe, the child could inherit its lock held.
FORK_STATES = {
    "idle": """
        recorder = Recorder()
        managers = [NativeBatchManager(recorder, 1, NEVER)]
        managers[0].add_object("started", {})
        assert recorder.wait_for("started")  # idle again, not starting up

        def parent_check():
            managers[0].add_object("after-fork", {})
            assert recorder.wait_for("after-fork")

        def finish():
            managers[0].shutdown()
        """,
    "mid-flush-callback-blocked": """
        gate = Gate()
        managers = [NativeBatchManager(gate, 1, NEVER)]
        managers[0].add_object("blocking", {})
        assert gate.entered.wait(WAIT)

        def parent_check():
            gate.opened.set()
            managers[0].add_object("after-fork", {})
            assert gate.wait_for("after-fork")

        def finish():
            gate.opened.set()
            managers[0].shutdown()
        """,
    "records-queued": """
        recorder = Recorder()
        managers = [NativeBatchManager(recorder, NEVER, NEVER)]
        for index in range(10_000):
            managers[0].add_object(index, {"index": index}, str(index), [0.5])
        full = NativeBatchManager(recorder, NEVER, NEVER)
        for index in range(10_500):
            full.add_object(index, {})  # the last 500 are refused: the queue is full
        managers.append(full)

        def parent_check():
            assert managers[0].add_object("after-fork", {}) is None  # still full: dropped

        def finish():
            for manager in managers:
                manager.shutdown()
        """,
    "shutdown-in-progress-on-another-thread": """
        gate = Gate()
        managers = [NativeBatchManager(gate, 1, NEVER)]
        managers[0].add_object("blocking", {})
        assert gate.entered.wait(WAIT)
        closer = threading.Thread(target=managers[0].shutdown)
        closer.start()
        closer.join(0.3)
        assert closer.is_alive()  # joining the worker, with the handle's mutex held

        def parent_check():
            gate.opened.set()
            closer.join(WAIT)
            assert not closer.is_alive()
            assert gate.collections == ["blocking"]

        def finish():
            gate.opened.set()
            closer.join(WAIT)
        """,
    "dropped-while-its-callback-runs": """
        gate = Gate()
        dropped = NativeBatchManager(gate, 1, NEVER)
        dropped.add_object("blocking", {})
        assert gate.entered.wait(WAIT)
        del dropped  # the detached worker is still inside the callback at the fork
        recorder = Recorder()
        managers = [NativeBatchManager(recorder, 1, NEVER)]
        managers[0].add_object("started", {})
        assert recorder.wait_for("started")

        def parent_check():
            gate.opened.set()
            managers[0].add_object("after-fork", {})
            assert recorder.wait_for("after-fork")

        def finish():
            gate.opened.set()
            managers[0].shutdown()
        """,
}

FORK_BODY = """
{state}
try:
    exit_seconds = fork_and_check(list(managers), leave={leave!r})
    parent_check()
finally:
    finish()
print(json.dumps({{"exit_seconds": exit_seconds}}))
"""


@pytest.mark.parametrize("leave", ["exit", "os-exit"])
@pytest.mark.parametrize("state", FORK_STATES.values(), ids=FORK_STATES.keys())
def test_fork_in_every_manager_state(run_python, state, leave):
    script = FORK_PRELUDE + FORK_BODY.format(state=textwrap.dedent(state), leave=leave)
    finished = run_python(script)
    figures = report(finished)
    assert finished.stderr == b""
    # The child's exit hook waited for no inherited worker: those would hold it for the
    # whole bound, the callback of one of them being blocked until the parent opens it.
    assert figures["exit_seconds"] < EXIT_WAIT_BOUND


# The sanitizer runtime's allocator is not fork-safe: a child forked while another thread
# is inside malloc or free (here the worker, freeing a flushed batch) can wait for its lock
# forever. glibc's allocator takes its locks around fork() and has no such gap.
@pytest.mark.skipif(SANITIZED, reason="the sanitizer allocator is not fork-safe")
def test_forks_while_a_worker_flushes_without_pause(run_python):
    # Every fork lands wherever the worker happens to be: taking a record, dropping
    # references without the lock, waiting for the interpreter lock, inside the callback.
    script = FORK_PRELUDE + textwrap.dedent(
        """
        recorder = Recorder()
        busy = NativeBatchManager(recorder, 1, 0)
        stop = threading.Event()

        def produce():
            index = 0
            while not stop.is_set():
                busy.add_object(index, {"index": index}, None, [float(index)])
                index += 1
                if index % 64 == 0:
                    time.sleep(0)

        producer = threading.Thread(target=produce)
        producer.start()
        try:
            slowest = max(fork_and_check([busy], leave="exit") for _ in range(12))
        finally:
            stop.set()
            producer.join(WAIT)
        count = len(recorder.collections)
        busy.add_object("after-forks", {})
        assert recorder.wait_for("after-forks")
        busy.shutdown()
        print(json.dumps({"exit_seconds": slowest, "delivered": count}))
        """
    )
    finished = run_python(script, timeout=120)
    figures = report(finished)
    assert finished.stderr == b""
    assert figures["delivered"] > 0
    assert figures["exit_seconds"] < EXIT_WAIT_BOUND


# ---- a system that refuses a new thread ----

SPAWN_REFUSED = """
import gc
import json
import os
import resource
import sys
import threading
import traceback  # everything is imported before the privileges go: /root is closed then

from support import resident_bytes
from tamblor_core import NativeBatchManager


class Callback:
    def __init__(self):
        self.seen = threading.Event()

    def __call__(self, batch):
        self.seen.set()


def threads():
    return len(os.listdir("/proc/self/task"))


callback = Callback()
baseline = sys.getrefcount(callback)
_, hard = resource.getrlimit(resource.RLIMIT_NPROC)
# Root is exempt from the process limit; an unprivileged user is not.
os.setgid(65534)
os.setuid(65534)
threads_before = threads()
# Every thread of the user counts, this process's among them: with the limit at what runs
# now, the next thread is refused.
resource.setrlimit(resource.RLIMIT_NPROC, (threads_before, hard))
faults = []
resident_before = None
for attempt in range(60):
    if attempt == 10:
        gc.collect()
        resident_before = resident_bytes()
    try:
        NativeBatchManager(callback, 1, 0)
    except BaseException as error:
        faults.append((type(error).__name__, isinstance(error, Exception), str(error)))
    else:
        faults.append(None)
gc.collect()
resident_growth = resident_bytes() - resident_before
refcount_after_failures = sys.getrefcount(callback) - baseline
threads_after = threads()

resource.setrlimit(resource.RLIMIT_NPROC, (hard, hard))  # a soft raise, within the hard limit
manager = NativeBatchManager(callback, 1, 0)
manager.add_object("after", {})
delivered = callback.seen.wait(30)
manager.shutdown()
del manager
print(json.dumps({
    "faults": faults,
    "refcount_change": refcount_after_failures,
    "threads": [threads_before, threads_after],
    "resident_growth": resident_growth,
    "delivered_after_raise": delivered,
}))
"""


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to drop to an unprivileged user")
def test_a_refused_thread_is_the_spawn_fault_and_leaks_nothing(run_python):
    finished = run_python(SPAWN_REFUSED)
    figures = report(finished)
    names = {fault[0] if fault else None for fault in figures["faults"]}
    assert names == {"InternalFault"}, figures["faults"][:3]
    for _, is_exception, text in figures["faults"]:
        assert not is_exception  # a BaseException, like every internal fault
        assert text.startswith("failed to spawn thread: ")
        assert "os error" in text
    assert figures["refcount_change"] == 0
    assert figures["threads"][0] == figures["threads"][1]
    # A channel pair holds about 1 MiB; fifty of them lost would show many times over.
    if not SANITIZED:
        assert figures["resident_growth"] < 4 * 1024 * 1024, figures["resident_growth"]
    assert figures["delivered_after_raise"] is True
    # Each refusal reports itself where it happened, and nothing else is written.
    lines = finished.stderr.splitlines()
    assert len(lines) == 60
    assert all(b"failed to spawn thread: " in line for line in lines)


# ---- interpreter exit ----

EXIT_PRELUDE = """
import atexit
import threading
import time

import tamblor_core
from tamblor_core import NativeBatchManager

NEVER = 2**64 - 1
"""

EXIT_SCRIPTS = {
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


@pytest.mark.parametrize("body", EXIT_SCRIPTS.values(), ids=EXIT_SCRIPTS.keys())
def test_exit_with_callbacks_blocked_or_raising_is_clean(run_python, body):
    finished = run_python(EXIT_PRELUDE + textwrap.dedent(body), timeout=EXIT_WITHIN)
    assert finished.returncode == 0, finished.stderr
    lines = finished.stderr.splitlines(keepends=True)
    assert all(line.startswith(FLUSH_FAILED) for line in lines), lines[:5]


# ---- a fork from inside the callback ----

FORK_IN_CALLBACK = """
import atexit
import os
import sys
import threading
import time
import warnings

from tamblor_core import NativeBatchManager

warnings.filterwarnings("ignore", category=DeprecationWarning)
parent = os.getpid()
atexit.register(lambda: os.write(1, b"exit hook in %d\\n" % os.getpid()))
children = []
forked = threading.Event()


def callback(batch):
    if os.getpid() != parent:
        os.write(2, b"flushed again in the child\\n")
        return
    pid = os.fork()
    if pid == 0:
        return  # the child's only thread leaves the callback, back into the worker
    children.append(pid)
    forked.set()


manager = NativeBatchManager(callback, 1, 2**64 - 1)
for index in range(5):  # the child inherits the ones still queued
    manager.add_object(index, {})
assert forked.wait(30)
[pid] = children[:1]
deadline = time.monotonic() + 30
while (status := os.waitpid(pid, os.WNOHANG))[0] == 0:
    if time.monotonic() > deadline:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        sys.exit("the child never exited")
    time.sleep(0.01)
print("child exit status", os.waitstatus_to_exitcode(status[1]), flush=True)
manager.shutdown()
for other in children[1:]:
    os.waitpid(other, 0)
"""


def test_a_child_forked_inside_the_callback_exits_when_the_callback_returns(run_python):
    finished = run_python(FORK_IN_CALLBACK)
    assert finished.returncode == 0, finished.stderr
    assert finished.stderr == b""
    lines = finished.stdout.decode().splitlines()
    # The child ran no exit hook; the parent's runs last.
    assert lines[0] == "child exit status 0"
    assert len(lines) == 2 and lines[1].startswith("exit hook in ")


# ---- Ctrl-C while waiting for the worker ----

INTERRUPTED_WAIT = """
import signal
import sys
import threading
import time

from tamblor_core import NativeBatchManager

entered, opened = threading.Event(), threading.Event()


def callback(batch):
    entered.set()
    opened.wait(60)


manager = NativeBatchManager(callback, 1, 2**64 - 1)
manager.add_object("blocking", {})
assert entered.wait(30)
manager.add_object("queued", {})
main = threading.main_thread()


def waiting():
    return manager.{call}()


CALL_LINE = waiting.__code__.co_firstlineno + 1


def interrupt_once_waiting():
    # The interpreter lets go of the lock between instructions only at a function's start, a
    # backward jump or the end of a call, so while this thread holds it and the main thread's
    # frame is on the call's line, the main thread is inside the call, waiting.
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        frame = sys._current_frames().get(main.ident)
        if frame is not None and frame.f_code is waiting.__code__ and frame.f_lineno == CALL_LINE:
            signal.pthread_kill(main.ident, signal.SIGINT)
            return
        time.sleep(0.005)


threading.Thread(target=interrupt_once_waiting, daemon=True).start()
try:
    waiting()
except KeyboardInterrupt:
    print("interrupted", flush=True)
opened.set()
{after}
stats = manager.stats()
print(stats["delivered"], stats["discarded"], stats["pending"])
"""


@pytest.mark.parametrize(
    ("call", "after", "counts"),
    [
        # The stop message went out with the first call; the second only joins.
        ("shutdown", "manager.shutdown()", "1 1 0"),
        # The request stays: the queued record follows once the callback returns.
        ("flush", "assert manager.flush(30)\nmanager.shutdown()", "2 0 0"),
    ],
    ids=["shutdown", "flush"],
)
def test_ctrl_c_interrupts_a_wait_for_a_blocked_callback(run_python, call, after, counts):
    finished = run_python(INTERRUPTED_WAIT.replace("{call}", call).replace("{after}", after))
    assert finished.returncode == 0, finished.stderr
    assert finished.stderr == b""
    assert finished.stdout.decode().splitlines() == ["interrupted", counts]
