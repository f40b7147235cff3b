#include "binding/numpy_header.hpp"

#include "binding/ref.hpp"

#include <atomic>
#include <cstring>

namespace tamblor {
namespace {

// The leading fields of numpy's array object and of its dtype, as numpy lays them out. Only
// these are read, and only by copying their bytes out of the object.
struct ArrayHeader {
    PyObject base;
    char* data;
    int dimensions_count;
    Py_ssize_t* dimensions;
    Py_ssize_t* strides;
    PyObject* owner;
    PyObject* dtype;
};

struct DtypeHeader {
    PyObject base;
    PyTypeObject* scalar_type;
    char kind;
    char type_code;
    char byte_order;
};

enum class Layout { unchecked, confirmed, refuted };

// Decided by the first array whose buffer could confirm it, then fixed for the process.
std::atomic<Layout>& header_layout() noexcept {
    static std::atomic<Layout> layout{Layout::unchecked};
    return layout;
}

template <class Header> Header header_of(const PyObject* object) noexcept {
    Header header;
    std::memcpy(&header, object, sizeof header);
    return header;
}

// "=" is the machine's own order; numpy writes every native dtype that way.
ElementFormat format_of(const DtypeHeader& dtype) noexcept {
    if (dtype.kind != 'f' || dtype.byte_order != '=') {
        return ElementFormat::other;
    }
    if (dtype.type_code == 'f') {
        return ElementFormat::float32;
    }
    if (dtype.type_code == 'd') {
        return ElementFormat::float64;
    }
    return ElementFormat::other;
}

// What the header says. Only a confirmed layout, or one being confirmed whose plain fields
// already agree with the exported buffer, is followed into the shape and the dtype.
std::optional<StridedElements> elements_in_header(const ArrayHeader& header) noexcept {
    if (header.dimensions_count != 1 || header.dtype == nullptr) {
        return std::nullopt;
    }
    const ElementFormat format = format_of(header_of<DtypeHeader>(header.dtype));
    if (format == ElementFormat::other) {
        return std::nullopt;
    }
    return StridedElements{reinterpret_cast<const std::byte*>(header.data),
                           static_cast<std::size_t>(header.dimensions[0]), header.strides[0],
                           format};
}

bool same_elements(const StridedElements& left, const StridedElements& right) noexcept {
    return left.first == right.first && left.count == right.count && left.stride == right.stride &&
           left.format == right.format;
}

// An attribute of numpy's own native type or array, read once while confirming; its getter
// runs no Python code. Null, with nothing pending, when it cannot be read.
Ref attribute_of(PyObject* object, const char* name) {
    Ref value = Ref::steal(interpreter_call(PyObject_GetAttrString, object, name));
    if (!value) {
        interpreter_call(PyErr_Clear);
    }
    return value;
}

// Whether objects of `array`'s type are at least as large as the header read from them.
bool holds_header(PyObject* array) {
    Ref size = attribute_of(reinterpret_cast<PyObject*>(Py_TYPE(array)), "__basicsize__");
    if (!size) {
        return false;
    }
    const Py_ssize_t bytes = interpreter_call(PyLong_AsSsize_t, size.get());
    if (bytes == -1) {
        interpreter_call(PyErr_Clear);
        return false;
    }
    return static_cast<std::size_t>(bytes) >= sizeof(ArrayHeader);
}

// Pointers in the header are followed only once the plain fields and the dtype the array
// reports agree with the header, so a layout other than the expected one is refuted without
// reading through a stray pointer.
bool header_agrees(PyObject* array, const StridedElements& exported) {
    if (!holds_header(array)) {
        return false;
    }
    const auto header = header_of<ArrayHeader>(array);
    if (reinterpret_cast<const std::byte*>(header.data) != exported.first ||
        header.dimensions_count != 1) {
        return false;
    }
    const Ref dtype = attribute_of(array, "dtype");
    if (!dtype || dtype.get() != header.dtype) {
        return false;
    }
    const std::optional<StridedElements> read = elements_in_header(header);
    return read.has_value() && same_elements(*read, exported);
}

} // namespace

std::optional<StridedElements> numpy_header_elements(PyObject* array) noexcept {
    if (header_layout().load(std::memory_order_relaxed) != Layout::confirmed) {
        return std::nullopt;
    }
    return elements_in_header(header_of<ArrayHeader>(array));
}

void check_numpy_header(PyObject* array, const StridedElements& exported) {
    if (header_layout().load(std::memory_order_relaxed) != Layout::unchecked ||
        exported.format == ElementFormat::other) {
        return;
    }
    const Layout decided = header_agrees(array, exported) ? Layout::confirmed : Layout::refuted;
    header_layout().store(decided, std::memory_order_relaxed);
}

} // namespace tamblor
