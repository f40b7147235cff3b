#include "logging/masking_filter.hpp"

#include "binding/must.hpp"
#include "binding/process_cells.hpp"

#include <string_view>
#include <utility>
#include <vector>

namespace tamblor {
namespace {

PyObject* msg_name() {
    static ObjectCell cell;
    return interned_text(cell, "msg");
}

PyObject* args_name() {
    static ObjectCell cell;
    return interned_text(cell, "args");
}

PyObject* get_message_name() {
    static ObjectCell cell;
    return interned_text(cell, "getMessage");
}

PyObject* dict_name() {
    static ObjectCell cell;
    return interned_text(cell, "__dict__");
}

Result<Ref> attribute(PyObject* object, PyObject* name) {
    Ref value = Ref::steal(interpreter_call(PyObject_GetAttr, object, name));
    if (!value) {
        return fetch_error();
    }
    return value;
}

Status set_attribute(PyObject* object, PyObject* name, PyObject* value) {
    if (interpreter_call(PyObject_SetAttr, object, name, value) != 0) {
        return fetch_error();
    }
    return ok();
}

// A value the filter replaces by its masked copy: one the Masker walks, or a str when the
// Masker masks secrets inside text. Any other (a number, a Decimal) stays the very object, so
// that `%d` or `%.2f` still formats it.
bool replaced(const Masker& masker, PyObject* value) {
    return masker.walks(value) || (masker.options().strings && PyUnicode_Check(value));
}

bool is_mask_text(PyObject* value) {
    return PyUnicode_Check(value) && PyUnicode_CompareWithASCIIString(value, "[MASKED]") == 0;
}

// The entries of a dict as owned pairs, read without running Python code, so that what the
// walk runs afterwards cannot change them under the reader.
std::vector<std::pair<Ref, Ref>> entries(PyObject* dict) {
    std::vector<std::pair<Ref, Ref>> pairs;
    pairs.reserve(static_cast<std::size_t>(PyDict_Size(dict)));
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(dict, &position, &key, &value) != 0) {
        pairs.emplace_back(Ref::borrow(key), Ref::borrow(value));
    }
    return pairs;
}

// The arguments tuple with each replaced argument masked; the same tuple when none changed.
Result<Ref> masked_tuple(PyObject* args, const Masker& masker) {
    Py_ssize_t length = PyTuple_Size(args);
    Ref copy;
    for (Py_ssize_t index = 0; index < length; ++index) {
        PyObject* item = PyTuple_GetItem(args, index);
        if (!replaced(masker, item)) {
            continue;
        }
        Result<Ref> masked = masker(item);
        if (!masked) {
            return std::move(masked).error();
        }
        if (masked.value().get() == item) {
            continue; // text with nothing to mask comes back as itself
        }
        if (!copy) {
            copy = must_new_tuple(length);
            for (Py_ssize_t before = 0; before < length; ++before) {
                PyTuple_SetItem(copy.get(), before,
                                Ref::borrow(PyTuple_GetItem(args, before)).release());
            }
        }
        PyTuple_SetItem(copy.get(), index, std::move(masked).value().release());
    }
    return copy ? std::move(copy) : Ref::borrow(args);
}

// The mapping of a `%(name)s` message: a dict with the same keys, each value the Masker
// walks replaced by its copy and each value under a sensitive key by the mask, every other
// value kept as it is. The Masker's copy of the whole dict says which keys it masks; a copy
// whose keys no longer pair with the original's (str keys of the same text) is taken whole.
Result<Ref> masked_mapping(PyObject* args, const Masker& masker) {
    Result<Ref> whole = masker(args);
    if (!whole) {
        return whole;
    }
    PyObject* copy = whole.value().get();
    if (!PyDict_Check(args) || !PyDict_Check(copy) || PyDict_Size(copy) != PyDict_Size(args)) {
        return whole;
    }
    auto originals = entries(args);
    auto masked = entries(copy);
    Ref result = must_new_dict();
    for (std::size_t index = 0; index < originals.size(); ++index) {
        PyObject* value = originals[index].second.get();
        PyObject* masked_value = masked[index].second.get();
        bool take_masked =
            replaced(masker, value) || PyUnicode_Check(value) || is_mask_text(masked_value);
        PyObject* kept = take_masked ? masked_value : value;
        if (interpreter_call(PyDict_SetItem, result.get(), originals[index].first.get(), kept) !=
            0) {
            return fetch_error();
        }
    }
    return result;
}

// `msg`, the record's message, when it is not a str: a str is left to mask_message_text(),
// once the arguments are masked.
Status mask_message(PyObject* record, PyObject* msg, const Masker& masker) {
    if (PyUnicode_Check(msg) || !replaced(masker, msg)) {
        return ok();
    }
    auto masked = masker(msg);
    if (!masked) {
        return std::move(masked).error();
    }
    return set_attribute(record, msg_name(), masked.value().get());
}

// The arguments as the filter leaves them: a tuple stays a tuple and a mapping a mapping.
Result<Ref> masked_arguments(PyObject* args, const Masker& masker) {
    if (PyTuple_Check(args)) {
        return masked_tuple(args, masker);
    }
    if (PyDict_Check(args) || (args != Py_None && replaced(masker, args))) {
        return masked_mapping(args, masker);
    }
    return Ref::borrow(args);
}

// Masks the record's arguments; the arguments the record holds afterwards.
Result<Ref> mask_arguments(PyObject* record, const Masker& masker) {
    auto found = attribute(record, args_name());
    if (!found) {
        return found;
    }
    PyObject* args = found.value().get();
    auto masked = masked_arguments(args, masker);
    if (!masked || masked.value().get() == args) {
        return masked;
    }
    if (Status set = set_attribute(record, args_name(), masked.value().get()); !set) {
        return std::move(set).error();
    }
    return masked;
}

// Whether logging fills the record's message with `args`: only when they are not empty (a
// tuple, or the mapping of a `%(name)s` message).
Result<bool> fills_message(PyObject* args) {
    int truth = interpreter_call(PyObject_IsTrue, args);
    if (truth < 0) {
        return fetch_error();
    }
    return truth == 1;
}

// The record's message as logging renders it, by its own getMessage(); an empty Ref when that
// raises an Exception, which the handler then meets and reports as it would without the
// filter. Any other exception (KeyboardInterrupt) goes to the caller.
Result<Ref> rendered_message(PyObject* record) {
    auto method = attribute(record, get_message_name());
    if (!method) {
        return method;
    }
    Ref text = Ref::steal(
        interpreter_call(PyObject_Vectorcall, method.value().get(), nullptr, 0, nullptr));
    if (text) {
        return text;
    }
    PyError error = fetch_error();
    if (PyErr_GivenExceptionMatches(error.type(), PyExc_Exception) != 0) {
        return Ref();
    }
    return error;
}

// A record whose message is a format string holding a secret: rendered, its arguments masked
// already, and the rendered text, masked, takes the message's place with nothing left to
// fill it. A record that cannot be rendered stays as it is.
Status mask_rendering(PyObject* record, const Masker& masker) {
    auto rendered = rendered_message(record);
    if (!rendered) {
        return std::move(rendered).error();
    }
    if (!rendered.value() || !PyUnicode_Check(rendered.value().get())) {
        return ok();
    }
    auto masked = masker(rendered.value().get());
    if (!masked) {
        return std::move(masked).error();
    }
    if (Status set = set_attribute(record, msg_name(), masked.value().get()); !set) {
        return set;
    }
    return set_attribute(record, args_name(), must_new_tuple(0).get());
}

// A str message, read when the Masker masks secrets inside text, and changed only when the
// text rules find one in it. Without arguments it is the very text logging writes (an
// f-string, a literal), masked as it is. With them it is a format string, and masking its
// placeholders (`password=%s`) would stop it formatting, so the rendering is masked instead.
// `args` are the record's arguments, masked already.
Status mask_message_text(PyObject* record, PyObject* msg, PyObject* args, const Masker& masker) {
    if (!masker.options().strings || !PyUnicode_Check(msg)) {
        return ok();
    }
    auto masked = masker(msg);
    if (!masked) {
        return std::move(masked).error();
    }
    if (masked.value().get() == msg) {
        return ok(); // text with nothing to mask comes back as itself
    }
    auto filled = fills_message(args);
    if (!filled) {
        return std::move(filled).error();
    }
    if (filled.value()) {
        return mask_rendering(record, masker);
    }
    return set_attribute(record, msg_name(), masked.value().get());
}

// The fields that `extra=` added: every entry of the record's __dict__ whose name a plain
// record does not have. A name that is not an exact str is never a plain record's.
Status mask_extra_fields(PyObject* record, const Masker& masker, PyObject* plain_names) {
    auto found = attribute(record, dict_name());
    if (!found) {
        return std::move(found).error();
    }
    PyObject* fields = found.value().get();
    if (!PyDict_Check(fields)) {
        return ok();
    }
    std::vector<std::pair<Ref, Ref>> extras;
    Py_ssize_t position = 0;
    PyObject* name = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(fields, &position, &name, &value) != 0) {
        // An exact str hashes and compares without running Python code.
        if (PyUnicode_CheckExact(name) && PySet_Contains(plain_names, name) == 1) {
            continue;
        }
        extras.emplace_back(Ref::borrow(name), Ref::borrow(value));
    }
    for (auto& [field, field_value] : extras) {
        if (!replaced(masker, field_value.get())) {
            continue;
        }
        auto masked = masker(field_value.get());
        if (!masked) {
            return std::move(masked).error();
        }
        if (interpreter_call(PyDict_SetItem, fields, field.get(), masked.value().get()) != 0) {
            return fetch_error();
        }
    }
    return ok();
}

} // namespace

