// Creating the module object once per interpreter, for the first interpreter only.
#pragma once

#include "binding/error.hpp"

namespace tamblor {

using ModuleBody = Status (*)(PyObject* module);

// The whole of the initialisation entry: claims the module for the calling interpreter,
// returns the module made earlier when there is one, otherwise creates it and runs `body`.
// A body that fails leaves no module behind, so a later import runs it again.
[[nodiscard]] Result<Ref> initialise_module(ModuleBody body);

} // namespace tamblor
