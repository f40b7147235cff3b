# The helpers every script of the checkout shares. Sourcing defines them and a few variables
# and does nothing else: no venv is made, no directory changed, nothing installed, PATH left
# as it is. A script calls what it needs, usually tamblor_use_venv first.
#
#   TAMBLOR_ROOT         the checkout
#   TAMBLOR_VENV         its .venv, and TAMBLOR_VENV_PYTHON the venv's interpreter
#   TAMBLOR_CALLER_DIR   the directory the command was started in, for the callers that
#                        change directory
#
# A missing prerequisite ends the calling script with one line that says what to install.
#
# The interpreter the venv is made with comes from, in order: TAMBLOR_PYTHON, python3.13 and
# python3 on PATH, then pyenv's installed versions, newest first. Every candidate is run,
# because a pyenv shim can sit on PATH and still fail for the version that is not selected.

TAMBLOR_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
TAMBLOR_VENV="$TAMBLOR_ROOT/.venv"
TAMBLOR_VENV_PYTHON="$TAMBLOR_VENV/bin/python"
TAMBLOR_CALLER_DIR="$PWD"

tamblor_die() {
    echo "error: $*" >&2
    exit 1
}

# ---- finding CPython 3.13+ ----

# True when "$1" runs and is a CPython 3.13+ with the GIL: the abi3 build is not supported by
# the free-threaded interpreter.
tamblor_python_is_usable() {
    "$1" -c '
import sys, sysconfig
sys.exit(sys.implementation.name != "cpython"
         or sys.version_info < (3, 13)
         or bool(sysconfig.get_config_var("Py_GIL_DISABLED")))
' >/dev/null 2>&1
}

tamblor_pyenv_root() {
    if command -v pyenv >/dev/null 2>&1 && pyenv root 2>/dev/null; then
        return
    fi
    echo "${PYENV_ROOT:-$HOME/.pyenv}"
}

# Candidates one per line, in order of preference.
tamblor_python_candidates() {
    if [[ -n "${TAMBLOR_PYTHON:-}" ]]; then
        echo "$TAMBLOR_PYTHON"
    fi
    command -v python3.13 2>/dev/null || true
    command -v python3 2>/dev/null || true
    local versions
    versions="$(tamblor_pyenv_root)/versions"
    if [[ -d "$versions" ]]; then
        find "$versions" -mindepth 1 -maxdepth 1 -name '3.*' -printf '%f\n' | sort -V -r |
            while read -r version; do
                echo "$versions/$version/bin/python3"
            done
    fi
}

# Prints the first usable candidate.
tamblor_find_python() {
    local candidate
    while read -r candidate; do
        if [[ -n "$candidate" ]] && tamblor_python_is_usable "$candidate"; then
            echo "$candidate"
            return 0
        fi
    done < <(tamblor_python_candidates)
    if [[ -n "${TAMBLOR_PYTHON:-}" ]]; then
        tamblor_die "TAMBLOR_PYTHON=$TAMBLOR_PYTHON is not a working CPython 3.13+, and no other" \
            "was found; install CPython 3.13 or newer (e.g. apt-get install python3.13-dev" \
            "python3.13-venv, or pyenv install 3.13)"
    fi
    tamblor_die "no CPython 3.13+ found; install one (e.g. apt-get install python3.13-dev" \
        "python3.13-venv, or pyenv install 3.13), or point TAMBLOR_PYTHON at it"
}

tamblor_require_compiler() {
    if ! command -v "${CXX:-g++}" >/dev/null 2>&1; then
        tamblor_die "no C++ compiler (${CXX:-g++}) found; install g++ (e.g. apt-get install g++)"
    fi
}

# The extension needs the interpreter's headers; a distribution's python3.13 without its -dev
# package has none, and the build would only fail much later.
tamblor_require_headers() {
    if ! "$1" -c '
import os, sys, sysconfig
sys.exit(not os.path.exists(os.path.join(sysconfig.get_path("include"), "Python.h")))
' >/dev/null 2>&1; then
        tamblor_die "$1 has no Python.h; install its development headers" \
            "(e.g. apt-get install python3.13-dev)"
    fi
}

# ---- the checkout's venv ----

tamblor_venv_is_usable() {
    tamblor_python_is_usable "$TAMBLOR_VENV_PYTHON" &&
        "$TAMBLOR_VENV_PYTHON" -m pip --version >/dev/null 2>&1
}

