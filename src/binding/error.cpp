#include "binding/error.hpp"

#include "binding/must.hpp"

namespace tamblor {

PyObject* PyError::type() const noexcept {
    return is_lazy() ? lazy_type_ : reinterpret_cast<PyObject*>(Py_TYPE(exception_.get()));
}

Ref PyError::to_exception() && {
    if (!is_lazy()) {
        return std::move(exception_);
    }
    Ref message = must_new_str(message_);
    Ref exception = must(call_one_arg(lazy_type_, message.get()));
    return exception;
}

void PyError::restore() && {
    if (is_lazy()) {
        Ref message = must_new_str(message_);
        interpreter_call(PyErr_SetObject, lazy_type_, message.get());
    } else {
        interpreter_call(PyErr_SetRaisedException, exception_.release());
    }
}

} // namespace tamblor
