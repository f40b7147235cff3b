#include "batch/flush.hpp"

#include "binding/error.hpp"
#include "binding/fault.hpp"
#include "binding/lock.hpp"
#include "binding/must.hpp"
#include "binding/object_text.hpp"
#include "binding/process_cells.hpp"

#include <iterator>
#include <optional>

namespace tamblor {
namespace {

// The keys of a record's dict, in the order callers iterate them.
constexpr std::string_view record_keys[] = {"collection", "properties", "uuid", "vector"};
enum RecordKey : std::size_t { collection_key, properties_key, uuid_key, vector_key };

// Every record shares one interned str per key, made on first use and kept for the life of
// the process: a flush then allocates no key, and an interned key carries its hash, so the
// insertion does not compute it again.
PyObject* record_key(RecordKey key) {
    static ObjectCell cells[std::size(record_keys)];
    return cells[key].get_or_make([key] {
        PyObject* interned = must_new_str(record_keys[key]).release();
        PyUnicode_InternInPlace(
            &interned); // gives back the interned object, owned in place of ours
        return Ref::steal(interned);
    });
}

// Every record's dict starts as a copy of this one: the four keys in the order callers
// iterate them, each with None. Copying a small dict is one allocation and a copy of its
// table, cheaper than making an empty dict and inserting four keys; a record then sets the
// values it has, and leaves None where it has no uuid or no vector.
PyObject* record_template() {
    static ObjectCell cell;
    return cell.get_or_make([] {
        Ref made = must_new_dict();
        for (std::size_t key = 0; key < std::size(record_keys); ++key) {
            if (interpreter_call(PyDict_SetItem, made.get(),
                                 record_key(static_cast<RecordKey>(key)), none_object()) != 0) {
                raise_fault("the template of a record's dict could not be filled");
            }
        }
        return made;
    });
}

// Sets `value` (borrowed: the dict takes its own reference) under the record key `key`.
Status insert(PyObject* dict, RecordKey key, PyObject* value) {
    if (interpreter_call(PyDict_SetItem, dict, record_key(key), value) != 0) {
        return fetch_error();
    }
    return ok();
}

Ref vector_list(const FloatStorage& vector) {
    Ref list = must_new_list(static_cast<Py_ssize_t>(vector.size()));
    for (std::size_t i = 0; i < vector.size(); ++i) {
        // Widening is exact: the payload shows the single-precision value that was kept.
        Ref element = must_new_float(static_cast<double>(vector[i]));
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), element.release());
    }
    return list;
}

// The record's vector as the callback gets it: a list of floats, or the maker's object,
// which takes the storage over.
Result<Ref> delivered_vector(FloatStorage& vector, VectorMaker make_vector) {
    if (make_vector == nullptr) {
        return vector_list(vector);
    }
    return make_vector(std::move(vector));
}

// The templates a batch's record dicts are copied from. The records of a batch nearly always
// share one collection object, and an insertion costs a record more than the copy of its
// dict: so from the second record in a row with the same collection on, the dicts are copied
// from a template that holds that collection already. Collections are told apart by identity,
// as each record holds the very object it was given.
class RecordTemplates {
  public:
    struct Choice {
        PyObject* source;    // the dict to copy
        bool has_collection; // the copy holds the record's collection already
    };

    // Needs the lock. The pointers it keeps are only compared: `collection_` is held by its
    // template, and the batch holds every record's collection while its payload is built.
    Choice for_collection(PyObject* collection) {
        if (collection == collection_) {
            return {with_collection_.get(), true};
        }
        if (collection != previous_) {
            previous_ = collection;
            return {record_template(), false};
        }
        Ref made = must(PyDict_Copy(record_template()));
        if (!insert(made.get(), collection_key, collection)) {
            return {record_template(), false}; // the record then inserts it, and meets the error
        }
        with_collection_ = std::move(made);
        collection_ = collection;
        return {with_collection_.get(), true};
    }

  private:
    Ref with_collection_;
    PyObject* collection_ = nullptr;
    PyObject* previous_ = nullptr;
};

