#include "masking/mask.hpp"

#include "masking/sensitive_set.hpp"
#include "masking/walk.hpp"

namespace tamblor {

Result<Ref> mask_and_serialize(PyObject* data, const std::vector<std::string>& sensitive_keys) {
    SensitiveSet sensitive_set(sensitive_keys);
    return process_recursive(data, sensitive_set);
}

} // namespace tamblor
