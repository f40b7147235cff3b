// Everything Python can see of tamblor_core: the module body, the function and the class with
// its methods. Each entry binds its arguments, converts them, calls into its job and returns;
// the jobs themselves live in masking/ and batch/.
#include "batch/exit_and_fork.hpp"
#include "binding/bind.hpp"
#include "binding/boundary.hpp"
#include "binding/convert.hpp"
#include "binding/error.hpp"
#include "binding/must.hpp"
#include "binding/object_text.hpp"
#include "binding/process_cells.hpp"
#include "binding/text.hpp"
#include "masking/mask.hpp"
#include "masking/sensitive_set_cache.hpp"
#include "module/class_type.hpp"
#include "module/initialise.hpp"
#include "module/manager_object.hpp"
#include "module/masker_object.hpp"
#include "module/registration.hpp"
#include "module/stats_dict.hpp"

#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace tamblor {
namespace {

template <class Function> PyCFunction as_method(Function* function) noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// ---- mask_and_serialize(data, sensitive_keys) ----

constexpr std::string_view mask_parameters[] = {"data", "sensitive_keys"};
ObjectCell mask_names[std::size(mask_parameters)];
constexpr CallDescription mask_call{"mask_and_serialize", "", mask_parameters, 2, mask_names};

Result<Ref> mask_entry(PyObject* const* args, Py_ssize_t count, PyObject* keyword_names) {
    auto slots = bind_fastcall<2>(mask_call, args, count, keyword_names);
    if (!slots) {
        return std::move(slots).error();
    }
    auto [data, keys] = slots.value();
    auto sensitive_set = reworded("sensitive_keys", cached_sensitive_set(keys));
    if (!sensitive_set) {
        return std::move(sensitive_set).error();
    }
    // Owned here for the call: a nested call may replace the cache meanwhile.
    std::shared_ptr<const SensitiveSet> held = std::move(sensitive_set).value();
    return mask_and_serialize(data, *held);
}

PyObject* mask_and_serialize_function(PyObject*, PyObject* const* args, Py_ssize_t count,
                                      PyObject* keyword_names) {
    return call_boundary([&] { return mask_entry(args, count, keyword_names); });
}

// The function object points at this record for the rest of the process.
PyMethodDef mask_record = {"mask_and_serialize", as_method(mask_and_serialize_function),
                           METH_FASTCALL | METH_KEYWORDS,
                           "mask_and_serialize(data, sensitive_keys)\n--\n\n"
                           "Return a log-safe copy of data, with sensitive values masked.\n\n"
                           "Dicts and lists are copied; in every dict, the value of a key whose\n"
                           "str(), lower-cased, is one of sensitive_keys (lower-cased) becomes\n"
                           "'[MASKED]'. None, bool, int, float and str stay as they are; any\n"
                           "other value becomes its str(), or '[SERIALIZATION_ERROR]'."};

// ---- NativeBatchManager(callback, batch_threshold, flush_interval_ms) ----

extern ClassType manager_class;

Result<SharedBorrow> borrow_manager(PyObject* self) {
    return borrow_receiver(
        self, manager_class.get_or_fault(), manager_class.name(),
        [](PyObject* object) -> BorrowCounter& { return as_manager_object(object).borrows; });
}

// A manager method's bound arguments and its hold on the manager for the call, taken in the
// order callers meet the errors: the arguments first, then the receiver.
template <std::size_t N> struct ManagerCall {
    BoundSlots<N> slots;
    SharedBorrow borrow;
};

template <std::size_t N>
Result<ManagerCall<N>> enter_manager_method(const CallDescription& call, PyObject* self,
                                            PyObject* const* args, Py_ssize_t count,
                                            PyObject* keyword_names) {
    auto slots = bind_fastcall<N>(call, args, count, keyword_names);
    if (!slots) {
        return std::move(slots).error();
    }
    auto borrow = borrow_manager(self);
    if (!borrow) {
        return std::move(borrow).error();
    }
    return ManagerCall<N>{slots.value(), std::move(borrow).value()};
}

constexpr std::string_view new_parameters[] = {"callback", "batch_threshold", "flush_interval_ms"};
ObjectCell new_names[std::size(new_parameters)];
constexpr CallDescription new_call{"__new__", "NativeBatchManager", new_parameters, 3, new_names};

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
ObjectCell add_names[std::size(add_parameters)];
constexpr CallDescription add_call{"add_object", "NativeBatchManager", add_parameters, 2,
                                   add_names};

Result<Ref> add_object_entry(PyObject* self, PyObject* const* args, Py_ssize_t count,
                             PyObject* keyword_names) {
    auto entered = enter_manager_method<4>(add_call, self, args, count, keyword_names);
    if (!entered) {
        return std::move(entered).error();
    }
    auto [collection_arg, properties_arg, uuid_arg, vector_arg] = entered.value().slots;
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
    return must_none();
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
    if (Status stopped = as_manager_object(self).manager.shutdown(); !stopped) {
        return std::move(stopped).error();
    }
    return must_none();
}

PyObject* shutdown_method(PyObject* self, PyObject*) {
    return call_boundary([&] { return shutdown_entry(self); });
}

constexpr std::string_view flush_parameters[] = {"timeout"};
ObjectCell flush_names[std::size(flush_parameters)];
constexpr CallDescription flush_call{"flush", "NativeBatchManager", flush_parameters, 0,
                                     flush_names};

Result<Ref> flush_entry(PyObject* self, PyObject* const* args, Py_ssize_t count,
                        PyObject* keyword_names) {
    auto entered = enter_manager_method<1>(flush_call, self, args, count, keyword_names);
    if (!entered) {
        return std::move(entered).error();
    }
    auto timeout =
        reworded("timeout", convert_optional_seconds(entered.value().slots[0], "timeout"));
    if (!timeout) {
        return std::move(timeout).error();
    }
    Result<bool> flushed = as_manager_object(self).manager.flush(timeout.value());
    if (!flushed) {
        return std::move(flushed).error();
    }
    return must(PyBool_FromLong(flushed.value() ? 1 : 0));
}

PyObject* flush_method(PyObject* self, PyObject* const* args, Py_ssize_t count,
                       PyObject* keyword_names) {
    return call_boundary([&] { return flush_entry(self, args, count, keyword_names); });
}

Result<Ref> stats_entry(PyObject* self) {
    auto borrow = borrow_manager(self);
    if (!borrow) {
        return std::move(borrow).error();
    }
    return stats_dict(as_manager_object(self).manager.stats());
}

PyObject* stats_method(PyObject* self, PyObject*) {
    return call_boundary([&] { return stats_entry(self); });
}

Result<Ref> enter_entry(PyObject* self) {
    auto borrow = borrow_manager(self);
    if (!borrow) {
        return std::move(borrow).error();
    }
    return Ref::borrow(self);
}

PyObject* enter_method(PyObject* self, PyObject*) {
    return call_boundary([&] { return enter_entry(self); });
}

constexpr std::string_view exit_parameters[] = {"exc_type", "exc_value", "traceback"};
ObjectCell exit_names[std::size(exit_parameters)];
constexpr CallDescription exit_call{"__exit__", "NativeBatchManager", exit_parameters, 3,
                                    exit_names};

// Leaving a with block: everything accepted is flushed, then the worker is stopped. None
// returned lets the block's own exception go on; an interrupted flush skips the shutdown.
Result<Ref> exit_entry(PyObject* self, PyObject* const* args, Py_ssize_t count) {
    if (auto slots = bind_fastcall<3>(exit_call, args, count, nullptr); !slots) {
        return std::move(slots).error();
    }
    auto borrow = borrow_manager(self);
    if (!borrow) {
        return std::move(borrow).error();
    }
    BatchManager& manager = as_manager_object(self).manager;
    if (Result<bool> flushed = manager.flush(std::nullopt); !flushed) {
        return std::move(flushed).error();
    }
    if (Status stopped = manager.shutdown(); !stopped) {
        return std::move(stopped).error();
    }
    return must_none();
}

PyObject* exit_method(PyObject* self, PyObject* const* args, Py_ssize_t count) {
    return call_boundary([&] { return exit_entry(self, args, count); });
}

void manager_dealloc(PyObject* self) {
    destructor_boundary([&] { destroy_manager_object(self); });
}

// Each doc is the text signature, its marker, then what help() shows.
PyMethodDef manager_methods[] = {
    {"add_object", as_method(add_object_method), METH_FASTCALL | METH_KEYWORDS,
     "add_object($self, collection, properties, uuid=None, vector=None)\n--\n\n"
     "Queue one record for the worker, without ever blocking.\n\n"
     "collection, properties and uuid are kept by reference; properties must be a dict.\n"
     "vector, if given, is a sequence of numbers, stored in single precision. When\n"
     "10000 records are waiting, or after shutdown(), the record is dropped (see\n"
     "stats())."},
    {"flush", as_method(flush_method), METH_FASTCALL | METH_KEYWORDS,
     "flush($self, /, timeout=None)\n--\n\n"
     "Hand every record accepted so far to the callback now, and wait for it.\n\n"
     "Batches stay no larger than batch_threshold. Returns True once the callback has\n"
     "returned (or raised) for all of them; False when timeout seconds passed first or\n"
     "the worker stopped. Called from inside the callback, it returns False at once and\n"
     "the records follow as soon as the callback returns."},
    {"stats", as_method(stats_method), METH_NOARGS,
     "stats($self, /)\n--\n\n"
     "Counters since the manager was made, as one consistent snapshot.\n\n"
     "accepted = delivered + failed + left_out + discarded + pending; dropped counts\n"
     "the records refused because the queue was full or the worker had stopped."},
    {"shutdown", as_method(shutdown_method), METH_NOARGS,
     "shutdown($self)\n--\n\n"
     "Stop the worker and wait for its thread to end; waiting records are dropped.\n\n"
     "Call flush() first to deliver them. Ctrl-C interrupts the wait, and a later\n"
     "shutdown() waits again."},
    {"__enter__", as_method(enter_method), METH_NOARGS,
     "__enter__($self, /)\n--\n\nReturn the manager itself."},
    {"__exit__", as_method(exit_method), METH_FASTCALL,
     "__exit__($self, exc_type, exc_value, traceback, /)\n--\n\n"
     "flush(), then shutdown(); an exception of the with block goes on."},
    {nullptr, nullptr, 0, nullptr},
};

constexpr ClassDescription manager_description{
    "NativeBatchManager",
    "(callback, batch_threshold, flush_interval_ms)",
    "Collect records from any thread and hand them to callback(batch) in batches.\n\n"
    "A native worker thread flushes when batch_threshold records wait, or when\n"
    "flush_interval_ms milliseconds have passed since the last flush and at least one\n"
    "does. Each record arrives as a dict with the keys collection, properties, uuid\n"
    "and vector. Use it in a with block, or call flush() and shutdown() yourself.",
    sizeof(ManagerObject),
    manager_new,
    manager_dealloc,
    manager_methods};

ClassType manager_class(manager_description);

// ---- Masker(sensitive_keys, *, patterns=(), deep=True, str_keys=True, words=True,
//             strings=True, item_types=()) ----

extern ClassType masker_class;

constexpr std::string_view masker_parameters[] = {
    "sensitive_keys", "patterns", "deep", "str_keys", "words", "strings", "item_types"};
ObjectCell masker_names[std::size(masker_parameters)];
constexpr CallDescription masker_new_call{"__new__", "Masker", masker_parameters, 1, masker_names};

constexpr std::string_view masker_call_parameters[] = {"data"};
ObjectCell masker_call_names[std::size(masker_call_parameters)];
constexpr CallDescription masker_call{"__call__", "Masker", masker_call_parameters, 1,
                                      masker_call_names};

// Both Masker callables take a single positional argument; the interpreter's own wording for
// more, which the binder, made for callables of several parameters, does not produce.
Status at_most_one_positional(const CallDescription& call, Py_ssize_t given) {
    if (given <= 1) {
        return ok();
    }
    return PyError::lazy(PyExc_TypeError, fill("{} takes 1 positional argument but {} were given",
                                               {call.full_name(), std::to_string(given)}));
}

// An absent flag is `absent`; any object is its truth value, which its __bool__ may raise.
Result<bool> convert_flag(PyObject* flag, bool absent) {
    if (flag == nullptr) {
        return absent;
    }
    int truth = interpreter_call(PyObject_IsTrue, flag);
    if (truth < 0) {
        return fetch_error();
    }
    return truth == 1;
}

Result<std::vector<std::string>> convert_optional_text_list(PyObject* texts) {
    if (texts == nullptr) {
        return std::vector<std::string>();
    }
    return convert_text_list(texts);
}

// A tuple whose every element is a type, kept as the very tuple; absent, the empty one.
Result<Ref> convert_item_types(PyObject* types) {
    if (types == nullptr) {
        return must_new_tuple(0);
    }
    bool all_types = PyTuple_Check(types);
    for (Py_ssize_t index = 0; all_types && index < PyTuple_Size(types); ++index) {
        all_types = PyType_Check(PyTuple_GetItem(types, index));
    }
    if (!all_types) {
        std::optional<std::string> name =
            qualified_name(reinterpret_cast<PyObject*>(Py_TYPE(types)));
        return PyError::lazy(PyExc_TypeError,
                             fill("argument 'item_types': a tuple of types is wanted, not '{}'",
                                  {name.value_or("<failed to extract type name>")}));
    }
    return Ref::borrow(types);
}

PyObject* masker_vectorcall(PyObject* self, PyObject* const* args, std::size_t nargsf,
                            PyObject* keyword_names);

Result<Ref> masker_new_entry(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    if (Status one = at_most_one_positional(masker_new_call, PyTuple_Size(args)); !one) {
        return std::move(one).error();
    }
    auto slots = bind_tuple_dict<7>(masker_new_call, args, kwargs);
    if (!slots) {
        return std::move(slots).error();
    }
    auto [keys_arg, patterns_arg, deep_arg, str_keys_arg, words_arg, strings_arg, types_arg] =
        slots.value();
    auto keys = reworded("sensitive_keys", convert_text_list(keys_arg));
    if (!keys) {
        return std::move(keys).error();
    }
    auto patterns = reworded("patterns", convert_optional_text_list(patterns_arg));
    if (!patterns) {
        return std::move(patterns).error();
    }
    MaskOptions options;
    for (auto [flag, value] : {std::pair{deep_arg, &options.deep},
                               {str_keys_arg, &options.str_keys},
                               {words_arg, &options.words},
                               {strings_arg, &options.strings}}) {
        auto converted = convert_flag(flag, true);
        if (!converted) {
            return std::move(converted).error();
        }
        *value = converted.value();
    }
    auto item_types = convert_item_types(types_arg);
    if (!item_types) {
        return std::move(item_types).error();
    }
    auto masker =
        Masker::compile(keys.value(), patterns.value(), options, std::move(item_types).value());
    if (!masker) {
        return std::move(masker).error();
    }
    return allocate_masker_object(type, std::move(masker).value(), masker_vectorcall);
}

PyObject* masker_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return call_boundary([&] { return masker_new_entry(type, args, kwargs); });
}

