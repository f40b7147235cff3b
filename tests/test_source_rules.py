"""Rules of the native source that no type can express, checked by reading it.

Every call that can run Python code or let the interpreter lock go may be where the
interpreter ends the thread at exit. Such a call goes through `interpreter_call`, which marks
the thread before any frame of ours unwinds (src/binding/python.hpp); called directly, it
would let the destructors below it touch the interpreter from a thread that has left it.
"""

import pathlib
import re

import pytest

SOURCE = pathlib.Path(__file__).resolve().parent.parent / "src"

# The suite also runs from a copy of tests/ against an installed wheel, away from the sources.
pytestmark = pytest.mark.skipif(not SOURCE.is_dir(), reason="no source tree beside the tests")

# The interpreter calls of the module that can run Python code (str(), __index__, __float__,
# __len__, iteration, __hash__ and __eq__, attribute hooks, the unraisable and print hooks, a
# __del__ reached by dropping a reference or an exception) or wait for the lock.
HANDS_OVER = [
    "PyObject_Str",
    "PyObject_Repr",
    "PyObject_Call",
    "PyObject_CallObject",
    "PyObject_CallMethod",
    "PyObject_Vectorcall",
    "PyObject_VectorcallMethod",
    "PyNumber_Index",
    "PyNumber_Float",
    "PyFloat_AsDouble",
    "PySequence_Size",
    "PySequence_Length",
    "PyObject_Size",
    "PyObject_Length",
    "PyObject_GetIter",
    "PyIter_Next",
    "PyObject_GetItem",
    "PyObject_GetAttr",
    "PyObject_GetAttrString",
    "PyObject_IsInstance",
    "PyObject_RichCompare",
    "PyObject_Hash",
    "PyDict_SetItem",
    "PyDict_SetItemString",
    "PyDict_DelItem",
    "PyErr_CheckSignals",
    "PyErr_WriteUnraisable",
    "PyErr_Print",
    "PyErr_PrintEx",
    "PyErr_Clear",
    "PyErr_SetObject",
    "PyErr_SetRaisedException",
    "PyException_SetCause",
    "PyImport_ImportModule",
    "Py_DecRef",
    "Py_DECREF",
    "Py_XDECREF",
    "Py_CLEAR",
    "PyGILState_Ensure",
    "PyGILState_Release",
    "PyEval_RestoreThread",
]

DIRECT_CALL = re.compile(r"\b(" + "|".join(HANDS_OVER) + r")\s*\(")


def code_lines(path):
    for number, line in enumerate(path.read_text().splitlines(), start=1):
        yield number, line.split("//", 1)[0]


def native_sources():
    if not SOURCE.is_dir():
        return []
    return sorted(path for path in SOURCE.rglob("*") if path.suffix in {".cpp", ".hpp"})


def test_the_sources_are_found():
    assert len(native_sources()) > 20


@pytest.mark.parametrize("path", native_sources(), ids=lambda path: str(path.relative_to(SOURCE)))
def test_calls_into_the_interpreter_go_through_the_guard(path):
    direct = [
        f"{path.relative_to(SOURCE)}:{number}: {line.strip()}"
        for number, line in code_lines(path)
        if DIRECT_CALL.search(line)
    ]
    assert direct == [], "call these through interpreter_call(FUNCTION, ARGUMENTS...)"
