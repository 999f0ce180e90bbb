/*
 * Collects the registry's variable instances as dimod variables and lays them out in tables by
 * variable index. read_variables walks the registry name by name: for each instance of a name in
 * integer_bound it makes a dimod integer model with that instance's bounds, and it records every
 * other instance as binary with no model. index() then builds the type, label and bound tables
 * that the bulk sums read. models() builds the index-to-model dict on its first call, and only
 * then creates the binary models.
 */
#include "cqm/variables.hpp"

#include "cqm/dimod.hpp"
#include "interop/call.hpp"

#include <algorithm>

namespace zt::cqm {

using namespace zt::literals;

void Variables::add(py::object index, py::object label, py::object model, py::object lower, py::object upper) {
    // An integer instance arrives with its model and a binary one with an empty object, so the
    // model's truth marks the type.
    const bool integer = static_cast<bool>(model);
    instances_.push_back({std::move(index), std::move(label), std::move(model), integer});
    bounds_.emplace_back(std::move(lower), std::move(upper));
}

bool Variables::index() {
    // The cap keeps the tables small: with 10 instances, any index of 144 or more refuses the bulk
    // path instead of allocating a table that large.
    const std::size_t limit = 8 * instances_.size() + 64;
    std::size_t size = 0;
    std::vector<std::size_t> at;
    at.reserve(instances_.size());
    for (const Instance& inst : instances_) {
        if (!PyLong_CheckExact(inst.index.ptr())) return false;
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(inst.index.ptr(), &overflow);
        if (overflow || v < 0 || static_cast<unsigned long long>(v) >= limit) return false;
        at.push_back(static_cast<std::size_t>(v));
        size = std::max(size, at.back() + 1);
    }
    // Indices that no instance uses stay Absent, with null labels and bounds.
    types_.assign(size, VarType::Absent);
    labels_.assign(size, py::object());
    lower_.assign(size, py::object());
    upper_.assign(size, py::object());
    // A repeated index takes the last instance, as the map of models does.
    for (std::size_t i = 0; i < at.size(); ++i) {
        types_[at[i]] = instances_[i].integer ? VarType::Integer : VarType::Binary;
        labels_[at[i]] = instances_[i].label;
        lower_[at[i]] = bounds_[i].first;
        upper_[at[i]] = bounds_[i].second;
    }
    return true;
}

py::dict& Variables::models() {
    // Built once and cached, so every later call returns the same dict and the same model objects.
    if (!models_) {
        py::dict out;
        for (Instance& inst : instances_) {
            if (!inst.model) inst.model = dimod_classes().binary(inst.label);
            zt::setitem(out, inst.index, inst.model);
        }
        models_ = std::move(out);
    }
    return *models_;
}

Variables read_variables(py::handle registry) {
    Variables vars;
    py::object bounds = attr(registry, "integer_bound");
    py::object names = iterate(items_of(attr(registry, "var_map")));
    while (py::object item = next_item(names)) {
        auto [name, instances] = zt::unpack_pair(item);
        // Membership in integer_bound decides the type of every instance of the name.
        const bool integer = zt::contains(bounds, name);
        py::object it = iterate(items_of(instances));
        while (py::object entry = next_item(it)) {
            auto [subscripts, index] = zt::unpack_pair(entry);
            py::object label = py::make_tuple(name, subscripts);
            if (!integer) {
                vars.add(index, label, py::object(), py::object(), py::object());
                continue;
            }
            py::object bound = getitem(getitem(bounds, name), subscripts);
            py::object lower = attr(bound, "lower");
            py::object upper = attr(bound, "upper");
            py::object model = zt::call_kw(dimod_classes().integer, label, "lower_bound"_kw = lower,
                                           "upper_bound"_kw = upper);
            vars.add(index, label, model, lower, upper);
        }
    }
    return vars;
}

}  // namespace zt::cqm
