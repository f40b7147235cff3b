// mask_and_serialize, and the Masker's call: a masked, log-safe copy of nested data.
#pragma once

#include "binding/error.hpp"
#include "masking/mask_rules.hpp"

namespace tamblor {

// The copy of `data` (borrowed) by `rules`. Needs the interpreter lock.
[[nodiscard]] Result<Ref> mask(PyObject* data, const MaskRules& rules);

// mask_and_serialize's rules: its sensitive keys alone.
[[nodiscard]] inline Result<Ref> mask_and_serialize(PyObject* data,
                                                    const SensitiveSet& sensitive_set) {
    return mask(data, MaskRules(sensitive_set));
}

} // namespace tamblor
