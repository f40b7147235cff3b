"""How fast mask_and_serialize is, next to plain Python and next to the cheapest C walk.

Three variants run on each payload in one process: the native function, an idiomatic
pure-Python version of the same function, and the floor (bench/masking/floor.c), a C walk that
copies the same containers and str()s the same leaves but reads no key text. The floor says
what the masking costs beyond the copy; plain Python says what the module is worth.

A third figure says what a large set of sensitive keys costs: the same payload of 20,000
twelve-letter keys masked with 10,000 sensitive keys of that length and with 10 of them.

The last ones are a Masker's, on the realistic payload: a deep Masker (without its word and
text rules) against mask_and_serialize with the same keys (10, then 50), and the same Masker
with 10 key patterns against it without them; then every default on against the word and text
rules off, and on a text-heavy payload of log lines the text rules on against off.

mask_and_serialize keeps the set it compiled last while the same key objects come again: the
key-set and floor figures pass one reused list, and the key-set figures are also given with a
fresh list (the same str objects) made for every call.

Every sample times many calls in a row, with the cyclic collector off; the rounds alternate
the variants so that a slow stretch of the machine hits all three alike. A time is the median
over the rounds, a ratio the median of the ratios within each round.

Needs tamblor_core and masking_floor importable (bench/masking/run.sh sets PYTHONPATH).
"""

from __future__ import annotations

import argparse
import datetime
import decimal
import json
import random
import statistics
import string
import sys
import time
import uuid
from collections.abc import Callable
from typing import Any

import masking_floor
from sampling import interleaved, paired_ratio, write_json

import tamblor_core

MASKED = "[MASKED]"
SERIALIZATION_ERROR = "[SERIALIZATION_ERROR]"

# The sensitive keys a service typically hands its logger.
SENSITIVE_KEYS = [
    "password",
    "secret",
    "token",
    "access_token",
    "refresh_token",
    "api_key",
    "Authorization",
    "Cookie",
    "credit_card",
    "ssn",
]

# Native at most this many times the floor; plain Python at least this many times the native.
FLOOR_TARGET = 1.1
PYTHON_TARGET = 5.0

# The key-set payload, and the large set at most this many times the small one.
KEY_SET_PAYLOAD_KEYS = 20_000
KEY_SET_KEY_LENGTH = 12
KEY_SET_SIZES = {"small": 10, "large": 10_000}
KEY_SET_TARGET = 1.5

# The Masker's keys and patterns, and its targets: (figure, comparison, bound).
FIFTY_KEYS = SENSITIVE_KEYS + [f"internal_field_{index}" for index in range(40)]
PATTERNS = [
    "*token*",
    "*secret*",
    "*passw*d*",
    "*session*",
    "*auth*",
    "*cookie*",
    "*api?key*",
    "*credential*",
    "x-*-key",
    "*_pin",
]
MASKER_TARGETS = [
    ("masker_over_function", "max", 1.05),
    ("fifty_keys_masker_over_function", "max", 1.0),
    ("patterns_over_plain", "max", 1.3),
    ("defaults_over_rules_off", "max", 1.25),
    ("text_heavy_strings_over_off", "max", 2.0),
]
# The Masker's options that the earlier rows are measured with.
RULES_OFF = {"words": False, "strings": False}


def mask_python(data: Any, sensitive_keys: list[str]) -> Any:
    """The same function written the way a Python developer would write it."""
    lowered = {key.lower() for key in sensitive_keys}

    def walk(obj: Any) -> Any:
        if isinstance(obj, dict):
            return {
                key: MASKED if str(key).lower() in lowered else walk(value)
                for key, value in obj.items()
            }
        if isinstance(obj, list):
            return [walk(item) for item in obj]
        if obj is None or isinstance(obj, (bool, int, float, str)):
            return obj
        try:
            return str(obj)
        except Exception:
            return SERIALIZATION_ERROR

    return walk(data)


