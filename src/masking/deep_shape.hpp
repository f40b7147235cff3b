// What a deep walk reads a value as, although mask_and_serialize turns it into text: the
// table, checked in this order.
//
//   named tuple          a tuple subclass with a `_fields` tuple           a dict of its fields
//   dataclass instance   `__dataclass_fields__` on its type                a dict of its fields
//   Mapping              isinstance of collections.abc.Mapping             a dict of keys()
//   Sequence             a tuple, or isinstance of collections.abc.Sequence but no str,
//                        bytes, bytearray, memoryview or range             a list
//   set                  a set or frozenset                                a list
//   pydantic model       `__pydantic_fields__` on its type                 a dict of its fields,
//                                                                          then its extra ones
//   attrs instance       `__attrs_attrs__` on its type                     a dict of its fields
//   msgspec Struct       `__struct_fields__` on its type                   a dict of its fields
//   namespace            exactly types.SimpleNamespace or argparse.Namespace   a dict of vars()
//   exception            a BaseException                                   {"type", "args"}
//   item record          an email.message.Message, a class named werkzeug's Headers in the
//                        MRO, or an instance of the Masker's item_types     a dict of items()
//   dict view            keys() and values() of a dict                     a list
//                        items() of a dict                                 a list of [key, value]
//
// No record is a class itself. The third-party kinds are recognised by attributes and names
// alone: nothing is imported for them.
#pragma once

#include "binding/error.hpp"
#include "binding/process_cells.hpp"
#include "masking/kind_cache.hpp"
#include "masking/mask_rules.hpp"

namespace tamblor {

struct DeepShape {
    DeepKind kind = DeepKind::none;
    Ref fields; // a named tuple's `_fields`
};

// Imports what the table tests against, so that the first deep walk runs no import. Fails with
// the import's exception.
[[nodiscard]] Status prepare_deep_shapes();

// The row of the table above that `object` (borrowed) falls in, with the item types of
// `rules`. The tests may run Python code (isinstance against an abstract class, a type's
// attributes); an exception from any test is returned, and the value then cannot be read.
[[nodiscard]] Result<DeepShape> deep_shape_of(PyObject* object, const MaskRules& rules);

// The interned name `text`, made on first use and kept for the process.
[[nodiscard]] PyObject* interned_name(ObjectCell& cell, const char* text);

// True when `object` has the attribute `name`, read into `found`; an exception other than
// AttributeError is the failure.
[[nodiscard]] Result<bool> optional_attribute(PyObject* object, PyObject* name, Ref& found);

} // namespace tamblor
