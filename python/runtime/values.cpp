/*
 * Converts Python numbers, strings and file names to C++ values, and C++ strings back to str. The
 * converters report a status code and clear Python's own error, except that ERR_PYTHON_SET means
 * the error is still set for the caller to pass on. The number converters accept a null out, which
 * makes them a pure test. Since bool derives from int in Python, True passes as 1 for the numeric
 * types, while the bool converter refuses the int 1.
 */
#include "python/runtime/values.hpp"


#include <climits>
#include <cstring>

#include "python/runtime/arguments.hpp"
#include "python/runtime/errors.hpp"
#include "python/runtime/objects.hpp"

namespace hvxpy {

int is_convertible_to_double(PyObject *o) { return convert_python_to_double(o, nullptr); }

int convert_python_to_double(PyObject *o, double *out) {
    if (PyFloat_Check(o)) {
        if (out)
            *out = PyFloat_AS_DOUBLE(o);
        return OK;
    }
    if (PyLong_Check(o)) {
        double d = PyLong_AsDouble(o);
        // -1.0 is both a valid value and the error mark, so PyErr_Occurred decides. An int too
        // large for a double, such as 10**400, gives ERR_TYPE.
        if (d == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return ERR_TYPE;
        }
        if (out)
            *out = d;
        return OK;
    }
    return ERR_TYPE;
}

namespace {
// A Python int read by `read`, then narrowed to [low, high].
template <class Wide, class T>
int integer_from(PyObject *o, T *out, Wide (*read)(PyObject *), Wide low, Wide high) {
    if (!PyLong_Check(o))
        return ERR_TYPE;
    const Wide v = read(o);
    if (v == static_cast<Wide>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        return ERR_OVERFLOW;
    }
    if (v < low || v > high)
        return ERR_OVERFLOW;
    if (out)
        *out = static_cast<T>(v);
    return OK;
}
} // namespace

int convert_python_to_float(PyObject *o, float *out) {
    double d;
    const int code = convert_python_to_double(o, &d);
    if (code == OK && out)
        *out = float(d);
    return code;
}

int convert_python_to_size(PyObject *o, size_t *out) {
    return integer_from<unsigned long>(o, out, PyLong_AsUnsignedLong, 0UL, ~0UL);
}

int convert_python_to_long(PyObject *o, long *out) {
    return integer_from<long>(o, out, PyLong_AsLong, LONG_MIN, LONG_MAX);
}

int convert_python_to_int(PyObject *o, int *out) {
    return integer_from<long>(o, out, PyLong_AsLong, -2147483648L, 2147483647L);
}

int convert_python_to_unsigned_int(PyObject *o, unsigned int *out) {
    return integer_from<unsigned long>(o, out, PyLong_AsUnsignedLong, 0UL, 0xffffffffUL);
}

int convert_python_to_bool(PyObject *o, bool *out) {
    if (!PyBool_Check(o))
        return ERR_TYPE;
    if (out)
        *out = o == Py_True;
    return OK;
}

// The UTF-8 text of a str; null (no error left set) for one without an encoding.
static const char *utf8_of(PyObject *o, Py_ssize_t *n) {
    // Fails for a str with a lone surrogate, which has no UTF-8 form. The returned text belongs to
    // o.
    const char *s = PyUnicode_AsUTF8AndSize(o, n);
    if (!s)
        PyErr_Clear();
    return s;
}

int convert_python_to_c_string(PyObject *o, const char **out, Py_ssize_t *size) {
    if (PyUnicode_Check(o)) {
        Py_ssize_t n = 0;
        const char *s = utf8_of(o, &n);
        if (!s)
            return ERR_TYPE;
        *out = s;
        if (size)
            *size = n + 1;
        return OK;
    }
    void *p = nullptr;
    if (convert_python_to_pointer(o, &type_info_of<char>(), &p) == OK) {
        *out = static_cast<const char *>(p);
        // A null pointer reports size 0, which tells it from an empty text with size 1.
        if (size)
            *size = p ? Py_ssize_t(std::strlen(*out)) + 1 : 0;
        return OK;
    }
    return ERR_TYPE;
}

int arg<const char *>::convert(PyObject *o) {
    Py_ssize_t size = 0;
    int code = convert_python_to_c_string(o, &v, &size);
    // strlen stops at the first NUL: "a\0b" has size 4 but measures 1 + 1 = 2, so it is refused
    // rather than cut short. For a wrapped pointer the size came from strlen itself, so the test
    // is skipped.
    if (code == OK && v && PyUnicode_Check(o) && Py_ssize_t(std::strlen(v)) + 1 != size)
        return ERR_EMBEDDED_NUL;
    return code;
}

int convert_python_to_std_string(PyObject *o, std::string *out) {
    if (PyUnicode_Check(o)) {
        Py_ssize_t n = 0;
        const char *s = utf8_of(o, &n);
        if (!s)
            return ERR_TYPE;
        // Assigned with its length, so NUL characters inside the str are kept.
        out->assign(s, size_t(n));
        return OK;
    }
    if (o == Py_None)
        return ERR_NULL_REFERENCE;
    void *p = nullptr;
    if (is_wrapped(o) && convert_python_to_pointer(o, &type_info_of<std::string>(), &p) == OK && p) {
        *out = *static_cast<std::string *>(p);
        return OK;
    }
    return ERR_UNKNOWN;
}

bool is_file_name(PyObject *o) {
    // The name is created once and kept for the life of the process. It is looked up on the type,
    // as Python does for special methods, so an attribute set on an instance does not count.
    static PyObject *const fspath = PyUnicode_InternFromString("__fspath__");
    return PyUnicode_Check(o) || PyBytes_Check(o) || PyObject_HasAttr(reinterpret_cast<PyObject *>(Py_TYPE(o)), fspath);
}

int convert_python_to_file_name(PyObject *o, std::string *out) {
    if (!is_file_name(o))
        return ERR_TYPE;
    PyObject *path = PyOS_FSPath(o);
    if (!path)
        return ERR_PYTHON_SET;
    // Either branch yields a new reference, so path can be released before bytes is checked.
    PyObject *bytes = PyUnicode_Check(path) ? PyUnicode_EncodeFSDefault(path) : Py_NewRef(path);
    Py_DECREF(path);
    if (!bytes)
        return ERR_PYTHON_SET;
    out->assign(PyBytes_AS_STRING(bytes), size_t(PyBytes_GET_SIZE(bytes)));
    Py_DECREF(bytes);
    // out already holds the name when a NUL is reported, so callers must go by the code.
    return out->find('\0') == std::string::npos ? OK : ERR_EMBEDDED_NUL;
}

// Other objects as a string parameter takes them (a wrapped string or
// character pointer), with its message.
int arg<const FileName &>::convert(PyObject *o) {
    return o == Py_None || !is_file_name(o) ? convert_python_to_std_string(o, &v)
                                            : convert_python_to_file_name(o, &v);
}

int arg<CFileName>::convert(PyObject *o) {
    // converted records where the result lives: in text, which owns the encoded name because the
    // bytes object is gone by then, or in v, which borrows its characters. None leaves v null and
    // is accepted.
    converted = o != Py_None && is_file_name(o);
    if (converted)
        return convert_python_to_file_name(o, &text);
    v = nullptr;
    return o == Py_None ? OK : convert_python_to_c_string(o, &v);
}

PyObject *make_python_string(const std::string &s) {
    // Bytes that are not valid UTF-8 do not fail: 0xff becomes the lone surrogate U+DCFF.
    return PyUnicode_DecodeUTF8(s.data(), Py_ssize_t(s.size()), "surrogateescape");
}

PyObject *make_python_string(const char *s) {
    if (!s)
        Py_RETURN_NONE;
    return PyUnicode_DecodeUTF8(s, Py_ssize_t(std::strlen(s)), "surrogateescape");
}

} // namespace hvxpy
