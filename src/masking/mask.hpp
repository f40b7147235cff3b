// mask_and_serialize: a masked, log-safe copy of nested dicts and lists.
#pragma once

#include "binding/error.hpp"

#include <string>
#include <vector>

namespace tamblor {

// `sensitive_keys` are the converted texts; `data` is borrowed. Needs the interpreter lock.
[[nodiscard]] Result<Ref> mask_and_serialize(PyObject* data,
                                             const std::vector<std::string>& sensitive_keys);

} // namespace tamblor
