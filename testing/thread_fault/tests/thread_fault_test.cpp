/*
 * Tests of the thread-creation fault injector: a count of failures armed for any creation, for a
 * purpose matched against the callable's type, or as bad_alloc for thread states. The failure
 * counter is process-wide, so each test reads it first and checks only the change.
 */
#include "testing/thread_fault/thread_fault.h"

#include <gtest/gtest.h>

#include <new>
#include <system_error>
#include <thread>

namespace zelko::testing {
namespace {

TEST(ThreadFaultTest, FailsTheArmedCreationsOnlyThenCreatesAgain) {
    const int before = FailedThreadCreations();
    FailNextThreadCreations(2);
    for (int i = 0; i < 2; ++i) {
        // std::thread reports a refused creation as std::system_error, so join is never reached.
        EXPECT_THROW(std::thread([] {}).join(), std::system_error) << "creation " << i;
    }
    bool ran = false;
    std::thread([&ran] { ran = true; }).join();
    EXPECT_TRUE(ran);
    EXPECT_EQ(FailedThreadCreations(), before + 2);
}

void MadeByAnotherFunction(bool& ran) {
    std::thread([&ran] { ran = true; }).join();
}

// Only the creations of the armed purpose fail: a thread made elsewhere meanwhile is made.
TEST(ThreadFaultTest, FailsOnlyTheCreationsOfTheArmedPurpose) {
    const int before = FailedThreadCreations();
    // The text is matched within the demangled type of the thread's callable; a lambda's type
    // names the function it is written in, so only lambdas of this test body match.
    FailNextThreadCreationsFor("ThreadFaultTest_FailsOnlyTheCreationsOfTheArmedPurpose", 1);
    bool other = false;
    MadeByAnotherFunction(other);
    EXPECT_TRUE(other);
    EXPECT_THROW(std::thread([] {}).join(), std::system_error);
    bool ran = false;
    std::thread([&ran] { ran = true; }).join();
    EXPECT_TRUE(ran);
    EXPECT_EQ(FailedThreadCreations(), before + 1);
}

TEST(ThreadFaultTest, ThrowsBadAllocForTheArmedStatesOnlyThenCreatesAgain) {
    const int before = FailedThreadCreations();
    FailNextThreadStates(1);
    bool ran = false;
    EXPECT_THROW(std::thread([&ran] { ran = true; }).join(), std::bad_alloc);
    std::thread([&ran] { ran = true; }).join();
    EXPECT_TRUE(ran);
    // A bad_alloc for the state is not a refused creation, so the counter stays unchanged.
    EXPECT_EQ(FailedThreadCreations(), before);
}

TEST(ThreadFaultTest, FailsTheCreationsOfAnyArmedAlternative) {
    const int before = FailedThreadCreations();
    // Alternatives are split at '|'; the empty piece between the two bars is skipped, and
    // MadeByAnotherFunction matches its lambda.
    FailNextThreadCreationsFor("NoSuchPurpose||MadeByAnotherFunction", 1);
    bool ran = false;
    // The exception leaves the helper before the thread exists, so ran stays false.
    EXPECT_THROW(MadeByAnotherFunction(ran), std::system_error);
    EXPECT_FALSE(ran);
    MadeByAnotherFunction(ran);
    EXPECT_TRUE(ran);
    EXPECT_EQ(FailedThreadCreations(), before + 1);
}

}  // namespace
}  // namespace zelko::testing
