// Native substitution of expression trees. A node of one of the system's own
// classes (matched by exact type) is substituted here without any Python call
// per node; any other node (a subclass, a foreign node) goes through its
// Python `substitute` method, so overrides behave as written.
#pragma once

#include "data/instance_data.hpp"
#include "engine/plan.hpp"
#include "interop/py.hpp"
#include "poly/poly.hpp"

#include <memory>
#include <unordered_map>

namespace zt::engine {

// The registry and instance data of one substitution. For the real
// VarRegistry and InstanceData the members are used natively; any other object
// is used through its Python attributes and methods.
struct Ctx {
    py::handle var_map;
    py::handle data;
    InstanceData* native_data = nullptr;
    bool native_registry = false;
    // The plan of this substitution: one step per node met, by identity.
    std::unordered_map<PyObject*, std::unique_ptr<Step>> steps;
    // Array bounds of integer variables converted once: the value (kept
    // alive, so its address stays its key) and its array.
    std::unordered_map<PyObject*, std::pair<py::object, py::object>> bound_arrays;

    Ctx(py::handle var_map, py::handle data);
    Ctx(const Ctx&) = delete;
    Ctx& operator=(const Ctx&) = delete;

    // instance_data.indices, and writing one element value into it.
    py::object indices() const;
    void bind_element(py::handle name, std::int64_t value);
    Num element_value(py::handle name) const;
    py::object fixed_variables() const;
    Num placeholder_value(py::handle name, const Subscripts& subs) const;
    Num placeholder_length(py::handle name, const Subscripts& subs, py::handle axis, bool axis_by_keyword) const;
};

// Substitutes any expression node (public `substitute` semantics).
Poly substitute(py::handle node, Ctx& ctx);
// Substitutes any condition node and tests the result for truth.
bool condition_holds(py::handle cond, Ctx& ctx);

// The node's own substitution (`_substitute`) for each class; children go
// through `substitute`.
Poly substitute_own(py::handle node, Ctx& ctx);
bool condition_own(py::handle cond, Ctx& ctx);

// `Element.get_index_values`: the half-open range of the element's values.
std::pair<std::int64_t, std::int64_t> index_range(py::handle element, Ctx& ctx);

// Numeric operations of the unary and binary nodes on plain numbers.
py::object unary_operation(py::handle kind, double value);
py::object binary_operation(py::handle kind, double left, double right);

// SubstitutedExpression objects.
py::object wrap(Poly&& poly);
Poly unwrap(py::handle substituted);

// True when a node is of one of the system's own classes, so that its public
// `substitute` may run natively.
bool is_native_node(py::handle node);
bool is_native_condition(py::handle cond);

}  // namespace zt::engine