Result<Ref> masker_call_entry(PyObject* self, PyObject* const* args, Py_ssize_t count,
                              PyObject* keyword_names) {
    if (Status one = at_most_one_positional(masker_call, count); !one) {
        return std::move(one).error();
    }
    auto slots = bind_fastcall<1>(masker_call, args, count, keyword_names);
    if (!slots) {
        return std::move(slots).error();
    }
    auto [data] = slots.value();
    return as_masker(self)(data);
}

PyObject* masker_vectorcall(PyObject* self, PyObject* const* args, std::size_t nargsf,
                            PyObject* keyword_names) {
    return call_boundary(
        [&] { return masker_call_entry(self, args, PyVectorcall_NARGS(nargsf), keyword_names); });
}

Result<Ref> masker_repr_entry(PyObject* self) {
    const Masker& masker = as_masker(self);
    std::string keys =
        display_text(Ref::steal(interpreter_call(PyObject_Repr, masker.sensitive_keys())).get());
    std::string patterns =
        display_text(Ref::steal(interpreter_call(PyObject_Repr, masker.patterns())).get());
    std::string item_types =
        display_text(Ref::steal(interpreter_call(PyObject_Repr, masker.item_types())).get());
    auto flag = [](bool value) { return value ? "True" : "False"; };
    const MaskOptions& options = masker.options();
    return must_new_str(fill("Masker(sensitive_keys={}, patterns={}, deep={}, str_keys={}, "
                             "words={}, strings={}, item_types={})",
                             {keys, patterns, flag(options.deep), flag(options.str_keys),
                              flag(options.words), flag(options.strings), item_types}));
}