# Makes .venv, or makes it again when its interpreter is missing, broken or too old.
tamblor_prepare_venv() {
    if tamblor_venv_is_usable; then
        return
    fi
    local base_python
    base_python="$(tamblor_find_python)" || exit 1
    tamblor_require_headers "$base_python"
    if [[ -e "$TAMBLOR_VENV" ]]; then
        echo "Recreating $TAMBLOR_VENV: its interpreter is missing, broken or older than 3.13" >&2
        rm -rf "$TAMBLOR_VENV"
    fi
    echo "Creating $TAMBLOR_VENV with $base_python" >&2
    if ! "$base_python" -m venv "$TAMBLOR_VENV" >/dev/null 2>&1; then
        rm -rf "$TAMBLOR_VENV"
        tamblor_die "$base_python cannot create a virtual environment; install its venv module" \
            "(e.g. apt-get install python3.13-venv)"
    fi
    tamblor_venv_is_usable || tamblor_die "the new $TAMBLOR_VENV has no working pip"
}

# What most scripts start with: a compiler, the venv, and the venv's bin/ leading PATH.
tamblor_use_venv() {
    tamblor_require_compiler
    tamblor_prepare_venv
    export PATH="$TAMBLOR_VENV/bin:$PATH"
}

# The requirement strings of one optional-dependency group of pyproject.toml, one per line.
tamblor_extra_requirements() {
    "$TAMBLOR_VENV_PYTHON" - "$TAMBLOR_ROOT/pyproject.toml" "$1" <<'EOF'
import sys, tomllib

with open(sys.argv[1], "rb") as project_file:
    project = tomllib.load(project_file)["project"]
for requirement in project.get("optional-dependencies", {}).get(sys.argv[2], []):
    print(requirement)
EOF
}

