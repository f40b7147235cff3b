"""A typed use of every call of tamblor_core; `mypy --strict` checks it against the stub.

Run it with the module installed to see a masked payload and one batch arrive.
"""

import array
import decimal
import json
import threading
from typing import Any

import tamblor_core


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


class BatchCollector:
    """Keeps the batches the worker hands over and signals when the first one has arrived."""

    def __init__(self) -> None:
        self.batches: list[list[dict[str, Any]]] = []
        self.arrived = threading.Event()

    def __call__(self, batch: list[dict[str, Any]]) -> None:
        # Runs on the manager's worker thread.
        self.batches.append(batch)
        self.arrived.set()


def send_two_records() -> list[dict[str, Any]]:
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
    vectors: list[tamblor_core.Vector] = [record["vector"] for record in collector.batches[0]]
    first: float = vectors[0][0]
    part: tamblor_core.Vector = vectors[1][1:]
    views = [memoryview(vector) for vector in vectors]
    assert first == 0.5 and part.tolist() == [2.0, -1.0] and views[1].format == "f"
    return len(vectors), len(vectors[0])


def main() -> None:
    print(masked_request())
    print(masked_event())
    for record in send_two_records():
        vector: list[float] | None = record["vector"]
        print(record["collection"], record["properties"], record["uuid"], vector)
    print(send_and_count(250), "records delivered")
    print(embeddings_as_one_matrix(), "embeddings")


if __name__ == "__main__":
    main()
