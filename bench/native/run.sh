#!/usr/bin/env bash
# Builds the channel benchmark (Release, -O2) in build/bench-native and runs it.
#   bench/native/run.sh [--json FILE] [--repeats N]
set -euo pipefail

# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"
cd "$TAMBLOR_ROOT"
tamblor_use_venv
tamblor_install_build_tools
tamblor_configure_build bench/native build/bench-native
tamblor_build build/bench-native
exec build/bench-native/channel_bench "$@"
