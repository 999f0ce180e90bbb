/*
 * Entry points of the native substitution engine: each one plans the node, calls enter on the
 * context, then evaluates the plan. substitute and condition_holds plan through the context, while
 * the _own variants get a step owned by the call alone. wrap and unwrap move polynomials into and
 * out of SubstitutedExpression objects.
 */
#include "engine/engine.hpp"

#include "engine/machine.hpp"
#include "engine/planner.hpp"
#include "engine/types.hpp"
#include "engine/variables.hpp"
#include "interop/state.hpp"
#include "poly/substituted.hpp"

namespace zt::engine {

// ---------------------------------------------------------------------------
// Entry points
// ---------------------------------------------------------------------------

namespace {
// A top-level call: the caller may have changed anything since the last.
void enter(Ctx& ctx) {
    // Writing pending slot values and then re-reading `indices` brings the slots in line with
    // whatever the caller changed between calls.
    ctx.before_python();
    ctx.after_python();
}
}  // namespace

bool is_native_node(py::handle node) {
    const NodeClass* c = own_class(node);
    return c && c->native && !c->condition;
}

bool is_native_condition(py::handle cond) {
    const NodeClass* c = own_class(cond);
    return c && c->native && c->condition;
}

Poly substitute(py::handle node, Ctx& ctx) {
    Step* root = plan(node, ctx, false);
    enter(ctx);
    return evaluate(root, ctx).into_poly();
}

bool condition_holds(py::handle cond, Ctx& ctx) {
    Step* root = plan(cond, ctx, true);
    enter(ctx);
    return evaluate_condition(root, ctx);
}

Poly substitute_own(py::handle node, Ctx& ctx) {
    std::unique_ptr<Step> own = plan_own(node, ctx, false);
    enter(ctx);
    return evaluate(own.get(), ctx).into_poly();
}

bool condition_own(py::handle cond, Ctx& ctx) {
    std::unique_ptr<Step> own = plan_own(cond, ctx, true);
    enter(ctx);
    return evaluate_condition(own.get(), ctx);
}

std::pair<std::int64_t, std::int64_t> index_range(py::handle element, Ctx& ctx) {
    enter(ctx);
    return element_range(element, ctx);
}

py::object wrap(Poly&& poly) {
    types();  // makes sure the SubstitutedExpression class is registered
    // The order is the highest degree among the terms: 0 for a constant.
    std::uint32_t order = 0;
    // Example: terms x*y and z give order 2, and a poly with no terms keeps 0.
    for (const Term& t : poly.terms.terms()) order = std::max(order, t.key.size());
    SubstitutedExpr value{std::move(poly), py::int_(order), py::object()};
    return new_instance(std::move(value));
}

Poly unwrap(py::handle substituted) {
    // Anything not of the SubstitutedExpression type raises TypeError naming its type.
    if (!has_type(substituted, types().substituted)) {
        raise_format(PyExc_TypeError, "substitute() must return a SubstitutedExpression, not %.200s",
                     Py_TYPE(substituted.ptr())->tp_name);
    }
    SubstitutedExpr& value = native_state<SubstitutedExpr>(substituted, "SubstitutedExpression");
    value.sync();
    return value.poly;
}

}  // namespace zt::engine
