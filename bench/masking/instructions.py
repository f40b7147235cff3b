"""Instructions per call on the realistic payload, counted by callgrind, for the floor walk and
one or more builds of tamblor_core; and the Masker's on the text-heavy payload, its text rules on
and off, whose difference is what the rules' scan costs a call.

A timed ratio on a shared machine moves by several per cent from run to run; an instruction
count does not. Each variant runs a loop of calls under valgrind's callgrind, which counts only
what runs inside the entry point (the floor's walk, or mask_and_serialize with the binding, the
key list's check against the compiled set and the walk; or the Masker's call), so the
interpreter's dispatch of the loop is left out. The first calls, which fill the caches that
every later call finds, are counted too but weigh little over the loop.

    python bench/masking/instructions.py NAME=BUILD_DIR [NAME=BUILD_DIR ...] [--calls N]

Needs valgrind on PATH and masking_floor importable (bench/masking/run.sh builds it into
build/bench-floor).
"""

from __future__ import annotations

import os
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from callgrind_count import counting_options, instructions_inside  # noqa: E402

DEFAULT_CALLS = 2000
# The entry point of each walk; callgrind counts only inside it.
ENTRY_SYMBOLS = {
    "floor": "*floor_walk*",
    "mask": "*mask_and_serialize_function*",
    "text_strings": "*masker_vectorcall*",
    "text_off": "*masker_vectorcall*",
}
# The Masker's options of each text-heavy variant.
TEXT_OPTIONS = {"text_strings": {}, "text_off": {"strings": False}}


def run_loop(variant: str, calls: int) -> None:
    """The measured loop, run in the process that callgrind watches."""
    import bench_masking
    import masking_floor

    import tamblor_core

    keys = bench_masking.SENSITIVE_KEYS
    if variant in TEXT_OPTIONS:
        payload = bench_masking.text_heavy_payload()
        masker = tamblor_core.Masker(keys, **TEXT_OPTIONS[variant])
        for _ in range(calls):
            masker(payload)
        return
    payload = bench_masking.realistic_payload()
    call = masking_floor.walk if variant == "floor" else tamblor_core.mask_and_serialize
    for _ in range(calls):
        call(payload, keys)


def count(path: str, variant: str, calls: int) -> float:
    """Instructions per call of `variant` with PYTHONPATH `path`."""
    # A fixed hash seed: the payload's dicts then probe alike in every run.
    total = instructions_inside(
        ENTRY_SYMBOLS[variant], __file__, variant, calls, path, {"PYTHONHASHSEED": "0"}
    )
    return total / calls


def main(argv: list[str]) -> int:
    options = counting_options(
        argv, __doc__.splitlines()[0], DEFAULT_CALLS, sorted(ENTRY_SYMBOLS), run_loop
    )
    if options is None:
        return 0
    here = Path(__file__).resolve().parent
    shared = [str(here), str(here.parent), os.environ.get("PYTHONPATH", "")]

    def path_of(build: str) -> str:
        return os.pathsep.join([str(Path(build).resolve()), *shared])

    builds = options.builds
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
        texts = {
            (name, variant): pool.submit(count, path_of(build), variant, options.calls)
            for name, build in builds.items()
            for variant in TEXT_OPTIONS
        }
        for name, future in masks.items():
            mask_count = future.result()
            print(f"{name:>12} {mask_count:10.0f}  {mask_count / floor_count:.3f} x floor")
        print("the Masker's instructions per call on the text-heavy payload")
        for name in builds:
            strings = texts[(name, "text_strings")].result()
            off = texts[(name, "text_off")].result()
            print(
                f"{name:>12} strings {strings:10.0f}  off {off:10.0f}"
                f"  scan {strings - off:10.0f}  {strings / off:.3f} x off"
            )
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
