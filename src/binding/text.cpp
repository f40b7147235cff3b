/*
 * Turns str objects into UTF-8 text fit for a message, whatever they hold. The interpreter's own
 * UTF-8 form is viewed when it exists; a str with lone surrogates has none, so it is encoded with
 * "surrogatepass" and those bytes go through the replacing decoder into the caller's storage. The
 * owning `lossy_text` and `qualified_name` are built on that one path.
 */
#include "binding/text.hpp"

#include "binding/fault.hpp"
#include "binding/must.hpp"

#include <utility>

namespace tamblor {
namespace {

// Length of the well-formed sequence that starts with `lead`, and the range of its second byte
// (the table of well-formed UTF-8 byte sequences); 0 for a byte that cannot start one.
struct LeadByte {
    int length;
    unsigned char second_low;
    unsigned char second_high;
};

// E0 and ED are tested before the range E1 to EF, which contains ED. Their narrower second bytes
// shut out overlong forms and surrogates.
LeadByte classify(unsigned char lead) {
    if (lead < 0x80) return {1, 0, 0};
    if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
    if (lead == 0xE0) return {3, 0xA0, 0xBF};
    if (lead == 0xED) return {3, 0x80, 0x9F};
    if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
    if (lead == 0xF0) return {4, 0x90, 0xBF};
    if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
    if (lead == 0xF4) return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

constexpr std::string_view replacement = "\xEF\xBF\xBD";

} // namespace

void decode_utf8_replacing(std::string_view bytes, std::string& out) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        auto lead = static_cast<unsigned char>(bytes[at]);
        LeadByte kind = classify(lead);
        if (kind.length == 0) {
            out += replacement;
            ++at;
            continue;
        }
        // Take continuation bytes while they fit; the first misfit ends the maximal subpart.
        std::size_t taken = 1;
        while (std::cmp_less(taken, kind.length) && at + taken < bytes.size()) {
            auto next = static_cast<unsigned char>(bytes[at + taken]);
            unsigned char low = taken == 1 ? kind.second_low : 0x80;
            unsigned char high = taken == 1 ? kind.second_high : 0xBF;
            if (next < low || next > high) {
                break;
            }
            ++taken;
        }
        if (std::cmp_equal(taken, kind.length)) {
            out.append(bytes.substr(at, taken));
        } else {
            // The surrogate bytes ED A0 80 give three replacements: A0 is above 9F, so ED is taken
            // alone, then A0 and 80 each fail as a lead.
            out += replacement;
        }
        at += taken;
    }
}

std::string_view lossy_text(PyObject* str, std::string& storage) {
    Py_ssize_t size = 0;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(str, &size)) {
        return {utf8, static_cast<std::size_t>(size)};
    }
    // The failed encoding left an exception pending, which must be gone before the next API call.
    interpreter_call(PyErr_Clear);
    Ref bytes = must(PyUnicode_AsEncodedString(str, "utf-8", "surrogatepass"));
    char* data = nullptr;
    Py_ssize_t length = 0;
    if (PyBytes_AsStringAndSize(bytes.get(), &data, &length) != 0) {
        interpreter_call(PyErr_Print);
        raise_fault("Python API call failed");
    }
    storage.clear();
    decode_utf8_replacing({data, static_cast<std::size_t>(length)}, storage);
    return storage;
}

std::string lossy_text(PyObject* str) {
    std::string storage;
    std::string_view text = lossy_text(str, storage);
    // Text found in `storage` is moved out; a view into the str is copied, since the str may die
    // first.
    return text.data() == storage.data() ? std::move(storage) : std::string(text);
}

std::optional<std::string> qualified_name(PyObject* type) {
    PyObject* name = PyType_GetQualName(reinterpret_cast<PyTypeObject*>(type));
    if (name == nullptr) {
        interpreter_call(PyErr_Clear);
        return std::nullopt;
    }
    Ref owned = Ref::steal(name);
    return lossy_text(owned.get());
}

} // namespace tamblor
