/*
 * Turns an iterable of Vectors into one read-only, two-dimensional float memoryview. The items are
 * first gathered in a tuple and checked. If their floats already lie in one unbroken run, the
 * matrix points straight at them; otherwise the rows are copied into one new Vector. Either way an
 * exporter object owns a reference to whatever holds the floats, and the memoryview holds the
 * exporter, so the floats outlive the view. The check has to come before viewing or copying, since
 * both read the items as Vectors without asking again.
 */
#include "module/vector_stack.hpp"

#include "binding/boundary.hpp"
#include "binding/float_export.hpp"
#include "binding/memory_error.hpp"
#include "binding/object_text.hpp"
#include "binding/text.hpp"
#include "module/class_type.hpp"
#include "module/instance_memory.hpp"
#include "module/vector_class.hpp"
#include "module/vector_object.hpp"

#include <algorithm>
#include <cstdint>
#include <new>
#include <optional>
#include <string>

namespace tamblor {
namespace {

// The exporter behind the memoryview: it holds what keeps the rows alive (the tuple of the
// stacked Vectors, or the one Vector that a copy made) and the matrix's shape.
struct StackedRows {
    PyObject_HEAD Ref owner;
    const float* first;
    // The export gets these arrays by address, so they sit in the object and not on a stack frame.
    // For 3 rows of 4 floats they are {3, 4} and {16, 4}, the strides being in bytes.
    Py_ssize_t shape[2];
    Py_ssize_t strides[2];
};

int stacked_getbuffer(PyObject* self, Py_buffer* view, int flags) {
    auto& rows = *reinterpret_cast<StackedRows*>(self);
    return export_read_only_floats(
        self, view, flags, {rows.first, 2, rows.shape, rows.strides},
        {"stacked Vectors are read-only", "stacked Vectors are not Fortran-contiguous"});
}

void stacked_dealloc(PyObject* self) {
    destructor_boundary([&] {
        // Freeing the memory runs no C++ destructor, so the reference to the owner is dropped by
        // hand, while the object is still there.
        reinterpret_cast<StackedRows*>(self)->owner.~Ref();
        free_instance(self);
    });
}

const PyType_Slot stacked_slots[] = {
    {Py_bf_getbuffer, reinterpret_cast<void*>(stacked_getbuffer)},
};

const ClassDescription stacked_description{
    "_StackedVectors",
    "",
    "The rows behind the memoryview that Vector.stack() returns.",
    sizeof(StackedRows),
    nullptr,
    stacked_dealloc,
    nullptr,
    "tamblor_core",
    Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    stacked_slots};

ClassType stacked_class(stacked_description);

// Null for an empty Vector, which no row of a matrix is: such a matrix is never a view.
const float* first_value(PyObject* vector) { return as_vector_object(vector).values.data(); }

std::size_t length_of(PyObject* vector) { return as_vector_object(vector).values.size(); }

PyError not_a_vector(PyObject* item) {
    std::string type_name =
        qualified_name(reinterpret_cast<PyObject*>(Py_TYPE(item))).value_or("?");
    return PyError::lazy(PyExc_TypeError,
                         fill("Vector.stack() items must be Vector, not {}", {type_name}));
}

// Checks every item and answers whether each row starts where the one before it ends. Nothing
// of an item is read as a Vector's before the item is known to be one.
Result<bool> rows_side_by_side(PyObject* items, Py_ssize_t count, std::size_t length) {
    const std::uintptr_t row_bytes = length * sizeof(float);
    std::uintptr_t first = 0;
    bool side_by_side = length != 0;
    // The loop goes on after a gap is found, because a later item may still have the wrong type or
    // length.
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* item = PyTuple_GetItem(items, i);
        if (!is_vector(item)) {
            return not_a_vector(item);
        }
        if (length_of(item) != length) {
            return PyError::lazy(PyExc_ValueError,
                                 fill("Vector.stack() needs Vectors of one length, not {} and {}",
                                      {std::to_string(length), std::to_string(length_of(item))}));
        }
        const auto at = reinterpret_cast<std::uintptr_t>(first_value(item));
        if (i == 0) {
            first = at;
        }
        // With rows of 3 floats, row_bytes is 12, so addresses 1000, 1012 and 1024 pass. A lone
        // row passes too, but the same Vector given twice does not: its second address is 1000
        // again, not 1012.
        side_by_side = side_by_side && at == first + static_cast<std::uintptr_t>(i) * row_bytes;
    }
    return side_by_side;
}

// One Vector holding every row, one after another.
Result<Ref> copied_rows(PyObject* items, Py_ssize_t count, std::size_t length) {
    // Dividing the limit, rather than multiplying the counts, keeps the check itself from
    // overflowing. Past it, the size of all rows in bytes fits Py_ssize_t. A zero length is left
    // out because it would be a divisor.
    if (length != 0 && static_cast<std::size_t>(count) >
                           static_cast<std::size_t>(PY_SSIZE_T_MAX) / sizeof(float) / length) {
        return memory_error();
    }
    std::optional<FloatStorage> all =
        if_memory_allows([&] { return FloatStorage(static_cast<std::size_t>(count) * length); });
    if (!all) {
        return memory_error();
    }
    float* out = all->data();
    for (Py_ssize_t i = 0; i < count; ++i) {
        const FloatStorage& row = as_vector_object(PyTuple_GetItem(items, i)).values;
        out = std::ranges::copy(row, out).out;
    }
    return make_vector(std::move(*all));
}

Result<Ref> stacked_rows(Ref owner, const float* first, Py_ssize_t count, std::size_t length) {
    Result<PyObject*> type = stacked_class.get();
    if (!type) {
        return std::move(type).error();
    }
    Result<PyObject*> memory = allocate_instance(reinterpret_cast<PyTypeObject*>(type.value()));
    if (!memory) {
        return std::move(memory).error();
    }
    auto* rows = reinterpret_cast<StackedRows*>(memory.value());
    // No Ref exists in this memory yet, so one is constructed in place, not assigned. Nothing
    // between the allocation and this line can fail, so stacked_dealloc finds an owner to destroy.
    new (&rows->owner) Ref(std::move(owner));
    rows->first = first;
    rows->shape[0] = count;
    rows->shape[1] = static_cast<Py_ssize_t>(length);
    rows->strides[0] = static_cast<Py_ssize_t>(length * sizeof(float));
    rows->strides[1] = sizeof(float);
    return Ref::steal(memory.value());
}

} // namespace

