#!/usr/bin/env bash
# Coverage-guided fuzzing of tamblor_core: atheris drives fuzz/fuzz_tamblor.py against a clang
# build of the module with libFuzzer coverage, ASan and UBSan.
#
# Usage: scripts/fuzz.sh [SECONDS] [-- LIBFUZZER_OPTIONS...]   (SECONDS defaults to 90)
#
# From a clean clone it installs what is missing: clang-19 and its runtimes (apt, as root), a
# separate venv .venv-fuzz with atheris built from source against that clang, and the build in
# build/fuzz. The corpus grows in build/fuzz-corpus across runs; an input that crashes, trips a
# sanitizer, breaks a masking rule or hangs is saved in build/fuzz-artifacts and fails the run.
# The last line says what ran: "fuzz: N executions in S s, K crashes".
set -euo pipefail

seconds="${1:-90}"
shift || true
if [[ "${1:-}" == "--" ]]; then
    shift
fi
[[ "$seconds" =~ ^[0-9]+$ ]] || {
    echo "usage: scripts/fuzz.sh [SECONDS] [-- LIBFUZZER_OPTIONS...]" >&2
    exit 2
}

# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cd "$TAMBLOR_ROOT"

llvm_version=19
clang="clang-$llvm_version"
clangxx="clang++-$llvm_version"
atheris_requirement="atheris==3.0.0"
fuzz_venv="$TAMBLOR_ROOT/.venv-fuzz"
fuzz_python="$fuzz_venv/bin/python"
build_dir="$TAMBLOR_ROOT/build/fuzz"
corpus_dir="$TAMBLOR_ROOT/build/fuzz-corpus"
artifact_dir="$TAMBLOR_ROOT/build/fuzz-artifacts"
log_dir="$TAMBLOR_ROOT/build/fuzz-logs"

install_compiler() {
    local runtime_archive="/usr/lib/llvm-$llvm_version/lib/clang/$llvm_version/lib/linux"
    runtime_archive+="/libclang_rt.fuzzer_no_main-x86_64.a"
    if command -v "$clangxx" >/dev/null && [[ -f "$runtime_archive" ]]; then
        return
    fi
    [[ "$(id -u)" == 0 ]] ||
        tamblor_die "$clangxx or its runtimes are missing; as root: apt-get install" \
            "clang-$llvm_version libclang-rt-$llvm_version-dev"
    echo "Installing clang-$llvm_version and libclang-rt-$llvm_version-dev" >&2
    apt-get update -qq >/dev/null
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
        "clang-$llvm_version" "libclang-rt-$llvm_version-dev" >/dev/null ||
        tamblor_die "apt-get could not install clang-$llvm_version"
}

fuzz_venv_is_ready() {
    tamblor_python_is_usable "$fuzz_python" &&
        "$fuzz_python" -c 'import atheris, cmake, ninja' >/dev/null 2>&1
}

# atheris is built from source, so that its libFuzzer is the one of the clang that builds the
# module; a prebuilt wheel carries its own.
prepare_fuzz_venv() {
    if fuzz_venv_is_ready; then
        return
    fi
    local base_python
    base_python="$(tamblor_find_python)" || exit 1
    rm -rf "$fuzz_venv"
    echo "Creating $fuzz_venv with $base_python and building atheris" >&2
    "$base_python" -m venv "$fuzz_venv" || tamblor_die "could not create $fuzz_venv"
    "$fuzz_python" -m pip install --quiet "cmake>=3.26" ninja ||
        tamblor_die "could not install cmake and ninja into $fuzz_venv"
    CLANG_BIN="$(command -v "$clang")" CC="$clang" CXX="$clangxx" \
        "$fuzz_python" -m pip install --quiet --no-binary atheris "$atheris_requirement" ||
        tamblor_die "building $atheris_requirement against $clang failed"
}

