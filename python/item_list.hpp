#ifndef HALVEX_PYTHON_ITEM_LIST_HPP
#define HALVEX_PYTHON_ITEM_LIST_HPP

#include "python/runtime.hpp"

namespace hvxpy {

// AllItems<C, I>{n}: an iterator over a new list of n views, items 0 to n-1 of
// the method's object as they are at the call (FunctionTable::items).
template <class C, class I> struct AllItems {
    size_t count;
};

template <class C, class I> struct result<AllItems<C, I>> {
    static PyObject *make(AllItems<C, I> all, const CallContext &c) {
        PyObject *list = PyList_New(Py_ssize_t(all.count));
        if (!list)
            return nullptr;
        for (size_t i = 0; i < all.count; ++i) {
            PyObject *item = to_python(Item<C, I>{i}, c);
            if (!item) {
                Py_DECREF(list);
                return nullptr;
            }
            PyList_SET_ITEM(list, Py_ssize_t(i), item);
        }
        PyObject *iterator = PyObject_GetIter(list);
        Py_DECREF(list);
        return iterator;
    }
};

} // namespace hvxpy

#endif
