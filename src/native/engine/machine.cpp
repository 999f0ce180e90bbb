#include "engine/machine.hpp"

#include "engine/operations.hpp"
#include "engine/planner.hpp"
#include "engine/variables.hpp"
#include "poly/errors.hpp"

#include <cassert>
#include <tuple>

namespace zt::engine {

namespace {

bool is_condition_op(Op op) { return op >= Op::True; }

Value call_foreign(Step* s, Ctx& ctx) {
    PythonCall call(ctx);
    return Value::of_poly(unwrap(getattr(s->node, intern("substitute"))(ctx.var_map, ctx.data)));
}

bool call_foreign_condition(Step* s, Ctx& ctx) {
    PythonCall call(ctx);
    return truth(getattr(s->node, intern("substitute"))(ctx.var_map, ctx.data));
}

// ---------------------------------------------------------------------------
// Evaluation: a loop over an explicit stack of frames
// ---------------------------------------------------------------------------

// Reductions check for signals once per this many values.
constexpr std::uint32_t kSignalEvery = 1024;

class Machine {
public:
    explicit Machine(Ctx& ctx) : ctx_(ctx) {}

    Value expression(Step* root) {
        run(root, false);
        return std::move(ret_);
    }
    bool condition(Step* root) {
        run(root, true);
        return truth_;
    }

private:
    // Where a reduction is between its element's values.
    enum class Phase : std::uint8_t { Start, NextValue, Tested, Added };

    // One node being evaluated: on the stack of frames, or in place (a
    // subtree of bounded height, see `is_in_place`). Each field has one
    // meaning; the last four serve reductions only.
    struct Frame {
        Step* step;
        bool condition;             // evaluated for its truth
        bool parity = false;        // XOR: an odd number of true terms so far
        bool child_direct = false;  // a sum: the operand being evaluated adds into this sum itself
        std::uint32_t pc = 0;       // children started so far (not used by reductions, which have `phase`)
        std::int32_t level = -1;    // a sum on the stack adding into an enclosing sum: its level, else -1
        std::int32_t in_place = -1;  // evaluated in place, off the stack: its accumulator in `local_accs_`, else -1
        Phase phase = Phase::Start;
        bool bound = false;         // the element has been bound to its first value
        std::int64_t next = 0, end = 0;  // the values still to come of a native element
        py::object values;          // the iterator of the values of another element
    };

    // A sum (an n-ary addition or a sum reduction) whose operand is itself a
    // sum has the inner sum add its terms straight into the outermost
    // polynomial, instead of building the inner sum and then adding it term
    // by term: a sum nested to the right (a + (b + (c + ...))) would copy its
    // inner sums again at every level. What the inner sum would change in
    // terms the outer polynomial held before it began is kept aside (the
    // inner partial sum of each, in the order the terms first appear) and
    // added when the inner sum ends, so every coefficient comes from the same
    // additions in the same order as before (floats round the same, Python
    // numbers see the same calls), and new terms enter in the same order.
    struct Partials {
        std::vector<std::pair<std::size_t, Num>> sums;   // (position, partial sum), first appearance first
        std::unordered_map<std::size_t, std::size_t> at;  // position -> index in `sums`
    };
    struct Level {
        Poly* target;          // the polynomial of the outermost sum
        std::size_t base;      // its terms when this level began
        std::int32_t parent;   // the enclosing level; -1 for the outermost sum
        // The first operand of an n-ary addition is its value as it is (no
        // addition to 0): the enclosing sum takes this level's sum as its own.
        bool first;
        Num constant;          // this level's constant so far
        std::unique_ptr<Partials> pending;  // partial sums of older terms (made on first need)
    };

