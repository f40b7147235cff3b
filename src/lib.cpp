// Everything Python can see of tamblor_core: the module body, the function and, once it
// exists, the class. Each entry binds its arguments, converts them, calls into its job and
// returns; the jobs themselves live in masking/ and batch/.
#include "binding/bind.hpp"
#include "binding/boundary.hpp"
#include "binding/convert.hpp"
#include "masking/mask.hpp"
#include "module/initialise.hpp"
#include "module/registration.hpp"

namespace tamblor {
namespace {

// mask_and_serialize(data, sensitive_keys)

constexpr std::string_view mask_parameters[] = {"data", "sensitive_keys"};
constexpr CallDescription mask_call{"mask_and_serialize", "", mask_parameters, 2};

Result<Ref> mask_entry(PyObject* const* args, Py_ssize_t count, PyObject* keyword_names) {
    auto slots = bind_fastcall<2>(mask_call, args, count, keyword_names);
    if (!slots) {
        return std::move(slots).error();
    }
    auto [data, keys] = slots.value();
    auto sensitive_keys = reworded("sensitive_keys", convert_text_list(keys));
    if (!sensitive_keys) {
        return std::move(sensitive_keys).error();
    }
    return mask_and_serialize(data, sensitive_keys.value());
}

PyObject* mask_and_serialize_function(PyObject*, PyObject* const* args, Py_ssize_t count,
                                      PyObject* keyword_names) {
    return call_boundary([&] { return mask_entry(args, count, keyword_names); });
}

// The function object points at this record for the rest of the process.
PyMethodDef mask_record = {
    "mask_and_serialize",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(mask_and_serialize_function)),
    METH_FASTCALL | METH_KEYWORDS,
    "mask_and_serialize(data, sensitive_keys)\n--\n\n",
};

// The module body: the class first, so that __all__ lists it first, then the function.
Status module_body(PyObject* module) { return add_function(module, &mask_record); }

} // namespace
} // namespace tamblor

extern "C" [[gnu::visibility("default")]] PyObject* PyInit_tamblor_core() {
    return tamblor::call_boundary([] { return tamblor::initialise_module(tamblor::module_body); });
}