PyObject* masker_repr(PyObject* self) {
    return call_boundary([&] { return masker_repr_entry(self); });
}

PyObject* masker_sensitive_keys(PyObject* self, void*) {
    return call_boundary(
        [&]() -> Result<Ref> { return Ref::borrow(as_masker(self).sensitive_keys()); });
}

PyObject* masker_patterns(PyObject* self, void*) {
    return call_boundary([&]() -> Result<Ref> { return Ref::borrow(as_masker(self).patterns()); });
}

PyObject* masker_item_types(PyObject* self, void*) {
    return call_boundary(
        [&]() -> Result<Ref> { return Ref::borrow(as_masker(self).item_types()); });
}

template <bool MaskOptions::* option> PyObject* masker_flag(PyObject* self, void*) {
    return call_boundary([&]() -> Result<Ref> {
        return must(PyBool_FromLong(as_masker(self).options().*option ? 1 : 0));
    });
}

// The receiver is a Masker: the method descriptor checks it before the call.
PyObject* masker_walks(PyObject* self, PyObject* value) {
    return call_boundary([&]() -> Result<Ref> {
        return must(PyBool_FromLong(as_masker(self).walks(value) ? 1 : 0));
    });
}

PyMethodDef masker_methods[] = {
    {"walks", masker_walks, METH_O,
     "walks($self, value, /)\n--\n\n"
     "Whether masker(value) walks value rather than keeping it or making it text.\n\n"
     "True for a container or record that the copy reads, and for a value whose kind\n"
     "cannot be found (its copy is '[SERIALIZATION_ERROR]'). A logging filter masks\n"
     "only the arguments for which this is True (and str ones when strings is on), so\n"
     "that scalars keep their formats."},
    {nullptr, nullptr, 0, nullptr},
};

