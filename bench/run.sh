#!/usr/bin/env bash
# Builds what the benchmarks need and runs every one of them.
#   bench/run.sh [NAME...]      e.g. bench/run.sh masking batch; no name runs them all
#
# The convention: each benchmark lives in its own directory bench/<name>/ and has an
# executable runner there, bench/<name>/run_bench.sh (or run.sh), that builds what it needs
# itself, runs, prints its figures and takes --json FILE to write them too. This script runs
# every runner it finds, in name order, with --json build/bench-results/<name>.json. A new
# benchmark needs nothing here: a directory with a runner is enough.
#
# Before the runners start, it prepares the checkout's .venv (made with the first CPython
# 3.13 or newer found, when missing) and a Release build of tamblor_core in build/bench. The
# runners see TAMBLOR_PYTHON (the venv's interpreter) and TAMBLOR_BENCH_BUILD (that build,
# which they may reuse). One runner failing does not stop the others; the exit status says
# whether all of them passed.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
venv_python="$root/.venv/bin/python"
results="$root/build/bench-results"

python_is_usable() {
    "$1" -c 'import sys; sys.exit(sys.version_info < (3, 13))' >/dev/null 2>&1
}

first_usable_python() {
    local pyenv_root candidate
    pyenv_root="$(pyenv root 2>/dev/null || echo "${PYENV_ROOT:-$HOME/.pyenv}")"
    # The pyenv shims on PATH may not work for an unselected version, so the full paths.
    for candidate in "$pyenv_root"/versions/3.13*/bin/python3 "$pyenv_root"/versions/3.1[4-9]*/bin/python3 \
        "$(command -v python3 2>/dev/null || true)"; do
        if [[ -x "$candidate" ]] && python_is_usable "$candidate"; then
            echo "$candidate"
            return 0
        fi
    done
    return 1
}

prepare_venv() {
    if [[ -x "$venv_python" ]] && python_is_usable "$venv_python"; then
        return
    fi
    local base
    base="$(first_usable_python)" || { echo "run.sh: no CPython 3.13 or newer found" >&2; exit 1; }
    echo "run.sh: creating .venv with $base" >&2
    rm -rf "$root/.venv"
    "$base" -m venv "$root/.venv"
}

build_module() {
    local generator=()
    if command -v ninja >/dev/null 2>&1 || [[ -x "$root/.venv/bin/ninja" ]]; then
        generator=(-G Ninja)
        PATH="$root/.venv/bin:$PATH"
    fi
    # A directory configured earlier keeps its generator; asking for another would fail.
    [[ -f build/bench/CMakeCache.txt ]] && generator=()
    cmake -S . -B build/bench "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
        -DPython_EXECUTABLE="$venv_python" >/dev/null
    cmake --build build/bench -j "$(nproc 2>/dev/null || echo 2)" >/dev/null
}

runner_of() {
    local directory="$1"
    for name in run_bench.sh run.sh; do
        if [[ -x "$directory/$name" ]]; then
            echo "$directory/$name"
            return 0
        fi
    done
    return 1
}

prepare_venv
build_module
mkdir -p "$results"
export TAMBLOR_PYTHON="$venv_python" TAMBLOR_BENCH_BUILD="$root/build/bench"

failed=()
for directory in bench/*/; do
    directory="${directory%/}"
    name="$(basename "$directory")"
    if (($# > 0)) && [[ ! " $* " == *" $name "* ]]; then
        continue
    fi
    runner="$(runner_of "$directory")" || continue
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
echo "run.sh: results in ${results#"$root/"}/"
