// A once-only cell holding a strong reference for the rest of the process.
//
// Filled under the interpreter lock; when two first uses race (the lock can switch threads
// while the value is computed), the first value stored stays and the later one is dropped.
// Reading a full cell takes no lock. The reference is never released: the cell outlives the
// interpreter on purpose.
#pragma once

#include "binding/error.hpp"

#include <atomic>

namespace tamblor {

class ObjectCell {
  public:
    [[nodiscard]] PyObject* get() const noexcept { return value_.load(std::memory_order_acquire); }

    // Stores `candidate` unless the cell is already full; returns the stored object (borrowed).
    PyObject* set(Ref candidate) noexcept {
        PyObject* expected = nullptr;
        PyObject* offered = candidate.get();
        if (value_.compare_exchange_strong(expected, offered, std::memory_order_acq_rel)) {
            (void)candidate.release();
            return offered;
        }
        return expected;
    }

    // The stored object, computing it with `make` (returning Result<Ref>) on first use.
    template <class Make> Result<PyObject*> get_or_make(Make&& make) {
        if (PyObject* value = get()) {
            return value;
        }
        Result<Ref> made = std::forward<Make>(make)();
        if (!made) {
            return std::move(made).error();
        }
        return set(std::move(made).value());
    }

  private:
    std::atomic<PyObject*> value_{nullptr};
};

} // namespace tamblor
