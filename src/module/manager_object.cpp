/*
 * Places a BatchManager inside a Python instance, takes it out again, and produces the instance's
 * leftover warning and repr text. The interpreter only manages raw memory, so the C++ fields are
 * constructed and destroyed by hand around allocate_instance() and free_instance().
 */
#include "module/manager_object.hpp"

#include "binding/error.hpp"
#include "binding/python.hpp"
#include "module/instance_memory.hpp"

#include <new>

namespace tamblor {

Result<Ref> allocate_manager_object(PyTypeObject* type, BatchManager manager) {
    Result<PyObject*> memory = allocate_instance(type);
    if (!memory) {
        return std::move(memory).error(); // `manager` is released on the way out, after the fetch
    }
    PyObject* self = memory.value();
    ManagerObject& object = as_manager_object(self);
    // Placement new is needed because the memory holds no BatchManager yet; assigning to it would
    // treat zero bytes as a live object.
    new (&object.manager) BatchManager(std::move(manager));
    new (&object.borrows) BorrowCounter(0);
    return Ref::steal(self);
}

void destroy_manager_object(PyObject* self) {
    ManagerObject& object = as_manager_object(self);
    // Both destructors must run before free_instance(), which gives the memory back.
    object.manager.~BatchManager();
    object.borrows.~BorrowCounter();
    free_instance(self);
}

void warn_if_records_left(PyObject* self) {
    if (Py_IsFinalizing() != 0) {
        return;
    }
    const std::uint64_t left = as_manager_object(self).manager.left_waiting();
    if (left == 0) {
        return;
    }
    // The warning machinery may run Python code, which must not start with an exception already
    // set, so any pending one is put aside.
    Ref pending_on_entry = Ref::steal(PyErr_GetRaisedException());
    // A nonzero result means that a warnings filter turned the warning into an exception.
    if (interpreter_call(PyErr_WarnFormat, PyExc_ResourceWarning, 1,
                         "NativeBatchManager collected with %llu records still waiting; "
                         "call shutdown() or use a with block",
                         static_cast<unsigned long long>(left)) != 0) {
        // The instance is on its way out and must not be referred to again: the hook is told
        // its class instead.
        interpreter_call(PyErr_WriteUnraisable, reinterpret_cast<PyObject*>(Py_TYPE(self)));
    }
    // This call takes over the reference, and a null one leaves no exception set.
    interpreter_call(PyErr_SetRaisedException, pending_on_entry.release());
}

std::string manager_repr_text(const BatchManager& manager) {
    const ManagerShape& shape = manager.shape();
    std::string text = "<NativeBatchManager ";
    if (manager.stopped()) {
        text += "stopped ";
    }
    text += "batch_threshold=" + std::to_string(shape.batch_threshold);
    text += " flush_interval_ms=" + std::to_string(shape.flush_interval_ms);
    text += " max_queue=" + std::to_string(shape.max_queue);
    text += shape.vectors == VectorFormat::buffer ? " vectors='buffer'" : " vectors='list'";
    text += " pending=" + std::to_string(manager.stats().pending) + ">";
    return text;
}

} // namespace tamblor
