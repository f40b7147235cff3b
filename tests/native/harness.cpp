/*
 * Collects tests as static Registrar objects are constructed, then runs those whose name contains
 * the first argument, one after another. A test passes when no failure was recorded during its
 * run. The count behind that is reset before each test and guarded by a mutex.
 */
#include "harness.hpp"

#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <vector>

namespace harness {
namespace {

struct Test {
    const char* name;
    TestFunction function;
};

// A static inside the function is built on first call, so a Registrar in another source file can
// add its test whatever order the files' statics are initialized in.
std::vector<Test>& registry() {
    static std::vector<Test> tests;
    return tests;
}

// Failures may be recorded from helper threads of a test.
std::mutex failure_mutex;
int failures_in_current_test = 0;

int failures_so_far() {
    std::lock_guard hold(failure_mutex);
    return failures_in_current_test;
}

bool run_one(const Test& test) {
    {
        // The lock ends with this block: record_failure takes the same mutex, so holding it during
        // the test would deadlock.
        std::lock_guard hold(failure_mutex);
        failures_in_current_test = 0;
    }
    std::printf("[ RUN  ] %s\n", test.name);
    std::fflush(stdout);
    try {
        test.function();
    } catch (const TestAborted&) {
        // Already recorded.
    } catch (const std::exception& error) {
        record_failure(__FILE__, __LINE__, std::string("unexpected exception: ") + error.what());
    }
    const bool passed = failures_so_far() == 0;
    std::printf("[ %s ] %s\n", passed ? " OK " : "FAIL", test.name);
    std::fflush(stdout);
    return passed;
}

} // namespace

Registrar::Registrar(const char* name, TestFunction function) {
    registry().push_back(Test{name, function});
}

void record_failure(const char* file, int line, const std::string& what) {
    std::lock_guard hold(failure_mutex);
    ++failures_in_current_test;
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what.c_str());
    std::fflush(stderr);
}

} // namespace harness

int main(int argc, char** argv) {
    const char* filter = argc > 1 ? argv[1] : "";
    int passed = 0;
    int failed = 0;
    for (const auto& test : harness::registry()) {
        if (std::strstr(test.name, filter) == nullptr) {
            continue;
        }
        if (harness::run_one(test)) {
            ++passed;
        } else {
            ++failed;
        }
    }
    std::printf("%d passed, %d failed\n", passed, failed);
    // A filter that matches no test gives "0 passed, 0 failed" and exits with 1.
    return failed == 0 && passed > 0 ? 0 : 1;
}