    void push(Step* step, bool condition) {
        // A step is active once: met again below itself, the tree contains
        // itself and its substitution would never end.
        if (step->active) {
            raise_format(PyExc_RecursionError, "maximum recursion depth exceeded while substituting %s",
                         condition ? "a condition" : "an expression");
        }
        if (is_condition_op(step->op) != condition) not_a_node(step, condition);
        step->active = true;
        Frame& f = frames_.emplace_back();
        f.step = step;
        f.condition = condition;
        f.level = next_level_;
        next_level_ = -1;
        if (accs_.size() < frames_.size()) accs_.emplace_back();
    }

    // Nodes evaluated without a frame of the stack: those without children,
    // and subtrees of a bounded height (x[i, t], d[i, j] * x[j, (t + 1) % n]),
    // evaluated in place by recursion no deeper than that height.
    static bool is_in_place(const Step* s) { return s->height >= 0 && s->height <= kInPlace; }

    [[noreturn]] static void not_a_node(Step* s, bool condition) {
        raise_format(PyExc_TypeError,
                     condition ? "%.200s is not a substitutable condition node"
                               : "%.200s is not a substitutable expression node",
                     Py_TYPE(s->node.ptr())->tp_name);
    }

    // A node evaluated in place of a frame.
    void eval_in_place(Step* s, bool condition) {
        if (is_condition_op(s->op) != condition) not_a_node(s, condition);
        if (!has_no_children(s)) {
            // Its children are evaluated in place too: its own steps run here at once.
            if (s->active) {
                raise_format(PyExc_RecursionError, "maximum recursion depth exceeded while substituting %s",
                             condition ? "a condition" : "an expression");
            }
            Frame local;
            local.step = s;
            local.condition = condition;
            local.in_place = in_place_++;
            s->active = true;
            try {
                resume(local);
            } catch (...) {
                s->active = false;
                --in_place_;
                throw;
            }
            s->active = false;
            --in_place_;
            return;
        }
        switch (s->op) {
            case Op::Number: ret_.set(s->as<NumberStep>().value); return;
            case Op::Element: {
                const ElementStep& e = s->as<ElementStep>();
                ret_.set(ctx_.element(e.slot, e.name));
                return;
            }
            case Op::Placeholder: ret_.set(ctx_.placeholder_value(s->as<VariableStep>().name, no_subscripts())); return;
            case Op::Decision: {
                // Its bounds may hold the variable itself.
                if (s->active) {
                    raise_format(PyExc_RecursionError, "maximum recursion depth exceeded while substituting %s",
                                 "an expression");
                }
                s->active = true;
                try {
                    ret_ = eval_decision(s, ctx_);
                } catch (...) {
                    s->active = false;
                    throw;
                }
                s->active = false;
                return;
            }
            case Op::Foreign: ret_ = call_foreign(s, ctx_); return;
            case Op::True: truth_ = true; return;
            case Op::ForeignCondition: truth_ = call_foreign_condition(s, ctx_); return;
            case Op::ArrayLength:
                s->as<ArrayLengthStep>().scratch.clear();
                ret_.set(array_length(s, ctx_));
                return;
            default: break;
        }
        not_a_node(s, condition);
    }

    void run(Step* root, bool condition) {
        // Runs nest only through variable bounds, element ranges and nodes
        // of other classes, never per level of the tree.
        RecursionGuard guard(" while substituting an expression");
        try {
            if (is_in_place(root)) {
                eval_in_place(root, condition);
                return;
            }
            push(root, condition);
            while (!frames_.empty()) {
                Frame& f = frames_.back();
                auto [child, child_condition] = resume(f);
                if (!child) {
                    f.step->active = false;
                    frames_.pop_back();
                } else if (is_in_place(child)) {
                    eval_in_place(child, child_condition);
                } else {
                    push(child, child_condition);
                }
            }
        } catch (...) {
            for (Frame& f : frames_) f.step->active = false;
            frames_.clear();
            levels_.clear();
            next_level_ = -1;
            in_place_ = 0;
            ctx_.flush_on_error();
            throw;
        }
    }

