"""fork() with live managers, each in a fresh interpreter: one manager idle or inside its
callback, managers in every state, forks while a worker flushes, and a fork from inside the
callback.

The child inherits the managers but not their workers: nothing inherited may wait for a worker
that did not come along, nor touch its channels, whose locks a vanished thread may hold; a
manager made in the child has a worker of its own.
"""

import textwrap

import pytest
from support import SANITIZED, child_report

pytestmark = pytest.mark.usefixtures("hang_guarded")

# The exit hook waits this long for workers; a child that waited for inherited ones would
# take at least this long to leave.
EXIT_WAIT_BOUND = 3.0


# ---- one manager, idle or inside its callback ----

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
        assert manager.put("child", {{}}) is False
        assert manager.stats()["dropped"] == 2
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


# ---- managers in every state ----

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
    figures = child_report(finished)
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
    figures = child_report(finished)
    assert finished.stderr == b""
    assert figures["delivered"] > 0
    assert figures["exit_seconds"] < EXIT_WAIT_BOUND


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
