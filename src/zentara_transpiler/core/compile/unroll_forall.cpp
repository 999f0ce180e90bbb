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
#include "interop/call.hpp"
#include "interop/module_names.hpp"

#include <memory>
#include <vector>

namespace py = pybind11;
using namespace zt::literals;
using zt::Args;
using zt::Signature;

namespace {

using zt::attr;
using zt::next_item;

// The module's names; while `_unroll_forall` is the worker bound at import,
// inner elements are entered in place.
zt::ModuleNames* module_names = nullptr;

py::object named(const char* n) { return module_names->get(n); }

Py_ssize_t as_ssize(py::handle value) {
    Py_ssize_t v = PyLong_AsSsize_t(value.ptr());
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// One element of the forall being enumerated: what one call of the worker
// holds while it runs through the element's values.
struct Level {
    py::object depth;  // a Python int
    py::object element, condition;
    py::object empty_varmap;
    py::object values;   // the iterator over the element's values
    py::object indices;  // the working list of this level and the levels inside it
    std::unique_ptr<zt::engine::Ctx> ctx;
    bool native_condition;
    bool innermost;
};

Level enter_level(py::handle forall, py::handle data, py::object depth_obj, py::handle indices_arg) {
    const Py_ssize_t n = PyList_GET_SIZE(forall.ptr());
    const Py_ssize_t depth = as_ssize(depth_obj);

    // Ranges and conditions are evaluated against a registry of their own, so
    // nothing they meet is numbered in the compilation's registry.
    py::object empty_varmap = named("VarRegistry")(py::dict(), 0, py::dict());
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
    auto ctx = std::make_unique<zt::engine::Ctx>(empty_varmap, data);
    const bool native_condition = zt::engine::is_native_condition(condition);
    py::object it = zt::steal_or_throw(PyObject_GetIter(values.ptr()));
    return Level{std::move(depth_obj),    std::move(element), std::move(condition),
                 std::move(empty_varmap), std::move(it),      std::move(indices),
                 std::move(ctx),          native_condition,   innermost};
}

bool admitted(const Level& level, py::handle data) {
    if (level.native_condition) return zt::engine::condition_holds(level.condition, *level.ctx);
    return zt::truth(zt::call_kw(attr(level.condition, "substitute"), level.empty_varmap, "instance_data"_kw = data));
}

// The worker enumerates the elements from `depth` inwards. Each inner element
// is a call of `_unroll_forall` as the module names it now; while that is the
// worker itself, the call is made in place, with an explicit stack of levels,
// so a forall of any length is enumerated without recursion.
py::object unroll_worker(py::handle forall, py::handle data, py::handle depth_obj, py::handle expanded_values,
                         py::handle indices_arg) {
    zt::check_arg_type(forall, &PyList_Type, "forall");
    zt::check_arg_type(depth_obj, &PyLong_Type, "depth");
    zt::check_arg_type(expanded_values, &PyList_Type, "expanded_values");
    zt::check_arg_type(indices_arg, &PyList_Type, "indices");

    std::vector<Level> stack;
    stack.push_back(enter_level(forall, data, py::reinterpret_borrow<py::object>(depth_obj), indices_arg));
    while (!stack.empty()) {
        Level& level = stack.back();
        py::object index = next_item(level.values);
        if (!index) {
            stack.pop_back();
            continue;
        }
        // Every visited value is written before its condition is tested, so
        // the condition sees it under the element's name.
        zt::setitem(attr(data, "indices"), attr(level.element, "name"), index);
        if (!admitted(level, data)) continue;
        zt::setitem(level.indices, level.depth, index);
        if (level.innermost) {
            py::object copy = zt::steal_or_throw(PySequence_List(level.indices.ptr()));
            if (PyList_Append(expanded_values.ptr(), copy.ptr()) < 0) throw py::error_already_set();
            continue;
        }
        py::object next_depth = zt::steal_or_throw(PyNumber_Add(level.depth.ptr(), py::int_(1).ptr()));
        py::object indices = level.indices;
        if (module_names->is_own("_unroll_forall")) {
            stack.push_back(enter_level(forall, data, std::move(next_depth), indices));
        } else {
            named("_unroll_forall")(forall, data, next_depth, expanded_values, indices);
        }
    }
    return py::none();
}

py::object unroll(py::handle forall, py::handle data) {
    zt::check_arg_type(forall, &PyList_Type, "forall");
    py::object error_type = named("SubstituteError");
    try {
        py::list combinations;
        if (PyList_GET_SIZE(forall.ptr()) == 0) {
            // No element: one combination without values, so the caller makes
            // exactly one row.
            combinations.append(py::list());
            return combinations;
        }
        named("_unroll_forall")(forall, data, 0, combinations, py::list());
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

    zt::def_function(m, Signature("unroll_forall", {"forall", "data"}),
                     [](const Args& a) { return unroll(a[0], a[1]); });
    // The worker delivers its combinations into `expanded_values`. Omitted
    // lists are new for every call, so nothing accumulates between calls.
    zt::def_function(m, Signature("_unroll_forall", {"forall", "data", "depth", "expanded_values", "indices"}, 5, 2),
                     [](const Args& a) {
                         py::object depth = py::reinterpret_borrow<py::object>(a.get_or(2, py::int_(0)));
                         py::object expanded = a.has(3) ? py::reinterpret_borrow<py::object>(a[3]) : py::list();
                         py::object indices = a.has(4) ? py::reinterpret_borrow<py::object>(a[4]) : py::list();
                         return unroll_worker(a[0], a[1], depth, expanded, indices);
                     });
    module_names = zt::ModuleNames::create(m, {"_unroll_forall"});
}
