// Vector.stack(vectors): a batch's vectors as one read-only float32 matrix, for the sink that
// hands a vector store its rows. Rows that already lie side by side, one after another, are
// viewed where they are; any others are copied once.
#pragma once

#include "binding/error.hpp"

namespace tamblor {

// A read-only memoryview of format "f" and shape (rows, length), C-contiguous. Needs the lock.
[[nodiscard]] Result<Ref> stack_vectors(PyObject* vectors);

} // namespace tamblor
