#!/usr/bin/env bash
# Builds and runs the channel's C++ tests three times: plain, under ThreadSanitizer, and under
# AddressSanitizer with UndefinedBehaviorSanitizer. Fails on any failed test or any report.
# Build trees go to build/native, build/native-thread and build/native-address.
set -euo pipefail

# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"
cd "$TAMBLOR_ROOT"
tamblor_use_venv
tamblor_install_build_tools

configure_and_build() {
    local dir="$1" sanitize="$2"
    tamblor_configure_build tests/native "$dir" -DTAMBLOR_SANITIZE="$sanitize"
    tamblor_build "$dir"
}

# Runs the test binary of a sanitized build and fails on a failed test or a report.
run_sanitized() {
    local dir="$1" log="$1/run.log"
    local status=0
    tamblor_retry_without_aslr "$log" "$dir/channel_tests" || status=$?
    cat "$log"
    if tamblor_has_sanitizer_report "$log"; then
        echo "sanitizer report in $dir" >&2
        return 1
    fi
    return "$status"
}

echo "== plain build"
configure_and_build build/native ""
ctest --test-dir build/native --output-on-failure

echo "== ThreadSanitizer"
configure_and_build build/native-thread thread
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:exitcode=66" run_sanitized build/native-thread

echo "== AddressSanitizer and UndefinedBehaviorSanitizer"
configure_and_build build/native-address address,undefined
ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:exitcode=67" \
UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:exitcode=68" run_sanitized build/native-address

echo "== all channel tests passed, clean under both sanitizer builds"
