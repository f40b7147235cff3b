// The receiver check of a method call: the right type, and a shared borrow of the instance
// with a reference that keeps it alive for the length of the call.
#pragma once

#include "binding/convert.hpp"

#include <atomic>
#include <cstdint>
#include <string_view>

namespace tamblor {

// Instance borrow counter: the number of calls using the instance; -1 would be an exclusive
// use, which no operation takes, so calls on one instance never refuse each other.
using BorrowCounter = std::atomic<std::intptr_t>;

class SharedBorrow {
  public:
    SharedBorrow(Ref instance, BorrowCounter& counter) noexcept
        : instance_(std::move(instance)), counter_(&counter) {}
    SharedBorrow(SharedBorrow&& other) noexcept
        : instance_(std::move(other.instance_)), counter_(std::exchange(other.counter_, nullptr)) {}
    SharedBorrow(const SharedBorrow&) = delete;
    SharedBorrow& operator=(const SharedBorrow&) = delete;
    SharedBorrow& operator=(SharedBorrow&&) = delete;
    ~SharedBorrow() {
        if (counter_ != nullptr) {
            counter_->fetch_sub(1, std::memory_order_release);
        }
    }

  private:
    Ref instance_; // given back after the counter, the instance reference last
    BorrowCounter* counter_;
};

// `counter_of(self)` is only called once `self` is known to be of type `type`.
template <class CounterOf>
[[nodiscard]] Result<SharedBorrow>
borrow_receiver(PyObject* self, PyObject* type, std::string_view class_name, CounterOf counter_of) {
    if (PyObject_TypeCheck(self, reinterpret_cast<PyTypeObject*>(type)) == 0) {
        return conversion_refusal(self, class_name);
    }
    BorrowCounter& counter = counter_of(self);
    std::intptr_t seen = counter.load(std::memory_order_relaxed);
    do {
        if (seen == -1) {
            return PyError::lazy(PyExc_RuntimeError, "Already mutably borrowed");
        }
    } while (!counter.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire,
                                            std::memory_order_relaxed));
    return SharedBorrow(Ref::borrow(self), counter);
}

} // namespace tamblor
