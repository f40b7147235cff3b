"""Process events other than exit and fork, each in a fresh interpreter: a system that refuses
a new thread, and Ctrl-C while a call waits for a blocked callback.
"""

import os

import pytest
from support import SANITIZED, child_report

pytestmark = pytest.mark.usefixtures("hang_guarded")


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
    figures = child_report(finished)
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


# ---- Ctrl-C while waiting for the worker ----

INTERRUPTED_WAIT = """
import signal
import sys
import threading
import time

from tamblor_core import NativeBatchManager

# Ctrl-C as an interactive Python has it: a process started in the background by a shell
# inherits SIGINT ignored, and Python then leaves it so.
signal.signal(signal.SIGINT, signal.default_int_handler)
entered, opened = threading.Event(), threading.Event()


def callback(batch):
    entered.set()
    opened.wait(60)


# Room for one record: the queued one fills it, so a put() waits too.
manager = NativeBatchManager(callback, 1, 2**64 - 1, max_queue=1)
manager.add_object("blocking", {})
assert entered.wait(30)
manager.add_object("queued", {})
main = threading.main_thread()
# What the interrupting thread does once the call has gone on to stop the manager: nothing,
# let the callback go ("open"), or interrupt again ("interrupt").
ON_STOP = {on_stop}


def waiting():
    return manager.{call}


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
            break
        time.sleep(0.005)
    # A call that goes on to stop the manager after the interruption waits for the callback.
    while ON_STOP and time.monotonic() < deadline:
        if repr(manager).startswith("<NativeBatchManager stopped "):
            if ON_STOP == "open":
                opened.set()
            else:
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
print(stats["delivered"], stats["discarded"], stats["pending"], stats["dropped"])
"""


@pytest.mark.parametrize(
    ("call", "after", "on_stop", "counts"),
    [
        # The stop message went out with the first call; the second only joins.
        ("shutdown()", "manager.shutdown()", None, "1 1 0 0"),
        # The request stays: the queued record follows once the callback returns.
        ("flush()", "assert manager.flush(30)\nmanager.shutdown()", None, "2 0 0 0"),
        # The record that waited for room is dropped; the queued one is still delivered.
        ("put('late', {})", "assert manager.flush(30)\nmanager.shutdown()", None, "2 0 0 1"),
        # Leaving a with block: the interrupted flush still stops the manager, and the
        # interruption goes on once the worker has ended.
        (
            "__exit__(None, None, None)",
            "assert manager.put('late', {}, timeout=0) is False",
            "open",
            "1 1 0 1",
        ),
        # A second Ctrl-C ends the exit's wait for the worker; the first one goes on.
        ("__exit__(None, None, None)", "manager.shutdown()", "interrupt", "1 1 0 0"),
    ],
    ids=["shutdown", "flush", "put", "with-exit", "with-exit-twice"],
)
def test_ctrl_c_interrupts_a_wait_for_a_blocked_callback(run_python, call, after, on_stop, counts):
    script = (
        INTERRUPTED_WAIT.replace("{call}", call)
        .replace("{after}", after)
        .replace("{on_stop}", repr(on_stop))
    )
    finished = run_python(script)
    assert finished.returncode == 0, finished.stderr
    assert finished.stderr == b""
    assert finished.stdout.decode().splitlines() == ["interrupted", counts]
