#include "platform/memory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>

namespace zelko::platform {
namespace {

constexpr uint64_t kMb = uint64_t{1} << 20;

TEST(MemoryTest, ResidentSizeAndPeakOfAProcess) {
    const auto before = ReadResidentMemory(::getpid());
    ASSERT_TRUE(before.has_value());
    EXPECT_GT(before->bytes, 0u);
    EXPECT_GE(before->peak_bytes, before->bytes);
    EXPECT_FALSE(ReadResidentMemory(-1).has_value());

    // A large block is the system's again once freed; the peak keeps it until reset.
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's allocator keeps freed blocks in its quarantine";
#endif
    BoundAllocator();
    {
        auto block = std::make_unique<char[]>(64 * kMb);
        std::memset(block.get(), 1, 64 * kMb);
        EXPECT_GE(ReadResidentMemory(::getpid())->bytes, before->bytes + 60 * kMb);
    }
    GiveBackFreeMemory();
    const auto after = ReadResidentMemory(::getpid());
    EXPECT_LT(after->bytes, before->bytes + 16 * kMb);
    EXPECT_GE(after->peak_bytes, before->bytes + 60 * kMb);
    ASSERT_TRUE(ResetResidentPeak(::getpid()));
    EXPECT_LT(ReadResidentMemory(::getpid())->peak_bytes, before->bytes + 16 * kMb);
}

TEST(MemoryTest, TrimmingTheWorkingSetDropsCodePagesAndTheProgramGoesOn) {
    const uint64_t before = ReadResidentMemory(::getpid())->bytes;
    TrimWorkingSet();
    const uint64_t after = ReadResidentMemory(::getpid())->bytes;
    EXPECT_LT(after, before);
    // What was dropped comes back as it runs; the data stayed.
    static const char kText[] = "still here";
    EXPECT_STREQ(kText, "still here");
    TrimWorkingSet();
    EXPECT_TRUE(ReadResidentMemory(::getpid()).has_value());
}

}  // namespace
}  // namespace zelko::platform
