// The event log's memory across starts: it remembers what the agent accepted, not what the log took,
// within one bound in bytes, through a full disk, and a damaged one is read as none.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/diagnostics.h"
#include "platform/event_log.h"
#include "platform/full_disk.h"
#include "platform/last_error.h"
#include "platform/paths.h"
#include "platform/tests/event_log_test_support.h"
#include "testing/temp_system_root.h"
#include "testing/thread_count.h"

namespace zelko::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The levels a subscription was handed, in order. From `hold_at` on each callback waits until
// released; the entry of level `decline` is declined.
struct Levels {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<int> levels;
    size_t hold_at = SIZE_MAX;
    bool released = false;
    int decline = -1;
    EvtHandle close_at_hold = nullptr;  // closed from inside the callback that would hold

    static uint32_t Callback(EvtSubscribeNotifyAction action, void* context, EvtHandle event) {
        auto* self = static_cast<Levels*>(context);
        const char16_t* paths[] = {u"Event/System/Level"};
        EvtHandle render = EvtCreateRenderContext(1, paths, kEvtRenderContextValues);
        EvtVariant value[4]{};
        uint32_t used = 0, count = 0;
        const bool rendered =
            action == EvtSubscribeActionDeliver &&
            EvtRender(render, event, kEvtRenderEventValues, sizeof(value), value, &used, &count);
        EvtClose(render);
        std::unique_lock lock(self->mutex);
        const int level = rendered ? value[0].ByteVal : -1;
        self->levels.push_back(level);
        self->cv.notify_all();
        if (level == self->decline) EvtDeclineDelivery();
        if (self->levels.size() == self->hold_at && self->close_at_hold != nullptr) {
            EvtClose(std::exchange(self->close_at_hold, nullptr));
        } else if (self->levels.size() >= self->hold_at) {
            self->cv.wait(lock, [&] { return self->released; });
        }
        return 0;
    }
    bool WaitFor(size_t count) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, 5s, [&] { return levels.size() >= count; });
    }
    void Release() {
        std::lock_guard lock(mutex);
        released = true;
        cv.notify_all();
    }
    std::vector<int> Take() {
        std::lock_guard lock(mutex);
        return std::exchange(levels, {});
    }
};

using test::Reports;

class EventLogMemoryTest : public zelko::testing::SystemRootTest {
  protected:
    void SetUp() override {
        SystemRootTest::SetUp();
        threads_ = zelko::testing::ThreadCount();
        SetEventLogTakenFile(file_);
    }
    void TearDown() override {
        SetEventLogTakenFile({});
        SetEventLogBounds(0, 0, 0);
        SystemRootTest::TearDown();
    }

    // A start of the agent's log, as the agent makes it: a bookmark at the end of every channel, and
    // a subscription after it.
    struct Start {
        EvtHandle bookmark = nullptr;
        EvtHandle subscription = nullptr;
    };
    Start Open(Levels& levels) {
        Start start;
        start.bookmark = EvtCreateBookmark(nullptr);
        EXPECT_NE(start.bookmark, nullptr) << GetLastError();
        start.subscription = EvtSubscribe(nullptr, nullptr, u"System", u"*", start.bookmark, &levels,
                                          &Levels::Callback, kEvtSubscribeStartAfterBookmark);
        EXPECT_NE(start.subscription, nullptr) << GetLastError();
        return start;
    }
    // The stop: the subscription closes, then the bookmark, and the log's threads end.
    void Stop(Start& start) {
        if (start.subscription != nullptr) {
            EXPECT_TRUE(EvtClose(start.subscription));
        }
        EXPECT_TRUE(EvtClose(start.bookmark));
        EXPECT_EQ(zelko::testing::ThreadCountSettlingAt(threads_), threads_);
    }
    void Raise(uint8_t level) { ASSERT_TRUE(WriteEventLogEntry(u"System", 506, level)); }

    // The accepted files the memory names.
    size_t Remembered() {
        std::ifstream in(file_);
        std::string line;
        size_t count = 0;
        while (std::getline(in, line)) count += line.rfind("A ", 0) == 0;
        return count;
    }

    const fs::path file_ = SystemRoot() / "memory" / "event-log-taken.json";
    size_t threads_ = 0;
};