# Installs an extra's dependencies without building the project.
tamblor_install_extra_deps() {
    local listed requirements=()
    listed="$(tamblor_extra_requirements "$1")" ||
        tamblor_die "could not read the '$1' extra from pyproject.toml"
    mapfile -t requirements <<<"$listed"
    if [[ -z "$listed" ]]; then
        requirements=()
    fi
    if ((${#requirements[@]} > 0)); then
        "$TAMBLOR_VENV_PYTHON" -m pip install --quiet "${requirements[@]}" ||
            tamblor_die "could not install the '$1' dependencies: ${requirements[*]}"
    fi
}

# cmake and ninja for the scripts that drive CMake themselves; PyPI has both, and a venv copy
# keeps a system cmake that is too old for CMakeLists.txt out of the way.
tamblor_install_build_tools() {
    "$TAMBLOR_VENV_PYTHON" -m pip install --quiet "cmake>=3.26" ninja ||
        tamblor_die "could not install cmake and ninja into $TAMBLOR_VENV"
}

# ---- installing the project into the venv ----

# A digest of everything that goes into the built extension, so that a re-run with nothing
# changed skips the wheel build.
tamblor_source_digest() {
    (
        cd "$TAMBLOR_ROOT" &&
            "$TAMBLOR_VENV_PYTHON" -VV &&
            find src CMakeLists.txt pyproject.toml -type f -print0 | LC_ALL=C sort -z |
            xargs -0 sha256sum
    ) | sha256sum | cut -d' ' -f1
}

tamblor_installed_module_is_current() {
    local stamp="$TAMBLOR_VENV/.tamblor-installed"
    [[ -f "$stamp" && "$(cat "$stamp")" == "$(tamblor_source_digest)" ]] &&
        (cd / && unset PYTHONPATH && tamblor_check_import "$TAMBLOR_VENV_PYTHON" "$TAMBLOR_VENV") \
            >/dev/null 2>&1
}

# Builds and installs the project into the venv (pip install ".[extra]"), unless the
# installed copy was built from the current sources; the extra's dependencies are installed
# either way.
tamblor_install_project() {
    local extra="${1:-}"
    local stamp="$TAMBLOR_VENV/.tamblor-installed"
    if tamblor_installed_module_is_current; then
        echo "tamblor_core in $TAMBLOR_VENV is up to date with the sources" >&2
        if [[ -n "$extra" ]]; then
            tamblor_install_extra_deps "$extra"
        fi
        return
    fi
    rm -f "$stamp"
    local target="$TAMBLOR_ROOT"
    if [[ -n "$extra" ]]; then
        target="${TAMBLOR_ROOT}[$extra]"
    fi
    echo "Building and installing tamblor_core into $TAMBLOR_VENV" \
        "(pip builds a wheel; compiling the C++ sources takes 20 s or more)" >&2
    local log
    log="$(mktemp)"
    # The condition reads pip's own status; the filter only shows what it is doing.
    if ! "$TAMBLOR_VENV_PYTHON" -m pip install --verbose "$target" 2>&1 | tee "$log" |
        tamblor_build_progress || [[ "${PIPESTATUS[0]}" != 0 ]]; then
        tail -n 40 "$log" >&2
        rm -f "$log"
        tamblor_die "building or installing tamblor_core failed (pip's last lines are above)"
    fi
    rm -f "$log"
    tamblor_source_digest >"$stamp"
}

# Turns pip's verbose output into a few lines on stderr: the build backend's steps and each
# source file as the compiler starts on it, so that the build never sits silent for long.
tamblor_build_progress() {
    local line compiling='\[([0-9]+/[0-9]+)\] Building CXX object CMakeFiles/[^/]+\.dir/(.+)\.o$'
    while IFS= read -r line; do
        if [[ "$line" =~ $compiling ]]; then
            echo "  [${BASH_REMATCH[1]}] compiling ${BASH_REMATCH[2]}" >&2
        elif [[ "$line" == *"*** "* ]]; then
            echo "  ${line#*\*\*\* }" >&2
        elif [[ "$line" == "Successfully installed"* ]]; then
            echo "  $line" >&2
        fi
    done
}

# ---- CMake builds of our own ----

# Configures SOURCE_DIR into BINARY_DIR with Ninja and the remaining cmake arguments. A
# directory that another generator or another C++ compiler (CXX, when set) configured cannot
# be reused, so it starts afresh.
tamblor_configure_build() {
    local source_dir="$1" binary_dir="$2"
    shift 2
    local cache="$binary_dir/CMakeCache.txt"
    if [[ -f "$cache" ]]; then
        local compiler=""
        if [[ -n "${CXX:-}" ]]; then
            compiler="$(basename "$CXX")"
        fi
        if ! grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$' "$cache" ||
            { [[ -n "$compiler" ]] &&
                ! grep -q "^CMAKE_CXX_COMPILER:[A-Z]*=\(.*/\)\?$compiler\$" "$cache"; }; then
            rm -rf "$binary_dir"
        fi
    fi
    local log
    log="$(mktemp)"
    if ! cmake -S "$source_dir" -B "$binary_dir" -G Ninja "$@" >"$log" 2>&1; then
        cat "$log" >&2
        rm -f "$log"
        tamblor_die "configuring $source_dir into $binary_dir failed"
    fi
    rm -f "$log"
}

# Builds BINARY_DIR on every processor. Only a failing build's output is shown.
tamblor_build() {
    local binary_dir="$1" log
    log="$(mktemp)"
    if ! cmake --build "$binary_dir" -j "$(nproc 2>/dev/null || echo 2)" >"$log" 2>&1; then
        tail -n 60 "$log" >&2
        rm -f "$log"
        tamblor_die "the build in $binary_dir failed"
    fi
    rm -f "$log"
}

# A Release build of SOURCE_DIR in BINARY_DIR against the venv's interpreter, as the
# benchmarks measure it.
tamblor_build_release() {
    tamblor_configure_build "$1" "$2" -DCMAKE_BUILD_TYPE=Release \
        -DPython_EXECUTABLE="$TAMBLOR_VENV_PYTHON"
    tamblor_build "$2"
}

# Runs a benchmark script in the venv in place of this shell: BUILD_DIRS (a PYTHONPATH, beside
# bench/ for the benchmarks' shared module), SCRIPT, then its arguments. BENCH_CPUS (a taskset
# list such as "4,5") pins it to those processors.
tamblor_run_benchmark() {
    local build_dirs="$1"
    shift
    local pin=()
    if [[ -n "${BENCH_CPUS:-}" ]]; then
        pin=(taskset -c "$BENCH_CPUS")
    fi
    PYTHONPATH="$build_dirs:$TAMBLOR_ROOT/bench" exec "${pin[@]}" "$TAMBLOR_VENV_PYTHON" "$@"
}

# Prints the path of the tamblor_core module that a build put in BINARY_DIR.
tamblor_built_module() {
    local module
    module="$(find "$1" -maxdepth 1 -name 'tamblor_core*.so' -print -quit)"
    [[ -n "$module" ]] || tamblor_die "no tamblor_core*.so in $1 after the build"
    echo "$module"
}

# ---- sanitizer runs ----

# True when LOG, or a report file in REPORT_DIR (where log_path sent them), holds a report of
# AddressSanitizer, LeakSanitizer, UBSan or ThreadSanitizer; the report files go to stderr.
tamblor_has_sanitizer_report() {
    local log="$1" report_dir="${2:-}" found=1 report
    if [[ -n "$report_dir" ]]; then
        for report in "$report_dir"/*; do
            [[ -f "$report" && "$report" != "$log" ]] || continue
            found=0
            echo "---- sanitizer report $(basename "$report") ----" >&2
            cat "$report" >&2
        done
    fi
    if grep -qE 'WARNING: ThreadSanitizer|ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:' \
        "$log"; then
        found=0
    fi
    return "$found"
}

# Runs COMMAND with its output in LOG. Some kernels place a program where a sanitizer runtime
# wants its shadow memory, and the runtime stops it at once; when the log says so, the command
# runs again under setarch -R, without address-space randomisation, which every process it
# starts inherits. TAMBLOR_RAN_WITHOUT_ASLR is then 1. Returns the last run's status.
tamblor_retry_without_aslr() {
    local log="$1"
    shift
    TAMBLOR_RAN_WITHOUT_ASLR=0
    local status=0
    "$@" >"$log" 2>&1 || status=$?
    if ((status != 0)) && grep -qE \
        'unexpected memory mapping|unsupported VMA range|Shadow memory range interleaves' "$log"; then
        echo "The sanitizer cannot start with this memory layout; retrying with ASLR off" >&2
        TAMBLOR_RAN_WITHOUT_ASLR=1
        status=0
        setarch "$(uname -m)" -R "$@" >"$log" 2>&1 || status=$?
    fi
    return "$status"
}

# ---- running the suite against one copy of the module ----

# Fails unless PYTHON, as started here (its PYTHONPATH, -P), imports tamblor_core from under
# EXPECTED_DIR; prints where it came from.
tamblor_check_import() {
    "$1" -P -c "$TAMBLOR_PYTEST_LAUNCHER" "$2"
}

# Runs pytest with PYTHON in TESTS_DIR on the copy of the module under EXPECTED_DIR, with the
# remaining arguments.
#
# The module is imported before pytest starts and its location checked, so every test in the
# process uses exactly that copy whatever pytest later puts on sys.path. The run uses -P, so
# neither the checkout's root nor a stray build in it reaches sys.path, here or in the
# interpreters that tests start. Test paths given relative to the directory the command
# started in are made absolute first.
tamblor_pytest_with() {
    local python="$1" expected_dir="$2" tests_dir="$3"
    shift 3
    (
        cd "$tests_dir" &&
            "$python" -P -c "$TAMBLOR_PYTEST_LAUNCHER" "$expected_dir" "$TAMBLOR_CALLER_DIR" "$@"
    )
}

# The venv's pytest in tests/ on the copy of the module under "$1", with the remaining
# arguments.
tamblor_run_pytest() {
    local expected_dir="$1"
    shift
    tamblor_pytest_with "$TAMBLOR_VENV_PYTHON" "$expected_dir" "$TAMBLOR_ROOT/tests" "$@"
}

# Arguments: EXPECTED_DIR, then CALLER_DIR and pytest's arguments when pytest is to run. Kept
# in a variable rather than a here-document so that the shell's report of a run that a signal
# ended names the command, not the whole script.
IFS= read -r -d '' TAMBLOR_PYTEST_LAUNCHER <<'PYTHON' || true
import os
import sys

expected_dir = os.path.realpath(sys.argv[1])
import tamblor_core

module_path = os.path.realpath(tamblor_core.__file__)
if os.path.commonpath([expected_dir, module_path]) != expected_dir:
    sys.exit(f"error: the tests would import {module_path}, not the copy under {expected_dir}")
print(f"Testing tamblor_core from {module_path}", flush=True)
if len(sys.argv) < 3:
    sys.exit(0)

caller_dir = sys.argv[2]


def from_caller(argument):
    path, separator, test_name = argument.partition("::")
    candidate = os.path.join(caller_dir, path)
    if argument.startswith("-") or not os.path.exists(candidate):
        return argument
    return os.path.abspath(candidate) + separator + test_name


pytest_arguments = [from_caller(argument) for argument in sys.argv[3:]]

import pytest

sys.exit(pytest.main(["-p", "no:cacheprovider", *pytest_arguments]))
PYTHON
