// The simulated event log beside writers that do not take the channel's lock (a shell's `>>`): a line
// such a writer appends where the reader has passed is handed on or said with its segment and count,
// never lost unsaid, and a whole line never becomes a damaged record.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/event_log.h"
#include "platform/last_error.h"
#include "platform/tests/event_log_test_support.h"
#include "testing/temp_system_root.h"

namespace zelko::platform {
namespace {

using namespace std::chrono_literals;

// Counts what a subscription hands on: entries by id, and damaged lines (error notifications).
struct Counter {
    std::mutex mutex;
    std::condition_variable cv;
    std::map<uint32_t, size_t> ids;
    std::vector<uint64_t> records;
    bool safe = false;  // each record is said safe as it is taken
    size_t entries = 0;
    size_t damaged = 0;
    std::string first_damage;

    static uint32_t Callback(EvtSubscribeNotifyAction action, void* context, EvtHandle event) {
        auto* self = static_cast<Counter*>(context);
        uint32_t id = 0;
        uint64_t record = 0;
        if (action == EvtSubscribeActionDeliver) {
            const char16_t* paths[] = {u"Event/System/EventID", u"Event/System/EventRecordID"};
            EvtHandle render = EvtCreateRenderContext(2, paths, kEvtRenderContextValues);
            EvtVariant value[4]{};
            uint32_t used = 0, count = 0;
            EXPECT_TRUE(EvtRender(render, event, kEvtRenderEventValues, sizeof(value), value, &used, &count));
            EvtClose(render);
            id = value[0].UInt16Val;
            record = value[1].UInt64Val;
        }
        std::lock_guard lock(self->mutex);
        if (action == EvtSubscribeActionDeliver) {
            if (self->safe) EventLogRecordSafe(u"System", EventLogOf(event), record);
            ++self->ids[id];
            self->records.push_back(record);
            ++self->entries;
        } else {
            if (self->damaged++ == 0) self->first_damage = EvtGetExtendedStatus();
        }
        self->cv.notify_all();
        return 0;
    }
    // Entries with an id from `least` on.
    size_t From(uint32_t least) {
        std::lock_guard lock(mutex);
        size_t n = 0;
        for (auto it = ids.lower_bound(least); it != ids.end(); ++it) n += it->second;
        return n;
    }
    bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        std::unique_lock lock(mutex);
        while (!done()) {
            // Reports come on the log's thread too, outside this mutex: looked at again every 20 ms.
            if (cv.wait_until(lock, std::min(until, std::chrono::steady_clock::now() + 20ms)) ==
                    std::cv_status::timeout &&
                std::chrono::steady_clock::now() >= until) {
                return done();
            }
        }
        return true;
    }
};

// Lines the log said it does not hand on, summed over its reports ("N lines appended to <segment> ...").
size_t SaidLate(test::Reports& reports) {
    static const std::regex said(R"(Event log: (\d+) lines? appended to )");
    size_t total = 0;
    std::string all = reports.All();
    for (std::sregex_iterator it(all.begin(), all.end(), said), end; it != end; ++it) {
        total += std::stoul((*it)[1].str());
    }
    return total;
}

class EventLogWritersTest : public ::testing::Test {
  protected:
    ~EventLogWritersTest() override { SetEventLogSegmentBounds(0, 0), SetEventLogLateLinesHook(nullptr); }
    std::filesystem::path Folder() const { return root_.path() / "EventLog" / "System"; }
    std::vector<std::filesystem::path> Segments() const {
        std::vector<std::filesystem::path> segments;
        for (const auto& item : std::filesystem::directory_iterator(Folder())) {
            if (item.path().extension() == ".log") segments.push_back(item.path());
        }
        std::sort(segments.begin(), segments.end());
        return segments;
    }
    // As a shell's `>>` does: no lock, one write.
    static void AppendTo(const std::filesystem::path& segment, const std::string& bytes) {
        const int fd = ::open(segment.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(fd, 0) << segment;
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::close(fd);
    }
    static std::string Line(int id) { return R"({"event_id": )" + std::to_string(id) + "}\n"; }
    void Write(int count, uint16_t id = 1) {
        for (int i = 0; i < count; ++i) ASSERT_TRUE(WriteEventLogEntry(u"System", id));
    }
    EvtHandle Subscribe(Counter& counter, EvtHandle bookmark = nullptr) {
        EvtHandle handle = EvtSubscribe(nullptr, nullptr, u"System", u"*", bookmark, &counter, &Counter::Callback,
                                        bookmark ? kEvtSubscribeStartAfterBookmark : kEvtSubscribeToFutureEvents);
        EXPECT_NE(handle, nullptr) << GetLastError() << " " << EvtGetExtendedStatus();
        return handle;
    }
    // Waits until the `count` lines of ids from `least` on are handed on or said; true when they are,
    // and none more.
    static bool AllHandedOnOrSaid(Counter& counter, test::Reports& reports, uint32_t least, size_t count,
                                  std::chrono::milliseconds limit) {
        counter.WaitUntil([&] {
            size_t n = 0;
            for (auto it = counter.ids.lower_bound(least); it != counter.ids.end(); ++it) n += it->second;
            return n + SaidLate(reports) >= count;
        }, limit);
        return counter.From(least) + SaidLate(reports) == count;
    }

    test::Reports reports;

  private:
    testing::TempSystemRoot root_;
};

// The reader has read the late lines of a segment and a writer that does not lock appends another
// there before the reader's next step: that one too is handed on or said.
TEST_F(EventLogWritersTest, ALineAppendedBetweenTheReadAndTheReadersNextStepIsNotLostUnsaid) {
    SetEventLogSegmentBounds(256, uint64_t{1} << 30);
    Counter counter;
    EvtHandle handle = Subscribe(counter);
    Write(30);
    ASSERT_TRUE(counter.WaitUntil([&] { return counter.entries >= 30; }, 10s));
    const auto segments = Segments();
    ASSERT_GE(segments.size(), 3u);
    std::atomic<int> hooked{0};
    SetEventLogLateLinesHook([&](const std::filesystem::path& segment) {
        if (hooked++ == 0) AppendTo(segment, Line(43));
    });
    AppendTo(segments[1], Line(42));
    EXPECT_TRUE(AllHandedOnOrSaid(counter, reports, 42, 2, 10s))
        << counter.From(42) << " handed on, " << SaidLate(reports) << " said\n" << reports.All();
    EXPECT_GE(hooked.load(), 1);
    EvtClose(handle);
    EXPECT_EQ(counter.damaged, 0u) << counter.first_damage;
}

// Late lines any number of segments back, appended while no subscription read the channel: a start,
// and a subscription after a hold (its bookmark kept), hand them on or say them.
TEST_F(EventLogWritersTest, LateLinesAnyNumberOfSegmentsBackAreHandedOnOrSaidAfterAStartOrAHold) {
    for (const bool hold : {false, true}) {
        SCOPED_TRACE(hold ? "after a hold" : "at a start");
        test::Reports said;
        std::filesystem::remove_all(Folder());
        SetEventLogSegmentBounds(256, uint64_t{1} << 30);
        EvtHandle bookmark = nullptr;
        if (hold) {
            // The channel followed, then the hold: only the bookmark stays open.
            Counter first;
            EvtClose(Subscribe(first));
            bookmark = EvtCreateBookmark(nullptr);
            Counter before;
            EvtHandle handle = Subscribe(before, bookmark);
            Write(80);
            ASSERT_TRUE(before.WaitUntil([&] { return before.entries >= 80; }, 10s));
            EvtClose(handle);
        } else {
            Write(80);
        }
        const auto segments = Segments();
        ASSERT_GE(segments.size(), 6u);
        AppendTo(segments[0], Line(40001));
        AppendTo(segments[2], Line(40002) + Line(40003));
        AppendTo(segments[segments.size() - 2], Line(40004));
        const auto started = std::chrono::steady_clock::now();
        Counter counter;
        EvtHandle handle = Subscribe(counter, bookmark);
        EXPECT_TRUE(AllHandedOnOrSaid(counter, said, 40000, 4, 10s))
            << counter.From(40000) << " handed on, " << SaidLate(said) << " said\n" << said.All();
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
        EvtClose(handle);
        if (bookmark) EvtClose(bookmark);
        EXPECT_EQ(counter.damaged, 0u) << counter.first_damage;
    }
}

// Four writers that do not lock append whole lines to whatever segment is the newest as they open it,
// beside a writer that locks and turns 4 KiB segments: every such line is handed on once or said, and
// none becomes a damaged record. ZELKO_EVENT_LOG_STRESS_SECONDS makes it last longer (by hand).
TEST_F(EventLogWritersTest, ShellsAppendingBesideATurningWriterLoseNothingUnsaidAndDamageNoWholeLine) {
    int seconds = 3;
    if (const char* text = std::getenv("ZELKO_EVENT_LOG_STRESS_SECONDS")) seconds = std::max(1, std::atoi(text));
    SetEventLogSegmentBounds(4096, uint64_t{64} << 20);
    Write(1);
    Counter counter;
    EvtHandle handle = Subscribe(counter);
    std::atomic<bool> stop{false};
    std::atomic<size_t> appended{0}, written{0};
    std::vector<std::thread> writers;
    writers.emplace_back([&] {
        while (!stop) {
            if (WriteEventLogEntry(u"System", 1)) ++written;
        }
    });
    for (int w = 0; w < 4; ++w) {
        writers.emplace_back([&, w] {
            std::mt19937 random(static_cast<unsigned>(w));
            for (int i = 0; !stop; ++i) {
                // Lengths that cross the file's pages: a line is then seen half written for a moment.
                std::string line = R"({"event_id": )" + std::to_string(1000 + w * 1000 + i % 1000);
                line += std::string(random() % 700, ' ') + "}\n";
                const auto segments = Segments();
                const int fd = ::open(segments.back().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
                if (fd < 0) continue;  // removed past the retention meanwhile
                if (::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) ++appended;
                ::close(fd);
                std::this_thread::sleep_for(100us);  // a shell forks between its lines
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop = true;
    for (auto& writer : writers) writer.join();
    const bool all = AllHandedOnOrSaid(counter, reports, 1000, appended, 10s);
    counter.WaitUntil([&] { return counter.ids[1] >= written; }, 10s);
    EvtClose(handle);
    std::cout << appended << " lines appended without the lock: " << counter.From(1000) << " handed on, "
              << SaidLate(reports) << " said; " << written << " written with it; " << counter.damaged
              << " damaged records; " << Segments().size() << " segments\n";
    EXPECT_TRUE(all) << reports.All();
    EXPECT_EQ(counter.ids[1], written.load());
    EXPECT_EQ(counter.damaged, 0u) << counter.first_damage;
    EXPECT_EQ(reports.Count("retention removed"), 0u) << reports.All();
}

// A channel's folder moved aside while the agent ran or while it was stopped, and moved back after the
// next start: that log goes on where the last start left it, nothing handed on again.
TEST_F(EventLogWritersTest, AFolderMovedBackAfterARestartHandsOnNothingAgain) {
    for (const bool aside_while_stopped : {false, true}) {
        SCOPED_TRACE(aside_while_stopped ? "moved aside while stopped" : "moved aside while running");
        std::filesystem::remove_all(Folder());
        const auto memory = Folder().parent_path().parent_path() / "taken.json";
        const auto aside = Folder().parent_path().parent_path() / "System.old";
        std::filesystem::remove(memory);
        SetEventLogTakenFile(memory);
        EvtHandle bookmark = EvtCreateBookmark(nullptr);
        Counter first;
        first.safe = true;
        EvtHandle handle = Subscribe(first, bookmark);
        Write(2);
        ASSERT_TRUE(first.WaitUntil([&] { return first.entries >= 2; }, 10s));
        if (!aside_while_stopped) std::filesystem::rename(Folder(), aside);
        EvtClose(handle);  // the stop
        EvtClose(bookmark);
        if (aside_while_stopped) std::filesystem::rename(Folder(), aside);
        SetEventLogTakenFile(memory);  // the next start
        bookmark = EvtCreateBookmark(nullptr);
        Counter second;
        handle = Subscribe(second, bookmark);
        std::filesystem::rename(aside, Folder());
        Write(1, 9);
        EXPECT_TRUE(second.WaitUntil([&] { return second.ids[9] >= 1; }, 10s));
        EvtClose(handle);
        EvtClose(bookmark);
        std::lock_guard lock(second.mutex);
        EXPECT_EQ(second.records, (std::vector<uint64_t>{3}));
    }
    SetEventLogTakenFile({});
}

}  // namespace
}  // namespace zelko::platform
