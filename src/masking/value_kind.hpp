// What the walk makes of a value: a container that it copies, a leaf that it keeps as it is,
// or any other leaf, which becomes its text.
#pragma once

#include "binding/python.hpp"

namespace tamblor {

enum class Kind { dict, list, kept, other };

// Everything but the exact types, whose tests cost a call into the interpreter each under
// the limited API. Runs no Python code.
[[nodiscard]] Kind classify_other(PyObject* object);

// Exact types first, inline: they are nearly every object in a real payload, and a pointer
// comparison settles each. Always inlined: as a call it would cost more than it does.
[[nodiscard, gnu::always_inline]] inline Kind classify(PyObject* object) {
    PyTypeObject* type = Py_TYPE(object);
    // A str on its own, as most leaves of a payload are; then one branch for the other three,
    // whichever of them payloads mix.
    if (type == &PyUnicode_Type) {
        return Kind::kept;
    }
    auto is = [type](PyTypeObject* exact) { return static_cast<unsigned>(type == exact); };
    if ((is(&PyLong_Type) | is(&PyFloat_Type) | is(&PyBool_Type)) != 0U) {
        return Kind::kept;
    }
    if (type == &PyDict_Type) {
        return Kind::dict;
    }
    if (type == &PyList_Type) {
        return Kind::list;
    }
    return classify_other(object);
}

[[nodiscard]] inline bool is_container(Kind kind) noexcept {
    return kind == Kind::dict || kind == Kind::list;
}

} // namespace tamblor
