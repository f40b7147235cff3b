// Everything Python can see of tamblor_core: the module body, the function and the class with
// its methods. Each entry binds its arguments, converts them, calls into its job and returns;
// the jobs themselves live in masking/ and batch/.
#include "batch/exit_registry.hpp"
#include "binding/bind.hpp"
#include "binding/boundary.hpp"
#include "binding/convert.hpp"
#include "binding/must.hpp"
#include "binding/once_cell.hpp"
#include "masking/mask.hpp"
#include "module/class_type.hpp"
#include "module/exit_hook.hpp"
#include "module/initialise.hpp"
#include "module/manager_object.hpp"
#include "module/registration.hpp"

#include <iterator>
#include <utility>

namespace tamblor {
namespace {

template <class Function> void* as_slot(Function* function) {
    return reinterpret_cast<void*>(function);
}

template <class Function> PyCFunction as_method(Function* function) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// ---- mask_and_serialize(data, sensitive_keys) ----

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
PyMethodDef mask_record = {"mask_and_serialize", as_method(mask_and_serialize_function),
                           METH_FASTCALL | METH_KEYWORDS,
                           "mask_and_serialize(data, sensitive_keys)\n--\n\n"};

// ---- NativeBatchManager(callback, batch_threshold, flush_interval_ms) ----

extern ClassType manager_class;

Result<SharedBorrow> borrow_manager(PyObject* self) {
    return borrow_receiver(
        self, manager_class.get_or_fault(), manager_class.name(),
        [](PyObject* object) -> BorrowCounter& { return as_manager_object(object).borrows; });
}

constexpr std::string_view new_parameters[] = {"callback", "batch_threshold", "flush_interval_ms"};
constexpr CallDescription new_call{"__new__", "NativeBatchManager", new_parameters, 3};

Result<Ref> new_entry(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    auto slots = bind_tuple_dict<3>(new_call, args, kwargs);
    if (!slots) {
        return std::move(slots).error();
    }
    auto [callback_arg, threshold_arg, interval_arg] = slots.value();
    Ref callback = convert_object(callback_arg);
    auto batch_threshold = reworded("batch_threshold", convert_unsigned(threshold_arg));
    if (!batch_threshold) {
        return std::move(batch_threshold).error();
    }
    auto flush_interval_ms = reworded("flush_interval_ms", convert_unsigned(interval_arg));
    if (!flush_interval_ms) {
        return std::move(flush_interval_ms).error();
    }
    BatchManager manager = BatchManager::start(std::move(callback), batch_threshold.value(),
                                               flush_interval_ms.value());
    return allocate_manager_object(type, std::move(manager));
}

PyObject* manager_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return call_boundary([&] { return new_entry(type, args, kwargs); });
}

constexpr std::string_view add_parameters[] = {"collection", "properties", "uuid", "vector"};
constexpr CallDescription add_call{"add_object", "NativeBatchManager", add_parameters, 2};
constexpr std::size_t add_parameter_count = std::size(add_parameters);

// add_object's parameter names as interned str objects, made on first use. A keyword written in
// the caller's source arrives as that very object, so a pointer comparison recognises it. A
// name that cannot be interned is tried again on the next call; until then it never matches.
PyObject* interned_add_parameter(std::size_t index) {
    static ObjectCell cells[add_parameter_count];
    if (PyObject* name = cells[index].get()) {
        return name;
    }
    std::string_view text = add_parameters[index];
    PyObject* made = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    if (made == nullptr) {
        PyErr_Clear();
        return nullptr;
    }
    PyUnicode_InternInPlace(&made); // gives back the interned object, owned in place of ours
    return cells[index].set(Ref::steal(made));
}

// Binds the calls that need no text read and no message worded: positional arguments and
// keywords spelled with the interned names, each parameter given once, the required ones
// present. Such a call binds to the same slots in the general binder. Anything else returns
// false, and the general binder takes it from the start.
bool bind_add_object_quickly(PyObject* const* args, Py_ssize_t count, PyObject* keyword_names,
                             BoundSlots<add_parameter_count>& slots) {
    if (std::cmp_greater(count, add_parameter_count)) {
        return false;
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        slots[static_cast<std::size_t>(i)] = args[i];
    }
    Py_ssize_t keywords = keyword_names == nullptr ? 0 : PyTuple_Size(keyword_names);
    for (Py_ssize_t k = 0; k < keywords; ++k) {
        PyObject* name = PyTuple_GetItem(keyword_names, k);
        std::size_t index = 0;
        while (index < add_parameter_count && interned_add_parameter(index) != name) {
            ++index;
        }
        if (index == add_parameter_count || slots[index] != nullptr) {
            return false;
        }
        slots[index] = args[count + k];
    }
    return slots[0] != nullptr && slots[1] != nullptr;
}

Status bind_add_object(PyObject* const* args, Py_ssize_t count, PyObject* keyword_names,
                       BoundSlots<add_parameter_count>& slots) {
    if (bind_add_object_quickly(args, count, keyword_names, slots)) {
        return ok();
    }
    slots = {};
    return bind_fastcall(add_call, args, count, keyword_names, slots);
}

// add_object's result. None is immortal and the same object for the life of the process, so
// one lookup serves every call; the limited API offers it only through a function call.
Ref add_object_result() {
    static PyObject* const none = Py_GetConstantBorrowed(Py_CONSTANT_NONE);
    return Ref::borrow(none);
}

Result<Ref> add_object_entry(PyObject* self, PyObject* const* args, Py_ssize_t count,
                             PyObject* keyword_names) {
    BoundSlots<add_parameter_count> slots{};
    if (Status bound = bind_add_object(args, count, keyword_names, slots); !bound) {
        return std::move(bound).error();
    }
    auto borrow = borrow_manager(self);
    if (!borrow) {
        return std::move(borrow).error();
    }
    auto [collection_arg, properties_arg, uuid_arg, vector_arg] = slots;
    // Declared in conversion order, so a failure drops uuid, properties, collection.
    Ref collection = convert_object(collection_arg);
    auto properties = convert_dict(properties_arg);
    if (!properties) {
        return reword("properties", std::move(properties).error());
    }
    Ref uuid = convert_optional_object(uuid_arg);
    auto vector = convert_optional_float_list(vector_arg);
    if (!vector) {
        return reword("vector", std::move(vector).error());
    }
    as_manager_object(self).manager.add_object(LogItem(std::move(collection),
                                                       std::move(properties).value(),
                                                       std::move(uuid), std::move(vector).value()));
    return add_object_result();
}

PyObject* add_object_method(PyObject* self, PyObject* const* args, Py_ssize_t count,
                            PyObject* keyword_names) {
    return call_boundary([&] { return add_object_entry(self, args, count, keyword_names); });
}

Result<Ref> shutdown_entry(PyObject* self) {
    auto borrow = borrow_manager(self);
    if (!borrow) {
        return std::move(borrow).error();
    }
    as_manager_object(self).manager.shutdown();
    return must_none();
}

PyObject* shutdown_method(PyObject* self, PyObject*) {
    return call_boundary([&] { return shutdown_entry(self); });
}

void manager_dealloc(PyObject* self) {
    destructor_boundary([&] { destroy_manager_object(self); });
}

PyMethodDef manager_methods[] = {
    {"add_object", as_method(add_object_method), METH_FASTCALL | METH_KEYWORDS,
     "add_object($self, collection, properties, uuid=None, vector=None)\n--\n\n"},
    {"shutdown", as_method(shutdown_method), METH_NOARGS, "shutdown($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

constexpr ClassDescription manager_description{
    "NativeBatchManager",  "(callback, batch_threshold, flush_interval_ms)",
    sizeof(ManagerObject), manager_new,
    manager_dealloc,       manager_methods};

ClassType manager_class(manager_description);

// ---- interpreter exit ----

// Registered with atexit: no worker may be inside the interpreter once it finalises.
constexpr auto exit_wait_bound = std::chrono::seconds(3);

PyObject* stop_workers_at_exit(PyObject*, PyObject*) {
    return call_boundary([]() -> Result<Ref> {
        without_lock([] { stop_workers_for_exit(exit_wait_bound); });
        return must_none();
    });
}

PyMethodDef exit_hook_record = {"_stop_workers_at_exit", as_method(stop_workers_at_exit),
                                METH_NOARGS, nullptr};

// ---- the module body: the class first, so that __all__ lists it first ----

Status module_body(PyObject* module) {
    if (Status added = add_class(module, manager_class); !added) {
        return added;
    }
    if (Status added = add_function(module, &mask_record); !added) {
        return added;
    }
    return register_exit_hook(module, &exit_hook_record);
}

} // namespace
} // namespace tamblor

extern "C" [[gnu::visibility("default")]] PyObject* PyInit_tamblor_core() {
    return tamblor::call_boundary([] { return tamblor::initialise_module(tamblor::module_body); });
}
