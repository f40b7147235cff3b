#!/usr/bin/env bash
# Builds what the benchmarks need and runs every one of them.
#   bench/run.sh [NAME...]      e.g. bench/run.sh masking batch; no name runs them all
#
# The convention: each benchmark lives in its own directory bench/<name>/ and has an
# executable runner there, bench/<name>/run.sh, that builds what it needs itself, runs,
# prints its figures and takes --json FILE to write them too. This script runs every runner
# it finds, in name order, with --json build/bench-results/<name>.json. A new benchmark needs
# nothing here: a directory with a runner is enough.
#
# Before the runners start, it prepares the checkout's .venv and a Release build of
# tamblor_core in build/bench, which the runners that measure that build then find built. One
# runner failing does not stop the others; the exit status says whether all of them passed.
set -euo pipefail

# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"
cd "$TAMBLOR_ROOT"
results="$TAMBLOR_ROOT/build/bench-results"

tamblor_use_venv
tamblor_install_build_tools
tamblor_build_release . build/bench
mkdir -p "$results"

failed=()
for directory in bench/*/; do
    directory="${directory%/}"
    name="$(basename "$directory")"
    if (($# > 0)) && [[ ! " $* " == *" $name "* ]]; then
        continue
    fi
    runner="$directory/run.sh"
    [[ -x "$runner" ]] || continue
    echo "== $name ($runner)"
    if ! "$runner" --json "$results/$name.json"; then
        echo "run.sh: the $name benchmark failed" >&2
        failed+=("$name")
    fi
done

if ((${#failed[@]} > 0)); then
    echo "run.sh: failed: ${failed[*]}" >&2
    exit 1
fi
echo "run.sh: results in ${results#"$TAMBLOR_ROOT/"}/"
