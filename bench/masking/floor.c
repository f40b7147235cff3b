/* The cheapest careful walk of nested dicts and lists that the limited API allows, built only
 * to measure mask_and_serialize against. It does the work no masking walk can avoid: a fresh
 * dict or list for every container, the same leaves shared, str() of every other leaf, a new
 * reference to each key and value while its entry is processed (a __str__ may remove them from
 * the container), a per-thread depth bound. It reads no key text and matches nothing, so the
 * difference between the two is the price of the masking itself and of the module's plumbing.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

enum { max_walk_depth = 1000 };

static _Thread_local int walk_depth = 0;

static PyObject* walk(PyObject* object);

static PyObject* stringify(PyObject* object) {
    PyObject* text = PyObject_Str(object);
    if (text != NULL) {
        return text;
    }
    PyErr_Clear();
    return PyUnicode_FromStringAndSize("[SERIALIZATION_ERROR]", 21);
}

/* Stores walk(value) under `key` in `output`; -1 with an exception set on failure. */
static int copy_entry(PyObject* output, PyObject* key, PyObject* value) {
    PyObject* walked = walk(value);
    if (walked == NULL) {
        return -1;
    }
    int status = PyDict_SetItem(output, key, walked);
    Py_DecRef(walked);
    return status;
}

static PyObject* walk_dict(PyObject* input) {
    PyObject* output = PyDict_New();
    if (output == NULL) {
        return NULL;
    }
    Py_ssize_t position = 0;
    PyObject* key = NULL;
    PyObject* value = NULL;
    while (PyDict_Next(input, &position, &key, &value)) {
        Py_IncRef(key);
        Py_IncRef(value);
        int status = copy_entry(output, key, value);
        Py_DecRef(value);
        Py_DecRef(key);
        if (status != 0) {
            Py_DecRef(output);
            return NULL;
        }
    }
    return output;
}

static PyObject* walk_list(PyObject* input) {
    PyObject* output = PyList_New(0);
    if (output == NULL) {
        return NULL;
    }
    const Py_ssize_t length = PyList_Size(input);
    for (Py_ssize_t index = 0; index < length; ++index) {
        /* A list that shrank under a __str__ ends the walk with an IndexError here. */
        PyObject* element = PyList_GetItemRef(input, index);
        if (element == NULL) {
            PyErr_Clear();
            break;
        }
        PyObject* walked = walk(element);
        Py_DecRef(element);
        if (walked == NULL || PyList_Append(output, walked) != 0) {
            Py_XDECREF(walked);
            Py_DecRef(output);
            return NULL;
        }
        Py_DecRef(walked);
    }
    return output;
}

static PyObject* walk_container(PyObject* object, int is_dict) {
    if (++walk_depth > max_walk_depth) {
        --walk_depth;
        PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
        return NULL;
    }
    PyObject* result = is_dict ? walk_dict(object) : walk_list(object);
    --walk_depth;
    return result;
}

static PyObject* share(PyObject* object) {
    Py_IncRef(object);
    return object;
}

static PyObject* walk(PyObject* object) {
    PyTypeObject* type = Py_TYPE(object);
    /* Exact types cost a pointer comparison; each subclass test below is a call. */
    if (type == &PyDict_Type) {
        return walk_container(object, 1);
    }
    if (type == &PyList_Type) {
        return walk_container(object, 0);
    }
    if (type == &PyUnicode_Type || type == &PyLong_Type || type == &PyFloat_Type ||
        type == &PyBool_Type || object == Py_None) {
        return share(object);
    }
    unsigned long flags = PyType_GetFlags(type);
    if (flags & Py_TPFLAGS_DICT_SUBCLASS) {
        return walk_container(object, 1);
    }
    if (flags & Py_TPFLAGS_LIST_SUBCLASS) {
        return walk_container(object, 0);
    }
    if ((flags & (Py_TPFLAGS_LONG_SUBCLASS | Py_TPFLAGS_UNICODE_SUBCLASS)) ||
        PyType_IsSubtype(type, &PyFloat_Type)) {
        return share(object);
    }
    return stringify(object);
}

/* walk(data, sensitive_keys): the keys are accepted and ignored, so a call costs the same
 * argument passing as mask_and_serialize's. */
static PyObject* floor_walk(PyObject* module, PyObject* const* args, Py_ssize_t count) {
    (void)module;
    if (count != 2) {
        PyErr_SetString(PyExc_TypeError, "walk(data, sensitive_keys) takes two arguments");
        return NULL;
    }
    return walk(args[0]);
}

static PyMethodDef floor_methods[] = {
    {"walk", (PyCFunction)(void (*)(void))floor_walk, METH_FASTCALL,
     "walk(data, sensitive_keys)\n--\n\nCopies the containers of `data` and str()s its leaves."},
    {NULL, NULL, 0, NULL},
};

static PyModuleDef_Slot floor_slots[] = {
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {0, NULL},
};

static struct PyModuleDef floor_module = {
    PyModuleDef_HEAD_INIT,
    .m_name = "masking_floor",
    .m_doc = "The benchmark's lower bound for mask_and_serialize.",
    .m_size = 0,
    .m_methods = floor_methods,
    .m_slots = floor_slots,
};

PyMODINIT_FUNC PyInit_masking_floor(void) { return PyModuleDef_Init(&floor_module); }
