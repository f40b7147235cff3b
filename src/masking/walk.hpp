// The walk that copies dicts and lists, masks sensitive values and turns every other leaf
// into text. It keeps its levels on the heap, so nesting costs no stack.
#pragma once

#include "binding/error.hpp"
#include "masking/mask_rules.hpp"

namespace tamblor {

// Walks `object` (borrowed). Needs the interpreter lock for its whole length.
[[nodiscard]] Result<Ref> masked_copy(PyObject* object, const MaskRules& rules);

} // namespace tamblor
