#include "masking/char_class.hpp"

#include "binding/fault.hpp"
#include "binding/must.hpp"
#include "binding/process_cells.hpp"

#include <array>

namespace tamblor {
namespace {

constexpr std::array<CharClass, 128> make_ascii_table() {
    std::array<CharClass, 128> table{};
    for (unsigned c = 0; c < 128; ++c) {
        bool upper = c >= 'A' && c <= 'Z';
        bool lower = c >= 'a' && c <= 'z';
        bool digit = c >= '0' && c <= '9';
        // str.isspace: the ASCII whitespace and the four separators 0x1C to 0x1F.
        bool space = c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
        table[c] = CharClass{upper || lower || digit, upper || lower, upper, lower, space};
    }
    return table;
}

constexpr std::array<CharClass, 128> ascii_table = make_ascii_table();

// The methods asked, in the order of CharClass's members.
constexpr std::array<const char*, 5> method_names = {"isalnum", "isalpha", "isupper", "islower",
                                                     "isspace"};

PyObject* str_method(std::size_t index) {
    static std::array<ObjectCell, method_names.size()> cells;
    return cells[index].get_or_make([index] {
        return must(interpreter_call(PyObject_GetAttrString,
                                     reinterpret_cast<PyObject*>(&PyUnicode_Type),
                                     method_names[index]));
    });
}

CharClass ask_interpreter(char32_t code_point) {
    Ref character = must(PyUnicode_FromOrdinal(static_cast<int>(code_point)));
    std::array<bool, method_names.size()> answers{};
    for (std::size_t index = 0; index < method_names.size(); ++index) {
        Ref answer = Ref::steal(call_one_arg(str_method(index), character.get()));
        if (!answer) {
            interpreter_call(PyErr_Print);
            raise_fault("Python API call failed");
        }
        answers[index] = answer.get() == Py_GetConstantBorrowed(Py_CONSTANT_TRUE);
    }
    return CharClass{answers[0], answers[1], answers[2], answers[3], answers[4]};
}

// Recent answers, a direct-mapped table read and written only under the interpreter lock (the
// module's thread-local storage must stay small): a text in one script asks the same few
// characters again and again.
struct Remembered {
    char32_t code_point = 0; // 0 is ASCII, so never a remembered character
    CharClass answer;
};
std::array<Remembered, 256> remembered;

} // namespace

CharClass ascii_class(unsigned char c) noexcept { return c < 128 ? ascii_table[c] : CharClass{}; }

CharClass class_of(char32_t code_point) {
    if (code_point < 128) {
        return ascii_table[code_point];
    }
    Remembered& slot = remembered[code_point % remembered.size()];
    if (slot.code_point != code_point) {
        slot = Remembered{code_point, ask_interpreter(code_point)};
    }
    return slot.answer;
}

} // namespace tamblor
