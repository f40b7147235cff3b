"""Gathers the benchmark results into one record, a chart and the README's performance table.

    bench/report.py [--results DIR] [--out DIR] [--readme FILE] [--no-chart]

Reads what bench/run.sh left in build/bench-results/ (masking.json, batch.json, vectors.json,
native.json; each runner writes its own shape), turns every comparison into one row (the
module's figure, the baseline it is measured against, the ratio the benchmark computed, and its
target when it has one), and writes:

* bench/results/latest.json: the rows, the verdicts and the raw results they came from;
* bench/results/chart.png: a bar per ratio, each target drawn as a line across its bar;
* README.md: the table between <!-- perf-table:start --> and <!-- perf-table:end -->.

A benchmark whose file is missing is left out, and said so. The exit status is 0 whether or
not the targets are met: the verdicts are in the table; a missing input is the only failure.
"""

from __future__ import annotations

import argparse
import datetime
import json
import operator
import os
import platform
import re
import sys
from collections.abc import Callable
from dataclasses import asdict, dataclass
from pathlib import Path
from typing import Any

ROOT = Path(__file__).resolve().parent.parent
TABLE_START = "<!-- perf-table:start -->"
TABLE_END = "<!-- perf-table:end -->"

COMPARISONS: dict[str, Callable[[float, float], bool]] = {
    "<=": operator.le,
    "<": operator.lt,
    ">=": operator.ge,
    ">": operator.gt,
    "==": operator.eq,
}
NANOSECONDS_PER = {"ns": 1.0, "µs": 1e3, "ms": 1e6, "s": 1e9}
# The exit target is set on how many milliseconds later a process ends than its baseline.
EXIT_LATER = "ms later"
# Units shown with their figure's significant digits (a count shows whole).
MEASURED_UNITS = {"%", "% of a core", "KiB", "per page"}
SHOWN_COMPARISON = {"<=": "≤", "<": "<", ">=": "≥", ">": ">", "==": "="}

# channel_bench checks this one target itself but writes only the figures; its printed check is
# "uncontended offer at most half the mutex ring's cost", and it fails when an operation
# allocates. Both are restated here.
NATIVE_OFFER_TARGET = ("<=", 0.5)
NATIVE_ALLOCATION_TARGET = ("==", 0.0)
# An idle manager's item queue: at most this many KiB resident before any record arrives.
NATIVE_UNUSED_QUEUE_TARGET = ("<=", 64.0)


@dataclass
class Target:
    comparison: str  # one of COMPARISONS
    bound: float
    # The figure the target is set on, when it is not the ratio (the idle slowdown is
    # set in per cent), and that figure's value.
    on: str | None = None
    on_value: float | None = None

    def met_by(self, ratio: float) -> bool:
        value = self.on_value if self.on_value is not None else ratio
        return COMPARISONS[self.comparison](value, self.bound)

    def shown(self) -> str:
        text = f"{SHOWN_COMPARISON[self.comparison]} {self.bound:g}"
        return f"{text} {self.on}" if self.on else text


@dataclass
class Row:
    benchmark: str
    key: str  # the benchmark's own name for the ratio
    figure: str
    value: float
    unit: str
    baseline: float | None
    ratio: float | None
    better: str  # "lower" or "higher": which way the ratio improves
    target: Target | None
    # The masking and batch runners' ratios are medians of per-round ratios, not the ratio of
    # two medians, so they may differ a little from value / baseline.
    paired: bool = False

    @property
    def met(self) -> bool | None:
        if self.target is None:
            return None
        return self.target.met_by(self.ratio if self.ratio is not None else self.value)


# ---- reading each benchmark's results ----


def masking_rows(results: dict[str, Any]) -> list[Row]:
    """mask_and_serialize next to the floor walk and to plain Python, per payload."""
    targets: dict[str, Target] = {}
    for name, bound in results.get("targets", {}).items():
        # "realistic.native_over_floor.max": 1.3
        payload, _, rest = name.partition(".")
        figure, _, side = rest.rpartition(".")
        if side in ("max", "min"):
            targets[f"{payload}.{figure}"] = Target("<=" if side == "max" else ">=", float(bound))
    rows = []
    for payload, figures in results["payloads"].items():
        key = f"{payload}.native_over_floor"
        rows.append(
            Row(
                "masking",
                key,
                f"mask_and_serialize ÷ floor walk, {payload} payload",
                figures["native_us"],
                "µs",
                figures["floor_us"],
                figures["native_over_floor"],
                "lower",
                targets.get(key),
                paired=True,
            )
        )
        key = f"{payload}.python_over_native"
        rows.append(
            Row(
                "masking",
                key,
                f"plain Python ÷ mask_and_serialize, {payload} payload",
                figures["native_us"],
                "µs",
                figures["python_us"],
                figures["python_over_native"],
                "higher",
                targets.get(key),
                paired=True,
            )
        )
    return (
        rows
        + key_set_rows(results.get("key_sets"), targets)
        + masker_rows(results.get("masker"), targets)
    )


