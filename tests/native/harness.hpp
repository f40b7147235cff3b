// A minimal test harness, so that a fresh machine needs nothing but a compiler to run the
// channel tests.
//
//   TEST_CASE(name) { ... }      registers a test
//   CHECK(condition)             records a failure and carries on
//   CHECK_EQ(actual, expected)   the same, printing both values
//   REQUIRE(condition)           records a failure and ends the test
//
// The runner prints one line per test and a last line "N passed, M failed", and exits with a
// non-zero status when any test failed. An argument selects the tests whose name contains it.
#pragma once

#include <chrono>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>

namespace harness {

using TestFunction = void (*)();

struct Registrar {
    Registrar(const char* name, TestFunction function);
};

// Thrown by REQUIRE; caught by the runner.
struct TestAborted {};

void record_failure(const char* file, int line, const std::string& what);

template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};

template <class T> void print_value(std::ostream& out, const T& value) {
    if constexpr (IsOptional<T>::value) {
        if (value) {
            print_value(out, *value);
        } else {
            out << "nullopt";
        }
    } else {
        out << value;
    }
}

template <class A, class B>
void check_equal(const A& actual, const B& expected, const char* expression, const char* file,
                 int line) {
    if (actual == expected) {
        return;
    }
    std::ostringstream text;
    text << expression << ": got ";
    print_value(text, actual);
    text << ", expected ";
    print_value(text, expected);
    record_failure(file, line, text.str());
}

// Polls `condition` until it holds or `limit` passes; returns whether it held. For waiting on
// another thread's progress where no event exists to wait on (for instance "has gone to
// sleep"). The bound is generous: it only stops a broken test from hanging.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

} // namespace harness

#define HARNESS_CONCAT_INNER(a, b) a##b
#define HARNESS_CONCAT(a, b) HARNESS_CONCAT_INNER(a, b)

#define TEST_CASE(name)                                                                            \
    static void name();                                                                            \
    static const ::harness::Registrar HARNESS_CONCAT(name, _registrar)(#name, &name);              \
    static void name()

#define CHECK(condition)                                                                           \
    ((condition) ? void() : ::harness::record_failure(__FILE__, __LINE__, #condition))

#define CHECK_EQ(actual, expected)                                                                 \
    ::harness::check_equal((actual), (expected), #actual " == " #expected, __FILE__, __LINE__)

#define REQUIRE(condition)                                                                         \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            ::harness::record_failure(__FILE__, __LINE__, #condition);                             \
            throw ::harness::TestAborted{};                                                        \
        }                                                                                          \
    } while (false)
