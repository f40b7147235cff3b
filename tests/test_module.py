"""The module object: what it exposes, and how it behaves when initialised again."""

import importlib.util
import inspect
import subprocess
import sys
import textwrap

import tamblor_core


def test_module_doc_is_an_empty_str():
    assert tamblor_core.__doc__ == ""


def test_all_lists_the_class_the_function_then_the_masker():
    names = tamblor_core.__all__
    assert type(names) is list
    assert names[-2:] == ["mask_and_serialize", "Masker"]
    if hasattr(tamblor_core, "NativeBatchManager"):
        assert names == ["NativeBatchManager", "mask_and_serialize", "Masker"]
    else:
        assert names == ["mask_and_serialize", "Masker"]
    for name in names:
        assert hasattr(tamblor_core, name)


def test_function_is_bound_to_the_module_with_its_signature():
    function = tamblor_core.mask_and_serialize
    assert str(inspect.signature(function)) == "(data, sensitive_keys)"
    assert function.__module__ == "tamblor_core"
    assert function.__name__ == "mask_and_serialize"
    assert function.__self__ is tamblor_core


def test_second_initialisation_returns_the_same_module_and_sets_nothing():
    names_before = list(tamblor_core.__all__)
    function = tamblor_core.mask_and_serialize
    sentinel = object()
    # A body that ran again would put the function back over the sentinel.
    tamblor_core.mask_and_serialize = sentinel
    try:
        spec = importlib.util.find_spec("tamblor_core")
        again = importlib.util.module_from_spec(spec)
        assert again is tamblor_core
        assert tamblor_core.mask_and_serialize is sentinel
    finally:
        tamblor_core.mask_and_serialize = function
    assert tamblor_core.__all__ == names_before
    assert len(set(tamblor_core.__all__)) == len(tamblor_core.__all__)


def test_import_in_a_sub_interpreter_after_the_main_one_is_refused():
    # A fresh process, so the sub-interpreter cannot disturb this one's state.
    script = textwrap.dedent(
        """
        import _interpreters
        import tamblor_core

        interpreter = _interpreters.create("legacy")
        try:
            failure = _interpreters.run_string(interpreter, "import tamblor_core")
        finally:
            _interpreters.destroy(interpreter)
        print(failure.type.__name__)
        print(failure.msg)
        """
    )
    finished = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=120
    )
    assert finished.returncode == 0, finished.stderr
    type_name, message = finished.stdout.splitlines()
    assert type_name == "ImportError"
    assert "does not support sub-interpreters" in message