void masker_dealloc(PyObject* self) {
    destructor_boundary([&] { destroy_masker_object(self); });
}

PyGetSetDef masker_getters[] = {
    {"sensitive_keys", masker_sensitive_keys, nullptr,
     "The sensitive keys as they were given, a tuple of str.", nullptr},
    {"patterns", masker_patterns, nullptr, "The key patterns as they were given, a tuple of str.",
     nullptr},
    {"words", masker_flag<&MaskOptions::words>, nullptr,
     "Whether keys also match a sensitive key by their words.", nullptr},
    {"strings", masker_flag<&MaskOptions::strings>, nullptr,
     "Whether secrets inside the str values of the copy are masked.", nullptr},
    {"item_types", masker_item_types, nullptr,
     "The types read through .items() into a dict, a tuple as it was given.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef masker_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, masker_vectorcall_offset, Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

const PyType_Slot masker_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_repr, reinterpret_cast<void*>(masker_repr)},
    {Py_tp_getset, masker_getters},
    {Py_tp_members, masker_members},
};

const ClassDescription masker_description{
    "Masker",
    "(sensitive_keys, *, patterns=(), deep=True, str_keys=True, words=True, strings=True, "
    "item_types=())",
    "A compiled masking rule: masker(data) returns a log-safe, JSON-ready copy of data.\n\n"
    "Values under sensitive_keys, or under keys that match one of patterns (*, ? and\n"
    "[...] wildcards), become '[MASKED]', compared lower-cased. With deep, named tuples,\n"
    "dataclasses, mappings, sequences, sets, records (pydantic, attrs, msgspec,\n"
    "namespaces, exceptions, header messages, item_types) and dict views are walked as\n"
    "well, never raising for a cycle or the depth; with str_keys, every key of the copy\n"
    "is a str; with words, keys match by their words (X-Api-Key by api_key); with\n"
    "strings, secrets inside str values are masked. With every option off it is\n"
    "mask_and_serialize(data, keys).",
    sizeof(MaskerObject),
    masker_new,
    masker_dealloc,
    masker_methods,
    "tamblor_core",
    Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_HAVE_VECTORCALL,
    masker_slots};

ClassType masker_class(masker_description);

// ---- the module body: the class first, so that __all__ lists it first ----

Status module_body(PyObject* module) {
    if (Status added = add_class(module, manager_class); !added) {
        return added;
    }
    if (Status added = add_function(module, &mask_record); !added) {
        return added;
    }
    if (Status added = add_class(module, masker_class); !added) {
        return added;
    }
    // No worker may be inside the interpreter once it finalises (batch/exit_and_fork.hpp).
    return register_exit_hook(module);
}

} // namespace
} // namespace tamblor

extern "C" [[gnu::visibility("default")]] PyObject* PyInit_tamblor_core() {
    return tamblor::call_boundary([] { return tamblor::initialise_module(tamblor::module_body); });
}