def realistic_payload() -> dict[str, Any]:
    """One structured log event of a web service handling an order."""
    return {
        "timestamp": "2024-05-17T10:42:07.123456Z",
        "level": "INFO",
        "logger": "orders.api",
        "message": "order created",
        "service": {"name": "orders", "version": "4.12.1", "instance": "orders-7f9c-2"},
        "trace_id": "4bf92f3577b34da6a3ce929d0e0e4736",
        "span_id": "00f067aa0ba902b7",
        "duration_ms": 48.213,
        "request": {
            "method": "POST",
            "path": "/v2/orders",
            "remote_addr": "203.0.113.42",
            "headers": {
                "Host": "api.example.com",
                "User-Agent": "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36",
                "Accept": "application/json",
                "Accept-Encoding": "gzip, deflate, br",
                "Content-Type": "application/json",
                "Content-Length": "512",
                "Authorization": "Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjMifQ.c2lnbmF0dXJl",
                "Cookie": "session=8f14e45fceea167a; theme=dark",
                "X-Request-Id": "c0a80164-0000-4000-8000-00000000002a",
                "X-Forwarded-For": "203.0.113.42, 10.0.0.7",
            },
            "query": {"page": 1, "per_page": 50, "sort": "-created", "include": ["items", "user"]},
            "body": {
                "customer_id": 918273,
                "currency": "EUR",
                "coupon": None,
                "gift": False,
                "items": [
                    {"sku": "SKU-1001", "name": "Espresso beans 1kg", "qty": 2, "price": 18.5},
                    {"sku": "SKU-2042", "name": "Milk frother", "qty": 1, "price": 39.9},
                    {"sku": "SKU-0007", "name": "Paper filters", "qty": 3, "price": 2.75},
                    {"sku": "SKU-3310", "name": "Grinder", "qty": 1, "price": 129.0},
                ],
                "payment": {
                    "method": "card",
                    "credit_card": "4111111111111111",
                    "expiry": "12/27",
                    "amount": decimal.Decimal("245.65"),
                },
                "shipping": {
                    "name": "Jane Doe",
                    "street": "1 Example Street",
                    "city": "Lyon",
                    "postcode": "69001",
                    "country": "FR",
                    "location": (45.764, 4.8357),
                },
            },
        },
        "response": {"status": 201, "size": 734, "headers": {"Content-Type": "application/json"}},
        "user": {
            "id": uuid.UUID("12345678-1234-5678-1234-567812345678"),
            "email": "jane.doe@example.com",
            "roles": ["customer", "beta"],
            "password": "hunter2",
            "api_key": "ak_live_0123456789abcdef",
            "last_login": datetime.datetime(2024, 5, 16, 21, 3, 11, tzinfo=datetime.UTC),
            "verified": True,
        },
        "tags": ["checkout", "eu-west-1", "canary"],
    }


def wide_payload() -> dict[str, Any]:
    """A flat record of a thousand fields, half text and half numbers."""
    return {
        f"field_{index:04d}": (f"value number {index}" if index % 2 else index)
        for index in range(1000)
    }


def text_heavy_payload() -> list[dict[str, Any]]:
    """Log lines of a web service: request lines with URLs, header blocks, free text."""
    lines = []
    for index in range(40):
        lines.append(
            {
                "line": f"GET https://api.example.com/v2/orders/{index}?page={index % 7}"
                f"&sort=-created{'&token=t0k3n' if index % 5 == 0 else ''}"
                f" HTTP/1.1 from 203.0.113.{index % 250}",
                "headers": "Host: api.example.com\r\nAccept: application/json\r\n"
                f"User-Agent: client/{index}.0\r\nX-Request-Id: req-{index:06d}",
                "note": f"order {index} shipped to Lyon after 3 attempts, total 245.65 EUR",
                "when": f"2024-05-17T10:42:{index % 60:02d}Z",
            }
        )
    return lines


def letter_words(count: int, seed: int) -> list[str]:
    """`count` distinct random lower-case words of KEY_SET_KEY_LENGTH letters."""
    rng = random.Random(seed)
    words: dict[str, None] = {}
    while len(words) < count:
        words["".join(rng.choices(string.ascii_lowercase, k=KEY_SET_KEY_LENGTH))] = None
    return list(words)


def key_set_payload() -> dict[str, int]:
    return {word: index for index, word in enumerate(letter_words(KEY_SET_PAYLOAD_KEYS, 1))}


def key_sets(payload: dict[str, int]) -> dict[str, list[str]]:
    """Sensitive keys of the payload's length that none of its keys is, so that every key
    passes the length and letter filters and is looked up in the set itself."""
    words = [
        word for word in letter_words(2 * max(KEY_SET_SIZES.values()), 2) if word not in payload
    ]
    return {name: words[:size] for name, size in KEY_SET_SIZES.items()}


Variant = Callable[[Any, list[str]], Any]


def sample_ns(function: Variant, payload: Any, keys: list[str], iterations: int) -> float:
    """Nanoseconds per call over `iterations` calls in a row."""
    start = time.perf_counter_ns()
    for _ in range(iterations):
        function(payload, keys)
    return (time.perf_counter_ns() - start) / iterations


