"""What the tests and the fuzzing harness share: the sanitizer flag, the hang guard, how to
recognise the module's internal fault, fresh objects for reference counting, resident memory
and a fresh interpreter that imports the same module.

Nothing here imports pytest: fuzz/ runs it without. The pytest fixtures built on it are in
support.fixtures, which conftest.py makes the whole suite's.
"""

import contextlib
import faulthandler
import json
import os
import subprocess
import sys
import textwrap

import tamblor_core

# scripts/sanitize.sh, in both its modes, sets it for every interpreter of its runs.
SANITIZED = os.environ.get("TAMBLOR_SANITIZED") == "1"

# A test that hangs (a shutdown that never returns) dumps every thread's stack and ends the
# run instead of blocking it.
HANG_BOUND = 120.0


@contextlib.contextmanager
def hang_guard():
    faulthandler.dump_traceback_later(HANG_BOUND, exit=True)
    try:
        yield
    finally:
        faulthandler.cancel_dump_traceback_later()


def is_internal_fault(error):
    """The module's internal fault: a direct BaseException subclass, so that no `except
    Exception` absorbs it, which the module does not export."""
    fault_type = type(error)
    return (
        fault_type.__mro__[1] is BaseException
        and fault_type.__name__ == "InternalFault"
        and fault_type not in vars(tamblor_core).values()
    )


class Tracked:
    """A fresh object for reference counting: only the test and the module refer to it."""


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def run_python(script, timeout=60):
    """Runs a script in a fresh interpreter that imports the same tamblor_core as this one.

    The child gets this process's sys.path and environment, so it finds the very copy under
    test however that was installed, and this package too. Its stdout and everything written
    to its file descriptor 2 come back as bytes; a child that hangs raises
    subprocess.TimeoutExpired after `timeout` seconds.
    """
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, sys.path)))
    return subprocess.run(
        [sys.executable, "-P", "-c", textwrap.dedent(script)],
        capture_output=True,
        env=environment,
        timeout=timeout,
    )


def child_report(finished):
    """What a child that ends by printing one JSON line reported; it must have exited 0."""
    assert finished.returncode == 0, finished.stderr.decode(errors="replace")[-3000:]
    return json.loads(finished.stdout.splitlines()[-1])
