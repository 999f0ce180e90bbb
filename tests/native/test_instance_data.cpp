// The subscript walk of the instance data, shared by values and lengths:
// nested lists with rows of any length, numpy arrays (of objects too), and the
// errors for subscripts out of range, negative or too deep.
#include "data/instance_data.hpp"

#include <gtest/gtest.h>
#include <pybind11/eval.h>

#include <string>

namespace py = pybind11;
using zt::InstanceData;
using zt::Num;
using zt::Subscripts;

namespace {

// The package's exception class, when the embedded interpreter cannot import
// the package: errors are told apart by class name and text.
void ensure_error_module() {
    // Only on ImportError does this register a minimal package in sys.modules whose exceptions
    // module holds a SubstituteError subclass of Exception. The empty __path__ makes the module a
    // package, so the submodule import resolves through sys.modules.
    py::exec(R"(
import sys, types
try:
    import zentara_transpiler.exceptions
except ImportError:
    package = types.ModuleType('zentara_transpiler')
    package.__path__ = []
    package.exceptions = types.ModuleType('zentara_transpiler.exceptions')
    package.exceptions.SubstituteError = type('SubstituteError', (Exception,), {})
    sys.modules['zentara_transpiler'] = package
    sys.modules['zentara_transpiler.exceptions'] = package.exceptions
)");
}

// Each call builds a fresh InstanceData from one dict covering the shapes the walk handles. These
// are a nested list, rows of unequal length mixing a list and a tuple, 2-D int32, 1-D uint64 and
// float32 arrays, an object array holding a list and an array, a 0-d array and a plain int. The
// fixed variables, names and indices stay empty.
InstanceData data() {
    ensure_error_module();
    py::dict ns;
    py::exec(R"(
import numpy as np
jagged_objects = np.empty(2, dtype=object)
jagged_objects[0] = [1, 2]
jagged_objects[1] = np.array([3])
instance = {
    'nested': [[1, 2.5], [3, 4]],
    'rows': [[1], (2, 3, 4)],
    'grid': np.arange(6, dtype=np.int32).reshape(2, 3),
    'big': np.array([2**64 - 1], dtype=np.uint64),
    'floats': np.array([[0.25]], dtype=np.float32),
    'objects': jagged_objects,
    'scalar': np.array(7.5),
    'number': 4,
}
)",
             ns);
    InstanceData d;
    d.instance = ns["instance"];
    d.fixed_variables = py::dict();
    d.ph_names = py::list();
    d.indices = py::dict();
    return d;
}

struct ValueCase {
    const char* name;
    Subscripts subs;
    const char* repr;  // of the value read
};

class InstanceValue : public ::testing::TestWithParam<ValueCase> {};

// The test compares the repr of the Python result, so each case pins both kind and value.
// Subscripts that stop early return the row itself: nested at (1) gives [3, 4], and grid at (1)
// gives an int32 array.
TEST_P(InstanceValue, IsReadAtItsSubscripts) {
    const ValueCase c = GetParam();
    Num v = data().value(py::str(c.name), c.subs);
    EXPECT_EQ(py::repr(v.to_py()).cast<std::string>(), c.repr) << c.name;
}

// big at (0) reads 2**64 - 1 without wrapping to -1, although it lies beyond int64. objects at (0,
// 1) walks from an object array into a list, and at (1, 0) into an array. A 0-d array and a plain
// int read with no subscripts.
INSTANTIATE_TEST_SUITE_P(Values, InstanceValue,
                         ::testing::Values(ValueCase{"nested", {1, 0}, "3"}, ValueCase{"nested", {0, 1}, "2.5"},
                                           ValueCase{"nested", {1}, "[3, 4]"}, ValueCase{"rows", {1, 2}, "4"},
                                           ValueCase{"grid", {1, 2}, "5"},
                                           ValueCase{"grid", {1}, "array([3, 4, 5], dtype=int32)"},
                                           ValueCase{"big", {0}, "18446744073709551615"},
                                           ValueCase{"floats", {0, 0}, "0.25"}, ValueCase{"objects", {0, 1}, "2"},
                                           ValueCase{"objects", {1, 0}, "3"}, ValueCase{"scalar", {}, "7.5"},
                                           ValueCase{"number", {}, "4"}));

struct LengthCase {
    const char* name;
    Subscripts subs;
    std::int64_t axis;
    std::int64_t length;
};

class InstanceLength : public ::testing::TestWithParam<LengthCase> {};

// The axis counts from where the subscripts stop. For nested with no subscripts, axes 0 and 1 both
// have length 2. rows at (1) reaches the tuple (2, 3, 4), of length 3.
TEST_P(InstanceLength, IsTheCommonLengthOfTheSelectedAxis) {
    const LengthCase c = GetParam();
    EXPECT_EQ(data().length(py::str(c.name), c.subs, c.axis), c.length) << c.name;
}