    using Next = std::pair<Step*, bool>;  // the child to evaluate next, as a condition or not
    static constexpr Next kDone{nullptr, false};
    static Next expr(Step* s) { return {s, false}; }
    static Next cond(Step* s) { return {s, true}; }

    // The accumulator of the frame on top: kept per depth and reused, so a
    // frame costs no value of its own.
    Value& acc(Frame& f) { return f.in_place >= 0 ? local_accs_[f.in_place] : accs_[frames_.size() - 1]; }

    // A subscript that is an element bound by a running reduction or an
    // integer number, read without making a value.
    bool quick_index(Step* k, std::int64_t& out) const {
        if (k->op == Op::Element) {
            const std::size_t slot = k->as<ElementStep>().slot;
            if (slot == kNoSlot || ctx_.slots[slot].state == ElementSlot::State::Dict) return false;
            out = ctx_.slots[slot].value;
            return true;
        }
        if (k->op == Op::Number && k->as<NumberStep>().value.is_int()) {
            out = k->as<NumberStep>().value.as_int();
            return true;
        }
        return false;
    }

    // The value just evaluated as a subscript.
    void take_subscript(Step* k, Subscripts& out, py::handle owner) {
        if (ret_.is_const() && ret_.constant().is_int()) {
            out.push_back(ret_.constant().as_int());
            return;
        }
        out.push_back(index_operand(ret_, "A subscript of `" + str_text(owner) + "`", k->node));
    }

    // Evaluates the subscripts of a subscript or a length into `out`; a child
    // needing a frame of its own is returned.
    Next gather(Frame& f, Subscripts& out, py::handle owner) {
        const auto& kids = f.step->kids;
        if (f.pc == 0) {
            out.clear();
        } else {
            take_subscript(kids[f.pc - 1], out, owner);
        }
        while (f.pc < kids.size()) {
            Step* k = kids[f.pc++];
            std::int64_t v;
            if (quick_index(k, v)) {
                out.push_back(v);
                continue;
            }
            if (!is_in_place(k)) return expr(k);
            eval_in_place(k, false);
            take_subscript(k, out, owner);
        }
        return kDone;
    }

    // Steps through children in order: `take(k)` receives the result of each
    // (children without children of their own are evaluated here); a child
    // needing a frame is returned. False from `take` stops early.
    template <class Take>
    Next each_child(Frame& f, bool condition, Take take) {
        const auto& kids = f.step->kids;
        if (f.pc > 0 && !take(kids[f.pc - 1])) return kDone;
        while (f.pc < kids.size()) {
            Step* k = kids[f.pc++];
            if (!is_in_place(k)) return {k, condition};
            eval_in_place(k, condition);
            if (!take(k)) return kDone;
        }
        return kDone;
    }

    Next resume(Frame& f) {
        Step* s = f.step;
        switch (s->op) {
            case Op::Subscript: {
                SubscriptStep& sub = s->as<SubscriptStep>();
                if (Next n = gather(f, sub.scratch, sub.target->node); n.first) return n;
                eval_subscript(s, ctx_, ret_);
                return kDone;
            }
            case Op::ArrayLength: {
                ArrayLengthStep& a = s->as<ArrayLengthStep>();
                if (Next n = gather(f, a.scratch, a.target ? a.target->node : s->node); n.first) return n;
                ret_.set(array_length(s, ctx_));
                return kDone;
            }
            case Op::Unary:
            case Op::Binary:
            case Op::Subtraction:
            case Op::Compare: {
                // The left operand waits in the accumulator for the right.
                Value& left = acc(f);
                if (Next n = each_child(f, false,
                                        [&](Step* k) {
                                            if (k == s->kids[0] && f.pc == 1) left = std::move(ret_);
                                            return true;
                                        });
                    n.first) {
                    return n;
                }
                switch (s->op) {
                    case Op::Unary: ret_ = eval_unary(s, left, ctx_); break;
                    case Op::Binary: eval_binary(s, std::move(left), ret_); break;
                    case Op::Subtraction:
                        left.subtract(std::move(ret_));
                        ret_ = std::move(left);
                        break;
                    default: truth_ = compare_sides(s, left, ret_); break;
                }
                return kDone;
            }
            case Op::Multiple: return resume_multiple(f);
            case Op::Reduction: return resume_reduction(f);
            case Op::Logic: return resume_logic(f);
            default: break;
        }
        not_a_node(s, f.condition);
    }