def key_set_rows(figures: dict[str, Any] | None, targets: dict[str, Target]) -> list[Row]:
    """The payload masked with the large set of sensitive keys next to the small set."""
    if figures is None:  # results written before the key sets were measured
        return []
    sizes = figures["sizes"]
    return [
        Row(
            "masking",
            "key_sets.large_over_small",
            f"mask_and_serialize, {sizes['large']:,} sensitive keys ÷ {sizes['small']}, "
            f"{figures['payload_keys']:,} {figures['key_length']}-letter keys",
            figures["large_ms"],
            "ms",
            figures["small_ms"],
            figures["large_over_small"],
            "lower",
            targets.get("key_sets.large_over_small"),
            paired=True,
        ),
        *(
            [
                Row(
                    "masking",
                    "key_sets.fresh_large_over_small",
                    "the same with a fresh list of the same keys at every call",
                    figures["large_fresh_ms"],
                    "ms",
                    figures["small_fresh_ms"],
                    figures["fresh_large_over_small"],
                    "lower",
                    targets.get("key_sets.large_over_small"),
                    paired=True,
                )
            ]
            if "fresh_large_over_small" in figures
            else []
        ),
    ]


def masker_rows(figures: dict[str, Any] | None, targets: dict[str, Target]) -> list[Row]:
    """A deep Masker on the realistic payload against mask_and_serialize, with patterns, with
    its word and text rules; the text rules on a text-heavy payload."""
    if figures is None:  # results written before there was a Masker
        return []
    comparisons = [
        (
            "masker_over_function",
            "Masker ÷ mask_and_serialize, realistic payload",
            "masker",
            "function",
        ),
        (
            "fifty_keys_masker_over_function",
            f"Masker ÷ mask_and_serialize, {figures['fifty_keys']} sensitive keys",
            "masker_50",
            "function_50",
        ),
        (
            "patterns_over_plain",
            f"Masker with {len(figures['patterns'])} patterns ÷ without",
            "masker_patterns",
            "masker",
        ),
        (
            "defaults_over_rules_off",
            "Masker, every default ÷ words=False, strings=False, realistic payload",
            "masker_defaults",
            "masker",
        ),
        (
            "text_heavy_strings_over_off",
            "Masker, strings=True ÷ strings=False, log lines with URLs and headers",
            "text_strings",
            "text_off",
        ),
    ]
    comparisons = [row for row in comparisons if row[0] in figures]
    return [
        Row(
            "masking",
            f"masker.{key}",
            figure,
            figures[f"{value}_us"],
            "µs",
            figures[f"{baseline}_us"],
            figures[key],
            "lower",
            targets.get(f"masker.{key}"),
            paired=True,
        )
        for key, figure, value, baseline in comparisons
    ]


def batch_targets(results: dict[str, Any]) -> dict[str, Target]:
    """The batch runner names each target "figure comparison bound"."""
    targets = {}
    for description in results.get("targets", {}):
        match = re.fullmatch(r"(\w+) (<=|>=|<|>|==) ([-+0-9.eE]+)", description)
        if match:
            name, comparison, bound = match.groups()
            targets[name] = Target(comparison, float(bound))
    return targets