Result<Ref> stack_vectors(PyObject* vectors) {
    Ref items = Ref::steal(interpreter_call(PySequence_Tuple, vectors));
    if (!items) {
        return fetch_error();
    }
    const Py_ssize_t count = PyTuple_Size(items.get());
    if (count == 0) {
        return PyError::lazy(PyExc_ValueError, "Vector.stack() needs at least one Vector");
    }
    PyObject* head = PyTuple_GetItem(items.get(), 0);
    // A first item that is no Vector counts as length 0 for now; rows_side_by_side rejects it at
    // index 0, before comparing lengths.
    const std::size_t length = is_vector(head) ? length_of(head) : 0;
    Result<bool> side_by_side = rows_side_by_side(items.get(), count, length);
    if (!side_by_side) {
        return std::move(side_by_side).error();
    }
    Result<Ref> rows = [&]() -> Result<Ref> {
        if (side_by_side.value()) {
            return stacked_rows(std::move(items), first_value(head), count, length);
        }
        Result<Ref> copy = copied_rows(items.get(), count, length);
        if (!copy) {
            return std::move(copy).error();
        }
        // Read ahead of the call, because arguments are evaluated in no fixed order and the move
        // could empty `copy` first.
        const float* first = first_value(copy.value().get());
        return stacked_rows(std::move(copy).value(), first, count, length);
    }();
    if (!rows) {
        return std::move(rows).error();
    }
    Ref view = Ref::steal(interpreter_call(PyMemoryView_FromObject, rows.value().get()));
    if (!view) {
        return fetch_error();
    }
    return view;
}

} // namespace tamblor
