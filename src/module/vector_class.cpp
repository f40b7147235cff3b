/*
 * Implements the Python class Vector over a FloatStorage of single-precision values. Construction
 * converts the argument before any instance exists, and slices go through make_vector() to become
 * new Vectors with their own storage. Reads widen each element to a Python float, while the buffer
 * slot exposes the storage itself. The entry points called by the interpreter run their work
 * inside a boundary helper, and `vector_description` gathers them for the ClassType that
 * vector_class() holds.
 */
#include "module/vector_class.hpp"

#include "binding/bind.hpp"
#include "binding/boundary.hpp"
#include "binding/convert.hpp"
#include "binding/float_export.hpp"
#include "binding/memory_error.hpp"
#include "binding/must.hpp"
#include "binding/object_text.hpp"
#include "binding/process_cells.hpp"
#include "binding/text.hpp"
#include "module/vector_object.hpp"
#include "module/vector_stack.hpp"

#include <iterator>
#include <optional>
#include <string>

namespace tamblor {
namespace {

// The step through void (*)() keeps GCC from warning about the cast between function types. The
// cast checks nothing, so the flags in the method table must match the function's real parameters.
template <class Function> PyCFunction as_method(Function* function) noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

const FloatStorage& values_of(PyObject* self) { return as_vector_object(self).values; }

// ---- Vector(values) ----

constexpr std::string_view new_parameters[] = {"values"};
ObjectCell new_names[std::size(new_parameters)];
constexpr CallDescription new_call{"__new__", "Vector", new_parameters, 1, new_names};

Result<Ref> new_entry(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    auto slots = bind_tuple_dict<1>(new_call, args, kwargs);
    if (!slots) {
        return std::move(slots).error();
    }
    auto [values_arg] = slots.value();
    // The storage is the one allocation of the module's own, and nothing exists yet.
    auto converted = if_memory_allows([&] { return convert_float_list(values_arg); });
    // There are two layers of failure: an empty `converted` means that memory ran out, while a
    // Result without a value inside it holds the conversion's own error, which is reworded for the
    // argument `values`.
    if (!converted) {
        return memory_error();
    }
    auto& values = *converted;
    if (!values) {
        return reword("values", std::move(values).error());
    }
    return allocate_vector_object(type, std::move(values).value());
}

PyObject* vector_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return call_boundary([&] { return new_entry(type, args, kwargs); });
}

void vector_dealloc(PyObject* self) {
    destructor_boundary([&] { destroy_vector_object(self); });
}

// ---- the sequence ----

Ref widened(float value) {
    // Widening is exact: the float shows the single-precision value that is kept.
    return must_new_float(static_cast<double>(value));
}

Py_ssize_t vector_length(PyObject* self) { return as_vector_object(self).length; }

PyError index_out_of_range() {
    return PyError::lazy(PyExc_IndexError, "Vector index out of range");
}

// An index already counted from the front, as the sequence protocol hands it over.
PyObject* vector_item(PyObject* self, Py_ssize_t index) {
    return call_boundary([&]() -> Result<Ref> {
        // PySequence_GetItem adds the length to a negative index before it calls this slot, so an
        // index that is still negative lies before the start. With length 3, -4 arrives as -1 and
        // is refused.
        if (index < 0 || index >= vector_length(self)) {
            return index_out_of_range();
        }
        return widened(values_of(self)[static_cast<std::size_t>(index)]);
    });
}

Result<Ref> slice_of(PyObject* self, PyObject* slice) {
    Py_ssize_t start = 0;
    Py_ssize_t stop = 0;
    Py_ssize_t step = 0;
    // Omitted bounds get their defaults here, and a step of zero fails with a ValueError.
    if (PySlice_Unpack(slice, &start, &stop, &step) < 0) {
        return fetch_error();
    }
    // Clips the bounds to the length and returns how many elements the slice picks. For v[::-2]
    // with length 5, start is 4, stop is -1 and the count is 3, so the loop reads 4, 2 and 0.
    // Counting rather than comparing with `stop` lets one loop serve both directions.
    const Py_ssize_t count = PySlice_AdjustIndices(vector_length(self), &start, &stop, step);
    const FloatStorage& values = values_of(self);
    std::optional<FloatStorage> picked = if_memory_allows([&] {
        FloatStorage part;
        part.reserve(static_cast<std::size_t>(count));
        for (Py_ssize_t i = 0, at = start; i < count; ++i, at += step) {
            part.push_back(values[static_cast<std::size_t>(at)]);
        }
        return part;
    });
    if (!picked) {
        return memory_error();
    }
    return make_vector(std::move(*picked));
}

Result<Ref> subscript_entry(PyObject* self, PyObject* key) {
    if (PySlice_Check(key)) {
        return slice_of(self, key);
    }
    // Accepts whatever has __index__, so integer-like objects work as well as int itself.
    if (!PyIndex_Check(key)) {
        std::string type_name =
            qualified_name(reinterpret_cast<PyObject*>(Py_TYPE(key))).value_or("?");
        return PyError::lazy(
            PyExc_TypeError,
            fill("Vector indices must be integers or slices, not {}", {type_name}));
    }
    // An integer too large for Py_ssize_t raises IndexError, as an index past the end does.
    Py_ssize_t index = interpreter_call(PyNumber_AsSsize_t, key, PyExc_IndexError);
    // -1 is both a valid index and the error mark, so only a pending exception tells them apart.
    if (index == -1 && PyErr_Occurred() != nullptr) {
        return fetch_error();
    }
    // The mapping slot receives negative indices as written, unlike vector_item(). With length 3,
    // -1 becomes 2, while -4 becomes -1 and fails the range check below.
    if (index < 0) {
        index += vector_length(self);
    }
    if (index < 0 || index >= vector_length(self)) {
        return index_out_of_range();
    }
    return widened(values_of(self)[static_cast<std::size_t>(index)]);
}

PyObject* vector_subscript(PyObject* self, PyObject* key) {
    return call_boundary([&] { return subscript_entry(self, key); });
}

Ref float_list(const FloatStorage& values) {
    Ref list = must_new_list(static_cast<Py_ssize_t>(values.size()));
    for (std::size_t i = 0; i < values.size(); ++i) {
        // PyList_SetItem takes over the reference, hence release(). Each position must be filled,
        // because the new list starts with empty ones.
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), widened(values[i]).release());
    }
    return list;
}