# The batch runner's call-cost and delivery ratios: (its name for the ratio, label, the value's
# figure, the baseline's figure or figures (the best of them is the baseline), unit, better).
BATCH_RATIOS = [
    (
        "add_object_over_floor",
        "add_object ÷ no-op method, worker draining",
        "add_object_ns",
        ["floor_ns"],
        "ns",
        "lower",
    ),
    (
        "add_object_unconsumed_over_floor",
        "add_object ÷ no-op method, worker held in its callback",
        "add_object_unconsumed_ns",
        ["floor_ns"],
        "ns",
        "lower",
    ),
    (
        "add_object_keywords_over_floor",
        "add_object ÷ no-op method, uuid and vector by keyword",
        "add_object_keywords_ns",
        ["floor_keywords_ns"],
        "ns",
        "lower",
    ),
    (
        "add_object_vector384_over_array",
        "add_object with a 384-float vector ÷ array('f', vector)",
        "add_object_vector384_ns",
        ["array_f_384_ns"],
        "ns",
        "lower",
    ),
    (
        "native_over_best_python",
        "records/s delivered: native ÷ best pure-Python manager",
        "native_records_per_s",
        ["queue_records_per_s", "deque_records_per_s"],
        "records/s",
        "higher",
    ),
]


def batch_rows(results: dict[str, Any]) -> list[Row]:
    """add_object's cost next to its floors, delivery next to Python, and the idle cost."""
    figures = results["figures"]
    targets = batch_targets(results)
    rows = [
        Row(
            "batch",
            key,
            label,
            figures[value],
            unit,
            max(figures[name] for name in baselines),
            figures[key],
            better,
            targets.get(key),
            paired=True,
        )
        for key, label, value, baselines, unit, better in BATCH_RATIOS
    ]
    # The idle target is set on the slowdown in per cent; the row shows it as a ratio too.
    slowdown = targets.get("idle_slowdown_percent")
    if slowdown is not None:
        slowdown.on = "% slowdown"
        slowdown.on_value = figures["idle_slowdown_percent"]
    rows.append(
        Row(
            "batch",
            "idle_slowdown_percent",
            "busy main-thread loop beside an idle manager ÷ alone",
            figures["busy_loop_idle_manager_s"],
            "s",
            figures["busy_loop_alone_s"],
            1.0 + figures["idle_slowdown_percent"] / 100.0,
            "lower",
            slowdown,
            paired=True,
        )
    )
    return (
        rows
        + batch_flush_and_exit_rows(figures, targets)
        + batch_busy_and_idle_rows(figures, targets)
    )


def batch_busy_and_idle_rows(figures: dict[str, Any], targets: dict[str, Target]) -> list[Row]:
    """Delivery under a CPU-bound producer next to the deque batcher; what idle managers cost."""
    rows = []
    for stem, label in [
        ("busy_500_at_200k", "threshold 500 at 200k/s"),
        ("busy_100_at_50k", "threshold 100 at 50k/s"),
        ("busy_100_at_100k", "threshold 100 at 100k/s"),
    ]:
        if f"{stem}_over_deque" not in figures:
            continue
        rows.append(
            Row(
                "batch",
                f"{stem}_over_deque",
                f"% delivered, CPU-bound producer, {label}: native ÷ deque batcher",
                figures[f"{stem}_native_percent"],
                "%",
                figures[f"{stem}_deque_percent"],
                figures[f"{stem}_over_deque"],
                "higher",
                targets.get(f"{stem}_over_deque"),
            )
        )
    for key, label, unit in [
        (
            "idle_cpu_100_managers_percent",
            "CPU of 100 idle managers, process asleep",
            "% of a core",
        ),
        ("idle_manager_rss_kib", "resident memory of one idle manager", "KiB"),
    ]:
        if key in figures:
            target = targets.get(key)
            if target is not None:  # set on the figure itself, shown with its unit
                target.on, target.on_value = unit, figures[key]
            rows.append(Row("batch", key, label, figures[key], unit, None, None, "lower", target))
    return rows


def batch_flush_and_exit_rows(figures: dict[str, Any], targets: dict[str, Target]) -> list[Row]:
    """flush()'s round trip for one record, and how much later idle managers let a process end."""
    rows = []
    if "flush_round_trip_us" in figures:
        rows.append(
            Row(
                "batch",
                "flush_round_trip_us",
                "flush() round trip of one record to an idle worker",
                figures["flush_round_trip_us"],
                "µs",
                None,
                None,
                "lower",
                None,
            )
        )
    if "exit_later_ms" in figures:
        # The target is set on the difference in milliseconds; the row shows the ratio too.
        later = targets.get("exit_later_ms")
        if later is not None:
            later.on = EXIT_LATER
            later.on_value = figures["exit_later_ms"]
        rows.append(
            Row(
                "batch",
                "exit_later_ms",
                "process exit with 10 idle managers ÷ without any",
                figures["exit_idle_managers_ms"],
                "ms",
                figures["exit_no_manager_ms"],
                figures["exit_idle_managers_ms"] / figures["exit_no_manager_ms"],
                "lower",
                later,
            )
        )
    return rows


