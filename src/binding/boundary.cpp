/*
 * Turns a failed operation into the interpreter's error state: both raise functions set an
 * exception and return null, which the boundary templates hand back to Python. A fault that
 * escapes even that conversion ends the process.
 */
#include "binding/boundary.hpp"

#include "binding/fault.hpp"
#include "binding/fault_exception.hpp"

namespace tamblor::detail {

PyObject* raise_error(PyError&& error) {
    try {
        std::move(error).restore();
    } catch (const std::exception& fault) {
        return raise_fault_exception(fault);
    }
    return nullptr;
}

PyObject* raise_fault_exception(const std::exception& fault) {
    // The pointer form of the cast gives null for other exception types instead of throwing.
    const auto* internal = dynamic_cast<const InternalFault*>(&fault);
    if (internal != nullptr && !internal->text().empty()) {
        set_internal_fault_exception(internal->text());
    } else if (internal != nullptr) {
        set_internal_fault_exception("internal fault (no further detail)");
    } else {
        // Anything else thrown inside the module is a broken invariant all the same.
        set_internal_fault_exception(fault.what());
    }
    return nullptr;
}

void fault_escaped() noexcept { abort_with_report("a fault escaped the call boundary"); }

void report_destructor_fault(const std::exception& fault) {
    raise_fault_exception(fault);
    // Reports and clears the exception just set, so none stays pending after the destructor.
    interpreter_call(PyErr_WriteUnraisable, nullptr);
}

} // namespace tamblor::detail
