// The sensitive_keys argument, converted straight into the set of its lower-cased texts.
#pragma once

#include "binding/error.hpp"
#include "masking/sensitive_set.hpp"

namespace tamblor {

// The text-list conversion of `keys` (borrowed), made into a SensitiveSet. A TypeError it
// fails with is not yet reworded with the parameter's name.
[[nodiscard]] Result<SensitiveSet> convert_sensitive_keys(PyObject* keys);

} // namespace tamblor
