#!/usr/bin/env bash
# Builds and runs the channel's C++ tests three times: plain, under ThreadSanitizer, and under
# AddressSanitizer with UndefinedBehaviorSanitizer. Fails on any failed test or any report.
# Build trees go to build/native, build/native-thread and build/native-address.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
jobs="$(nproc 2>/dev/null || echo 2)"
cd "$root"

configure_and_build() {
    local dir="$1" sanitize="$2"
    cmake -S tests/native -B "$dir" -DTAMBLOR_SANITIZE="$sanitize" >/dev/null
    cmake --build "$dir" -j "$jobs" >/dev/null
}

# Runs the test binary of a sanitized build and fails on a report. Some kernels place memory
# where ThreadSanitizer cannot work with it; the run is then repeated with address-space
# randomisation turned off for the process.
run_sanitized() {
    local dir="$1" log="$1/run.log"
    local status=0
    "$dir/channel_tests" >"$log" 2>&1 || status=$?
    if grep -q "FATAL: ThreadSanitizer: unexpected memory mapping" "$log"; then
        echo "ThreadSanitizer cannot start with this memory layout; retrying with ASLR off"
        status=0
        setarch "$(uname -m)" -R "$dir/channel_tests" >"$log" 2>&1 || status=$?
    fi
    cat "$log"
    if grep -qE "WARNING: ThreadSanitizer|ERROR: (Address|Leak)Sanitizer|runtime error:" "$log"; then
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
