// The event log's memory across starts: it remembers what the agent accepted, not what the log took,
// within one bound in bytes, through a full disk, and a damaged one is read as none.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "platform/diagnostics.h"
#include "platform/event_log.h"
#include "platform/full_disk.h"
#include "platform/last_error.h"
#include "platform/linux/event_log_memory_file.h"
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
using Clock = std::chrono::steady_clock;

// The event ids a subscription was handed, each with when. Each callback takes `pause`, as a busy
// agent does; `at` runs in the callback that hands on the `at_count`-th.
struct Ids {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::pair<uint16_t, Clock::time_point>> seen;
    std::chrono::microseconds pause{0};
    size_t at_count = 0;
    std::function<void()> at;
    EvtHandle close_at = nullptr;  // closed from inside the `at_count`-th callback
    bool closed = false;

    static uint32_t Callback(EvtSubscribeNotifyAction action, void* context, EvtHandle event) {
        auto* self = static_cast<Ids*>(context);
        const char16_t* paths[] = {u"Event/System/EventID"};
        EvtHandle render = EvtCreateRenderContext(1, paths, kEvtRenderContextValues);
        EvtVariant value[4]{};
        uint32_t used = 0, count = 0;
        EXPECT_EQ(action, EvtSubscribeActionDeliver);
        EXPECT_TRUE(EvtRender(render, event, kEvtRenderEventValues, sizeof(value), value, &used, &count));
        EvtClose(render);
        if (self->pause.count() > 0) std::this_thread::sleep_for(self->pause);
        EvtHandle close = nullptr;
        {
            std::lock_guard lock(self->mutex);
            self->seen.emplace_back(value[0].UInt16Val, Clock::now());
            if (self->seen.size() == self->at_count) {
                if (self->at) self->at();
                close = std::exchange(self->close_at, nullptr);
            }
        }
        if (close != nullptr) {
            EXPECT_TRUE(EvtClose(close));
        }
        std::lock_guard lock(self->mutex);
        self->closed = self->closed || close != nullptr;
        self->cv.notify_all();
        return 0;
    }
    bool WaitUntilClosed() {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, 10s, [&] { return closed; });
    }
    bool WaitFor(size_t count) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, 10s, [&] { return seen.size() >= count; });
    }
    // Until every id below `count` was handed on here or in `before`.
    bool WaitForAllWith(const std::map<uint16_t, int>& before, uint16_t count) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, 10s, [&] {
            std::vector<bool> all(count);
            for (const auto& [id, times] : before) all[id] = id < count;
            for (const auto& [id, when] : seen) all[id] = id < count;
            return std::find(all.begin(), all.end(), false) == all.end();
        });
    }
    std::map<uint16_t, int> Counts() {
        std::lock_guard lock(mutex);
        std::map<uint16_t, int> counts;
        for (const auto& [id, when] : seen) ++counts[id];
        return counts;
    }
};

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
    Start Open(Levels& levels) { return Open(&levels, &Levels::Callback, u"System"); }
    // The same, following `channels` (one channel's name, or a structured query).
    Start Open(void* context, EvtSubscribeCallback callback, const std::u16string& channels) {
        Start start;
        start.bookmark = EvtCreateBookmark(nullptr);
        EXPECT_NE(start.bookmark, nullptr) << GetLastError();
        const bool query = channels.starts_with(u"<");
        start.subscription = EvtSubscribe(nullptr, nullptr, query ? nullptr : channels.c_str(),
                                          query ? channels.c_str() : u"*", start.bookmark, context, callback,
                                          kEvtSubscribeStartAfterBookmark);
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

// Writes an entry of `id` into the channel's folder as a careful writer does (aside, then renamed in),
// without the sync WriteEventLogEntry makes: a fast writer.
fs::path Put(const std::u16string& channel, uint16_t id) {
    static std::atomic<int> written = 0;
    const fs::path folder = SystemRoot() / "EventLog" / std::string(channel.begin(), channel.end());
    const std::string name = "put-" + std::to_string(id) + "-" + std::to_string(++written);
    std::ofstream(folder / (name + ".part")) << R"({"event_id": )" << id << "}";
    fs::rename(folder / (name + ".part"), folder / (name + ".json"));
    return folder / (name + ".json");
}

// The structured query that follows `channels`.
std::u16string Following(const std::vector<std::u16string>& channels) {
    std::u16string query = u"<QueryList><Query Id=\"0\">";
    for (const auto& channel : channels) query += u"<Select Path=\"" + channel + u"\">*</Select>";
    return query + u"</Query></QueryList>";
}

// A writer at full speed while the log starts over 3 000 channel folders, which it watches one by
// one: every entry completed after the start's line is handed on once, none from before it.
TEST_F(EventLogMemoryTest, EntriesCompletedWhileTheLogStartsAreEachHandedOnOnce) {
    for (int i = 0; i < 3000; ++i) fs::create_directories(SystemRoot() / "EventLog" / ("P-" + std::to_string(i)));
    fs::create_directories(SystemRoot() / "EventLog" / "System");
    const std::vector<std::u16string> channels = {u"System", u"P-0", u"P-1500", u"P-2999"};
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<fs::path> written;  // by event id
    size_t stop_at = SIZE_MAX;
    std::thread writer([&] {
        for (uint16_t id = 0; id < 60000; ++id) {
            const fs::path path = Put(channels[id % channels.size()], id);
            std::lock_guard lock(mutex);
            written.push_back(path);
            cv.notify_all();
            if (written.size() >= stop_at) return;
        }
    });
    {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return written.size() >= 20; });
    }
    Ids ids;
    Start start = Open(&ids, &Ids::Callback, Following(channels));
    {
        std::lock_guard lock(mutex);
        stop_at = written.size() + 50;
    }
    writer.join();

    // The start's line: "S <ns>".
    std::ifstream in(file_);
    std::string line;
    int64_t since = INT64_MIN;
    while (std::getline(in, line)) {
        if (line.rfind("S ", 0) == 0) since = std::stoll(line.substr(2));
    }
    ASSERT_NE(since, INT64_MIN);
    std::map<uint16_t, int> expected;
    for (size_t id = 0; id < written.size(); ++id) {
        struct stat status {};
        ASSERT_EQ(::stat(written[id].c_str(), &status), 0);
        if (status.st_ctim.tv_sec * 1'000'000'000LL + status.st_ctim.tv_nsec >= since)
            expected[static_cast<uint16_t>(id)] = 1;
    }
    ASSERT_GT(expected.size(), 50u);
    EXPECT_TRUE(ids.WaitFor(expected.size())) << ids.Counts().size() << " of " << expected.size();
    Stop(start);
    const auto counts = ids.Counts();
    EXPECT_EQ(counts, expected) << counts.size() << " handed on of " << expected.size() << " after the start's line, "
                                << written.size() << " written";
}

