// The system's node classes, one row each in `kNodeClasses`: the module and
// name a class is loaded from, whether it is a condition, whether its exact
// instances substitute natively and as which step, and the members of the
// enumeration its `kind` field takes. The engine's class and kind lookups,
// `is_native_node` and the node walks' kinds are all read from this table.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace zt::engine {

// The operation of a step (plan.hpp): one per natively substituted class,
// and Foreign/ForeignCondition for nodes of any other class.
enum class Op : std::uint8_t {
    Number,
    Element,
    Placeholder,
    Decision,
    Subscript,
    ArrayLength,
    Unary,
    Binary,
    Reduction,
    Multiple,
    Subtraction,
    Foreign,
    True,
    Compare,
    Logic,
    ForeignCondition,
};

// Kinds resolved against their enumerations; Bad when the kind is no member.
// clang-format off
enum class Kind : std::uint8_t {
    Bad,
    Add, Mul, Max, Min,                        // MultipleOpeKind
    Pow, Mod,                                  // BinaryOpeKind
    Sum, Prod,                                 // ReductionOpeKind
    Eq, Le, Ge,                                // ConstraintKind
    Ne, Lt,                                    // OtherConstraintKind
    And, Or, Xor,                              // ConditionOperatorKind
    Ceil, Floor, Round, Abs, Ln, Log10, Log2,  // UnaryOpeKind
    BinaryVar, IntegerVar, ContinuousVar,      // DecisionVarKind
    Count,
};
// clang-format on

// The node classes, in the order of the rows of `kNodeClasses`.
enum class NodeKind : std::uint8_t {
    Subscript,
    Multiple,         // MultipleOperator
    Element,
    Number,
    Binary,           // BinaryNode
    Reduction,        // ReductionNode
    Placeholder,
    Decision,         // DecisionVariable
    Unary,            // UnaryNode
    ArrayLength,
    Subtraction,
    TrueCond,         // TrueCondition
    Comparison,       // ConstraintCondition
    OtherComparison,  // OtherConstraintCondition
    CondOperator,     // ConditionOperator
    Expr,             // SubstitutableExpr
    Variable,
    Cond,             // SubstitutableCondition
};

// A member of a kind enumeration: its name and what the engine makes of it.
struct KindMember {
    const char* name;
    Kind kind;
};

struct NodeClass {
    NodeKind kind;
    const char* module;     // under zentara_transpiler.core.substitute.substitutable_expr
    const char* name;
    bool condition;         // a condition class (`extract_expr`), else an expression class
    bool native;            // exact instances substitute natively, as steps of `op`
    Op op;
    const char* kind_enum;  // the enumeration of its `kind` field, in its module (null: none)
    std::span<const KindMember> members;  // in the order a kind is compared with them
};

inline constexpr KindMember kMultipleKinds[] = {
    {"ADD", Kind::Add}, {"MUL", Kind::Mul}, {"MAX", Kind::Max}, {"MIN", Kind::Min}};
inline constexpr KindMember kBinaryKinds[] = {{"POW", Kind::Pow}, {"MOD", Kind::Mod}};
inline constexpr KindMember kReductionKinds[] = {{"SUM", Kind::Sum}, {"PROD", Kind::Prod}};
inline constexpr KindMember kUnaryKinds[] = {{"CEIL", Kind::Ceil}, {"FLOOR", Kind::Floor}, {"ROUND", Kind::Round},
                                             {"ABS", Kind::Abs},   {"LN", Kind::Ln},       {"LOG10", Kind::Log10},
                                             {"LOG2", Kind::Log2}};
inline constexpr KindMember kDecisionKinds[] = {
    {"BINARY", Kind::BinaryVar}, {"INTEGER", Kind::IntegerVar}, {"CONTINUOUS", Kind::ContinuousVar}};
