#!/usr/bin/env bash
# Builds the channel benchmark (Release, -O2) in build/bench-native and runs it.
#   bench/native/run.sh [--json FILE] [--repeats N]
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$root"
cmake -S bench/native -B build/bench-native >/dev/null
cmake --build build/bench-native -j "$(nproc 2>/dev/null || echo 2)" >/dev/null
exec build/bench-native/channel_bench "$@"
