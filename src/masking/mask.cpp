#include "masking/mask.hpp"

#include "masking/sensitive_set_cache.hpp"
#include "masking/walk.hpp"

namespace tamblor {

Result<Ref> mask_and_serialize(PyObject* data, const std::vector<std::string>& sensitive_keys) {
    SensitiveSetLease sensitive_set(sensitive_keys);
    return process_recursive(data, sensitive_set.get());
}

} // namespace tamblor