def iterations_for(function: Variant, payload: Any, keys: list[str], budget_ns: float) -> int:
    """How many calls of `function` fill about `budget_ns`."""
    per_call = min(sample_ns(function, payload, keys, 50) for _ in range(3))
    return max(1, int(budget_ns / per_call))


def measure(
    variants: dict[str, Variant], payload: Any, keys: list[str], rounds: int, budget_ns: float
) -> dict[str, list[float]]:
    """Nanoseconds per call of each variant, one sample per round, the rounds interleaved."""
    counts = {name: iterations_for(fn, payload, keys, budget_ns) for name, fn in variants.items()}
    return interleaved(
        {
            name: (lambda fn=fn, count=counts[name]: sample_ns(fn, payload, keys, count))
            for name, fn in variants.items()
        },
        rounds,
    )


def check_variants_agree(payload: Any, keys: list[str]) -> None:
    """The figures mean nothing unless the three variants do the same work."""
    native = tamblor_core.mask_and_serialize(payload, keys)
    if native != mask_python(payload, keys):
        raise SystemExit("mask_and_serialize and the Python version disagree")
    if masking_floor.walk(payload, keys) != mask_python(payload, []):
        raise SystemExit("the floor walk does not copy like an unmasked walk")


def measure_key_sets(rounds: int, budget_ns: float) -> dict[str, float]:
    """mask_and_serialize of the key-set payload with the large and with the small key set."""
    payload = key_set_payload()
    sets = key_sets(payload)
    for keys in sets.values():
        if tamblor_core.mask_and_serialize(payload, keys) != mask_python(payload, keys):
            raise SystemExit("mask_and_serialize and the Python version disagree on a key set")

    def with_keys(keys: list[str]) -> Variant:
        return lambda data, _keys: tamblor_core.mask_and_serialize(data, keys)

    def with_fresh_list(keys: list[str]) -> Variant:
        return lambda data, _keys: tamblor_core.mask_and_serialize(data, list(keys))

    variants = {name: with_keys(keys) for name, keys in sets.items()}
    variants.update({f"{name}_fresh": with_fresh_list(keys) for name, keys in sets.items()})
    samples = measure(variants, payload, [], rounds, budget_ns)
    result = {f"{name}_ms": statistics.median(values) / 1e6 for name, values in samples.items()}
    result["large_over_small"] = paired_ratio(samples["large"], samples["small"])
    result["fresh_large_over_small"] = paired_ratio(samples["large_fresh"], samples["small_fresh"])
    return result


