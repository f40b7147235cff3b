// Internal faults: native failures that cannot be ordinary Python exceptions.
//
// A fault is a C++ exception that unwinds to the nearest fault boundary, releasing what the
// interrupted steps held on the way. Its report goes to standard error where it is thrown, so
// the place of a broken invariant is never lost, whatever the boundary makes of it later.
#pragma once

#include <exception>
#include <source_location>
#include <string>

namespace tamblor {

class InternalFault : public std::exception {
  public:
    struct Resumed {};

    // A new fault: writes its report (thread, source location, text) to standard error.
    explicit InternalFault(std::string text,
                           std::source_location where = std::source_location::current());
    // A fault that comes back from Python code: its report was written when it first happened.
    InternalFault(Resumed, std::string text) noexcept : text_(std::move(text)) {}

    [[nodiscard]] const std::string& text() const noexcept { return text_; }
    [[nodiscard]] const char* what() const noexcept override { return text_.c_str(); }

  private:
    std::string text_;
};

[[noreturn]] void raise_fault(std::string text,
                              std::source_location where = std::source_location::current());

// Writes `message` to standard error and ends the process. For faults that no boundary can take.
[[noreturn]] void abort_with_report(const char* message) noexcept;

// Writes straight to file descriptor 2, bypassing every buffer; a closed descriptor drops it.
// Returns false only on a real write error.
bool write_to_stderr(std::string_view text) noexcept;

} // namespace tamblor
