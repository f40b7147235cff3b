#!/usr/bin/env bash
# Runs the benchmarks, then writes their report: bench/results/latest.json, bench/results/chart.png
# and the performance table in README.md.
#   bench/report.sh [NAME...]   the names go to bench/run.sh (no name runs every benchmark)
# The report is written even when a benchmark fails, from whatever results there are; the exit
# status says whether every step passed.
set -euo pipefail

# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"
cd "$TAMBLOR_ROOT"

status=0
bench/run.sh "$@" || status=$?

# matplotlib for the chart comes with the bench extra.
tamblor_use_venv
tamblor_install_extra_deps bench
"$TAMBLOR_VENV_PYTHON" bench/report.py || status=$?
exit "$status"