def native_rows(results: dict[str, Any]) -> list[Row]:
    """The channel next to a std::mutex around a preallocated ring, in C++ without Python."""

    def value(name: str) -> float:
        return float(results[name]["value"])

    def versus_ring(key: str, label: str, stem: str, unit: str, better: str) -> Row:
        target = Target(*NATIVE_OFFER_TARGET) if key == "uncontended_offer_ratio" else None
        return Row(
            "native",
            key,
            label,
            value(f"{stem}_channel"),
            unit,
            value(f"{stem}_mutex_ring"),
            value(key),
            better,
            target,
        )

    rows = [
        versus_ring(
            "uncontended_offer_ratio",
            "channel ÷ mutex ring: one uncontended offer",
            "uncontended_offer_ns",
            "ns",
            "lower",
        ),
        versus_ring(
            "offers_per_second_1_producer_ratio",
            "channel ÷ mutex ring: offers/s, 1 producer",
            "offers_per_second_1_producer",
            "offers/s",
            "higher",
        ),
        versus_ring(
            "offers_per_second_4_producers_ratio",
            "channel ÷ mutex ring: offers/s, 4 producers",
            "offers_per_second_4_producers",
            "offers/s",
            "higher",
        ),
        Row(
            "native",
            "allocations_during_operations",
            "channel: allocations during all operations",
            value("allocations_during_operations"),
            "allocations",
            None,
            None,
            "lower",
            Target(*NATIVE_ALLOCATION_TARGET),
        ),
    ]
    if "unused_channel_resident_kib" in results:  # results of older runs lack it
        rows.append(
            Row(
                "native",
                "unused_channel_resident_kib",
                "channel: resident memory of an unused 10000-record queue",
                value("unused_channel_resident_kib"),
                "KiB",
                None,
                None,
                "lower",
                Target(*NATIVE_UNUSED_QUEUE_TARGET),
            )
        )
    return rows


# The vector runner's ratios: (its name for the ratio, label, the value's figure).
VECTOR_RATIOS = [
    ("numpy_f32_over_plain", "add_object with a 384-float numpy float32 row", "numpy_f32_ns"),
    ("numpy_f64_over_plain", "add_object with a 384-float numpy float64 row", "numpy_f64_ns"),
    ("array_f_over_plain", "add_object with a 384-float array('f')", "array_f_ns"),
    ("list_over_plain", "add_object with a 384-float list", "list_ns"),
]


# The embedding figures of the vector runner: end to end, (its name for the ratio, label, the
# value's figure, the baseline's figure), each against a pure-Python batcher's records/s; then
# the producer side, (mode, kind, label), each mode's call against the same mode's call without
# a vector.
EMBEDDING_RATIOS = [
    (
        "buffer_over_python",
        "records/s with 384-float embeddings, buffer mode, matrix by Vector.stack "
        "÷ pure-Python batcher, numpy.stack",
        "buffer_records_per_s",
        "python_records_per_s",
    ),
    (
        "buffer_numpy_stack_over_python",
        "records/s with 384-float embeddings, both making the matrix by numpy.stack: "
        "buffer mode ÷ pure-Python batcher",
        "buffer_numpy_stack_records_per_s",
        "python_records_per_s",
    ),
    (
        "list_over_python",
        "records/s with 384-float embeddings, list mode ÷ pure-Python batcher",
        "list_records_per_s",
        "python_records_per_s",
    ),
    (
        "stack_alone_over_python",
        "records/s of numpy.stack of a batch's Vectors alone, with no batcher, "
        "÷ pure-Python batcher (the most buffer mode can reach with numpy.stack)",
        "stack_alone_records_per_s",
        "python_records_per_s",
    ),
    (
        "buffer_join_over_python",
        "records/s with 384-float embeddings, buffer mode, matrix by bytes.join "
        "÷ pure-Python batcher, numpy.stack",
        "buffer_join_records_per_s",
        "python_records_per_s",
    ),
    (
        "buffer_join_over_python_join",
        "records/s with 384-float embeddings, both making the matrix by bytes.join: "
        "buffer mode ÷ pure-Python batcher",
        "buffer_join_records_per_s",
        "python_join_records_per_s",
    ),
]
PRODUCER_KINDS = [
    ("numpy_f32", "numpy float32 row"),
    ("numpy_f64", "numpy float64 row"),
    ("array_f", "array('f')"),
    ("memoryview_f", "memoryview of an array('f')"),
]


