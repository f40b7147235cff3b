"""add_object's cost over the no-op floor, for two builds of the module, interleaved.

Each round runs the call benchmark of bench_batch.py once in a fresh process per build, the
builds' order alternating from round to round, and keeps the ratio that process measured; the
medians of the rounds are compared. Nobody waits in put() in either: the figure is the cost
that the waiting list on the queue's sending side may add to add_object.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
BATCH = HERE.parent / "batch"
FIGURES = ["add_object_over_floor", "add_object_unconsumed_over_floor"]


def one_sample(build: str, floor: str, rounds: int) -> dict[str, float]:
    with tempfile.TemporaryDirectory() as scratch:
        report = Path(scratch) / "call.json"
        path = os.pathsep.join([build, floor, str(HERE.parent)])
        subprocess.run(
            [
                sys.executable,
                str(BATCH / "bench_batch.py"),
                "--only",
                "call",
                "--rounds",
                str(rounds),
                "--vector-rounds",
                "1",
                "--json",
                str(report),
            ],
            check=True,
            env=dict(os.environ, PYTHONPATH=path),
            stdout=subprocess.DEVNULL,
        )
        figures = json.loads(report.read_text())["figures"]
    return {name: figures[name] for name in FIGURES}


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--before", required=True, help="build directory of the earlier module")
    parser.add_argument("--after", required=True, help="build directory of the module now")
    parser.add_argument("--floor", required=True, help="build directory of the no-op floor")
    parser.add_argument("--rounds", type=int, default=8, help="processes per build (default 8)")
    parser.add_argument("--inner-rounds", type=int, default=20, help="rounds in each process")
    options = parser.parse_args(argv)
    builds = {"before": options.before, "after": options.after}
    samples: dict[str, dict[str, list[float]]] = {b: {f: [] for f in FIGURES} for b in builds}
    for round_index in range(options.rounds):
        order = list(builds) if round_index % 2 == 0 else list(reversed(builds))
        for name in order:
            for figure, value in one_sample(
                builds[name], options.floor, options.inner_rounds
            ).items():
                samples[name][figure].append(value)
    for figure in FIGURES:
        before = statistics.median(samples["before"][figure])
        after = statistics.median(samples["after"][figure])
        print(
            f"{figure}: before {before:.3f}x  after {after:.3f}x  "
            f"(after / before {after / before:.3f})"
        )
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
