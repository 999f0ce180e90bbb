/*
 * Looks up, once per process, the Python class of every row of `kNodeClasses`, the members of each
 * row's kind enumeration, and a few other classes the engine checks against. It then keeps strong
 * references to them for good. `types()` builds the table lazily through a GIL-guarded cache.
 * `own_class` finds a node's row by exact type identity. `kind_is` and `resolve_kind` turn a
 * Python kind value into a native `Kind`.
 */
#include "engine/types.hpp"

namespace zt::engine {

namespace {

constexpr const char* kExpr = "zentara_transpiler.core.substitute.substitutable_expr";

// Releasing ownership means the reference is never dropped, so the pointer stays valid for the
// life of the process.
PyObject* keep(py::object obj) { return obj.release().ptr(); }
PyTypeObject* keep_type(py::object obj) { return reinterpret_cast<PyTypeObject*>(keep(std::move(obj))); }

Types load() {
    Types t{};
    for (const NodeClass& c : kNodeClasses) {
        py::module_ m = py::module_::import((std::string(kExpr) + "." + c.module).c_str());
        t.classes[static_cast<std::size_t>(c.kind)] = keep_type(m.attr(c.name));
        if (!c.kind_enum) continue;
        py::object kinds = m.attr(c.kind_enum);
        // Members are stored by `Kind`, so a kind that no enum supplies keeps a null entry.
        for (const KindMember& k : c.members) t.members[static_cast<std::size_t>(k.kind)] = keep(kinds.attr(k.name));
    }
    py::module_ data = py::module_::import("zentara_transpiler.core.instance_data");
    py::module_ reg = py::module_::import("zentara_transpiler.core.var_registry");
    py::module_ repr = py::module_::import("zentara_transpiler.core.substitute.substituted_repr");
    t.instance_data = keep_type(data.attr("InstanceData"));
    t.var_registry = keep_type(reg.attr("VarRegistry"));
    t.substituted = keep_type(repr.attr("SubstitutedExpression"));
    t.mapping = keep(py::module_::import("collections.abc").attr("Mapping"));
    return t;
}

}  // namespace

const Types& types() {
    // Loaded on the first substitution or node walk, once every node module
    // can be imported; the objects are kept for the life of the process.
    PYBIND11_CONSTINIT static zt::GilCache<Types> loaded;
    return loaded.get(load);
}

const NodeClass* own_class(py::handle node) {
    const Types& T = types();
    const PyTypeObject* type = Py_TYPE(node.ptr());
    for (std::size_t i = 0; i < kNodeClassCount; ++i)
        if (T.classes[i] == type) return &kNodeClasses[i];
    return nullptr;
}

bool kind_is(py::handle kind, PyObject* member) {
    if (kind.ptr() == member) return true;
    // Two distinct members of one enum type are unequal without calling Python, so the common case
    // costs no `__eq__` call.
    if (Py_TYPE(kind.ptr()) == Py_TYPE(member)) return false;
    // Otherwise Python `==` decides, which may run user code and raise.
    return truth(steal_or_throw(PyObject_RichCompare(kind.ptr(), member, Py_EQ)));
}

Kind resolve_kind(py::handle kind, NodeKind cls) {
    const Types& T = types();
    for (const KindMember& k : node_class(cls).members)
        if (kind_is(kind, T.member(k.kind))) return k.kind;
    return Kind::Bad;
}

}  // namespace zt::engine
