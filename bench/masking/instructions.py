"""Instructions per call on the realistic payload, counted by callgrind, for the floor walk and
one or more builds of tamblor_core.

A timed ratio on a shared machine moves by several per cent from run to run; an instruction
count does not. Each variant runs a loop of calls under valgrind's callgrind, which counts only
what runs inside the entry point (the floor's walk, or mask_and_serialize with the binding, the
key list's check against the compiled set and the walk), so the interpreter's dispatch of the
loop is left out. The first calls, which fill the caches that every later call finds, are
counted too but weigh little over the loop.

    python bench/masking/instructions.py NAME=BUILD_DIR [NAME=BUILD_DIR ...] [--calls N]

Needs valgrind on PATH and masking_floor importable (bench/masking/run.sh builds it into
build/bench-floor).
"""

from __future__ import annotations

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

DEFAULT_CALLS = 2000
# The entry point of each walk; callgrind counts only inside it.
ENTRY_SYMBOLS = {"floor": "*floor_walk*", "mask": "*mask_and_serialize_function*"}


def run_loop(variant: str, calls: int) -> None:
    """The measured loop, run in the process that callgrind watches."""
    import bench_masking
    import masking_floor

    import tamblor_core

    payload = bench_masking.realistic_payload()
    keys = bench_masking.SENSITIVE_KEYS
    call = masking_floor.walk if variant == "floor" else tamblor_core.mask_and_serialize
    for _ in range(calls):
        call(payload, keys)


def count(path: str, variant: str, calls: int) -> float:
    """Instructions per call of `variant` with PYTHONPATH `path`."""
    with tempfile.TemporaryDirectory() as scratch:
        out = Path(scratch) / "callgrind.out"
        subprocess.run(
            [
                "valgrind",
                "--tool=callgrind",
                f"--callgrind-out-file={out}",
                f"--toggle-collect={ENTRY_SYMBOLS[variant]}",
                sys.executable,
                __file__,
                "--loop",
                variant,
                "--calls",
                str(calls),
            ],
            check=True,
            # A fixed hash seed: the payload's dicts then probe alike in every run.
            env=dict(os.environ, PYTHONPATH=path, PYTHONHASHSEED="0"),
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        for line in out.read_text().splitlines():
            if line.startswith("totals:"):
                return int(line.split()[1]) / calls
    raise SystemExit(f"callgrind wrote no totals for {variant} on {path}")


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("builds", nargs="*", help="NAME=BUILD_DIR, a build of tamblor_core")
    parser.add_argument("--calls", type=int, default=DEFAULT_CALLS, help="calls per loop")
    parser.add_argument("--loop", choices=sorted(ENTRY_SYMBOLS), help=argparse.SUPPRESS)
    options = parser.parse_args(argv)
    if options.loop:
        run_loop(options.loop, options.calls)
        return 0
    if not options.builds:
        parser.error("name at least one NAME=BUILD_DIR")
    if shutil.which("valgrind") is None:
        raise SystemExit("valgrind is not on PATH (apt-get install valgrind)")
    here = Path(__file__).resolve().parent
    shared = [str(here), str(here.parent), os.environ.get("PYTHONPATH", "")]

    def path_of(build: str) -> str:
        return os.pathsep.join([str(Path(build).resolve()), *shared])

    builds = dict(build.split("=", 1) for build in options.builds)
    # Counts do not depend on what else runs, so the loops run side by side.
    with ThreadPoolExecutor() as pool:
        first = path_of(next(iter(builds.values())))
        floor = pool.submit(count, first, "floor", options.calls)
        masks = {
            name: pool.submit(count, path_of(build), "mask", options.calls)
            for name, build in builds.items()
        }
        floor_count = floor.result()
        print(f"instructions per call on the realistic payload (floor walk {floor_count:.0f})")
        for name, future in masks.items():
            mask_count = future.result()
            print(f"{name:>12} {mask_count:10.0f}  {mask_count / floor_count:.3f} x floor")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