def embedding_rows(results: dict[str, Any], targets: dict[str, Target]) -> list[Row]:
    figures = results["figures"]
    rows = [
        Row(
            "vectors",
            key,
            label,
            figures[value],
            "records/s",
            figures[baseline],
            figures[key],
            "higher",
            targets.get(key),
            paired=True,
        )
        for key, label, value, baseline in EMBEDDING_RATIOS
        if key in figures
    ]
    for mode in ("list", "buffer"):
        for kind, label in PRODUCER_KINDS:
            key = f"{mode}_{kind}_over_plain"
            if key in figures:
                rows.append(
                    Row(
                        "vectors",
                        key,
                        f"producer CPU, {mode} mode: add_object with a 384-float {label} "
                        "÷ without a vector",
                        figures[f"{mode}_{kind}_cpu_ns"],
                        "ns",
                        figures[f"{mode}_plain_cpu_ns"],
                        figures[key],
                        "lower",
                        targets.get(key),
                        paired=True,
                    )
                )
    return rows


def rows_over_plain(
    benchmark: str, results: dict[str, Any], ratios: list[tuple[str, str, str]]
) -> list[Row]:
    """Paired ratios (name, label, the value's figure) against the runner's "plain_ns"."""
    figures = results["figures"]
    targets = batch_targets(results)  # named "figure comparison bound", as the batch runner's
    return [
        Row(
            benchmark,
            key,
            label,
            figures[value],
            "ns",
            figures["plain_ns"],
            figures[key],
            "lower",
            targets.get(key),
            paired=True,
        )
        for key, label, value in ratios
        if key in figures
    ]


def first_pass_rows(results: dict[str, Any]) -> list[Row]:
    """A new manager's first 10,000 add_object calls: the page faults that commit its queue, and
    the time they cost next to a second pass of the same manager."""
    figures = results["figures"]
    targets = batch_targets(results)
    target = targets.get("faults_per_committed_page")
    if target is not None:  # set on the figure itself
        target.on, target.on_value = "per page", figures["faults_per_committed_page"]
    return [
        Row(
            "first_pass",
            "faults_per_committed_page",
            "page faults of a new manager's first 10,000 add_object, per page committed",
            figures["faults_per_committed_page"],
            "per page",
            None,
            None,
            "lower",
            target,
        ),
        Row(
            "first_pass",
            "first_over_second",
            "add_object, a new manager's first 10,000 ÷ its next 10,000",
            figures["first_pass_ns"],
            "ns",
            figures["second_pass_ns"],
            figures["first_over_second"],
            "lower",
            None,
            paired=True,
        ),
    ]


def vector_rows(results: dict[str, Any]) -> list[Row]:
    """add_object with a vector next to the same call without one, by the vector's type; then
    the embedding figures."""
    ratios = [(key, f"{label} ÷ without a vector", value) for key, label, value in VECTOR_RATIOS]
    return rows_over_plain("vectors", results, ratios) + embedding_rows(
        results, batch_targets(results)
    )


# The logging runner's ratios: (its name for the ratio, label, the value's figure).
LOGGING_RATIOS = [
    ("native_over_plain", "logging call with MaskingFilter ÷ without a filter", "native_ns"),
    ("python_over_plain", "logging call with the plain-Python filter ÷ without", "python_ns"),
]


def logging_rows(results: dict[str, Any]) -> list[Row]:
    """A logging call through a masking filter next to the same call without one."""
    return rows_over_plain("logging", results, LOGGING_RATIOS)


READERS: dict[str, Callable[[dict[str, Any]], list[Row]]] = {
    "masking": masking_rows,
    "batch": batch_rows,
    "vectors": vector_rows,
    "native": native_rows,
    "first_pass": first_pass_rows,
    "logging": logging_rows,
}


# ---- formatting ----


def significant(value: float, digits: int = 3) -> str:
    """`digits` significant digits, trailing zeros kept: 1.30, 34.0, 207."""
    return f"{value:#.{digits}g}".rstrip(".")


def shown_ratio(ratio: float) -> str:
    # Close to 1 the third digit is the whole story (an idle slowdown of 0.75 %).
    return f"{ratio:.3f}×" if abs(ratio - 1.0) < 0.1 else f"{significant(ratio)}×"


