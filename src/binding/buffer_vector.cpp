#include "binding/buffer_vector.hpp"

#include "binding/float_copy.hpp"
#include "binding/numpy_header.hpp"
#include "binding/process_cells.hpp"
#include "binding/ref.hpp"
#include "binding/strided_elements.hpp"

#include <cstddef>
#include <cstring>
#include <iterator>
#include <type_traits>

namespace tamblor {
namespace {

enum class Exporter { none, numpy, other };

// The exporters besides memoryview, by the name `type.__module__ + "." + __qualname__`
// gives, and which of them has its own reader. No module is imported for this: a type is
// recognised when an object of it arrives.
struct NamedExporter {
    const char* name;
    Exporter exporter;
};
constexpr NamedExporter named_exporters[] = {
    {"array.array", Exporter::other},
    {"numpy.ndarray", Exporter::numpy},
    {"tamblor_core.Vector", Exporter::other},
};

// Each named exporter's type once it has been recognised. A cell holds a reference, so no
// other type can ever come to live at the address it compares against.
ObjectCell& recognised(std::size_t which) {
    static ObjectCell cells[std::size(named_exporters)];
    return cells[which];
}

// A class defined in Python is never immutable, so neither a subclass of the exporters nor a
// class that merely calls itself numpy.ndarray gets past the first test; the name then tells
// the two apart from every other native type. Reading a native type's name runs no Python code.
Exporter recognise_by_name(PyTypeObject* type) {
    if ((PyType_GetFlags(type) & Py_TPFLAGS_IMMUTABLETYPE) == 0) {
        return Exporter::none;
    }
    Ref name = Ref::steal(PyType_GetFullyQualifiedName(type));
    if (!name) {
        interpreter_call(PyErr_Clear);
        return Exporter::none;
    }
    for (std::size_t which = 0; which < std::size(named_exporters); ++which) {
        if (PyUnicode_EqualToUTF8(name.get(), named_exporters[which].name) != 0) {
            (void)recognised(which).set(Ref::borrow(reinterpret_cast<PyObject*>(type)));
            return named_exporters[which].exporter;
        }
    }
    return Exporter::none;
}

// Exactly memoryview, array.array, numpy.ndarray or Vector: types whose length, items and
// buffer are all computed in native code.
Exporter native_exporter(PyTypeObject* type) {
    if (type == &PyMemoryView_Type) {
        return Exporter::other;
    }
    for (std::size_t which = 0; which < std::size(named_exporters); ++which) {
        if (recognised(which).get() == reinterpret_cast<PyObject*>(type)) {
            return named_exporters[which].exporter;
        }
    }
    return recognise_by_name(type);
}

// A buffer exported by an object, held for as long as this lives. The exporters read here run
// no Python code for their buffer, and the caller's reference keeps the exporter alive across
// the release; the calls are guarded all the same, as every hand-over to the interpreter is,
// so neither end is noexcept.
class ExportedBuffer {
  public:
    // Asks for a read-only view with its shape, strides and format. When the object refuses,
    // the holder stays empty and the object's exception is cleared.
    explicit ExportedBuffer(PyObject* exporter)
        : held_(interpreter_call(PyObject_GetBuffer, exporter, &view_, PyBUF_RECORDS_RO) == 0) {
        if (!held_) {
            interpreter_call(PyErr_Clear);
        }
    }
    ExportedBuffer(const ExportedBuffer&) = delete;
    ExportedBuffer& operator=(const ExportedBuffer&) = delete;
    // NOLINTNEXTLINE(bugprone-unsafe-to-allow-exceptions): a forced unwind must pass.
    ~ExportedBuffer() noexcept(false) {
        if (held_) {
            interpreter_call(PyBuffer_Release, &view_);
        }
    }

    // Null when the object refused.
    [[nodiscard]] const Py_buffer* view() const noexcept { return held_ ? &view_ : nullptr; }

