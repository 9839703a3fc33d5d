#include "testing/thread_fault/thread_fault.h"

#include <gtest/gtest.h>

#include <system_error>
#include <thread>

namespace zelko::testing {
namespace {

TEST(ThreadFaultTest, FailsTheArmedCreationsOnlyThenCreatesAgain) {
    const int before = FailedThreadCreations();
    FailNextThreadCreations(2);
    for (int i = 0; i < 2; ++i) {
        EXPECT_THROW(std::thread([] {}).join(), std::system_error) << "creation " << i;
    }
    bool ran = false;
    std::thread([&ran] { ran = true; }).join();
    EXPECT_TRUE(ran);
    EXPECT_EQ(FailedThreadCreations(), before + 2);
}

void JoinChosenRoutine() {
    std::thread([] {}).join();
}
void JoinOtherRoutine() {
    std::thread([] {}).join();
}

TEST(ThreadFaultTest, FailsTheCreationsOfTheNamedRoutineOnly) {
    const int before = FailedThreadCreations();
    FailNextThreadCreationsOf("JoinChosenRoutine", 1);
    EXPECT_NO_THROW(JoinOtherRoutine());
    EXPECT_THROW(JoinChosenRoutine(), std::system_error);
    EXPECT_NO_THROW(JoinChosenRoutine());
    EXPECT_EQ(FailedThreadCreations(), before + 1);
}

}  // namespace
}  // namespace zelko::testing
