"""The embedding figures of two builds of tamblor_core, interleaved in one run.

    python bench/vectors/before_after.py BEFORE_SO [--rounds N] [--embedding-rounds N]
        [--json FILE]

The build on PYTHONPATH is "after"; BEFORE_SO is the module file of another build, loaded
beside it (as bench/masking/before_after.py does). End to end, every contender of both builds
runs in the same rounds as the pure-Python batcher; on the producer side, every kind of vector
of both builds runs in the same rounds as each build's call without one. So each ratio, and
each build's ratio against the other's, comes from the same stretch of the machine.
"""

from __future__ import annotations

import argparse
import sys
from collections.abc import Callable
from typing import Any

from embeddings import (
    INTERVAL_MS,
    THRESHOLD,
    Delivered,
    DequeBatcher,
    ProducerSink,
    burst_samples,
    join_sink,
    list_sink,
    producer_figures,
    records_per_s_over_python,
    stack_sink,
    vector_stack_sink,
)
from sampling import load_before, write_json

import tamblor_core as after


def manager_makers(name: str, module: Any) -> dict[str, Callable[[Delivered], Any]]:
    def make(sink: Callable[[Delivered], Any], **keywords: Any) -> Callable[[Delivered], Any]:
        return lambda delivered: module.NativeBatchManager(
            sink(delivered), THRESHOLD, INTERVAL_MS, **keywords
        )

    makers = {
        f"{name}_list": make(list_sink),
        f"{name}_buffer": make(stack_sink, vectors="buffer"),
        f"{name}_buffer_join": make(join_sink, vectors="buffer"),
    }
    # Vector.stack is the sink's own way where the build has it; the sink calls the
    # imported module's, so only that build gets it.
    if module is after and hasattr(module.Vector, "stack"):
        makers[f"{name}_buffer_vector_stack"] = make(vector_stack_sink, vectors="buffer")
    return makers


def end_to_end(before: Any, rounds: int) -> dict[str, float]:
    makers: dict[str, Callable[[Delivered], Any]] = {
        "python": lambda delivered: DequeBatcher(stack_sink(delivered)),
        **manager_makers("before", before),
        **manager_makers("after", after),
    }
    return records_per_s_over_python(burst_samples(makers, rounds))


def producer_side(before: Any, rounds: int) -> dict[str, float]:
    sinks = {
        f"{build}_{mode}": ProducerSink(mode, module)
        for build, module in (("before", before), ("after", after))
        for mode in ("list", "buffer")
    }
    return producer_figures(sinks, rounds)


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("before", metavar="BEFORE_SO", help="the other build's module file")
    parser.add_argument("--rounds", type=int, default=30, help="producer-side rounds")
    parser.add_argument("--embedding-rounds", type=int, default=15, help="end-to-end rounds")
    parser.add_argument("--json", metavar="FILE", help="also write the figures to FILE")
    options = parser.parse_args(argv)
    before = load_before(options.before)
    figures = end_to_end(before, options.embedding_rounds)
    figures.update(producer_side(before, options.rounds))
    for name, value in figures.items():
        print(f"{name:48} {value:12.3f}")
    if options.json:
        write_json(options.json, {"figures": figures})
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