  private:
    Py_buffer view_{}; // declared first: the constructor fills it before held_ is set
    bool held_;
};

ElementFormat format_of(const Py_buffer& view) noexcept {
    if (std::strcmp(view.format, "f") == 0 && view.itemsize == sizeof(float)) {
        return ElementFormat::float32;
    }
    if (std::strcmp(view.format, "d") == 0 && view.itemsize == sizeof(double)) {
        return ElementFormat::float64;
    }
    return ElementFormat::other;
}

// The elements of an exported buffer, when it is one-dimensional floats or doubles.
std::optional<StridedElements> elements_of(const Py_buffer& view) noexcept {
    if (view.ndim != 1 || view.format == nullptr || view.shape == nullptr ||
        view.strides == nullptr || view.suboffsets != nullptr) {
        return std::nullopt;
    }
    const ElementFormat format = format_of(view);
    if (format == ElementFormat::other) {
        return std::nullopt;
    }
    return StridedElements{static_cast<const std::byte*>(view.buf),
                           static_cast<std::size_t>(view.shape[0]), view.strides[0], format};
}

// Walks strided elements, reading each as its narrowed value. Building the vector from a pair
// of these fills it in one pass.
template <class Element> class NarrowingReader {
  public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = float;
    using difference_type = std::ptrdiff_t;
    using pointer = const float*;
    using reference = float;

    NarrowingReader() = default;
    NarrowingReader(const std::byte* at, Py_ssize_t stride) noexcept : at_(at), stride_(stride) {}

    float operator*() const noexcept { return as_stored(element_at<Element>(at_)); }
    NarrowingReader& operator++() noexcept {
        at_ += stride_;
        return *this;
    }
    NarrowingReader operator++(int) noexcept {
        NarrowingReader before = *this;
        ++*this;
        return before;
    }
    bool operator==(const NarrowingReader& other) const noexcept { return at_ == other.at_; }

  private:
    const std::byte* at_ = nullptr;
    Py_ssize_t stride_ = 0;
};

template <class Element>
FloatStorage narrowed_with_stride(const std::byte* first, std::size_t count, Py_ssize_t stride) {
    // A stride of 0 (one element repeated) never reaches the end by address, so the
    // general walk counts its elements instead.
    using Reader = NarrowingReader<Element>;
    if (stride == 0) {
        return FloatStorage(count, *Reader(first, stride));
    }
    const Reader begin(first, stride);
    const Reader end(first + static_cast<Py_ssize_t>(count) * stride, stride);
    return FloatStorage(begin, end);
}

// Contiguous elements are copied by a loop in vector instructions into storage made at its
// size.
template <class Element>
FloatStorage narrowed_contiguous(const std::byte* first, std::size_t count) {
    FloatStorage out(count);
    if constexpr (std::is_same_v<Element, float>) {
        copy_float_run(first, count, out.data());
    } else {
        narrow_double_run(first, count, out.data());
    }
    return out;
}

template <class Element> FloatStorage narrowed(const StridedElements& elements) {
    constexpr auto contiguous = static_cast<Py_ssize_t>(sizeof(Element));
    if (elements.stride == contiguous) {
        return narrowed_contiguous<Element>(elements.first, elements.count);
    }
    return narrowed_with_stride<Element>(elements.first, elements.count,
                                         elements.stride); // perhaps backwards
}

std::optional<FloatStorage> narrowed(const StridedElements& elements) {
    switch (elements.format) {
    case ElementFormat::float32:
        return narrowed<float>(elements);
    case ElementFormat::float64:
        return narrowed<double>(elements);
    case ElementFormat::other:
        break;
    }
    return std::nullopt;
}

std::optional<FloatStorage> narrowed_export(PyObject* object, Exporter exporter) {
    const ExportedBuffer buffer(object);
    const Py_buffer* view = buffer.view();
    if (view == nullptr) {
        return std::nullopt;
    }
    const std::optional<StridedElements> elements = elements_of(*view);
    if (!elements) {
        return std::nullopt;
    }
    if (exporter == Exporter::numpy) {
        check_numpy_header(object, *elements);
    }
    return narrowed(*elements);
}

} // namespace

std::optional<FloatStorage> read_buffer_vector(PyObject* object) {
    const Exporter exporter = native_exporter(Py_TYPE(object));
    if (exporter == Exporter::none) {
        return std::nullopt;
    }
    if (exporter == Exporter::numpy) {
        if (std::optional<StridedElements> elements = numpy_header_elements(object)) {
            return narrowed(*elements);
        }
    }
    return narrowed_export(object, exporter);
}

} // namespace tamblor
