// The argument binder of C++-defined functions: the interpreter's messages for
// counts and keywords, and the C boundary that turns every C++ exception into
// a Python one.
#include "interop/args.hpp"

#include <gtest/gtest.h>
#include <pybind11/eval.h>

#include <new>
#include <stdexcept>
#include <string>

namespace py = pybind11;
using zt::Args;
using zt::Signature;

namespace {

// A function that returns its bound arguments as a tuple (None for an absent
// optional one), so a call shows how it was bound.
py::object echo(const Signature& sig) {
    return zt::make_function(
        sig,
        [](const Args& a) {
            py::tuple out(a.size());
            for (std::size_t i = 0; i < a.size(); ++i)
                out[i] = py::reinterpret_borrow<py::object>(a.get_or(i, Py_None));
            return py::object(out);
        },
        py::handle());
}

// Python code runs with f(a, b), g(a, b=None, c=None), h(a, *, k=None) and
// r(a, *args, **kwargs) in scope.
py::dict scope() {
    py::dict ns;
    ns["__builtins__"] = py::module_::import("builtins");
    ns["f"] = echo(Signature("f", {"a", "b"}));
    ns["g"] = echo(Signature("g", {"a", "b", "c"}, 3, 1));
    ns["h"] = echo(Signature("h", {"a", "k"}, 1, 1));
    Signature rest("r", {"a"});
    rest.rest = Signature::Rest::dropped;
    ns["r"] = echo(rest);
    return ns;
}

// The text of the error that `code` raises, "" when it raises none.
std::string error_of(const char* code, PyObject* expected_type) {
    py::dict ns = scope();
    try {
        py::exec(code, ns);
    } catch (py::error_already_set& e) {
        EXPECT_TRUE(e.matches(expected_type)) << code << ": " << e.what();
        return py::str(e.value()).cast<std::string>();
    }
    return "";
}

struct MessageCase {
    const char* code;
    const char* message;
};

class BinderMessages : public ::testing::TestWithParam<MessageCase> {};

TEST_P(BinderMessages, AreTheInterpretersOwn) {
    EXPECT_EQ(error_of(GetParam().code, PyExc_TypeError), GetParam().message) << GetParam().code;
}

INSTANTIATE_TEST_SUITE_P(
    Calls, BinderMessages,
    ::testing::Values(MessageCase{"f(1)", "f() takes exactly 2 positional arguments (1 given)"},
                      MessageCase{"f(1, 2, 3)", "f() takes exactly 2 positional arguments (3 given)"},
                      MessageCase{"f(b=2)", "f() takes exactly 2 positional arguments (0 given)"},
                      MessageCase{"g()", "g() takes at least 1 positional argument (0 given)"},
                      MessageCase{"g(b=1)", "g() takes at least 1 positional argument (0 given)"},
                      MessageCase{"g(1, 2, 3, 4)", "g() takes at most 3 positional arguments (4 given)"},
                      MessageCase{"h(1, 2)", "h() takes exactly 1 positional argument (2 given)"},
                      MessageCase{"r()", "r() takes at least 1 positional argument (0 given)"},
                      MessageCase{"r(z=1)", "r() takes at least 1 positional argument (0 given)"},
                      MessageCase{"f(1, a=2)", "f() takes exactly 2 positional arguments (1 given)"},  // missing first
                      MessageCase{"f(1, 2, a=3)", "f() got multiple values for keyword argument 'a'"},
                      MessageCase{"g(1, 2, b=3)", "g() got multiple values for keyword argument 'b'"},
                      MessageCase{"f(1, 2, z=3)", "f() got an unexpected keyword argument 'z'"},
                      MessageCase{"g(1, c=2, d=3)", "g() got an unexpected keyword argument 'd'"},
                      MessageCase{"f(1, 2, **{1: 3})", "f() keywords must be strings"},
                      MessageCase{"g(1, **{'b': 2, 3: 4})", "g() keywords must be strings"}));

TEST(Binder, BindsPositionsKeywordsAndDefaults) {
    py::dict ns = scope();
    py::exec(R"(
results = [f(1, 2), f(b=2, a=1), f(1, b=2), g(1), g(1, c=3), g(a=1, b=2, c=3), h(1, k=2)]
)",
             ns);
    EXPECT_EQ(py::repr(ns["results"]).cast<std::string>(),
              "[(1, 2), (1, 2), (1, 2), (1, None, None), (1, None, 3), (1, 2, 3), (1, 2)]");
}

