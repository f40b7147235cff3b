#!/usr/bin/env bash
# From a clean clone: sets up the venv, builds and installs tamblor_core, and runs the demo.
set -euo pipefail

# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cd "$TAMBLOR_ROOT"

tamblor_use_venv
tamblor_install_project
# -P keeps the checkout's root off sys.path, so the demo uses the installed module.
env -u PYTHONPATH "$TAMBLOR_VENV_PYTHON" -P demo/demo.py
