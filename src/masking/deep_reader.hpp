// Reads a container or record that only a deep walk reads (the table in deep_shape.hpp), entry
// by entry or element by element, as Python code reading it would: each step may run Python
// code and raise.
#pragma once

#include "binding/error.hpp"
#include "masking/deep_shape.hpp"

#include <vector>

namespace tamblor {

class DeepReader {
  public:
    // What the copy is made into: a dict of entries, a list of elements, or a list of
    // [key, value] lists (a dict's items(), each value masked by its key).
    enum class Output { entries, elements, pairs };

    DeepReader() = default;

    // Begins reading `container` (borrowed), whose shape is not none.
    [[nodiscard]] static Result<DeepReader> open(PyObject* container, DeepShape shape);

    [[nodiscard]] Output output() const noexcept;
    // The next element, the next entry's key, or the next pair (a 2-tuple); an empty Ref at
    // the end.
    [[nodiscard]] Result<Ref> next();
    // True when the author of the record hid the value of the entry whose key next() gave last
    // (a field with repr=False): it is masked without being read.
    [[nodiscard]] bool hidden() const noexcept { return hidden_last_; }
    // The value of the entry whose key next() gave last. A mapping's and a record's attribute
    // are read only now, so a sensitive key's value is never read; the others were read with
    // their keys.
    [[nodiscard]] Result<Ref> value(PyObject* key);

  private:
    [[nodiscard]] static Result<DeepReader> open_record(PyObject* container, DeepKind kind);
    [[nodiscard]] static Result<DeepReader> open_pairs(PyObject* container, DeepKind kind);
    [[nodiscard]] Result<Ref> next_of_tuple(PyObject* tuple);
    [[nodiscard]] Result<Ref> next_of_iterator();
    [[nodiscard]] Result<Ref> next_of_record();
    [[nodiscard]] Result<Ref> next_of_pairs();

    DeepKind kind_ = DeepKind::none;
    Ref container_;
    Ref iterator_;             // the keys of a mapping, a named tuple's values, any other elements
    Ref fields_;               // a named tuple's `_fields`
    Ref names_;                // a record's field names, a list of str, read by attribute
    std::vector<bool> hidden_; // for each of names_, whether its author hid it
    Ref pairs_;                // a list of (key, value) tuples read after the names
    Py_ssize_t index_ = 0;
    bool hidden_last_ = false;
    bool reading_pairs_ = false;
    Ref pending_value_; // the value for the key just given, when it came with its key
};

} // namespace tamblor
