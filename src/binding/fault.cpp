/*
 * Reports native faults on standard error and then either unwinds or ends the process. A new
 * InternalFault writes its report while it is being constructed, so raise_fault has reported
 * before the throw begins. The reports and the abort path share write_to_stderr.
 */
#include "binding/fault.hpp"

#include <cerrno>
#include <cstdlib>
#include <pthread.h>
#include <unistd.h>

namespace tamblor {
namespace {

std::string current_thread_name() {
    char name[64] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == '\0') {
        return "<unnamed>";
    }
    return name;
}

void report(const std::string& text, const std::source_location& where) {
    std::string line = "[tamblor_core] internal fault on thread '" + current_thread_name() +
                       "' at " + where.file_name() + ":" + std::to_string(where.line()) + " (" +
                       where.function_name() + "): " + text + "\n";
    write_to_stderr(line);
}

} // namespace

InternalFault::InternalFault(std::string text, std::source_location where)
    : text_(std::move(text)) {
    // Uses the member, as the parameter has already been moved from.
    report(text_, where);
}

void raise_fault(std::string text, std::source_location where) {
    throw InternalFault(std::move(text), where);
}

void abort_with_report(const char* message) noexcept {
    write_to_stderr("[tamblor_core] fatal: ");
    write_to_stderr(message);
    write_to_stderr("\n");
    std::abort();
}

bool write_to_stderr(std::string_view text) noexcept {
    while (!text.empty()) {
        ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            // A closed descriptor counts as success, and the rest of the text is dropped.
            return errno == EBADF;
        }
        // A write may be partial: if 4 of 10 bytes went out, the next pass writes the remaining 6.
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

} // namespace tamblor
