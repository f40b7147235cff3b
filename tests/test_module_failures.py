"""Failures around the module itself: a module body that fails, and memory that runs out."""

import os
import subprocess
import sys
import textwrap

import pytest


def run_python(code: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=120,
        env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)},
    )


def test_failed_module_body_runs_again_on_next_import():
    # The body registers an exit hook last; making that fail fails the whole import.
    result = run_python(
        """
        import atexit, sys
        original = atexit.register
        def refuse(function):
            raise RuntimeError("no exit hooks today")
        atexit.register = refuse
        try:
            import tamblor_core
        except RuntimeError as error:
            print("first import:", error)
        atexit.register = original
        assert "tamblor_core" not in sys.modules
        import tamblor_core
        print(tamblor_core.__all__)
        print(tamblor_core.mask_and_serialize({"Token": 1}, ["token"]))
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "first import: no exit hooks today",
        "['NativeBatchManager', 'mask_and_serialize', 'Masker']",
        "{'Token': '[MASKED]'}",
    ]


@pytest.mark.skipif(
    os.environ.get("TAMBLOR_SANITIZED") == "1",
    reason="an address-space limit breaks the sanitizer runtime",
)
def test_native_allocation_failure_ends_the_process_with_one_line():
    # The float list of a huge vector is the module's own memory; the Python list already
    # exists, so iterating it allocates nothing on the interpreter's side.
    result = run_python(
        """
        import resource, tamblor_core
        manager = tamblor_core.NativeBatchManager(print, 1, 1000)
        count = 64 * 1024 * 1024
        vector = [1.5] * count
        with open("/proc/self/statm") as statm:
            used = int(statm.read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (used + count, resource.RLIM_INFINITY))
        manager.add_object("c", {}, None, vector)
        print("survived")
        """
    )
    assert result.returncode == -6
    assert "survived" not in result.stdout
    lines = result.stderr.splitlines()
    assert len(lines) == 1, result.stderr
    assert lines[0].startswith("memory allocation of ")
    assert lines[0].endswith(" bytes failed")
