#include "engine/planner.hpp"

#include "engine/types.hpp"

namespace zt::engine {

namespace {

// ---------------------------------------------------------------------------
// Planning: reading nodes into steps, with a work list rather than recursion
// ---------------------------------------------------------------------------

// A node still to be planned and where its step goes.
struct Pending {
    py::object node;
    Step** slot;
    bool condition;
};
using PendingList = std::vector<Pending>;

std::unique_ptr<Step> new_step(Op op, py::handle node, bool exact, Payload payload = {}) {
    auto step = std::make_unique<Step>();
    step->op = op;
    step->exact = exact;
    step->node = py::reinterpret_borrow<py::object>(node);
    step->payload = std::move(payload);
    return step;
}

VariableStep variable_step(py::object name) {
    VariableStep v;
    v.name = std::move(name);
    return v;
}

// Makes room for the children of `step`, in field order.
void expect_kids(Step& step, PendingList& out, std::vector<py::object> nodes, bool condition) {
    const std::size_t from = step.kids.size();
    step.kids.resize(from + nodes.size(), nullptr);
    for (std::size_t i = 0; i < nodes.size(); ++i)
        out.push_back({std::move(nodes[i]), &step.kids[from + i], condition});
}

std::vector<py::object> items(py::handle iterable) {
    std::vector<py::object> out;
    for (py::handle item : iterable) out.push_back(py::reinterpret_borrow<py::object>(item));
    return out;
}

// The class a node is planned as: the first native class of the table, of
// the sort asked for, that the node is an instance of (its own class for an
// exact instance; a subclass reached through its own `_substitute` is planned
// as the class it derives from).
const NodeClass* planned_class(py::handle node, bool condition) {
    const Types& T = types();
    for (const NodeClass& c : kNodeClasses)
        if (c.native && c.condition == condition && has_type(node, T.of(c.kind))) return &c;
    return nullptr;
}

// Fills a step for an expression node of one of the system's classes (by
// instance test, so a subclass reached through its own `_substitute` is
// planned the same way); its children are left in `out`.
std::unique_ptr<Step> build_expression(py::handle node, Ctx& ctx, PendingList& out) {
    const NodeClass* c = planned_class(node, false);
    if (!c) return nullptr;
    const Types& T = types();
    const bool exact = Py_TYPE(node.ptr()) == T.of(c->kind);
    switch (c->op) {
        case Op::Subscript: {
            auto s = new_step(Op::Subscript, node, exact, SubscriptStep{});
            expect_kids(*s, out, items(attr(node, "subscripts")), false);
            out.push_back({attr(node, "variable"), &s->as<SubscriptStep>().target, false});
            return s;
        }
        case Op::Multiple: {
            Kind kind = resolve_kind(attr(node, "kind"), NodeKind::Multiple);
            auto s = new_step(Op::Multiple, node, exact, KindStep{kind});
            expect_kids(*s, out, items(attr(node, "operands")), false);
            return s;
        }
        case Op::Element: {
            py::object name = attr(node, "name");
            const std::size_t slot = ctx.slot_for(name);
            return new_step(Op::Element, node, exact, ElementStep{std::move(name), slot});
        }
        case Op::Number: return new_step(Op::Number, node, exact, NumberStep{Num::from_py(attr(node, "value"))});
        case Op::Binary: {
            auto s = new_step(Op::Binary, node, exact);
            expect_kids(*s, out, {attr(node, "left"), attr(node, "right")}, false);
            s->payload = KindStep{resolve_kind(attr(node, "kind"), NodeKind::Binary)};
            return s;
        }
        case Op::Reduction: {
            auto s = new_step(Op::Reduction, node, exact, ReductionStep{});
            s->kids.reserve(2);  // the pending children point into it
            py::object index = attr(node, "index");
            py::object name = attr(index, "name");
            out.push_back({std::move(index), &s->as<ReductionStep>().index, false});
            expect_kids(*s, out, {attr(node, "condition")}, true);
            expect_kids(*s, out, {attr(node, "operand")}, false);
            ReductionStep& r = s->as<ReductionStep>();
            r.kind = resolve_kind(attr(node, "kind"), NodeKind::Reduction);
            r.slot = ctx.slot_for(name);
            r.name = std::move(name);
            return s;
        }
        case Op::Placeholder: return new_step(Op::Placeholder, node, exact, variable_step(attr(node, "name")));
        case Op::Decision: return new_step(Op::Decision, node, exact, variable_step(attr(node, "name")));
        case Op::Unary: {
            auto s = new_step(Op::Unary, node, exact);
            expect_kids(*s, out, {attr(node, "operand")}, false);
            s->payload = UnaryStep{attr(node, "kind")};
            return s;
        }
        case Op::ArrayLength: {
            auto s = new_step(Op::ArrayLength, node, exact, ArrayLengthStep{});
            s->as<ArrayLengthStep>().axis = attr(node, "axis");
            py::object array = attr(node, "array");
            if (has_type(array, T.of(NodeKind::Placeholder))) {
                s->as<ArrayLengthStep>().name = attr(array, "name");
            } else if (has_type(array, T.of(NodeKind::Subscript))) {
                expect_kids(*s, out, items(attr(array, "subscripts")), false);
                // The indexed node's name is read when the length is asked for,
                // after the subscripts, as the node's own substitution does.
                out.push_back({attr(array, "variable"), &s->as<ArrayLengthStep>().target, false});
            }
            return s;
        }
        case Op::Subtraction: {
            auto s = new_step(Op::Subtraction, node, exact);
            expect_kids(*s, out, {attr(node, "left"), attr(node, "right")}, false);
            return s;
        }
        default: return nullptr;
    }
}

std::unique_ptr<Step> build_condition(py::handle cond, PendingList& out) {
    const NodeClass* c = planned_class(cond, true);
    if (!c) return nullptr;
    const bool exact = Py_TYPE(cond.ptr()) == types().of(c->kind);
    switch (c->op) {
        case Op::True: return new_step(Op::True, cond, exact);
        case Op::Compare: {
            const bool constraint = c->kind == NodeKind::Comparison;
            auto s = new_step(Op::Compare, cond, exact);
            expect_kids(*s, out, {attr(cond, "left"), attr(cond, "right")}, false);
            s->payload = CompareStep{resolve_kind(attr(cond, "kind"), c->kind), constraint};
            return s;
        }
        case Op::Logic: {
            auto s = new_step(Op::Logic, cond, exact);
            expect_kids(*s, out, items(attr(cond, "terms")), true);
            s->payload = KindStep{resolve_kind(attr(cond, "kind"), NodeKind::CondOperator)};
            return s;
        }
        default: return nullptr;
    }
}

// The height of a step from the heights of its children; a child not
// measured yet counts as deep. A reduction is always deep: it is evaluated
// on a frame of the machine's stack, never in place, so a sum reduction takes
// part in nested sums (which only frames of the stack do) and its values'
// bindings live in its frame across children that need frames of their own.
void measure(Step* s) {
    if (has_no_children(s)) {
        s->height = 0;
        return;
    }
    std::int8_t h = s->op == Op::Reduction ? kDeep : 1;
    for (const Step* k : s->kids) {
        if (h == kDeep) break;
        const std::int8_t kh = has_no_children(k) ? 0 : k->height;
        h = kh < 0 || kh >= kInPlace ? kDeep : std::max<std::int8_t>(h, kh + 1);
    }
    s->height = h;
}

// Measures new steps, children first: they were made parents first, and a
// second pass settles children shared with an earlier part of the tree.
void measure_all(const std::vector<Step*>& made) {
    for (int pass = 0; pass < 2; ++pass)
        for (auto it = made.rbegin(); it != made.rend(); ++it) measure(*it);
}

// Plans every pending node, depth first in field order; a node met before
// gets the step it already has.
void plan_pending(Ctx& ctx, PendingList& work) {
    PendingList kids;
    std::vector<Step*> made;
    while (!work.empty()) {
        Pending p = std::move(work.back());
        work.pop_back();
        auto found = ctx.steps.find(p.node.ptr());
        if (found != ctx.steps.end()) {
            *p.slot = found->second.get();
            continue;
        }
        kids.clear();
        std::unique_ptr<Step> step;
        if (p.condition) {
            if (is_native_condition(p.node)) step = build_condition(p.node, kids);
            if (!step) step = new_step(Op::ForeignCondition, p.node, false);
        } else {
            if (is_native_node(p.node)) step = build_expression(p.node, ctx, kids);
            if (!step) step = new_step(Op::Foreign, p.node, false, ForeignStep{});
        }
        *p.slot = step.get();
        made.push_back(step.get());
        ctx.steps[p.node.ptr()] = std::move(step);
        for (auto it = kids.rbegin(); it != kids.rend(); ++it) work.push_back(std::move(*it));
    }
    measure_all(made);
}

}  // namespace

Step* plan(py::handle node, Ctx& ctx, bool condition) {
    auto found = ctx.steps.find(node.ptr());
    if (found != ctx.steps.end()) return found->second.get();
    Step* root = nullptr;
    PendingList work{{py::reinterpret_borrow<py::object>(node), &root, condition}};
    plan_pending(ctx, work);
    return root;
}

// A step for `node` itself (a subclass too), its children planned.
std::unique_ptr<Step> plan_own(py::handle node, Ctx& ctx, bool condition) {
    PendingList kids;
    std::unique_ptr<Step> own = condition ? build_condition(node, kids) : build_expression(node, ctx, kids);
    if (!own) {
        raise_format(PyExc_TypeError,
                     condition ? "%.200s is not a substitutable condition node"
                               : "%.200s is not a substitutable expression node",
                     Py_TYPE(node.ptr())->tp_name);
    }
    PendingList work(std::make_move_iterator(kids.rbegin()), std::make_move_iterator(kids.rend()));
    plan_pending(ctx, work);
    measure(own.get());
    return own;
}

}  // namespace zt::engine
