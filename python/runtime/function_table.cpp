/*
 * Builds the function table of the extension module and turns each entry into a Python builtin.
 * Entries are added either as raw functions or as candidate invokers that finish() sums up into an
 * argument range, calling flags and a doc text. add_functions_to_module() first has
 * name_arguments() rewrite the docs with argument names, then wraps each entry in a holder object
 * that serves as the builtin's self, through which the call_* functions find the entry again.
 * Holders and method definitions point into the entries without owning them, so the table must
 * outlive the functions made from it. init_runtime() has to succeed before that, because it
 * readies the holder type.
 */
#include "python/runtime/function_table.hpp"


#include <algorithm>
#include <string_view>
#include <map>
#include <unordered_map>
#include <unordered_set>

namespace hvxpy {

namespace {

// The self of each builtin made from a table. The entry is borrowed: destroying the holder leaves
// it alone.
struct EntryObject {
    PyObject_HEAD
    Entry *entry;
};

PyTypeObject entry_type = [] {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    // Python names a builtin by its __self__'s type: with this name and no
    // __module__ its messages read "_Halvex.f() takes ...", as for any module function.
    t.tp_name = "_Halvex";
    t.tp_basicsize = sizeof(EntryObject);
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    return t;
}();

PyObject *call_varargs(PyObject *self, PyObject *args) {
    return reinterpret_cast<EntryObject *>(self)->entry->call_tuple(args);
}
// METH_O hands over the bare argument, so its address serves as an array of length one.
PyObject *call_one(PyObject *self, PyObject *arg) {
    return reinterpret_cast<EntryObject *>(self)->entry->call(&arg, 1);
}
PyObject *call_none(PyObject *self, PyObject *) {
    return reinterpret_cast<EntryObject *>(self)->entry->call(nullptr, 0);
}
// A raw function parses its own argument tuple and gets a null self, not the holder. The scope
// lives until the raw function has returned.
PyObject *call_raw(PyObject *self, PyObject *args) {
    ArgumentScope scope;
    return reinterpret_cast<EntryObject *>(self)->entry->raw(nullptr, args);
}

// Calls f with each line of `text`, without its '\n'.
template <class F> void for_each_line(std::string_view text, F f) {
    // A missing '\n' gives npos, which the min turns into the rest's length, and the second min
    // keeps the removal within the text. So "a\nb" and "a\nb\n" both give "a" and "b", while a
    // blank line in the middle is passed on as an empty view.
    for (std::string_view rest = text; !rest.empty();) {
        const size_t end = std::min(rest.find('\n'), rest.size());
        f(rest.substr(0, end));
        rest.remove_prefix(std::min(end + 1, rest.size()));
    }
}

// A builtin keeps only a pointer to its PyMethodDef, so the definitions are kept here for the life
// of the process. Each is allocated on its own, so growth of the vector does not move it.
struct Definitions {
    std::vector<std::unique_ptr<PyMethodDef>> defs;
};
Definitions &definitions() {
    static Definitions d;
    return d;
}

} // namespace

FunctionTable::FunctionTable() = default;
FunctionTable::~FunctionTable() = default;

// Entries are held by pointer, so the returned reference, and later the name and doc pointers
// given to Python, stay valid while more entries are added. A name already present is not looked
// for.
Entry &FunctionTable::add(const char *name) {
    entries_.push_back(std::make_unique<Entry>());
    entries_.back()->name = name;
    return *entries_.back();
}

// Fills the entry directly, without candidates, so finish() is not for it. Its doc becomes one
// unindented prototype per line, the same form that finish() gives overloaded entries, which lets
// name_arguments() treat both alike.
void FunctionTable::raw(const char *name, PyCFunction f, int flags, const char *overload_text) {
    Entry &e = add(name);
    e.raw = f;
    e.flags = flags;
    // the text's prototype lines are the ones indented by four blanks
    for_each_line(overload_text ? overload_text : "", [&e](std::string_view line) {
        if (line.starts_with("    "))
            (e.doc += line.substr(4)) += '\n';
    });
}

// Tables add up over several calls. They must be in before name_arguments() runs, since it works
// once and keeps its result; the same holds for notes().
void FunctionTable::argument_names(const std::vector<ArgumentNames> &table) {
    argument_names_.insert(argument_names_.end(), table.begin(), table.end());
}

void FunctionTable::notes(const std::vector<FunctionNote> &table) {
    notes_.insert(notes_.end(), table.begin(), table.end());
}

namespace {

// Items of a list "a, b<c, d>, e(f, g)" at its top level: 0 for an empty list.
size_t count_items(std::string_view list) {
    if (list.find_first_not_of(' ') == std::string_view::npos)
        return 0;
    size_t items = 1;
    int depth = 0;
    for (char c : list) {
        // Only commas outside all brackets separate items: in "a, b<c, d>, e(f, g)" the commas at
        // depth 0 are the ones after "a" and after "b<c, d>", which makes 3 items.
        depth += (c == '(' || c == '[' || c == '<') - (c == ')' || c == ']' || c == '>');
        items += depth == 0 && c == ',';
    }
    return items;
}

// The parameter list of a prototype "C::f(double,char const *) const".
std::string_view parameters_of(std::string_view prototype) {
    // Searching for the last ')' keeps parameters that contain parentheses themselves whole. The
    // example gives "double,char const *"; text without a proper pair gives an empty list.
    const size_t open = prototype.find('('), close = prototype.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open)
        return {};
    return prototype.substr(open + 1, close - open - 1);
}

} // namespace

