#include "masking/lowercase.hpp"

#include "binding/fault.hpp"
#include "binding/must.hpp"
#include "binding/once_cell.hpp"
#include "binding/text.hpp"

namespace tamblor {

namespace {

PyObject* str_lower() {
    static ObjectCell cell;
    if (PyObject* method = cell.get()) {
        return method;
    }
    return cell.set(must(interpreter_call(PyObject_GetAttrString,
                                          reinterpret_cast<PyObject*>(&PyUnicode_Type), "lower")));
}

void append_unicode_lowercase(std::string_view text, std::string& out) {
    Ref original = must_new_str(text);
    Ref lowered = Ref::steal(call_one_arg(str_lower(), original.get()));
    if (!lowered) {
        interpreter_call(PyErr_Print);
        raise_fault("Python API call failed");
    }
    std::string storage;
    out += lossy_text(lowered.get(), storage);
}

} // namespace

void append_lowercase(std::string_view text, std::string& out) {
    if (!is_ascii(text)) {
        append_unicode_lowercase(text, out);
        return;
    }
    std::size_t start = out.size();
    out.append(text);
    char* lowered = out.data() + start;
    std::size_t size = text.size();
    if (size < 8) {
        for (std::size_t at = 0; at < size; ++at) {
            lowered[at] = ascii_lower(lowered[at]);
        }
        return;
    }
    // Word by word; the last word overlaps the one before it, which lower-casing twice leaves
    // as it was.
    auto lower_word_at = [lowered](std::size_t at) {
        std::uint64_t word = ascii_lower_word(detail::load_word<std::uint64_t>(lowered + at));
        std::memcpy(lowered + at, &word, sizeof word);
    };
    for (std::size_t at = 0; at + 8 <= size; at += 8) {
        lower_word_at(at);
    }
    lower_word_at(size - 8);
}

} // namespace tamblor
