"""What a new manager's first pass over its queue costs, next to a second pass of the same one.

The queue's memory is committed as records first land in it, so an idle manager costs almost
nothing; the price is paid once, by the first 10,000 add_object calls of each manager. Each
sample is a fresh interpreter that warms itself up with one manager (two passes, then shut
down), makes a second one and times two passes of 10,000 calls over it, counting the minor
page faults of every thread (RUSAGE_SELF) during each. What the first pass faults beyond the
second is the queue's commitment, set against the pages that became resident meanwhile: one
fault per page at most. `--compare DIR` measures the module built in DIR too, interleaved in
the same rounds (an older tree, for a before-and-after figure).

Needs tamblor_core importable (bench/first_pass/run.sh sets PYTHONPATH).
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
from collections.abc import Callable
from typing import Any

from sampling import interleaved, judge_targets, paired_ratio, print_figures, write_report

# At most one fault per page the pass committed.
TARGETS = [("faults_per_committed_page", "<=", 1.0)]
CALLS = 10_000
THRESHOLD = 500

SAMPLE = f"""
import json, resource, time, tamblor_core

def faults():
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt

def resident_pages():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1])

def one_pass(manager, properties):
    start = time.perf_counter_ns()
    for _ in range({CALLS}):
        manager.add_object("c", properties)
    elapsed = time.perf_counter_ns() - start
    assert manager.flush()
    return elapsed / {CALLS}

def make():
    return tamblor_core.NativeBatchManager(lambda batch: None, {THRESHOLD}, 2**64 - 1)

properties = {{"k": 1}}
warm = make()
one_pass(warm, properties)
one_pass(warm, properties)
warm.shutdown()
manager = make()
start, resident = faults(), resident_pages()
first_ns = one_pass(manager, properties)
first, committed = faults() - start, resident_pages() - resident
start = faults()
second_ns = one_pass(manager, properties)
second = faults() - start
manager.shutdown()
print(json.dumps({{"extra_faults": first - second, "committed_pages": committed,
                  "first_ns": first_ns, "second_ns": second_ns}}))
"""


def sampler(module_dir: str, results: list[dict[str, float]]) -> Callable[[], float]:
    """One fresh interpreter importing the module from `module_dir`; keeps what it found."""
    path = os.pathsep.join(filter(None, [module_dir, os.environ.get("PYTHONPATH", "")]))

    def sample() -> float:
        finished = subprocess.run(
            [sys.executable, "-c", SAMPLE],
            env=dict(os.environ, PYTHONPATH=path),
            capture_output=True,
            check=True,
            text=True,
        )
        results.append(json.loads(finished.stdout.splitlines()[-1]))
        return results[-1]["first_ns"]

    return sample


def figures_of(results: list[dict[str, float]], prefix: str = "") -> dict[str, float]:
    def median(key: str) -> float:
        return statistics.median(result[key] for result in results)

    return {
        f"{prefix}extra_faults": median("extra_faults"),
        f"{prefix}committed_pages": median("committed_pages"),
        f"{prefix}faults_per_committed_page": statistics.median(
            result["extra_faults"] / max(result["committed_pages"], 1) for result in results
        ),
        f"{prefix}first_pass_ns": median("first_ns"),
        f"{prefix}second_pass_ns": median("second_ns"),
        f"{prefix}first_over_second": paired_ratio(
            [result["first_ns"] for result in results],
            [result["second_ns"] for result in results],
        ),
    }


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--json", help="write the figures to this file")
    parser.add_argument("--rounds", type=int, default=15, help="interleaved rounds (default 15)")
    parser.add_argument("--compare", help="a build directory holding another tamblor_core")
    arguments = parser.parse_args()

    import tamblor_core  # the one under test, as PYTHONPATH finds it

    measured: dict[str, list[dict[str, float]]] = {"this": []}
    variants = {"this": sampler(os.path.dirname(tamblor_core.__file__), measured["this"])}
    if arguments.compare:
        measured["compared"] = []
        variants["compared"] = sampler(arguments.compare, measured["compared"])
    interleaved(variants, arguments.rounds)

    figures = figures_of(measured["this"])
    if arguments.compare:
        figures.update(figures_of(measured["compared"], "compared_"))
    print_figures(figures)
    verdicts = judge_targets(figures, TARGETS)
    if arguments.json:
        details: dict[str, Any] = {"calls": CALLS, "batch_threshold": THRESHOLD}
        if arguments.compare:
            details["compared"] = arguments.compare
        write_report(arguments.json, "first_pass", figures, verdicts, **details)


if __name__ == "__main__":
    main()