// A kill (the memory as it is then) while a backlog of 2 500 is handed on, 1 ms each, once 2 000
// were: the next start hands on again at most the last second's, and the rest, each once.
TEST_F(EventLogMemoryTest, AKillInABacklogHandsOnAtMostTheLastSecondsEntriesAgain) {
    constexpr uint16_t kBacklog = 2500;
    constexpr size_t kKilledAt = 2000;
    const fs::path left = scratch() / "left-by-the-kill";
    Ids first;
    Clock::time_point killed;
    first.pause = 1ms;
    first.at_count = kKilledAt;
    first.at = [&] {
        fs::copy_file(file_, left, fs::copy_options::overwrite_existing);
        killed = Clock::now();
    };
    Start start = Open(&first, &Ids::Callback, u"System");
    {
        std::lock_guard lock(first.mutex);
        first.close_at = std::exchange(start.subscription, nullptr);
    }
    for (uint16_t id = 0; id < kBacklog; ++id) Put(u"System", id);
    ASSERT_TRUE(first.WaitUntilClosed());
    Stop(start);
    fs::copy_file(left, file_, fs::copy_options::overwrite_existing);
    const auto before = first.Counts();
    ASSERT_EQ(before.size(), kKilledAt);
    size_t last_second = 0;
    for (const auto& [id, when] : first.seen) last_second += when > killed - 1250ms;

    Ids second;
    start = Open(&second, &Ids::Callback, u"System");
    EXPECT_TRUE(second.WaitForAllWith(before, kBacklog));
    Stop(start);
    size_t again = 0;
    for (const auto& [id, times] : second.Counts()) {
        EXPECT_EQ(times, 1) << id;
        again += before.count(id);
    }
    EXPECT_LE(again, last_second) << "of " << kKilledAt << " handed on before the kill";
}

