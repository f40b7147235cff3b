"""A typed use of every call of tamblor_core; `mypy --strict` checks it against the stub.

Run it with the module installed to see a masked payload and one batch arrive.
"""

from __future__ import annotations

import array
import decimal
import io
import json
import logging
import threading
from typing import TYPE_CHECKING, Any

import numpy

import tamblor_core

if TYPE_CHECKING:
    # Only the stub has it: at run time each record is a plain dict.
    from tamblor_core import BatchRecord


def masked_request() -> dict[str, Any]:
    payload = {
        "headers": {"Authorization": "Bearer abc123", "Accept": "application/json"},
        "form": [{"user": "ada", "Password": "hunter2"}],
        "amount": decimal.Decimal("9.99"),
    }
    # The result's shape follows the input's, so the stub can only promise Any; the caller
    # knows it passed a dict and says so.
    masked: dict[str, Any] = tamblor_core.mask_and_serialize(payload, ["authorization", "password"])
    return masked


def masked_event() -> str:
    masker = tamblor_core.Masker(["password"], patterns=["*token*"], deep=True, str_keys=True)
    keys: tuple[str, ...] = masker.sensitive_keys + masker.patterns
    event = {"user": ("ada", {"password": "hunter2"}), "refresh_token": "r1", "keys": keys}
    # With str keys and the deep walk, the copy is ready for json.dumps.
    return json.dumps(masker(event))


def masked_log_lines() -> list[str]:
    """The native filter on a handler and on a logger, as logging's own types accept it."""
    stream = io.StringIO()
    handler = logging.StreamHandler(stream)
    masking_filter = tamblor_core.MaskingFilter(tamblor_core.Masker(["password"]))
    handler.addFilter(masking_filter)
    logger = logging.getLogger("typing.example")
    logger.propagate = False
    logger.addHandler(handler)
    logger.warning("login %s failed: %r", "ada", {"password": "hunter2"})
    logger.removeHandler(handler)
    masker: tamblor_core.Masker = masking_filter.masker
    record = logging.makeLogRecord({"msg": "%s", "args": ({"password": "x"},)})
    kept: bool = masking_filter.filter(record) and masker.walks(record.args)
    return stream.getvalue().splitlines() + [str(kept)]


class BatchCollector:
    """Keeps the batches the worker hands over and signals when the first one has arrived."""

    def __init__(self) -> None:
        self.batches: list[list[BatchRecord]] = []
        self.arrived = threading.Event()

    def __call__(self, batch: list[BatchRecord]) -> None:
        # Runs on the manager's worker thread.
        self.batches.append(batch)
        self.arrived.set()


def send_two_records() -> list[BatchRecord]:
    collector = BatchCollector()
    manager = tamblor_core.NativeBatchManager(collector, batch_threshold=2, flush_interval_ms=1000)
    try:
        manager.add_object("Article", {"title": "Hello"})
        manager.add_object(
            "Article",
            {"title": "World"},
            uuid="0d0b0b36-3c55-4c0e-9f4b-5f1d1f0d0a61",
            vector=(0.25, 1, 3.5),
        )
        if not collector.arrived.wait(timeout=10):
            raise TimeoutError("no batch arrived within 10 s")
    finally:
        manager.shutdown()
    return collector.batches[0]


def send_embeddings() -> list[list[float] | tamblor_core.Vector | None]:
    """Rows of a numpy matrix, an array.array and a memoryview go in as vectors, read in one
    pass; the records' vectors come back as lists of float."""
    embeddings = numpy.linspace(0.0, 1.0, num=3 * 4, dtype=numpy.float32).reshape(3, 4)
    collector = BatchCollector()
    with tamblor_core.NativeBatchManager(collector, 100, 60_000) as manager:
        for row in embeddings:
            manager.add_object("Chunk", {"dimensions": row.shape[0]}, vector=row)
        manager.add_object("Chunk", {}, vector=array.array("d", [0.5, 0.25]))
        manager.add_object("Chunk", {}, vector=memoryview(array.array("f", [1.0])))
        if not manager.flush(timeout=10.0):
            raise TimeoutError("the records were not handed over within 10 s")
    return [record["vector"] for batch in collector.batches for record in batch]


