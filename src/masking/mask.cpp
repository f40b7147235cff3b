#include "masking/mask.hpp"

#include "binding/must.hpp"
#include "masking/stack_guard.hpp"
#include "masking/walk.hpp"

namespace tamblor {

Result<Ref> mask(PyObject* data, const MaskRules& rules) {
    // The walk keeps its own levels on the heap, but a __str__ it calls may call this function
    // again, and each such nesting takes whole frames of ours and of the interpreter's from
    // the thread's stack: it stops here, as deep Python recursion would, before the stack ends.
    if (stack_nearly_exhausted()) {
        if (rules.options().deep) {
            return must_new_str("[TOO_DEEP]"); // a deep walk never raises for the data's shape
        }
        return PyError::lazy(PyExc_RecursionError,
                             "maximum recursion depth exceeded while masking nested data");
    }
    return masked_copy(data, rules);
}

} // namespace tamblor
