"""The module object: what it exposes, how it behaves when initialised again, a module body
that fails, and native memory that runs out."""

import importlib.metadata
import importlib.util
import inspect
import pathlib
import pydoc
import tomllib

import pytest
from support import SANITIZED, child_report

import tamblor_core


def test_module_doc_says_what_the_module_is_for():
    doc = tamblor_core.__doc__
    assert doc.splitlines()[0] == "Native helpers for services that log and ship records."
    for name in tamblor_core.__all__:
        assert name in doc


def test_module_doc_shows_each_callable_with_its_whole_signature():
    # help(tamblor_core) is where a reader first meets the options; one left out there is
    # one they never learn of.
    doc = " ".join(tamblor_core.__doc__.split())
    for name in tamblor_core.__all__:
        signature = getattr(tamblor_core, name).__text_signature__
        if f"{name}(" in doc:
            assert f"{name}{signature}" in doc


Manager = getattr(tamblor_core, "NativeBatchManager", None)
# The signatures each callable published before it had a description, and that it keeps.
HELP_SUBJECTS = [
    (tamblor_core.mask_and_serialize, "(data, sensitive_keys)"),
    (
        Manager,
        "(callback, batch_threshold, flush_interval_ms, *, vectors='list', max_queue=10000, "
        "on_error=None, flush_at_exit=False)",
    ),
    (
        getattr(Manager, "add_object", None),
        "($self, collection, properties, uuid=None, vector=None)",
    ),
    (
        getattr(Manager, "put", None),
        "($self, collection, properties, uuid=None, vector=None, *, timeout=None)",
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
    (getattr(tamblor_core, "MaskingFilter", None), "(masker)"),
    (getattr(getattr(tamblor_core, "MaskingFilter", None), "filter", None), "($self, record, /)"),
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


def test_all_lists_the_class_the_function_the_masker_the_vector_then_the_filter():
    names = tamblor_core.__all__
    assert type(names) is list
    assert names[-4:] == ["mask_and_serialize", "Masker", "Vector", "MaskingFilter"]
    if hasattr(tamblor_core, "NativeBatchManager"):
        assert names == [
            "NativeBatchManager",
            "mask_and_serialize",
            "Masker",
            "Vector",
            "MaskingFilter",
        ]
    else:
        assert names == ["mask_and_serialize", "Masker", "Vector", "MaskingFilter"]
    for name in names:
        assert hasattr(tamblor_core, name)


def package_version():
    """pyproject.toml's version beside the tests, else the installed distribution's."""
    pyproject = pathlib.Path(__file__).resolve().parent.parent / "pyproject.toml"
    if pyproject.is_file():
        return tomllib.loads(pyproject.read_text())["project"]["version"]
    return importlib.metadata.version("tamblor_core")


def test_version_is_the_package_version_and_stays_out_of_all():
    assert type(tamblor_core.__version__) is str
    assert tamblor_core.__version__ == package_version()
    assert "__version__" not in tamblor_core.__all__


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
        "['NativeBatchManager', 'mask_and_serialize', 'Masker', 'Vector', 'MaskingFilter']",
        "{'Token': '[MASKED]'}",
    ]


@pytest.mark.skipif(SANITIZED, reason="an address-space limit breaks the sanitizer runtime")
def test_memory_refused_before_anything_is_built_is_a_memory_error(run_python):
    # Under an address-space limit: the queue of a new manager (with no room left at all), and
    # the float list of a huge vector, the module's own memory (the Python list exists
    # already, so iterating it allocates nothing on the interpreter's side; the buffer is
    # read in one pass). Each call raises MemoryError, leaves nothing behind, and the next
    # call without the limit works; the refused record counts as dropped.
    result = run_python(
        """
        import array, json, tamblor_core
        from support.memory_limit import limited

        never = 2**64 - 1
        report = {"new": limited(0, lambda: tamblor_core.NativeBatchManager(print, 1, 1000))}
        manager = tamblor_core.NativeBatchManager(print, never, never)
        count = 64 * 1024 * 1024
        vectors = {"list": [1.5] * count, "buffer": array.array("d", bytes(8 * count))}
        for kind, vector in vectors.items():
            report[kind] = limited(count, lambda: manager.add_object("c", {}, None, vector))
        manager.add_object("c", {}, None, [1.5] * 384)
        stats = manager.stats()
        report["stats"] = [stats["accepted"], stats["dropped"]]
        manager.shutdown()
        print(json.dumps(report))
        """,
        timeout=120,
    )
    assert child_report(result) == {
        "new": ["MemoryError", ""],
        "list": ["MemoryError", ""],
        "buffer": ["MemoryError", ""],
        "stats": [1, 2],
    }
    assert result.stderr == b""
