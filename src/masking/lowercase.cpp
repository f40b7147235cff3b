/*
 * Lower-cases text by two paths: ASCII is copied and changed in place, anything else goes through
 * a Python str and str.lower. The result is appended, so what `out` already holds stays.
 */
#include "masking/lowercase.hpp"

#include "binding/fault.hpp"
#include "binding/must.hpp"
#include "binding/process_cells.hpp"
#include "binding/text.hpp"

namespace tamblor {

namespace {

PyObject* str_lower() {
    static ObjectCell cell;
    return cell.get_or_make([] {
        return must(interpreter_call(PyObject_GetAttrString,
                                     reinterpret_cast<PyObject*>(&PyUnicode_Type), "lower"));
    });
}

void append_unicode_lowercase(std::string_view text, std::string& out) {
    Ref original = must_new_str(text);
    Ref lowered = Ref::steal(call_one_arg(str_lower(), original.get()));
    if (!lowered) {
        // No error can be returned from here, so the exception is printed and becomes a fault.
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
    // Kept as an offset, because append may move the buffer.
    std::size_t start = out.size();
    out.append(text);
    lower_ascii_in_place(out.data() + start, text.size());
}

} // namespace tamblor
