#include "engine/types.hpp"

namespace zt::engine {

namespace {

constexpr const char* kExpr = "zentara_transpiler.core.substitute.substitutable_expr";

PyObject* keep(py::object obj) { return obj.release().ptr(); }
PyTypeObject* keep_type(py::object obj) { return reinterpret_cast<PyTypeObject*>(keep(std::move(obj))); }

Types load() {
    Types t{};
    py::module_ expr = py::module_::import((std::string(kExpr) + ".expression").c_str());
    py::module_ var = py::module_::import((std::string(kExpr) + ".variable").c_str());
    py::module_ un = py::module_::import((std::string(kExpr) + ".unary_node").c_str());
    py::module_ bin = py::module_::import((std::string(kExpr) + ".binary_node").c_str());
    py::module_ red = py::module_::import((std::string(kExpr) + ".reduction_node").c_str());
    py::module_ data = py::module_::import("zentara_transpiler.core.instance_data");
    py::module_ reg = py::module_::import("zentara_transpiler.core.var_registry");
    py::module_ repr = py::module_::import("zentara_transpiler.core.substitute.substituted_repr");

    t.number = keep_type(expr.attr("Number"));
    t.multiple = keep_type(expr.attr("MultipleOperator"));
    t.subtraction = keep_type(expr.attr("Subtraction"));
    t.true_cond = keep_type(expr.attr("TrueCondition"));
    t.constraint_cond = keep_type(expr.attr("ConstraintCondition"));
    t.other_cond = keep_type(expr.attr("OtherConstraintCondition"));
    t.cond_op = keep_type(expr.attr("ConditionOperator"));
    t.element = keep_type(var.attr("Element"));
    t.decision = keep_type(var.attr("DecisionVariable"));
    t.placeholder = keep_type(var.attr("Placeholder"));
    t.subscript = keep_type(var.attr("Subscript"));
    t.array_length = keep_type(var.attr("ArrayLength"));
    t.unary = keep_type(un.attr("UnaryNode"));
    t.binary = keep_type(bin.attr("BinaryNode"));
    t.reduction = keep_type(red.attr("ReductionNode"));
    t.instance_data = keep_type(data.attr("InstanceData"));
    t.var_registry = keep_type(reg.attr("VarRegistry"));
    t.substituted = keep_type(repr.attr("SubstitutedExpression"));

    auto member = [](py::module_& m, const char* enum_name, const char* name) {
        return keep(m.attr(enum_name).attr(name));
    };
    t.ADD = member(expr, "MultipleOpeKind", "ADD");
    t.MUL = member(expr, "MultipleOpeKind", "MUL");
    t.MAX = member(expr, "MultipleOpeKind", "MAX");
    t.MIN = member(expr, "MultipleOpeKind", "MIN");
    t.EQUAL = member(expr, "ConstraintKind", "EQUAL");
    t.LESSTHANEQUAL = member(expr, "ConstraintKind", "LESSTHANEQUAL");
    t.GREATERTHANEQUAL = member(expr, "ConstraintKind", "GREATERTHANEQUAL");
    t.NOTEQUAL = member(expr, "OtherConstraintKind", "NOTEQUAL");
    t.LESSTHAN = member(expr, "OtherConstraintKind", "LESSTHAN");
    t.AND = member(expr, "ConditionOperatorKind", "AND");
    t.OR = member(expr, "ConditionOperatorKind", "OR");
    t.XOR = member(expr, "ConditionOperatorKind", "XOR");
    t.BINARY = member(var, "DecisionVarKind", "BINARY");
    t.INTEGER = member(var, "DecisionVarKind", "INTEGER");
    t.CONTINUOUS = member(var, "DecisionVarKind", "CONTINUOUS");
    t.CEIL = member(un, "UnaryOpeKind", "CEIL");
    t.FLOOR = member(un, "UnaryOpeKind", "FLOOR");
    t.ROUND = member(un, "UnaryOpeKind", "ROUND");
    t.ABS = member(un, "UnaryOpeKind", "ABS");
    t.LN = member(un, "UnaryOpeKind", "LN");
    t.LOG10 = member(un, "UnaryOpeKind", "LOG10");
    t.LOG2 = member(un, "UnaryOpeKind", "LOG2");
    t.POW = member(bin, "BinaryOpeKind", "POW");
    t.MOD = member(bin, "BinaryOpeKind", "MOD");
    t.SUM = member(red, "ReductionOpeKind", "SUM");
    t.PROD = member(red, "ReductionOpeKind", "PROD");
    t.np_array = keep(py::module_::import("numpy").attr("array"));
    t.np_asarray = keep(py::module_::import("numpy").attr("asarray"));
    t.mapping = keep(py::module_::import("collections.abc").attr("Mapping"));
    return t;
}

}  // namespace

const Types& types() {
    // Loaded on the first substitution, once every node module can be
    // imported; the objects are kept for the life of the process.
    PYBIND11_CONSTINIT static zt::GilCache<Types> loaded;
    return loaded.get(load);
}

bool kind_is(py::handle kind, PyObject* member) {
    if (kind.ptr() == member) return true;
    if (Py_TYPE(kind.ptr()) == Py_TYPE(member)) return false;
    return truth(steal_or_throw(PyObject_RichCompare(kind.ptr(), member, Py_EQ)));
}

Kind resolve_kind(py::handle kind, std::initializer_list<std::pair<PyObject*, Kind>> options) {
    for (const auto& [member, k] : options)
        if (kind_is(kind, member)) return k;
    return Kind::Bad;
}

}  // namespace zt::engine