PyObject* tolist_method(PyObject* self, PyObject*) {
    return call_boundary([&]() -> Result<Ref> { return float_list(values_of(self)); });
}

// A Vector pickles as the call Vector(list of floats). The float32 values widen to doubles
// and narrow back unchanged, NaN payloads included: no stored value is a signalling NaN.
PyObject* reduce_method(PyObject* self, PyObject*) {
    return call_boundary([&]() -> Result<Ref> {
        Ref arguments = must_new_tuple(1);
        PyTuple_SetItem(arguments.get(), 0, float_list(values_of(self)).release());
        Ref reduced = must_new_tuple(2);
        // The tuple takes over a reference, so the borrowed type first gets one of its own through
        // Ref::borrow.
        PyTuple_SetItem(reduced.get(), 0,
                        Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(self))).release());
        PyTuple_SetItem(reduced.get(), 1, arguments.release());
        return reduced;
    });
}

// ---- comparison and repr ----

bool same_elements(const FloatStorage& left, const FloatStorage& right) noexcept {
    // Sizes must match before the loop, which uses the left size to index both sides. Elements
    // compare by value rather than by bits, so 0.0 equals -0.0.
    if (left.size() != right.size()) {
        return false;
    }
    for (std::size_t i = 0; i < left.size(); ++i) {
        if (!(left[i] == right[i])) { // NaN differs from everything, itself included
            return false;
        }
    }
    return true;
}

PyObject* vector_richcompare(PyObject* self, PyObject* other, int op) {
    return call_boundary([&]() -> Result<Ref> {
        // NotImplemented lets Python try the other operand. After that, == and != fall back to
        // identity, and an ordering such as < raises TypeError.
        if ((op != Py_EQ && op != Py_NE) || !is_vector(other)) {
            return Ref::borrow(Py_GetConstantBorrowed(Py_CONSTANT_NOT_IMPLEMENTED));
        }
        const bool equal = same_elements(values_of(self), values_of(other));
        // The answer is true when `equal` agrees with what was asked: for != on equal vectors,
        // true is compared with false and the result is False.
        return must(PyBool_FromLong((equal == (op == Py_EQ)) ? 1 : 0));
    });
}

// So many elements are shown in full; a longer vector shows them and its length.
constexpr std::size_t shown_elements = 6;

Result<Ref> repr_entry(PyObject* self) {
    const FloatStorage& values = values_of(self);
    std::string text = "Vector([";
    // Eight elements give six values followed by ", ...], len=8)", while exactly six are shown in
    // full and end in "])".
    for (std::size_t i = 0; i < values.size() && i < shown_elements; ++i) {
        if (i > 0) {
            text += ", ";
        }
        // The repr is that of the widened double, so a stored 0.1 shows as 0.10000000149011612.
        Ref element = Ref::steal(interpreter_call(PyObject_Repr, widened(values[i]).get()));
        if (!element) {
            return fetch_error();
        }
        text += display_text(element.get());
    }
    if (values.size() > shown_elements) {
        text += fill(", ...], len={})", {std::to_string(values.size())});
    } else {
        text += "])";
    }
    return must_new_str(text);
}

PyObject* vector_repr(PyObject* self) {
    return call_boundary([&] { return repr_entry(self); });
}

// ---- the buffer: read-only, format "f", one dimension, contiguous ----