    static bool is_sum(const Step* s) {
        return (s->op == Op::Multiple && s->as<KindStep>().kind == Kind::Add) ||
               (s->op == Op::Reduction && s->as<ReductionStep>().kind == Kind::Sum);
    }

    // Before a sum evaluates an operand that needs a frame: an operand that
    // is itself a sum gets a level and adds straight into the target.
    void adds_directly(Frame& f, Step* operand, bool first) {
        if (!is_sum(operand)) return;
        // Only frames on the stack get here: a subtree evaluated in place has
        // no operand that needs a frame.
        assert(f.in_place < 0);
        Poly* target = f.level >= 0 ? levels_[f.level].target : &accs_[frames_.size() - 1].full();
        levels_.push_back(Level{target, target->terms.size(), f.level, first, Num::of_int(0), nullptr});
        next_level_ = static_cast<std::int32_t>(levels_.size() - 1);
        f.child_direct = true;
    }

    Next resume_multiple(Frame& f) {
        Step* s = f.step;
        const Kind kind = s->as<KindStep>().kind;
        if (kind == Kind::Bad) raise_substitute_error("Unknown MultipleOpeKind");
        const bool extremum = kind == Kind::Max || kind == Kind::Min;
        const char* what = kind == Kind::Max ? "max()" : "min()";
        // An addition adding into an enclosing sum's level.
        const bool into_level = f.level >= 0;
        Value& total = acc(f);
        if (f.pc == 0) total.set(Num::of_int(kind == Kind::Mul ? 1 : 0));
        auto take = [&](Step* k) {
            const bool first = f.pc == 1;
            if (f.child_direct) {
                f.child_direct = false;  // the operand has added itself
            } else if (into_level) {
                if (first) {
                    level_take(f.level, ret_);
                } else {
                    level_add(f.level, ret_);
                }
            } else if (extremum) {
                if (ret_.has_terms()) needs_constant(what, k->node);
                if (first || compare(ret_.constant(), total.constant(), kind == Kind::Max ? Py_GT : Py_LT)) {
                    total = std::move(ret_);
                }
            } else if (first) {
                total = std::move(ret_);
            } else if (kind == Kind::Add) {
                total.add(std::move(ret_));
            } else {
                total.mul(std::move(ret_));
            }
        };
        const auto& kids = s->kids;
        if (f.pc > 0) take(kids[f.pc - 1]);
        while (f.pc < kids.size()) {
            Step* k = kids[f.pc++];
            if (!is_in_place(k)) {
                if (kind == Kind::Add) adds_directly(f, k, f.pc == 1);
                return expr(k);
            }
            eval_in_place(k, false);
            take(k);
        }
        if (kids.empty() && extremum) raise_substitute_error(std::string(what) + " needs at least one operand.");
        if (into_level) {
            level_finish();
            ret_.set(Num::of_int(0));  // unread: the enclosing sum holds the terms
        } else {
            ret_ = std::move(total);
        }
        return kDone;
    }

    // Adds `c` to the term at position `p` of the target, as level `li` sees it.
    void level_add_at(Poly& target, std::int32_t li, std::size_t p, const Num& c) {
        if (li < 0 || p >= levels_[li].base) {
            Num& t = target.terms.terms()[p].coeff;
            t = zt::add(t, c);
            return;
        }
        std::unique_ptr<Partials>& pending = levels_[li].pending;
        if (!pending) pending = std::make_unique<Partials>();
        auto [it, fresh] = pending->at.try_emplace(p, pending->sums.size());
        if (fresh) {
            pending->sums.emplace_back(p, c);
        } else {
            Num& partial = pending->sums[it->second].second;
            partial = zt::add(partial, c);
        }
    }

