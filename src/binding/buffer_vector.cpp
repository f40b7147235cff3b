#include "binding/buffer_vector.hpp"

#include "binding/process_cells.hpp"
#include "binding/ref.hpp"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>

namespace tamblor {
namespace {

// The exporters besides memoryview, by the name `type.__module__ + "." + __qualname__`
// gives. No module is imported for this: a type is recognised when an object of it
// arrives.
constexpr const char* named_exporters[] = {"array.array", "numpy.ndarray", "tamblor_core.Vector"};

// Each named exporter's type once it has been recognised. A cell holds a reference, so no
// other type can ever come to live at the address it compares against.
ObjectCell& recognised(std::size_t which) {
    static ObjectCell cells[std::size(named_exporters)];
    return cells[which];
}

// A class defined in Python is never immutable, so neither a subclass of the exporters nor a
// class that merely calls itself numpy.ndarray gets past the first test; the name then tells
// the two apart from every other native type. Reading a native type's name runs no Python code.
bool recognise_by_name(PyTypeObject* type) {
    if ((PyType_GetFlags(type) & Py_TPFLAGS_IMMUTABLETYPE) == 0) {
        return false;
    }
    Ref name = Ref::steal(PyType_GetFullyQualifiedName(type));
    if (!name) {
        interpreter_call(PyErr_Clear);
        return false;
    }
    for (std::size_t which = 0; which < std::size(named_exporters); ++which) {
        if (PyUnicode_EqualToUTF8(name.get(), named_exporters[which]) != 0) {
            (void)recognised(which).set(Ref::borrow(reinterpret_cast<PyObject*>(type)));
            return true;
        }
    }
    return false;
}

// Exactly memoryview, array.array or numpy.ndarray: types whose length, items and buffer are
// all computed in native code.
bool has_native_buffer(PyTypeObject* type) {
    if (type == &PyMemoryView_Type) {
        return true;
    }
    for (std::size_t which = 0; which < std::size(named_exporters); ++which) {
        if (recognised(which).get() == reinterpret_cast<PyObject*>(type)) {
            return true;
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

enum class ElementFormat { float32, float64, other };

ElementFormat element_format(const Py_buffer& view) noexcept {
    if (view.ndim != 1 || view.format == nullptr || view.shape == nullptr ||
        view.strides == nullptr || view.suboffsets != nullptr) {
        return ElementFormat::other;
    }
    if (std::strcmp(view.format, "f") == 0 && view.itemsize == sizeof(float)) {
        return ElementFormat::float32;
    }
    if (std::strcmp(view.format, "d") == 0 && view.itemsize == sizeof(double)) {
        return ElementFormat::float64;
    }
    return ElementFormat::other;
}

// The element path widens a float to a double and narrows it back. Every number comes back
// unchanged; a signalling NaN comes back quiet, with its sign and payload. A compiler folds
// that round trip away, so the quieting is done on the bits.
float as_stored(float value) noexcept {
    constexpr std::uint32_t magnitude_mask = 0x7fffffffU;
    constexpr std::uint32_t infinity_bits = 0x7f800000U;
    constexpr std::uint32_t quiet_bit = 0x00400000U;
    // Without a branch, so that the copy of a whole buffer runs in vector instructions.
    const auto bits = std::bit_cast<std::uint32_t>(value);
    const std::uint32_t is_nan = (bits & magnitude_mask) > infinity_bits ? 1U : 0U;
    return std::bit_cast<float>(bits | (is_nan * quiet_bit));
}

// The element path's own narrowing: round to nearest, magnitudes beyond the range become
// infinities, NaN stays NaN.
float as_stored(double value) noexcept { return static_cast<float>(value); }

// Buffers need not be aligned (a numpy view at an odd offset), so elements are copied out.
template <class Element> Element element_at(const std::byte* address) noexcept {
    Element value;
    std::memcpy(&value, address, sizeof value);
    return value;
}

// Walks a buffer's elements, reading each as its narrowed value. Building the vector from a
// pair of these fills it in one pass: a vector made at its size first would clear its memory
// only to overwrite it. `known_stride` is the distance of two elements in bytes when it is known at
// compile time (contiguous elements, which the compiler then converts with vector
// instructions), 0 when it is the buffer's own.
template <class Element, Py_ssize_t known_stride> class NarrowingReader {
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
        at_ += step();
        return *this;
    }
    NarrowingReader operator++(int) noexcept {
        NarrowingReader before = *this;
        ++*this;
        return before;
    }
    bool operator==(const NarrowingReader& other) const noexcept { return at_ == other.at_; }

  private:
    Py_ssize_t step() const noexcept { return known_stride != 0 ? known_stride : stride_; }

    const std::byte* at_ = nullptr;
    Py_ssize_t stride_ = 0;
};

template <class Element, Py_ssize_t known_stride>
FloatStorage narrowed_with_stride(const std::byte* first, std::size_t count, Py_ssize_t stride) {
    // A stride of 0 (one element repeated) never reaches the end by address, so the
    // general walk counts its elements instead.
    using Reader = NarrowingReader<Element, known_stride>;
    if (stride == 0) {
        return FloatStorage(count, *Reader(first, stride));
    }
    const Reader begin(first, stride);
    const Reader end(first + static_cast<Py_ssize_t>(count) * stride, stride);
    return FloatStorage(begin, end);
}

template <class Element> FloatStorage narrowed(const Py_buffer& view) {
    const auto count = static_cast<std::size_t>(view.shape[0]);
    const Py_ssize_t stride = view.strides[0];
    const auto* first = static_cast<const std::byte*>(view.buf);
    constexpr auto contiguous = static_cast<Py_ssize_t>(sizeof(Element));
    if (stride == contiguous) {
        return narrowed_with_stride<Element, contiguous>(first, count, stride);
    }
    return narrowed_with_stride<Element, 0>(first, count, stride); // perhaps backwards
}

} // namespace

std::optional<FloatStorage> read_buffer_vector(PyObject* object) {
    if (!has_native_buffer(Py_TYPE(object))) {
        return std::nullopt;
    }
    const ExportedBuffer buffer(object);
    const Py_buffer* view = buffer.view();
    if (view == nullptr) {
        return std::nullopt;
    }
    switch (element_format(*view)) {
    case ElementFormat::float32:
        return narrowed<float>(*view);
    case ElementFormat::float64:
        return narrowed<double>(*view);
    case ElementFormat::other:
        break;
    }
    return std::nullopt;
}

} // namespace tamblor
