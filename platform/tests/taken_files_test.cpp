#include "platform/linux/taken_files.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <random>

namespace zelko::platform {
namespace {

// Against a map and a list of what is still remembered, in a long random run: keys that share
// their home slots collide in the index, so removals shift chains back across its end.
TEST(TakenFilesTest, KnowsWhatAMapWouldThroughForgettingAndRetaking) {
    constexpr size_t kLimit = 300;
    TakenFiles taken(kLimit);
    std::map<uint64_t, TakenFiles::Known> expected;
    std::deque<std::pair<uint64_t, uint64_t>> order;  // key and number, oldest first
    std::mt19937_64 random(7);
    int64_t forgottenExpected = INT64_MIN;
    int64_t forgotten = INT64_MIN;
    for (uint64_t number = 1; number <= 20000; ++number) {
        // A small pool, whose keys all start in the index's last four slots: long chains that
        // wrap past its end, and retakes of the same file.
        const uint64_t key = (random() % 500 + 1) << 20 | (0xFFFFF - random() % 4);
        const TakenFiles::Known known{key, random(), static_cast<int64_t>(random() % 1000), number};
        forgotten = std::max(forgotten, taken.Remember(key, known.content, known.changed_ns, number));
        expected[key] = known;
        order.emplace_back(key, number);
        while (order.size() > kLimit) {
            const auto [oldKey, oldNumber] = order.front();
            order.pop_front();
            if (auto it = expected.find(oldKey); it != expected.end() && it->second.number == oldNumber) {
                forgottenExpected = std::max(forgottenExpected, it->second.changed_ns);
                expected.erase(it);
            }
        }
        if (number % 97 != 0) continue;
        ASSERT_EQ(taken.size(), expected.size()) << number;
        ASSERT_EQ(forgotten, forgottenExpected) << number;
        for (uint64_t probe = 1; probe <= 500; ++probe) {
            for (uint64_t low = 0; low < 4; ++low) {
                const uint64_t k = probe << 20 | (0xFFFFF - low);
                const TakenFiles::Known* found = taken.Find(k);
                const auto it = expected.find(k);
                ASSERT_EQ(found != nullptr, it != expected.end()) << number << " " << k;
                if (found == nullptr) continue;
                EXPECT_EQ(found->content, it->second.content);
                EXPECT_EQ(found->changed_ns, it->second.changed_ns);
                EXPECT_EQ(found->number, it->second.number);
            }
        }
    }
}

TEST(TakenFilesTest, AChangeTimeSetThroughFindIsKeptAndForgottenWithIt) {
    TakenFiles taken(4);
    taken.Remember(1, 11, 5, 1);
    ASSERT_NE(taken.Find(1), nullptr);
    taken.Find(1)->changed_ns = 9;
    EXPECT_EQ(taken.Find(1)->changed_ns, 9);
    EXPECT_EQ(taken.Find(1)->content, 11u);
    // Four later files push it out; its own change time is the one forgotten.
    int64_t forgotten = INT64_MIN;
    for (uint64_t key = 2; key <= 5; ++key) forgotten = std::max(forgotten, taken.Remember(key, 0, 1, key));
    EXPECT_EQ(taken.Find(1), nullptr);
    EXPECT_EQ(forgotten, 9);
    EXPECT_EQ(taken.size(), 4u);
}

}  // namespace
}  // namespace zelko::platform
