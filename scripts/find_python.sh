# Sourced by the other scripts: prepares the checkout's virtual environment.
#
# After sourcing, TAMBLOR_ROOT is the checkout, TAMBLOR_VENV its .venv and TAMBLOR_VENV_PYTHON
# the venv's interpreter, and the venv's bin/ leads PATH. TAMBLOR_CALLER_DIR keeps the
# directory the command was started in, for the callers that change directory. A missing
# prerequisite ends the calling script with one line that says what to install.
#
# The interpreter comes from, in order: TAMBLOR_PYTHON, python3.13 and python3 on PATH, then
# pyenv's installed versions, newest first. Every candidate is run, because a pyenv shim can
# sit on PATH and still fail for the version that is not selected.

TAMBLOR_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
TAMBLOR_VENV="$TAMBLOR_ROOT/.venv"
TAMBLOR_VENV_PYTHON="$TAMBLOR_VENV/bin/python"
TAMBLOR_CALLER_DIR="$PWD"

tamblor_die() {
    echo "error: $*" >&2
    exit 1
}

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

tamblor_venv_is_usable() {
    tamblor_python_is_usable "$TAMBLOR_VENV_PYTHON" &&
        "$TAMBLOR_VENV_PYTHON" -m pip --version >/dev/null 2>&1
}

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
        (cd / && env -u PYTHONPATH "$TAMBLOR_VENV_PYTHON" -P -c 'import tamblor_core') \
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

# cmake and ninja for the scripts that drive CMake themselves; PyPI has both, and a venv copy
# keeps a system cmake that is too old for CMakeLists.txt out of the way.
tamblor_install_build_tools() {
    "$TAMBLOR_VENV_PYTHON" -m pip install --quiet "cmake>=3.26" ninja ||
        tamblor_die "could not install cmake and ninja into $TAMBLOR_VENV"
}

# Runs pytest in the venv on the copy of the module under "$1", with the remaining arguments.
#
# The module is imported before pytest starts and its location checked, so every test in the
# process uses exactly that copy whatever pytest later puts on sys.path. The run starts in
# tests/ with -P, so neither the checkout's root nor a stray build in it reaches sys.path,
# here or in the interpreters that tests start. Test paths given relative to the directory the
# command started in are made absolute first.
tamblor_run_pytest() {
    local expected_dir="$1"
    shift
    (
        cd "$TAMBLOR_ROOT/tests" &&
            "$TAMBLOR_VENV_PYTHON" -P -c "$TAMBLOR_PYTEST_LAUNCHER" \
                "$expected_dir" "$TAMBLOR_CALLER_DIR" "$@"
    )
}

# Kept in a variable rather than a here-document so that the shell's report of a run that a
# signal ended names the command, not the whole script.
IFS= read -r -d '' TAMBLOR_PYTEST_LAUNCHER <<'PYTHON' || true
import os
import sys

expected_dir = os.path.realpath(sys.argv[1])
caller_dir = sys.argv[2]


def from_caller(argument):
    path, separator, test_name = argument.partition("::")
    candidate = os.path.join(caller_dir, path)
    if argument.startswith("-") or not os.path.exists(candidate):
        return argument
    return os.path.abspath(candidate) + separator + test_name


pytest_arguments = [from_caller(argument) for argument in sys.argv[3:]]
import tamblor_core

module_path = os.path.realpath(tamblor_core.__file__)
if os.path.commonpath([expected_dir, module_path]) != expected_dir:
    sys.exit(f"error: the tests would import {module_path}, not the copy under {expected_dir}")
print(f"Testing tamblor_core from {module_path}", flush=True)

import pytest

sys.exit(pytest.main(["-p", "no:cacheprovider", *pytest_arguments]))
PYTHON

tamblor_require_compiler
tamblor_prepare_venv
export PATH="$TAMBLOR_VENV/bin:$PATH"
