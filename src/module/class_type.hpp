// A class's type object, made once per process from a static description.
#pragma once

#include "binding/error.hpp"
#include "binding/process_cells.hpp"

#include <span>
#include <string>
#include <string_view>

namespace tamblor {

struct ClassDescription {
    std::string_view name;           // also the class's __qualname__
    std::string_view text_signature; // e.g. "(callback, batch_threshold, flush_interval_ms)"
    std::string_view doc;            // what help() shows after the signature
    int basic_size;
    newfunc construct;    // Py_tp_new
    destructor destroy;   // Py_tp_dealloc, the non-collected form
    PyMethodDef* methods; // Py_tp_methods, null-terminated; none when null
    // The class's __module__; a class that names none is in builtins.
    std::string_view module_name = "builtins";
    // Flags beyond the defaults, such as Py_TPFLAGS_IMMUTABLETYPE.
    unsigned long flags = 0;
    // Any further slots (a call, a repr, getters, members).
    std::span<const PyType_Slot> more_slots = {};
};

class ClassType {
  public:
    explicit constexpr ClassType(const ClassDescription& description) noexcept
        : description_(description) {}

    // The type object (borrowed), made on first use.
    [[nodiscard]] Result<PyObject*> get();
    // The same for a method's receiver check: a failed creation is printed and becomes the
    // "failed to create type object" fault. After a successful import it never fails. Every
    // method call reads it, so the made type is one load here, without a call or a result.
    [[nodiscard]] PyObject* get_or_fault() {
        if (PyObject* type = type_cell_.get()) {
            return type;
        }
        return make_or_fault();
    }
    [[nodiscard]] std::string_view name() const noexcept { return description_.name; }

  private:
    [[nodiscard]] Result<Ref> make();
    [[nodiscard]] PyObject* make_or_fault();

    const ClassDescription& description_;
    ObjectCell type_cell_;
};

// Makes the type if needed and adds it to the module under its name; a failed creation is
// the RuntimeError "An error occurred while initializing class ..." with the cause attached.
[[nodiscard]] Status add_class(PyObject* module, ClassType& type);

} // namespace tamblor
