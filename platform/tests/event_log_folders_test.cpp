// The simulated event log's channel folders: what watching many of them costs, a nested channel whose
// parent leaves the log and comes back, a folder renamed within the log and back, and entries waiting
// in more folders than the log keeps open.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/event_log.h"
#include "platform/last_error.h"
#include "platform/paths.h"
#include "platform/tests/event_log_test_support.h"
#include "testing/temp_system_root.h"

namespace zelko::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Counts what a subscription hands on, per channel.
struct Counter {
    std::mutex mutex;
    std::condition_variable cv;
    std::map<std::u16string, size_t> seen;
    size_t failures = 0;

    static uint32_t Callback(EvtSubscribeNotifyAction action, void* context, EvtHandle event) {
        auto* self = static_cast<Counter*>(context);
        std::u16string channel;
        if (action == EvtSubscribeActionDeliver) {
            const char16_t* paths[] = {u"Event/System/Channel"};
            EvtHandle values = EvtCreateRenderContext(1, paths, kEvtRenderContextValues);
            alignas(EvtVariant) char buffer[1024];
            uint32_t used = 0, count = 0;
            EXPECT_TRUE(
                EvtRender(values, event, kEvtRenderEventValues, sizeof(buffer), buffer, &used, &count));
            channel = reinterpret_cast<const EvtVariant*>(buffer)->StringVal;
            EvtClose(values);
        }
        std::lock_guard lock(self->mutex);
        if (action == EvtSubscribeActionDeliver) {
            ++self->seen[channel];
        } else {
            ++self->failures;
        }
        self->cv.notify_all();
        return 0;
    }
    bool WaitFor(const std::u16string& channel, size_t count, std::chrono::milliseconds limit = 5s) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, limit, [&] { return seen[channel] >= count; });
    }
    bool WaitForEach(const std::vector<std::u16string>& channels, size_t count) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, 5s, [&] {
            return std::all_of(channels.begin(), channels.end(),
                               [&](const std::u16string& channel) { return seen[channel] >= count; });
        });
    }
    size_t Seen(const std::u16string& channel) {
        std::lock_guard lock(mutex);
        return seen[channel];
    }
};

EvtHandle Subscribe(Counter& counter, const char16_t* channel, EvtHandle bookmark = nullptr) {
    EvtHandle handle = EvtSubscribe(nullptr, nullptr, channel, u"*", bookmark, &counter, &Counter::Callback,
                                    bookmark ? kEvtSubscribeStartAfterBookmark : kEvtSubscribeToFutureEvents);
    EXPECT_NE(handle, nullptr) << GetLastError() << " " << EvtGetExtendedStatus();
    return handle;
}

size_t Descriptors() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// Whether the descriptors come down to count within a few seconds: the log opens a folder or its
// memory for a moment while it reads or writes, and closes it again.
bool DescriptorsSettleAt(size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (Descriptors() != count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The descriptors held at rest: the fewest seen over a fifth of a second.
size_t RestingDescriptors() {
    size_t fewest = Descriptors();
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(10ms);
        fewest = std::min(fewest, Descriptors());
    }
    return fewest;
}

// Descriptors of this process open on something deleted.
size_t DeletedHeld() {
    size_t count = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        if (fs::read_symlink(entry.path(), ec).string().ends_with(" (deleted)")) ++count;
    }
    return count;
}

using test::TakeWhatTheWatchSaw;

std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

using EventLogFoldersTest = zelko::testing::SystemRootTest;

// Hundreds of channel folders, nested ones among them, cost the log watches and no descriptors: the
// log holds the same few descriptors with 1 and with 601 folders, and hands on an entry of each
// channel it follows once.
TEST_F(EventLogFoldersTest, ChannelFoldersCostAWatchNotADescriptor) {
    const fs::path log = SystemRoot() / "EventLog";
    fs::create_directories(log / "System");
    const size_t before = Descriptors();
    Counter few;
    EvtHandle first = Subscribe(few, u"System");
    const size_t with_one = RestingDescriptors();
    EXPECT_TRUE(EvtClose(first));

    for (int i = 0; i < 300; ++i)
        fs::create_directories(log / ("Provider-" + std::to_string(i)) / "Operational");
    Counter counter;
    EvtHandle system = Subscribe(counter, u"System");
    EvtHandle nested = Subscribe(counter, u"Provider-7/Operational");
    EXPECT_TRUE(DescriptorsSettleAt(with_one)) << Descriptors() << " vs " << with_one;
    ASSERT_TRUE(WriteEventLogEntry(u"System", 506));
    ASSERT_TRUE(WriteEventLogEntry(u"Provider-7/Operational", 506));
    ASSERT_TRUE(WriteEventLogEntry(u"Provider-8/Operational", 506));
    EXPECT_TRUE(counter.WaitFor(u"System", 1));
    EXPECT_TRUE(counter.WaitFor(u"Provider-7/Operational", 1));
    // A channel folder made now costs no descriptor either.
    fs::create_directories(log / "Late" / "Operational");
    ASSERT_TRUE(WriteEventLogEntry(u"System", 506));
    EXPECT_TRUE(counter.WaitFor(u"System", 2));
    EXPECT_TRUE(DescriptorsSettleAt(with_one)) << Descriptors() << " vs " << with_one;
    EXPECT_TRUE(EvtClose(system));
    EXPECT_TRUE(EvtClose(nested));
    EXPECT_EQ(counter.Seen(u"System"), 2u);
    EXPECT_EQ(counter.Seen(u"Provider-7/Operational"), 1u);
    EXPECT_TRUE(DescriptorsSettleAt(before)) << Descriptors() << " vs " << before;
}

