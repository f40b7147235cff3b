#include "binding/fault_exception.hpp"

#include "binding/fault.hpp"
#include "binding/text.hpp"

#include <atomic>

namespace tamblor {
namespace {

constexpr const char* fault_type_name = "tamblor_core.InternalFault";
constexpr const char* fault_type_doc =
    "A native fault inside tamblor_core: a broken invariant or a failed system call.";

PyObject* make_fault_type() {
    PyObject* type =
        PyErr_NewExceptionWithDoc(fault_type_name, fault_type_doc, PyExc_BaseException, nullptr);
    if (type == nullptr) {
        interpreter_call(PyErr_Print);
        abort_with_report("the internal-fault exception type failed to initialise");
    }
    return type;
}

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

PyObject* internal_fault_type() {
    // Made under the interpreter lock, so two first uses cannot race; the atomic only makes the
    // published pointer visible to later readers on other threads.
    static std::atomic<PyObject*> cell{nullptr};
    PyObject* type = cell.load(std::memory_order_acquire);
    if (type == nullptr) {
        type = make_fault_type();
        PyObject* expected = nullptr;
        if (!cell.compare_exchange_strong(expected, type, std::memory_order_acq_rel)) {
            interpreter_call(Py_DecRef, type);
            type = expected;
        }
    }
    return type;
}

void set_internal_fault_exception(std::string_view text) {
    PyObject* message =
        PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    if (message == nullptr) {
        interpreter_call(PyErr_Clear);
        message = PyUnicode_FromString("internal fault (its text could not be made)");
        if (message == nullptr) {
            return; // The MemoryError stays pending.
        }
    }
    interpreter_call(PyErr_SetObject, internal_fault_type(), message);
    interpreter_call(Py_DecRef, message);
}

PyError fetch_error() {
    PyObject* raised = PyErr_GetRaisedException();
    if (raised == nullptr) {
        return PyError::lazy(PyExc_SystemError, "attempted to fetch exception but none was set");
    }
    Ref exception = Ref::steal(raised);
    if (reinterpret_cast<PyObject*>(Py_TYPE(raised)) != internal_fault_type()) {
        return PyError::concrete(std::move(exception));
    }
    std::string text = resumed_fault_text(exception.get());
    write_to_stderr("[tamblor_core] resuming an internal fault whose exception was fetched "
                    "from Python\n");
    write_to_stderr("Python stack trace below:\n");
    interpreter_call(PyErr_SetRaisedException, exception.release());
    interpreter_call(PyErr_PrintEx, 0);
    throw InternalFault(InternalFault::Resumed{}, std::move(text));
}

void discard_error() { (void)fetch_error(); }

} // namespace tamblor
