"""Coverage-guided fuzzing of tamblor_core with atheris; scripts/fuzz.sh sets up and runs it.

The module under test is the one on sys.path first, normally the clang build with the fuzzer's
coverage and ASan+UBSan; TAMBLOR_FUZZ_BUILD, when set, is the directory it must come from.
Every libFuzzer option can be given on the command line (-max_total_time=, a corpus dir, ...).
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(os.path.dirname(HERE), "tests")]

import atheris  # noqa: E402

# Coverage of the code that turns bytes into objects guides the fuzzer towards new shapes,
# besides the module's own branches. The model and the comparisons are left out: they run
# over every object of every input, and their branches say little the module's do not.
with atheris.instrument_imports(include=["shapes", "arguments", "cases"]):
    import cases

import masking_model  # noqa: E402

import tamblor_core  # noqa: E402


def require_module_from_build():
    build = os.environ.get("TAMBLOR_FUZZ_BUILD")
    if not build:
        return
    expected = os.path.realpath(build)
    found = os.path.realpath(tamblor_core.__file__)
    if os.path.commonpath([expected, found]) != expected:
        sys.exit(f"fuzz_tamblor: imported {found}, not the build under {expected}")


def ignore_unraisable(report):
    # A key whose str() fails is reported here by the module: expected, and too noisy to print.
    pass


def test_one_input(data: bytes):
    cases.run(data, tamblor_core, masking_model)


if __name__ == "__main__":
    require_module_from_build()
    sys.unraisablehook = ignore_unraisable
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()
