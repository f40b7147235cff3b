#!/usr/bin/env bash
# Builds tamblor_core (Release) in build/bench-batch and the no-op floor in
# build/bench-batch-floor, then runs the batch benchmark with both on PYTHONPATH.
#   bench/batch/run.sh [--json FILE] [--rounds N] [--repeats N] ...
# It runs in the checkout's .venv and needs nothing but CPython.
# BENCH_CPUS (a taskset list such as "4,5") pins the run to those processors: on a shared
# machine the hand-over between the caller and the worker thread costs what the two
# processors they land on cost, and pinning keeps that the same from run to run.
set -euo pipefail

# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"
cd "$TAMBLOR_ROOT"
tamblor_use_venv
tamblor_install_build_tools

tamblor_build_release . build/bench-batch
tamblor_build_release bench/batch/floor build/bench-batch-floor
tamblor_run_benchmark "$TAMBLOR_ROOT/build/bench-batch:$TAMBLOR_ROOT/build/bench-batch-floor" \
    bench/batch/bench_batch.py "$@"
