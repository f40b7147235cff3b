"""Instructions per add_object call, counted by callgrind, for one or more builds of the module.

A timed ratio on a shared machine moves by several per cent from run to run; an instruction
count does not. Each build runs a loop of add_object calls under valgrind's callgrind, which
counts only what runs inside the module's add_object entry (binding, conversions, the record,
the offer into the queue), so the interpreter's own dispatch and the worker are left out. The
worker waits inside its callback for the whole loop: it never reads the queue, no call wakes
it, every record is accepted, and the count is the same from run to run.

    python bench/batch/instructions.py NAME=BUILD_DIR [NAME=BUILD_DIR ...] [--calls N]

Variants: no vector, a 384-float list, and a 384-float numpy float32 row when numpy is
installed. Needs valgrind on PATH.
"""

from __future__ import annotations

import sys
import threading
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from callgrind_count import counting_options, instructions_inside  # noqa: E402

VECTOR_LENGTH = 384
# Fewer calls than the default queue holds (10000), so that none is refused.
DEFAULT_CALLS = 9000
# The module's add_object entry; callgrind counts only inside it.
ENTRY_SYMBOL = "*add_object_method*"
VARIANTS = ["none", "list", "numpy"]


def run_loop(variant: str, calls: int) -> None:
    """The measured loop, run in the process that callgrind watches."""
    import tamblor_core

    vector = None
    if variant == "list":
        vector = [float(i) * 0.5 for i in range(VECTOR_LENGTH)]
    elif variant == "numpy":
        import numpy

        vector = numpy.arange(VECTOR_LENGTH, dtype=numpy.float32)
    entered, go_on = threading.Event(), threading.Event()

    def hold(batch: list[object]) -> None:
        entered.set()
        go_on.wait(600)

    manager = tamblor_core.NativeBatchManager(hold, 1, 10**9)
    manager.add_object("held", {})
    if not entered.wait(600):
        raise SystemExit("the worker never reached its callback")
    add, properties = manager.add_object, {"a": 1}
    if vector is None:
        for _ in range(calls):
            add("c", properties)
    else:
        for _ in range(calls):
            add("c", properties, vector=vector)
    go_on.set()
    manager.shutdown()


def count(build: str, variant: str, calls: int) -> float:
    """Instructions per call of `variant` with the module of `build`."""
    total = instructions_inside(ENTRY_SYMBOL, __file__, variant, calls, build)
    # One more call than the loop's: the record that sent the worker into its hold.
    return total / (calls + 1)


def has_numpy() -> bool:
    try:
        import numpy  # noqa: F401
    except ImportError:
        return False
    return True


def main(argv: list[str]) -> int:
    options = counting_options(argv, __doc__.splitlines()[0], DEFAULT_CALLS, VARIANTS, run_loop)
    if options is None:
        return 0
    builds = options.builds
    variants = VARIANTS if has_numpy() else VARIANTS[:-1]
    # Counts do not depend on what else runs, so the loops run side by side.
    with ThreadPoolExecutor() as pool:
        counts = {
            name: [pool.submit(count, build, variant, options.calls) for variant in variants]
            for name, build in builds.items()
        }
        print("instructions per add_object call: " + ", ".join(variants))
        for name, futures in counts.items():
            print(f"{name:>12} " + " ".join(f"{f.result():10.0f}" for f in futures))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