def shown_quantity(value: float, unit: str) -> str:
    """Three significant digits (four for seconds), in the largest unit that keeps it above 1."""
    if unit in NANOSECONDS_PER:
        ns = value * NANOSECONDS_PER[unit]
        name = next((name for name in ("s", "ms", "µs") if ns >= NANOSECONDS_PER[name]), "ns")
        digits = 4 if name == "s" else 3
        return f"{significant(ns / NANOSECONDS_PER[name], digits)} {name}"
    if unit.endswith("/s"):
        for factor, prefix in ((1e6, "M "), (1e3, "k "), (0.0, "")):
            if value >= factor:
                return f"{significant(value / max(factor, 1.0))} {prefix}{unit}"
    if unit in MEASURED_UNITS:
        return f"{significant(value)} {unit}"
    return f"{value:.0f}"  # a count


def shown_verdict(met: bool | None) -> str:
    return {True: "yes", False: "**no**", None: "—"}[met]


def table(rows: list[Row]) -> str:
    lines = [
        "| Figure | Value | Baseline | Ratio | Target | Met? |",
        "| --- | ---: | ---: | ---: | ---: | :---: |",
    ]
    for row in rows:
        baseline = shown_quantity(row.baseline, row.unit) if row.baseline is not None else "—"
        ratio = "—" if row.ratio is None else shown_ratio(row.ratio) + (" †" if row.paired else "")
        target = row.target.shown() if row.target else "—"
        lines.append(
            f"| {row.figure} | {shown_quantity(row.value, row.unit)} | {baseline} | {ratio} "
            f"| {target} | {shown_verdict(row.met)} |"
        )
    return "\n".join(lines)


def table_block(rows: list[Row], sources: dict[str, dict[str, Any]]) -> str:
    times = {info["modified"] for info in sources.values()}
    if len(times) == 1:
        taken = times.pop()
    else:
        taken = ", ".join(f"{name} {info['modified']}" for name, info in sources.items())
    return (
        f"{TABLE_START}\n"
        f"{table(rows)}\n\n"
        "† the median of per-round ratios, so it may differ a little from value ÷ baseline.\n\n"
        f"_Measured {taken} (UTC), CPython {python_version(sources)}; "
        f"written by `bench/report.py`._\n"
        f"{TABLE_END}"
    )


def python_version(sources: dict[str, dict[str, Any]]) -> str:
    versions = sorted({info["python"] for info in sources.values() if info.get("python")})
    return ", ".join(versions) if versions else platform.python_version()


def rewrite_readme(readme: Path, block: str) -> None:
    text = readme.read_text(encoding="utf-8")
    # The markers count only on lines of their own, so prose that quotes them is left alone.
    found = re.search(
        rf"^{re.escape(TABLE_START)}$.*?^{re.escape(TABLE_END)}$", text, re.MULTILINE | re.DOTALL
    )
    if found is None:
        raise SystemExit(f"report.py: {readme} has no {TABLE_START} ... {TABLE_END} lines")
    readme.write_text(text[: found.start()] + block + text[found.end() :], encoding="utf-8")


# ---- the chart ----


