// The module `_halvex_probes`: small functions and classes that exercise each
// conversion and calling pattern of the runtime, so that the runtime's tests
// do not depend on any library class. It also shows the wrapper idioms, and
// makes the elements that the module itself gives no constructor.
#include "python/probes.hpp"

#include <new>
#include <stdexcept>

#include "core/hvx.hpp"
#include "elements/matter/absorber.hpp"
#include "elements/matter/electron_cooler.hpp"
#include "elements/matter/laser_beam.hpp"
#include "elements/rf/pillbox_cavity.hpp"
#include "elements/rf/sw_structure.hpp"
#include "elements/rf/tw_field.hpp"
#include "elements/rf/tw_structure.hpp"
#include "python/runtime.hpp"

namespace hvxpy {

namespace {

// A collective effect whose every kick fails.
struct ProbeFailingEffect : CollectiveEffect {
    std::string text;
    explicit ProbeFailingEffect(std::string t) : text(std::move(t)) {}
    std::shared_ptr<CollectiveEffect> clone() const override { return std::make_shared<ProbeFailingEffect>(*this); }
    using CollectiveEffect::compute_force;
    [[noreturn]] void fail() const {
        if (text.empty())
            throw HVX::EXCEPTION(1);
        throw std::runtime_error(text);
    }
    Bunch6d compute_force(MatrixNd &, const Bunch6d &, double, double, const ParticleSelector &) override { fail(); }
    Bunch6dT compute_force(MatrixNd &, const Bunch6dT &, double, const ParticleSelector &) override { fail(); }
};

// A plain class with items that views refer into.
struct ProbePart {
    double value = 0.0;
};

struct ProbeWidget {
    MatrixNd matrix;
    double width = 1.5;
    bool flag = false;
    std::string label = "widget";
    long serial = 42;
    std::vector<ProbePart> parts;

    ProbeWidget() = default;
    explicit ProbeWidget(const MatrixNd &m) : matrix(m) {}
    ProbeWidget(size_t n, double value) : parts(n, ProbePart{value}) {}