// Puts the argument names into the docs and fills each entry's forms, returning the texts of
// whatever did not match. Forms are matched by function name for single functions and by the whole
// prototype line for overloaded and raw ones.
std::vector<std::string> FunctionTable::name_arguments() {
    // The docs are changed in place, so a second pass would put the headings and notes in twice;
    // later calls get the first result.
    if (arguments_named_)
        return naming_problems_;
    arguments_named_ = true;
    std::vector<std::string> &problems = naming_problems_;
    // The keys and pointers refer into argument_names_, which must not grow while this map is in
    // use. Of two equal forms the first one counts.
    std::unordered_map<std::string_view, const ArgumentNames *> by_form;
    for (const ArgumentNames &a : argument_names_)
        if (!by_form.emplace(a.form, &a).second)
            problems.push_back(std::string(a.form) + ": named twice");
    std::unordered_set<std::string_view> used;
    // An unnamed getter without arguments returns what its setter's
    // arguments name: X_get_angle what X_set_angle takes, "angle [rad]",
    // X_get_static_Bfield "[Bx [T], By [T], Bz [T]]".
    auto setter_of = [&](const Entry &getter) -> std::string {
        const size_t at = getter.name.find("_get_");
        // One argument at most means the object alone, so the getter takes nothing from the
        // caller.
        if (at == std::string::npos || getter.kind != Kind::method || getter.max_args != 1)
            return {};
        std::string name = getter.name;
        name.replace(at, 5, "_set_");
        const auto found = by_form.find(name);
        if (found == by_form.end())
            return {};
        const std::string &names = found->second->names;
        return count_items(names) == 1 ? names : "[" + names + "]";
    };
    for (const auto &e : entries_) {
        // A constructor is shown under its class name: "new_X" reads "X".
        const std::string shown = e->name.starts_with("new_") ? e->name.substr(4) : e->name;
        auto named = [&](std::string_view form, size_t least, size_t most) -> const ArgumentNames * {
            const auto found = by_form.find(form);
            if (found == by_form.end())
                return nullptr;
            // Marked as used even when the count is wrong, so that one mistake is not reported a
            // second time as a missing function.
            used.insert(found->first);
            const size_t n = count_items(found->second->names);
            if (n < least || n > most)
                problems.push_back(std::string(form) + ": " + std::to_string(n) + " names for " +
                                   std::to_string(most) + " arguments");
            return found->second;
        };
        // "f(x [m], y [m]) -> z [m]" on a line of its own above the types it names
        auto heading = [&](const ArgumentNames &a) {
            return shown + "(" + a.names + ")" + (a.result.empty() ? "" : " -> " + a.result) + "\n    ";
        };
        if (!e->overloaded && !e->raw) {
            const size_t self = e->kind == Kind::method ? 1 : 0;
            // The object of a method counts in min_args and max_args but is not named. A method
            // with 2 to 3 arguments thus needs 1 to 2 names; the max keeps the unsigned
            // subtraction from going below zero.
            const size_t least = size_t(std::max<Py_ssize_t>(e->min_args, Py_ssize_t(self))) - self;
            std::string types;
            for (size_t i = self; i < size_t(e->max_args); ++i)
                types += (i > self ? ", " : "") + e->candidates.front()->parameter_name(i);
            // The types stand in as the form until names are found. A getter that only borrows its
            // setter's names for the result keeps this form.
            e->forms = {"(" + types + ")"};
            if (const ArgumentNames *names = named(e->name, least, size_t(e->max_args) - self)) {
                e->doc = heading(*names) + e->doc;
                e->forms = {"(" + names->names + ")"};
            } else if (const std::string result = setter_of(*e); !result.empty()) {
                e->doc = heading({{}, {}, result}) + e->doc;
            }
            continue;
        }
        std::string doc;
        // Each doc line is one prototype and must be named with exactly as many items as it has
        // parameters. Forms are added in line order, with the types where no names exist.
        for_each_line(e->doc, [&](std::string_view prototype) {
            const size_t n = count_items(parameters_of(prototype));
            const ArgumentNames *names = named(prototype, n, n);
            if (names)
                doc += heading(*names);
            (doc += prototype) += '\n';
            e->forms.push_back("(" + (names ? names->names : std::string(parameters_of(prototype))) + ")");
        });
        e->doc = std::move(doc);
    }
    // Notes last: the forms above them end at the first blank line.
    std::unordered_map<std::string_view, Entry *> by_name;
    for (const auto &e : entries_)
        by_name.emplace(e->name, e.get());
    for (const FunctionNote &n : notes_) {
        const auto found = by_name.find(n.name);
        if (found == by_name.end())
            problems.push_back(n.name + ": a note for no function");
        else
            ((found->second->doc += '\n') += n.text) += '\n';
    }
    for (const ArgumentNames &a : argument_names_)
        if (!used.contains(a.form))
            problems.push_back(std::string(a.form) + ": no such function or prototype");
    return problems;
}

