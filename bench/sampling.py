"""Interleaved sampling, shared by the Python benchmarks.

A shared machine's speed drifts by tens of per cent within seconds. The benchmarks therefore
take one sample of every variant per round, rotating the order from round to round so that no
variant always runs first or last, and set their ratios on samples of the same round, which a
slow stretch tends to scale alike. The runners put this directory on PYTHONPATH.
"""

from __future__ import annotations

import gc
import importlib.machinery
import importlib.util
import json
import operator
import statistics
import sys
import time
from collections.abc import Callable, Iterator, Mapping
from contextlib import contextmanager
from typing import Any


@contextmanager
def gc_off() -> Iterator[None]:
    """The cyclic collector collected once and then off, so that no sample pays for it."""
    was_enabled = gc.isenabled()
    gc.collect()
    gc.disable()
    try:
        yield
    finally:
        if was_enabled:
            gc.enable()


def interleaved(
    variants: Mapping[str, Callable[[], float]],
    rounds: int,
    *,
    warm_up: bool = False,
    settle_s: float = 0.0,
) -> dict[str, list[float]]:
    """What each variant returns, one sample per round, the rounds rotating their order.

    The collector is off throughout. `warm_up` runs every variant once, unrecorded, first.
    `settle_s` is a pause before each sample: a sample that began straight after a sleep and
    one that did not would differ by the processor's wake-up from idle, not by what they time.
    """
    names = list(variants)
    samples: dict[str, list[float]] = {name: [] for name in names}
    with gc_off():
        if warm_up:
            for name in names:
                variants[name]()
        for round_index in range(rounds):
            shift = round_index % len(names)
            for name in names[shift:] + names[:shift]:
                if settle_s:
                    time.sleep(settle_s)
                samples[name].append(variants[name]())
    return samples


def paired_ratio(numerators: list[float], denominators: list[float]) -> float:
    """The median over rounds of one variant's sample over another's from the same round.

    The two samples of a round are taken close together, so a slow stretch of the machine
    scales both; their ratio is steadier than a ratio of two medians.
    """
    return statistics.median(
        top / bottom for top, bottom in zip(numerators, denominators, strict=True)
    )


def print_figures(figures: Mapping[str, float]) -> None:
    """One line a figure: large values as whole numbers, the rest to four digits."""
    for name, value in figures.items():
        print(f"{name} {value:.0f}" if abs(value) >= 1000 else f"{name} {value:.4g}")


COMPARISONS = {"<=": operator.le, ">=": operator.ge, "<": operator.lt}


def judge_targets(
    figures: Mapping[str, float], targets: list[tuple[str, str, float]]
) -> dict[str, bool]:
    """Whether each measured figure meets its target (name, comparison, bound); one line each.

    A target whose figure this run did not measure is left out.
    """
    verdicts = {
        f"{name} {comparison} {bound}": COMPARISONS[comparison](figures[name], bound)
        for name, comparison, bound in targets
        if name in figures
    }
    for description, met in verdicts.items():
        print(f"target {description}: {'met' if met else 'missed'}")
    return verdicts


def write_report(
    path: str,
    benchmark: str,
    figures: Mapping[str, float],
    verdicts: Mapping[str, bool],
    **details: Any,
) -> None:
    """The JSON file bench/report.py reads: the figures, the verdicts, and any details."""
    write_json(
        path,
        {
            "benchmark": benchmark,
            "python": sys.version.split()[0],
            **details,
            "figures": figures,
            "targets": verdicts,
            "met": all(verdicts.values()),
        },
    )


def write_json(path: str, report: Mapping[str, Any]) -> None:
    with open(path, "w", encoding="utf-8") as out:
        json.dump(report, out, indent=2)
        out.write("\n")


def load_before(path: str) -> Any:
    """Another build of tamblor_core, loaded from its module file beside the one imported."""
    loader = importlib.machinery.ExtensionFileLoader("tamblor_core", path)
    spec = importlib.util.spec_from_file_location("tamblor_core", path, loader=loader)
    if spec is None:
        raise SystemExit(f"cannot load {path}")
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module
