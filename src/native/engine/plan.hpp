// The plan of one substitution: every node of the system's own classes met
// during one top-level `substitute` call is read once (its fields, its kind)
// into a native step, and the steps are then evaluated as often as reductions
// ask, without reading Python attributes again. Nodes are not changed while
// they are substituted, so reading them once is the same as reading them at
// every visit.
//
// A step holds what every operation has (the node, its children in field
// order) and one payload of the type its operation needs.
#pragma once

#include "data/instance_data.hpp"
#include "engine/node_classes.hpp"
#include "poly/poly.hpp"

#include <cassert>
#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>
#include <variant>
#include <vector>

namespace zt::engine {

// What a subscripted decision variable resolved to at given subscripts: a
// fixed value or a registered index.
struct Resolved {
    bool fixed;
    Num value;
    std::int64_t index;
    Monomial key;  // of the registered index
};

// Subscript tuples to what they resolved to: an open-addressing table over
// flat arrays (one lookup per product of a large sum must stay cheap).
class ResolvedMap {
public:
    const Resolved* find(std::span<const std::int64_t> subs) const;
    const Resolved& insert(std::span<const std::int64_t> subs, Resolved&& value);

private:
    struct Entry {
        std::size_t offset;  // of the subscripts in `keys_`
        std::size_t size;
        std::uint64_t hash;
        Resolved value;
    };
    static std::uint64_t hash(std::span<const std::int64_t> subs);
    std::span<const std::int64_t> key(const Entry& e) const { return {keys_.data() + e.offset, e.size}; }
    void grow();

    std::vector<std::int64_t> keys_;
    std::vector<Entry> entries_;
    std::vector<std::uint32_t> slots_;  // position + 1, 0 for an empty slot
};

// No element slot: the element's value is always read from `indices`.
inline constexpr std::size_t kNoSlot = static_cast<std::size_t>(-1);

struct Step;

// Subtrees up to this height are evaluated in place, by bounded recursion;
// anything higher (and every reduction) gets frames of the evaluation stack.
inline constexpr std::int8_t kInPlace = 8;
inline constexpr std::int8_t kDeep = kInPlace + 1;

// Payloads, one per operation.
struct NumberStep {
    Num value;
};
struct ElementStep {
    py::object name;
    std::size_t slot = kNoSlot;
};
// A placeholder's value when it is a numpy array of plain numbers, read
// straight from memory. Python code can run in the middle of a substitution
// where the engine does not call it (a coefficient's `__add__`, a comparison,
// a signal handler, and another thread while any of these runs) and may
// rebind the entry or resize the array in place, freeing its memory. So the
// entry is held, and before every read the instance data is asked for it
// again and the array's memory, shape, strides and dtype are compared with
// those the view was made from; nothing runs between that check and the read.
struct ArrayView {
    static constexpr std::size_t kMaxAxes = 4;
    py::object value;  // the entry the view was made from (null: not read yet)
    py::object descr;  // its dtype; held, so its address names no other dtype
    bool plain = false;  // `value` is an array of plain numbers, described below
    const char* data = nullptr;
    std::size_t ndim = 0;
    std::int64_t shape[kMaxAxes] = {};
    std::int64_t strides[kMaxAxes] = {};
    char kind = 0;  // 'f' or 'i'
    int itemsize = 0;

    // Makes the view describe `entry` (any value of the instance data).
    void reset(py::handle entry);
    // True when `value` still has the memory, shape, strides and dtype read.
    bool current() const;
};

// A variable that subscripts or lengths refer to: a decision variable, a
// placeholder, or a node of another class standing for one (`ForeignStep`).
// The name is read on first need.
struct VariableStep {
    py::object name;
    ResolvedMap resolved;  // decision variables: what each subscript tuple resolved to
    ArrayView view;        // placeholders
};
// A node of another class (a subclass, a foreign node), substituted through
// its Python `substitute`. Under a subscript or a length, an instance of a
// subclass of the system's variables is still resolved as a variable: what a
// variable step holds for it.
struct ForeignStep {
    VariableStep variable;
};
struct SubscriptStep {
    Step* target = nullptr;  // the indexed variable
    Subscripts scratch;      // reused subscript buffer (a step is never active twice)
};
struct ArrayLengthStep {
    py::object axis;
    py::object name;          // of the placeholder, when the array is one
    Step* target = nullptr;   // when the array is subscripted: the indexed node
    Subscripts scratch;
    // The length of a whole placeholder, as read in one generation from
    // the entry held here (a length of an array is read from it every time).
    std::uint64_t generation = 0;
    py::object entry;
    Num length;
};
struct UnaryStep {
    py::object kind;
};
struct KindStep {  // binary, n-ary and logical operations
    Kind kind = Kind::Bad;
};
struct ReductionStep {
    Kind kind = Kind::Bad;
    Step* index = nullptr;
    py::object name;
    std::size_t slot = kNoSlot;
    Step* start = nullptr;  // the bounds of an element of the system's class, planned on first use
    Step* end = nullptr;
};
struct CompareStep {
    Kind kind = Kind::Bad;
    bool constraint = false;  // a ConstraintCondition (else OtherConstraintCondition)
};

using Payload = std::variant<std::monostate, NumberStep, ElementStep, VariableStep, ForeignStep, SubscriptStep,
                             ArrayLengthStep, UnaryStep, KindStep, ReductionStep, CompareStep>;

struct Step {
    Op op;
    bool exact = true;    // exactly the system's class (no subclass overrides)
    bool active = false;  // on the evaluation stack now: met again, the tree contains itself
    // Levels of children below (0 for a node without children), up to
    // kInPlace; kDeep above that and for reductions; -1 until measured.
    std::int8_t height = -1;
    py::object node;      // the Python node, kept alive for the plan's life
    std::vector<Step*> kids;  // children in field order
    Payload payload;

    // The payload, which must be of the type its operation takes: checked
    // in debug builds only, since payloads are read on every visit.
    template <class P>
    P& as() {
        assert(std::holds_alternative<P>(payload));
        return *std::get_if<P>(&payload);
    }
    template <class P>
    const P& as() const {
        assert(std::holds_alternative<P>(payload));
        return *std::get_if<P>(&payload);
    }
};

}  // namespace zt::engine
