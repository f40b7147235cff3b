// mask_and_serialize: a masked, log-safe copy of nested dicts and lists.
#pragma once

#include "binding/error.hpp"
#include "masking/sensitive_set.hpp"

namespace tamblor {

// `data` is borrowed. Needs the interpreter lock.
[[nodiscard]] Result<Ref> mask_and_serialize(PyObject* data, const SensitiveSet& sensitive_set);

} // namespace tamblor
