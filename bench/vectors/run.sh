#!/usr/bin/env bash
# Builds tamblor_core (Release) in build/bench and runs the vector benchmark against it.
#   bench/vectors/run.sh [--json FILE] [--rounds N]
# It runs in the checkout's .venv; numpy comes from the bench extra, installed here when the
# venv lacks it. bench/run.sh calls this with the module already built; the build here is then
# a no-op. BENCH_CPUS (a taskset list such as "4,5") pins the run to those processors.
set -euo pipefail

# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"
cd "$TAMBLOR_ROOT"
tamblor_use_venv
tamblor_install_build_tools

if ! "$TAMBLOR_VENV_PYTHON" -c 'import numpy' >/dev/null 2>&1; then
    tamblor_install_extra_deps bench
fi
tamblor_build_release . build/bench
tamblor_run_benchmark "$TAMBLOR_ROOT/build/bench" \
    bench/vectors/bench_vectors.py "$@"
