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
    // Word by word; the last word overlaps the one before it, which lower-casing twice leaves
    // as it was. A text shorter than eight bytes is taken as two overlapping half words.
    auto lower_word_at = [lowered]<class Word>(std::size_t at, Word) {
        auto word = static_cast<Word>(ascii_lower_word(detail::load_word<Word>(lowered + at)));
        std::memcpy(lowered + at, &word, sizeof word);
    };
    if (size < 4) {
        for (std::size_t at = 0; at < size; ++at) {
            lowered[at] = ascii_lower(lowered[at]);
        }
        return;
    }
    if (size < 8) {
        lower_word_at(0, std::uint32_t{});
        lower_word_at(size - 4, std::uint32_t{});
        return;
    }
    for (std::size_t at = 0; at + 8 <= size; at += 8) {
        lower_word_at(at, std::uint64_t{});
    }
    lower_word_at(size - 8, std::uint64_t{});
}

} // namespace tamblor
