#include "binding/memory_error.hpp"

namespace tamblor {
namespace {

// Read by operator new right after the heap refused it: a plain flag, so the read itself
// cannot need memory once this thread has set it.
thread_local bool failure_throws = false;

} // namespace

AllocationFailureThrows::AllocationFailureThrows() noexcept
    : saved_(std::exchange(failure_throws, true)) {}
AllocationFailureThrows::~AllocationFailureThrows() { failure_throws = saved_; }

AllocationFailureEnds::AllocationFailureEnds() noexcept
    : saved_(std::exchange(failure_throws, false)) {}
AllocationFailureEnds::~AllocationFailureEnds() { failure_throws = saved_; }

bool allocation_failure_throws() noexcept { return failure_throws; }

PyError memory_error() { return PyError::lazy(PyExc_MemoryError, {}); }

} // namespace tamblor
