// mask_and_serialize's last compiled set of sensitive keys, reused while a caller passes the
// same keys again.
//
// Most callers pass one list of keys, made once, on every call; building its set anew costs
// more than masking a small payload, and grows with the keys. The set is kept while
// `sensitive_keys` is an exact list or tuple holding the very same exact-str objects in the
// same order: one identity test an element, and no Python code runs for it. The cache holds
// strong references to the objects it compares, so none of them can be freed and its address
// taken by another; the set is shared-owned, so a nested call (a __str__) or another thread
// that replaces the cache cannot free a set that a running call still reads.
#pragma once

#include "binding/error.hpp"
#include "masking/sensitive_set.hpp"

#include <memory>

namespace tamblor {

// The set of `keys` (borrowed), from the cache or converted as convert_sensitive_keys does,
// with the same errors (not yet reworded). Needs the interpreter lock.
[[nodiscard]] Result<std::shared_ptr<const SensitiveSet>> cached_sensitive_set(PyObject* keys);

} // namespace tamblor
