"""Runs saved fuzz inputs against whichever tamblor_core is importable, without atheris.

Usage: python fuzz/replay.py FILE_OR_DIR...

Meant for looking into a finding: with the ordinary build (the project's .venv) a rule broken
shows as a Mismatch with its traceback; for a sanitizer report run it under the preload that
scripts/fuzz.sh uses. Exits 1 if any input failed.
"""

import os
import sys
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(os.path.dirname(HERE), "tests")]

import cases  # noqa: E402
import masking_model  # noqa: E402

import tamblor_core  # noqa: E402


def inputs(arguments):
    for argument in arguments:
        if os.path.isdir(argument):
            for name in sorted(os.listdir(argument)):
                yield os.path.join(argument, name)
        else:
            yield argument


def main(arguments):
    sys.unraisablehook = lambda report: None
    failed = 0
    for path in inputs(arguments):
        with open(path, "rb") as saved:
            data = saved.read()
        try:
            cases.run(data, tamblor_core, masking_model)
        except BaseException:  # noqa: BLE001 - every failure is reported, then the next input
            failed += 1
            print(f"FAILED {path}", flush=True)
            traceback.print_exc()
    print(f"replayed with {tamblor_core.__file__}: {failed} failed", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
