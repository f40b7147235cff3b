// The containers that a deep walk reads although mask_and_serialize turns them into text,
// checked in this order: a named tuple (a tuple subclass with a `_fields` tuple), a dataclass
// instance (`__dataclass_fields__` on its type), any other collections.abc.Mapping, a tuple or
// any other collections.abc.Sequence but str, bytes, bytearray, memoryview and range, and a
// set or frozenset. The first three are copied as dicts, the others as lists.
#pragma once

#include "binding/error.hpp"
#include "masking/kind_cache.hpp"

namespace tamblor {

struct DeepShape {
    DeepKind kind = DeepKind::none;
    Ref fields; // a named tuple's `_fields`
};

// Imports what the table tests against, so that the first deep walk runs no import. Fails with
// the import's exception.
[[nodiscard]] Status prepare_deep_shapes();

// The row of the table above that `object` (borrowed) falls in. The isinstance tests may run
// Python code; an exception from any test is returned, and the value then cannot be read.
[[nodiscard]] Result<DeepShape> deep_shape_of(PyObject* object);

// Reads one such container, entry by entry or element by element, as Python code reading it
// would: each step may run Python code and raise.
class DeepReader {
  public:
    DeepReader() = default;

    // Begins reading `container` (borrowed), whose shape is not none.
    [[nodiscard]] static Result<DeepReader> open(PyObject* container, DeepShape shape);

    // True when the copy is a dict: the reader yields keys, and the value of each on demand.
    [[nodiscard]] bool yields_entries() const noexcept;
    // The next element, or the next entry's key; an empty Ref at the end.
    [[nodiscard]] Result<Ref> next();
    // The value of the entry whose key next() gave last. A mapping's and a dataclass's is read
    // only now, so a sensitive key's value is never read; a named tuple's was read with its key.
    [[nodiscard]] Result<Ref> value(PyObject* key);

  private:
    [[nodiscard]] Result<Ref> next_of_tuple(PyObject* tuple);
    [[nodiscard]] Result<Ref> next_of_iterator();

    DeepKind kind_ = DeepKind::none;
    Ref container_;
    Ref iterator_; // the keys of a mapping, a named tuple's values, any other elements
    Ref fields_;   // a named tuple's `_fields`, a dataclass's fields() tuple
    Py_ssize_t index_ = 0;
    Ref pending_value_; // a named tuple's value for the key just given
};

} // namespace tamblor
