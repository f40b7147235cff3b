// The memory layout of a NativeBatchManager instance, and its allocation and release.
#pragma once

#include "batch/batch_manager.hpp"
#include "binding/receiver.hpp"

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

inline ManagerObject& as_manager_object(PyObject* self) {
    return *reinterpret_cast<ManagerObject*>(self);
}

} // namespace tamblor
