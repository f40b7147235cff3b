// A pending Python exception, the result of a fallible step (a value or such an exception), and
// taking the exception that a failed interpreter call left pending.
//
// Exceptions that the module makes itself are lazy (a type and a formatted message), so a
// failure that a caller absorbs never builds an exception object. Exceptions fetched from the
// interpreter are concrete.
#pragma once

#include "binding/ref.hpp"

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace tamblor {

class PyError {
  public:
    // `type` is a process-lifetime exception type such as PyExc_TypeError (borrowed).
    [[nodiscard]] static PyError lazy(PyObject* type, std::string message) {
        return {type, std::move(message)};
    }
    [[nodiscard]] static PyError concrete(Ref exception) noexcept {
        return PyError(std::move(exception));
    }

    // The exception's type, borrowed.
    [[nodiscard]] PyObject* type() const noexcept;
    [[nodiscard]] bool is_lazy() const noexcept { return exception_.get() == nullptr; }
    // The lazy message; empty for a concrete exception.
    [[nodiscard]] const std::string& message() const noexcept { return message_; }

    // Builds the exception object if it is still lazy. Needs the lock; fails only by a fault.
    [[nodiscard]] Ref to_exception() &&;
    // Makes this the interpreter's current exception.
    void restore() &&;

  private:
    [[nodiscard]] bool is_plain_memory_error() const noexcept;
    PyError(PyObject* type, std::string message) : lazy_type_(type), message_(std::move(message)) {}
    explicit PyError(Ref exception) noexcept : exception_(std::move(exception)) {}

    PyObject* lazy_type_ = nullptr;
    std::string message_;
    Ref exception_;
};

struct Unit {};

template <class T> class [[nodiscard]] Result {
  public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(PyError error) : state_(std::in_place_index<1>, std::move(error)) {}
    Result(Result&&) noexcept(std::is_nothrow_move_constructible_v<T>) = default;
    Result& operator=(Result&&) = default;
    // std::variant destroys its alternative in noexcept code, and a reference that the value
    // or the error holds may be where the interpreter ends this thread: whatever is held is
    // moved out and destroyed here instead (see python.hpp).
    // NOLINTNEXTLINE(bugprone-unsafe-to-allow-exceptions): a forced unwind must pass.
    ~Result() noexcept(false) {
        if (T* value = std::get_if<0>(&state_)) {
            if constexpr (!std::is_nothrow_destructible_v<T>) {
                [[maybe_unused]] T released = std::move(*value);
            }
        } else if (PyError* error = std::get_if<1>(&state_)) {
            [[maybe_unused]] PyError released = std::move(*error);
        }
    }

    explicit operator bool() const noexcept { return state_.index() == 0; }
    [[nodiscard]] T& value() & { return std::get<0>(state_); }
    [[nodiscard]] T&& value() && { return std::get<0>(std::move(state_)); }
    [[nodiscard]] PyError&& error() && { return std::get<1>(std::move(state_)); }
    [[nodiscard]] const PyError& error() const& { return std::get<1>(state_); }

  private:
    std::variant<T, PyError> state_;
};

using Status = Result<Unit>;
inline Status ok() { return Unit{}; }

// Takes the exception that a failed interpreter call left pending. None pending becomes a
// SystemError. An internal-fault exception that comes back through Python code is not an
// ordinary failure: it resumes as an InternalFault, so no fallback of ours absorbs it.
[[nodiscard]] PyError fetch_error();

// The same, for a call whose failure the caller discards: a plain exception is cleared, and
// only a resumed internal fault escapes.
void discard_error();

} // namespace tamblor
