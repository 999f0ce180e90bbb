#include "engine/nodes.hpp"

#include "engine/engine.hpp"
#include "engine/types.hpp"

#include <array>
#include <bit>
#include <cctype>
#include <vector>

namespace zt::nodes {

namespace {

// ---------------------------------------------------------------------------
// The system's own classes, by exact type
// ---------------------------------------------------------------------------

const NodeKind* own_kind(py::handle node) {
    const engine::NodeClass* c = engine::own_class(node);
    return c ? &c->kind : nullptr;
}

bool is_condition_kind(NodeKind kind) { return engine::node_class(kind).condition; }

// Long walks answer Ctrl-C even when no Python code runs between nodes.
void count_step(std::size_t& steps) {
    if (++steps % 4096 == 0 && PyErr_CheckSignals() < 0) throw py::error_already_set();
}

// A node met again on its own path contains itself, and the walk would never
// end: RecursionError, as the substitution of such a tree raises. A walk that
// descends for ever repeats its path with some period, so the node entered at
// depth d is compared with the one at depth 2^k - 1, the deepest such below d
// (Brent's cycle finding): a repetition is met by the time the stack is about
// twice as deep as the period and the part above it, at the cost of one
// comparison per node. A node met twice elsewhere (a shared subtree) is
// walked each time.
template <class Frames>
void check_not_on_path(const Frames& stack, py::handle node, const char* doing) {
    const std::size_t depth = stack.size();
    if (depth > 0 && stack[std::bit_floor(depth) - 1].node.ptr() == node.ptr()) {
        raise_format(PyExc_RecursionError, "maximum recursion depth exceeded while %s a tree that contains itself",
                     doing);
    }
}

// `node.kind.name`; the members of the system's own kinds by identity,
// without calling the enumeration's `name` property.
std::string kind_name(py::handle node) {
    py::object kind = attr(node, "kind");
    const engine::Types& T = engine::types();
    for (const engine::NodeClass& c : engine::kNodeClasses)
        for (const engine::KindMember& m : c.members)
            if (kind.ptr() == T.member(m.kind)) return m.name;
    return attr(kind, "name").cast<std::string>();
}

std::string lowered(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The items of a field walked one by one. An exact list is read by position
// (as its own iterator reads it, so a list changed meanwhile reads the same),
// without allocating an iterator per node; anything else through `iter()`.
class Items {
public:
    Items() = default;
    explicit Items(py::object iterable) {
        if (PyList_CheckExact(iterable.ptr())) {
            list_ = std::move(iterable);
        } else {
            iterator_ = iterate(iterable);
        }
    }
    explicit operator bool() const { return list_ || iterator_; }
    // The next item, or a null object at the end (after which the items are
    // released).
    py::object next() {
        py::object item;
        if (list_) {
            if (pos_ < PyList_GET_SIZE(list_.ptr()))
                item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(list_.ptr(), pos_++));
        } else if (iterator_) {
            item = next_item(iterator_);
        }
        if (!item) {
            list_ = py::object();
            iterator_ = py::object();
        }
        return item;
    }

private:
    py::object list_;
    py::object iterator_;
    Py_ssize_t pos_ = 0;
};

// ---------------------------------------------------------------------------
// extract / extract_expr
// ---------------------------------------------------------------------------

// How a field's value is walked: one expression (`extract`), one condition
// (`extract_expr`), or each item of an iterable as either.
enum class Slot : std::uint8_t { Expr, Cond, ExprEach, CondEach };

struct Field {
    const char* name;
    Slot slot;
};

struct ExtractShape {
    bool checks_self;  // expressions test themselves first; conditions do not
    std::uint8_t count;
    std::array<Field, 3> fields;
};

const ExtractShape& extract_shape(NodeKind kind) {
    static constexpr ExtractShape kSelf{true, 0, {}};
    static constexpr ExtractShape kNothing{false, 0, {}};
    static constexpr ExtractShape kOperands{true, 1, {{{"operands", Slot::ExprEach}}}};
    static constexpr ExtractShape kLeftRight{true, 2, {{{"left", Slot::Expr}, {"right", Slot::Expr}}}};
    static constexpr ExtractShape kOperand{true, 1, {{{"operand", Slot::Expr}}}};
    static constexpr ExtractShape kReduction{
        true, 3, {{{"index", Slot::Expr}, {"condition", Slot::Cond}, {"operand", Slot::Expr}}}};
    static constexpr ExtractShape kRange{true, 2, {{{"start", Slot::Expr}, {"end", Slot::Expr}}}};
    static constexpr ExtractShape kBounds{true, 2, {{{"lower", Slot::Expr}, {"upper", Slot::Expr}}}};
    static constexpr ExtractShape kSubscript{true, 2, {{{"variable", Slot::Expr}, {"subscripts", Slot::ExprEach}}}};
    static constexpr ExtractShape kArray{true, 1, {{{"array", Slot::Expr}}}};
    static constexpr ExtractShape kSides{false, 2, {{{"left", Slot::Expr}, {"right", Slot::Expr}}}};
    static constexpr ExtractShape kTerms{false, 1, {{{"terms", Slot::CondEach}}}};
    switch (kind) {
        case NodeKind::Expr:
        case NodeKind::Number:
        case NodeKind::Variable:
        case NodeKind::Placeholder: return kSelf;
        case NodeKind::Multiple: return kOperands;
        case NodeKind::Subtraction:
        case NodeKind::Binary: return kLeftRight;
        case NodeKind::Unary: return kOperand;
        case NodeKind::Reduction: return kReduction;
        case NodeKind::Element: return kRange;
        case NodeKind::Decision: return kBounds;
        case NodeKind::Subscript: return kSubscript;
        case NodeKind::ArrayLength: return kArray;
        case NodeKind::Cond:
        case NodeKind::TrueCond: return kNothing;
        case NodeKind::Comparison:
        case NodeKind::OtherComparison: return kSides;
        case NodeKind::CondOperator: return kTerms;
    }
    return kNothing;
}

// `out.extend(found)` for what a foreign node's method returned.
void extend_with(py::list& out, py::object found) {
    if (PyList_CheckExact(found.ptr())) {
        if (PyList_SetSlice(out.ptr(), PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, found.ptr()) < 0) throw py::error_already_set();
        return;
    }
    for (py::handle item : found) out.append(item);
}

struct ExtractFrame {
    ExtractFrame(py::object n, const ExtractShape* s) : node(std::move(n)), shape(s) {}
    py::object node;
    const ExtractShape* shape;
    std::uint8_t next = 0;  // the field to read next
    Items items;            // the items of the field being walked, if any
};

// The walk of `extract`/`extract_expr`: `test(node)` decides for each node
// of the system's own expression classes; `check` goes to foreign nodes.
template <class Test>
py::list walk_extract(py::handle root, NodeKind kind, py::handle check, Test test) {
    py::list out;
    std::vector<ExtractFrame> stack;
    auto enter = [&](py::object node, NodeKind node_kind) {
        check_not_on_path(stack, node, "extracting from");
        const ExtractShape& shape = extract_shape(node_kind);
        if (shape.checks_self && test(node)) out.append(node);
        stack.emplace_back(std::move(node), &shape);
    };
    enter(py::reinterpret_borrow<py::object>(root), kind);
    std::size_t steps = 0;
    while (!stack.empty()) {
        ExtractFrame& top = stack.back();
        py::object child;
        Slot slot;
        if (top.items) {
            child = top.items.next();
            if (!child) {
                ++top.next;
                continue;
            }
            slot = top.shape->fields[top.next].slot;
        } else if (top.next == top.shape->count) {
            stack.pop_back();
            continue;
        } else {
            const Field& field = top.shape->fields[top.next];
            py::object value = attr(top.node, field.name);
            if (field.slot == Slot::ExprEach || field.slot == Slot::CondEach) {
                top.items = Items(std::move(value));
                continue;
            }
            ++top.next;
            child = std::move(value);
            slot = field.slot;
        }
        const bool wants_condition = slot == Slot::Cond || slot == Slot::CondEach;
        const NodeKind* child_kind = own_kind(child);
        if (child_kind && is_condition_kind(*child_kind) == wants_condition) {
            enter(std::move(child), *child_kind);
        } else {
            PyObject* method = intern(wants_condition ? "extract_expr" : "extract");
            extend_with(out, steal_or_throw(PyObject_CallMethodOneArg(child.ptr(), method, check.ptr())));
        }
        count_step(steps);
    }
    return out;
}

}  // namespace

py::list extract_walk(py::handle root, NodeKind kind, py::handle check) {
    return walk_extract(root, kind, check, [check](py::handle node) {
        return truth(steal_or_throw(PyObject_CallOneArg(check.ptr(), node.ptr())));
    });
}

namespace {

// Whether `node` is an instance of `cls` that `predicate` (None: any) accepts.
bool is_extracted(py::handle node, py::handle cls, py::handle predicate) {
    if (!is_instance(node, cls)) return false;
    return predicate.is_none() || truth(steal_or_throw(PyObject_CallOneArg(predicate.ptr(), node.ptr())));
}

}  // namespace

py::object extract_type(py::handle self, py::handle cls, py::handle predicate) {
    // Foreign nodes get the test as a function, which owns the class and the
    // predicate (a node may keep it); the system's own nodes are tested in
    // place, while this call holds both.
    py::object of_class = py::reinterpret_borrow<py::object>(cls);
    py::object test_more = py::reinterpret_borrow<py::object>(predicate);
    py::object check = make_function(
        Signature("check", {"node"}),
        [](const Args& a) -> py::object { return py::bool_(is_extracted(a[0], a.captured(0), a.captured(1))); },
        py::handle(), nullptr, {of_class, test_more});
    const NodeKind* kind = own_kind(self);
    py::object found = kind && !is_condition_kind(*kind)
                           ? walk_extract(self, *kind, check,
                                          [&of_class, &test_more](py::handle node) {
                                              return is_extracted(node, of_class, test_more);
                                          })
                           : getattr(self, intern("extract"))(check);
    return steal_or_throw(PySequence_List(found.ptr()));
}

// ---------------------------------------------------------------------------
// __str__
// ---------------------------------------------------------------------------

namespace {

// One node whose text is being written. `stage` counts the children asked
// for so far; the node's own pieces go straight into the output between them.
struct TextFrame {
    TextFrame(py::object n, NodeKind k) : node(std::move(n)), kind(k) {}
    py::object node;
    NodeKind kind;
    std::size_t stage = 0;
    bool first = true;
    Items items;
    std::string middle;  // separator or operator between children
    std::string close;
};

// The child the frame needs next (its text through `str` when `as_str`,
// through `format(child, "")` otherwise), or a null object when the node's
// text is complete.
py::object next_text_child(TextFrame& f, std::string& out, bool& as_str) {
    as_str = false;
    const std::size_t stage = f.stage++;
    switch (f.kind) {
        case NodeKind::Number: return stage == 0 ? attr(f.node, "value") : py::object();
        case NodeKind::TrueCond: out += "True"; return py::object();
        case NodeKind::Multiple:
        case NodeKind::CondOperator: {
            if (stage == 0) {
                std::string kind = kind_name(f.node);
                if (f.kind == NodeKind::CondOperator) {
                    f.middle = kind == "AND" ? " & " : kind == "OR" ? " | " : " ^ ";
                    out += "(";
                } else if (kind == "ADD" || kind == "MUL") {
                    f.middle = kind == "ADD" ? " + " : " * ";
                    out += "(";
                } else {
                    f.middle = ", ";
                    out += lowered(kind) + "(";
                }
                f.close = ")";
                f.items = Items(attr(f.node, f.kind == NodeKind::CondOperator ? "terms" : "operands"));
            }
            py::object item = f.items.next();
            if (!item) {
                out += f.close;
                return item;
            }
            if (!f.first) out += f.middle;
            f.first = false;
            return item;
        }
        case NodeKind::Subtraction:
        case NodeKind::Binary:
        case NodeKind::Comparison:
        case NodeKind::OtherComparison:
            if (stage == 0) {
                if (f.kind == NodeKind::Subtraction) {
                    f.middle = " - ";
                } else {
                    std::string kind = kind_name(f.node);
                    std::string op = kind;
                    // Each comparison class spells only its own kinds.
                    if (f.kind == NodeKind::Comparison) {
                        if (kind == "EQUAL") op = "==";
                        else if (kind == "LESSTHANEQUAL") op = "<=";
                        else if (kind == "GREATERTHANEQUAL") op = ">=";
                    } else if (f.kind == NodeKind::OtherComparison) {
                        if (kind == "NOTEQUAL") op = "!=";
                        else if (kind == "LESSTHAN") op = "<";
                    }
                    f.middle = " " + op + " ";
                }
                out += "(";
                return attr(f.node, "left");
            }
            if (stage == 1) {
                out += f.middle;
                return attr(f.node, "right");
            }
            out += ")";
            return py::object();
        case NodeKind::Unary:
            if (stage == 0) {
                out += lowered(kind_name(f.node)) + "(";
                return attr(f.node, "operand");
            }
            out += ")";
            return py::object();
        case NodeKind::Reduction:
            if (stage == 0) {
                out += lowered(kind_name(f.node)) + "_{";
                as_str = true;
                return attr(f.node, "index");
            }
            if (stage == 1) {
                out += "}(";
                return attr(f.node, "operand");
            }
            out += ")";
            return py::object();
        case NodeKind::Subscript: {
            if (stage == 0) return attr(f.node, "variable");
            if (stage == 1) {
                out += "[";
                f.items = Items(attr(f.node, "subscripts"));
            }
            py::object item = f.items.next();
            if (!item) {
                out += "]";
                return item;
            }
            if (!f.first) out += ", ";
            f.first = false;
            as_str = true;
            return item;
        }
        default: return py::object();
    }
}

// Kinds whose text is their `name` (Variable.__str__).
bool is_named(NodeKind kind) {
    return kind == NodeKind::Variable || kind == NodeKind::Element || kind == NodeKind::Decision ||
           kind == NodeKind::Placeholder;
}

// Kinds without a text form of their own (the object's default).
bool has_own_text(NodeKind kind) {
    return kind != NodeKind::Expr && kind != NodeKind::Cond && kind != NodeKind::ArrayLength;
}

}  // namespace

std::string text_walk(py::handle root, NodeKind kind) {
    std::string out;
    std::vector<TextFrame> stack;
    stack.emplace_back(py::reinterpret_borrow<py::object>(root), kind);
    std::size_t steps = 0;
    while (!stack.empty()) {
        bool as_str = false;
        py::object child = next_text_child(stack.back(), out, as_str);
        if (!child) {
            stack.pop_back();
            continue;
        }
        const NodeKind* child_kind = own_kind(child);
        if (child_kind && is_named(*child_kind)) {
            py::object name = attr(child, "name");
            // Anything but a text is left to the node's own __str__, which
            // reports it.
            if (PyUnicode_CheckExact(name.ptr())) {
                out += name.cast<std::string>();
                continue;
            }
        } else if (child_kind && has_own_text(*child_kind)) {
            check_not_on_path(stack, child, "writing the text of");
            stack.emplace_back(std::move(child), *child_kind);
            count_step(steps);
            continue;
        }
        out += as_str ? str_text(child) : format_text(child);
    }
    return out;
}

void def_own_substitute(py::handle cls) {
    def_method(cls, Signature("_substitute", {"self", "var_map", "instance_data"}), [](const Args& a) {
        engine::Ctx ctx(a[1], a[2]);
        return engine::wrap(engine::substitute_own(a[0], ctx));
    });
}

void def_extract(py::handle cls, NodeKind kind) {
    const char* name = is_condition_kind(kind) ? "extract_expr" : "extract";
    def_method(cls, Signature(name, {"self", "check"}),
               [kind](const Args& a) -> py::object { return extract_walk(a[0], kind, a[1]); });
}

void def_str(py::handle cls, NodeKind kind) {
    def_method(cls, Signature("__str__", {"self"}),
               [kind](const Args& a) -> py::object { return py::str(text_walk(a[0], kind)); });
}

void def_getitem(py::handle cls, Impl impl, Captures captured) {
    // `__getitem__(self, *subscripts)`.
    Signature sig("__getitem__", {"self"});
    sig.rest = Signature::Rest::args;
    def_method(cls, sig, std::move(impl), nullptr, std::move(captured));
    // With __getitem__ alone, iter() and `in` would walk the sequence
    // protocol forever, each step making a deeper subscript: a node is no
    // sequence, as expressions of the modelling library are not.
    def_method(cls, Signature("__iter__", {"self"}), [](const Args& a) -> py::object {
        raise_format(PyExc_TypeError, "'%.200s' object is not iterable", Py_TYPE(a[0].ptr())->tp_name);
    });
}

void set_fields(py::handle self, std::initializer_list<std::pair<const char*, py::handle>> fields) {
    for (const auto& [name, value] : fields) setattr(self, intern(name), value);
}

}  // namespace zt::nodes
