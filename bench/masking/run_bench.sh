#!/usr/bin/env bash
# Builds tamblor_core (Release) in build/bench and the floor walk in build/bench-floor, then
# runs the masking benchmark with both on PYTHONPATH.
#   bench/masking/run_bench.sh [--json FILE] [--rounds N] [--sample-ms MS]
# The interpreter is TAMBLOR_PYTHON, else the checkout's .venv. bench/run.sh calls this with
# the module already built; the build here is then a no-op.
set -euo pipefail

# shellcheck source=bench/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/../common.sh"

build . build/bench
build bench/masking build/bench-floor

# BENCH_CPUS (a taskset list such as "4,5") pins the run to those processors.
pin=()
[[ -n "${BENCH_CPUS:-}" ]] && pin=(taskset -c "$BENCH_CPUS")

PYTHONPATH="$root/build/bench:$root/build/bench-floor" \
    exec "${pin[@]}" "$python" bench/masking/bench_masking.py "$@"
