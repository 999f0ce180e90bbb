// What a module bound at import, and whether a name still holds it.
#include "interop/module_names.hpp"

#include <gtest/gtest.h>
#include <pybind11/eval.h>

#include <stdexcept>

namespace py = pybind11;

namespace {

// A fresh module whose body binds `f`, `np` (a namespace with `sum`) and
// leaves `len` to the builtins.
py::module_ fresh_module() {
    py::module_ m = py::module_::create_extension_module("names_probe", nullptr, new py::module_::module_def);
    py::exec(R"(
import types
def f(): return 1
np = types.SimpleNamespace(sum=lambda v: 0)
)",
             m.attr("__dict__"));
    return m;
}

}  // namespace

TEST(ModuleNames, OwnUntilRebound) {
    py::module_ m = fresh_module();
    zt::ModuleNames* names = zt::ModuleNames::create(m, {"f", "np.sum", "len"});
    EXPECT_TRUE(names->all_own({"f", "np.sum", "len"}));
    EXPECT_TRUE(names->get("f").is(m.attr("f")));

    m.attr("f") = py::eval("lambda: 2");
    EXPECT_FALSE(names->is_own("f"));
    EXPECT_TRUE(names->is_own("np.sum"));

    // A module-level name shadows the builtin it stood in for.
    m.attr("len") = py::eval("lambda v: 0");
    EXPECT_FALSE(names->is_own("len"));
    py::delattr(m, "len");
    EXPECT_TRUE(names->is_own("len"));

    m.attr("np").attr("sum") = py::eval("lambda v: 1");
    EXPECT_FALSE(names->is_own("np.sum"));
}

TEST(ModuleNames, AReboundOriginalIsKeptAlive) {
    // With the original held, no new object can take over its address and
    // pass for the module's own.
    py::module_ m = fresh_module();
    zt::ModuleNames* names = zt::ModuleNames::create(m, {"f"});
    py::object original = m.attr("f");
    const Py_ssize_t held = Py_REFCNT(original.ptr());
    m.attr("f") = py::none();
    EXPECT_EQ(Py_REFCNT(original.ptr()), held - 1);
    EXPECT_GE(Py_REFCNT(original.ptr()), 2);  // ours and the remembered one
    for (int i = 0; i < 100; ++i) {
        m.attr("f") = py::eval("lambda: 3");
        EXPECT_FALSE(names->is_own("f"));
    }
}

TEST(ModuleNames, MissingNames) {
    py::module_ m = fresh_module();
    zt::ModuleNames* names = zt::ModuleNames::create(m, {"f", "np.sum"});
    py::delattr(m, "f");
    EXPECT_FALSE(names->is_own("f"));
    EXPECT_FALSE(PyErr_Occurred());
    try {
        names->get("f");
        FAIL() << "expected NameError";
    } catch (py::error_already_set& e) {
        EXPECT_TRUE(e.matches(PyExc_NameError));
        EXPECT_EQ(std::string(e.what()).rfind("NameError: name 'f' is not defined", 0), 0u) << e.what();
    }
    m.attr("np") = py::none();
    EXPECT_FALSE(names->is_own("np.sum"));
    EXPECT_FALSE(PyErr_Occurred());
    EXPECT_THROW(names->is_own("g"), std::logic_error);
}

TEST(ModuleNames, TheOriginalOutlivesItsName) {
    py::module_ m = fresh_module();
    zt::ModuleNames* names = zt::ModuleNames::create(m, {"f"});
    py::object original = m.attr("f");
    m.attr("f") = py::none();
    EXPECT_TRUE(names->original("f").is(original));
    EXPECT_THROW(names->original("g"), std::logic_error);
}

TEST(ModuleNames, AModuleRecordIsFoundByItsName) {
    py::module_ m = fresh_module();
    zt::ModuleNames* names = zt::ModuleNames::create(m, {"f"});
    py::module_::import("sys").attr("modules")["names_probe"] = m;
    EXPECT_EQ(&zt::ModuleNames::of("names_probe"), names);
    m.attr("f") = py::eval("lambda: 4");
    EXPECT_FALSE(zt::ModuleNames::of("names_probe").is_own("f"));
    EXPECT_THROW(zt::ModuleNames::of("json"), std::logic_error);
    py::module_::import("sys").attr("modules").attr("pop")("names_probe");
}