    // Places the terms of `value` in the target, as level `li` sees them.
    void level_place(std::int32_t li, Value& value) {
        Poly& target = *levels_[li].target;
        auto place = [&](Monomial&& key, const Num& coeff) {
            bool added = false;
            const std::size_t p = target.terms.place(std::move(key), coeff, added);
            if (!added) level_add_at(target, li, p, coeff);
        };
        if (value.form() == Value::Form::Single) {
            place(std::move(value.key()), value.coeff());
        } else if (value.form() == Value::Form::Full) {
            for (Term& t : value.full().terms.terms()) place(std::move(t.key), t.coeff);
        }
    }

    // The inner sum's `acc.add(value)`, made on the target.
    void level_add(std::int32_t li, Value& value) {
        require_numbers(levels_[li].constant, value.constant());
        level_place(li, value);
        Num& c = levels_[li].constant;
        c = zt::add(c, value.constant());
    }

    // An addition's first operand, `acc = value`, made on the target: the
    // level holds nothing yet, so its terms are new to it (or kept aside as
    // they are) and no number is added.
    void level_take(std::int32_t li, Value& value) {
        level_place(li, value);
        levels_[li].constant = value.constant();
    }

    // The outer sum's `acc.add(inner sum)` for the level on top (its
    // `acc = inner sum` when the inner sum is the first operand of an addition).
    void level_finish() {
        Level level = std::move(levels_.back());
        levels_.pop_back();
        Poly& target = *level.target;
        Num& outer = level.parent < 0 ? target.constant : levels_[level.parent].constant;
        if (!level.first) require_numbers(outer, level.constant);
        if (level.pending) {
            for (const auto& [p, partial] : level.pending->sums) level_add_at(target, level.parent, p, partial);
        }
        if (level.first) {
            outer = std::move(level.constant);
        } else {
            outer = zt::add(outer, level.constant);
        }
    }

    // A bound of an element, in place when it is small.
    Value bound_value(Step* s) {
        if (!is_in_place(s)) return evaluate(s, ctx_);
        eval_in_place(s, false);
        return std::move(ret_);
    }

    // The values of a reduction's element of the system's class (its own
    // `get_index_values`, with the bounds planned once).
    std::pair<std::int64_t, std::int64_t> range_of(ReductionStep& r) {
        if (!r.start) {
            py::handle element = r.index->node;
            py::object start_node = attr(element, "start");
            py::object end_node = attr(element, "end");
            r.start = plan(start_node, ctx_, false);
            r.end = plan(end_node, ctx_, false);
        }
        Value start = bound_value(r.start);
        Value end = bound_value(r.end);
        if (start.is_const() && start.constant().is_int() && end.is_const() && end.constant().is_int()) {
            return {start.constant().as_int(), end.constant().as_int()};
        }
        const std::string owner = " of element `" + str_text(attr(r.index->node, "name")) + "`";
        std::int64_t lo = index_operand(start, "The start" + owner, r.start->node);
        std::int64_t hi = index_operand(end, "The end" + owner, r.end->node);
        return {lo, hi};
    }

    Next finish_reduction(Frame& f, Value& total) {
        if (f.level >= 0) {
            level_finish();
            ret_.set(Num::of_int(0));  // unread: the enclosing sum holds the terms
        } else {
            ret_ = std::move(total);
        }
        return kDone;
    }

