#include "binding/convert.hpp"

#include "binding/buffer_vector.hpp"
#include "binding/must.hpp"
#include "binding/object_text.hpp"
#include "binding/process_cells.hpp"
#include "binding/text.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tamblor {

PyError conversion_refusal(PyObject* object, std::string_view target) {
    std::optional<std::string> type_name =
        qualified_name(reinterpret_cast<PyObject*>(Py_TYPE(object)));
    std::string_view shown =
        type_name ? std::string_view(*type_name) : "<failed to extract type name>";
    return PyError::lazy(PyExc_TypeError,
                         fill("'{}' object cannot be converted to '{}'", {shown, target}));
}

PyError reword(std::string_view parameter, PyError error) {
    if (error.type() != PyExc_TypeError) {
        return error;
    }
    Ref cause;
    std::string text;
    if (error.is_lazy()) {
        text = error.message(); // str() of TypeError(message) is the message itself
    } else {
        Ref original = std::move(error).to_exception();
        text = display_text(original.get());
        cause = Ref::steal(PyException_GetCause(original.get()));
    }
    Ref message = must_new_str(fill("argument '{}': {}", {parameter, text}));
    Ref replacement = must(call_one_arg(PyExc_TypeError, message.get()));
    // Called also without a cause: setting it marks the context as suppressed, so the
    // replaced TypeError never shows in a traceback.
    interpreter_call(PyException_SetCause, replacement.get(), cause.release());
    return PyError::concrete(std::move(replacement));
}

Ref convert_optional_object(PyObject* object) {
    if (is_absent(object)) {
        return {};
    }
    return Ref::borrow(object);
}

Result<Ref> convert_dict(PyObject* object) {
    // An exact dict costs a pointer comparison; the subclass test is a call in the limited API.
    if (!Py_IS_TYPE(object, &PyDict_Type) && !PyDict_Check(object)) {
        return conversion_refusal(object, "PyDict");
    }
    return Ref::borrow(object);
}

Result<std::uint64_t> convert_unsigned(PyObject* object) {
    Ref index;
    if (!PyLong_Check(object)) {
        index = Ref::steal(interpreter_call(PyNumber_Index, object));
        if (!index) {
            return fetch_error();
        }
        object = index.get();
    }
    unsigned long long value = PyLong_AsUnsignedLongLong(object);
    if (value == std::numeric_limits<unsigned long long>::max() && PyErr_Occurred() != nullptr) {
        return fetch_error();
    }
    return static_cast<std::uint64_t>(value);
}