// Needs at least one candidate, and runs before name_arguments(), which reads the range and the
// doc set here.
void FunctionTable::finish(Entry &e) {
    if (!e.overloaded) { // no prototype is declared for it: its argument types stand in
        const Invoker &c = *e.candidates.front();
        e.doc = e.name + "(";
        for (Py_ssize_t i = 0; i < c.max_args; ++i)
            e.doc += (i ? ", " : "") + c.parameter_name(size_t(i));
        e.doc += ")\n";
    }
    e.min_args = e.candidates.front()->min_args;
    e.max_args = e.candidates.front()->max_args;
    if (e.overloaded) {
        // The range spans all overloads, from 0 to the largest count, and the arguments always
        // come as a tuple.
        e.min_args = 0;
        e.overload_text = "Wrong number or type of arguments for overloaded function '" + e.name +
                          "'.\n  Possible C/C++ prototypes are:\n";
        for (auto &c : e.candidates) {
            e.max_args = std::max(e.max_args, c->max_args);
            e.overload_text += "    " + c->prototype + "\n";
            e.doc += c->prototype + "\n";
        }
        e.flags = METH_VARARGS;
    } else if (e.min_args == 1 && e.max_args == 1) {
        // Exactly one required argument can be passed bare. A single optional one (0 to 1) cannot,
        // since METH_O demands it, so it falls through to the tuple form.
        e.flags = METH_O;
    } else if (e.max_args == 0) {
        e.flags = METH_NOARGS;
    } else {
        e.flags = METH_VARARGS;
    }
}

