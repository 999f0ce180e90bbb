// A step's payload is read as the type its operation takes; in debug builds
// reading it as another type stops the program rather than reading memory of
// the wrong type.
#include "engine/plan.hpp"

#include <gtest/gtest.h>

using zt::Num;
using zt::engine::ForeignStep;
using zt::engine::NumberStep;
using zt::engine::Op;
using zt::engine::Step;
using zt::engine::VariableStep;

TEST(StepPayload, IsReadAsItsOwnType) {
    Step s{};
    s.op = Op::Number;
    s.payload = NumberStep{Num::of_int(3)};
    EXPECT_EQ(s.as<NumberStep>().value.as_int(), 3);
}

TEST(StepPayloadDeathTest, ReadAsAnotherTypeStopsDebugBuilds) {
#ifdef NDEBUG
    GTEST_SKIP() << "payload types are checked in debug builds only";
#else
    // A step of another class holds its variable data in a payload of its
    // own, never as a variable step's.
    Step s{};
    s.op = Op::Foreign;
    s.payload = ForeignStep{};
    EXPECT_DEATH(s.as<VariableStep>(), "holds_alternative");
#endif
}
