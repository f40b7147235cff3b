// The recursive walk that copies dicts and lists, masks sensitive values and turns every
// other leaf into text.
#pragma once

#include "binding/error.hpp"
#include "masking/mask_rules.hpp"

namespace tamblor {

// Walks `object` (borrowed). Needs the interpreter lock for its whole length.
[[nodiscard]] Result<Ref> process_recursive(PyObject* object, const MaskRules& rules);

} // namespace tamblor
