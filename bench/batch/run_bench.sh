#!/usr/bin/env bash
# Builds tamblor_core (Release) in build/bench-batch and the no-op floor in
# build/bench-batch-floor, then runs the batch benchmark with both on PYTHONPATH.
#   bench/batch/run_bench.sh [--json FILE] [--rounds N] [--repeats N] ...
# The interpreter is TAMBLOR_PYTHON, else the checkout's .venv; it needs nothing but CPython.
# BENCH_CPUS (a taskset list such as "4,5") pins the run to those processors: on a shared
# machine the hand-over between the caller and the worker thread costs what the two
# processors they land on cost, and pinning keeps that the same from run to run.
set -euo pipefail

# shellcheck source=bench/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/../common.sh"

build . build/bench-batch
build bench/batch/floor build/bench-batch-floor

pin=()
[[ -n "${BENCH_CPUS:-}" ]] && pin=(taskset -c "$BENCH_CPUS")

PYTHONPATH="$root/build/bench-batch:$root/build/bench-batch-floor" \
    exec "${pin[@]}" "$python" bench/batch/bench_batch.py "$@"
