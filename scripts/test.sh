#!/usr/bin/env bash
# Sets up the checkout's venv, installs the project with its test extra and runs the whole
# suite: the Python tests in tests/ against the installed module, then the native tests.
# Extra arguments go to pytest (e.g. scripts/test.sh -k masking -x).
set -euo pipefail

# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cd "$TAMBLOR_ROOT"

tamblor_use_venv
tamblor_install_project test

work_dir="$(mktemp -d)"
trap 'rm -rf "$work_dir"' EXIT

# pytest's exit status 5 means it collected nothing: not a failure by itself while the suite
# is being written, as long as some other part of it ran.
python_status=0
tamblor_run_pytest "$TAMBLOR_VENV" --junitxml="$work_dir/python.xml" "$@" || python_status=$?

python_counts="$(
    "$TAMBLOR_VENV_PYTHON" - "$work_dir/python.xml" <<'PYTHON' 2>/dev/null || echo "no report"
import sys
import xml.etree.ElementTree as ElementTree

root = ElementTree.parse(sys.argv[1]).getroot()
suites = [root] if root.tag == "testsuite" else list(root.iter("testsuite"))
total = {name: sum(int(suite.get(name, 0)) for suite in suites)
         for name in ("tests", "failures", "errors", "skipped")}
passed = total["tests"] - total["failures"] - total["errors"] - total["skipped"]
print(f"{passed} passed, {total['failures']} failed, {total['errors']} errors, "
      f"{total['skipped']} skipped")
PYTHON
)"

native_result="absent"
native_status=0
if [[ -f tests/native/run.sh ]]; then
    echo "Running tests/native/run.sh"
    if bash tests/native/run.sh; then
        native_result="passed"
    else
        native_status=$?
        native_result="FAILED (exit $native_status)"
    fi
fi

failed=0
case "$python_status" in
    0) python_result="passed" ;;
    5)
        python_result="none collected"
        if [[ "$native_result" != "passed" ]]; then
            failed=1
        fi
        ;;
    *)
        python_result="FAILED (pytest exit $python_status)"
        failed=1
        ;;
esac
if ((native_status != 0)); then
    failed=1
fi

summary="python: $python_result ($python_counts); native: $native_result"
if ((failed)); then
    if [[ "$python_status" == 5 && "$native_result" == "absent" ]]; then
        summary="$summary; no test ran at all"
    fi
    echo "test.sh: FAILED: $summary"
    exit 1
fi
echo "test.sh: OK: $summary"
