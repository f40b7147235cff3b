"""Fixtures shared by the suite."""

import os
import subprocess
import sys
import textwrap
from dataclasses import dataclass

import pytest


@dataclass(frozen=True)
class Unraisable:
    exc_type: type
    exc_value: BaseException
    object: object


@pytest.fixture
def unraisable(monkeypatch):
    """Collects what reaches sys.unraisablehook during the test, instead of printing it.

    The hook's argument is only valid while the hook runs, so its fields are copied out.
    """
    seen = []
    monkeypatch.setattr(
        sys,
        "unraisablehook",
        lambda report: seen.append(Unraisable(report.exc_type, report.exc_value, report.object)),
    )
    return seen


@pytest.fixture
def run_python():
    """Runs a script in a fresh interpreter that imports the same tamblor_core as this one.

    The child gets this process's sys.path and environment, so it finds the very copy under
    test however that was installed. Its stdout and everything written to its file descriptor
    2 come back as bytes; a child that hangs fails the test after `timeout` seconds.
    """

    def run(script, timeout=60):
        environment = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, sys.path)))
        return subprocess.run(
            [sys.executable, "-P", "-c", textwrap.dedent(script)],
            capture_output=True,
            env=environment,
            timeout=timeout,
        )

    return run