Result<Ref> plain_record_names() {
    Ref logging = Ref::steal(interpreter_call(PyImport_ImportModule, "logging"));
    if (!logging) {
        return fetch_error();
    }
    auto make_record = attribute(logging.get(), must_new_str("makeLogRecord").get());
    if (!make_record) {
        return make_record;
    }
    Ref nothing = must_new_dict();
    Ref record = Ref::steal(call_one_arg(make_record.value().get(), nothing.get()));
    if (!record) {
        return fetch_error();
    }
    auto fields = attribute(record.get(), dict_name());
    if (!fields) {
        return fields;
    }
    Ref names = Ref::steal(PySet_New(fields.value().get()));
    if (!names) {
        return fetch_error();
    }
    for (std::string_view added : {"message", "asctime"}) {
        if (PySet_Add(names.get(), must_new_str(added).get()) != 0) {
            return fetch_error();
        }
    }
    return names;
}

Status mask_log_record(PyObject* record, const Masker& masker, PyObject* plain_names) {
    // Read once and held here for the whole call: the steps below may replace the record's
    // attributes, never what they were given.
    auto message = attribute(record, msg_name());
    if (!message) {
        return std::move(message).error();
    }
    PyObject* msg = message.value().get();
    if (Status done = mask_message(record, msg, masker); !done) {
        return done;
    }
    auto args = mask_arguments(record, masker);
    if (!args) {
        return std::move(args).error();
    }
    if (Status done = mask_message_text(record, msg, args.value().get(), masker); !done) {
        return done;
    }
    return mask_extra_fields(record, masker, plain_names);
}

} // namespace tamblor
