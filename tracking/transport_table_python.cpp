/*
 * Exposes TransportTable to Python: each operation is bound in the function table under a flat
 * name, and overloaded ones carry one candidate per C++ signature. The signature strings also
 * serve as keys for the argument texts, so binding and help text are tied together only by their
 * spelling. Rows go in through the constructors and append; they come out as matrices that
 * transport_table_array turns into a single Python array.
 */
#include "python/registration.hpp"
#include "python/runtime.hpp"
#include "tracking/transport_table.hpp"
#include "tracking/transport_table_python.hpp"

using namespace hvxpy;

// One matrix as a 2-D array, several as a 3-D one (bunch index first); a
// table without any bunch entry gives an empty (0, 0) array.
PyObject *hvxpy::transport_table_array(const std::vector<MatrixNd> &matrices) {
    // Handled first because an empty vector has no first matrix to take a shape from, and its
    // data() may be null.
    if (matrices.empty())
        return make_python_array_from_matrix(MatrixNd());
    // One matrix and several take the same call: the count passed here decides between 2-D and
    // 3-D. With three bunches the first index runs from 0 to 2.
    return make_python_array_from_matrices(matrices.data(), matrices.size());
}

void add_transport_table_functions(FunctionTable &t) {
    using TT = TransportTable;
    using Sel = const ParticleSelector &;
    t.plain_class<TT>("TransportTable");
    t.constructor<TT>("new_TransportTable", overloads(
        candidate("TransportTable::TransportTable()", ctor<TT>()),
        candidate("TransportTable::TransportTable(Beam const &)", ctor<TT, const Beam &>()),
        candidate("TransportTable::TransportTable(BeamT const &)", ctor<TT, const BeamT &>())));
    // Lambdas pick one append overload each, since a bare &TT::append would be ambiguous. The
    // table form takes its argument by value and moves it on, so the rows come from an object
    // distinct from tt.
    t.method("TransportTable_append", overloads(
        candidate("TransportTable::append(TransportTable)", [](TT &tt, TT other) { tt.append(std::move(other)); }),
        candidate("TransportTable::append(Beam const &)", [](TT &tt, const Beam &b) { tt.append(b); }),
        candidate("TransportTable::append(BeamT const &)", [](TT &tt, const BeamT &b) { tt.append(b); }),
        candidate("TransportTable::append(Bunch6d const &)", [](TT &tt, const Bunch6d &b) { tt.append(b); }),
        candidate("TransportTable::append(Bunch6dT const &)", [](TT &tt, const Bunch6dT &b) { tt.append(b); }),
        candidate("TransportTable::append(Beam const &,ParticleSelector const &)",
                  [](TT &tt, const Beam &b, Sel s) { tt.append(b, s); }),
        candidate("TransportTable::append(BeamT const &,ParticleSelector const &)",
                  [](TT &tt, const BeamT &b, Sel s) { tt.append(b, s); }),
        candidate("TransportTable::append(Bunch6d const &,ParticleSelector const &)",
                  [](TT &tt, const Bunch6d &b, Sel s) { tt.append(b, s); }),
        candidate("TransportTable::append(Bunch6dT const &,ParticleSelector const &)",
                  [](TT &tt, const Bunch6dT &b, Sel s) { tt.append(b, s); })));
    t.method("TransportTable_clear", &TT::clear);
    // Without a format the choice is left to get_transport_table itself; the five columns named in
    // the texts below must stay in step with it.
    t.method("TransportTable_get_transport_table", overloads(
        candidate("TransportTable::get_transport_table(char const *) const",
                  [](const TT &tt, NotNone<const char *> f) { return transport_table_array(tt.get_transport_table(f)); }),
        candidate("TransportTable::get_transport_table() const",
                  [](const TT &tt) { return transport_table_array(tt.get_transport_table()); })));
    // Keys are the candidate strings above, letter for letter, or the registered name where there
    // are no candidates, as for clear. An empty second string keeps the result's shape in third
    // place when a call takes no arguments.
    t.argument_names({
        {"TransportTable::TransportTable(Beam const &)", "beam [Beam: the first row]"},
        {"TransportTable::TransportTable(BeamT const &)", "beam [BeamT: the first row]"},
        {"TransportTable::get_transport_table(char const *) const", "format", "[rows x columns of the format]"},
        {"TransportTable::get_transport_table() const", "",
         "[rows x 5: S m, mean_x mm, mean_y mm, emitt_x mm mrad, emitt_y mm mrad]"},
        {"TransportTable_clear", ""},
        {"TransportTable::append(TransportTable)", "table [its rows appended]"},
        {"TransportTable::append(Beam const &)", "beam [a row: each bunch's statistics]"},
        {"TransportTable::append(BeamT const &)", "beam [a row: each bunch's statistics]"},
        {"TransportTable::append(Bunch6d const &)", "bunch [a row: its statistics]"},
        {"TransportTable::append(Bunch6dT const &)", "bunch [a row: its statistics]"},
        {"TransportTable::append(Beam const &,ParticleSelector const &)",
         "beam [a row: each bunch's statistics]" + argument_texts::with_selector},
        {"TransportTable::append(BeamT const &,ParticleSelector const &)",
         "beam [a row: each bunch's statistics]" + argument_texts::with_selector},
        {"TransportTable::append(Bunch6d const &,ParticleSelector const &)",
         "bunch [a row: its statistics]" + argument_texts::with_selector},
        {"TransportTable::append(Bunch6dT const &,ParticleSelector const &)",
         "bunch [a row: its statistics]" + argument_texts::with_selector},
    });
    // Notes are keyed by registered name, so one text covers both forms of get_transport_table.
    t.notes({{"TransportTable_clear", "Removes every row."},
             {"TransportTable_get_transport_table",
              argument_texts::statistics_format("%S %mean_x %mean_y %emitt_x %emitt_y") +
                  "\nA table of rows in time coordinates (from a BeamT or a Bunch6dT) takes those\n"
                  "of Bunch6dT_info.get_bunch_info instead."}});
}
