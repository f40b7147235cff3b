#!/usr/bin/env bash
# Builds tamblor_core (Release) in build/bench and runs the vector benchmark against it.
#   bench/vectors/run_bench.sh [--json FILE] [--rounds N]
# The interpreter is TAMBLOR_PYTHON, else the checkout's .venv; numpy comes from the bench
# extra, installed here when the interpreter lacks it. bench/run.sh calls this with the module
# already built; the build here is then a no-op.
set -euo pipefail

# shellcheck source=bench/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/../common.sh"

if ! "$python" -c 'import numpy' >/dev/null 2>&1; then
    # shellcheck source=scripts/find_python.sh
    source scripts/find_python.sh
    TAMBLOR_VENV_PYTHON="$python" tamblor_install_extra_deps bench
fi

build . build/bench

# BENCH_CPUS (a taskset list such as "4,5") pins the run to those processors.
pin=()
[[ -n "${BENCH_CPUS:-}" ]] && pin=(taskset -c "$BENCH_CPUS")

PYTHONPATH="$root/build/bench" exec "${pin[@]}" "$python" bench/vectors/bench_vectors.py "$@"