// rows has axis 0 of length 2 even though its rows differ. objects at (0) and at (1) gives each
// item's own length, 2 and 1.
INSTANTIATE_TEST_SUITE_P(Lengths, InstanceLength,
                         ::testing::Values(LengthCase{"nested", {}, 0, 2}, LengthCase{"nested", {}, 1, 2},
                                           LengthCase{"nested", {0}, 0, 2}, LengthCase{"rows", {}, 0, 2},
                                           LengthCase{"rows", {1}, 0, 3}, LengthCase{"grid", {}, 1, 3},
                                           LengthCase{"grid", {1}, 0, 3}, LengthCase{"objects", {}, 0, 2},
                                           LengthCase{"objects", {0}, 0, 2}, LengthCase{"objects", {1}, 0, 1}));

struct ErrorCase {
    const char* name;
    Subscripts subs;
    std::int64_t axis;  // < -1: read the value; otherwise the length along it
    const char* message;
};

class InstanceErrors : public ::testing::TestWithParam<ErrorCase> {};

// Both kinds of read must raise a Python error of class SubstituteError, with text naming the
// placeholder and subscripts. Reaching ADD_FAILURE means nothing was raised, and an exception of
// another C++ type escapes the catch and fails the test.
TEST_P(InstanceErrors, NameThePlaceholderAndSubscripts) {
    const ErrorCase c = GetParam();
    InstanceData d = data();
    try {
        if (c.axis < -1) d.value(py::str(c.name), c.subs);
        else d.length(py::str(c.name), c.subs, c.axis);
        ADD_FAILURE() << "no error for " << c.name;
    } catch (py::error_already_set& e) {
        EXPECT_EQ(py::str(py::handle(e.type()).attr("__name__")).cast<std::string>(), "SubstituteError");
        EXPECT_EQ(py::str(e.value()).cast<std::string>(), c.message);
    }
}

// This names the axis used in ErrorCase to mean a value read; any axis below -1 would do.
constexpr std::int64_t kValue = -2;

// Negative subscripts are refused rather than counted from the end, and the message names the axis
// that failed with its length. rows at (0, 1) fails on axis 1, whose row [1] has length 1, for a
// value and a length read alike. Going too deep reports how many axes exist there: 0 for number, 2
// for nested and grid. A length along an axis that is not uniform gets its own message: rows and
// objects on axis 1, and grid at (1, 1), which reaches a single number.
INSTANTIATE_TEST_SUITE_P(
    Errors, InstanceErrors,
    ::testing::Values(
        ErrorCase{"nested",
                  {2, 0},
                  kValue,
                  "Subscripts (2, 0) are out of range for placeholder `nested`: axis 0 has length 2."},
        ErrorCase{"nested",
                  {-1, 0},
                  kValue,
                  "Subscripts (-1, 0) are out of range for placeholder `nested`: axis 0 has length 2."},
        ErrorCase{
            "rows", {0, 1}, kValue, "Subscripts (0, 1) are out of range for placeholder `rows`: axis 1 has length 1."},
        ErrorCase{"rows", {0, 1}, 0, "Subscripts (0, 1) are out of range for placeholder `rows`: axis 1 has length 1."},
        ErrorCase{
            "grid", {0, 3}, kValue, "Subscripts (0, 3) are out of range for placeholder `grid`: axis 1 has length 3."},
        ErrorCase{
            "grid", {0, -1}, 0, "Subscripts (0, -1) are out of range for placeholder `grid`: axis 1 has length 3."},
        ErrorCase{
            "nested",
            {0, 0, 0},
            kValue,
            "Subscripts (0, 0, 0) go deeper than the value of placeholder `nested`, which has only 2 axes there."},
        ErrorCase{"grid",
                  {0, 0, 0},
                  0,
                  "Subscripts (0, 0, 0) go deeper than the value of placeholder `grid`, which has only 2 axes there."},
        ErrorCase{"number",
                  {0},
                  kValue,
                  "Subscripts (0,) go deeper than the value of placeholder `number`, which has only 0 axes there."},
        ErrorCase{"objects",
                  {0, 2},
                  kValue,
                  "Subscripts (0, 2) are out of range for placeholder `objects`: axis 1 has length 2."},
        ErrorCase{"missing",
                  {0},
                  kValue,
                  "Placeholder `missing` has no value in the instance data (read at subscripts (0,))."},
        ErrorCase{"rows",
                  {},
                  1,
                  "Placeholder `rows` at subscripts () has no axis 1 of a single length (the value has fewer axes, or "
                  "its rows differ in length)."},
        ErrorCase{"objects",
                  {},
                  1,
                  "Placeholder `objects` at subscripts () has no axis 1 of a single length (the value has fewer axes, "
                  "or its rows differ in length)."},
        ErrorCase{"grid",
                  {1, 1},
                  0,
                  "Placeholder `grid` at subscripts (1, 1) has no axis 0 of a single length (the value has fewer axes, "
                  "or its rows differ in length)."}));

}  // namespace
