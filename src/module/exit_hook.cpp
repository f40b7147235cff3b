/*
 * Binds a C method record to the module and passes it to atexit.register; whichever step fails
 * first returns its Python error.
 */
#include "module/exit_hook.hpp"

#include "binding/error.hpp"

namespace tamblor {

Status register_exit_hook(PyObject* module, PyMethodDef* record) {
    // `record` must outlive the function, which keeps a pointer to it.
    Ref hook = Ref::steal(PyCMethod_New(record, module, nullptr, nullptr));
    if (!hook) {
        return fetch_error();
    }
    Ref atexit = Ref::steal(interpreter_call(PyImport_ImportModule, "atexit"));
    if (!atexit) {
        return fetch_error();
    }
    Ref registered = Ref::steal(
        interpreter_call(PyObject_CallMethod, atexit.get(), "register", "O", hook.get()));
    if (!registered) {
        return fetch_error();
    }
    return ok();
}

} // namespace tamblor
