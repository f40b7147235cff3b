#!/usr/bin/env bash
# Runs the benchmarks, then writes their report: bench/results/latest.json, bench/results/chart.png
# and the performance table in README.md.
#   bench/report.sh [NAME...]   the names go to bench/run.sh (no name runs every benchmark)
# The report is written even when a benchmark fails, from whatever results there are; the exit
# status says whether every step passed.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

status=0
bench/run.sh "$@" || status=$?

# matplotlib for the chart comes with the bench extra.
# shellcheck source=scripts/find_python.sh
source scripts/find_python.sh
tamblor_install_extra_deps bench
"$TAMBLOR_VENV_PYTHON" bench/report.py || status=$?
exit "$status"