    size_t size() const { return parts.size(); }
    void resize(size_t n) { parts.resize(n); }
    MatrixNd get_matrix() const { return matrix; }
    void set_matrix(const MatrixNd &m) { matrix = m; }
    double scale(double f) {
        width *= f;
        return width;
    }
};

// A shared class hierarchy.
struct ProbeBase {
    virtual ~ProbeBase() = default;
    virtual std::string kind() const { return "base"; }
    int id = 0;
};
struct ProbeDerived : ProbeBase {
    explicit ProbeDerived(int i = 7) { id = i; }
    std::string kind() const override { return "derived"; }
};

int alive_derived = 0;
struct ProbeCounted : ProbeDerived {
    ProbeCounted() { ++alive_derived; }
    ProbeCounted(const ProbeCounted &) : ProbeDerived() { ++alive_derived; }
    ~ProbeCounted() override { --alive_derived; }
};

std::shared_ptr<ProbeBase> kept;

MatrixNd matrix_of(size_t rows, size_t columns) {
    MatrixNd m(rows, columns);
    for (size_t i = 0; i < rows; ++i)
        for (size_t j = 0; j < columns; ++j)
            m(i, j) = double(10 * i + j);
    return m;
}

void add_probe_functions(FunctionTable &t) {
    // values back as they arrive
    t.function("probe_double", [](double x) { return x; });
    t.function("probe_size", [](size_t x) { return x; });
    t.function("probe_unsigned_long", [](Named<unsigned long, "unsigned long"> x) { return (unsigned long)x; });
    t.function("probe_int", [](int x) { return x; });
    t.function("probe_long", [](long x) { return x; });
    t.function("probe_bool", [](bool x) { return x; });
    t.function("probe_c_string", [](const char *s) { return s; });
    t.function("probe_std_string", [](const std::string &s) { return s; });
    t.function("probe_file_name", [](const FileName &s) { return std::string(s); });
    t.function("probe_string_bytes", [](size_t n) { return std::string("\xff\xfe" "abc\x80", n); });
    t.function("probe_optional", [](double x, std::optional<int> k) { return k ? x * *k : -x; });
    t.function("probe_pair", [](double x, double y) { return std::make_tuple(x + y, x - y); });
    t.function("probe_nothing", [] {});

    // arrays
    t.function("probe_matrix", [](const MatrixNd &m) { return m; });
    t.function("probe_matrix_by_value", [](MatrixNd m) { return m; });
    t.function("probe_matrix_shape", [](const MatrixNd &m) { return std::make_tuple(m.size1(), m.size2()); });
    t.function("probe_matrix_of", [](size_t rows, size_t columns) { return matrix_of(rows, columns); });
    t.function("probe_matrices", [](size_t n, size_t rows, size_t columns) {
        std::vector<MatrixNd> list;
        for (size_t k = 0; k < n; ++k) {
            MatrixNd m = matrix_of(rows, columns);
            m *= double(k + 1);
            list.push_back(m);
        }
        return list;
    });
    t.function("probe_vector", [](const std::vector<double> &v) { return v; });
    t.function("probe_vectornd", [](const VectorNd &v) { return v; });
    t.function("probe_complex_vector", [](const std::vector<std::complex<double>> &v) { return v; });
    t.function("probe_small_vector", [](const StaticVector<3> &v) { return v; });
    t.function("probe_flat", [](const StaticVector<3> &v) { return Flat<3>{v}; });
    t.function("probe_field", [](double e, double b) {
        return FieldPair<double>{StaticVector<3>(e, 2 * e, 3 * e), StaticVector<3>(b, 2 * b, 3 * b)};
    });
    t.function("probe_mesh1", [](const Mesh1d &m) { return m; });
    t.function("probe_mesh2", [](const Mesh2d &m) { return m; });
    t.function("probe_mesh3", [](const Mesh3d &m) { return m; });
    t.function("probe_complex_mesh1", [](const ComplexMesh1d &m) { return m; });
    t.function("probe_complex_mesh2", [](const ComplexMesh2d &m) { return m; });
    t.function("probe_complex_mesh3", [](const ComplexMesh3d &m) { return m; });
    t.function("probe_mesh_overloads",
               overloads(candidate("probe::m(Mesh2d const &)", [](const Mesh2d &) { return std::string("real"); }),
                         candidate("probe::m(ComplexMesh2d const &)",
                                   [](const ComplexMesh2d &) { return std::string("complex"); })));
    t.function("probe_mesh_tests", [](PyObject *o, int ndim) {
        return std::make_tuple(real_mesh_test(o, ndim), complex_mesh_test(o, ndim));
    });

    // overload dispatch: a matrix candidate before a number candidate, and a
    // vector candidate after it
    t.function("probe_overloaded",
               overloads(candidate("probe::overloaded(MatrixNd const &,double)",
                                   [](const MatrixNd &, double) { return std::string("matrix"); }),
                         candidate("probe::overloaded(double,double)", [](double, double) { return std::string("number"); }),
                         candidate("probe::overloaded(std::string const &)",
                                   [](const std::string &) { return std::string("string"); }),
                         candidate("probe::overloaded(int,bool,double)",
                                   [](int, bool, double) { return std::string("three"); })));
    // a count above every candidate's is a count no candidate has
    t.function("probe_any_count", overloads(candidate("probe::a(double)", [](double) { return 1; }),
                                            candidate("probe::a()", [] { return 0; }))
                                      .any_count());
    // tried in another order than the overload text lists them
    t.function("probe_tried_first",
               overloads(candidate("probe::t(double)", [](double) { return std::string("number"); }),
                         candidate("probe::t(std::string const &)", [](const std::string &) {
                             return std::string("string");
                         }).tried_first()));
    t.function("probe_vector_after_number",
               overloads(candidate("probe::v(double)", [](double) { return std::string("number"); }),
                         candidate("probe::v(VectorNd const &)", [](const VectorNd &) { return std::string("vector"); })));

    // exceptions
    t.function("probe_throw", [](int kind) -> double {
        switch (kind) {
        case 0: throw std::bad_alloc();
        case 1: throw "a thrown message";
        case 2: throw std::string("a thrown string");
        case 3: throw std::runtime_error("a runtime error");
        case 4: throw static_cast<HVX::EXCEPTION>(1);
        case 5: throw 42;
        case 6:
            PyErr_SetString(PyExc_KeyError, "set by Python code");
            throw python_error_already_set();
        case 7: throw std::length_error("vector::_M_default_append");
        default: return 0.0;
        }
    });

    // a plain class: constructors, methods, members, a view into a container
    t.plain_class<ProbePart>("ProbePart");
    t.plain_class<ProbeWidget>("ProbeWidget");
    t.constructor<ProbeWidget>("new_ProbeWidget",
                               overloads(candidate("ProbeWidget::ProbeWidget(MatrixNd const &)",
                                                   ctor<ProbeWidget, const MatrixNd &>()),
                                         candidate("ProbeWidget::ProbeWidget(size_t,double)",
                                                   ctor<ProbeWidget, size_t, double>()),
                                         candidate("ProbeWidget::ProbeWidget()", ctor<ProbeWidget>())));
    t.method("ProbeWidget_size", &ProbeWidget::size);
    t.method("ProbeWidget_resize", &ProbeWidget::resize);
    t.method("ProbeWidget_get_matrix", &ProbeWidget::get_matrix);
    t.method("ProbeWidget_set_matrix", &ProbeWidget::set_matrix);
    t.method("ProbeWidget_scale", &ProbeWidget::scale);
    t.method("ProbeWidget_copy", [](const ProbeWidget &w) { return w; });
    t.method("ProbeWidget_take", [](ProbeWidget w) { return w.width; }); // by value: a copy
    t.method("ProbeWidget_same", [](const ProbeWidget &a, const ProbeWidget *b) { return &a == b; });
    t.member("ProbeWidget_width", &ProbeWidget::width);
    t.member("ProbeWidget_flag", &ProbeWidget::flag);
    t.member("ProbeWidget_label", &ProbeWidget::label);
    t.readonly_member("ProbeWidget_serial", &ProbeWidget::serial);
    t.items<ProbeWidget, ProbePart>(
        [](ProbeWidget &w, size_t i) -> ProbePart * { return i < w.parts.size() ? &w.parts[i] : nullptr; });
    t.method("ProbeWidget___getitem__", [](ProbeWidget &, size_t i) { return Item<ProbeWidget, ProbePart>{i}; });
    t.method("ProbeWidget___len__", &ProbeWidget::size);
    // results that refer into the object: the object itself, a part of it
    t.method("ProbeWidget_self", [](ProbeWidget &w) -> ProbeWidget & { return w; });
    t.method("ProbeWidget_first_part", [](ProbeWidget &w) { return w.parts.empty() ? nullptr : &w.parts[0]; });
    t.member("ProbePart_value", &ProbePart::value);

    // shared classes with a base cast
    t.shared_class<ProbeBase>("ProbeBase").downcasts<ProbeCounted, ProbeDerived>();
    t.shared_class<ProbeDerived>("ProbeDerived").bases<ProbeBase>();
    t.shared_class<ProbeCounted>("ProbeCounted").bases<ProbeDerived>();
    t.constructor<ProbeDerived>("new_ProbeDerived",
                                overloads(candidate("ProbeDerived::ProbeDerived(int)", ctor<ProbeDerived, int>()),
                                          candidate("ProbeDerived::ProbeDerived()", ctor<ProbeDerived>())));
    t.constructor<ProbeCounted>("new_ProbeCounted", ctor<ProbeCounted>());
    t.method("ProbeBase_kind", &ProbeBase::kind);
    t.member("ProbeBase_id", &ProbeBase::id);
    t.method("ProbeBase_self", [](ProbeBase &b) { return &b; });
    t.function("probe_result_refers_into_object", [](PyObject *f) { return result_refers_into_object(f); });
    // values returned by Python overrides, as the library reads them
    t.function("probe_force_result", [](PyObject *r) -> PyObject * {
        MatrixNd force;
        std::optional<ProbeWidget> secondary;
        if (convert_compute_force_result(r, "ProbeWidget", force, secondary) < 0)
            return nullptr;
        return to_python(std::make_tuple(force, secondary ? long(secondary->size()) : -1L), CallContext{});
    });
    t.function("probe_forget_last_error_line", [] { HVX::error(0); });
    t.function("probe_field_result", [](PyObject *r) {
        FieldPair<double> f;
        convert_python_field_pair(r, f.E.data(), f.B.data());
        return f;
    });
    t.function("probe_keep", [](std::shared_ptr<ProbeBase> p) { kept = std::move(p); });
    t.function("probe_kept", [] { return kept; });
    t.function("probe_plain_base", [] { return std::make_shared<ProbeBase>(); });
    t.opaque<std::out_of_range>("std::out_of_range");
    t.function("probe_item", [](long i) -> PyObject * {
        if (i < 0 || i > 2)
            return raise_wrapped_exception(std::out_of_range("error: index out of range"));
        return PyLong_FromLong(10 * i);
    });
    t.function("probe_kind_of", [](const ProbeBase &b) { return b.kind(); });
    // Python code run while a call holds its arguments, which it reads after
    t.function("probe_call_then_read", [](const ProbeWidget &w, ProbeBase *b, PyObject *f) {
        PyObject *r = PyObject_CallNoArgs(f);
        if (!r)
            throw python_error_already_set{};
        Py_DECREF(r);
        return std::make_tuple(long(w.size()), b->kind(), long(alive_derived));
    });
    t.method("ProbeWidget_part_after", [](ProbeWidget &w, PyObject *f) -> ProbePart & {
        PyObject *r = PyObject_CallNoArgs(f);
        if (!r)
            throw python_error_already_set{};
        Py_DECREF(r);
        return w.parts.at(0);
    });
    t.function("probe_is_null", [](const ProbeBase *b) { return b == nullptr; });
    t.function("probe_alive", [] { return alive_derived; });
    t.function("probe_use_count", [](const std::shared_ptr<ProbeBase> &p) { return long(p.use_count()); });
    // elements that the module gives no constructor (lengths in m)
    t.function("probe_Absorber", overloads(
        candidate("Absorber(double)", [](double length) { return std::make_shared<Absorber>(length); }),
        candidate("Absorber()", [] { return std::make_shared<Absorber>(); })));
    t.function("probe_ElectronCooler", [] { return std::make_shared<ElectronCooler>(); });
    // meshes sampled so far (they live until exit)
    t.function("probe_pillbox_mesh_count", [] { return long(Pillbox_Cavity::field_table.size()); });
    t.function("probe_tw_field_mesh_count", [] { return long(TW_Field::field_table.size()); });
    t.function("probe_sw_structure_mesh_count", [] { return long(SW_Structure::field_table.size()); });
    t.function("probe_tw_structure_mesh_count", [] { return long(TW_Structure::field_table.size()); });
    // an effect that stops every track that applies it: with a text, as a
    // runtime failure saying it; without, as the bare code of a tracking error
    t.function("probe_failing_effect",
               [](const std::string &text) -> std::shared_ptr<CollectiveEffect> {
                   return std::make_shared<ProbeFailingEffect>(text);
               });
    t.function("probe_LaserBeam", overloads(
        candidate("LaserBeam(double)", [](double length) { return std::make_shared<LaserBeam>(length); }),
        candidate("LaserBeam()", [] { return std::make_shared<LaserBeam>(); })));
}

} // namespace

int add_probe_module() {
    static FunctionTable *table = [] {
        auto *t = new FunctionTable;
        add_probe_functions(*t);
        return t;
    }();
    PyObject *module = PyModule_New("_halvex_probes");
    if (!module)
        return -1;
    PyObject *modules = PyImport_GetModuleDict();
    int status = add_functions_to_module(module, *table);
    if (status == 0)
        status = PyDict_SetItemString(modules, "_halvex_probes", module);
    Py_DECREF(module);
    return status;
}

} // namespace hvxpy
