// Native substitution of expression trees. A node of one of the system's own
// classes (matched by exact type) is substituted here without any Python call
// per node; any other node (a subclass, a foreign node) goes through its
// Python `substitute` method, so overrides behave as written.
//
// This header is what the modules use. The work is split by job: the table of
// node classes (node_classes.hpp, loaded by types.cpp), the planner
// (planner.cpp), the evaluation machine (machine.cpp), variables and instance
// data (variables.cpp), the operations of the nodes (operations.cpp), and the
// context below (context.cpp); engine.cpp holds the entry points.
#pragma once

#include "data/instance_data.hpp"
#include "engine/plan.hpp"
#include "engine/value.hpp"
#include "interop/py.hpp"
#include "poly/poly.hpp"

#include <memory>
#include <unordered_map>

namespace zt::engine {

// An element's value as a running reduction holds it. Dict: `indices` is
// the value (nothing native is known); Clean: `indices` holds this value;
// Dirty: `indices` still holds an earlier one.
struct ElementSlot {
    enum class State : std::uint8_t { Dict, Clean, Dirty };
    py::object name;
    std::int64_t value = 0;
    State state = State::Dict;
};

// The registry and instance data of one substitution. For the real
// VarRegistry and InstanceData the members are used natively; any other object
// is used through its Python attributes and methods.
//
// Element values are written by reductions into native slots, not into
// `indices` at every value: `indices` gets a reduction's first value (so its
// names enter in the order reductions start) and its last, and the current
// values of all running reductions before any Python code runs (a node of
// another class, a subclass's method, the registry, user data) and when an
// error leaves the substitution. After Python code has run, a slot is trusted
// again only where `indices` still holds its value. Slots are used only while
// `indices` and the placeholder values are plain dicts, which no Python code
// reads behind the engine's back.
struct Ctx {
    // Held, so that `native_data` (the state inside `data`) lives as long as
    // the context, whatever Python code the substitution runs.
    py::object var_map;
    py::object data;
    InstanceData* native_data = nullptr;
    bool native_registry = false;
    // The plan of this substitution: one step per node met, by identity.
    std::unordered_map<PyObject*, std::unique_ptr<Step>> steps;
    // Array bounds of integer variables converted once: the value (kept
    // alive, so its address stays its key) and its array.
    std::unordered_map<PyObject*, std::pair<py::object, py::object>> bound_arrays;
    // Element slots, one per element name met in the plan.
    std::vector<ElementSlot> slots;
    py::dict slot_of;          // name -> position in `slots`
    py::object fast_indices;   // `indices` while slots are in use, else null
    // Counts the calls into Python code (and signal checks): the length of
    // a placeholder's rows, read by a walk of all of them, is kept within one
    // generation.
    std::uint64_t generation = 1;
    int python_calls = 0;  // PythonCall marks open now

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

    // The slot of an element name (kNoSlot for names that are not texts).
    std::size_t slot_for(py::handle name);
    // Binds an element to `value` for a reduction; `first` for its first value.
    void bind(std::size_t slot, py::handle name, std::int64_t value, bool first);
    // Ends a reduction: `indices` gets its last value.
    void unbind(std::size_t slot);
    Num element(std::size_t slot, py::handle name) const;
    // Around Python code: writes pending values, then re-reads which slots
    // `indices` still agrees with (never throws).
    void before_python();
    void after_python() noexcept;
    // Writes pending values, keeping the error in flight (never throws).
    void flush_on_error() noexcept;
};

// Marks a call into Python code for the element slots of `ctx`; nested
// marks cost nothing more.
class PythonCall {
public:
    explicit PythonCall(Ctx& ctx) : ctx_(ctx) {
        if (ctx_.python_calls == 0) ctx_.before_python();
        ++ctx_.python_calls;
    }
    ~PythonCall() {
        if (--ctx_.python_calls == 0) ctx_.after_python();
    }
    PythonCall(const PythonCall&) = delete;
    PythonCall& operator=(const PythonCall&) = delete;

private:
    Ctx& ctx_;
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