def measure_masker(rounds: int, budget_ns: float) -> dict[str, float]:
    """A deep Masker on the realistic payload against mask_and_serialize, and with patterns."""
    payload = realistic_payload()
    maskers = {
        "masker": tamblor_core.Masker(SENSITIVE_KEYS, **RULES_OFF),
        "masker_50": tamblor_core.Masker(FIFTY_KEYS, **RULES_OFF),
        "masker_patterns": tamblor_core.Masker(SENSITIVE_KEYS, patterns=PATTERNS, **RULES_OFF),
        "masker_defaults": tamblor_core.Masker(SENSITIVE_KEYS),
    }
    plain = tamblor_core.Masker(SENSITIVE_KEYS, deep=False, str_keys=False, **RULES_OFF)
    if plain(payload) != tamblor_core.mask_and_serialize(payload, SENSITIVE_KEYS):
        raise SystemExit("a Masker without its options and mask_and_serialize disagree")
    for masker in maskers.values():
        json.dumps(masker(payload))  # a deep copy with str keys is ready for JSON

    def function_with(keys: list[str]) -> Variant:
        return lambda data, _keys: tamblor_core.mask_and_serialize(data, keys)

    def call(masker: tamblor_core.Masker) -> Variant:
        return lambda data, _keys: masker(data)

    variants: dict[str, Variant] = {
        "function": function_with(SENSITIVE_KEYS),
        "function_50": function_with(FIFTY_KEYS),
        **{name: call(masker) for name, masker in maskers.items()},
    }
    samples = measure(variants, payload, [], rounds, budget_ns)
    result = {f"{name}_us": statistics.median(values) / 1000.0 for name, values in samples.items()}
    result["masker_over_function"] = paired_ratio(samples["masker"], samples["function"])
    result["fifty_keys_masker_over_function"] = paired_ratio(
        samples["masker_50"], samples["function_50"]
    )
    result["patterns_over_plain"] = paired_ratio(samples["masker_patterns"], samples["masker"])
    result["defaults_over_rules_off"] = paired_ratio(samples["masker_defaults"], samples["masker"])

    text_heavy = text_heavy_payload()
    text_maskers = {
        "text_strings": tamblor_core.Masker(SENSITIVE_KEYS),
        "text_off": tamblor_core.Masker(SENSITIVE_KEYS, strings=False),
    }
    text_samples = measure(
        {name: call(masker) for name, masker in text_maskers.items()},
        text_heavy,
        [],
        rounds,
        budget_ns,
    )
    for name, values in text_samples.items():
        result[f"{name}_us"] = statistics.median(values) / 1000.0
    result["text_heavy_strings_over_off"] = paired_ratio(
        text_samples["text_strings"], text_samples["text_off"]
    )
    return result


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--json", metavar="FILE", help="also write the figures to FILE")
    parser.add_argument("--rounds", type=int, default=15, help="interleaved rounds (default 15)")
    parser.add_argument(
        "--sample-ms",
        type=float,
        default=20.0,
        help="length of one sample in milliseconds (default 20)",
    )
    options = parser.parse_args(argv)

    variants: dict[str, Variant] = {
        "native": tamblor_core.mask_and_serialize,
        "python": mask_python,
        "floor": masking_floor.walk,
    }
    payloads = {"realistic": realistic_payload(), "wide": wide_payload()}

    figures: dict[str, dict[str, float]] = {}
    for payload_name, payload in payloads.items():
        check_variants_agree(payload, SENSITIVE_KEYS)
        samples = measure(
            variants, payload, SENSITIVE_KEYS, options.rounds, options.sample_ms * 1e6
        )
        result = {
            f"{name}_us": statistics.median(values) / 1000.0 for name, values in samples.items()
        }
        result["native_over_floor"] = paired_ratio(samples["native"], samples["floor"])
        result["python_over_native"] = paired_ratio(samples["python"], samples["native"])
        figures[payload_name] = result
        for key, value in result.items():
            print(f"{payload_name}.{key} {value:.3f}")
        sys.stdout.flush()

    key_set_figures = measure_key_sets(options.rounds, options.sample_ms * 1e6)
    for key, value in key_set_figures.items():
        print(f"key_sets.{key} {value:.3f}")
    masker_figures = measure_masker(options.rounds, options.sample_ms * 1e6)
    for key, value in masker_figures.items():
        print(f"masker.{key} {value:.3f}")
    masker_met = all(masker_figures[name] <= bound for name, _, bound in MASKER_TARGETS)

    realistic = figures["realistic"]
    key_set_met = key_set_figures["large_over_small"] <= KEY_SET_TARGET
    floor_met = realistic["native_over_floor"] <= FLOOR_TARGET
    python_met = realistic["python_over_native"] >= PYTHON_TARGET
    print(
        f"target realistic.native_over_floor <= {FLOOR_TARGET}: {'met' if floor_met else 'missed'}"
    )
    print(
        f"target realistic.python_over_native >= {PYTHON_TARGET}: "
        f"{'met' if python_met else 'missed'}"
    )
    print(
        f"target key_sets.large_over_small <= {KEY_SET_TARGET}: "
        f"{'met' if key_set_met else 'missed'}"
    )
    for name, _, bound in MASKER_TARGETS:
        met = masker_figures[name] <= bound
        print(f"target masker.{name} <= {bound}: {'met' if met else 'missed'}")

    if options.json:
        report = {
            "benchmark": "masking",
            "python": sys.version.split()[0],
            "rounds": options.rounds,
            "sensitive_keys": SENSITIVE_KEYS,
            "payloads": figures,
            "key_sets": {
                "payload_keys": KEY_SET_PAYLOAD_KEYS,
                "key_length": KEY_SET_KEY_LENGTH,
                "sizes": KEY_SET_SIZES,
                **key_set_figures,
            },
            "masker": {"fifty_keys": len(FIFTY_KEYS), "patterns": PATTERNS, **masker_figures},
            "targets": {
                "realistic.native_over_floor.max": FLOOR_TARGET,
                "realistic.python_over_native.min": PYTHON_TARGET,
                "key_sets.large_over_small.max": KEY_SET_TARGET,
                **{f"masker.{name}.{side}": bound for name, side, bound in MASKER_TARGETS},
                "met": floor_met and python_met and key_set_met and masker_met,
            },
        }
        write_json(options.json, report)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
