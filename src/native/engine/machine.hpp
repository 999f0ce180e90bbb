// Evaluation of planned steps: a loop over an explicit stack of frames, so
// the depth of a tree costs heap, never C stack.
#pragma once

#include "engine/engine.hpp"
#include "engine/plan.hpp"
#include "engine/value.hpp"

namespace zt::engine {

// The value of an expression step, and the truth of a condition step.
Value evaluate(Step* root, Ctx& ctx);
bool evaluate_condition(Step* root, Ctx& ctx);

}  // namespace zt::engine
