"""Instructions counted by valgrind's callgrind inside one entry point of a loop of calls.

Shared by the instruction-count scripts: each runs itself again under callgrind with
`--loop VARIANT --calls N`, and reads the total back from callgrind's output.
"""

from __future__ import annotations

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
from collections.abc import Callable
from pathlib import Path


def instructions_inside(
    entry_symbol: str,
    script: str,
    variant: str,
    calls: int,
    pythonpath: str,
    extra_env: dict[str, str] | None = None,
) -> int:
    """All instructions run inside `entry_symbol` while `script --loop VARIANT --calls N` ran
    with `pythonpath`; the loop itself and the interpreter's dispatch of it are left out."""
    with tempfile.TemporaryDirectory() as scratch:
        out = Path(scratch) / "callgrind.out"
        subprocess.run(
            [
                "valgrind",
                "--tool=callgrind",
                f"--callgrind-out-file={out}",
                f"--toggle-collect={entry_symbol}",
                sys.executable,
                script,
                "--loop",
                variant,
                "--calls",
                str(calls),
            ],
            check=True,
            env=dict(os.environ, PYTHONPATH=pythonpath, **(extra_env or {})),
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        for line in out.read_text().splitlines():
            if line.startswith("totals:"):
                return int(line.split()[1])
    raise SystemExit(f"callgrind wrote no totals for {variant} with PYTHONPATH {pythonpath}")


def counting_options(
    argv: list[str],
    description: str,
    default_calls: int,
    variants: list[str],
    run_loop: Callable[[str, int], None],
) -> argparse.Namespace | None:
    """The command line of a counting script: `NAME=BUILD_DIR ... [--calls N]`, or the hidden
    `--loop VARIANT`, which runs the loop at once (under callgrind) and gives None."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("builds", nargs="*", help="NAME=BUILD_DIR, a build of tamblor_core")
    parser.add_argument("--calls", type=int, default=default_calls, help="calls per loop")
    parser.add_argument("--loop", choices=variants, help=argparse.SUPPRESS)
    options = parser.parse_args(argv)
    if options.loop:
        run_loop(options.loop, options.calls)
        return None
    if not options.builds:
        parser.error("name at least one NAME=BUILD_DIR")
    if shutil.which("valgrind") is None:
        raise SystemExit("valgrind is not on PATH (apt-get install valgrind)")
    options.builds = dict(build.split("=", 1) for build in options.builds)
    return options
