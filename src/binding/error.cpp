/*
 * Moves failures between the interpreter's pending exception and PyError values. fetch_error takes
 * the pending exception out, and restore or to_exception later consumes the PyError, which is when
 * a lazy one's message becomes a Python string. An exception of the internal-fault type leaves
 * this path: it is printed and goes on as a C++ throw.
 */
#include "binding/error.hpp"

#include "binding/fault.hpp"
#include "binding/fault_exception.hpp"
#include "binding/must.hpp"
#include "binding/text.hpp"

namespace tamblor {
namespace {

std::string resumed_fault_text(PyObject* exception) {
    PyObject* text = interpreter_call(PyObject_Str, exception);
    if (text == nullptr) {
        interpreter_call(PyErr_Clear);
        return "<the text of the internal fault could not be read>";
    }
    Ref owned = Ref::steal(text);
    return lossy_text(owned.get());
}

} // namespace

PyObject* PyError::type() const noexcept {
    return is_lazy() ? lazy_type_ : reinterpret_cast<PyObject*>(Py_TYPE(exception_.get()));
}

// A MemoryError without a message is the interpreter's own: PyErr_NoMemory needs no new
// memory where it can help it.
bool PyError::is_plain_memory_error() const noexcept {
    return is_lazy() && lazy_type_ == PyExc_MemoryError && message_.empty();
}

Ref PyError::to_exception() && {
    if (!is_lazy()) {
        return std::move(exception_);
    }
    if (is_plain_memory_error()) {
        // This only sets the pending exception, so the next call takes it straight back out as an
        // owned object.
        interpreter_call(PyErr_NoMemory);
        return Ref::steal(interpreter_call(PyErr_GetRaisedException));
    }
    Ref message = must_new_str(message_);
    Ref exception = must(call_one_arg(lazy_type_, message.get()));
    return exception;
}

void PyError::restore() && {
    if (is_plain_memory_error()) {
        interpreter_call(PyErr_NoMemory);
    } else if (is_lazy()) {
        Ref message = must_new_str(message_);
        interpreter_call(PyErr_SetObject, lazy_type_, message.get());
    } else {
        // The interpreter takes over the reference here, hence the release.
        interpreter_call(PyErr_SetRaisedException, exception_.release());
    }
}

PyError fetch_error() {
    PyObject* raised = PyErr_GetRaisedException();
    if (raised == nullptr) {
        return PyError::lazy(PyExc_SystemError, "attempted to fetch exception but none was set");
    }
    Ref exception = Ref::steal(raised);
    // The comparison is by exact type, so an instance of a subclass would be returned as an
    // ordinary exception.
    if (reinterpret_cast<PyObject*>(Py_TYPE(raised)) != internal_fault_type()) {
        return PyError::concrete(std::move(exception));
    }
    // The text is read first, because the exception object is given away to the interpreter below.
    std::string text = resumed_fault_text(exception.get());
    write_to_stderr("[tamblor_core] resuming an internal fault whose exception was fetched "
                    "from Python\n");
    write_to_stderr("Python stack trace below:\n");
    interpreter_call(PyErr_SetRaisedException, exception.release());
    // Printing also clears the pending exception, so none is left set while the C++ fault unwinds.
    interpreter_call(PyErr_PrintEx, 0);
    throw InternalFault(InternalFault::Resumed{}, std::move(text));
}

void discard_error() { (void)fetch_error(); }

} // namespace tamblor
