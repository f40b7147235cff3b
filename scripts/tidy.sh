#!/usr/bin/env bash
# clang-tidy over src/ with the checks in .clang-tidy; any finding fails the run.
# clang-tidy comes from PyPI (the dev extra) into the checkout's venv.
set -euo pipefail

# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cd "$TAMBLOR_ROOT"

tamblor_use_venv
tamblor_install_build_tools
tamblor_install_extra_deps dev

build=build/tidy
tamblor_configure_build . "$build" -DPython_EXECUTABLE="$TAMBLOR_VENV_PYTHON" \
    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON

mapfile -t sources < <(find src -name '*.cpp' | LC_ALL=C sort)
echo "$(clang-tidy --version | head -n 2 | tail -n 1 | sed 's/^ *//') on ${#sources[@]} files"
# One file per process, as many at once as there are cores; the report is read back in order.
report="$build/clang-tidy.txt"
printf '%s\n' "${sources[@]}" |
    xargs -P "$(nproc)" -I{} sh -c 'clang-tidy --quiet -p "$1" "$2" > "$1/tidy.$(echo "$2" | tr / _).log" 2>&1 || true' _ "$build" {}
cat "$build"/tidy.*.log > "$report"
rm -f "$build"/tidy.*.log
if grep -E '(warning|error):' "$report"; then
    echo "clang-tidy: findings above (full report in $report)"
    exit 1
fi
echo "clang-tidy: clean"
