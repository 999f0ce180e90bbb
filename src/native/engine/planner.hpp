// Planning: reading the nodes of one substitution into steps (plan.hpp), with
// a work list rather than recursion.
#pragma once

#include "engine/engine.hpp"
#include "engine/plan.hpp"

#include <memory>

namespace zt::engine {

inline bool has_no_children(const Step* s) {
    const Op op = s->op;
    return op == Op::Number || op == Op::Element || op == Op::Placeholder || op == Op::Decision || op == Op::Foreign ||
           op == Op::True || op == Op::ForeignCondition || (op == Op::ArrayLength && s->kids.empty());
}

// The step of `node` (planned now with everything below it, or the one it
// already has in `ctx`).
Step* plan(py::handle node, Ctx& ctx, bool condition);
// A step for `node` itself (a subclass too), its children planned.
std::unique_ptr<Step> plan_own(py::handle node, Ctx& ctx, bool condition);

}  // namespace zt::engine
