// The text that stands for a masked value.
#pragma once

#include "binding/ref.hpp"

namespace tamblor {

// A new str "[MASKED]": a fresh object each time, never one shared with another value of the
// copy. Needs the interpreter lock; fails only by a fault.
[[nodiscard]] Ref new_masked_text();

} // namespace tamblor