def plain_dict_callback() -> int:
    """A callback annotated with the plain dicts it receives is accepted as well."""
    received: list[dict[str, Any]] = []

    def keep(batch: list[dict[str, Any]]) -> None:
        received.extend(batch)

    with tamblor_core.NativeBatchManager(keep, 10, 60_000) as manager:
        manager.add_object("Article", {"title": "Hello"})
    return len(received)


def send_and_count(count: int) -> int:
    """Hands `count` records over with flush(), in a with block, and returns how many arrived."""
    collector = BatchCollector()
    with tamblor_core.NativeBatchManager(collector, 100, 60_000) as manager:
        for index in range(count):
            manager.add_object("Event", {"index": index})
        if not manager.flush(timeout=10.0):
            raise TimeoutError("the records were not handed over within 10 s")
        stats = manager.stats()
    delivered: int = stats["delivered"]
    assert stats["accepted"] == delivered + stats["failed"] + stats["pending"] + (
        stats["left_out"] + stats["discarded"]
    )
    return delivered


def embeddings_as_one_matrix() -> tuple[int, int]:
    """Ships two embeddings in buffer mode and reads the batch as one float32 matrix."""
    collector = BatchCollector()
    with tamblor_core.NativeBatchManager(collector, 2, 1000, vectors="buffer") as manager:
        manager.add_object("Doc", {"id": 1}, vector=tamblor_core.Vector([0.5, 0.25, 1.0]))
        manager.add_object("Doc", {"id": 2}, vector=array.array("f", [1.5, 2.0, -1.0]))
        if not collector.arrived.wait(timeout=10):
            raise TimeoutError("no batch arrived within 10 s")
    vectors = [
        record["vector"]
        for record in collector.batches[0]
        if isinstance(record["vector"], tamblor_core.Vector)
    ]
    first: float = vectors[0][0]
    part: tamblor_core.Vector = vectors[1][1:]
    views = [memoryview(vector) for vector in vectors]
    assert first == 0.5 and part.tolist() == [2.0, -1.0] and views[1].format == "f"
    matrix: memoryview = tamblor_core.Vector.stack(vectors)
    rows, columns = matrix.shape or (0, 0)
    assert (rows, columns) == (len(vectors), len(vectors[0]))
    return rows, columns


def put_with_an_error_hook() -> tuple[bool, int]:
    """put() waits for room in a queue of one; a batch the callback refuses goes to on_error."""
    set_aside: list[BatchRecord] = []

    def refuse(batch: list[BatchRecord]) -> None:
        raise ValueError(f"store refused {len(batch)} records")

    def keep_aside(batch: list[BatchRecord], error: BaseException) -> None:
        set_aside.extend(batch)

    row = numpy.ones(4, dtype=numpy.float32)
    with tamblor_core.NativeBatchManager(
        refuse, 1, 60_000, max_queue=1, on_error=keep_aside, flush_at_exit=True
    ) as manager:
        queued = all(manager.put("Doc", {"id": i}, vector=row, timeout=10.0) for i in range(3))
        manager.flush(timeout=10.0)
    return queued, len(set_aside)


def main() -> None:
    print(masked_request())
    print(masked_event())
    print(masked_log_lines())
    for record in send_two_records():
        vector: list[float] | tamblor_core.Vector | None = record["vector"]
        print(record["collection"], record["properties"], record["uuid"], vector)
    print(send_and_count(250), "records delivered")
    print(embeddings_as_one_matrix(), "embeddings")
    print(send_embeddings())
    print(plain_dict_callback(), "record in plain dicts")
    print(put_with_an_error_hook(), "(queued, set aside)")
    print("tamblor_core", tamblor_core.__version__)


if __name__ == "__main__":
    main()
