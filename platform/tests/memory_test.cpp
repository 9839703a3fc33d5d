/*
 * Tests the resident-memory readings of this process. The figures must agree with each other and
 * fail for a pid that cannot exist. A fully touched 64 MB block must raise them. After the block
 * is freed and memory is given back, the current size must fall while the peak keeps the block
 * until it is reset.
 */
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
    EXPECT_GT(before->anonymous_bytes, 0u);
    EXPECT_LT(before->anonymous_bytes, before->bytes);
    EXPECT_GT(before->proportional_bytes, 0u);
    EXPECT_LE(before->proportional_bytes, before->bytes);
    EXPECT_FALSE(ReadResidentMemory(-1).has_value());

    // A large block is the system's again once freed; the peak keeps it until reset.
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's allocator keeps freed blocks in its quarantine";
#endif
    BoundAllocator();
    {
        auto block = std::make_unique<char[]>(64 * kMb);
        // Writing every byte makes the pages resident; an allocation left untouched need not count
        // toward the resident size.
        std::memset(block.get(), 1, 64 * kMb);
        const auto held = ReadResidentMemory(::getpid());
        // The check asks for 60 of the 64 MB, leaving slack for pages counted differently.
        EXPECT_GE(held->bytes, before->bytes + 60 * kMb);
        EXPECT_GE(held->anonymous_bytes, before->anonymous_bytes + 60 * kMb);
        EXPECT_GE(held->proportional_bytes, before->proportional_bytes + 60 * kMb);
    }
    GiveBackFreeMemory();
    const auto after = ReadResidentMemory(::getpid());
    // The 16 MB margin allows for other growth while the block was held.
    EXPECT_LT(after->bytes, before->bytes + 16 * kMb);
    EXPECT_GE(after->peak_bytes, before->bytes + 60 * kMb);
    ASSERT_TRUE(ResetResidentPeak(::getpid()));
    EXPECT_LT(ReadResidentMemory(::getpid())->peak_bytes, before->bytes + 16 * kMb);
}

}  // namespace
}  // namespace zelko::platform
