// The plan of one substitution: every node of the system's own classes met
// during one top-level `substitute` call is read once (its fields, its kind)
// into a native step, and the steps are then evaluated as often as reductions
// ask, without reading Python attributes again. Nodes are not changed while
// they are substituted, so reading them once is the same as reading them at
// every visit.
#pragma once

#include "data/instance_data.hpp"
#include "poly/poly.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

namespace zt::engine {

struct SubsHash {
    using is_transparent = void;
    std::size_t operator()(std::span<const std::int64_t> s) const {
        std::uint64_t h = 0x9E3779B97F4A7C15ull ^ s.size();
        for (std::int64_t v : s) h = mix_bits(h ^ static_cast<std::uint64_t>(v));
        return static_cast<std::size_t>(h);
    }
    std::size_t operator()(const Subscripts& s) const { return (*this)(std::span<const std::int64_t>(s)); }
};
struct SubsEq {
    using is_transparent = void;
    bool operator()(std::span<const std::int64_t> a, std::span<const std::int64_t> b) const {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
    }
};

// What a subscripted decision variable resolved to at given subscripts: a
// fixed value or a registered index.
struct Resolved {
    bool fixed;
    Num value;
    std::int64_t index;
};

enum class Op : std::uint8_t {
    Number, Element, Placeholder, Decision, Subscript, ArrayLength, Unary, Binary, Reduction,
    Multiple, Subtraction, Foreign,
    True, Compare, Logic, ForeignCondition,
};

// Kinds resolved against their enumerations; Bad when the kind is no member.
enum class Kind : std::uint8_t {
    Bad, Add, Mul, Max, Min,                                   // MultipleOpeKind
    Binary, Integer, Continuous,                               // DecisionVarKind
    Ceil, Floor, Round, Abs, Ln, Log10, Log2,                  // UnaryOpeKind
    Pow, Mod,                                                  // BinaryOpeKind
    Sum, Prod,                                                 // ReductionOpeKind
    Eq, Le, Ge, Ne, Lt,                                        // comparison kinds
    And, Or, Xor,                                              // ConditionOperatorKind
};

struct Step {
    Op op;
    Kind kind = Kind::Bad;
    bool exact = true;          // exactly the system's class (no subclass overrides)
    bool constraint = false;    // Compare: a ConstraintCondition (else OtherConstraintCondition)
    py::object node;            // the Python node, kept alive for the plan's life
    py::object name;            // element, placeholder or decision-variable name
    py::object kind_obj;        // the kind as found, for subclass calls
    Num value;                  // Number
    std::vector<Step*> kids;    // children in field order
    Step* target = nullptr;     // Subscript, and ArrayLength over a Subscript: the indexed leaf
    Step* index = nullptr;      // Reduction: the element
    // Subscripted decision variables: what each subscript tuple resolved to.
    std::unordered_map<Subscripts, Resolved, SubsHash, SubsEq> resolved;
    Subscripts scratch;         // reused subscript buffer
};

}  // namespace zt::engine
