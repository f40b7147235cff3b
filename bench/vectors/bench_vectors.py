"""What a vector adds to one add_object call, by the kind of object it arrives as, and how fast
records with embeddings travel end to end (embeddings.py).

One accepted add_object call with a 384-element vector, as a numpy row of float32 and of
float64, as array('f') and as a list of floats, next to the same call without a vector. Each
variant feeds a manager of its own whose batch is exactly one chunk, so its flush (one dict
and one list of floats per record, under the interpreter lock) runs after the timed chunk,
while the next sample waits for it. Every figure is the median of interleaved samples taken
with the garbage collector off; each ratio is the median of the ratios of one round.

Needs tamblor_core and numpy importable (bench/vectors/run.sh sets PYTHONPATH).
"""

from __future__ import annotations

import os

# numpy's BLAS starts a thread per processor that spins for a while after each call; none is
# used here, and spinning threads would only take processor time from the samples.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse  # noqa: E402
import array  # noqa: E402
import statistics  # noqa: E402
import sys  # noqa: E402
import threading  # noqa: E402
import time  # noqa: E402
from typing import Any  # noqa: E402

import numpy  # noqa: E402
from embeddings import EMBEDDING_TARGETS, end_to_end, has_buffer_mode, producer_side  # noqa: E402
from sampling import interleaved, judge_targets, paired_ratio, print_figures, write_report  # noqa: E402

import tamblor_core  # noqa: E402

# A numpy row costs at most this many times the call without a vector.
NUMPY_TARGET = 2.0
TARGETS = [
    ("numpy_f32_over_plain", "<=", NUMPY_TARGET),
    ("numpy_f64_over_plain", "<=", NUMPY_TARGET),
    *EMBEDDING_TARGETS,
]

COLLECTION = "Article"
PROPERTIES = {"title": "Native batching", "words": 1200, "published": True}
UUID = "12345678-1234-5678-1234-567812345678"
DIMENSIONS = 384
ROW64 = numpy.random.default_rng(384).standard_normal(DIMENSIONS)

# Each variant: the vector passed. The rows are made once, as a caller holding embeddings
# would have them; "plain" passes none.
VECTORS: dict[str, Any] = {
    "plain": None,
    "numpy_f32": ROW64.astype(numpy.float32),
    "numpy_f64": ROW64,
    "array_f": array.array("f", ROW64.astype(numpy.float32).tobytes()),
    "list": ROW64.tolist(),
}
RATIOS = [f"{name}_over_plain" for name in VECTORS if name != "plain"]

# Below the queue's 10000 records, so no record of a chunk is dropped.
CHUNK = 1000
# Long enough that every flush is a size flush.
NEVER_MS = 60_000
WAIT_BOUND_S = 30.0
# Every sample starts after the same short pause, so each begins on a processor that has just
# woken up, whatever ran before it.
SETTLE_S = 0.002


class ChunkSink:
    """A manager that flushes exactly one chunk; a sample ends once its chunk has arrived."""

    def __init__(self) -> None:
        self._delivered = 0
        self._expected = 0
        self._arrived = threading.Event()
        self.manager = tamblor_core.NativeBatchManager(self._count, CHUNK, NEVER_MS)

    def _count(self, batch: list[Any]) -> None:
        self._delivered += len(batch)
        if self._delivered >= self._expected:
            self._arrived.set()

    def sample(self, vector: Any) -> float:
        """Nanoseconds per call over one chunk of calls with `vector`."""
        self._arrived.clear()
        self._expected = self._delivered + CHUNK
        add = self.manager.add_object
        collection, properties, uuid = COLLECTION, PROPERTIES, UUID
        start = time.perf_counter_ns()
        for _ in range(CHUNK):
            add(collection, properties, uuid, vector)
        elapsed = time.perf_counter_ns() - start
        if not self._arrived.wait(WAIT_BOUND_S):
            raise SystemExit(f"only {self._delivered} of {self._expected} records arrived")
        return elapsed / CHUNK

    def close(self) -> None:
        self.manager.shutdown()


def check_same_values() -> None:
    """Every kind of vector must deliver the same floats, or the comparison means nothing."""
    delivered: dict[str, Any] = {}
    done = threading.Event()

    def keep(batch: list[Any]) -> None:
        for record in batch:
            delivered[record["collection"]] = record["vector"]
        if len(delivered) == len(VECTORS) - 1:
            done.set()

    manager = tamblor_core.NativeBatchManager(keep, 1, NEVER_MS)
    try:
        for name, vector in VECTORS.items():
            if vector is not None:
                manager.add_object(name, {}, vector=vector)
        if not done.wait(WAIT_BOUND_S):
            raise SystemExit("the vectors were not all delivered")
    finally:
        manager.shutdown()
    expected = ROW64.astype(numpy.float32).astype(numpy.float64).tolist()
    for name, vector in delivered.items():
        if vector != expected:
            raise SystemExit(f"the {name} vector arrived with other values")


def call_cost(rounds: int) -> dict[str, float]:
    sinks = {name: ChunkSink() for name in VECTORS}
    try:
        variants = {
            name: (lambda sink=sinks[name], vector=vector: sink.sample(vector))
            for name, vector in VECTORS.items()
        }
        samples = interleaved(variants, rounds, warm_up=True, settle_s=SETTLE_S)
    finally:
        for sink in sinks.values():
            sink.close()
    figures = {f"{name}_ns": statistics.median(values) for name, values in samples.items()}
    for name in VECTORS:
        if name != "plain":
            figures[f"{name}_over_plain"] = paired_ratio(samples[name], samples["plain"])
    return figures


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--json", metavar="FILE", help="also write the figures to FILE")
    parser.add_argument(
        "--rounds", type=int, default=40, help="interleaved rounds of samples (default 40)"
    )
    parser.add_argument(
        "--embedding-rounds", type=int, default=20, help="end-to-end rounds (default 20)"
    )
    options = parser.parse_args(argv)

    check_same_values()
    figures = call_cost(options.rounds)
    buffer_mode = has_buffer_mode()
    figures.update(end_to_end(options.embedding_rounds, buffer_mode))
    figures.update(producer_side(options.rounds, buffer_mode))
    print_figures(figures)
    verdicts = judge_targets(figures, TARGETS)
    if options.json:
        write_report(
            options.json,
            "vectors",
            figures,
            verdicts,
            numpy=numpy.__version__,
            dimensions=DIMENSIONS,
        )
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