TEST(Binder, TheRestIsTakenAndDropped) {
    py::dict ns = scope();
    py::exec(R"(
results = [r(1), r(1, 2, 3), r(1, z=2), r(a=1, z=2), r(1, a=2), r(1, **{3: 4})]
)",
             ns);
    EXPECT_EQ(py::repr(ns["results"]).cast<std::string>(), "[(1,), (1,), (1,), (1,), (1,), (1,)]");
}

TEST(Binder, KeywordNamesThatAreNoValidUtf8AreUnexpected) {
    // A lone surrogate cannot be encoded: the binder must not try to.
    py::dict ns = scope();
    py::exec(R"(
try:
    f(1, 2, **{'\udc80': 3})
except TypeError as e:
    message = str(e)
)",
             ns);
    EXPECT_TRUE(py::str(ns["message"]).equal(py::eval("\"f() got an unexpected keyword argument '\\udc80'\"")));
}

TEST(Binder, AStrSubclassKeywordIsBoundByItsText) {
    // Its own hash hides it from the dict look-up by name; it still names `c`.
    py::dict ns = scope();
    py::exec(R"(
class Name(str):
    def __hash__(self):
        return 12345
    def __eq__(self, other):
        return str.__eq__(self, other)
result = g(1, **{Name('c'): 5})
)",
             ns);
    EXPECT_EQ(py::repr(ns["result"]).cast<std::string>(), "(1, None, 5)");
}

TEST(Binder, AFailingKeywordLookupReportsItsOwnError) {
    // A key equal in hash to a parameter's name whose comparison raises: the
    // look-up's error comes through, never a "missing argument".
    EXPECT_EQ(error_of(R"(
class Name(str):
    def __hash__(self):
        return hash('b')
    def __eq__(self, other):
        raise LookupError('compared')
f(1, **{Name('x'): 2})
)",
                       PyExc_LookupError),
              "compared");
}

struct ThrowCase {
    void (*thrower)();
    PyObject** type;
    const char* message;
};

class Boundary : public ::testing::TestWithParam<ThrowCase> {};

TEST_P(Boundary, TurnsEveryCppExceptionIntoAPythonOne) {
    const ThrowCase c = GetParam();
    py::dict ns;
    ns["__builtins__"] = py::module_::import("builtins");
    ns["boom"] = zt::make_function(
        Signature("boom", {}),
        [c](const Args&) -> py::object {
            c.thrower();
            return py::none();
        },
        py::handle());
    try {
        py::exec("boom()", ns);
        ADD_FAILURE() << "no error raised";
    } catch (py::error_already_set& e) {
        EXPECT_TRUE(e.matches(*c.type)) << e.what();
        EXPECT_EQ(py::str(e.value()).cast<std::string>(), c.message);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Exceptions, Boundary,
    ::testing::Values(ThrowCase{[] { throw 42; }, &PyExc_SystemError,
                                "native code failed with an unknown C++ exception"},
                      ThrowCase{[] { throw std::logic_error("out of order"); }, &PyExc_RuntimeError, "out of order"},
                      ThrowCase{[] { throw std::bad_alloc(); }, &PyExc_MemoryError, ""},
                      ThrowCase{[] { zt::raise(PyExc_KeyError, "kept"); }, &PyExc_KeyError, "'kept'"},
                      ThrowCase{[] { throw py::value_error("from pybind11"); }, &PyExc_ValueError, "from pybind11"}));

}  // namespace
