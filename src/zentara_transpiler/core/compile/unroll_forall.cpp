// zentara_transpiler.core.compile.unroll_forall: the admissible combinations of
// element values of a forall, outermost element first.
//
// The combinations come out depth-first with the innermost element varying
// fastest; that order is the order of a constraint's rows, and so of the
// variable indices its rows register. An inner element's range is evaluated
// only after the values of the elements outside it are written into the
// instance data, since it may depend on them.
#include "engine/engine.hpp"
#include "interop/args.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
using zt::Args;
using zt::Signature;

namespace {

using zt::attr;
using zt::global;
using zt::next_item;

Py_ssize_t as_ssize(py::handle value) {
    Py_ssize_t v = PyLong_AsSsize_t(value.ptr());
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

py::object unroll_worker(py::handle ns, py::handle forall, py::handle data, py::handle depth_obj,
                         py::handle expanded_values, py::handle indices_arg) {
    zt::check_arg_type(forall, &PyList_Type, "forall");
    zt::check_arg_type(depth_obj, &PyLong_Type, "depth");
    zt::check_arg_type(expanded_values, &PyList_Type, "expanded_values");
    zt::check_arg_type(indices_arg, &PyList_Type, "indices");

    const Py_ssize_t n = PyList_GET_SIZE(forall.ptr());
    const Py_ssize_t depth = as_ssize(depth_obj);

    // Ranges and conditions are evaluated against a registry of their own, so
    // nothing they meet is numbered in the compilation's registry.
    py::object empty_varmap = global(ns, "VarRegistry")(py::dict(), 0, py::dict());
    auto [element, condition] = zt::unpack_pair(zt::getitem(forall, depth_obj));
    py::object values = attr(element, "get_index_values")(empty_varmap, data);

    py::object indices = py::reinterpret_borrow<py::object>(indices_arg);
    if (depth == 0) {
        // A new working list per unrolling; the caller's list is left as it is.
        py::list fresh(n);
        for (Py_ssize_t k = 0; k < n; ++k) PyList_SET_ITEM(fresh.ptr(), k, py::int_(0).release().ptr());
        indices = std::move(fresh);
    }
    const bool innermost = !(depth < n - 1);
    // A condition of the system's own classes is tested natively, reading its
    // nodes once for all values of the element; any other goes through its
    // `substitute`.
    zt::engine::Ctx ctx(empty_varmap, data);
    const bool native_condition = zt::engine::is_native_condition(condition);
    auto admitted = [&]() {
        if (native_condition) return zt::engine::condition_holds(condition, ctx);
        return zt::truth(attr(condition, "substitute")(empty_varmap, "instance_data"_a = data));
    };

    py::object it = zt::steal_or_throw(PyObject_GetIter(values.ptr()));
    while (py::object index = next_item(it)) {
        // Every visited value is written before its condition is tested, so
        // the condition sees it under the element's name.
        zt::setitem(attr(data, "indices"), attr(element, "name"), index);
        if (!admitted()) continue;
        zt::setitem(indices, depth_obj, index);
        if (innermost) {
            py::object copy = zt::steal_or_throw(PySequence_List(indices.ptr()));
            if (PyList_Append(expanded_values.ptr(), copy.ptr()) < 0) throw py::error_already_set();
        } else {
            py::object next_depth = zt::steal_or_throw(PyNumber_Add(depth_obj.ptr(), py::int_(1).ptr()));
            global(ns, "_unroll_forall")(forall, data, next_depth, expanded_values, indices);
        }
    }
    return py::none();
}

py::object unroll(py::handle ns, py::handle forall, py::handle data) {
    zt::check_arg_type(forall, &PyList_Type, "forall");
    py::object error_type = global(ns, "SubstituteError");
    try {
        py::list combinations;
        if (PyList_GET_SIZE(forall.ptr()) == 0) {
            // No element: one combination without values, so the caller makes
            // exactly one row.
            combinations.append(py::list());
            return combinations;
        }
        global(ns, "_unroll_forall")(forall, data, 0, combinations, py::list());
        return combinations;
    } catch (py::error_already_set& e) {
        if (!e.matches(error_type)) throw;
        // Callers rely on this text exactly as written.
        zt::raise_chained(error_type.ptr(), "in forall: " + zt::format_text(e.value()), e, true);
    }
}

}  // namespace

PYBIND11_MODULE(unroll_forall, m) {
    m.doc() = "Enumeration of the admissible combinations of element values of a forall.";
    py::module_ core = py::module_::import("zentara_transpiler.core");
    // Kept for callers, who rely on it exactly as written (not used here).
    m.attr("InstanceData") = core.attr("InstanceData");
    m.attr("VarRegistry") = core.attr("VarRegistry");
    m.attr("SubstituteError") = py::module_::import("zentara_transpiler.exceptions").attr("SubstituteError");
    // Kept for callers, who rely on them exactly as written (not used here).
    m.attr("subs_expr") = py::module_::import("zentara_transpiler.core.substitute").attr("substitutable_expr");
    m.attr("copy") = py::module_::import("copy");

    py::handle ns = py::object(m.attr("__dict__")).release();
    zt::def_function(m, Signature("unroll_forall", {"forall", "data"}),
                     [ns](const Args& a) { return unroll(ns, a[0], a[1]); });
    // The worker delivers its combinations into `expanded_values`. Omitted
    // lists are new for every call, so nothing accumulates between calls.
    zt::def_function(m, Signature("_unroll_forall", {"forall", "data", "depth", "expanded_values", "indices"}, 5, 2),
                     [ns](const Args& a) {
                         py::object depth = py::reinterpret_borrow<py::object>(a.get_or(2, py::int_(0)));
                         py::object expanded = a.has(3) ? py::reinterpret_borrow<py::object>(a[3]) : py::list();
                         py::object indices = a.has(4) ? py::reinterpret_borrow<py::object>(a[4]) : py::list();
                         return unroll_worker(ns, a[0], a[1], depth, expanded, indices);
                     });
}
