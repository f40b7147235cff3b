"""What masking adds to a logging call, with the native filter and with the plain-Python one.

A logger with one handler writing `%(message)s` to os.devnull, called with three arguments (a
str, a dict holding a secret, an int), a `Masker` with its defaults: without a filter, with
`tamblor_core.MaskingFilter`, and with the plain-Python filter one writes without it
(python_filter.py). Each sample times a chunk of calls; the rounds are interleaved, the
collector off, and each ratio is the median of the ratios of one round. Making the filters
(the import of logging, the names of a plain record) is a first-use cost, paid before the
first round and reported apart.

Needs tamblor_core importable and this directory on sys.path (bench/logging/run.sh sets both).
"""

from __future__ import annotations

import argparse
import logging
import os
import statistics
import sys
import time
from collections.abc import Callable

from python_filter import PythonMaskingFilter
from sampling import interleaved, judge_targets, paired_ratio, print_figures, write_report

import tamblor_core

# The native filter costs at most this many times the logging call without one.
FILTER_TARGET = 1.3
TARGETS = [("native_over_plain", "<=", FILTER_TARGET)]

CHUNK = 2000
SENSITIVE_KEYS = ["password", "authorization", "token"]


def make_logger(name: str, masking_filter: logging.Filter | object | None) -> logging.Logger:
    logger = logging.getLogger(f"bench.logging.{name}")
    logger.propagate = False
    logger.setLevel(logging.INFO)
    handler = logging.StreamHandler(open(os.devnull, "w", encoding="utf-8"))  # noqa: SIM115
    handler.setFormatter(logging.Formatter("%(message)s"))
    if masking_filter is not None:
        handler.addFilter(masking_filter)
    logger.addHandler(handler)
    return logger


def chunk_ns(logger: logging.Logger) -> float:
    """Nanoseconds a call over one chunk of calls."""
    info = logger.info
    started = time.perf_counter_ns()
    for index in range(CHUNK):
        info("user %s sent %s (%d)", "ada", {"user": "ada", "password": "hunter2"}, index)
    return (time.perf_counter_ns() - started) / CHUNK


def first_use_ns(make: Callable[[], object]) -> float:
    started = time.perf_counter_ns()
    make()
    return float(time.perf_counter_ns() - started)


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--json", metavar="FILE", help="also write the figures to FILE")
    parser.add_argument("--rounds", type=int, default=41)
    options = parser.parse_args(argv)

    masker = tamblor_core.Masker(SENSITIVE_KEYS)
    figures: dict[str, float] = {
        "native_filter_made_ns": first_use_ns(lambda: tamblor_core.MaskingFilter(masker)),
    }
    loggers = {
        "plain": make_logger("plain", None),
        "native": make_logger("native", tamblor_core.MaskingFilter(masker)),
        "python": make_logger("python", PythonMaskingFilter(masker)),
    }
    # Every logger's path (the handler's stream, the filters' first calls) is warm before the
    # rounds begin.
    samples = interleaved(
        {name: (lambda logger=logger: chunk_ns(logger)) for name, logger in loggers.items()},
        options.rounds,
        warm_up=True,
    )
    for name, values in samples.items():
        figures[f"{name}_ns"] = statistics.median(values)
    figures["native_over_plain"] = paired_ratio(samples["native"], samples["plain"])
    figures["python_over_plain"] = paired_ratio(samples["python"], samples["plain"])
    figures["python_over_native"] = paired_ratio(samples["python"], samples["native"])
    print_figures(figures)
    verdicts = judge_targets(figures, TARGETS)
    if options.json:
        write_report(options.json, "logging", figures, verdicts, rounds=options.rounds, chunk=CHUNK)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
