"""The masking figures of two builds of tamblor_core, interleaved in one run.

    python bench/masking/before_after.py BEFORE_SO [--rounds N] [--sample-ms MS] [--json FILE]

The build on PYTHONPATH is "after"; BEFORE_SO is the module file of another build, loaded
beside it. Every variant of both runs in the same interleaved rounds (bench/sampling.py), so
that the ratios of the two builds are measured on the same stretch of the machine. Figures that
the older build has no options for are given for the newer one alone.

Needs masking_floor importable, as bench/masking/run.sh builds it.
"""

from __future__ import annotations

import argparse
import statistics
import sys
from pathlib import Path
from typing import Any

import bench_masking as bench
import masking_floor
from sampling import interleaved, load_before, paired_ratio, write_json

import tamblor_core as after


def figures(before: Any, rounds: int, budget_ns: float) -> dict[str, float]:
    realistic = bench.realistic_payload()
    key_payload = bench.key_set_payload()
    sets = bench.key_sets(key_payload)
    text_heavy = bench.text_heavy_payload()
    keys = bench.SENSITIVE_KEYS
    off = bench.RULES_OFF
    builds = {"before": before, "after": after}
    # Both builds' Maskers with the same options: the rules off when the older build has
    # them, so that masker_over_function compares like with like.
    maskers = {
        "before": before.Masker(keys, **off) if has_text_rules(before) else before.Masker(keys),
        "after": after.Masker(keys, **off),
    }
    defaults = after.Masker(keys)

    # (payload, call) for every variant; `call` takes the payload.
    variants: dict[str, tuple[Any, Any]] = {
        "floor": (realistic, lambda d: masking_floor.walk(d, keys))
    }
    for name, module in builds.items():
        function = module.mask_and_serialize
        variants[f"{name}_function"] = (realistic, lambda d, f=function: f(d, keys))
        variants[f"{name}_masker"] = (realistic, maskers[name])
        for size, set_keys in sets.items():
            variants[f"{name}_{size}"] = (key_payload, lambda d, f=function, k=set_keys: f(d, k))
            variants[f"{name}_{size}_fresh"] = (
                key_payload,
                lambda d, f=function, k=set_keys: f(d, list(k)),
            )
    variants["after_defaults"] = (realistic, defaults)
    # Both builds' text rules, when the older one has them.
    text_builds = [name for name, module in builds.items() if has_text_rules(module)]
    for name in text_builds:
        module = builds[name]
        variants[f"{name}_text_strings"] = (text_heavy, module.Masker(keys))
        variants[f"{name}_text_off"] = (text_heavy, module.Masker(keys, strings=False))

    def timed(call: Any) -> bench.Variant:
        return lambda data, _keys: call(data)

    counts = {
        name: bench.iterations_for(timed(call), data, [], budget_ns)
        for name, (data, call) in variants.items()
    }
    samplers = {
        name: (
            lambda call=call, data=data, count=counts[name]: bench.sample_ns(
                timed(call), data, [], count
            )
        )
        for name, (data, call) in variants.items()
    }
    samples = interleaved(samplers, rounds)
    result: dict[str, float] = {
        f"{name}_us": statistics.median(values) / 1000.0 for name, values in samples.items()
    }
    for name in builds:
        result[f"{name}.function_over_floor"] = paired_ratio(
            samples[f"{name}_function"], samples["floor"]
        )
        result[f"{name}.large_over_small"] = paired_ratio(
            samples[f"{name}_large"], samples[f"{name}_small"]
        )
        result[f"{name}.fresh_large_over_small"] = paired_ratio(
            samples[f"{name}_large_fresh"], samples[f"{name}_small_fresh"]
        )
        result[f"{name}.masker_over_function"] = paired_ratio(
            samples[f"{name}_masker"], samples[f"{name}_function"]
        )
    result["after.defaults_over_rules_off"] = paired_ratio(
        samples["after_defaults"], samples["after_masker"]
    )
    for name in text_builds:
        result[f"{name}.text_heavy_strings_over_off"] = paired_ratio(
            samples[f"{name}_text_strings"], samples[f"{name}_text_off"]
        )
    return result


def has_text_rules(module: Any) -> bool:
    try:
        module.Masker([], strings=False)
    except TypeError:
        return False
    return True


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("before", help="the module file of the older build")
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--sample-ms", type=float, default=20.0)
    parser.add_argument("--json", metavar="FILE")
    options = parser.parse_args(argv)
    before = load_before(options.before)
    if before.mask_and_serialize is after.mask_and_serialize:
        raise SystemExit("the two builds are one module")
    result = figures(before, options.rounds, options.sample_ms * 1e6)
    for key, value in result.items():
        print(f"{key} {value:.3f}")
    if options.json:
        Path(options.json).parent.mkdir(parents=True, exist_ok=True)
        write_json(options.json, {"benchmark": "masking-before-after", **result})
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