def draw_chart(rows: list[Row], path: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    from matplotlib import pyplot
    from matplotlib.lines import Line2D
    from matplotlib.patches import Patch
    from matplotlib.ticker import NullFormatter

    charted = [row for row in rows if row.ratio is not None]
    colours = {True: "#3a8f5c", False: "#c4513d", None: "#8a97a8"}
    figure, axes = pyplot.subplots(figsize=(11, 0.55 * len(charted) + 1.8))
    positions = list(range(len(charted)))[::-1]  # the first row at the top
    for position, row in zip(positions, charted, strict=True):
        assert row.ratio is not None
        axes.barh(position, row.ratio, height=0.6, color=colours[row.met])
        label_at = row.ratio
        if row.target is not None:
            bound = row.target.bound
            if row.target.on == EXIT_LATER:  # milliseconds above the baseline's
                bound = 1.0 + bound / row.baseline
            elif row.target.on_value is not None:  # set in per cent: drawn on the ratio's scale
                bound = 1.0 + bound / 100.0
            axes.plot([bound, bound], [position - 0.42, position + 0.42], color="black", lw=2.2)
            if row.ratio <= bound <= row.ratio * 1.6:  # the label would cross the line
                label_at = bound
        axes.text(label_at * 1.05, position, shown_ratio(row.ratio), va="center", fontsize=9)
    # A rule between benchmarks.
    for above, below in zip(charted, charted[1:], strict=False):
        if above.benchmark != below.benchmark:
            axes.axhline(positions[charted.index(below)] + 0.5, color="#cccccc", lw=0.8)
    axes.set_yticks(positions)
    axes.set_yticklabels([f"{row.figure}\n({row.better} is better)" for row in charted])
    axes.set_xscale("log")
    low = min(min(row.ratio for row in charted if row.ratio), 0.5) / 1.6
    high = max(max(row.ratio for row in charted if row.ratio), 2.0) * 1.6
    axes.set_xlim(low, high)
    ticks = [tick for tick in (0.1, 0.2, 0.25, 0.5, 1, 2, 5, 10, 20, 50) if low <= tick <= high]
    axes.set_xticks(ticks, [f"{tick:g}×" for tick in ticks])
    axes.xaxis.set_minor_formatter(NullFormatter())
    axes.axvline(1.0, color="#444444", lw=0.8, ls=":")
    axes.set_xlabel("ratio against the baseline (log scale; 1× = the same)")
    axes.set_title("tamblor_core benchmarks: each figure against its baseline")
    axes.legend(
        handles=[
            Patch(color=colours[True], label="target met"),
            Patch(color=colours[False], label="target missed"),
            Patch(color=colours[None], label="no target"),
            Line2D([], [], color="black", lw=2.2, label="target"),
        ],
        loc="upper right",
        fontsize=8,
    )
    figure.tight_layout()
    figure.savefig(path, dpi=110)
    pyplot.close(figure)


# ---- gathering ----


def modified_at(path: Path) -> str:
    stamp = datetime.datetime.fromtimestamp(path.stat().st_mtime, tz=datetime.UTC)
    return stamp.strftime("%Y-%m-%d %H:%M")


def gather(results_dir: Path) -> tuple[list[Row], dict[str, dict[str, Any]], dict[str, Any]]:
    rows: list[Row] = []
    sources: dict[str, dict[str, Any]] = {}
    raw: dict[str, Any] = {}
    for name, read in READERS.items():
        path = results_dir / f"{name}.json"
        if not path.exists():
            print(f"report.py: no {path}; the {name} benchmark is left out", file=sys.stderr)
            continue
        results = json.loads(path.read_text(encoding="utf-8"))
        rows.extend(read(results))
        sources[name] = {"modified": modified_at(path), "python": results.get("python")}
        raw[name] = results
    return rows, sources, raw


def record(rows: list[Row], sources: dict[str, dict[str, Any]], raw: dict[str, Any]) -> str:
    verdicts = [row.met for row in rows if row.met is not None]
    document = {
        "generated": datetime.datetime.now(tz=datetime.UTC).strftime("%Y-%m-%dT%H:%M:%SZ"),
        "machine": {"platform": platform.platform(), "processors": os.cpu_count()},
        "sources": sources,
        "rows": [{**asdict(row), "met": row.met} for row in rows],
        "targets_met": sum(verdicts),
        "targets": len(verdicts),
        "all_met": all(verdicts),
        "raw": raw,
    }
    return json.dumps(document, indent=2, ensure_ascii=False) + "\n"


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--results", type=Path, default=ROOT / "build" / "bench-results")
    parser.add_argument("--out", type=Path, default=ROOT / "bench" / "results")
    parser.add_argument("--readme", type=Path, default=ROOT / "README.md")
    parser.add_argument("--no-chart", action="store_true", help="skip chart.png (no matplotlib)")
    options = parser.parse_args(argv)

    rows, sources, raw = gather(options.results)
    if not rows:
        print(f"report.py: no results in {options.results}; run bench/run.sh", file=sys.stderr)
        return 1
    options.out.mkdir(parents=True, exist_ok=True)
    (options.out / "latest.json").write_text(record(rows, sources, raw), encoding="utf-8")
    if not options.no_chart:
        draw_chart(rows, options.out / "chart.png")
    rewrite_readme(options.readme, table_block(rows, sources))

    verdicts = [(row.key, row.met) for row in rows if row.met is not None]
    for key, met in verdicts:
        print(f"target {key}: {'met' if met else 'missed'}")
    met = sum(1 for _, verdict in verdicts if verdict)
    print(f"report.py: {met} of {len(verdicts)} targets met; wrote {options.out} and the table")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
