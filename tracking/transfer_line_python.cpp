/*
 * Registers TransferLine with the Python module: the class under its base Element, its
 * constructors, its assignment and the texts that describe their arguments. The constructors are a
 * set of overloads, each tied to a C++ signature string, and the argument texts are filed under
 * the same strings. A matrix comes either with P alone or with P, DQ1, DQ2 and ALFA together; a
 * file comes with or without P.
 */
#include "elements/element_python.hpp"
#include "python/registration.hpp"
#include "python/runtime.hpp"
#include "tracking/transfer_line.hpp"

using namespace hvxpy;

void add_transfer_line_functions(FunctionTable &t) {
    using TL = TransferLine;
    using M = const MatrixNd &;
    t.shared_class<TL>("TransferLine").bases<Element>();
    register_element_class<TL>(33);
    // One argument: a TransferLine is copied, anything else names a file. Two:
    // an array or a float is a table, anything else a file name.
    t.constructor<TL>("new_TransferLine", overloads(
        candidate("TransferLine::TransferLine(MatrixNd const &,double,double,double,double)",
                  [](M m, double P, double dq1, double dq2, double alfa) { return new TL(m, P, dq1, dq2, alfa); }),
        candidate("TransferLine::TransferLine(MatrixNd const &,double)", [](M m, double P) { return new TL(m, P); }),
        candidate("TransferLine::TransferLine(std::string const &,double)", ctor<TL, const FileName &, double>()),
        candidate("TransferLine::TransferLine(std::string const &)", ctor<TL, const FileName &>()),
        candidate("TransferLine::TransferLine(TransferLine const &)", ctor<TL, const TL &>()).tried_first(),
        candidate("TransferLine::TransferLine()", ctor<TL>())).any_count());
    // Goes through the C++ operator=, so the target gets its own splines built from the copied
    // table, and assigning a line to itself changes nothing.
    t.method("TransferLine___assign__", [](TL &self, const TL &other) { self = other; });
    // The table's columns past MUY may be left out; a left-out column is 0.
    const std::string table = "M [n x 7..11: S m, BETX m, ALFX, MUX 2pi, BETY m, ALFY, MUY 2pi, DX m, DPX rad, DY m, "
                          "DPY rad, the dispersions per PT; each finite, BETX and BETY above 0]";
    // Shared by the two matrix forms. The file form has its own wording because it also takes -1.
    // These texts repeat limits that the constructors check, so a change to a domain in the class
    // needs one here too.
    const std::string P = "P [MeV/c; finite, above 0]";
    // Each key has to match its signature string above to the letter. The constructor without
    // arguments has no entry, as it has nothing to describe.
    t.argument_names({
        {"TransferLine::TransferLine(MatrixNd const &,double,double,double,double)",
         table + ", " + P + ", DQ1 [horizontal chromaticity per PT; finite], DQ2 [vertical chromaticity per PT; "
                        "finite], ALFA [momentum compaction, per delta; finite]"},
        {"TransferLine::TransferLine(MatrixNd const &,double)", table + ", " + P},
        {"TransferLine::TransferLine(std::string const &,double)",
         argument_texts::file_name("filename", "a Quorvel twiss table, its values finite, BETX and BETY above 0, "
                                               "every row holding each column named") +
             ", P [MeV/c; finite, above 0; -1: from the file's PC header]"},
        {"TransferLine::TransferLine(std::string const &)",
         argument_texts::file_name("filename", "a Quorvel twiss table, its values finite, BETX and BETY above 0, "
                                               "every row holding each column named; P from its PC header")},
        {"TransferLine::TransferLine(TransferLine const &)", "line [copied]"},
        {"TransferLine___assign__", "line [copied into this one]"},
    });
    // As a number for the last rule: ALFA = 0.01 and delta = 0.001 lengthen the path by a factor
    // of 1.00001.
    t.notes({{"new_TransferLine",
              "Each step maps a particle's offset from the dispersive orbit (DX, DPX, DY, DPY\n"
              "times its energy deviation PT = (E - E0) / (P c), as the design program writes\n"
              "them) with the Twiss matrix of its two ends: a particle on the entrance's\n"
              "dispersive orbit leaves on the exit's. DQ1 and DQ2 are per PT too; ALFA\n"
              "lengthens the path by 1 + ALFA delta, delta = (Pc - P) / P. Of rows at one S\n"
              "the last is kept: the optics after a thin element there."}});
}
