/*
 * Ties the answers KindCache keeps per type to abc's cache token. The template kind_of calls
 * can_remember first, which empties the table once the token differs from token_, and calls
 * token_still after a search, so an answer is stored only under the token it was found with. Both
 * read the token afresh through current_token and hand a Python error back to the caller.
 */
#include "masking/kind_cache.hpp"

#include "binding/error.hpp"
#include "binding/fault.hpp"
#include "binding/must.hpp"
#include "binding/process_cells.hpp"

namespace tamblor {
namespace {

ObjectCell token_function, class_name;

Result<PyObject*> get_cache_token() {
    return token_function.get_or_make([]() -> Result<Ref> {
        Ref module = Ref::steal(interpreter_call(PyImport_ImportModule, "abc"));
        if (!module) {
            return fetch_error();
        }
        Ref function =
            Ref::steal(interpreter_call(PyObject_GetAttrString, module.get(), "get_cache_token"));
        if (!function) {
            return fetch_error();
        }
        return function;
    });
}

Result<long long> current_token() {
    Result<PyObject*> function = get_cache_token();
    if (!function) {
        return std::move(function).error();
    }
    Ref token = Ref::steal(interpreter_call(PyObject_CallNoArgs, function.value()));
    if (!token) {
        return fetch_error();
    }
    long long value = PyLong_AsLongLong(token.get());
    // -1 can also be a real value, so only a pending exception tells a failed conversion.
    if (value == -1 && PyErr_Occurred() != nullptr) {
        return fetch_error();
    }
    return value;
}

} // namespace

Result<bool> KindCache::can_remember(PyObject* object) {
    Result<long long> token = current_token();
    if (!token) {
        return std::move(token).error();
    }
    if (token.value() != token_) {
        for (Entry& entry : entries_) {
            entry = Entry{}; // one by one, here: a type's last drop may run Python code
        }
        // Set after the loop: a nested call made during a drop still sees the old token, so it
        // clears the table itself instead of reading a stale entry.
        token_ = token.value();
    }
    Result<PyObject*> name = class_name.get_or_make(
        []() -> Result<Ref> { return must(PyUnicode_InternFromString("__class__")); });
    if (!name) {
        return std::move(name).error();
    }
    Ref reported = Ref::steal(interpreter_call(PyObject_GetAttr, object, name.value()));
    if (!reported) {
        return fetch_error();
    }
    return reported.get() == reinterpret_cast<PyObject*>(Py_TYPE(object));
}

Result<bool> KindCache::token_still(long long token) const {
    Result<long long> now = current_token();
    if (!now) {
        return std::move(now).error();
    }
    // A search begun under 7 is not kept if a registration has made the token 8, nor if a nested
    // call has moved token_.
    return now.value() == token && token_ == token;
}

KindCache& kind_cache() {
    return leaked_instance<KindCache>(); // outlives the interpreter on purpose
}

} // namespace tamblor
