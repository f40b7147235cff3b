#!/usr/bin/env bash
# Builds the fuzzing variant of tamblor_core with clang: libFuzzer's coverage hooks, ASan and
# UBSan, into BUILD_DIR (default build/fuzz), and next to it the sanitizer runtime that the
# fuzzing interpreter preloads (asan_fuzzer_runtime.so).
#
# Usage: fuzz/build.sh PYTHON [BUILD_DIR]
#   PYTHON is the interpreter the module is built for (the fuzzing venv's).
#   CLANG and CLANGXX name the compilers (default clang-19 and clang++-19).
#
# Why a runtime of our own: the extension is a shared object loaded into an uninstrumented
# interpreter, so the sanitizer runtime and libFuzzer must both be in the process before it,
# in one library. atheris makes such a library at install time, but without the C++ part of
# UBSan, so the vptr check's symbols would be missing; clang's shared ASan runtime has those,
# but defines weak coverage hooks that would shadow libFuzzer's if preloaded beside it. Linking
# the static runtimes into one object gives both, with libFuzzer's hooks.
set -euo pipefail

python="${1:?usage: fuzz/build.sh PYTHON [BUILD_DIR]}"
# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"
build_dir="${2:-$TAMBLOR_ROOT/build/fuzz}"
clang="${CLANG:-clang-19}"
clangxx="${CLANGXX:-clang++-19}"

die() {
    tamblor_die "fuzz/build.sh: $*"
}

command -v "$clangxx" >/dev/null || die "$clangxx not found (apt-get install clang-19)"

# Clang does not define __SANITIZE_ADDRESS__ under -fsanitize=address (only
# __has_feature(address_sanitizer)), and src/binding/allocation_failure_ends_process.cpp keys
# its replacement of operator new on that macro; without it the ASan build would keep the
# replacement. Defining the macro here gives clang's build what g++'s gets.
export CC="$clang" CXX="$clangxx"
tamblor_configure_build "$TAMBLOR_ROOT" "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTAMBLOR_SANITIZE=fuzzer-no-link,address,undefined \
    -DCMAKE_CXX_FLAGS="-D__SANITIZE_ADDRESS__" -DPython_EXECUTABLE="$python"
tamblor_build "$build_dir"
module="$(tamblor_built_module "$build_dir")"
# The symbol tables are read whole first: grep -q stopping early would fail nm's pipe.
defined="$(nm -C --defined-only "$module")"
if grep -q ' operator new(' <<<"$defined"; then
    die "$module defines its own operator new although it is built with ASan"
fi
grep -q __sanitizer_cov_8bit_counters_init <<<"$(nm --undefined-only "$module")" ||
    die "$module has no libFuzzer coverage hooks"

runtime_dir="$(dirname "$("$clang" -print-file-name=libclang_rt.asan-x86_64.a)")"
[[ -f "$runtime_dir/libclang_rt.fuzzer_no_main-x86_64.a" ]] ||
    die "no libFuzzer in $runtime_dir (apt-get install libclang-rt-19-dev)"
runtime="$build_dir/asan_fuzzer_runtime.so"
if [[ ! -f "$runtime" || "$runtime" -ot "$runtime_dir/libclang_rt.asan-x86_64.a" ]]; then
    work="$(mktemp -d)"
    trap 'rm -rf "$work"' EXIT
    # The pre-init part registers itself in .preinit_array, which a shared object may not
    # have; preloading the library starts the runtime early enough without it.
    cp "$runtime_dir/libclang_rt.asan-x86_64.a" "$work/asan.a"
    ar d "$work/asan.a" asan_preinit.cpp.o
    "$clangxx" -shared -fPIC -o "$runtime" \
        -Wl,--whole-archive "$work/asan.a" "$runtime_dir/libclang_rt.asan_cxx-x86_64.a" \
        "$runtime_dir/libclang_rt.fuzzer_no_main-x86_64.a" -Wl,--no-whole-archive \
        -lpthread -ldl -lm || die "linking $runtime failed"
fi
echo "$module"
