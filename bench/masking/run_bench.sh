#!/usr/bin/env bash
# Builds tamblor_core (Release) in build/bench and the floor walk in build/bench-floor, then
# runs the masking benchmark with both on PYTHONPATH.
#   bench/masking/run_bench.sh [--json FILE] [--rounds N] [--sample-ms MS]
# The interpreter is TAMBLOR_PYTHON, else the checkout's .venv. bench/run.sh calls this with
# the module already built; the build here is then a no-op.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$root"
python="${TAMBLOR_PYTHON:-$root/.venv/bin/python}"
[[ -x "$python" ]] || { echo "run_bench.sh: no interpreter at $python (set TAMBLOR_PYTHON)" >&2; exit 1; }

generator=()
if command -v ninja >/dev/null 2>&1 || [[ -x "$(dirname "$python")/ninja" ]]; then
    generator=(-G Ninja)
    PATH="$(dirname "$python"):$PATH"
fi

build() {
    local source="$1" binary="$2"
    # A directory configured earlier keeps its generator; asking for another would fail.
    local chosen=("${generator[@]}")
    [[ -f "$binary/CMakeCache.txt" ]] && chosen=()
    cmake -S "$source" -B "$binary" "${chosen[@]}" -DCMAKE_BUILD_TYPE=Release \
        -DPython_EXECUTABLE="$python" >/dev/null
    cmake --build "$binary" -j "$(nproc 2>/dev/null || echo 2)" >/dev/null
}

build . build/bench
build bench/masking build/bench-floor

# BENCH_CPUS (a taskset list such as "4,5") pins the run to those processors.
pin=()
[[ -n "${BENCH_CPUS:-}" ]] && pin=(taskset -c "$BENCH_CPUS")

PYTHONPATH="$root/build/bench:$root/build/bench-floor" \
    exec "${pin[@]}" "$python" bench/masking/bench_masking.py "$@"
