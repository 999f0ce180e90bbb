// The registry's instances as dimod variables: the one-variable models of the
// literal conversion, and the index tables of the bulk sums.
#pragma once

#include "cqm/model_sum.hpp"
#include "interop/py.hpp"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace zt::cqm {

struct Instance {
    py::object index;
    py::object label;  // (name, subscript tuple)
    py::object model;  // the one-variable model; a binary one is made on first need
    bool integer;
};

class Variables {
public:
    void add(py::object index, py::object label, py::object model, py::object lower, py::object upper);

    // Index tables for the bulk path; false when some index is not a small
    // non-negative int (a registry read back from a hand-made serialised form).
    bool index();

    // variable index -> one-variable model, in registry order.
    py::dict& models();

    const std::vector<VarType>& types() const { return types_; }
    const py::object& label(std::int64_t index) const { return labels_[index]; }
    const py::object& lower(std::int64_t index) const { return lower_[index]; }
    const py::object& upper(std::int64_t index) const { return upper_[index]; }

private:
    std::vector<Instance> instances_;
    std::vector<std::pair<py::object, py::object>> bounds_;
    std::vector<VarType> types_;
    std::vector<py::object> labels_, lower_, upper_;
    std::optional<py::dict> models_;
};

// Step 1 of the transpilation: one variable per registered instance, an
// integer one (with its bounds, as the registry holds them) for a name that
// has bounds.
Variables read_variables(py::handle registry);

}  // namespace zt::cqm
