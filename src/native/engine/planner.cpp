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

// Fills a step for an expression node of one of the system's classes (by
// instance test, so a subclass reached through its own `_substitute` is
// planned the same way); its children are left in `out`.
std::unique_ptr<Step> build_expression(py::handle node, Ctx& ctx, PendingList& out) {
    const Types& T = types();
    const PyTypeObject* type = Py_TYPE(node.ptr());
    if (has_type(node, T.subscript)) {
        auto s = new_step(Op::Subscript, node, type == T.subscript, SubscriptStep{});
        expect_kids(*s, out, items(attr(node, "subscripts")), false);
        out.push_back({attr(node, "variable"), &s->as<SubscriptStep>().target, false});
        return s;
    }
    if (has_type(node, T.multiple)) {
        Kind kind = resolve_kind(attr(node, "kind"),
                                 {{T.ADD, Kind::Add}, {T.MUL, Kind::Mul}, {T.MAX, Kind::Max}, {T.MIN, Kind::Min}});
        auto s = new_step(Op::Multiple, node, type == T.multiple, KindStep{kind});
        expect_kids(*s, out, items(attr(node, "operands")), false);
        return s;
    }
    if (has_type(node, T.element)) {
        py::object name = attr(node, "name");
        const std::size_t slot = ctx.slot_for(name);
        return new_step(Op::Element, node, type == T.element, ElementStep{std::move(name), slot});
    }
    if (has_type(node, T.number)) {
        return new_step(Op::Number, node, type == T.number, NumberStep{Num::from_py(attr(node, "value"))});
    }
    if (has_type(node, T.binary)) {
        auto s = new_step(Op::Binary, node, type == T.binary);
        expect_kids(*s, out, {attr(node, "left"), attr(node, "right")}, false);
        s->payload = KindStep{resolve_kind(attr(node, "kind"), {{T.POW, Kind::Pow}, {T.MOD, Kind::Mod}})};
        return s;
    }
    if (has_type(node, T.reduction)) {
        auto s = new_step(Op::Reduction, node, type == T.reduction, ReductionStep{});
        s->kids.reserve(2);  // the pending children point into it
        py::object index = attr(node, "index");
        py::object name = attr(index, "name");
        out.push_back({std::move(index), &s->as<ReductionStep>().index, false});
        expect_kids(*s, out, {attr(node, "condition")}, true);
        expect_kids(*s, out, {attr(node, "operand")}, false);
        ReductionStep& r = s->as<ReductionStep>();
        r.kind = resolve_kind(attr(node, "kind"), {{T.SUM, Kind::Sum}, {T.PROD, Kind::Prod}});
        r.slot = ctx.slot_for(name);
        r.name = std::move(name);
        return s;
    }
    if (has_type(node, T.placeholder)) {
        return new_step(Op::Placeholder, node, type == T.placeholder, variable_step(attr(node, "name")));
    }
    if (has_type(node, T.decision)) {
        return new_step(Op::Decision, node, type == T.decision, variable_step(attr(node, "name")));
    }
    if (has_type(node, T.unary)) {
        auto s = new_step(Op::Unary, node, type == T.unary);
        expect_kids(*s, out, {attr(node, "operand")}, false);
        s->payload = UnaryStep{attr(node, "kind")};
        return s;
    }
    if (has_type(node, T.array_length)) {
        auto s = new_step(Op::ArrayLength, node, type == T.array_length, ArrayLengthStep{});
        s->as<ArrayLengthStep>().axis = attr(node, "axis");
        py::object array = attr(node, "array");
        if (has_type(array, T.placeholder)) {
            s->as<ArrayLengthStep>().name = attr(array, "name");
        } else if (has_type(array, T.subscript)) {
            expect_kids(*s, out, items(attr(array, "subscripts")), false);
            // The indexed node's name is read when the length is asked for,
            // after the subscripts, as the node's own substitution does.
            out.push_back({attr(array, "variable"), &s->as<ArrayLengthStep>().target, false});
        }
        return s;
    }
    if (has_type(node, T.subtraction)) {
        auto s = new_step(Op::Subtraction, node, type == T.subtraction);
        expect_kids(*s, out, {attr(node, "left"), attr(node, "right")}, false);
        return s;
    }
    return nullptr;
}

std::unique_ptr<Step> build_condition(py::handle cond, PendingList& out) {
    const Types& T = types();
    const PyTypeObject* type = Py_TYPE(cond.ptr());
    if (has_type(cond, T.true_cond)) return new_step(Op::True, cond, type == T.true_cond);
    const bool constraint = has_type(cond, T.constraint_cond);
    if (constraint || has_type(cond, T.other_cond)) {
        auto s = new_step(Op::Compare, cond, type == (constraint ? T.constraint_cond : T.other_cond));
        expect_kids(*s, out, {attr(cond, "left"), attr(cond, "right")}, false);
        py::object kind = attr(cond, "kind");
        Kind k = constraint
                     ? resolve_kind(kind,
                                    {{T.EQUAL, Kind::Eq}, {T.LESSTHANEQUAL, Kind::Le}, {T.GREATERTHANEQUAL, Kind::Ge}})
                     : resolve_kind(kind, {{T.NOTEQUAL, Kind::Ne}, {T.LESSTHAN, Kind::Lt}});
        s->payload = CompareStep{k, constraint};
        return s;
    }
    if (has_type(cond, T.cond_op)) {
        auto s = new_step(Op::Logic, cond, type == T.cond_op);
        expect_kids(*s, out, items(attr(cond, "terms")), true);
        s->payload = KindStep{
            resolve_kind(attr(cond, "kind"), {{T.AND, Kind::And}, {T.OR, Kind::Or}, {T.XOR, Kind::Xor}})};
        return s;
    }
    return nullptr;
}

// The height of a step from the heights of its children; a child not
// measured yet counts as deep.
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
