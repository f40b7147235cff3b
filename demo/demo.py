"""A tour of tamblor_core: masking a log payload, then (when built) the batch manager."""

import datetime
import decimal
import json
import uuid

import tamblor_core

SENSITIVE_KEYS = [
    "authorization",
    "cookie",
    "set-cookie",
    "x-api-key",
    "api_key",
    "password",
    "token",
    "refresh_token",
    "secret",
    "card_number",
]


def sample_log_record():
    """One request log entry as a web service might emit it, secrets and odd types included."""
    return {
        "event": "http.request",
        "timestamp": datetime.datetime(2024, 5, 17, 9, 42, 3, 120000, tzinfo=datetime.UTC),
        "request_id": uuid.UUID("6f1c2b7e-5d4a-4e3b-9a21-0c8d7f6e5b4a"),
        "request": {
            "method": "POST",
            "path": "/api/v2/orders",
            "query": {"api_key": "sk_live_51HqExAmPlE", "page": 2, "expand": ["items", "buyer"]},
            "headers": {
                "Authorization": "Bearer eyJhbGciOiJIUzI1NiJ9.e30.ZRrHA1JJJW8opsbCGfG",
                "Cookie": "session=8f14e45fceea167a; theme=dark",
                "Content-Type": "application/x-www-form-urlencoded",
                "User-Agent": "Mozilla/5.0 (X11; Linux x86_64)",
            },
            "form": {"username": "ada", "PASSWORD": "correct horse battery staple"},
            "body_preview": b"username=ada&remember_me=1",
        },
        "order": {
            "items": [
                {"sku": "BOOK-0042", "quantity": 1, "unit_price": decimal.Decimal("29.90")},
                {"sku": "PEN-0007", "quantity": 3, "unit_price": decimal.Decimal("1.25")},
            ],
            "payment": {"method": "card", "Card_Number": "4111 1111 1111 1111", "last4": "1111"},
            "tags": {"gift", "express"},
        },
        "response": {"status": 201, "duration_ms": 48.7, "cached": False, "error": None},
    }


def show_masking():
    print("== mask_and_serialize ==")
    masked = tamblor_core.mask_and_serialize(sample_log_record(), SENSITIVE_KEYS)
    # Every leaf is now JSON: secrets are "[MASKED]" and the other values became their str().
    print(json.dumps(masked, indent=2))


def show_batching():
    print("\n== NativeBatchManager ==")
    records = [
        ("Article", {"title": "Masking logs", "words": 1200}),
        ("Article", {"title": "Batching writes", "words": 800}),
        ("Author", {"name": "Ada"}),
        ("Author", {"name": "Grace"}),
        ("Article", {"title": "Native threads", "words": 950}),
    ]

    def on_batch(batch):
        # Runs on the manager's worker thread: by size (3), after 50 ms, or at flush().
        print(f"batch of {len(batch)}: {[record['collection'] for record in batch]}")

    # Leaving the block flushes what is still waiting, then stops the worker.
    with tamblor_core.NativeBatchManager(on_batch, 3, 50) as manager:
        for index, (collection, properties) in enumerate(records):
            vector = [0.1 * index, 0.2, 0.3] if collection == "Article" else None
            manager.add_object(collection, properties, uuid=str(uuid.uuid4()), vector=vector)
        if not manager.flush(timeout=10):
            raise SystemExit("the records were not handed over within 10 s")
        stats = manager.stats()
    print(
        f"{stats['delivered']} of {stats['accepted']} records delivered, {stats['dropped']} dropped"
    )


def main():
    show_masking()
    if hasattr(tamblor_core, "NativeBatchManager"):
        show_batching()
    else:
        print("\n(NativeBatchManager is not in this build yet; only masking is shown.)")


if __name__ == "__main__":
    main()
