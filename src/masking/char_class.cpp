#include "masking/char_class.hpp"

#include "binding/fault.hpp"
#include "binding/must.hpp"
#include "binding/process_cells.hpp"

#include <array>

namespace tamblor {
namespace {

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

CharClass class_of(char32_t code_point) {
    if (code_point < 128) {
        return ascii_class(static_cast<unsigned char>(code_point));
    }
    Remembered& slot = remembered[code_point % remembered.size()];
    if (slot.code_point != code_point) {
        slot = Remembered{code_point, ask_interpreter(code_point)};
    }
    return slot.answer;
}

} // namespace tamblor