// Adds the delete, register and init functions of a class and lists the type once, in order of
// first registration. The lambdas keep the type pointer and their own copy of the name, so the
// type must live as long as the table.
void FunctionTable::add_class_functions(TypeInfo *type) {
    auto &all = registered_types();
    if (std::find(all.begin(), all.end(), type) == all.end())
        all.push_back(type);
    const std::string &py = type->python_name;

    const std::string delete_name = "delete_" + py;
    add_single<Kind::function>(delete_name.c_str(), [type, delete_name](PyObject *o) -> PyObject * {
        if (o == Py_None) // nothing to release
            Py_RETURN_NONE;
        void *ignored;
        WrappedObject *w = wrapped_of(o);
        // The upcast serves as a type test here: it accepts the class itself and classes derived
        // from it, and the address it yields is not used.
        if (!w || !w->type || !upcast_address(w->type, nullptr, type, &ignored)) {
            raise_argument_error(ERR_TYPE, delete_name.c_str(), 1, type->cpp_name + " *");
            return nullptr;
        }
        release_wrapped_object(w); // a view or borrowed object is only detached
        Py_RETURN_NONE;
    });

    const std::string register_name = py + "_swigregister";
    add_single<Kind::function>(register_name.c_str(), [type, register_name](PyObject *cls) -> PyObject * {
        if (!PyType_Check(cls)) {
            PyErr_Format(PyExc_TypeError, "%s: the argument must be a class", register_name.c_str());
            return nullptr;
        }
        // The type owns a reference to its proxy class. Taking the new one before the old is
        // dropped keeps registering the same class twice correct.
        Py_INCREF(cls);
        Py_XSETREF(type->proxy_class, cls);
        type->proxy_holds_this = !PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(cls), wrapped_pointer_type());
        Py_RETURN_NONE;
    });

    const std::string init_name = py + "_swiginit";
    add_single<Kind::function>(init_name.c_str(), [type, init_name](PyObject *self, PyObject *raw) -> PyObject * {
        void *ignored;
        // a proxy instance that is no wrapped pointer keeps the object as its `this`
        const bool holds_this = !is_wrapped(self);
        // Setting `this` needs an instance dictionary, so None and objects of types without one
        // are refused as the first argument.
        if (holds_this && (self == Py_None || Py_TYPE(self)->tp_dictoffset == 0)) {
            raise_argument_error(ERR_TYPE, init_name.c_str(), 1, type->cpp_name + " *");
            return nullptr;
        }
        if (!is_wrapped(raw) || !reinterpret_cast<WrappedObject *>(raw)->type ||
            !upcast_address(reinterpret_cast<WrappedObject *>(raw)->type, nullptr, type, &ignored)) {
            raise_argument_error(ERR_TYPE, init_name.c_str(), 2, type->cpp_name + " *");
            return nullptr;
        }
        // Two kinds of proxy: one that is not a wrapped pointer stores the raw object as an
        // attribute, one that derives from it takes over the raw object's content itself.
        if (holds_this)
            return PyObject_SetAttrString(self, "this", raw) < 0 ? nullptr : Py_NewRef(Py_None);
        move_wrapped_object(reinterpret_cast<WrappedObject *>(self), reinterpret_cast<WrappedObject *>(raw));
        Py_RETURN_NONE;
    });
}

namespace {
// (WrappedPointer, [(class name, [base class names], help or None), ...]) for
// the proxy package; the help is that of a class without a constructor.
PyObject *class_table(PyObject *, PyObject *) {
    PyObject *list = PyList_New(0);
    if (!list)
        return nullptr;
    for (TypeInfo *t : registered_types()) {
        PyObject *bases = PyList_New(0);
        // Bases without a Python name have no proxy class to derive from and are left out.
        for (const BaseLink &b : t->bases)
            if (!b.base->python_name.empty()) {
                PyObject *n = PyUnicode_FromString(b.base->python_name.c_str());
                PyList_Append(bases, n);
                Py_DECREF(n);
            }
        PyObject *doc = t->doc.empty() ? Py_NewRef(Py_None) : PyUnicode_FromString(t->doc.c_str());
        // "N" gives the references to bases and doc away to the tuple, while the append below
        // takes its own reference to the item, hence the release after it.
        PyObject *item = Py_BuildValue("(sNN)", t->python_name.c_str(), bases, doc);
        PyList_Append(list, item);
        Py_DECREF(item);
    }
    return Py_BuildValue("(ON)", reinterpret_cast<PyObject *>(wrapped_pointer_type()), list);
}
PyMethodDef class_table_def = {"_class_table", class_table, METH_NOARGS, nullptr};

// Per table: the module and a probe module built after it each keep their own.
std::map<const FunctionTable *, std::vector<std::string>> &argument_name_problems() {
    static std::map<const FunctionTable *, std::vector<std::string>> problems;
    return problems;
}
// What the tables of argument names got wrong: a list of texts, empty when
// every name found its function.
PyObject *argument_names_check(PyObject *, PyObject *) {
    PyObject *list = PyList_New(0);
    for (const auto &[table, problems] : argument_name_problems())
        for (const std::string &p : problems) {
            PyObject *text = PyUnicode_FromString(p.c_str());
            if (!list || !text || PyList_Append(list, text) < 0) {
                Py_XDECREF(text);
                Py_XDECREF(list);
                return nullptr;
            }
            Py_DECREF(text);
        }
    return list;
}
PyMethodDef argument_names_def = {"_argument_name_problems", argument_names_check, METH_NOARGS, nullptr};
} // namespace

