// The walk that copies dicts and lists, masks sensitive values and turns every other leaf
// into text. It keeps its levels on the heap, so nesting costs no stack.
#pragma once

#include "binding/error.hpp"
#include "masking/mask_rules.hpp"

namespace tamblor {

// Walks `object` (borrowed). Needs the interpreter lock for its whole length.
[[nodiscard]] Result<Ref> masked_copy(PyObject* object, const MaskRules& rules);

// Whether a walk by `rules` reads `value` (borrowed) as a container or record, rather than
// keeping it or turning it into text: what a caller that masks only such values (a logging
// filter leaving scalars to their format) asks. True as well when the test of a deep kind
// raises, since the copy is then the unreadable text, never the value's own. The test may run
// Python code (isinstance against collections.abc); an internal fault still raises. Needs the
// interpreter lock.
[[nodiscard]] bool walks(PyObject* value, const MaskRules& rules);

} // namespace tamblor
