// The native tests run with an embedded interpreter: numbers that do not fit
// the native forms are Python objects.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

namespace {
class PythonEnvironment : public ::testing::Environment {
public:
    void SetUp() override { interpreter_ = new pybind11::scoped_interpreter(); }
    void TearDown() override {
        delete interpreter_;
        interpreter_ = nullptr;
    }

private:
    pybind11::scoped_interpreter* interpreter_ = nullptr;
};

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new PythonEnvironment);
}  // namespace