// A nested channel whose parent folder is moved out of the log and deleted there, then made again
// by the next writer: the new folder is watched, each entry is handed on once, and no deleted folder
// stays open.
TEST_F(EventLogFoldersTest, ANestedChannelWhoseParentLeavesTheLogIsWatchedAnew) {
    Counter counter;
    EvtHandle handle = Subscribe(counter, u"Provider/Operational");
    for (size_t i = 1; i <= 5; ++i) {
        ASSERT_TRUE(WriteEventLogEntry(u"Provider/Operational", 506));
        ASSERT_TRUE(counter.WaitFor(u"Provider/Operational", i)) << "entry " << i;
        const fs::path outside = SystemRoot() / ("outside-" + std::to_string(i));
        fs::rename(SystemRoot() / "EventLog" / "Provider", outside);
        fs::remove_all(outside);
    }
    ASSERT_TRUE(WriteEventLogEntry(u"Provider/Operational", 506));
    EXPECT_TRUE(counter.WaitFor(u"Provider/Operational", 6));
    EXPECT_EQ(DeletedHeld(), 0u);
    EXPECT_TRUE(EvtClose(handle));
    EXPECT_EQ(counter.Seen(u"Provider/Operational"), 6u);
    EXPECT_EQ(counter.failures, 0u);
}

// A channel folder renamed within the log and back is the same folder: it is watched again at once,
// and neither under its other name nor back under its own is what it held taken as new entries.
TEST_F(EventLogFoldersTest, AFolderRenamedWithinTheLogAndBackIsNoNewFolder) {
    const fs::path log = SystemRoot() / "EventLog";
    Counter counter;
    EvtHandle system = Subscribe(counter, u"System");
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(WriteEventLogEntry(u"System", 506));
    ASSERT_TRUE(counter.WaitFor(u"System", 200));
    // Every channel from here on, the one made by the rename too.
    EvtHandle bookmark = EvtCreateBookmark(nullptr);
    ASSERT_NE(bookmark, nullptr);
    // Each rename seen before the next.
    fs::rename(log / "System", log / "System.away");
    TakeWhatTheWatchSaw();
    fs::rename(log / "System.away", log / "System");
    TakeWhatTheWatchSaw();
    ASSERT_TRUE(WriteEventLogEntry(u"System", 506));
    EXPECT_TRUE(counter.WaitFor(u"System", 201));

    // What the rename's folder held was there before the bookmark: only what is written there now.
    Counter away;
    EvtHandle after = Subscribe(away, u"System.away", bookmark);
    ASSERT_TRUE(WriteEventLogEntry(u"System.away", 506));
    EXPECT_TRUE(away.WaitFor(u"System.away", 1));
    EXPECT_TRUE(EvtClose(after));
    EXPECT_TRUE(EvtClose(system));
    EXPECT_TRUE(EvtClose(bookmark));
    EXPECT_EQ(away.Seen(u"System.away"), 1u);
    EXPECT_EQ(counter.Seen(u"System"), 201u);
}

// Holds the event log's delivery on its first entry until released.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool reached = false;
    bool open = false;

    static uint32_t Callback(EvtSubscribeNotifyAction, void* context, EvtHandle) {
        auto* self = static_cast<Gate*>(context);
        std::unique_lock lock(self->mutex);
        self->reached = true;
        self->cv.notify_all();
        self->cv.wait(lock, [&] { return self->open; });
        return 0;
    }
    bool WaitReached() {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, 5s, [&] { return reached; });
    }
    void Open() {
        std::lock_guard lock(mutex);
        open = true;
        cv.notify_all();
    }
};

// Entries taken in more channel folders than the log keeps open while none idles, each folder then
// moved out of the log before its entry is handed on: every entry is handed on from where its folder
// went, and once they are, the folders are let go.
TEST_F(EventLogFoldersTest, EntriesWaitingInManyFoldersThatLeaveTheLogAreHandedOn) {
    constexpr int kFolders = 40;
    const fs::path log = SystemRoot() / "EventLog";
    std::vector<std::u16string> channels;
    for (int i = 0; i < kFolders; ++i) {
        const std::string name = "Leaving-" + std::to_string(i);
        channels.emplace_back(name.begin(), name.end());
        fs::create_directories(log / name);
    }
    const size_t before = Descriptors();
    Gate gate;
    EvtHandle held = EvtSubscribe(nullptr, nullptr, u"Held", u"*", nullptr, &gate, &Gate::Callback,
                                  kEvtSubscribeToFutureEvents);
    ASSERT_NE(held, nullptr) << GetLastError();
    Counter counter;
    std::vector<EvtHandle> handles;
    for (const auto& channel : channels) handles.push_back(Subscribe(counter, channel.c_str()));
    ASSERT_TRUE(WriteEventLogEntry(u"Held", 506));
    ASSERT_TRUE(gate.WaitReached());
    for (const auto& channel : channels) ASSERT_TRUE(WriteEventLogEntry(channel, 506));
    TakeWhatTheWatchSaw();
    for (int i = 0; i < kFolders; ++i)
        fs::rename(log / ("Leaving-" + std::to_string(i)), SystemRoot() / ("outside-" + std::to_string(i)));
    TakeWhatTheWatchSaw();
    gate.Open();
    EXPECT_TRUE(counter.WaitForEach(channels, 1));
    for (EvtHandle handle : handles) EXPECT_TRUE(EvtClose(handle));
    EXPECT_TRUE(EvtClose(held));
    for (const auto& channel : channels) EXPECT_EQ(counter.Seen(channel), 1u) << Narrow(channel);
    EXPECT_TRUE(DescriptorsSettleAt(before)) << Descriptors() << " vs " << before;
}

}  // namespace
}  // namespace zelko::platform
