#!/usr/bin/env bash
# add_object ÷ the no-op floor for the module of REVISION and for the checkout, interleaved in
# one run (bench/flow/before_after.py). REVISION's sources are exported into
# build/bench-before/src and built there; the checkout builds into build/bench-batch.
#   bench/flow/run_before_after.sh REVISION [--rounds N] [--inner-rounds N]
set -euo pipefail

# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"
cd "$TAMBLOR_ROOT"
revision="$1"
shift
tamblor_use_venv
tamblor_install_build_tools

rm -rf build/bench-before/src
mkdir -p build/bench-before/src
git archive "$revision" | tar -x -C build/bench-before/src
tamblor_build_release build/bench-before/src build/bench-before/build
tamblor_build_release . build/bench-batch
tamblor_build_release bench/batch/floor build/bench-batch-floor
tamblor_run_benchmark "" bench/flow/before_after.py \
    --before "$TAMBLOR_ROOT/build/bench-before/build" --after "$TAMBLOR_ROOT/build/bench-batch" \
    --floor "$TAMBLOR_ROOT/build/bench-batch-floor" "$@"
