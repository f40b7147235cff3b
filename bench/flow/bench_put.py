"""put() feeding a slow sink: records per second, every record delivered.

50,000 records with 384-float vectors go through put() into a sink that takes 2 ms per batch of
500, against the plain-Python way to write the same: a bounded queue.Queue whose put() blocks,
drained by a thread that hands the sink batches of 500. One producer thread in both; a round
ends when the sink has every record. The rounds of the two alternate.
"""

from __future__ import annotations

import argparse
import queue
import sys
import threading
import time
from collections.abc import Callable
from typing import Any

from sampling import interleaved, paired_ratio, print_figures, write_report

import tamblor_core

RECORDS = 50_000
BATCH = 500
SINK_PAUSE_S = 0.002
VECTOR = [0.25] * 384
STOP = object()


class SlowSink:
    """Takes 2 ms per batch, as a store across a network would, and counts what it got."""

    def __init__(self) -> None:
        self.count = 0
        self.done = threading.Event()

    def __call__(self, batch: list[Any]) -> None:
        time.sleep(SINK_PAUSE_S)
        self.count += len(batch)
        if self.count >= RECORDS:
            self.done.set()


def native_round(vectors: str = "list") -> float:
    sink = SlowSink()
    with tamblor_core.NativeBatchManager(sink, BATCH, 100, vectors=vectors) as manager:
        start = time.perf_counter()
        for index in range(RECORDS):
            manager.put("Chunk", {"index": index}, None, VECTOR)
        if not sink.done.wait(60):
            raise SystemExit("the native sink was not given every record")
        elapsed = time.perf_counter() - start
    stats = manager.stats()  # after the with block: the last batch's callback has returned
    if stats["delivered"] != RECORDS or stats["dropped"] != 0:
        raise SystemExit(f"records lost: {stats}")
    return RECORDS / elapsed


def python_round() -> float:
    sink = SlowSink()
    records: queue.Queue[Any] = queue.Queue(maxsize=10_000)

    def drain() -> None:
        batch: list[Any] = []
        while True:
            try:
                item = records.get(timeout=0.1)
            except queue.Empty:
                item = None
            if item is STOP:
                break
            if item is not None:
                batch.append(item)
            if batch and (len(batch) >= BATCH or item is None):
                sink(batch)
                batch = []
        if batch:
            sink(batch)

    worker = threading.Thread(target=drain)
    worker.start()
    start = time.perf_counter()
    for index in range(RECORDS):
        records.put(
            {"collection": "Chunk", "properties": {"index": index}, "uuid": None, "vector": VECTOR}
        )
    if not sink.done.wait(60):
        raise SystemExit("the Python sink was not given every record")
    elapsed = time.perf_counter() - start
    records.put(STOP)
    worker.join()
    return RECORDS / elapsed


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--json", metavar="FILE", help="also write the figures to FILE")
    parser.add_argument("--rounds", type=int, default=5, help="rounds of each (default 5)")
    options = parser.parse_args(argv)
    variants: dict[str, Callable[[], float]] = {
        "put_records_per_s": native_round,
        "put_buffer_vectors_records_per_s": lambda: native_round("buffer"),
        "python_queue_records_per_s": python_round,
    }
    samples = interleaved(variants, options.rounds, warm_up=True)
    figures = {name: sorted(values)[len(values) // 2] for name, values in samples.items()}
    figures["put_over_python_queue"] = paired_ratio(
        samples["put_records_per_s"], samples["python_queue_records_per_s"]
    )
    print_figures(figures)
    if options.json:
        write_report(options.json, "flow", figures, {})
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
