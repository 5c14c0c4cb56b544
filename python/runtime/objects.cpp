// Wrapped objects to library addresses and back: `this` lookup, views and
// borrowed results, pointer and shared conversions, and new result objects.
#include "python/runtime/objects.hpp"

#include <vector>

#include "core/hvx.hpp"
#include "python/runtime/errors.hpp"

namespace hvxpy {

namespace {
// Per thread: the `this` objects read by wrapped_of and the objects given to
// the calls under way, and the open scopes. Plain fields in the initial TLS
// block: every call opens a scope, so its cost is that of two increments.
struct Held {
    PyObject *object; // a reference of the scope's own
    bool in_use;      // counted in the object's in_use
};
struct HeldThis {
    size_t depth, count;
    std::vector<Held> *objects; // made at the first object held
};
thread_local HeldThis held_this __attribute__((tls_model("initial-exec"))) = {0, 0, nullptr};

[[gnu::noinline, gnu::cold]] std::vector<Held> *first_held() {
    held_this.objects = new std::vector<Held>;
    held_this.objects->reserve(16);
    return held_this.objects;
}

// Every call holds its object: inline, its first allocation out of the way.
inline void hold(PyObject *o, bool in_use) {
    HeldThis &h = held_this; // released when the call's scope ends
    std::vector<Held> *objects = h.objects ? h.objects : first_held();
    objects->push_back({o, in_use});
    h.count = objects->size();
}

// The call under way uses `w` (its address was handed to the library).
void hold_in_use(WrappedObject *w) {
    Py_INCREF(w);
    ++w->in_use;
    hold(reinterpret_cast<PyObject *>(w), true);
}

void end_use(WrappedObject *w) {
    if (--w->in_use > 0 || !w->deferred)
        return;
    void *deferred = w->deferred;
    w->deferred = nullptr;
    w->type->destroy(deferred);
}
} // namespace

WrappedObject *wrapped_of(PyObject *o) {
    if (is_wrapped(o))
        return reinterpret_cast<WrappedObject *>(o);
    // Numbers, strings and arrays have no instance dictionary: no lookup.
    if (o == Py_None || Py_TYPE(o)->tp_dictoffset == 0)
        return nullptr;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyObject *self = PyObject_GetAttrString(o, "this");
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
    if (!self)
        return nullptr;
    if (!is_wrapped(self)) {
        Py_DECREF(self);
        return nullptr;
    }
    hold(self, false);
    return reinterpret_cast<WrappedObject *>(self);
}

std::string python_class_of(PyObject *o) {
    const WrappedObject *w = wrapped_of(o);
    return w && w->type ? w->type->python_name : std::string();
}

// A call from Python starts with the error stream's repeat filter forgotten:
// a call that fails as the one before it did still says why.
ArgumentScope::ArgumentScope() : mark(held_this.count) {
    ++held_this.depth;
    HVX::error(0);
}

ArgumentScope::~ArgumentScope() {
    HeldThis &h = held_this;
    // objects held outside any scope go with the outermost one
    const size_t keep = --h.depth == 0 ? 0 : mark;
    // One at a time from the top: a release may run Python code (a deferred
    // deletion, a last reference), whose calls hold and release above it. The
    // error state is saved only for such a release: most run no code.
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    bool saved = false;
    while (h.count > keep) {
        const Held held = h.objects->back();
        auto *w = reinterpret_cast<WrappedObject *>(held.object);
        if (!saved && (Py_REFCNT(held.object) == 1 || (held.in_use && w->in_use == 1 && w->deferred))) {
            PyErr_Fetch(&type, &value, &traceback);
            saved = true;
        }
        h.objects->pop_back();
        h.count = h.objects->size();
        if (held.in_use)
            end_use(w);
        Py_DECREF(held.object);
    }
    if (saved)
        PyErr_Restore(type, value, traceback);
}

void *object_address(WrappedObject *w) {
    if (w->access) {
        void *container = nullptr;
        if (convert_python_to_pointer(w->owner, w->owner_type, &container) != 0 || !container) {
            if (!PyErr_Occurred())
                PyErr_SetString(PyExc_IndexError, "the container of this item no longer exists");
            return nullptr;
        }
        void *p = w->access(container, w->index);
        if (!p)
            PyErr_Format(PyExc_IndexError, "item %zu is no longer in its container (index out of range)",
                         w->index);
        return p;
    }
    if (w->owner_type && !w->ptr) { // detached
        PyErr_SetString(PyExc_IndexError, "the container of this item no longer exists");
        return nullptr;
    }
    if (w->owner_type && w->ptr) {
        void *container = nullptr;
        if (convert_python_to_pointer(w->owner, w->owner_type, &container) != 0 || container != w->owner_address) {
            if (!PyErr_Occurred())
                PyErr_SetString(PyExc_IndexError, "the container of this item no longer exists");
            return nullptr;
        }
    }
    if (!w->ptr)
        return nullptr;
    if (w->type->shared)
        return static_cast<std::shared_ptr<void> *>(w->ptr)->get();
    return w->ptr;
}

namespace {
int pointer_conversion(PyObject *o, TypeInfo *target, void **out, bool none_allowed) {
    if (o == Py_None) {
        if (!none_allowed)
            return ERR_NULL_REFERENCE;
        if (out)
            *out = nullptr;
        return OK;
    }
    WrappedObject *w = wrapped_of(o);
    if (!w)
        return ERR_UNKNOWN;
    void *ignored;
    if (!w->type || !upcast_address(w->type, nullptr, target, &ignored))
        return ERR_UNKNOWN;
    if (!out)
        return OK;
    void *address = object_address(w);
    if (!address) // a released object is no None: the library would be given a null it cannot take
        return PyErr_Occurred() ? ERR_PYTHON_SET : ERR_TYPE;
    upcast_address(w->type, address, target, out);
    hold_in_use(w);
    return OK;
}
} // namespace

int convert_python_to_pointer(PyObject *o, TypeInfo *target, void **out) {
    return pointer_conversion(o, target, out, true);
}

int convert_python_to_pointer_not_none(PyObject *o, TypeInfo *target, void **out) {
    return pointer_conversion(o, target, out, false);
}

int convert_python_to_pointer_disown(PyObject *o, TypeInfo *target, void **out) {
    int code = pointer_conversion(o, target, out, true);
    if (code == OK && o != Py_None) {
        WrappedObject *w = wrapped_of(o);
        w->own = w->may_own = 0; // the caller destroys the object
    }
    return code;
}

int convert_python_to_shared(PyObject *o, TypeInfo *target, std::shared_ptr<void> *out) {
    if (o == Py_None) {
        out->reset();
        return OK;
    }
    WrappedObject *w = wrapped_of(o);
    if (!w)
        return ERR_UNKNOWN;
    void *ignored;
    if (!w->type || !w->type->shared || w->access || !upcast_address(w->type, nullptr, target, &ignored))
        return ERR_UNKNOWN;
    if (!w->ptr) // released
        return ERR_TYPE;
    const auto &holder = *static_cast<std::shared_ptr<void> *>(w->ptr);
    void *address = nullptr;
    upcast_address(w->type, holder.get(), target, &address);
    *out = std::shared_ptr<void>(holder, address);
    return OK;
}

namespace {
PyObject *make_owning(void *ptr, TypeInfo *type, bool proxy) {
    if (!ptr)
        Py_RETURN_NONE;
    WrappedObject *w = new_wrapped_object(type, proxy);
    if (!w) {
        if (type->destroy)
            type->destroy(ptr);
        return nullptr;
    }
    w->ptr = ptr;
    w->own = w->may_own = 1;
    return hand_out_wrapped_object(w, proxy);
}
} // namespace

PyObject *make_python_object_owned(void *ptr, TypeInfo *type) { return make_owning(ptr, type, true); }

PyObject *make_python_object_owned_raw(void *ptr, TypeInfo *type) { return make_owning(ptr, type, false); }

PyObject *make_python_object_borrowed(void *ptr, TypeInfo *type, PyObject *owner) {
    if (!ptr)
        Py_RETURN_NONE;
    WrappedObject *w = new_wrapped_object(type, true);
    if (!w)
        return nullptr;
    w->ptr = ptr;
    w->own = 0;
    Py_XINCREF(owner);
    w->owner = owner;
    if (WrappedObject *o = owner ? wrapped_of(owner) : nullptr) {
        w->owner_address = object_address(o);
        if (w->owner_address)
            w->owner_type = o->type;
        else
            PyErr_Clear(); // an owner already gone: nothing to look up later
        if (!w->owner_address && o->deferred) { // deleted while this call runs: gone at its end
            w->owner_type = o->type;
            w->owner_address = o->deferred;
        }
    }
    return hand_out_wrapped_object(w, true);
}

PyObject *make_python_object_into(void *ptr, TypeInfo *type, PyObject *owner) {
    if (!type->shared)
        return make_python_object_borrowed(ptr, type, owner);
    if (!ptr)
        Py_RETURN_NONE;
    WrappedObject *o = owner ? wrapped_of(owner) : nullptr;
    // share the owner's ownership (which a deletion during this call only deferred)
    void *holder = o && o->type && o->type->shared && !o->access ? (o->ptr ? o->ptr : o->deferred) : nullptr;
    if (holder)
        return make_python_object_shared(std::shared_ptr<void>(*static_cast<std::shared_ptr<void> *>(holder), ptr),
                                         type);
    return make_python_object_shared(std::shared_ptr<void>(ptr, [](void *) {}), type);
}

PyObject *make_python_object_shared(std::shared_ptr<void> sp, TypeInfo *type) {
    if (!sp)
        Py_RETURN_NONE;
    if (type->most_derived) {
        void *derived_address = nullptr;
        TypeInfo *derived = type->most_derived(sp.get(), &derived_address);
        if (!derived)
            Py_RETURN_NONE;
        sp = std::shared_ptr<void>(sp, derived_address);
        type = derived;
    }
    auto *holder = new std::shared_ptr<void>(std::move(sp));
    return make_python_object_owned(holder, type);
}

PyObject *make_python_view(PyObject *owner, TypeInfo *owner_type, TypeInfo *item_type, ViewAccess access,
                           size_t index) {
    if (!owner) {
        PyErr_SetString(PyExc_SystemError, "a view needs the object it refers into");
        return nullptr;
    }
    WrappedObject *w = new_wrapped_object(item_type, true);
    if (!w)
        return nullptr;
    Py_INCREF(owner);
    w->owner = owner;
    w->owner_type = owner_type;
    w->access = access;
    w->index = index;
    if (!object_address(w)) { // out of range from the start
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_IndexError, "index out of range");
        Py_DECREF(w);
        return nullptr;
    }
    return hand_out_wrapped_object(w, true);
}

PyObject *append_output_value(PyObject *result, PyObject *value) {
    if (!result || result == Py_None) {
        Py_XDECREF(result);
        return value;
    }
    if (!PyList_Check(result)) {
        PyObject *list = PyList_New(1);
        if (!list) {
            Py_DECREF(value);
            return result;
        }
        PyList_SET_ITEM(list, 0, result);
        result = list;
    }
    PyList_Append(result, value);
    Py_DECREF(value);
    return result;
}

} // namespace hvxpy
