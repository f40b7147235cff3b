#include "masking/deep_reader.hpp"

#include "binding/error.hpp"
#include "binding/fault.hpp"
#include "binding/must.hpp"
#include "binding/process_cells.hpp"
#include "masking/kind_cache.hpp"

#include <utility>

namespace tamblor {
namespace {

// Interned names and the objects the table tests against, made on first use and kept for
// the rest of the process.
PyObject* cached(ObjectCell& cell, auto make) {
    Result<PyObject*> object = cell.get_or_make(make);
    if (!object) {
        std::move(object).error().restore();
        interpreter_call(PyErr_Print);
        raise_fault("Python API call failed");
    }
    return object.value();
}

PyObject* interned(ObjectCell& cell, const char* text) {
    return cached(cell, [text]() -> Result<Ref> { return must(PyUnicode_InternFromString(text)); });
}

ObjectCell fields_name, dataclass_fields_name, name_name, keys_name;
ObjectCell mapping_class, sequence_class, fields_function;

Result<Ref> abstract_class(const char* name) {
    Ref module = Ref::steal(interpreter_call(PyImport_ImportModule, "collections.abc"));
    if (!module) {
        return fetch_error();
    }
    Ref found = Ref::steal(interpreter_call(PyObject_GetAttrString, module.get(), name));
    if (!found) {
        return fetch_error();
    }
    return found;
}

PyObject* mapping_abc() {
    return cached(mapping_class, [] { return abstract_class("Mapping"); });
}
PyObject* sequence_abc() {
    return cached(sequence_class, [] { return abstract_class("Sequence"); });
}

// True when `object` has the attribute `name`, read into `found`; an exception other than
// AttributeError is the failure.
Result<bool> optional_attribute(PyObject* object, PyObject* name, Ref& found) {
    PyObject* value = nullptr;
    int outcome = interpreter_call(PyObject_GetOptionalAttr, object, name, &value);
    if (outcome < 0) {
        return fetch_error();
    }
    found = Ref::steal(value);
    return outcome == 1;
}

Result<bool> is_instance(PyObject* object, PyObject* abstract_class) {
    int outcome = interpreter_call(PyObject_IsInstance, object, abstract_class);
    if (outcome < 0) {
        return fetch_error();
    }
    return outcome == 1;
}

// str, bytes, bytearray, memoryview and range are sequences that the walk leaves to str().
bool is_text_like(PyObject* object) {
    return PyUnicode_Check(object) || PyBytes_Check(object) || PyByteArray_Check(object) ||
           PyMemoryView_Check(object) || Py_IS_TYPE(object, &PyRange_Type);
}

Result<DeepShape> named_tuple_or_dataclass(PyObject* object) {
    Ref found;
    if (PyTuple_Check(object) && !PyTuple_CheckExact(object)) {
        Result<bool> has = optional_attribute(object, interned(fields_name, "_fields"), found);
        if (!has) {
            return std::move(has).error();
        }
        if (has.value() && PyTuple_Check(found.get())) {
            return DeepShape{DeepKind::named_tuple, std::move(found)};
        }
    }
    Result<bool> has =
        optional_attribute(reinterpret_cast<PyObject*>(Py_TYPE(object)),
                           interned(dataclass_fields_name, "__dataclass_fields__"), found);
    if (!has) {
        return std::move(has).error();
    }
    return DeepShape{has.value() ? DeepKind::dataclass : DeepKind::none, Ref()};
}

// The rows from the mapping on, which depend on the object's class alone.
Result<DeepKind> abstract_kind_of(PyObject* object) {
    Result<bool> mapping = is_instance(object, mapping_abc());
    if (!mapping) {
        return std::move(mapping).error();
    }
    if (mapping.value()) {
        return DeepKind::mapping;
    }
    if (PyTuple_CheckExact(object)) {
        return DeepKind::sequence;
    }
    if (!is_text_like(object)) {
        Result<bool> sequence = is_instance(object, sequence_abc());
        if (!sequence) {
            return std::move(sequence).error();
        }
        if (sequence.value()) {
            return DeepKind::sequence;
        }
    }
    return PyAnySet_Check(object) ? DeepKind::set : DeepKind::none;
}

} // namespace

Status prepare_deep_shapes() {
    for (auto [cell, name] :
         {std::pair{&mapping_class, "Mapping"}, {&sequence_class, "Sequence"}}) {
        Result<PyObject*> made = cell->get_or_make([name = name] { return abstract_class(name); });
        if (!made) {
            return std::move(made).error();
        }
    }
    return ok();
}

Result<DeepShape> deep_shape_of(PyObject* object) {
    Result<DeepShape> shape = named_tuple_or_dataclass(object);
    if (!shape || shape.value().kind != DeepKind::none) {
        return shape;
    }
    Result<DeepKind> kind = kind_cache().kind_of(object, abstract_kind_of);
    if (!kind) {
        return std::move(kind).error();
    }
    return DeepShape{kind.value(), Ref()};
}

Result<DeepReader> DeepReader::open(PyObject* container, DeepShape shape) {
    DeepReader reader;
    reader.kind_ = shape.kind;
    reader.container_ = Ref::borrow(container);
    PyObject* source = container;
    Ref keys;
    switch (shape.kind) {
    case DeepKind::named_tuple:
        reader.fields_ = std::move(shape.fields);
        break;
    case DeepKind::dataclass: {
        PyObject* fields = cached(fields_function, []() -> Result<Ref> {
            Ref module = Ref::steal(interpreter_call(PyImport_ImportModule, "dataclasses"));
            if (!module) {
                return fetch_error();
            }
            return must(interpreter_call(PyObject_GetAttrString, module.get(), "fields"));
        });
        Ref listed = Ref::steal(call_one_arg(fields, container));
        if (!listed) {
            return fetch_error();
        }
        reader.fields_ =
            Ref::steal(interpreter_call(PySequence_Tuple, listed.get())); // a tuple already
        if (!reader.fields_) {
            return fetch_error();
        }
        return reader;
    }
    case DeepKind::mapping:
        keys = Ref::steal(interpreter_call(PyObject_CallMethodObjArgs, container,
                                           interned(keys_name, "keys"), nullptr));
        if (!keys) {
            return fetch_error();
        }
        source = keys.get();
        break;
    case DeepKind::sequence:
        if (PyTuple_CheckExact(container)) {
            return reader; // read by index: iterating a tuple runs no Python code
        }
        break;
    case DeepKind::set:
        break;
    case DeepKind::none:
        raise_fault("a deep reader opened on a value that is no container");
    }
    reader.iterator_ = Ref::steal(interpreter_call(PyObject_GetIter, source));
    if (!reader.iterator_) {
        return fetch_error();
    }
    return reader;
}

bool DeepReader::yields_entries() const noexcept {
    return kind_ == DeepKind::named_tuple || kind_ == DeepKind::dataclass ||
           kind_ == DeepKind::mapping;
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

Result<Ref> DeepReader::next() {
    switch (kind_) {
    case DeepKind::named_tuple: {
        // As zip(_fields, the tuple) pairs them: a field name, then its value.
        Result<Ref> name = next_of_tuple(fields_.get());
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
    case DeepKind::dataclass: {
        Result<Ref> field = next_of_tuple(fields_.get());
        if (!field || !field.value()) {
            return field;
        }
        Ref name = Ref::steal(
            interpreter_call(PyObject_GetAttr, field.value().get(), interned(name_name, "name")));
        if (!name) {
            return fetch_error();
        }
        return name;
    }
    case DeepKind::sequence:
        if (!iterator_) {
            return next_of_tuple(container_.get());
        }
        return next_of_iterator();
    case DeepKind::mapping:
    case DeepKind::set:
        return next_of_iterator();
    case DeepKind::none:
        break;
    }
    return Ref();
}

Result<Ref> DeepReader::value(PyObject* key) {
    PyObject* value = nullptr;
    switch (kind_) {
    case DeepKind::named_tuple:
        return std::move(pending_value_);
    case DeepKind::dataclass:
        value = interpreter_call(PyObject_GetAttr, container_.get(), key);
        break;
    case DeepKind::mapping:
        value = interpreter_call(PyObject_GetItem, container_.get(), key);
        break;
    default:
        raise_fault("a value asked of a reader that yields elements");
    }
    if (value == nullptr) {
        return fetch_error();
    }
    return Ref::steal(value);
}

} // namespace tamblor