# A few inputs for each mode of the harness (its first byte picks the mode), so that every
# part of the module is reached from the first second.
seed_corpus() {
    mkdir -p "$corpus_dir"
    if [[ -n "$(ls -A "$corpus_dir")" ]]; then
        return
    fi
    "$fuzz_python" - "$corpus_dir" <<'PYTHON'
import os
import random
import sys

rng = random.Random(20240611)
for mode in range(8):
    for index in range(6):
        body = rng.randbytes(rng.choice((8, 40, 120, 400)))
        with open(os.path.join(sys.argv[1], f"seed-{mode}-{index}"), "wb") as seed:
            seed.write(bytes([mode]) + body)
PYTHON
}

install_compiler
prepare_fuzz_venv
export PATH="$fuzz_venv/bin:$PATH"
module="$(CLANG="$clang" CLANGXX="$clangxx" bash fuzz/build.sh "$fuzz_python" "$build_dir")"
seed_corpus
mkdir -p "$artifact_dir" "$log_dir"
log="$log_dir/fuzz-$(date +%Y%m%d-%H%M%S).log"
# Inputs saved after this file was made are this run's findings.
marker="$log_dir/.started"
touch "$marker"

run_fuzzer() {
    # The runtime must come first in the process. Its interceptor of __cxa_throw looks up the
    # real one when it starts, so the C++ runtime is preloaded with it.
    export LD_PRELOAD="$build_dir/asan_fuzzer_runtime.so $("$clangxx" -print-file-name=libstdc++.so)"
    export PYTHONMALLOC=malloc
    # Interpreters leak by design at exit. Allocation failure returns null, as it does
    # without the sanitizer, so the module's MemoryError paths are what runs.
    export ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1"
    export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
    export PYTHONPATH="$build_dir"
    export TAMBLOR_FUZZ_BUILD="$build_dir"
    exec "$fuzz_python" -P fuzz/fuzz_tamblor.py "$corpus_dir" \
        -max_total_time="$seconds" -timeout=60 -rss_limit_mb=4096 \
        -artifact_prefix="$artifact_dir/" -print_final_stats=1 "$@"
}

echo "Fuzzing $module for $seconds s; output in $log" >&2
started="$EPOCHREALTIME"
status=0
(run_fuzzer "$@") >"$log" 2>&1 || status=$?
elapsed="$(awk -v from="$started" -v to="$EPOCHREALTIME" 'BEGIN { printf "%.0f", to - from }')"

executions="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
if [[ -z "$executions" ]]; then
    executions="$(sed -n 's/^#\([0-9]*\).*/\1/p' "$log" | tail -n 1)"
fi
# libFuzzer also saves inputs that were merely slow (slow-unit-*); they are listed, not failed.
mapfile -t findings < <(find "$artifact_dir" -type f -newer "$marker" \
    \( -name 'crash-*' -o -name 'timeout-*' -o -name 'oom-*' -o -name 'leak-*' \))
mapfile -t slow_units < <(find "$artifact_dir" -type f -newer "$marker" -name 'slow-unit-*')
crashes=${#findings[@]}
if ((status != 0 && crashes == 0)); then
    crashes=1 # the process ended without saving its input, e.g. a sanitizer abort in a thread
fi
if ((crashes == 0)) && { tamblor_has_sanitizer_report "$log" ||
    grep -qE 'ERROR: libFuzzer|Uncaught Python exception' "$log"; }; then
    crashes=1
fi

if ((crashes > 0)); then
    echo "---- end of $log ----" >&2
    sed '/^###### Recommended dictionary/,/^###### End of recommended dictionary/d' "$log" |
        grep -vE '^#[0-9]+|^\[tamblor_core\]|^Python stack trace|^\s+NEW_FUNC' | tail -n 80 >&2
    echo "---- saved inputs ----" >&2
    printf '%s\n' "${findings[@]}" >&2
fi
if ((${#slow_units[@]} > 0)); then
    echo "slow inputs (over 10 s each, not failures):" >&2
    printf '  %s\n' "${slow_units[@]}" >&2
fi
echo "fuzz: ${executions:-0} executions in $elapsed s, $crashes crashes"
((crashes == 0))