int vector_getbuffer(PyObject* self, Py_buffer* view, int flags) {
    auto& object = *reinterpret_cast<VectorObject*>(self);
    // The length serves as the shape and the item size as the stride. Both pointers lead into the
    // object, as does the pointer to the values, so a view is valid only while the Vector lives.
    return export_read_only_floats(self, view, flags,
                                   {object.values.data(), 1, &object.length, &object.itemsize},
                                   {"Vector is read-only"});
}

PyObject* stack_method(PyObject* /*no_receiver*/, PyObject* vectors) {
    return call_boundary([&] { return stack_vectors(vectors); });
}

// `stack` is static and gets no receiver. The signature before each "--" line is what Python shows
// as __text_signature__, and the null row ends the table.
PyMethodDef vector_methods[] = {
    {"stack", as_method(stack_method), METH_O | METH_STATIC,
     "stack(vectors, /)\n--\n\n"
     "Return the Vectors as one read-only float32 matrix: a memoryview of shape\n"
     "(len(vectors), length). Rows that lie one after another in memory, as a batch's\n"
     "vectors in buffer mode usually do, are viewed where they are; others are copied."},
    {"tolist", as_method(tolist_method), METH_NOARGS,
     "tolist($self, /)\n--\n\nReturn the values as a list of Python floats."},
    {"__reduce__", as_method(reduce_method), METH_NOARGS,
     "__reduce__($self, /)\n--\n\nPickle as Vector(self.tolist()), bit for bit."},
    {nullptr, nullptr, 0, nullptr},
};

// There is no iterator slot, so iter() calls the item slot with 0, 1, 2 and so on until it raises
// IndexError. Hashing is refused explicitly, so hash(v) raises TypeError. No zero slot is needed
// here, since ClassType::make() appends it.
const PyType_Slot vector_slots[] = {
    {Py_sq_length, reinterpret_cast<void*>(vector_length)},
    {Py_sq_item, reinterpret_cast<void*>(vector_item)},
    {Py_mp_length, reinterpret_cast<void*>(vector_length)},
    {Py_mp_subscript, reinterpret_cast<void*>(vector_subscript)},
    {Py_tp_richcompare, reinterpret_cast<void*>(vector_richcompare)},
    {Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)},
    {Py_tp_repr, reinterpret_cast<void*>(vector_repr)},
    {Py_bf_getbuffer, reinterpret_cast<void*>(vector_getbuffer)},
};

// Without Py_TPFLAGS_BASETYPE the class cannot be subclassed, which is why is_vector() can compare
// exact types. Pickle finds the class by its module and name, so the module name here must be the
// one it is importable from.
const ClassDescription vector_description{
    "Vector",
    "(values)",
    "An immutable sequence of single-precision floats.\n\n"
    "values is a sequence of numbers, or a float or double buffer, each narrowed to\n"
    "single precision. The storage is exported as a read-only buffer of format 'f', so\n"
    "memoryview(v) and numpy.asarray(v) see the very floats, without a copy.",
    sizeof(VectorObject),
    vector_new,
    vector_dealloc,
    vector_methods,
    "tamblor_core",
    Py_TPFLAGS_IMMUTABLETYPE,
    vector_slots};

} // namespace

ClassType& vector_class() {
    // Made on the first call, and initialised only once even if threads race. It keeps a reference
    // to `vector_description`, which has static storage and so stays in place.
    static ClassType type(vector_description);
    return type;
}

bool is_vector(PyObject* object) {
    // Reading the type here may create it, and a failed creation raises a fault instead of
    // answering false.
    return reinterpret_cast<PyObject*>(Py_TYPE(object)) == vector_class().get_or_fault();
}

Result<Ref> make_vector(FloatStorage values) {
    // Callers in C++ have no type at hand, so it is fetched here and made if this is its first
    // use.
    Result<PyObject*> type = vector_class().get();
    if (!type) {
        return std::move(type).error();
    }
    return allocate_vector_object(reinterpret_cast<PyTypeObject*>(type.value()), std::move(values));
}

Status register_vector_as_sequence(PyObject* vector_type) {
    Ref abc = Ref::steal(interpreter_call(PyImport_ImportModule, "collections.abc"));
    if (!abc) {
        return fetch_error();
    }
    Ref sequence = Ref::steal(interpreter_call(PyObject_GetAttrString, abc.get(), "Sequence"));
    if (!sequence) {
        return fetch_error();
    }
    Ref register_method =
        Ref::steal(interpreter_call(PyObject_GetAttrString, sequence.get(), "register"));
    if (!register_method) {
        return fetch_error();
    }
    // Registering makes isinstance(v, Sequence) true without inheritance, so it adds none of the
    // mixin methods such as index() or count(). The returned class is only checked for failure and
    // then dropped.
    Ref registered = Ref::steal(call_one_arg(register_method.get(), vector_type));
    if (!registered) {
        return fetch_error();
    }
    return ok();
}

} // namespace tamblor
