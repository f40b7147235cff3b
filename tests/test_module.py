"""The module object: what it exposes, how it behaves when initialised again, a module body
that fails, and native memory that runs out."""

import importlib.util
import inspect
import pydoc

import pytest
from support import SANITIZED

import tamblor_core


def test_module_doc_says_what_the_module_is_for():
    doc = tamblor_core.__doc__
    assert doc.splitlines()[0] == "Native helpers for services that log and ship records."
    for name in tamblor_core.__all__:
        assert name in doc


Manager = getattr(tamblor_core, "NativeBatchManager", None)
# The signatures each callable published before it had a description, and that it keeps.
HELP_SUBJECTS = [
    (tamblor_core.mask_and_serialize, "(data, sensitive_keys)"),
    (Manager, "(callback, batch_threshold, flush_interval_ms)"),
    (
        getattr(Manager, "add_object", None),
        "($self, collection, properties, uuid=None, vector=None)",
    ),
    (getattr(Manager, "shutdown", None), "($self)"),
    (getattr(Manager, "flush", None), "($self, /, timeout=None)"),
    (getattr(Manager, "stats", None), "($self, /)"),
    (getattr(Manager, "__enter__", None), "($self, /)"),
    (getattr(Manager, "__exit__", None), "($self, exc_type, exc_value, traceback, /)"),
    (
        getattr(tamblor_core, "Masker", None),
        "(sensitive_keys, *, patterns=(), deep=True, str_keys=True, words=True, strings=True, "
        "item_types=())",
    ),
    (getattr(getattr(tamblor_core, "Masker", None), "walks", None), "($self, value, /)"),
]


@pytest.mark.parametrize(
    ("subject", "text_signature"),
    HELP_SUBJECTS,
    ids=[signature for _, signature in HELP_SUBJECTS],
)
def test_help_shows_a_description_after_the_unchanged_signature(subject, text_signature):
    if subject is None:
        pytest.skip("not in this build")
    assert subject.__text_signature__ == text_signature
    description = subject.__doc__
    assert description and description == description.strip()
    assert description.splitlines()[0].endswith(".")
    rendered = pydoc.render_doc(subject, renderer=pydoc.plaintext)
    assert description.splitlines()[0] in rendered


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


def test_import_in_a_sub_interpreter_after_the_main_one_is_refused(run_python):
    # A fresh process, so the sub-interpreter cannot disturb this one's state.
    finished = run_python(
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
        """,
        timeout=120,
    )
    assert finished.returncode == 0, finished.stderr
    type_name, message = finished.stdout.decode().splitlines()
    assert type_name == "ImportError"
    assert "does not support sub-interpreters" in message


# ---- failures around the module itself ----


def test_failed_module_body_runs_again_on_next_import(run_python):
    # The body registers an exit hook last; making that fail fails the whole import.
    result = run_python(
        """
        import atexit, sys
        original = atexit.register
        def refuse(function):
            raise RuntimeError("no exit hooks today")
        atexit.register = refuse
        try:
            import tamblor_core
        except RuntimeError as error:
            print("first import:", error)
        atexit.register = original
        assert "tamblor_core" not in sys.modules
        import tamblor_core
        print(tamblor_core.__all__)
        print(tamblor_core.mask_and_serialize({"Token": 1}, ["token"]))
        """,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.decode().splitlines() == [
        "first import: no exit hooks today",
        "['NativeBatchManager', 'mask_and_serialize', 'Masker']",
        "{'Token': '[MASKED]'}",
    ]


@pytest.mark.skipif(SANITIZED, reason="an address-space limit breaks the sanitizer runtime")
def test_native_allocation_failure_ends_the_process_with_one_line(run_python):
    # The float list of a huge vector is the module's own memory; the Python list already
    # exists, so iterating it allocates nothing on the interpreter's side.
    result = run_python(
        """
        import resource, tamblor_core
        manager = tamblor_core.NativeBatchManager(print, 1, 1000)
        count = 64 * 1024 * 1024
        vector = [1.5] * count
        with open("/proc/self/statm") as statm:
            used = int(statm.read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (used + count, resource.RLIM_INFINITY))
        manager.add_object("c", {}, None, vector)
        print("survived")
        """,
        timeout=120,
    )
    assert result.returncode == -6
    assert b"survived" not in result.stdout
    lines = result.stderr.decode().splitlines()
    assert len(lines) == 1, result.stderr
    assert lines[0].startswith("memory allocation of ")
    assert lines[0].endswith(" bytes failed")
