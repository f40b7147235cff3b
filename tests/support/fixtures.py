"""The suite's pytest fixtures; conftest.py imports them so that every test file has them."""

import sys
from dataclasses import dataclass

import pytest

import support


@pytest.fixture
def hang_guarded():
    """Ends the run with every thread's stack if the test hangs; a file that starts threads
    takes it for all its tests with `pytestmark = pytest.mark.usefixtures("hang_guarded")`."""
    with support.hang_guard():
        yield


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
    """support.run_python: a script in a fresh interpreter that imports the same module."""
    return support.run_python