// The record's dict, keys in the order callers iterate them; null when an insertion failed.
Ref record_dict(LogItem& item, VectorMaker make_vector, RecordTemplates::Choice start) {
    Ref dict = must(PyDict_Copy(start.source));
    Status inserted =
        start.has_collection ? ok() : insert(dict.get(), collection_key, item.collection.get());
    if (inserted) inserted = insert(dict.get(), properties_key, item.properties.get());
    if (inserted && item.uuid) inserted = insert(dict.get(), uuid_key, item.uuid.get());
    if (inserted && item.vector) {
        Result<Ref> vector = delivered_vector(*item.vector, make_vector);
        inserted = vector ? insert(dict.get(), vector_key, vector.value().get())
                          : Status(std::move(vector).error());
    }
    // A record that cannot be completed is left out without a word; the flush goes on.
    return inserted ? std::move(dict) : Ref();
}

void write_diagnostic(std::string_view occasion, PyError error) {
    std::optional<std::string> text = exception_text(std::move(error));
    if (!text) {
        raise_fault("the exception's type name cannot be read for a diagnostic line");
    }
    std::string line = "[NativeCore] \xE2\x9A\xA0\xEF\xB8\x8F ";
    line += occasion;
    line += *text;
    line += '\n';
    if (!write_to_stderr(line)) {
        raise_fault("a diagnostic line could not be written to standard error");
    }
}

Ref build_payload(std::vector<LogItem>& batch, VectorMaker make_vector) {
    Ref payload = must_new_list(0);
    RecordTemplates templates;
    for (LogItem& item : batch) {
        Ref dict = record_dict(item, make_vector, templates.for_collection(item.collection.get()));
        if (!dict) {
            continue;
        }
        if (PyList_Append(payload.get(), dict.get()) != 0) {
            write_diagnostic("Failed to append item: ", fetch_error());
        }
    }
    return payload;
}

// Gives the failed batch, the very list the callback got, and the callback's exception to the
// error hook. A fault that came back through the callback was rethrown by fetch_error() before
// this is reached, so only the callback's own exceptions get here.
void hand_to_error_hook(PyObject* on_error, PyObject* payload, PyError failure) {
    Ref exception = std::move(failure).to_exception();
    PyObject* const arguments[] = {payload, exception.get()};
    Ref result = Ref::steal(interpreter_call(PyObject_Vectorcall, on_error, arguments, 2, nullptr));
    if (!result) {
        write_diagnostic("Flush failed: ", fetch_error());
    }
}

// The callback's result goes first, then the arguments, then the lock. Should the interpreter
// end this thread inside the callback or a drop, that call has marked the thread abandoned,
// and the rest of this frame lets go of nothing.
void call_back(std::vector<LogItem>& batch, PyObject* callback, PyObject* on_error,
               VectorMaker make_vector, FlushOutcome& outcome) {
    LockAcquireGuard lock;
    Ref arguments = must_new_tuple(1);
    Ref payload = build_payload(batch, make_vector);
    // Read before the call: the callback may change the list it is given.
    outcome.in_payload = static_cast<std::uint64_t>(PyList_Size(payload.get()));
    PyObject* given = payload.get(); // the tuple keeps it alive until this frame ends
    PyTuple_SetItem(arguments.get(), 0, payload.release());
    outcome.called = true;
    Ref result = Ref::steal(interpreter_call(PyObject_Call, callback, arguments.get(), nullptr));
    outcome.returned = static_cast<bool>(result);
    if (result) {
        return;
    }
    PyError failure = fetch_error();
    if (on_error == nullptr) {
        write_diagnostic("Flush failed: ", std::move(failure));
        return;
    }
    outcome.handled = true;
    hand_to_error_hook(on_error, given, std::move(failure));
}

} // namespace

FlushOutcome flush_batch(std::vector<LogItem>& batch, PyObject* callback, PyObject* on_error,
                         VectorMaker make_vector) {
    FlushOutcome outcome;
    try {
        call_back(batch, callback, on_error, make_vector, outcome);
    } catch (const InternalFault&) {
        // Reported where it happened; the worker carries on as after a completed flush.
    }
    return outcome;
}

} // namespace tamblor
