// Variables while a substitution runs: elements' ranges, decision variables
// resolved through fixed values and the registry, placeholders read from the
// instance data, and array lengths.
#pragma once

#include "engine/engine.hpp"
#include "engine/plan.hpp"
#include "engine/value.hpp"

#include <utility>

namespace zt::engine {

// An empty subscript list.
const Subscripts& no_subscripts();

// The half-open range of an element's values (`start`, `end` substituted).
std::pair<std::int64_t, std::int64_t> element_range(py::handle element, Ctx& ctx);
// A decision variable used without subscripts.
Value eval_decision(Step* s, Ctx& ctx);
// A subscript step, its subscripts gathered into its scratch list: the
// variable's value or term at them, into `out`.
void eval_subscript(Step* s, Ctx& ctx, Value& out);
// An array length step, its subscripts (if any) gathered.
Num array_length(Step* s, Ctx& ctx);

}  // namespace zt::engine
