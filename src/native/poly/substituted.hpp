// The native state of a SubstitutedExpression object. The terms live in a
// native map; `coeff` builds a Python dict only when Python asks for it, and
// from then on that dict is the polynomial's own: native operations read it
// back first and write their result into it, so a caller that holds it sees
// every change, as with a dict-backed polynomial.
#pragma once

#include "poly/poly.hpp"

#include <string>

namespace zt {

struct SubstitutedExpr {
    Poly poly;
    py::object order;
    py::object coeff_dict;  // null until Python has read `coeff`

    // Brings the native terms up to date with the dict Python may have changed.
    void sync();
    // Writes the native terms back into the dict Python holds.
    void publish();
    py::object coeff();
    void set_coeff(py::handle mapping);
};

// `a.coeff == b.coeff`, with the interpreter's dict comparison, and
// `repr(self.coeff)`. Neither makes a dict the polynomial's own: a held dict
// is used as it stands, native terms are read where no dict is held (a dict
// that later operations would have to keep in step costs every operation a
// full rebuild).
bool same_coeff(const SubstitutedExpr& a, const SubstitutedExpr& b);
std::string coeff_repr(const SubstitutedExpr& self);

// The indices of one monomial key, a tuple of integers (refused otherwise).
void read_index_tuple(py::handle key, std::vector<Monomial::Index>& out);

// Terms from any mapping of index tuples to numbers; keys that are equal as
// multisets of indices merge.
TermMap parse_coeff(py::handle mapping);
// The coefficient dict of `terms`, which may be terms Python code can reach:
// making it runs no Python code (see CollectorPause).
py::dict build_coeff(const TermMap& terms);

// Holds the cyclic garbage collector off while it lives. In this interpreter a
// collection may start at any allocation of a tracked object (a tuple, a
// dict) and runs finalizers and `gc.callbacks`, which are Python code (and
// let other threads run). A loop that makes such objects from terms Python
// code can reach runs under one, so nothing runs between reading a term and
// using it; the collection it held off comes at a later allocation.
class CollectorPause {
public:
    CollectorPause() : was_enabled_(PyGC_Disable() == 1) {}
    ~CollectorPause() {
        if (was_enabled_) PyGC_Enable();
    }
    CollectorPause(const CollectorPause&) = delete;
    CollectorPause& operator=(const CollectorPause&) = delete;

private:
    bool was_enabled_;
};

}  // namespace zt