// A stop while a slow callback has handed on 4 of 20 entries taken: the memory names those 4, and
// the next start hands on the other 16, once; the one after hands on none of them again.
TEST_F(EventLogMemoryTest, AStopRemembersWhatWasHandedOnAndTheNextStartHandsOnTheRest) {
    Levels first;
    first.hold_at = 1;
    Start start = Open(first);
    Raise(1);
    ASSERT_TRUE(first.WaitFor(1));
    for (uint8_t level = 2; level <= 20; ++level) Raise(level);
    EvtClose(EvtCreateBookmark(nullptr));  // the log has taken all 20
    {
        std::lock_guard lock(first.mutex);
        first.hold_at = 4;
        first.close_at_hold = start.subscription;
    }
    first.Release();
    ASSERT_TRUE(first.WaitFor(4));
    start.subscription = nullptr;  // closed from inside the fourth callback
    Stop(start);
    EXPECT_EQ(first.Take(), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(Remembered(), 4u);

    Levels second;
    start = Open(second);
    ASSERT_TRUE(second.WaitFor(16));
    Raise(21);
    ASSERT_TRUE(second.WaitFor(17));
    Stop(start);
    std::vector<int> rest;
    for (int level = 5; level <= 21; ++level) rest.push_back(level);
    EXPECT_EQ(second.Take(), rest);

    Levels third;
    start = Open(third);
    Raise(22);
    ASSERT_TRUE(third.WaitFor(1));
    Stop(start);
    EXPECT_EQ(third.Take(), (std::vector<int>{22}));
}

// An entry the agent declines (it came as it stopped) is not remembered: the next subscription after
// the same bookmark hands it on, and the one declined holds its subscription where it is.
TEST_F(EventLogMemoryTest, ADeclinedEntryIsHandedOnAfterTheBookmarkAndAtTheNextStart) {
    Levels declining;
    declining.decline = 2;
    Start start = Open(declining);
    for (uint8_t level = 1; level <= 3; ++level) Raise(level);
    ASSERT_TRUE(declining.WaitFor(2));
    EvtClose(EvtCreateBookmark(nullptr));
    EXPECT_TRUE(EvtClose(start.subscription));
    EXPECT_EQ(declining.Take(), (std::vector<int>{1, 2}));
    Levels after;
    start.subscription = EvtSubscribe(nullptr, nullptr, u"System", u"*", start.bookmark, &after,
                                      &Levels::Callback, kEvtSubscribeStartAfterBookmark);
    ASSERT_TRUE(after.WaitFor(2));
    Stop(start);
    EXPECT_EQ(after.Take(), (std::vector<int>{2, 3}));

    // Declined at the stop itself: the next start has it.
    declining.decline = 4;
    start = Open(declining);
    Raise(4);
    ASSERT_TRUE(declining.WaitFor(1));
    Stop(start);
    EXPECT_EQ(declining.Take(), (std::vector<int>{4}));
    Levels next;
    start = Open(next);
    ASSERT_TRUE(next.WaitFor(1));
    Stop(start);
    EXPECT_EQ(next.Take(), (std::vector<int>{4}));
}

// Far past its bound the memory stays within it, the oldest forgotten first; the next start reads it
// at once and hands none of them on again, also those whose files were touched since.
TEST_F(EventLogMemoryTest, TheMemoryStaysWithinItsBoundAndTheNextStartHandsNothingOnAgain) {
    constexpr uint64_t kBound = 16 * 1024;
    SetEventLogBounds(0, 0, kBound);
    Levels first;
    Start start = Open(first);
    constexpr size_t kEntries = 1500;  // about 90 KiB of records
    for (size_t i = 0; i < kEntries; ++i) Raise(static_cast<uint8_t>(i % 200));
    for (size_t seen = 0; seen < kEntries; seen += 100) ASSERT_TRUE(first.WaitFor(seen + 1)) << seen;
    ASSERT_TRUE(first.WaitFor(kEntries));
    Stop(start);
    EXPECT_LE(fs::file_size(file_), kBound);
    EXPECT_GT(Remembered(), 0u);
    EXPECT_LT(Remembered(), kEntries);

    Levels second;
    const auto began = std::chrono::steady_clock::now();
    start = Open(second);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
    Raise(250);
    ASSERT_TRUE(second.WaitFor(1));
    Stop(start);
    EXPECT_EQ(second.Take(), (std::vector<int>{250}));
    EXPECT_LE(fs::file_size(file_), kBound);
}

// A full disk while the log runs: said once, tried again until it passes, and what was handed on is
// not handed on again after it. Full at the stop: what could not be written is said with its count.
TEST_F(EventLogMemoryTest, AFullDiskIsTriedAgainAndAtTheStopSaidWithItsCount) {
    Reports reports;
    Levels first;
    Start start = Open(first);
    {
        ScopedFullDisk full(file_.parent_path());
        for (uint8_t level = 1; level <= 3; ++level) Raise(level);
        ASSERT_TRUE(first.WaitFor(3));
        ASSERT_TRUE(reports.WaitFor("cannot write " + file_.string())) << reports.All();
    }
    ASSERT_TRUE(reports.WaitFor(file_.string() + " is written again")) << reports.All();
    EXPECT_EQ(reports.Count("cannot write"), 1u) << reports.All();
    EXPECT_EQ(Remembered(), 3u);
    {
        ScopedFullDisk full(file_.parent_path());
        Raise(4);
        Raise(5);
        ASSERT_TRUE(first.WaitFor(5));
        Stop(start);
    }
    EXPECT_EQ(reports.Count("2 accepted entries could not be written to " + file_.string() + " at the stop"),
              1u)
        << reports.All();

    // The three remembered come no more; the two the stop could not write come again.
    Levels second;
    start = Open(second);
    Raise(6);
    std::ifstream memory_in(file_);
    const std::string memory_text((std::istreambuf_iterator<char>(memory_in)),
                                  std::istreambuf_iterator<char>());
    EXPECT_TRUE(second.WaitFor(3)) << ::testing::PrintToString(second.levels) << reports.All() << memory_text;
    Stop(start);
    auto levels = second.Take();
    std::sort(levels.begin(), levels.end());
    EXPECT_EQ(levels, (std::vector<int>{4, 5, 6}));
}

}  // namespace
}  // namespace zelko::platform
