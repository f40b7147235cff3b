/*
 * Carries an internal fault into Python as an exception. set_internal_fault_exception turns the
 * text into a string and raises it with the type from internal_fault_type, which creates that type
 * on first use and keeps it in a static cell.
 */
#include "binding/fault_exception.hpp"

#include "binding/fault.hpp"
#include "binding/process_cells.hpp"
#include "binding/ref.hpp"

namespace tamblor {
namespace {

constexpr const char* fault_type_name = "tamblor_core.InternalFault";
constexpr const char* fault_type_doc =
    "A native fault inside tamblor_core: a broken invariant or a failed system call.";

PyObject* make_fault_type() {
    PyObject* type =
        PyErr_NewExceptionWithDoc(fault_type_name, fault_type_doc, PyExc_BaseException, nullptr);
    // Without the type no fault could be passed through Python, so failing to make it ends the
    // process.
    if (type == nullptr) {
        interpreter_call(PyErr_Print);
        abort_with_report("the internal-fault exception type failed to initialise");
    }
    return type;
}

} // namespace

PyObject* internal_fault_type() {
    static ObjectCell cell;
    return cell.get_or_make([] { return Ref::steal(make_fault_type()); });
}

void set_internal_fault_exception(std::string_view text) {
    PyObject* message =
        PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    // Text that is not valid UTF-8 fails here as well as exhausted memory, so a fixed ASCII
    // message is tried next.
    if (message == nullptr) {
        interpreter_call(PyErr_Clear);
        message = PyUnicode_FromString("internal fault (its text could not be made)");
        if (message == nullptr) {
            return; // The MemoryError stays pending.
        }
    }
    interpreter_call(PyErr_SetObject, internal_fault_type(), message);
    // PyErr_SetObject takes its own reference, so the one made here must be dropped.
    interpreter_call(Py_DecRef, message);
}

} // namespace tamblor