namespace {

// Reserving what a sequence claims to hold would let `range(10**12)` end the process, so the
// reservation is capped and the storage grows as elements really arrive.
constexpr Py_ssize_t reservation_cap = 4096;

// The first two steps of a list conversion: a str is refused as a whole, although it is a
// sequence, and so is anything that is not a sequence.
std::optional<PyError> sequence_refusal(PyObject* object) {
    if (PyUnicode_Check(object)) {
        return PyError::lazy(PyExc_TypeError, "a str cannot be extracted into a list");
    }
    if (!PySequence_Check(object)) {
        return conversion_refusal(object, "Sequence");
    }
    return std::nullopt;
}

// The rest of it, for a sequence that passed: iterate, converting each element.
template <class Container, class ConvertElement>
Result<Container> convert_elements(PyObject* object, ConvertElement convert_element) {
    using Element = typename Container::value_type;
    Container out;
    Py_ssize_t expected = interpreter_call(PySequence_Size, object);
    if (expected < 0) {
        interpreter_call(PyErr_Clear);
    } else {
        out.reserve(static_cast<std::size_t>(std::min(expected, reservation_cap)));
    }
    Ref iterator = Ref::steal(interpreter_call(PyObject_GetIter, object));
    if (!iterator) {
        return fetch_error();
    }
    while (Ref item = Ref::steal(interpreter_call(PyIter_Next, iterator.get()))) {
        Result<Element> element = convert_element(item.get());
        if (!element) {
            return std::move(element).error();
        }
        out.push_back(std::move(element).value());
    }
    if (PyErr_Occurred() != nullptr) {
        return fetch_error();
    }
    return out;
}

Result<std::string> convert_text(PyObject* object) {
    if (!PyUnicode_Check(object)) {
        return conversion_refusal(object, "PyString");
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(object, &size);
    if (utf8 == nullptr) {
        return fetch_error();
    }
    return std::string(utf8, static_cast<std::size_t>(size));
}

Result<float> convert_float(PyObject* object) {
    double value = interpreter_call(PyFloat_AsDouble, object);
    if (value == -1.0 && PyErr_Occurred() != nullptr) {
        return fetch_error();
    }
    // Rounds to nearest; out-of-range magnitudes become infinities and NaN stays NaN.
    return static_cast<float>(value);
}

// An exact list or tuple, read by index. An exact float converts without running any Python
// code, so it needs no reference of its own and cannot change the sequence under the loop.
// Any other element is held by a new reference while it converts; its __float__ may resize a
// list, so the length is read again afterwards, just as the list's own iterator would.
template <Py_ssize_t (*length_of)(PyObject*), PyObject* (*item_at)(PyObject*, Py_ssize_t)>
Result<FloatStorage> convert_exact_float_sequence(PyObject* sequence) {
    FloatStorage out;
    Py_ssize_t length = length_of(sequence);
    // The sequence already holds a pointer per element, so this reservation is bounded by memory
    // that exists.
    out.reserve(static_cast<std::size_t>(length));
    for (Py_ssize_t index = 0; index < length; ++index) {
        PyObject* item = item_at(sequence, index);
        if (Py_IS_TYPE(item, &PyFloat_Type)) {
            // An exact float runs no Python code; the call is guarded all the same, for free.
            out.push_back(static_cast<float>(interpreter_call(PyFloat_AsDouble, item)));
            continue;
        }
        Ref held = Ref::borrow(item);
        Result<float> element = convert_float(held.get());
        if (!element) {
            return std::move(element).error();
        }
        out.push_back(element.value());
        length = length_of(sequence);
    }
    return out;
}

} // namespace

Result<std::vector<std::string>> convert_text_list(PyObject* object) {
    if (std::optional<PyError> refusal = sequence_refusal(object)) {
        return std::move(*refusal);
    }
    return convert_elements<std::vector<std::string>>(object, convert_text);
}

Result<FloatStorage> convert_float_list(PyObject* object) {
    if (Py_IS_TYPE(object, &PyList_Type)) {
        return convert_exact_float_sequence<PyList_Size, PyList_GetItem>(object);
    }
    if (Py_IS_TYPE(object, &PyTuple_Type)) {
        return convert_exact_float_sequence<PyTuple_Size, PyTuple_GetItem>(object);
    }
    // A float or double buffer of a type that runs no Python code is read in one pass. Every
    // such type is a sequence and none is a str, so no refusal below could have applied.
    if (std::optional<FloatStorage> read = read_buffer_vector(object)) {
        return std::move(*read);
    }
    if (std::optional<PyError> refusal = sequence_refusal(object)) {
        return std::move(*refusal);
    }
    return convert_elements<FloatStorage>(object, convert_float);
}

Result<std::optional<double>> convert_optional_seconds(PyObject* object,
                                                       std::string_view parameter) {
    if (is_absent(object)) {
        return std::optional<double>();
    }
    const double seconds = interpreter_call(PyFloat_AsDouble, object);
    if (seconds == -1.0 && PyErr_Occurred() != nullptr) {
        return fetch_error();
    }
    if (std::isnan(seconds)) {
        return PyError::lazy(PyExc_ValueError, fill("{} must not be NaN", {parameter}));
    }
    return std::optional<double>(seconds);
}

} // namespace tamblor