// 500 entries in a channel no subscription follows: the starts after it neither read nor claim them
// (each says only the one entry of its own channel the last one declined at its stop); the first
// start that follows that channel hands them on, once.
TEST_F(EventLogMemoryTest, EntriesOfAChannelNoOneFollowsWaitForTheStartThatFollowsIt) {
    Reports reports;
    Levels levels;
    levels.decline = 1;
    Start start = Open(levels);
    for (int i = 0; i < 500; ++i) ASSERT_TRUE(WriteEventLogEntry(u"Application", 7));
    Raise(1);
    ASSERT_TRUE(levels.WaitFor(1));
    Stop(start);
    EXPECT_EQ(levels.Take(), (std::vector<int>{1}));
    for (int level = 2; level <= 4; ++level) {
        // The entry declined at the last stop comes from the restore, after its report.
        levels.decline = level;
        start = Open(levels);
        ASSERT_TRUE(levels.WaitFor(1));
        Raise(static_cast<uint8_t>(level));
        ASSERT_TRUE(levels.WaitFor(2));
        Stop(start);
        EXPECT_EQ(levels.Take(), (std::vector<int>{level - 1, level}));
    }
    EXPECT_EQ(reports.Count("entries that no start handed on are handed on now"), 3u) << reports.All();
    EXPECT_EQ(reports.Count("Event log: 1 entries that no start handed on"), 3u) << reports.All();

    Ids both;
    start = Open(&both, &Ids::Callback, Following({u"System", u"Application"}));
    ASSERT_TRUE(both.WaitFor(501));
    Stop(start);
    EXPECT_EQ(both.Counts(), (std::map<uint16_t, int>{{7, 500}, {506, 1}}));
    EXPECT_EQ(reports.Count("Event log: 501 entries that no start handed on"), 1u) << reports.All();
    Ids after;
    start = Open(&after, &Ids::Callback, Following({u"System", u"Application"}));
    Raise(5);
    ASSERT_TRUE(after.WaitFor(1));
    Stop(start);
    EXPECT_EQ(after.Counts(), (std::map<uint16_t, int>{{506, 1}}));
}

// More channels than the file can number: what is accepted in those past it is not remembered (said
// once), and the file stays one the next start reads, with every channel it numbered.
TEST(EventLogMemoryFileTest, PastTheChannelsItCanNumberTheFileStaysReadable) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a million channels on one thread: minutes under this sanitizer, with no thread to check";
#endif
    zelko::testing::TempSystemRoot root;
    const fs::path file = root.path() / "event-log-taken.json";
    constexpr uint32_t kNumbered = 1 << 20;
    constexpr uint64_t kBound = uint64_t{1} << 30;
    Reports reports;
    {
        MemoryFile memory(file, kBound);
        memory.Open(1);
        for (uint32_t i = 0; i < kNumbered + 2; ++i) {
            memory.Accept(std::to_string(i), {i + 1, i + 1, 2});
            if (i % (1 << 17) == 0) {
                ASSERT_TRUE(memory.Flush());
            }
        }
        ASSERT_TRUE(memory.Flush(true));
    }
    EXPECT_EQ(reports.Count("names at most 1048576 channels"), 1u) << reports.All();
    MemoryFile next(file, kBound);
    const RememberedLog remembered = next.Open(3);
    EXPECT_EQ(reports.Count("is not known"), 0u) << reports.All();
    EXPECT_EQ(remembered.channels.size(), kNumbered);
    EXPECT_EQ(remembered.channels.count("0"), 1u);
    EXPECT_EQ(remembered.channels.count(std::to_string(kNumbered)), 0u);
}

}  // namespace
}  // namespace zelko::platform
