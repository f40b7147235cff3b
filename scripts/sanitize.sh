#!/usr/bin/env bash
# Builds the extension with AddressSanitizer and UBSan into build/asan and runs the Python test
# suite against that build. Any sanitizer report fails the run, also one from an interpreter
# that a test starts. Extra arguments go to pytest.
set -euo pipefail

# shellcheck source=scripts/find_python.sh
source "$(dirname "${BASH_SOURCE[0]}")/find_python.sh"
cd "$TAMBLOR_ROOT"

build_dir="$TAMBLOR_ROOT/build/asan"

tamblor_install_extra_deps test
tamblor_install_build_tools

# A directory configured by another generator cannot be reused; start it afresh.
if [[ -f "$build_dir/CMakeCache.txt" ]] &&
    ! grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$' "$build_dir/CMakeCache.txt"; then
    rm -rf "$build_dir"
fi
cmake -S . -B "$build_dir" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTAMBLOR_SANITIZE=address,undefined \
    -DPython_EXECUTABLE="$TAMBLOR_VENV_PYTHON" >/dev/null ||
    tamblor_die "configuring the sanitizer build in $build_dir failed"
cmake --build "$build_dir" || tamblor_die "the sanitizer build in $build_dir failed"

module="$(find "$build_dir" -maxdepth 1 -name 'tamblor_core*.so' -print -quit)"
[[ -n "$module" ]] || tamblor_die "no tamblor_core*.so in $build_dir after the build"

# The interpreter itself is not instrumented, so the AddressSanitizer runtime must come first
# in the process and is preloaded. Its interceptor of __cxa_throw looks up the real one when
# it starts, so the C++ runtime is preloaded with it; loaded later with the module, every
# throw would stop the process with a CHECK failure. The UBSan runtime is an ordinary
# dependency of the module and loads with it.
dynamic_section="$(readelf -d "$module")"
grep -q 'NEEDED.*\[libasan\.so' <<<"$dynamic_section" ||
    tamblor_die "$module links no AddressSanitizer runtime; was it built by g++?"
ubsan_runtime="$(grep -o 'libubsan\.so[.0-9]*' <<<"$dynamic_section" | head -n1)"
[[ -n "$ubsan_runtime" ]] || tamblor_die "$module links no UBSan runtime; was it built by g++?"
preload="$("${CXX:-g++}" -print-file-name=libasan.so) $("${CXX:-g++}" -print-file-name=libstdc++.so)"

# Every process writes its sanitizer reports to files here, so that a report from an
# interpreter that a test started, whose stderr the test captured, or from this one, whose
# captured stderr is lost when the report ends it, still fails the run.
report_dir="$(mktemp -d)"
trap 'rm -rf "$report_dir"' EXIT

# UBSan next to ASan ignores log_path, so every interpreter of the run gives it the report
# path itself, from a sitecustomize that PYTHONPATH carries to the interpreters tests start.
hook_dir="$report_dir/hook"
mkdir "$hook_dir"
cat >"$hook_dir/sitecustomize.py" <<'PYTHON'
# Written by scripts/sanitize.sh for one run: sends UBSan's reports to files.
import ctypes
import os

if report_path := os.environ.get("TAMBLOR_UBSAN_REPORT_PATH"):
    ubsan = ctypes.CDLL(os.environ["TAMBLOR_UBSAN_RUNTIME"])
    ubsan.__sanitizer_set_report_path(os.fsencode(report_path))
PYTHON

# The settings go to the suite and, exported, to every interpreter that a test starts; the
# tools of this script run without them.
run_instrumented_suite() {
    export LD_PRELOAD="$preload"
    export PYTHONMALLOC=malloc
    # Interpreters leak by design at exit, so leak detection would only report them.
    # Allocation failure returns null, as it does without the sanitizer, so the module's
    # MemoryError paths stay testable.
    local asan_options=(
        detect_leaks=0 abort_on_error=1 halt_on_error=1 allocator_may_return_null=1
        detect_stack_use_after_return=1 strict_init_order=1 check_initialization_order=1
        "log_path=$report_dir/asan"
    )
    ASAN_OPTIONS="$(IFS=:; echo "${asan_options[*]}")"
    export ASAN_OPTIONS
    export UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1"
    export TAMBLOR_UBSAN_RUNTIME="$ubsan_runtime"
    export TAMBLOR_UBSAN_REPORT_PATH="$report_dir/ubsan"
    export TAMBLOR_SANITIZED=1
    export PYTHONPATH="$build_dir:$hook_dir"
    tamblor_run_pytest "$build_dir" "$@"
}

if (run_instrumented_suite "$@") 2>&1 | tee "$report_dir/output.log"; then
    pytest_status=0
else
    pytest_status=${PIPESTATUS[0]}
fi

found_report=0
shopt -s nullglob
for report in "$report_dir"/asan.* "$report_dir"/ubsan.*; do
    found_report=1
    echo "---- sanitizer report $(basename "$report") ----" >&2
    cat "$report" >&2
done
if grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:' "$report_dir/output.log"; then
    found_report=1
fi

if ((found_report)); then
    echo "sanitize.sh: FAILED: sanitizer reports (above)"
    exit 1
fi
case "$pytest_status" in
    0) echo "sanitize.sh: OK: the Python suite passed under ASan+UBSan ($module)" ;;
    5) echo "sanitize.sh: OK: no Python tests collected, no sanitizer report" ;;
    *)
        echo "sanitize.sh: FAILED: pytest exit $pytest_status under ASan+UBSan"
        exit 1
        ;;
esac