// Tells the builtins of a table from all others by the exact type of their self. Returns null for
// anything else; the entry stays owned by its table.
Entry *entry_of(PyObject *function) {
    if (!PyCFunction_Check(function))
        return nullptr;
    PyObject *self = PyCFunction_GET_SELF(function);
    if (!self || Py_TYPE(self) != &entry_type)
        return nullptr;
    return reinterpret_cast<EntryObject *>(self)->entry;
}

// One overload that refers into its object is enough for yes, whichever overload a call would
// pick. Functions of no table, and raw ones without candidates, give no.
bool result_refers_into_object(PyObject *function) {
    const Entry *e = entry_of(function);
    return e && std::any_of(e->candidates.begin(), e->candidates.end(),
                            [](const std::unique_ptr<Invoker> &c) { return c->refers_into_object; });
}

int init_runtime() {
    if (PyType_Ready(wrapped_pointer_type()) < 0 || PyType_Ready(&entry_type) < 0 || init_proxy_method_type() < 0)
        return -1;
    return 0;
}

int add_functions_to_module(PyObject *module, FunctionTable &table) {
    PyObject *module_name = PyModule_GetNameObject(module);
    if (!module_name)
        return -1;
    // Must come before the loop: the definitions take c_str() of the docs, and changing a doc
    // afterwards could leave those pointers dangling.
    argument_name_problems()[&table] = table.name_arguments();
    for (const auto &e : table.entries()) {
        auto def = std::make_unique<PyMethodDef>();
        def->ml_name = e->name.c_str();
        def->ml_doc = e->doc.empty() ? nullptr : e->doc.c_str();
        def->ml_flags = e->flags;
        // Raw comes first because its flags alone could match one of the other cases. The others
        // must agree with the flags chosen in finish(), since these decide how Python passes the
        // arguments.
        if (e->raw)
            def->ml_meth = call_raw;
        else if (e->flags == METH_O)
            def->ml_meth = call_one;
        else if (e->flags == METH_NOARGS)
            def->ml_meth = call_none;
        else
            def->ml_meth = call_varargs;
        auto *holder = PyObject_New(EntryObject, &entry_type);
        if (!holder) {
            Py_DECREF(module_name);
            return -1;
        }
        holder->entry = e.get();
        PyObject *f = PyCFunction_NewEx(def.get(), reinterpret_cast<PyObject *>(holder), nullptr);
        // The builtin holds its own reference to the holder, so this one is given up whether or
        // not the creation worked.
        Py_DECREF(holder);
        // PyModule_AddObject takes over the reference only on success, so a failure has to release
        // the function here.
        if (!f || PyModule_AddObject(module, e->name.c_str(), f) < 0) {
            Py_XDECREF(f);
            Py_DECREF(module_name);
            return -1;
        }
        // Kept only once the function is in the module; on the failure path the function is
        // released before its definition goes.
        definitions().defs.push_back(std::move(def));
    }
    // These helpers have static definitions and no entry, so their self is null and entry_of()
    // does not recognise them. Unlike the table's functions they carry the module's name.
    for (PyMethodDef *def : {&class_table_def, &proxy_method_def, &refuse_keywords_def, &argument_names_def}) {
        PyObject *f = PyCFunction_NewEx(def, nullptr, module_name);
        if (!f || PyModule_AddObject(module, def->ml_name, f) < 0) {
            Py_XDECREF(f);
            Py_DECREF(module_name);
            return -1;
        }
    }
    Py_DECREF(module_name);
    return 0;
}

} // namespace hvxpy
