#!/usr/bin/env bash
# Builds tamblor_core (Release) in build/bench-batch and runs the flow benchmark: put() feeding
# a slow sink against a bounded queue.Queue.
#   bench/flow/run.sh [--json FILE] [--rounds N]
# add_object's cost for two builds, interleaved, is bench/flow/run_before_after.sh REVISION.
set -euo pipefail

# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"
cd "$TAMBLOR_ROOT"
tamblor_use_venv
tamblor_install_build_tools

tamblor_build_release . build/bench-batch
tamblor_run_benchmark "$TAMBLOR_ROOT/build/bench-batch" bench/flow/bench_put.py "$@"