    Next resume_reduction(Frame& f) {
        Step* s = f.step;
        ReductionStep& r = s->as<ReductionStep>();
        Value& total = acc(f);
        const bool native_index = r.index->op == Op::Element && r.index->exact;
        if (f.phase == Phase::Start) {
            if (native_index) {
                std::tie(f.next, f.end) = range_of(r);
            } else {
                PythonCall call(ctx_);
                f.values = iterate(getattr(r.index->node, intern("get_index_values"))(ctx_.var_map, ctx_.data));
            }
            total.set(Num::of_int(r.kind == Kind::Prod ? 1 : 0));
            if (r.kind == Kind::Bad) {
                ret_ = std::move(total);
                return kDone;
            }
            f.phase = Phase::NextValue;
        }
        Step* condition = s->kids[0];
        Step* operand = s->kids[1];
        for (;;) {
            if (f.phase == Phase::Tested) {
                if (!truth_) {
                    f.phase = Phase::NextValue;
                    continue;
                }
                f.phase = Phase::Added;
                if (!is_in_place(operand)) {
                    if (r.kind == Kind::Sum) adds_directly(f, operand, false);
                    return expr(operand);
                }
                eval_in_place(operand, false);
            }
            if (f.phase == Phase::Added) {
                if (f.child_direct) {
                    f.child_direct = false;  // the inner sum has added itself
                } else if (f.level >= 0) {
                    level_add(f.level, ret_);
                } else if (r.kind == Kind::Sum) {
                    total.add(std::move(ret_));
                } else {
                    total.mul(std::move(ret_));
                }
                f.phase = Phase::NextValue;
            }
            // The next value of the element, then its condition.
            if (native_index) {
                if (f.next >= f.end) {
                    if (f.bound) ctx_.unbind(r.slot);
                    return finish_reduction(f, total);
                }
                if ((static_cast<std::uint64_t>(f.next) & (kSignalEvery - 1)) == 0) {
                    // A handler is Python code: it sees the bindings, and may change anything.
                    PythonCall call(ctx_);
                    check_signals();
                }
                ctx_.bind(r.slot, r.name, f.next++, !f.bound);
                f.bound = true;
            } else {
                PythonCall call(ctx_);  // the values and `indices` may be Python objects
                py::object v = next_item(f.values);
                if (!v) return finish_reduction(f, total);
                setitem(ctx_.indices(), r.name, v);
            }
            f.phase = Phase::Tested;
            if (!is_in_place(condition)) return cond(condition);
            eval_in_place(condition, true);
        }
    }

    Next resume_logic(Frame& f) {
        Step* s = f.step;
        const Kind kind = s->as<KindStep>().kind;
        if (kind != Kind::And && kind != Kind::Or && kind != Kind::Xor) {
            raise_substitute_error("Unknown ConditionOperatorKind");
        }
        bool decided = false;
        Next n = each_child(f, true, [&](Step*) {
            if (kind == Kind::Xor) {
                f.parity ^= truth_;
                return true;
            }
            // AND stops at the first false term, OR at the first true one.
            decided = kind == Kind::And ? !truth_ : truth_;
            return !decided;
        });
        if (n.first) return n;
        if (!decided) truth_ = kind == Kind::And ? true : kind == Kind::Or ? false : f.parity;
        return kDone;
    }

    Ctx& ctx_;
    std::vector<Frame> frames_;
    std::vector<Value> accs_;  // accs_[d]: the accumulator of the frame at depth d
    Value local_accs_[kInPlace + 1];  // accumulators of nodes evaluated in place, by nesting
    std::int32_t in_place_ = 0;       // nodes being evaluated in place now
    std::vector<Level> levels_;
    std::int32_t next_level_ = -1;  // the level of the frame pushed next
    Value ret_;
    bool truth_ = false;
};

}  // namespace

Value evaluate(Step* root, Ctx& ctx) { return Machine(ctx).expression(root); }

bool evaluate_condition(Step* root, Ctx& ctx) { return Machine(ctx).condition(root); }

}  // namespace zt::engine
