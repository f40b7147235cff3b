// Everything Python can see of tamblor_core: the module body, the function and the class with
// its methods. Each entry binds its arguments, converts them, calls into its job and returns;
// the jobs themselves live in masking/ and batch/.
#include "batch/exit_and_fork.hpp"
#include "binding/bind.hpp"
#include "binding/boundary.hpp"
#include "binding/convert.hpp"
#include "binding/error.hpp"
#include "binding/memory_error.hpp"
#include "binding/must.hpp"
#include "binding/object_text.hpp"
#include "binding/process_cells.hpp"
#include "binding/text.hpp"
#include "logging/masking_filter.hpp"
#include "masking/mask.hpp"
#include "masking/sensitive_set_cache.hpp"
#include "module/class_type.hpp"
#include "module/initialise.hpp"
#include "module/manager_object.hpp"
#include "module/masker_object.hpp"
#include "module/masking_filter_object.hpp"
#include "module/registration.hpp"
#include "module/stats_dict.hpp"
#include "module/vector_class.hpp"

#include <iterator>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace tamblor {
namespace {

// Brings entries of several shapes to the one function pointer type a PyMethodDef holds. The step
// through `void (*)()` is the usual way to cast between unlike function types without a compiler
// warning. It also takes the compiler's check away: the METH_ flags beside the entry tell the
// interpreter how to call it, so they must match the function's real parameters.
template <class Function> PyCFunction as_method(Function* function) noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// ---- mask_and_serialize(data, sensitive_keys) ----

constexpr std::string_view mask_parameters[] = {"data", "sensitive_keys"};
ObjectCell mask_names[std::size(mask_parameters)];
constexpr CallDescription mask_call{"mask_and_serialize", "", mask_parameters, 2, mask_names};

// The set of keys is settled before `data` is looked at, so an unusable sensitive_keys raises
// before anything is copied.
Result<Ref> mask_entry(PyObject* const* args, Py_ssize_t count, PyObject* keyword_names) {
    auto slots = bind_fastcall<2>(mask_call, args, count, keyword_names);
    if (!slots) {
        // The error is moved out and wrapped again because the two Result types differ: a Result
        // of slots cannot be returned as a Result<Ref>. Where the types agree, as in
        // masking_filter_new_entry, the Result is returned as it is.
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
    // The entry reports failure through its Result, and `call_boundary` makes of it the PyObject*
    // that the interpreter expects. A new method needs the same pair: an entry returning a Result,
    // and a thin function like this one to put in the method table.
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

// ---- NativeBatchManager(callback, batch_threshold, flush_interval_ms, *, options) ----

extern ClassType manager_class;

// The borrow owns a reference to `self` as well as a place in its counter. A method that waits
// while other threads run, such as flush(), therefore keeps the manager alive even if the last
// outside reference goes away meanwhile.
Result<SharedBorrow> borrow_manager(PyObject* self) {
    return borrow_receiver(
        self, manager_class.get_or_fault(), manager_class.name(),
        [](PyObject* object) -> BorrowCounter& { return as_manager_object(object).borrows; });
}

// A manager method's bound arguments and its hold on the manager for the call, taken in the
// order callers meet the errors: the arguments first, then the receiver.
template <std::size_t N> struct ManagerCall {
    // Borrowed pointers, null for a parameter left out. They are good for the length of the call;
    // whatever must outlive it needs a reference of its own.
    BoundSlots<N> slots;
    SharedBorrow borrow;
};

// `N` has to be the number of parameters `call` describes: 4 for add_object, 5 for put, 1 for
// flush. The callers unpack the slots by position, so a new parameter changes the table, `N` and
// the unpacking together.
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

// A keyword-only parameter's conversion: the bound argument (null when left out) into its
// field of the options.
using OptionConversion = Status (*)(PyObject* argument, ManagerOptions& options);

// `vectors`: "list" or "buffer", given as a str or str subclass. The comparison reads the
// text as it is stored, so a str that cannot be encoded is just another wrong value.
Status convert_vectors_option(PyObject* argument, ManagerOptions& options) {
    // Left out: the field keeps the default that ManagerOptions gives it. The other option
    // conversions treat null the same way.
    if (argument == nullptr) {
        return ok();
    }
    if (!PyUnicode_Check(argument)) {
        return reword("vectors", conversion_refusal(argument, "PyString"));
    }
    // PyUnicode_EqualToUTF8 raises nothing, so there is no error to look for; 0 simply means
    // another text.
    if (PyUnicode_EqualToUTF8(argument, "list") == 1) {
        options.vectors = VectorFormat::list;
    } else if (PyUnicode_EqualToUTF8(argument, "buffer") == 1) {
        options.vectors = VectorFormat::buffer;
    } else {
        // The repr of a str subclass can be Python code. If it raises, that exception goes to the
        // caller in place of the ValueError about the value.
        Ref given = Ref::steal(interpreter_call(PyObject_Repr, argument));
        if (!given) {
            return fetch_error();
        }
        return PyError::lazy(PyExc_ValueError, fill("vectors must be 'list' or 'buffer', not {}",
                                                    {display_text(given.get())}));
    }
    return ok();
}

// `max_queue`: an int (or __index__) of at least 1, the item queue's capacity.
Status convert_max_queue_option(PyObject* argument, ManagerOptions& options) {
    if (argument == nullptr) {
        return ok();
    }
    // The index is taken first and compared with 1 as a Python int, which has no size limit. So -5
    // and 0 both get the "at least 1" message, and `convert_unsigned` below sees nothing under 1.
    // A huge value such as 2**70 passes the comparison and is left to that conversion.
    Ref index = Ref::steal(interpreter_call(PyNumber_Index, argument));
    if (!index) {
        return reword("max_queue", fetch_error());
    }
    Ref one = must(PyLong_FromLong(1));
    // Three outcomes: -1 when the comparison raised, 1 when the value is below one, 0 when it may
    // go on. The error must be told apart first, as -1 would otherwise pass for "not below one".
    const int below_one = interpreter_call(PyObject_RichCompareBool, index.get(), one.get(), Py_LT);
    if (below_one < 0) {
        return fetch_error();
    }
    if (below_one == 1) {
        return PyError::lazy(PyExc_ValueError, "max_queue must be at least 1");
    }
    auto capacity = reworded("max_queue", convert_unsigned(index.get()));
    if (!capacity) {
        return std::move(capacity).error();
    }
    options.max_queue = static_cast<std::size_t>(capacity.value());
    return ok();
}

// `on_error`: None (the same as left out) or a callable, kept for the worker.
Status convert_on_error_option(PyObject* argument, ManagerOptions& options) {
    if (argument == nullptr || argument == none_object()) {
        return ok();
    }
    if (PyCallable_Check(argument) == 0) {
        return PyError::lazy(PyExc_TypeError, "on_error must be callable or None");
    }
    // The slot only borrows the argument for this call, while the options go on to the manager, so
    // they take a reference of their own.
    options.on_error = Ref::borrow(argument);
    return ok();
}

// `flush_at_exit`: the argument's truth value.
Status convert_flush_at_exit_option(PyObject* argument, ManagerOptions& options) {
    if (argument == nullptr) {
        return ok();
    }
    // PyObject_IsTrue gives -1 when the object's __bool__ or __len__ raises; that exception is
    // passed on and the field stays untouched.
    const int truth = interpreter_call(PyObject_IsTrue, argument);
    if (truth < 0) {
        return fetch_error();
    }
    options.flush_at_exit = truth == 1;
    return ok();
}

// The three positional parameters, then the keyword-only ones, in signature order. A new
// keyword is its name at the end of `new_parameters` and its conversion at the same place in
// `new_option_conversions`, a field of ManagerOptions, and the text signature below.
constexpr std::size_t new_positional = 3;
constexpr std::string_view new_parameters[] = {
    "callback",  "batch_threshold", "flush_interval_ms", "vectors",
    "max_queue", "on_error",        "flush_at_exit"};
constexpr OptionConversion new_option_conversions[] = {
    convert_vectors_option, convert_max_queue_option, convert_on_error_option,
    convert_flush_at_exit_option};
// Seven names against three positional ones and four conversions. `convert_options` picks a
// conversion by place, so a name without one would read past the end of the table. The assertion
// compares lengths, not order: two conversions swapped by mistake still compile and would each
// receive the other's argument.
static_assert(std::size(new_parameters) == new_positional + std::size(new_option_conversions));
ObjectCell new_names[std::size(new_parameters)];
constexpr CallDescription new_call{"__new__",      "NativeBatchManager",
                                   new_parameters, new_positional,
                                   new_names,      std::size(new_option_conversions)};

// The keyword-only arguments, converted after the positional ones, in signature order.
Result<ManagerOptions> convert_options(std::span<PyObject* const> keyword_arguments) {
    // Index 0 here is parameter 3 of the signature: 0 is vectors, 1 max_queue, 2 on_error, 3
    // flush_at_exit. The first conversion that fails ends the loop, and the options filled so far
    // are destroyed on return, along with a reference on_error may have put there.
    ManagerOptions options;
    for (std::size_t i = 0; i < keyword_arguments.size(); ++i) {
        if (Status converted = new_option_conversions[i](keyword_arguments[i], options);
            !converted) {
            return std::move(converted).error();
        }
    }
    return options;
}

// Converts the arguments in signature order, then starts the manager, then makes the Python object
// around it. Because the conversions can run Python code (__index__, __bool__, __repr__), their
// order decides which error a caller with several wrong arguments sees.
Result<Ref> new_entry(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    auto bound = bind_tuple_dict<std::size(new_parameters)>(new_call, args, kwargs);
    if (!bound) {
        return std::move(bound).error();
    }
    // A reference, not a copy: the span handed to `convert_options` points into this array, which
    // lives in `bound` until the function returns.
    const auto& slots = bound.value();
    Ref callback = convert_object(slots[0]);
    auto batch_threshold = reworded("batch_threshold", convert_unsigned(slots[1]));
    if (!batch_threshold) {
        return std::move(batch_threshold).error();
    }
    auto flush_interval_ms = reworded("flush_interval_ms", convert_unsigned(slots[2]));
    if (!flush_interval_ms) {
        return std::move(flush_interval_ms).error();
    }
    // Skips the three positional slots and leaves the four keyword-only ones, null where the
    // caller gave nothing.
    auto options = convert_options(std::span(slots).subspan(new_positional));
    if (!options) {
        return std::move(options).error();
    }
    // Set whatever `vectors` says, and after the conversions, since it is no argument of the
    // caller's: it tells the manager how a vector object is made.
    options.value().make_vector = make_vector;
    // Started before there is an instance, so a failed start returns its error with no half-made
    // Python object to take apart. On success the manager is moved into the new object.
    Result<BatchManager> manager =
        BatchManager::start(std::move(callback), batch_threshold.value(), flush_interval_ms.value(),
                            std::move(options).value());
    if (!manager) {
        return std::move(manager).error();
    }
    return allocate_manager_object(type, std::move(manager).value());
}

PyObject* manager_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return call_boundary([&] { return new_entry(type, args, kwargs); });
}

constexpr std::string_view add_parameters[] = {"collection", "properties", "uuid", "vector"};
ObjectCell add_names[std::size(add_parameters)];
// Only collection and properties are required. The other two slots stay null when left out, which
// `with_record` has to expect.
constexpr CallDescription add_call{"add_object", "NativeBatchManager", add_parameters, 2,
                                   add_names};

// The record of add_object and put, from their first four bound arguments, handed to
// `queue(LogItem&&)`, whose result is the call's. The record goes straight from the
// conversions into that call, with no result object to move it through on add_object's hot
// path, and it is the only record: the queue moves it into its slot.
template <class Queue>
Result<Ref> with_record(BatchManager& manager, PyObject* collection_arg, PyObject* properties_arg,
                        PyObject* uuid_arg, PyObject* vector_arg, Queue&& queue) {
    // Declared in conversion order, so a failure drops uuid, properties, collection.
    Ref collection = convert_object(collection_arg);
    // The conversion only refuses or takes a reference. A refusal returns here, before the uuid or
    // the vector has been looked at.
    auto properties = convert_dict(properties_arg);
    if (!properties) {
        return reword("properties", std::move(properties).error());
    }
    Ref uuid = convert_optional_object(uuid_arg);
    // Most records carry no vector: they skip the conversion, and a vector's result is its
    // storage, with no optional inside to wrap and unwrap on either path.
    if (is_absent(vector_arg)) {
        return queue(LogItem(std::move(collection), std::move(properties).value(), std::move(uuid),
                             std::nullopt));
    }
    // The vector's storage is the one allocation; refused, the record is dropped as a whole.
    auto converted = if_memory_allows([&] { return convert_float_list(vector_arg); });
    if (!converted) {
        // Counted only when memory was refused, where the record itself was acceptable. A vector
        // of the wrong kind, below, raises without touching the counters.
        manager.count_dropped();
        return memory_error();
    }
    // `converted` has two layers. The outer one is empty when the memory was refused; the inner
    // one is the conversion's own Result, which holds either the vector or the reason it was
    // refused. Both have to be checked before the value is moved out.
    auto& vector = *converted;
    if (!vector) {
        return reword("vector", std::move(vector).error());
    }
    return queue(LogItem(std::move(collection), std::move(properties).value(), std::move(uuid),
                         std::move(vector).value()));
}

Result<Ref> add_object_entry(PyObject* self, PyObject* const* args, Py_ssize_t count,
                             PyObject* keyword_names) {
    auto entered = enter_manager_method<4>(add_call, self, args, count, keyword_names);
    if (!entered) {
        return std::move(entered).error();
    }
    // This copies the slot pointers out, but `entered` must still live to the end of the function:
    // its borrow holds the reference to `self`, and `manager` below is a reference into that
    // object.
    auto [collection_arg, properties_arg, uuid_arg, vector_arg] = entered.value().slots;
    BatchManager& manager = as_manager_object(self).manager;
    return with_record(manager, collection_arg, properties_arg, uuid_arg, vector_arg,
                       [&](LogItem&& record) -> Result<Ref> {
                           // Nothing comes back from the queue here: the caller gets None whether
                           // the record was queued or dropped, and a drop shows only in the
                           // counters of stats().
                           manager.add_object(std::move(record));
                           return must_none();
                       });
}

PyObject* add_object_method(PyObject* self, PyObject* const* args, Py_ssize_t count,
                            PyObject* keyword_names) {
    return call_boundary([&] { return add_object_entry(self, args, count, keyword_names); });
}

// `wait(timeout)` with the optional `timeout` argument converted to seconds (None: no bound),
// and whether it succeeded in time as a Python bool: put() and flush() answer the same way.
template <class Wait> Result<Ref> waited_with_timeout(PyObject* timeout_arg, Wait wait) {
    // The timeout is converted before `wait` is called, so a bad one raises without waiting. For
    // put() the record already exists by then; it is destroyed on the way out and never reaches
    // the queue.
    auto timeout = reworded("timeout", convert_optional_seconds(timeout_arg, "timeout"));
    if (!timeout) {
        return std::move(timeout).error();
    }
    // An error and a False are different answers. An error means an exception is to be raised, for
    // instance when a signal interrupted the wait; False means the wait ended without success and
    // becomes a plain Python False.
    Result<bool> in_time = wait(timeout.value());
    if (!in_time) {
        return std::move(in_time).error();
    }
    return must(PyBool_FromLong(in_time.value() ? 1 : 0));
}

constexpr std::string_view put_parameters[] = {"collection", "properties", "uuid", "vector",
                                               "timeout"};
ObjectCell put_names[std::size(put_parameters)];
constexpr CallDescription put_call{"put", "NativeBatchManager", put_parameters, 2, put_names, 1};

// The record is converted before the timeout, as the parameters are listed.
Result<Ref> put_entry(PyObject* self, PyObject* const* args, Py_ssize_t count,
                      PyObject* keyword_names) {
    auto entered = enter_manager_method<5>(put_call, self, args, count, keyword_names);
    if (!entered) {
        return std::move(entered).error();
    }
    auto [collection_arg, properties_arg, uuid_arg, vector_arg, timeout_arg] =
        entered.value().slots;
    BatchManager& manager = as_manager_object(self).manager;
    // `timeout_arg` is captured by an initialiser because it is a structured binding, which not
    // every compiler lets a lambda capture. The copy is an ordinary variable that the inner lambda
    // can refer to.
    return with_record(manager, collection_arg, properties_arg, uuid_arg, vector_arg,
                       [&, timeout_arg = timeout_arg](LogItem&& record) -> Result<Ref> {
                           return waited_with_timeout(timeout_arg, [&](auto timeout) {
                               // Moves the record away, so this lambda may run once only;
                               // `waited_with_timeout` calls it at most once.
                               return manager.put(std::move(record), timeout);
                           });
                       });
}

PyObject* put_method(PyObject* self, PyObject* const* args, Py_ssize_t count,
                     PyObject* keyword_names) {
    return call_boundary([&] { return put_entry(self, args, count, keyword_names); });
}

Result<Ref> shutdown_entry(PyObject* self) {
    auto borrow = borrow_manager(self);
    if (!borrow) {
        return std::move(borrow).error();
    }
    // The borrow above is held during the wait for the thread, so `self` stays valid however long
    // that takes. A failure, such as an interrupted wait, is raised here, and the manager remains
    // an object on which shutdown() can be called again.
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
    // The wait runs inside this statement, while `entered` still holds the borrow; capturing by
    // reference is enough because the lambda does not outlive the call.
    return waited_with_timeout(entered.value().slots[0], [&](auto timeout) {
        return as_manager_object(self).manager.flush(timeout);
    });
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
    // The counters are read in one call and only then turned into a dict, so building the dict
    // cannot mix numbers from different moments.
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
    // The with statement gets a new reference to the same manager. The borrow taken above checks
    // the receiver and ends with this call; it is not held for the length of the block.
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
// returned lets the block's own exception go on. A flush that a signal interrupted (Ctrl-C)
// still stops the worker: the stop is sent and waited for, a second interruption ends that
// wait, and the first exception is the one that goes on.
Result<Ref> exit_entry(PyObject* self, PyObject* const* args, Py_ssize_t count) {
    // Called for its check of the argument count alone. The three values are not used afterwards,
    // so a block that ended normally and one that raised take the same path. The names are null
    // because a METH_FASTCALL method without METH_KEYWORDS is given none.
    if (auto slots = bind_fastcall<3>(exit_call, args, count, nullptr); !slots) {
        return std::move(slots).error();
    }
    auto borrow = borrow_manager(self);
    if (!borrow) {
        return std::move(borrow).error();
    }
    BatchManager& manager = as_manager_object(self).manager;
    // Flushes without a time limit. Only an error takes this branch: a flush that answers False,
    // because the worker has already stopped, goes on to the ordinary shutdown below.
    if (Result<bool> flushed = manager.flush(std::nullopt); !flushed) {
        (void)manager.shutdown();
        // The flush's exception was kept in `flushed` while shutdown() ran, and a failure of that
        // shutdown is thrown away, so this is the one the caller sees.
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

Result<Ref> repr_entry(PyObject* self) {
    auto borrow = borrow_manager(self);
    if (!borrow) {
        return std::move(borrow).error();
    }
    return must_new_str(manager_repr_text(as_manager_object(self).manager));
}

PyObject* manager_repr(PyObject* self) {
    return call_boundary([&] { return repr_entry(self); });
}

// Reached in two ways, through the Py_tp_finalize slot and from `manager_dealloc`. It only reports
// on the records left, and takes nothing apart, so the instance is still usable after it.
void manager_finalize(PyObject* self) {
    destructor_boundary([&] { warn_if_records_left(self); });
}

// The 3.13 limited API has no PyObject_CallFinalizerFromDealloc, and a type with its own
// dealloc that is not collected by the garbage collector has its finaliser called by nobody
// else: so it is called here, first, while the instance is still whole.
void manager_dealloc(PyObject* self) {
    manager_finalize(self);
    // Must come second: the finaliser reads the manager that this step destroys.
    destructor_boundary([&] { destroy_manager_object(self); });
}

// Each doc is the text signature, its marker, then what help() shows.
PyMethodDef manager_methods[] = {
    {"add_object", as_method(add_object_method), METH_FASTCALL | METH_KEYWORDS,
     "add_object($self, collection, properties, uuid=None, vector=None)\n--\n\n"
     "Queue one record for the worker, without ever blocking.\n\n"
     "collection, properties and uuid are kept by reference; properties must be a dict.\n"
     "vector, if given, is a sequence of numbers, stored in single precision. When\n"
     "max_queue records are waiting, or after shutdown(), the record is dropped (see\n"
     "stats())."},
    {"put", as_method(put_method), METH_FASTCALL | METH_KEYWORDS,
     "put($self, collection, properties, uuid=None, vector=None, *, timeout=None)\n--\n\n"
     "Queue one record as add_object does, waiting for room when the queue is full.\n\n"
     "Waits without the interpreter lock, interruptibly, until there is room (True),\n"
     "timeout seconds have passed or the manager stopped (False: the record is dropped).\n"
     "Called from inside the callback or on_error it never waits, as add_object."},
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
     "the records refused because the queue was full or the worker had stopped, and\n"
     "errors_handled the failed batches given to on_error."},
    {"shutdown", as_method(shutdown_method), METH_NOARGS,
     "shutdown($self)\n--\n\n"
     "Stop the worker and wait for its thread to end; waiting records are dropped.\n\n"
     "Call flush() first to deliver them. Ctrl-C interrupts the wait, and a later\n"
     "shutdown() waits again."},
    {"__enter__", as_method(enter_method), METH_NOARGS,
     "__enter__($self, /)\n--\n\nReturn the manager itself."},
    {"__exit__", as_method(exit_method), METH_FASTCALL,
     "__exit__($self, exc_type, exc_value, traceback, /)\n--\n\n"
     "flush(), then shutdown(); an exception of the with block goes on.\n\n"
     "Ctrl-C during that flush still stops the worker."},
    {nullptr, nullptr, 0, nullptr},
};

// Holds just what the description has no place of its own for: the constructor, the dealloc and
// the method table are given separately in `manager_description`.
const PyType_Slot manager_slots[] = {
    {Py_tp_repr, reinterpret_cast<void*>(manager_repr)},
    {Py_tp_finalize, reinterpret_cast<void*>(manager_finalize)},
};

// The defaults in this signature are text for help() and inspect. An argument left out really gets
// the default of its field in ManagerOptions, so a changed default has to be changed in both
// places, and a new keyword added here too.
constexpr ClassDescription manager_description{
    "NativeBatchManager",
    "(callback, batch_threshold, flush_interval_ms, *, vectors='list', max_queue=10000, "
    "on_error=None, flush_at_exit=False)",
    "Collect records from any thread and hand them to callback(batch) in batches.\n\n"
    "A native worker thread flushes when batch_threshold records wait, or when\n"
    "flush_interval_ms milliseconds have passed since the last flush and at least one\n"
    "does. Each record arrives as a dict with the keys collection, properties, uuid\n"
    "and vector. Use it in a with block, or call flush() and shutdown() yourself.\n\n"
    "max_queue is the queue's capacity; on_error(batch, exception) is called when the\n"
    "callback raises; with flush_at_exit, records still waiting at interpreter exit\n"
    "are delivered first.",
    sizeof(ManagerObject),
    manager_new,
    manager_dealloc,
    manager_methods,
    "builtins",
    0,
    manager_slots};

// Defined down here because the description needs the methods, while the methods need the class
// for their receiver check; the extern declaration further up closes that circle.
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
    // Run ahead of the binder. `Masker(["a"], ["b"])` has two positional arguments and raises
    // "Masker.__new__() takes 1 positional argument but 2 were given". A count of 0 passes, since
    // the one argument may have come by keyword; if it is missing altogether, the binder finds
    // out.
    if (given <= 1) {
        return ok();
    }
    return PyError::lazy(PyExc_TypeError, fill("{} takes 1 positional argument but {} were given",
                                               {call.full_name(), std::to_string(given)}));
}

// An absent flag is `absent`; any object is its truth value, which its __bool__ may raise.
Result<bool> convert_flag(PyObject* flag, bool absent) {
    // Only null counts as absent. An explicit None is an object like another, and its truth value
    // makes the flag False even where `absent` is true.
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
    // Only a left-out argument gives the empty list; an explicit None goes to `convert_text_list`
    // like other objects.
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
    // `all_types` starts as the tuple check, so for another kind of object the loop ends before
    // PyTuple_Size is asked about it. PyTuple_GetItem lends its item, so there is nothing to drop.
    // An empty tuple passes.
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
    // Sharing the caller's tuple is enough: a tuple's items cannot be replaced, so what was
    // checked above stays true.
    return Ref::borrow(types);
}

// Declared ahead because `masker_new_entry` hands its address to every new instance, which the
// interpreter then calls through.
PyObject* masker_vectorcall(PyObject* self, PyObject* const* args, std::size_t nargsf,
                            PyObject* keyword_names);

Result<Ref> masker_new_entry(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // Has to precede the binding: the binder would take a second positional argument as
    // `patterns`, which the signature allows by keyword only.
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
    // Pairs each argument with the field it sets. The truth values are asked in signature order,
    // and since __bool__ may be Python code, the first that raises decides the error. A flag left
    // out is on, so `Masker(keys)` has all four switched on.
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
    // The rule is compiled before an instance is allocated, so keys or patterns that it refuses
    // leave no half-made Masker behind.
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
    // The count is checked again for each call, as `masker(a, b)` would otherwise meet a binder
    // made for callables of several parameters.
    if (Status one = at_most_one_positional(masker_call, count); !one) {
        return std::move(one).error();
    }
    auto slots = bind_fastcall<1>(masker_call, args, count, keyword_names);
    if (!slots) {
        return std::move(slots).error();
    }
    auto [data] = slots.value();
    // `self` is not checked and no borrow is taken, unlike in the manager's methods: this function
    // is reached through the pointer stored in a Masker, so the receiver is one.
    return as_masker(self)(data);
}

PyObject* masker_vectorcall(PyObject* self, PyObject* const* args, std::size_t nargsf,
                            PyObject* keyword_names) {
    // `nargsf` is not a plain count: its top bit may carry PY_VECTORCALL_ARGUMENTS_OFFSET.
    // PyVectorcall_NARGS clears that flag; used raw, one argument could look like an enormous
    // number of them.
    return call_boundary(
        [&] { return masker_call_entry(self, args, PyVectorcall_NARGS(nargsf), keyword_names); });
}

Result<Ref> masker_repr_entry(PyObject* self) {
    const Masker& masker = as_masker(self);
    // The text is copied into a std::string before the temporary reference to the repr is dropped
    // at the end of the declaration. `fill` further down takes views, so these three strings must
    // live until it has returned.
    std::string keys =
        display_text(Ref::steal(interpreter_call(PyObject_Repr, masker.sensitive_keys())).get());
    std::string patterns =
        display_text(Ref::steal(interpreter_call(PyObject_Repr, masker.patterns())).get());
    std::string item_types =
        display_text(Ref::steal(interpreter_call(PyObject_Repr, masker.item_types())).get());
    // Returns string literals, which outlive the views that `fill` takes of them.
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
    // The getter must return a reference the caller owns, so a new one is made to the tuple the
    // Masker keeps. Reading the attribute twice gives the same object.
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

// The field is a template argument, so each flag gets a getter function of its own and the closure
// pointer in the table can stay null. A further flag needs one more table row and no new function.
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

// This member name is special: the interpreter reads from it where in the instance the vectorcall
// pointer lies, and does not show it as an ordinary attribute. The offset therefore has to be that
// of the field which `allocate_masker_object` fills.
PyMemberDef masker_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, masker_vectorcall_offset, Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// A type with a vectorcall pointer needs a Py_tp_call as well, for callers that pass a tuple and a
// dict. PyVectorcall_Call unpacks those and calls the same pointer, so both ways of calling end in
// `masker_vectorcall`.
const PyType_Slot masker_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_repr, reinterpret_cast<void*>(masker_repr)},
    {Py_tp_getset, masker_getters},
    {Py_tp_members, masker_members},
};

// Py_TPFLAGS_HAVE_VECTORCALL goes together with the member table and the call slot above; it is
// what makes the interpreter use the pointer directly. The signature repeats the defaults of
// `masker_new_entry`, where an absent flag is true, and has to follow them.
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

// ---- MaskingFilter(masker) ----

extern ClassType masking_filter_class;

constexpr std::string_view masking_filter_parameters[] = {"masker"};
ObjectCell masking_filter_names[std::size(masking_filter_parameters)];
constexpr CallDescription masking_filter_new_call{
    "__new__", "MaskingFilter", masking_filter_parameters, 1, masking_filter_names};

Result<Ref> convert_masker(PyObject* object) {
    auto type = masker_class.get();
    if (!type) {
        return std::move(type).error();
    }
    // Accepts subclasses of Masker too. `masking_filter_filter` later reads the stored object as a
    // Masker with no check of its own, so this one has to stand before a filter is made.
    if (!PyObject_TypeCheck(object, reinterpret_cast<PyTypeObject*>(type.value()))) {
        return reword("masker", conversion_refusal(object, "Masker"));
    }
    return Ref::borrow(object);
}

Result<Ref> masking_filter_new_entry(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    if (Status one = at_most_one_positional(masking_filter_new_call, PyTuple_Size(args)); !one) {
        return std::move(one).error();
    }
    auto slots = bind_tuple_dict<1>(masking_filter_new_call, args, kwargs);
    if (!slots) {
        return std::move(slots).error();
    }
    auto [masker_arg] = slots.value();
    auto masker = convert_masker(masker_arg);
    if (!masker) {
        // Already a Result<Ref>, the type returned here, so it can go back whole.
        return masker;
    }
    // Fetched when the filter is made and kept in it beside the Masker, so that filter() does not
    // have to fetch the names for each record.
    auto plain_names = plain_record_names();
    if (!plain_names) {
        return plain_names;
    }
    return allocate_masking_filter_object(type, std::move(masker).value(),
                                          std::move(plain_names).value());
}

PyObject* masking_filter_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return call_boundary([&] { return masking_filter_new_entry(type, args, kwargs); });
}

// The receiver is a MaskingFilter: the method descriptor checks it before the call.
PyObject* masking_filter_filter(PyObject* self, PyObject* record) {
    return call_boundary([&]() -> Result<Ref> {
        const MaskingFilterObject& filter = as_masking_filter(self);
        Status masked =
            mask_log_record(record, as_masker(filter.masker.get()), filter.plain_names.get());
        if (!masked) {
            return std::move(masked).error();
        }
        // A record that was masked is passed on, whatever it held: the filter never answers False,
        // which would make logging drop the record. If masking fails, the exception goes to the
        // caller instead of an answer.
        return must(PyBool_FromLong(1));
    });
}

PyObject* masking_filter_masker(PyObject* self, void*) {
    return call_boundary(
        [&]() -> Result<Ref> { return Ref::borrow(as_masking_filter(self).masker.get()); });
}

Result<Ref> masking_filter_repr_entry(PyObject* self) {
    Ref masker = Ref::steal(interpreter_call(PyObject_Repr, as_masking_filter(self).masker.get()));
    // If the Masker's repr raises, for instance in a key type's own code, that exception becomes
    // this call's, with no text put in its place.
    if (!masker) {
        return fetch_error();
    }
    return must_new_str(fill("MaskingFilter({})", {display_text(masker.get())}));
}

PyObject* masking_filter_repr(PyObject* self) {
    return call_boundary([&] { return masking_filter_repr_entry(self); });
}

void masking_filter_dealloc(PyObject* self) {
    destructor_boundary([&] { destroy_masking_filter_object(self); });
}

PyMethodDef masking_filter_methods[] = {
    {"filter", masking_filter_filter, METH_O,
     "filter($self, record, /)\n--\n\n"
     "Mask the record in place and return True.\n\n"
     "The arguments the Masker walks (record.args, a tuple or a mapping), a message that is\n"
     "not a str, and the fields extra= added are replaced by their masked copies; scalars\n"
     "stay as they are. With the Masker's strings on, a str message that holds a secret is\n"
     "masked as logging renders it: the rendered text replaces it, and record.args is ()."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef masking_filter_getters[] = {
    {"masker", masking_filter_masker, nullptr, "The Masker the filter masks with.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const PyType_Slot masking_filter_slots[] = {
    {Py_tp_repr, reinterpret_cast<void*>(masking_filter_repr)},
    {Py_tp_getset, masking_filter_getters},
};

const ClassDescription masking_filter_description{
    "MaskingFilter",
    "(masker)",
    "A logging filter that masks every record it passes with a Masker, and lets it pass.\n\n"
    "handler.addFilter(MaskingFilter(masker)) masks the arguments the Masker walks, a\n"
    "message that is not a str and the fields extra= added, before any formatter reads\n"
    "them; scalars keep their formats. With the Masker's strings on, str arguments are\n"
    "masked too, and a str message that holds a secret is masked as logging renders it.",
    sizeof(MaskingFilterObject),
    masking_filter_new,
    masking_filter_dealloc,
    masking_filter_methods,
    "tamblor_core",
    Py_TPFLAGS_IMMUTABLETYPE,
    masking_filter_slots};

ClassType masking_filter_class(masking_filter_description);

// ---- the module body: the class first, so that __all__ lists it first ----

#ifndef TAMBLOR_VERSION
#error "TAMBLOR_VERSION comes from pyproject.toml through CMakeLists.txt"
#endif

// The package's version, as pyproject.toml states it; not in __all__, as is the custom.
Status set_version(PyObject* module) {
    Ref version = must_new_str(TAMBLOR_VERSION);
    // Setting the attribute takes a reference of its own, so `version` still drops its one at the
    // end of the function, on success and failure alike.
    if (interpreter_call(PyObject_SetAttrString, module, "__version__", version.get()) != 0) {
        return fetch_error();
    }
    return ok();
}

// Runs the steps of the import in order and stops at the first that fails, returning its error so
// that the import raises. Later steps rely on earlier ones, so a new step belongs after whatever
// it uses.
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
    if (Status added = add_class(module, vector_class()); !added) {
        return added;
    }
    // Comes after the class has been added: `get_or_fault` expects a class that exists already and
    // treats its absence as an internal fault, not as an ordinary error.
    if (Status registered = register_vector_as_sequence(vector_class().get_or_fault());
        !registered) {
        return registered;
    }
    if (Status added = add_class(module, masking_filter_class); !added) {
        return added;
    }
    if (Status versioned = set_version(module); !versioned) {
        return versioned;
    }
    // No worker may be inside the interpreter once it finalises (batch/exit_and_fork.hpp).
    return register_exit_hook(module);
}

} // namespace
} // namespace tamblor

// The interpreter finds this function by name, PyInit_ followed by the module's name. It therefore
// needs C linkage, which keeps the name unmangled, and default visibility, so that it is exported
// even when the build hides its other symbols. Renaming the module means renaming this too.
extern "C" [[gnu::visibility("default")]] PyObject* PyInit_tamblor_core() {
    return tamblor::call_boundary([] { return tamblor::initialise_module(tamblor::module_body); });
}