inline constexpr KindMember kConstraintKinds[] = {
    {"EQUAL", Kind::Eq}, {"LESSTHANEQUAL", Kind::Le}, {"GREATERTHANEQUAL", Kind::Ge}};
inline constexpr KindMember kOtherConstraintKinds[] = {{"NOTEQUAL", Kind::Ne}, {"LESSTHAN", Kind::Lt}};
inline constexpr KindMember kConditionKinds[] = {{"AND", Kind::And}, {"OR", Kind::Or}, {"XOR", Kind::Xor}};

// One row per class. A node is planned as the first native class of its
// sort (expression or condition) it is an instance of, so the natively
// substituted classes come first, most frequent first; the bases last.
inline constexpr NodeClass kNodeClasses[] = {
    // clang-format off
    {NodeKind::Subscript,       "variable",       "Subscript",                false, true,  Op::Subscript,        nullptr,                 {}},
    {NodeKind::Multiple,        "expression",     "MultipleOperator",         false, true,  Op::Multiple,         "MultipleOpeKind",       kMultipleKinds},
    {NodeKind::Element,         "variable",       "Element",                  false, true,  Op::Element,          nullptr,                 {}},
    {NodeKind::Number,          "expression",     "Number",                   false, true,  Op::Number,           nullptr,                 {}},
    {NodeKind::Binary,          "binary_node",    "BinaryNode",               false, true,  Op::Binary,           "BinaryOpeKind",         kBinaryKinds},
    {NodeKind::Reduction,       "reduction_node", "ReductionNode",            false, true,  Op::Reduction,        "ReductionOpeKind",      kReductionKinds},
    {NodeKind::Placeholder,     "variable",       "Placeholder",              false, true,  Op::Placeholder,      nullptr,                 {}},
    {NodeKind::Decision,        "variable",       "DecisionVariable",         false, true,  Op::Decision,         "DecisionVarKind",       kDecisionKinds},
    {NodeKind::Unary,           "unary_node",     "UnaryNode",                false, true,  Op::Unary,            "UnaryOpeKind",          kUnaryKinds},
    {NodeKind::ArrayLength,     "variable",       "ArrayLength",              false, true,  Op::ArrayLength,      nullptr,                 {}},
    {NodeKind::Subtraction,     "expression",     "Subtraction",              false, true,  Op::Subtraction,      nullptr,                 {}},
    {NodeKind::TrueCond,        "expression",     "TrueCondition",            true,  true,  Op::True,             nullptr,                 {}},
    {NodeKind::Comparison,      "expression",     "ConstraintCondition",      true,  true,  Op::Compare,          "ConstraintKind",        kConstraintKinds},
    {NodeKind::OtherComparison, "expression",     "OtherConstraintCondition", true,  true,  Op::Compare,          "OtherConstraintKind",   kOtherConstraintKinds},
    {NodeKind::CondOperator,    "expression",     "ConditionOperator",        true,  true,  Op::Logic,            "ConditionOperatorKind", kConditionKinds},
    {NodeKind::Expr,            "expression",     "SubstitutableExpr",        false, false, Op::Foreign,          nullptr,                 {}},
    {NodeKind::Variable,        "variable",       "Variable",                 false, false, Op::Foreign,          nullptr,                 {}},
    {NodeKind::Cond,            "expression",     "SubstitutableCondition",   true,  false, Op::ForeignCondition, nullptr,                 {}},
    // clang-format on
};

inline constexpr std::size_t kNodeClassCount = std::size(kNodeClasses);

constexpr bool rows_in_kind_order() {
    for (std::size_t i = 0; i < kNodeClassCount; ++i)
        if (static_cast<std::size_t>(kNodeClasses[i].kind) != i) return false;
    return true;
}
static_assert(rows_in_kind_order(), "the row of a class is at the position of its NodeKind");

inline const NodeClass& node_class(NodeKind kind) { return kNodeClasses[static_cast<std::size_t>(kind)]; }

}  // namespace zt::engine
