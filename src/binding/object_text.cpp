/*
 * Renders objects and exceptions as text through str(), putting a placeholder where that text
 * would stand when str() raises.
 */
#include "binding/object_text.hpp"

#include "binding/lock.hpp"
#include "binding/text.hpp"

#include <utility>

namespace tamblor {
namespace {

std::string unprintable_text(PyObject* object) {
    PyObject* name = PyType_GetName(Py_TYPE(object));
    if (name == nullptr) {
        interpreter_call(PyErr_Clear);
        return "<unprintable object>";
    }
    Ref owned = Ref::steal(name);
    return "<unprintable " + lossy_text(owned.get()) + " object>";
}

} // namespace

std::string_view display_text(PyObject* object, std::string& storage) {
    if (PyUnicode_CheckExact(object)) {
        // str() of an exact str is the str itself and runs no code.
        return lossy_text(object, storage);
    }
    PyObject* text = interpreter_call(PyObject_Str, object);
    if (text == nullptr) {
        // Fetching first lets a resumed internal fault escape; anything else goes to the hook.
        PyError error = fetch_error();
        std::move(error).restore();
        interpreter_call(PyErr_WriteUnraisable, object);
        storage = unprintable_text(object);
        return storage;
    }
    Ref owned = Ref::steal(text);
    std::string_view view = lossy_text(owned.get(), storage);
    // The view may point into the str that `owned` releases on return, so its characters are
    // copied into the caller's storage, which outlives this call.
    if (view.data() != storage.data()) {
        storage.assign(view);
    }
    return storage;
}

std::string display_text(PyObject* object) {
    std::string storage;
    std::string_view text = display_text(object, storage);
    // A view outside `storage` borrows its characters from `object`, so it is copied; otherwise
    // the finished buffer is moved out.
    return text.data() == storage.data() ? std::move(storage) : std::string(text);
}

std::optional<std::string> exception_text(PyError&& error) {
    // Declared first so that it is destroyed last: `exception` and `owned` then drop their
    // references while the lock is still held.
    LockAcquireGuard lock;
    Ref exception = std::move(error).to_exception();
    // Read before str() runs, so a str() that raises still leaves the type's name to report.
    std::optional<std::string> line =
        qualified_name(reinterpret_cast<PyObject*>(Py_TYPE(exception.get())));
    if (!line) {
        return std::nullopt;
    }
    PyObject* text = interpreter_call(PyObject_Str, exception.get());
    if (text == nullptr) {
        interpreter_call(PyErr_Clear);
        *line += ": <exception str() failed>";
        return line;
    }
    Ref owned = Ref::steal(text);
    *line += ": ";
    *line += lossy_text(owned.get());
    return line;
}

} // namespace tamblor
