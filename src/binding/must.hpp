// Interpreter calls that must not fail: making a str, list, dict, tuple or float, reading None,
// interning the attribute names the module looks up.
//
// They fail only when the interpreter is out of memory, and no caller could do anything useful
// with that, so a failure prints the pending exception and becomes an internal fault.
#pragma once

#include "binding/process_cells.hpp"
#include "binding/ref.hpp"

#include <source_location>
#include <string_view>

namespace tamblor {

// Adopts the new reference `object`; a null one is the "Python API call failed" fault.
[[nodiscard]] Ref must(PyObject* object,
                       std::source_location where = std::source_location::current());

[[nodiscard]] Ref must_new_str(std::string_view utf8,
                               std::source_location where = std::source_location::current());
[[nodiscard]] Ref must_new_list(Py_ssize_t length,
                                std::source_location where = std::source_location::current());
[[nodiscard]] Ref must_new_dict(std::source_location where = std::source_location::current());
[[nodiscard]] Ref must_new_tuple(Py_ssize_t length,
                                 std::source_location where = std::source_location::current());
[[nodiscard]] Ref must_new_float(double value,
                                 std::source_location where = std::source_location::current());
[[nodiscard]] Ref must_none(std::source_location where = std::source_location::current());

// `text` interned into `cell` on first use (the cell keeps it for the process), borrowed.
PyObject* interned_text(ObjectCell& cell, const char* text);

// Attribute names interned once per process, borrowed.
PyObject* interned_all();  // "__all__"
PyObject* interned_name(); // "__name__"

} // namespace tamblor
