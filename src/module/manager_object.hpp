// The memory layout of a NativeBatchManager instance, and its allocation and release.
#pragma once

#include "batch/batch_manager.hpp"
#include "binding/receiver.hpp"

#include <string>

namespace tamblor {

struct ManagerObject {
    PyObject_HEAD BatchManager manager;
    BorrowCounter borrows;
};

// Allocates an instance of `type` with the type's allocator and moves `manager` into it.
// On failure `manager` is released, closing its channels so the worker ends on its own.
[[nodiscard]] Result<Ref> allocate_manager_object(PyTypeObject* type, BatchManager manager);

// The destructor's work: the manager's own release order, the memory, then the reference to
// the heap type that the allocation took.
void destroy_manager_object(PyObject* self);

// The finaliser's work: a ResourceWarning when the instance goes while records still wait
// for a worker that nobody asked to stop, as an unclosed file warns. Never while the
// interpreter finalises; never in a fork child. A warning turned into an error goes to the
// unraisable hook; the exception pending on entry, if any, is pending again on return.
void warn_if_records_left(PyObject* self);

// The repr's text: settings, and the records pending.
[[nodiscard]] std::string manager_repr_text(const BatchManager& manager);

inline ManagerObject& as_manager_object(PyObject* self) {
    return *reinterpret_cast<ManagerObject*>(self);
}

} // namespace tamblor
