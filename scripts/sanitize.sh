#!/usr/bin/env bash
# Builds the extension under a sanitizer and runs Python tests against that build. Any
# sanitizer report fails the run, also one from an interpreter that a test starts.
#
#   scripts/sanitize.sh [address|thread] [PYTEST_ARGS...]     (the mode defaults to address)
#
# address  AddressSanitizer and UBSan (g++, build/asan), the whole Python suite.
# thread   ThreadSanitizer (build/tsan-python), the tests that run threads against the module.
#          Reports whose frames reach the module fail the run; races wholly inside the
#          interpreter are suppressed by tests/tsan-python.supp. The build is against the full
#          C API, not the limited one: there Py_INCREF and Py_DECREF are inline code compiled
#          into the module, so the sanitizer sees every reference-count change the module
#          makes, where the limited API would hide them inside the uninstrumented interpreter.
#          PYTEST_ARGS replace the default test files.
set -euo pipefail

# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

mode=address
case "${1:-}" in
    address | thread)
        mode="$1"
        shift
        ;;
esac
cd "$TAMBLOR_ROOT"
tamblor_use_venv
tamblor_install_extra_deps test
tamblor_install_build_tools

# ---- address: ASan + UBSan ----

build_address() {
    build_dir="$TAMBLOR_ROOT/build/asan"
    tamblor_configure_build . "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DTAMBLOR_SANITIZE=address,undefined -DPython_EXECUTABLE="$TAMBLOR_VENV_PYTHON"
    tamblor_build "$build_dir"
    module="$(tamblor_built_module "$build_dir")"

    # The interpreter itself is not instrumented, so the AddressSanitizer runtime must come
    # first in the process and is preloaded. Its interceptor of __cxa_throw looks up the real
    # one when it starts, so the C++ runtime is preloaded with it; loaded later with the
    # module, every throw would stop the process with a CHECK failure. The UBSan runtime is an
    # ordinary dependency of the module and loads with it.
    local dynamic_section
    dynamic_section="$(readelf -d "$module")"
    grep -q 'NEEDED.*\[libasan\.so' <<<"$dynamic_section" ||
        tamblor_die "$module links no AddressSanitizer runtime; was it built by g++?"
    ubsan_runtime="$(grep -o 'libubsan\.so[.0-9]*' <<<"$dynamic_section" | head -n1)"
    [[ -n "$ubsan_runtime" ]] || tamblor_die "$module links no UBSan runtime; was it built by g++?"
    preload="$("${CXX:-g++}" -print-file-name=libasan.so) $("${CXX:-g++}" -print-file-name=libstdc++.so)"
}

# UBSan next to ASan ignores log_path, so every interpreter of the run gives it the report
# path itself, from a sitecustomize that PYTHONPATH carries to the interpreters tests start.
write_ubsan_hook() {
    mkdir "$1"
    cat >"$1/sitecustomize.py" <<'PYTHON'
# Written by scripts/sanitize.sh for one run: sends UBSan's reports to files.
import ctypes
import os

if report_path := os.environ.get("TAMBLOR_UBSAN_REPORT_PATH"):
    ubsan = ctypes.CDLL(os.environ["TAMBLOR_UBSAN_RUNTIME"])
    ubsan.__sanitizer_set_report_path(os.fsencode(report_path))
PYTHON
}

