// The operations of the engine's steps on their operands' values: operands
// that must be numbers, the unary and binary operations, comparisons.
#pragma once

#include "engine/engine.hpp"
#include "engine/plan.hpp"
#include "engine/value.hpp"

#include <string>

namespace zt::engine {

// Raises SubstituteError: `what` works on constants, but `node` holds
// decision variables.
[[noreturn]] void needs_constant(const char* what, py::handle node);
// The constant of an operand that must be a number (`what` names the
// operation, `node` the operand).
const Num& constant_operand(const Value& v, const char* what, py::handle node);
// A subscript or a range bound as an integer.
std::int64_t index_operand(const Value& v, const std::string& what, py::handle node);

// A unary node's value for its operand's.
Value eval_unary(Step* s, const Value& operand, Ctx& ctx);
// A binary node's `left` op `right`, into `right`.
void eval_binary(Step* s, Value&& left, Value& right);
// A comparison of two constants.
bool compare_sides(Step* s, const Value& left, const Value& right);

}  // namespace zt::engine
