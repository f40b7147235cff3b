// Process-lifetime state: made once on first use, kept, never destroyed.
//
// No static destructor may run after the interpreter has finalised, and a detached worker must
// never meet a destroyed mutex, so native state is allocated on first use and leaked on purpose,
// and a Python object kept for the process sits in a cell whose reference is never released.
//
// These cells sit below references: the pending-release queue, which every reference drop
// uses, is a leaked instance itself. So a cell takes its object from any owner of a new
// reference (a `Ref`) or any result of one (a `Result<Ref>`), without naming those types.
#pragma once

#include "binding/python.hpp"

#include <atomic>
#include <type_traits>
#include <utility>

namespace tamblor {

// The one instance of `T` for the process, made on first use (thread-safe, as any function
// static) and never destroyed.
template <class T> T& leaked_instance() {
    static T* const instance = new T();
    return *instance;
}

namespace detail {
// `Outcome<PyObject*>` for an `Outcome<Owner>`: what a fallible make gives back, holding the
// stored object instead of its owner.
template <class Made> struct with_stored_object;
template <template <class> class Outcome, class Owner>
struct with_stored_object<Outcome<Owner>> {
    using type = Outcome<PyObject*>;
};
} // namespace detail

// A once-only cell holding a strong reference for the rest of the process.
//
// Filled under the interpreter lock; when two first uses race (the lock can switch threads
// while the value is made), the first value stored stays and the later one is dropped.
// Reading a full cell takes no lock.
class ObjectCell {
  public:
    [[nodiscard]] PyObject* get() const noexcept { return value_.load(std::memory_order_acquire); }

    // Stores the object that `candidate` owns unless the cell is already full; returns the
    // stored object (borrowed). Not noexcept: a candidate that lost the race is dropped here.
    template <class Owner> PyObject* set(Owner candidate) {
        PyObject* expected = nullptr;
        PyObject* offered = candidate.get();
        if (value_.compare_exchange_strong(expected, offered, std::memory_order_acq_rel)) {
            (void)candidate.release();
            return offered;
        }
        return expected;
    }

    // The stored object (borrowed), made with `make` on first use. `make` returns an owner
    // (failing only by a fault), or a result of one: then this returns a result too, and an
    // error leaves the cell empty for the next use to try again.
    template <class Make> auto get_or_make(Make&& make) {
        using Made = std::invoke_result_t<Make&&>;
        if constexpr (requires(Made& made) { made.release(); }) {
            if (PyObject* value = get()) {
                return value;
            }
            return set(std::forward<Make>(make)());
        } else {
            using Outcome = typename detail::with_stored_object<Made>::type;
            if (PyObject* value = get()) {
                return Outcome(value);
            }
            Made made = std::forward<Make>(make)();
            if (!made) {
                return Outcome(std::move(made).error());
            }
            return Outcome(set(std::move(made).value()));
        }
    }

  private:
    std::atomic<PyObject*> value_{nullptr};
};

// None, borrowed: immortal and one object for the life of the process, so one lookup serves
// every use; the limited API offers it only through a function call.
[[nodiscard]] inline PyObject* none_object() noexcept {
    static PyObject* const none = Py_GetConstantBorrowed(Py_CONSTANT_NONE);
    return none;
}

} // namespace tamblor