run_address() {
    local hook_dir="$work_dir/hook"
    write_ubsan_hook "$hook_dir"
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

# ---- thread: TSan on a full-API build ----

# Every test that runs threads against the module. The fork tests stay out: the runtime ends
# a child that starts a thread after a multi-threaded fork, which is what those children do.
thread_tests=(test_stress.py test_batch_manager.py test_batch_delivery.py test_batch_leaks.py
    test_batch_class.py test_batch_buffer_mode.py test_batch_flow.py test_hostile_input.py
    test_masking.py::test_a_callback_nests_masking_as_deep_as_a_python_thread
    test_masking.py::test_nested_masking_on_a_128_kib_thread_stops_before_its_stack_ends
    test_masking.py::test_nesting_far_beyond_the_limit_is_a_recursion_error_on_every_thread
    test_masking.py::test_nesting_under_a_raised_limit_is_copied_on_every_thread)

tsan_options() {
    local options=(
        halt_on_error=1 report_signal_unsafe=0 second_deadlock_stack=1 history_size=4
        "suppressions=$TAMBLOR_ROOT/tests/tsan-python.supp" "$@"
    )
    (IFS=:; echo "${options[*]}")
}

build_thread() {
    build_dir="$TAMBLOR_ROOT/build/tsan-python"
    tamblor_configure_build . "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DTAMBLOR_FULL_API=ON -DTAMBLOR_SANITIZE=thread -DPython_EXECUTABLE="$TAMBLOR_VENV_PYTHON"
    tamblor_build "$build_dir"
    module="$(tamblor_built_module "$build_dir")"
    case "$module" in
        *abi3*) tamblor_die "$module is a limited-API build; TAMBLOR_FULL_API did not take effect" ;;
    esac
    grep -q 'NEEDED.*\[libtsan\.so' <<<"$(readelf -d "$module")" ||
        tamblor_die "$module links no ThreadSanitizer runtime; was it built by g++?"

    # The interpreter is not instrumented: the runtime must be the first library in the process.
    preload="$("${CXX:-g++}" -print-file-name=libtsan.so)"
    [[ -f "$preload" ]] || tamblor_die "no libtsan.so next to ${CXX:-g++}; install libtsan"
}

# When the interpreter starts under the runtime only without address-space randomisation, the
# whole script runs again under setarch -R, so that every interpreter of the run, those the
# tests start included, inherits that.
start_thread_without_aslr_if_needed() {
    local probe_log="$work_dir/probe.log"
    if ! tamblor_retry_without_aslr "$probe_log" env LD_PRELOAD="$preload" \
        TSAN_OPTIONS="$(tsan_options)" "$TAMBLOR_VENV_PYTHON" -c pass; then
        cat "$probe_log" >&2
        tamblor_die "the interpreter does not start under ThreadSanitizer"
    fi
    if ((TAMBLOR_RAN_WITHOUT_ASLR)); then
        echo "sanitize.sh: ThreadSanitizer starts only without ASLR; running under setarch -R"
        rm -rf "$work_dir"
        cd "$TAMBLOR_CALLER_DIR"
        exec setarch "$(uname -m)" -R "$0" thread "$@"
    fi
}

run_thread() {
    export LD_PRELOAD="$preload"
    TSAN_OPTIONS="$(tsan_options "log_path=$report_dir/tsan")"
    export TSAN_OPTIONS
    # Every allocation goes through malloc, so the runtime knows when memory is reused.
    export PYTHONMALLOC=malloc
    export TAMBLOR_SANITIZED=1
    export PYTHONPATH="$build_dir"
    if (($# == 0)); then
        set -- "${thread_tests[@]}"
    fi
    tamblor_run_pytest "$build_dir" -q "$@"
}

# ---- the run ----

# Every process writes its sanitizer reports to files in report_dir, so that a report from an
# interpreter that a test started, whose stderr the test captured, or from this one, whose
# captured stderr is lost when the report ends it, still fails the run.
work_dir="$(mktemp -d)"
trap 'rm -rf "$work_dir"' EXIT
report_dir="$work_dir/reports"
mkdir "$report_dir"

"build_$mode"
if [[ "$mode" == thread ]]; then
    start_thread_without_aslr_if_needed "$@"
fi

started=$SECONDS
# The settings go to the tests and, exported, to every interpreter that a test starts; the
# tools of this script run without them.
if ("run_$mode" "$@") 2>&1 | tee "$work_dir/output.log"; then
    pytest_status=0
else
    pytest_status=${PIPESTATUS[0]}
fi

if tamblor_has_sanitizer_report "$work_dir/output.log" "$report_dir"; then
    echo "sanitize.sh: FAILED: $mode sanitizer reports (above)"
    exit 1
fi
case "$pytest_status" in
    0) echo "sanitize.sh: OK: $mode: no sanitizer report in $((SECONDS - started)) s ($module)" ;;
    5) echo "sanitize.sh: OK: $mode: no Python tests collected, no sanitizer report" ;;
    *)
        echo "sanitize.sh: FAILED: $mode: pytest exit $pytest_status"
        exit 1
        ;;
esac
