#!/usr/bin/env bash
# Builds the extension from the same sources with ThreadSanitizer into build/tsan-python and
# runs the concurrency tests against it. Any ThreadSanitizer report whose frames reach the
# module fails the run; races wholly inside the interpreter are suppressed by
# tests/tsan-python.supp. Extra arguments replace the default test files (pytest arguments).
#
# The build is against the full C API, not the limited one: there Py_INCREF and Py_DECREF are
# inline code compiled into the module, so the sanitizer sees every reference-count change the
# module makes, where the limited API would hide them inside the uninstrumented interpreter.
set -euo pipefail

# shellcheck source=scripts/find_python.sh
source "$(dirname "${BASH_SOURCE[0]}")/find_python.sh"
cd "$TAMBLOR_ROOT"

build_dir="$TAMBLOR_ROOT/build/tsan-python"
suppressions="$TAMBLOR_ROOT/tests/tsan-python.supp"
# Every test that runs threads against the module. The fork tests stay out: the runtime ends
# a child that starts a thread after a multi-threaded fork, which is what those children do.
default_tests=(test_stress.py test_batch_manager.py test_batch_delivery.py test_batch_leaks.py
    test_batch_class.py test_hostile_input.py)

tamblor_install_extra_deps test
tamblor_install_build_tools

if [[ -f "$build_dir/CMakeCache.txt" ]] &&
    ! grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$' "$build_dir/CMakeCache.txt"; then
    rm -rf "$build_dir"
fi
mkdir -p "$build_dir"
cmake -S . -B "$build_dir" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTAMBLOR_FULL_API=ON \
    -DTAMBLOR_SANITIZE=thread \
    -DPython_EXECUTABLE="$TAMBLOR_VENV_PYTHON" >/dev/null ||
    tamblor_die "configuring the ThreadSanitizer build in $build_dir failed"
cmake --build "$build_dir" || tamblor_die "the ThreadSanitizer build in $build_dir failed"

module="$(find "$build_dir" -maxdepth 1 -name 'tamblor_core*.so' -print -quit)"
[[ -n "$module" ]] || tamblor_die "no tamblor_core*.so in $build_dir after the build"
case "$module" in
    *abi3*) tamblor_die "$module is a limited-API build; TAMBLOR_FULL_API did not take effect" ;;
esac
grep -q 'NEEDED.*\[libtsan\.so' <<<"$(readelf -d "$module")" ||
    tamblor_die "$module links no ThreadSanitizer runtime; was it built by g++?"

# The interpreter is not instrumented: the runtime must be the first library in the process.
preload="$("${CXX:-g++}" -print-file-name=libtsan.so)"
[[ -f "$preload" ]] || tamblor_die "no libtsan.so next to ${CXX:-g++}; install libtsan"

tsan_options=(
    halt_on_error=1 report_signal_unsafe=0 second_deadlock_stack=1 history_size=4
    "suppressions=$suppressions"
)
TSAN_OPTIONS="$(IFS=:; echo "${tsan_options[*]}")"

# A kernel that places the program where the runtime wants its shadow memory stops it at once;
# without address randomisation it starts. The whole script runs again under setarch -R, which
# every process it starts inherits.
if ! LD_PRELOAD="$preload" TSAN_OPTIONS="$TSAN_OPTIONS" "$TAMBLOR_VENV_PYTHON" -c pass \
    >/dev/null 2>&1; then
    if [[ -n "${TAMBLOR_TSAN_NO_ASLR:-}" ]]; then
        tamblor_die "the interpreter does not start under ThreadSanitizer, even without ASLR"
    fi
    echo "tsan_python.sh: ThreadSanitizer starts only without ASLR; running under setarch -R"
    cd "$TAMBLOR_CALLER_DIR"
    TAMBLOR_TSAN_NO_ASLR=1 exec setarch "$(uname -m)" -R "$0" "$@"
fi

# Every process writes its reports to files here, so that a report from an interpreter that a
# test started, whose stderr the test captured, still fails the run.
report_dir="$(mktemp -d)"
trap 'rm -rf "$report_dir"' EXIT
TSAN_OPTIONS="$TSAN_OPTIONS:log_path=$report_dir/tsan"

run_instrumented_tests() {
    export LD_PRELOAD="$preload"
    export TSAN_OPTIONS
    # Every allocation goes through malloc, so the runtime knows when memory is reused.
    export PYTHONMALLOC=malloc
    export TAMBLOR_SANITIZED=1
    export PYTHONPATH="$build_dir"
    if (($# == 0)); then
        set -- "${default_tests[@]}"
    fi
    tamblor_run_pytest "$build_dir" -q "$@"
}

started=$SECONDS
if (run_instrumented_tests "$@") 2>&1 | tee "$report_dir/output.log"; then
    pytest_status=0
else
    pytest_status=${PIPESTATUS[0]}
fi

found_report=0
shopt -s nullglob
for report in "$report_dir"/tsan.*; do
    found_report=1
    echo "---- ThreadSanitizer report $(basename "$report") ----" >&2
    cat "$report" >&2
done
if grep -q 'WARNING: ThreadSanitizer' "$report_dir/output.log"; then
    found_report=1
fi

if ((found_report)); then
    echo "tsan_python.sh: FAILED: ThreadSanitizer reports (above)"
    exit 1
fi
case "$pytest_status" in
    0) echo "tsan_python.sh: OK: no ThreadSanitizer report in $((SECONDS - started)) s ($module)" ;;
    *)
        echo "tsan_python.sh: FAILED: pytest exit $pytest_status under ThreadSanitizer"
        exit 1
        ;;
esac
