# Sourced by the benchmark runners: the checkout's root, the interpreter, and a Release build
# of a CMake project with that interpreter.
#   root     the checkout (the caller's working directory from here on)
#   python   TAMBLOR_PYTHON, else the checkout's .venv
#   build SOURCE_DIR BINARY_DIR
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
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
