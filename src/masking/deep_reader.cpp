/*
 * Turns containers and records of many Python kinds into one stream that a deep walk can consume:
 * open() picks a source by shape, next() gives the following element, key or pair, and value()
 * gives what belongs to the key just returned. Sources are a live iterator, an index into a tuple,
 * a list of field names read by attribute, or a list of pairs gathered at the start. Errors raised
 * by Python code travel back as a failed Result, while an empty Ref in a successful one marks the
 * end. Since the reader keeps its position and pending value between calls, value() must follow
 * the next() that gave its key.
 */
#include "masking/deep_reader.hpp"

#include "binding/error.hpp"
#include "binding/fault.hpp"
#include "binding/must.hpp"
#include "binding/process_cells.hpp"

#include <utility>

namespace tamblor {
namespace {

// fields_function holds the function dataclasses.fields, where the other cells hold attribute or
// method names.
ObjectCell name_name, keys_name, items_name, repr_name, dict_name, extra_name, pydantic_name,
    attrs_name, struct_name, fields_function;

PyObject* type_of(PyObject* object) { return reinterpret_cast<PyObject*>(Py_TYPE(object)); }

// Takes over a new reference, with null meaning that the call left a Python exception, which
// becomes the error. A borrowed pointer passed here would be released once too often.
Result<Ref> owned(PyObject* made) {
    if (made == nullptr) {
        return fetch_error();
    }
    return Ref::steal(made);
}

Result<Ref> attribute(PyObject* object, ObjectCell& cell, const char* name) {
    return owned(interpreter_call(PyObject_GetAttr, object, interned_name(cell, name)));
}

Result<Ref> dataclass_fields(PyObject* container) {
    // The dataclasses module is imported only when a dataclass is read; a failed import or lookup
    // goes back to the caller as an error.
    Result<PyObject*> fields = fields_function.get_or_make([]() -> Result<Ref> {
        Ref module = Ref::steal(interpreter_call(PyImport_ImportModule, "dataclasses"));
        if (!module) {
            return fetch_error();
        }
        return owned(interpreter_call(PyObject_GetAttrString, module.get(), "fields"));
    });
    if (!fields) {
        return std::move(fields).error();
    }
    return owned(call_one_arg(fields.value(), container));
}

// Whether a field description says its author hid it: its `repr` is False. A `repr` that is a
// function of its own (attrs allows one) shows the value, so only False hides.
Result<bool> hidden_field(PyObject* description) {
    Ref shown;
    Result<bool> has = optional_attribute(description, interned_name(repr_name, "repr"), shown);
    if (!has) {
        return std::move(has).error();
    }
    // The comparison is by identity, so a falsy `repr` such as 0 or None hides nothing, nor does a
    // description without the attribute.
    return has.value() && shown.get() == Py_GetConstantBorrowed(Py_CONSTANT_FALSE);
}

// Appends each (key, value) of the dict `dict` to the list `pairs`; reading a dict's storage
// runs no Python code.
void append_dict_pairs(PyObject* dict, PyObject* pairs) {
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    // PyDict_Next lends its key and value, and the tuple takes references of its own, so the pairs
    // stay valid if the dict changes later. The dict must not change during the loop, which is why
    // the pairs go to a separate list.
    while (PyDict_Next(dict, &position, &key, &value)) {
        Ref pair = must(PyTuple_Pack(2, key, value));
        if (PyList_Append(pairs, pair.get()) != 0) {
            raise_fault("Python API call failed");
        }
    }
}

// The (key, value) pairs that iterating `items` gives, each item a sequence of two.
Result<Ref> pairs_of(PyObject* items) {
    Result<Ref> iterator = owned(interpreter_call(PyObject_GetIter, items));
    if (!iterator) {
        return iterator;
    }
    Ref pairs = must_new_list(0);
    for (;;) {
        Ref item = Ref::steal(interpreter_call(PyIter_Next, iterator.value().get()));
        if (!item) {
            // PyIter_Next returns null both at the end and on failure; the pending exception is
            // what tells them apart.
            if (PyErr_Occurred() != nullptr) {
                return fetch_error();
            }
            return pairs;
        }
        // Any iterable of two passes: the list [k, v] becomes the tuple (k, v). The readers of
        // these pairs index them with PyTuple_GetItem, so the conversion and the length check
        // below are what make that valid.
        Result<Ref> pair = owned(interpreter_call(PySequence_Tuple, item.get()));
        if (!pair) {
            return pair;
        }
        if (PyTuple_Size(pair.value().get()) != 2) {
            return PyError::lazy(PyExc_ValueError, "an item is not a pair");
        }
        if (PyList_Append(pairs.get(), pair.value().get()) != 0) {
            return fetch_error();
        }
    }
}

// The pairs of `object`'s items().
Result<Ref> items_of(PyObject* object) {
    Result<Ref> items = owned(interpreter_call(PyObject_CallMethodObjArgs, object,
                                               interned_name(items_name, "items"), nullptr));
    if (!items) {
        return items;
    }
    return pairs_of(items.value().get());
}

} // namespace

Result<DeepReader> DeepReader::open(PyObject* container, DeepShape shape) {
    DeepReader reader;
    reader.kind_ = shape.kind;
    reader.container_ = Ref::borrow(container);
    PyObject* source = container;
    Ref keys;
    switch (shape.kind) {
    case DeepKind::named_tuple:
        // The names come from the shape, and the values from the iterator made over the container
        // itself at the end of this function.
        reader.fields_ = std::move(shape.fields);
        break;
    case DeepKind::dataclass:
    case DeepKind::pydantic:
    case DeepKind::attrs:
    case DeepKind::msgspec:
        return open_record(container, shape.kind);
    case DeepKind::namespace_record:
    case DeepKind::exception:
    case DeepKind::item_record:
        return open_pairs(container, shape.kind);
    case DeepKind::mapping: {
        // The keys() method is called rather than the mapping iterated, and `keys` is declared
        // outside the switch because `source` still points to its object when the iterator is
        // made.
        Result<Ref> listed = owned(interpreter_call(PyObject_CallMethodObjArgs, container,
                                                    interned_name(keys_name, "keys"), nullptr));
        if (!listed) {
            return std::move(listed).error();
        }
        keys = std::move(listed).value();
        source = keys.get();
        break;
    }
    case DeepKind::sequence:
        // The empty iterator_ left here is what makes next() read by index. A tuple subclass may
        // define its own __iter__, so it takes the iterator instead.
        if (PyTuple_CheckExact(container)) {
            return reader; // read by index: iterating a tuple runs no Python code
        }
        break;
    case DeepKind::set:
    case DeepKind::plain_view:
    case DeepKind::item_view:
        break;
    case DeepKind::none:
        raise_fault("a deep reader opened on a value that is no container");
    }
    Result<Ref> iterator = owned(interpreter_call(PyObject_GetIter, source));
    if (!iterator) {
        return std::move(iterator).error();
    }
    reader.iterator_ = std::move(iterator).value();
    return reader;
}

// A record's field names and whether each is hidden, from its type's description of them.
Result<DeepReader> DeepReader::open_record(PyObject* container, DeepKind kind) {
    DeepReader reader;
    reader.kind_ = kind;
    reader.container_ = Ref::borrow(container);
    reader.names_ = must_new_list(0);
    // Apart from a dataclass's, descriptions are looked up on the type, so an instance attribute
    // of the same name cannot replace them.
    Result<Ref> described =
        kind == DeepKind::dataclass ? dataclass_fields(container)
        : kind == DeepKind::pydantic
            ? attribute(type_of(container), pydantic_name, "__pydantic_fields__")
        : kind == DeepKind::attrs ? attribute(type_of(container), attrs_name, "__attrs_attrs__")
                                  : attribute(type_of(container), struct_name, "__struct_fields__");
    if (!described) {
        return std::move(described).error();
    }
    // pydantic describes its fields in a dict of name to field, the others in a sequence.
    Ref iterated = Ref::borrow(described.value().get());
    if (kind == DeepKind::pydantic) {
        // items_of() gives tuples of exactly two, which the unchecked PyTuple_GetItem calls below
        // depend on.
        Result<Ref> pairs = items_of(iterated.get());
        if (!pairs) {
            return std::move(pairs).error();
        }
        iterated = std::move(pairs).value();
    }
    Result<Ref> iterator = owned(interpreter_call(PyObject_GetIter, iterated.get()));
    if (!iterator) {
        return std::move(iterator).error();
    }
    for (;;) {
        Ref field = Ref::steal(interpreter_call(PyIter_Next, iterator.value().get()));
        if (!field) {
            if (PyErr_Occurred() != nullptr) {
                return fetch_error();
            }
            break;
        }
        Ref name;
        Ref description;
        if (kind == DeepKind::msgspec) {
            // A msgspec field is already its name, so `description` stays empty and the field
            // counts as not hidden.
            name = std::move(field);
        } else if (kind == DeepKind::pydantic) {
            name = Ref::borrow(PyTuple_GetItem(field.get(), 0));
            description = Ref::borrow(PyTuple_GetItem(field.get(), 1));
        } else {
            Result<Ref> read = attribute(field.get(), name_name, "name");
            if (!read) {
                return std::move(read).error();
            }
            name = std::move(read).value();
            description = std::move(field);
        }
        bool hidden = false;
        if (description) {
            Result<bool> hides = hidden_field(description.get());
            if (!hides) {
                return std::move(hides).error();
            }
            hidden = hides.value();
        }
        // names_ and hidden_ grow together, one entry per field, because next_of_record() uses one
        // index for both.
        if (PyList_Append(reader.names_.get(), name.get()) != 0) {
            return fetch_error();
        }
        reader.hidden_.push_back(hidden);
    }
    if (kind == DeepKind::pydantic) {
        Ref extra;
        Result<bool> has =
            optional_attribute(container, interned_name(extra_name, "__pydantic_extra__"), extra);
        if (!has) {
            return std::move(has).error();
        }
        // Extra values a pydantic model accepted are not among its declared fields, so they are
        // kept as pairs to follow the names. When the attribute is None, pairs_ stays empty and
        // the reading ends with the names.
        if (has.value() && PyDict_Check(extra.get())) {
            reader.pairs_ = must_new_list(0);
            append_dict_pairs(extra.get(), reader.pairs_.get());
        }
    }
    return reader;
}

// The entries read whole when the reading starts: a namespace's vars(), an exception's type
// and args, an item record's items().
Result<DeepReader> DeepReader::open_pairs(PyObject* container, DeepKind kind) {
    DeepReader reader;
    reader.kind_ = kind;
    reader.container_ = Ref::borrow(container);
    // Set from the start, so that value() hands over the pair's value and does not look for an
    // attribute.
    reader.reading_pairs_ = true;
    if (kind == DeepKind::exception) {
        Ref qualname = Ref::steal(PyType_GetQualName(Py_TYPE(container)));
        if (!qualname) {
            return fetch_error();
        }
        Ref args = Ref::steal(PyException_GetArgs(container));
        if (!args) {
            args = must_new_tuple(0);
        }
        // The temporary string lives until the end of the statement, by when the tuple holds its
        // own reference.
        Ref type_pair = must(PyTuple_Pack(2, must_new_str("type").get(), qualname.get()));
        Ref args_pair = must(PyTuple_Pack(2, must_new_str("args").get(), args.get()));
        reader.pairs_ = must_new_list(0);
        for (PyObject* pair : {type_pair.get(), args_pair.get()}) {
            if (PyList_Append(reader.pairs_.get(), pair) != 0) {
                return fetch_error();
            }
        }
        return reader;
    }
    if (kind == DeepKind::namespace_record) {
        Result<Ref> attributes = attribute(container, dict_name, "__dict__");
        if (!attributes) {
            return std::move(attributes).error();
        }
        // append_dict_pairs() needs a real dict, and an object's class can make __dict__ return
        // anything.
        if (!PyDict_Check(attributes.value().get())) {
            return PyError::lazy(PyExc_TypeError, "vars() is not a dict");
        }
        reader.pairs_ = must_new_list(0);
        append_dict_pairs(attributes.value().get(), reader.pairs_.get());
        return reader;
    }
    Result<Ref> pairs = items_of(container);
    if (!pairs) {
        return std::move(pairs).error();
    }
    reader.pairs_ = std::move(pairs).value();
    return reader;
}

// For entries the caller asks value() after each key; for elements and pairs next() already gives
// the whole item, and value() would raise a fault.
DeepReader::Output DeepReader::output() const noexcept {
    switch (kind_) {
    case DeepKind::sequence:
    case DeepKind::set:
    case DeepKind::plain_view:
    case DeepKind::none:
        return Output::elements;
    case DeepKind::item_view:
        return Output::pairs;
    default:
        return Output::entries;
    }
}

Result<Ref> DeepReader::next_of_tuple(PyObject* tuple) {
    if (index_ >= PyTuple_Size(tuple)) {
        return Ref();
    }
    return Ref::borrow(PyTuple_GetItem(tuple, index_++));
}

Result<Ref> DeepReader::next_of_iterator() {
    Ref item = Ref::steal(interpreter_call(PyIter_Next, iterator_.get()));
    if (!item && PyErr_Occurred() != nullptr) {
        return fetch_error();
    }
    return item;
}

Result<Ref> DeepReader::next_of_record() {
    if (!reading_pairs_) {
        if (index_ < PyList_Size(names_.get())) {
            // The flag is taken before the index moves on, so that it belongs to the name being
            // returned.
            hidden_last_ = hidden_[static_cast<std::size_t>(index_)];
            return Ref::borrow(PyList_GetItem(names_.get(), index_++));
        }
        // The index is shared by both lists and starts again for the pairs. With two fields and
        // one extra, it gives names 0 and 1, finds 2 at the end, returns to 0 and gives the extra
        // pair. The switch also moves value() from attributes to pending values.
        reading_pairs_ = true;
        index_ = 0;
    }
    return next_of_pairs();
}

Result<Ref> DeepReader::next_of_pairs() {
    // Pairs are never hidden; without this reset, a hidden last field would pass its flag on to
    // the first extra.
    hidden_last_ = false;
    if (!pairs_ || index_ >= PyList_Size(pairs_.get())) {
        return Ref();
    }
    PyObject* pair = PyList_GetItem(pairs_.get(), index_++);
    pending_value_ = Ref::borrow(PyTuple_GetItem(pair, 1));
    return Ref::borrow(PyTuple_GetItem(pair, 0));
}

Result<Ref> DeepReader::next() {
    switch (kind_) {
    case DeepKind::named_tuple: {
        // As zip(_fields, the tuple) pairs them: a field name, then its value.
        Result<Ref> name = next_of_tuple(fields_.get());
        // The shorter side ends the reading: three names over two values give two entries. Asking
        // the names first means no value is drawn once they run out.
        if (!name || !name.value()) {
            return name;
        }
        Result<Ref> value = next_of_iterator();
        if (!value || !value.value()) {
            return value;
        }
        pending_value_ = std::move(value).value();
        return name;
    }
    case DeepKind::dataclass:
    case DeepKind::pydantic:
    case DeepKind::attrs:
    case DeepKind::msgspec:
        return next_of_record();
    case DeepKind::namespace_record:
    case DeepKind::exception:
    case DeepKind::item_record:
        return next_of_pairs();
    case DeepKind::sequence:
        if (!iterator_) {
            return next_of_tuple(container_.get());
        }
        return next_of_iterator();
    case DeepKind::mapping:
    case DeepKind::set:
    case DeepKind::plain_view:
    case DeepKind::item_view:
        return next_of_iterator();
    case DeepKind::none:
        break;
    }
    return Ref();
}

Result<Ref> DeepReader::value(PyObject* key) {
    // This test comes before the switch because a pydantic reader keeps its kind while giving
    // extras, whose values must not be read as attributes. The value is moved out, so ask once per
    // key.
    if (kind_ == DeepKind::named_tuple || reading_pairs_) {
        return std::move(pending_value_);
    }
    switch (kind_) {
    case DeepKind::dataclass:
    case DeepKind::pydantic:
    case DeepKind::attrs:
    case DeepKind::msgspec:
        return owned(interpreter_call(PyObject_GetAttr, container_.get(), key));
    case DeepKind::mapping:
        return owned(interpreter_call(PyObject_GetItem, container_.get(), key));
    default:
        raise_fault("a value asked of a reader that yields elements");
    }
}

} // namespace tamblor
