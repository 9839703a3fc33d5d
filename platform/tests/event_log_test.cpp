// The simulated event log: subscriptions and bookmarks as positions in each channel's log of records,
// rendering, refusals, and the memory across starts.

#include "platform/event_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/clock.h"
#include "platform/diagnostics.h"
#include "platform/last_error.h"
#include "platform/paths.h"
#include "platform/processes.h"
#include "platform/tests/event_log_test_support.h"
#include "testing/temp_system_root.h"
#include "testing/thread_count.h"

namespace zelko::platform {
namespace {

using namespace std::chrono_literals;

// One notification as the recorder kept it. For a delivered entry the callback fills the channel,
// event id, level, record number, log and XML, all rendered while the event handle is still valid.
// For an error notification it keeps the handle's value as the error code and the extended status
// text instead. `thread` is the callback's thread, which the tests compare with their own and
// across subscriptions.
struct Seen {
    EvtSubscribeNotifyAction action;
    std::u16string channel;
    uint32_t event_id = 0;
    uint8_t level = 0;
    uint64_t record = 0;
    std::string log;
    std::u16string xml;
    uintptr_t error = 0;
    std::string status;
    std::thread::id thread;
};

// Records what a subscription delivers, rendering each entry while its handle is valid.
struct Recorder {
    // Guards every field below. The callback runs on the log's thread while the test reads and
    // sets these fields from its own, so each access on either side takes this mutex.
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Seen> seen;
    // Whichever callback first takes the lock while this is set closes it and clears it, so the
    // handle is closed exactly once. It can be the recorder's own subscription, which tests a
    // close from inside its own callback.
    EvtHandle close_inside = nullptr;  // closed from inside the first callback
    // Records start at 1 in every case shown, so the default 0 declines nothing.
    uint64_t decline_record = 0;       // the record it declines
    // Declined entries are never pushed into `seen`, so this count is the only way a test can wait
    // for a decline.
    size_t declined = 0;
    // While set, each callback waits after recording its entry until Release clears it. This keeps
    // the delivering thread busy, so entries pile up behind it and the log must go on through new
    // segments or retention.
    bool hold = false;  // the callback waits while set, once it has recorded its entry
    // With the default 0 no record is marked safe from inside a callback.
    uint64_t safe_inside = 0;  // records up to it are said safe from inside their callback

    // Renders each delivered entry twice. First it renders as XML through a sizing call, then as
    // values through a render context of five paths, checking the type of each value. After that
    // it applies, under the lock, the close, decline, safe-marking and hold that the test set up.
    static uint32_t Callback(EvtSubscribeNotifyAction action, void* context, EvtHandle event) {
        auto* self = static_cast<Recorder*>(context);
        Seen s;
        s.action = action;
        s.thread = std::this_thread::get_id();
        if (action == EvtSubscribeActionDeliver) {
            uint32_t used = 0, count = 0;
            // The sizing call: with no buffer the render must fail and report in `used` the bytes
            // it needs.
            EXPECT_FALSE(EvtRender(nullptr, event, kEvtRenderEventXml, 0, nullptr, &used, &count));
            EXPECT_EQ(GetLastError(), kErrorInsufficientBuffer);
            // `used` counts bytes and a char16_t is two, so 200 bytes gives 100 units, the
            // terminator included.
            std::u16string xml(used / 2, u'\0');
            EXPECT_TRUE(EvtRender(nullptr, event, kEvtRenderEventXml, used, xml.data(), &used, &count));
            // Assigning through c_str() cuts the string at its first NUL, which drops the
            // terminator that the render wrote.
            s.xml = xml.c_str();

            // The fourth path names no field of the entry. The render is expected to return a Null
            // value for it rather than fail the whole render.
            const char16_t* paths[] = {u"Event/System/Channel", u"Event/System/EventID",
                                       u"Event/System/Level", u"Event/System/Unknown",
                                       u"Event/System/EventRecordID"};
            EvtHandle context_handle = EvtCreateRenderContext(5, paths, kEvtRenderContextValues);
            // A 16-byte size with no buffer must fail and report the size the five values need.
            EXPECT_FALSE(EvtRender(context_handle, event, kEvtRenderEventValues, 16, nullptr, &used, &count));
            // One spare element, so a byte count that is not a whole multiple of
            // sizeof(EvtVariant) still fits in the vector.
            std::vector<EvtVariant> values(used / sizeof(EvtVariant) + 1);
            EXPECT_TRUE(
                EvtRender(context_handle, event, kEvtRenderEventValues, used, values.data(), &used, &count));
            EXPECT_EQ(count, 5u);
            EXPECT_EQ(values[0].Type, EvtVarTypeString);
            s.channel = values[0].StringVal;
            EXPECT_EQ(values[1].Type, EvtVarTypeUInt16);
            s.event_id = values[1].UInt16Val;
            // The level is read without a type check; only its byte value is kept.
            s.level = values[2].ByteVal;
            EXPECT_EQ(values[3].Type, EvtVarTypeNull);
            EXPECT_EQ(values[4].Type, EvtVarTypeUInt64);
            s.record = values[4].UInt64Val;
            EvtClose(context_handle);
            // The log the entry came from is kept so EventLogRecordSafe can later name it. After a
            // channel is cleared, a record number alone would be ambiguous between the old log and
            // the new one.
            s.log = EventLogOf(event);
        } else {
            // For an error notification the event argument carries the error code, not a handle;
            // tests compare it with kErrorInvalidData.
            s.error = reinterpret_cast<uintptr_t>(event);
            s.status = EvtGetExtendedStatus();
        }
        // Everything from here on runs under the lock, including the close and the safe-marking,
        // so the test sees a recorded entry only once its side effects are done.
        std::unique_lock lock(self->mutex);
        if (self->close_inside) {
            EXPECT_TRUE(EvtClose(self->close_inside));
            self->close_inside = nullptr;
        }
        // A declined entry is counted but not recorded. Returning here also skips the hold, so a
        // decline never blocks the delivering thread.
        if (action == EvtSubscribeActionDeliver && s.record == self->decline_record) {
            EvtDeclineDelivery();
            ++self->declined;
            self->cv.notify_all();
            return 0;
        }
        // Marking safe from inside the callback covers records up to `safe_inside`; later records
        // are left for the test to mark.
        if (action == EvtSubscribeActionDeliver && s.record <= self->safe_inside) {
            EventLogRecordSafe(s.channel, s.log, s.record);
        }
        self->seen.push_back(std::move(s));
        self->cv.notify_all();
        // With `hold` false the predicate is already true, so this returns at once. Otherwise the
        // wait releases the mutex so the test thread can call Release.
        self->cv.wait(lock, [&] { return !self->hold; });
        return 0;
    }

    // Returns false on timeout instead of failing, so callers decide between ASSERT and EXPECT;
    // the default limit is 30 s.
    bool WaitFor(size_t count, std::chrono::milliseconds limit = 30s) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, limit, [&] { return seen.size() >= count; });
    }
    // The predicate runs with the mutex held, so it may read `seen` and `declined` directly.
    bool WaitUntil(const std::function<bool()>& done) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, 30s, done);
    }
    void Release() {
        std::lock_guard lock(mutex);
        hold = false;
        cv.notify_all();
    }
    // Error notifications keep record 0 and appear here as 0, so tests that expect damaged lines
    // use Take instead.
    std::vector<uint64_t> Records() {
        std::lock_guard lock(mutex);
        std::vector<uint64_t> records;
        for (const auto& s : seen) records.push_back(s.record);
        return records;
    }
    // Until an entry of `level` was handed on.
    bool WaitForLevel(int level) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, 30s, [&] {
            return std::any_of(seen.begin(), seen.end(), [&](const Seen& s) { return s.level == level; });
        });
    }
    size_t Count() {
        std::lock_guard lock(mutex);
        return seen.size();
    }
    // Leaves `seen` empty, so a later WaitFor counts only what arrives after the take.
    std::vector<Seen> Take() {
        std::lock_guard lock(mutex);
        return std::exchange(seen, {});
    }
};

// Adds to the system-root fixture a subscription helper for future events bound to a Recorder, and
// an entry writer whose failure fails the test.
class EventLogTest : public zelko::testing::SystemRootTest {
  protected:
    // With no bookmark and kEvtSubscribeToFutureEvents, only entries written after the
    // subscription opens are delivered.
    EvtHandle Subscribe(Recorder& recorder, const char16_t* channel, const char16_t* query) {
        EvtHandle handle = EvtSubscribe(nullptr, nullptr, channel, query, nullptr, &recorder,
                                        &Recorder::Callback, kEvtSubscribeToFutureEvents);
        EXPECT_NE(handle, nullptr) << GetLastError();
        return handle;
    }
    // An ASSERT failing inside this void helper returns only from the helper, and the calling test
    // continues. The default level is 4.
    void Raise(const std::u16string& channel, uint16_t id, uint8_t level = 4) {
        ASSERT_TRUE(WriteEventLogEntry(channel, id, level));
    }
};

// A query list that selects System entries whose EventID is 506.
constexpr char16_t kSystem506[] =
    u"<QueryList><Query Id=\"0\" Path=\"System\"><Select Path=\"System\">*[System[(EventID=506)]]</Select>"
    u"</Query></QueryList>";

// Of the three entries raised after the subscription, only the last matches: 507 fails the filter
// and the other 506 is in Application. The entry written before the subscription shows that a
// future-events subscription starts at the channel's end.
TEST_F(EventLogTest, PlainQueryDeliversItsChannelAndIdOnAnEventLogThread) {
    Recorder recorder;
    // Its result is not checked; it only has to exist before the subscription opens.
    WriteEventLogEntry(u"System", 506);  // before the subscription: not delivered
    EvtHandle handle = Subscribe(recorder, u"System", kSystem506);
    EXPECT_EQ(OpenEventLogSubscriptions(), 1u);

    Raise(u"System", 507);
    Raise(u"Application", 506);
    Raise(u"System", 506, 2);
    ASSERT_TRUE(recorder.WaitFor(1));
    // The last one written is the only match, so once it arrived nothing else is coming.
    auto seen = recorder.Take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].action, EvtSubscribeActionDeliver);
    EXPECT_EQ(seen[0].channel, u"System");
    EXPECT_EQ(seen[0].event_id, 506u);
    EXPECT_EQ(seen[0].level, 2u);
    // Delivery runs on a thread of the log, not on the thread that wrote the entry.
    EXPECT_NE(seen[0].thread, std::this_thread::get_id());
    EXPECT_NE(seen[0].xml.find(u"<EventID>506</EventID>"), std::u16string::npos);
    EXPECT_NE(seen[0].xml.find(u"<Channel>System</Channel>"), std::u16string::npos);

    // Once closed, the handle is no longer valid. A second close fails, sets kErrorInvalidHandle,
    // and leaves the count of open subscriptions at zero.
    EXPECT_TRUE(EvtClose(handle));
    EXPECT_FALSE(EvtClose(handle));
    EXPECT_EQ(GetLastError(), kErrorInvalidHandle);
    EXPECT_EQ(OpenEventLogSubscriptions(), 0u);
}

// Two Selects and a Suppress in one query. Application 2 is selected but suppressed, 3 is not
// selected, and 1 is delivered. The second Select delivers everything in its channel, so exactly
// two entries arrive, in the order written.
TEST_F(EventLogTest, StructuredQueryNamesItsChannelsAndSuppresses) {
    Recorder recorder;
    EvtHandle handle =
        Subscribe(recorder, nullptr,
                  u"<QueryList><Query Id=\"0\" Path=\"Application\">"
                  u"<Select Path=\"Application\">*[System[(EventID=1 or EventID = 2)]]</Select>"
                  u"<Select Path='Microsoft-Windows-PushNotification-Platform/Operational'>*</Select>"
                  u"<Suppress Path=\"Application\">*[System[(EventID=2)]]</Suppress></Query></QueryList>");
    Raise(u"Application", 2);
    Raise(u"Application", 3);
    Raise(u"Application", 1);
    Raise(u"Microsoft-Windows-PushNotification-Platform/Operational", 4000);
    ASSERT_TRUE(recorder.WaitFor(2));
    auto seen = recorder.Take();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].event_id, 1u);
    EXPECT_EQ(seen[1].channel, u"Microsoft-Windows-PushNotification-Platform/Operational");
    EXPECT_EQ(seen[1].event_id, 4000u);
    EvtClose(handle);
}

// Each row must make EvtSubscribe return null with its own last error. SetLastError(0) before each
// call keeps an error left by an earlier row from passing for this one.
TEST_F(EventLogTest, RefusedSubscriptions) {
    Recorder recorder;
    int signal = 0;
    // One refused subscription: a name for the failure message, the signal argument, the channel
    // and query, the callback, and the error it must set.
    struct Case {
        const char* what;
        void* signal;
        const char16_t* channel;
        const char16_t* query;
        EvtSubscribeCallback callback;
        uint32_t error;
    } cases[] = {
        {"empty query", nullptr, u"System", u"", &Recorder::Callback, kErrorEvtInvalidQuery},
        {"null query", nullptr, u"System", nullptr, &Recorder::Callback, kErrorEvtInvalidQuery},
        {"XPath without channel", nullptr, nullptr, u"*[System[(EventID=1)]]", &Recorder::Callback,
         kErrorEvtInvalidQuery},
        {"query list without Select", nullptr, nullptr, u"<QueryList><Query Id=\"0\"></Query></QueryList>",
         &Recorder::Callback, kErrorEvtInvalidQuery},
        {"channel leaving the folder", nullptr, u"..", u"*", &Recorder::Callback, kErrorEvtChannelNotFound},
        {"absolute channel", nullptr, u"/etc", u"*", &Recorder::Callback, kErrorEvtChannelNotFound},
        {"signal event", &signal, u"System", u"*", &Recorder::Callback, kErrorNotSupported},
        {"no callback", nullptr, u"System", u"*", nullptr, kErrorInvalidParameter},
    };
    for (const auto& c : cases) {
        SetLastError(0);
        EXPECT_EQ(EvtSubscribe(nullptr, c.signal, c.channel, c.query, nullptr, &recorder, c.callback,
                               kEvtSubscribeToFutureEvents),
                  nullptr)
            << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
    EXPECT_EQ(OpenEventLogSubscriptions(), 0u);
    uint32_t used = 0, count = 0;
    // A value that no call returned as a handle must be refused by the render with
    // kErrorInvalidHandle.
    EXPECT_FALSE(EvtRender(nullptr, reinterpret_cast<EvtHandle>(uintptr_t{13}), kEvtRenderEventXml, 0,
                           nullptr, &used, &count));
    EXPECT_EQ(GetLastError(), kErrorInvalidHandle);
}

// Two closes. One subscription closes itself from inside its first callback. Another is closed
// while a writer thread is still adding 50 entries, and nothing may reach it after the close
// returns.
TEST_F(EventLogTest, CloseFromInsideTheCallbackAndCloseWhileEntriesArrive) {
    Recorder inside;
    // The recorder's close_inside is its own handle, so its first callback closes the subscription
    // that is running it.
    inside.close_inside = Subscribe(inside, u"System", u"*");
    Raise(u"System", 1);
    ASSERT_TRUE(inside.WaitFor(1));
    Recorder busy;
    EvtHandle handle = Subscribe(busy, u"System", u"*");
    std::thread writer([&] {
        for (int i = 0; i < 50; ++i) WriteEventLogEntry(u"System", static_cast<uint16_t>(i));
    });
    // The writer may be anywhere in its 50 writes here, so the close races with deliveries on
    // purpose.
    EXPECT_TRUE(EvtClose(handle));
    const size_t after_close = busy.Take().size();
    writer.join();
    // Any count from 0 to 50 may have arrived before the close, depending on timing.
    EXPECT_LE(after_close, 50u);
    EXPECT_TRUE(busy.Take().empty());  // nothing once the close returned
    // The self-closing subscription got only its first entry, although the writer added 50 more to
    // the same channel after it closed.
    EXPECT_EQ(inside.Take().size(), 1u);
    EXPECT_EQ(OpenEventLogSubscriptions(), 0u);
}

// Counts the process's threads, for comparing before and after subscriptions.
size_t Threads() { return zelko::testing::ThreadCount(); }
// Counts entries of /proc/self/fd. The listing's own open descriptor is among them every time, so
// it cancels out when counts are compared. If the listing fails, the error code ends iteration and
// the count is 0.
size_t Descriptors() {
    size_t count = 0;
    std::error_code ec;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
        // The sanitizer starts its symbolizer behind a pipe (stdin on /dev/null) whenever it first
        // reads a stack; the log opens neither a pipe nor /dev/null, so those are left out of the count.
        const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
        if (target.starts_with("pipe:") || target == "/dev/null") continue;
#endif
        ++count;
    }
    return count;
}
// What each open descriptor is, for a count that came out wrong.
std::string DescriptorTargets() {
    std::string targets;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        targets += entry.path().filename().string() + " -> " +
                   std::filesystem::read_symlink(entry.path(), ec).string() + "\n";
    }
    return targets;
}
// The count once descriptors that other code opens for a moment are closed again (the thread
// sanitizer's own thread reads /proc files now and then), up to a second.
size_t DescriptorsSettlingAt(size_t expected) {
    // Polls every millisecond until the count drops to `expected` or a second passes. It returns
    // the last count, so a caller's equality check still fails if the count stays higher, or if it
    // was lower to begin with.
    const auto deadline = std::chrono::steady_clock::now() + 1s;
    size_t count = Descriptors();
    while (count > expected && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
        count = Descriptors();
    }
    return count;
}
// Widens each byte to one char16_t, which gives the same text only for ASCII. The channel names
// here are "C" and digits.
std::u16string Utf8ToUtf16Test(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// Waits for the next tick of the clock file systems stamp a folder's birth with: what was made before it
// is older than a bookmark made after it.
void NextTick() {
    // Spins, yielding, until the coarse realtime clock reads a value different from the one it
    // read first.
    timespec then{}, now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &then);
    do {
        std::this_thread::yield();
        ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    } while (now.tv_sec == then.tv_sec && now.tv_nsec == then.tv_nsec);
}

// Waits until that clock has passed the folder's birth: the kernel may stamp a birth with a finer time
// than the clock shows yet, so a tick of the clock alone does not tell.
void AwaitTheClockPastTheBirthOf(const std::filesystem::path& folder) {
    // If statx fails or the file system does not give a birth time, there is nothing to wait for,
    // and the function returns at once.
    struct statx status{};
    if (::statx(AT_FDCWD, folder.c_str(), 0, STATX_BTIME, &status) != 0 || !(status.stx_mask & STATX_BTIME)) return;
    // The birth as nanoseconds: a birth at 1 s plus 500 000 000 ns gives 1 500 000 000.
    const int64_t born = status.stx_btime.tv_sec * 1'000'000'000LL + status.stx_btime.tv_nsec;
    // The wait is bounded to a second, so a birth stamped in the future cannot hang the test.
    const auto deadline = std::chrono::steady_clock::now() + 1s;
    timespec now{};
    do {
        std::this_thread::yield();
        ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    } while (now.tv_sec * 1'000'000'000LL + now.tv_nsec <= born && std::chrono::steady_clock::now() < deadline);
}

// A channel is cleared by removing its folder, file by file. The reader, woken by what the removal does,
// reads what is left and makes nothing there again, so the folder's own removal never finds it not empty.
TEST_F(EventLogTest, AFollowedChannelBeingClearedGetsNoFileMadeAgain) {
    // One entry makes the folder, a segment and the lock file. The test then acts out the start of
    // a clearing: the lock is removed, and a line is appended that the reader has not yet handed
    // on.
    Recorder recorder;
    EvtHandle handle = Subscribe(recorder, u"System", u"*");
    Raise(u"System", 1);
    ASSERT_TRUE(recorder.WaitFor(1));
    // root() is the fixture's system root, so this is the folder of System's log.
    const auto folder = root() / "EventLog" / "System";
    std::filesystem::path segment;
    // Takes a .log segment of the folder to append to; after one entry the test needs just one.
    for (const auto& item : std::filesystem::directory_iterator(folder)) {
        if (item.path().extension() == ".log") segment = item.path();
    }
    ASSERT_FALSE(segment.empty());
    // The removal has taken the lock; a line it has not yet reached is read.
    ASSERT_TRUE(std::filesystem::remove(folder / "lock"));
    {
        // A complete line appended with no lock. The reader, woken by the change, must hand it on
        // as the second entry.
        std::ofstream(segment, std::ios::app) << R"({"event_id": 2, "level": 4})" "\n";
    }
    ASSERT_TRUE(recorder.WaitFor(2));
    // The reader read the new line without making the lock file again.
    EXPECT_FALSE(std::filesystem::exists(folder / "lock"));
    std::error_code ec;
    // remove_all must succeed with no error. A file made again during the removal would leave the
    // folder not empty when its own removal comes.
    std::filesystem::remove_all(folder, ec);
    EXPECT_FALSE(ec) << ec.message();
    EvtClose(handle);
}

// Two hundred subscriptions on System and one on Application must share one watcher. They cost no
// thread or descriptor beyond the first subscription, and each gets its matching entry once, all
// on the same thread.
TEST_F(EventLogTest, ManySubscriptionsShareOneWatcherAndEachSeesAnEntryOnce) {
    // Both channel folders are there before the first subscription.
    std::filesystem::create_directories(SystemRoot() / "EventLog" / "Application");
    // The baseline before any subscription, to which closing the last one must return.
    const size_t threads_before = Threads(), descriptors_before = Descriptors();
    std::vector<std::unique_ptr<Recorder>> recorders;
    std::vector<EvtHandle> handles;
    auto subscribe = [&](const char16_t* channel) {
        recorders.push_back(std::make_unique<Recorder>());
        handles.push_back(Subscribe(*recorders.back(), channel, u"*[System[(EventID=506)]]"));
    };
    subscribe(u"System");
    // What one subscription costs, which the 200 further subscriptions must not add to.
    const size_t threads_one = Threads(), descriptors_one = Descriptors();
    EXPECT_LE(threads_one, threads_before + 2);  // one hands on, one reads the watch
    // 199 more on System plus one on Application: 201 open in all.
    for (int i = 1; i < 200; ++i) subscribe(u"System");
    subscribe(u"Application");
    EXPECT_EQ(OpenEventLogSubscriptions(), 201u);
    // Settling waits out threads and descriptors that other code opens for a moment, so only what
    // stays is compared.
    EXPECT_EQ(zelko::testing::ThreadCountSettlingAt(threads_one), threads_one);
    EXPECT_EQ(DescriptorsSettlingAt(descriptors_one), descriptors_one);

    // Every System recorder matches only 506, so 507 reaches none of them. Each recorder, System
    // or Application, must see exactly one entry.
    Raise(u"System", 506);
    Raise(u"System", 507);
    Raise(u"Application", 506);
    for (auto& recorder : recorders) ASSERT_TRUE(recorder->WaitFor(1));
    // The Application entry came last, after both System ones were handed to every subscriber.
    std::set<std::thread::id> threads;
    // Recorders 0 to 199 follow System; recorder 200 follows Application.
    for (size_t i = 0; i < recorders.size(); ++i) {
        auto seen = recorders[i]->Take();
        ASSERT_EQ(seen.size(), 1u) << i;
        EXPECT_EQ(seen[0].channel, i < 200 ? u"System" : u"Application");
        threads.insert(seen[0].thread);
    }
    // All 201 deliveries ran on one thread.
    EXPECT_EQ(threads.size(), 1u);

    // Closing all but one keeps the watcher; closing the last one ends its thread and descriptors.
    for (size_t i = 1; i < handles.size(); ++i) EXPECT_TRUE(EvtClose(handles[i]));
    // With 200 of the subscriptions closed, the one left still gets new entries, so the shared
    // watcher stayed.
    Raise(u"System", 506);
    ASSERT_TRUE(recorders[0]->WaitFor(1));
    EXPECT_TRUE(EvtClose(handles[0]));
    // After the last close, both counts return to their values before the first subscription.
    EXPECT_EQ(zelko::testing::ThreadCountSettlingAt(threads_before), threads_before);
    EXPECT_EQ(DescriptorsSettlingAt(descriptors_before), descriptors_before);
}

using test::Reports;

// One case of the contract, in a system root of its own.
class LogCase {
  public:
    // root_ is a temporary system root of the row's own. The constructor adds the scratch folder
    // where rows keep memory files and folders moved out of the log.
    LogCase() { std::filesystem::create_directories(root_.path() / "scratch"); }
    // Puts the segment bounds back to 0 and 0 and names no memory file, so no row inherits another
    // row's settings.
    ~LogCase() {
        SetEventLogSegmentBounds(0, 0);
        SetEventLogTakenFile({});
    }
    // Folder("") is the EventLog folder itself, which holds every channel's folder.
    std::filesystem::path Folder(const char* channel) const { return root_.path() / "EventLog" / channel; }
    std::filesystem::path Scratch() const { return root_.path() / "scratch"; }
    // Writes through the log's own writer; the first failure ends the loop. The id defaults to 1.
    void Write(const std::u16string& channel, int count, uint16_t id = 1) {
        for (int i = 0; i < count; ++i) ASSERT_TRUE(WriteEventLogEntry(channel, id));
    }
    // The channel's segments, oldest first.
    std::vector<std::filesystem::path> Segments(const char* channel) const {
        // Segment names are zero-padded to a fixed width, as in 00000000000000000001.log, so
        // sorting them as text sorts them by number.
        std::vector<std::filesystem::path> segments;
        for (const auto& item : std::filesystem::directory_iterator(Folder(channel))) {
            if (item.path().extension() == ".log") segments.push_back(item.path());
        }
        std::sort(segments.begin(), segments.end());
        return segments;
    }
    // Appends to the channel's newest segment as a shell does: no lock, one write.
    void Append(const char* channel, const std::string& bytes) { AppendTo(Segments(channel).back(), bytes); }
    // Opens with O_APPEND and writes the bytes in one call, asserting that the call wrote all of
    // them, as a writer that takes no lock would.
    static void AppendTo(const std::filesystem::path& segment, const std::string& bytes) {
        const int fd = ::open(segment.c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::close(fd);
    }
    // Starts after the bookmark on one channel, System unless named, with every entry selected.
    EvtHandle After(Recorder& recorder, EvtHandle bookmark, const char16_t* channel = u"System") {
        EvtHandle handle = EvtSubscribe(nullptr, nullptr, channel, u"*", bookmark, &recorder, &Recorder::Callback,
                                        kEvtSubscribeStartAfterBookmark);
        EXPECT_NE(handle, nullptr) << GetLastError() << " " << EvtGetExtendedStatus();
        return handle;
    }
    // The same on one channel, from the entries written after it opens.
    EvtHandle Future(Recorder& recorder, const char16_t* channel = u"System") {
        EvtHandle handle = EvtSubscribe(nullptr, nullptr, channel, u"*", nullptr, &recorder, &Recorder::Callback,
                                        kEvtSubscribeToFutureEvents);
        EXPECT_NE(handle, nullptr) << GetLastError() << " " << EvtGetExtendedStatus();
        return handle;
    }
    // Follows the channel for a moment: the log knows it from then on, so a bookmark made with no text
    // takes a place in it.
    void Follow(const char16_t* channel = u"System") {
        // The subscription is opened and closed at once; only its side effect on the log is
        // wanted.
        Recorder recorder;
        EvtClose(Future(recorder, channel));
    }
    // A sizing call, then the render. c_str() drops the terminator, so the result can be passed
    // back to EvtCreateBookmark.
    static std::u16string TextOf(EvtHandle bookmark) {
        uint32_t used = 0, count = 0;
        EvtRender(nullptr, bookmark, kEvtRenderBookmark, 0, nullptr, &used, &count);
        std::u16string text(used / 2, u'\0');
        EXPECT_TRUE(EvtRender(nullptr, bookmark, kEvtRenderBookmark, used, text.data(), &used, &count));
        return text.c_str();
    }
    // A start of the agent: the log forgets what this process handed on and reads the memory anew.
    void Start(const std::filesystem::path& memory) { SetEventLogTakenFile(memory); }

    // The log's reports during the row, which tests count and wait for by a piece of their text.
    Reports reports;

  private:
    // Declared after `reports`, so it is destroyed first, and both go after the destructor's body
    // has reset the bounds and memory file.
    zelko::testing::TempSystemRoot root_;
};

// The log System holds now, as its folder names it.
std::string SystemLog() {
    // The first line of System's log-id file, or an empty string if the file cannot be read.
    std::string log;
    std::getline(std::ifstream(SystemRoot() / "EventLog" / "System" / "log-id"), log);
    return log;
}
// Records of System's log now said safe.
void Safe(std::initializer_list<uint64_t> records) {
    // The log id is read again for each record, so records are marked against whatever log System
    // holds at that moment.
    for (const uint64_t record : records) EventLogRecordSafe(u"System", SystemLog(), record);
}
// Marks records 1 to `last` safe; with 0 it marks none.
void SafeUpTo(uint64_t last) {
    for (uint64_t record = 1; record <= last; ++record) Safe({record});
}

// Both ends included; with `first` past `last` the range is empty.
std::vector<uint64_t> Range(uint64_t first, uint64_t last) {
    std::vector<uint64_t> range;
    for (uint64_t i = first; i <= last; ++i) range.push_back(i);
    return range;
}

// Reads the whole file as bytes; a missing file gives an empty string.
std::string ReadAll(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The first record of System the memory says not yet safe, once it is `wanted` (up to 5 s); 0 for none.
uint64_t RememberedFrom(const std::filesystem::path& memory, uint64_t wanted) {
    // Parses without exceptions, so a file caught mid-write reads as discarded, and any value that
    // is not an unsigned number reads as 0.
    const auto from = [&] {
        const auto json = nlohmann::json::parse(ReadAll(memory), nullptr, false);
        const auto record = json.is_discarded() ? nullptr : json.value("/channels/System/from/record"_json_pointer, nlohmann::json());
        return record.is_number_unsigned() ? record.get<uint64_t>() : 0;
    };
    // Polls because the memory is written by the log's own thread. It returns the last value read
    // whether or not it matched, so the caller's comparison shows what was there.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (from() != wanted && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);  // another thread's file: nothing to wait on
    }
    return from();
}

// What a start with the memory hands on, up to a record of id 9 written once it runs.
std::vector<uint64_t> HandedOnAtTheNextStart(LogCase& c, const std::filesystem::path& memory) {
    // A new start reading `memory`. It subscribes after a fresh bookmark and writes one entry of
    // id 9 as a marker, then waits for it. The result holds every record handed on, the marker's
    // record last: in AcrossAStart that is record 8, after 5 accepted and 2 written while no agent
    // ran.
    c.Start(memory);
    EvtHandle bookmark = EvtCreateBookmark(nullptr);
    Recorder next;
    EvtHandle handle = c.After(next, bookmark);
    c.Write(u"System", 1, 9);
    EXPECT_TRUE(next.WaitUntil([&] {
        return std::any_of(next.seen.begin(), next.seen.end(), [](const Seen& s) { return s.event_id == 9; });
    }));
    EvtClose(handle);
    EvtClose(bookmark);
    return next.Records();
}

// A first start that follows System, hands on `count` records and says them safe, then closes its
// subscription: the hold, its bookmark left open in `bookmark`.
void SafeThenAHold(LogCase& c, const std::filesystem::path& memory, uint64_t count, EvtHandle& bookmark) {
    c.Start(memory);
    bookmark = EvtCreateBookmark(nullptr);
    Recorder first;
    // Every record this start hands on is also said safe from inside its callback.
    first.safe_inside = count;
    EvtHandle handle = c.After(first, bookmark);
    c.Write(u"System", static_cast<int>(count));
    ASSERT_TRUE(first.WaitFor(count));
    // Only the subscription closes; the caller keeps the bookmark open, which is what makes this a
    // hold rather than a stop.
    EvtClose(handle);
}

// The same with two records, then the stop.
void TwoSafeThenAStop(LogCase& c, const std::filesystem::path& memory) {
    // Records 1 and 2 are handed on and safe; closing the bookmark then is the stop.
    EvtHandle bookmark = nullptr;
    ASSERT_NO_FATAL_FAILURE(SafeThenAHold(c, memory, 2, bookmark));
    EvtClose(bookmark);
}

// Five records accepted, those up to `safe` and then `also_safe` made safe, closed, and started again with
// two records written while no agent ran; what the next start hands on, with `killed` the memory as it
// was before the stop.
std::vector<uint64_t> AcrossAStart(LogCase& c, uint64_t safe, bool killed, bool inside = false,
                                   const std::vector<uint64_t>& also_safe = {}) {
    // With safe 3 and no kill: records 1 to 5 are handed on, 1 to 3 made safe, and the stop leaves
    // 4 and 5 not yet safe. Records 6 and 7 come while no agent runs and the marker is 8, so the
    // next start hands on 4, 5 and 8. With the kill, 6 and 7 come as well, giving 4 to 8.
    const auto memory = c.Scratch() / "taken.json";
    c.Start(memory);
    EvtHandle bookmark = EvtCreateBookmark(nullptr);
    Recorder first;
    // With `inside`, the callback marks records 1 to `safe` as it takes them; otherwise the test
    // marks them after all five arrived.
    if (inside) first.safe_inside = safe;
    EvtHandle handle = c.After(first, bookmark);
    c.Write(u"System", 5);
    EXPECT_TRUE(first.WaitFor(5));
    if (!inside) {
        SafeUpTo(safe);
    }
    for (const uint64_t record : also_safe) Safe({record});
    // The memory as the log wrote it within a second: what a kill before the stop leaves.
    std::string mark = "\"record\":" + std::to_string(safe + 1);
    // For safe 1 and also_safe {3, 5}, the unsafe records are 2 and 4, so the mark is
    // "unsafe":[[2,2],[4,4]].
    if (!also_safe.empty()) {  // and the records not yet safe past the mark, once all were said
        std::string unsafe;
        for (uint64_t record = safe + 1; record <= 5; ++record) {
            if (std::find(also_safe.begin(), also_safe.end(), record) != also_safe.end()) continue;
            unsafe += (unsafe.empty() ? "" : ",") + ("[" + std::to_string(record) + "," + std::to_string(record) + "]");
        }
        mark = "\"unsafe\":[" + unsafe + "]";
    }
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // The memory is written by the log's thread within about a second, so the test polls for the
    // mark for up to 30 s.
    while (ReadAll(memory).find(mark) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);  // another thread's file: nothing to wait on
    }
    EXPECT_NE(ReadAll(memory).find(mark), std::string::npos);
    // The snapshot taken before the stop stands for what a kill at that moment would leave.
    const std::string before_the_stop = ReadAll(memory);
    EvtClose(handle);
    EvtClose(bookmark);
    // With `killed`, the snapshot is written back over what the stop wrote, as if the process had
    // died before stopping.
    if (killed) std::ofstream(memory, std::ios::trunc) << before_the_stop;
    c.Write(u"System", 2);  // while no agent ran
    return HandedOnAtTheNextStart(c, memory);
}

// Rows of the log's contract, each a name and a body that runs in a LogCase of its own through
// RunRows.
const std::pair<const char*, std::function<void(LogCase&)>> kContract[] = {
    {"future events: from the channel's end when it opens, numbered by place",
     [](LogCase& c) {
         // Records 1 and 2 exist before the subscription opens. It starts at the channel's end, so
         // the next three writes arrive as records 3 to 5: numbers count from the log's start, not
         // from the subscription.
         c.Write(u"System", 2);
         Recorder recorder;
         EvtHandle handle = c.Future(recorder);
         c.Write(u"System", 3);
         ASSERT_TRUE(recorder.WaitFor(3));
         EvtClose(handle);
         EXPECT_EQ(recorder.Records(), Range(3, 5));
     }},
    {"after a bookmark: what came since, then the next subscription goes on where the last stopped",
     [](LogCase& c) {
         // Follow makes the log know System, so the bookmark takes its end after record 1, and the
         // three writes arrive as 2 to 4. The first subscription moved the bookmark on. A copy
         // made from its text therefore starts after 4 and gets 5 and 6.
         c.Write(u"System", 1);
         c.Follow();
         EvtHandle bookmark = EvtCreateBookmark(nullptr);
         c.Write(u"System", 3);
         Recorder first;
         EvtHandle handle = c.After(first, bookmark);
         ASSERT_TRUE(first.WaitFor(3));
         EvtClose(handle);
         EXPECT_EQ(first.Records(), Range(2, 4));
         c.Write(u"System", 2);
         EvtHandle copy = EvtCreateBookmark(LogCase::TextOf(bookmark).c_str());
         ASSERT_NE(copy, nullptr);
         Recorder second;
         handle = c.After(second, copy);
         ASSERT_TRUE(second.WaitFor(2));
         EvtClose(handle);
         EXPECT_EQ(second.Records(), Range(5, 6));
         EvtClose(copy);
         EvtClose(bookmark);
     }},
    {"a decline: the subscription stays before it, the next one after the bookmark hands it on",
     [](LogCase& c) {
         // The bookmark is at System's end with no records. Of the three written, record 1 arrives
         // and record 2 is declined, and the declining subscription stays before record 2.
         c.Follow();
         EvtHandle bookmark = EvtCreateBookmark(nullptr);
         c.Write(u"System", 3);
         Recorder declining;
         declining.decline_record = 2;
         EvtHandle handle = c.After(declining, bookmark);
         // Waiting on the decline count, since a declined entry never reaches `seen`.
         ASSERT_TRUE(declining.WaitUntil([&] { return declining.declined == 1; }));
         // Records 4 and 5 are written after the decline. A second subscription seeing record 5
         // shows that the log went on delivering to others while the declining one stayed where it
         // was.
         c.Write(u"System", 1);
         Recorder next;
         EvtHandle watching = c.Future(next);
         c.Write(u"System", 1);
         ASSERT_TRUE(next.WaitFor(1));
         EvtClose(watching);
         EvtClose(handle);
         // The declining subscription got only record 1. The next subscription after the same
         // bookmark starts at the declined record and gets 2 to 5.
         EXPECT_EQ(declining.Records(), Range(1, 1));
         Recorder after;
         handle = c.After(after, bookmark);
         ASSERT_TRUE(after.WaitFor(4));
         EvtClose(handle);
         EXPECT_EQ(after.Records(), Range(2, 5));
         EvtClose(bookmark);
     }},
    {"damaged lines keep their numbers and reach the subscription once a pass per kind, with their count",
     [](LogCase& c) {
         c.Write(u"Setup", 1);
         c.Follow(u"Setup");
         EvtHandle bookmark = EvtCreateBookmark(nullptr);
         const std::string damaged[] = {
             "not json",
             "[1, 2]",
             R"({"level": 4})",
             R"({"event_id": "5"})",
             R"({"event_id": 65536})",
             R"({"event_id": 5, "level": 300})",
             R"({"event_id": 5, "xml": 7})",
             R"({"event_id": 5, "xml": ")" + std::string(2 << 20, 'x') + "\"}",  // ends its pass
             "",
         };
         // Each damaged line is appended with its newline, without the lock.
         for (const auto& line : damaged) c.Append("Setup", line + "\n");
         c.Append("Setup", R"({"event_id": 5)");  // cut: the next writer ends it first
         c.Write(u"Setup", 1, 77);
         Recorder recorder;
         EvtHandle handle = c.After(recorder, bookmark, u"Setup");
         ASSERT_TRUE(recorder.WaitUntil([&] { return !recorder.seen.empty() && recorder.seen.back().event_id == 77; }));
         EvtClose(handle);
         EvtClose(bookmark);
         // All lines fall in the first segment, which the messages name.
         const auto segment = (c.Folder("Setup") / "00000000000000000001.log").string();
         const auto line = [&](int n) {
             return segment + ": line " + std::to_string(n) + " (record " + std::to_string(n) + ") ";
         };
         const std::string said[] = {
             line(2) + "is not JSON",
             line(3) + "is not a JSON object",
             line(4) + "has no \"event_id\" from 0 to 65535; 2 more lines read with it the same, the last " +
                 line(6).substr(0, line(6).size() - 1),
             line(7) + "has a \"level\"",
             line(8) + "has an \"xml\"",
             line(9) + "is longer than",
             line(10) + "is not JSON",
             line(11) + "is a line cut short (its writer stopped before its end; the next writer ended it)",
         };
         auto seen = recorder.Take();
         // Eight error notifications, one per kind or pass, then the entry of id 77.
         ASSERT_EQ(seen.size(), std::size(said) + 1);
         for (size_t i = 0; i < std::size(said); ++i) {
             EXPECT_EQ(seen[i].action, EvtSubscribeActionError) << i;
             EXPECT_EQ(seen[i].error, kErrorInvalidData);
             EXPECT_EQ(seen[i].status.rfind(said[i], 0), 0u) << seen[i].status << "\n" << said[i];
         }
         // The marker's record, 12, shows that no line number was skipped or reused.
         EXPECT_EQ(seen.back().record, 12u);
     }},
    {"bad input in bulk: 100 000 damaged lines cost a notification a pass, each with its count",
     [](LogCase& c) {
         // Record 1, then 100 000 empty lines as records 2 to 100 001, so the marker is record 100
         // 002. Each pass says its damaged lines in a notification with their count, so far fewer
         // than 100 000 notifications arrive.
         c.Write(u"System", 1);
         Recorder recorder;
         EvtHandle handle = c.Future(recorder);
         c.Append("System", std::string(100'000, '\n'));
         c.Write(u"System", 1, 77);
         ASSERT_TRUE(recorder.WaitUntil([&] { return !recorder.seen.empty() && recorder.seen.back().event_id == 77; }));
         EvtClose(handle);
         const auto seen = recorder.Take();
         EXPECT_LE(seen.size(), 250u);
         EXPECT_EQ(seen.back().record, 100'002u);
         EXPECT_NE(seen.front().status.find("is not JSON; "), std::string::npos) << seen.front().status;
     }},
    {"anything after an entry (a NUL and junk) is damaged; a line cut short that the next line joined is "
     "said as a lost entry",
     [](LogCase& c) {
         // Record 2 is a complete entry followed by a NUL and junk. Record 3 is a line cut short,
         // which the next unlocked append continues into one line. The marker is record 4, so
         // three notifications arrive: two errors and the marker.
         c.Write(u"System", 1);
         Recorder recorder;
         EvtHandle handle = c.Future(recorder);
         c.Append("System", std::string(R"({"event_id": 5})") + '\0' + "junk\n");
         c.Append("System", R"({"event_id": 506, "xml": "<Event><Bar)");  // a writer killed mid-line
         c.Append("System", R"({"event_id": 7, "xml": "<Event>{\"a\": 1}</Event>"})" "\n");  // one that does not lock
         c.Write(u"System", 1, 77);
         ASSERT_TRUE(recorder.WaitUntil([&] { return !recorder.seen.empty() && recorder.seen.back().event_id == 77; }));
         EvtClose(handle);
         const auto seen = recorder.Take();
         ASSERT_EQ(seen.size(), 3u);
         EXPECT_EQ(seen[0].action, EvtSubscribeActionError);
         EXPECT_NE(seen[0].status.find("line 2 (record 2) holds a NUL byte"), std::string::npos) << seen[0].status;
         EXPECT_EQ(seen[1].action, EvtSubscribeActionError);
         // The entry of id 7 joined the cut line, so it is lost rather than handed on, and the
         // report says so.
         EXPECT_NE(seen[1].status.find("line 3 (record 3) is a line cut short that the next line's entry joined: "
                                       "that entry is lost"),
                   std::string::npos)
             << seen[1].status;
         EXPECT_EQ(seen[2].record, 4u);
     }},
    {"four writers at once over turning segments: every record once, numbered without a gap",
     [](LogCase& c) {
         // A 2048-byte bound per segment and a total too large for any removal. Four writers of
         // 250 each give 1000 records that must arrive numbered 1 to 1000 in order, with no gap
         // and no copy.
         SetEventLogSegmentBounds(2048, uint64_t{1} << 30);
         Recorder recorder;
         EvtHandle handle = c.Future(recorder);
         std::vector<std::thread> writers;
         for (int w = 0; w < 4; ++w) writers.emplace_back([&] { c.Write(u"System", 250); });
         for (auto& writer : writers) writer.join();
         ASSERT_TRUE(recorder.WaitFor(1000));
         EvtClose(handle);
         EXPECT_EQ(recorder.Records(), Range(1, 1000));
         size_t segments = 0;
         for ([[maybe_unused]] const auto& item : std::filesystem::directory_iterator(c.Folder("System"))) ++segments;
         // The count covers every item in the folder, not only segments, so it shows just that
         // many segments began.
         EXPECT_GT(segments, 10u);
         EXPECT_EQ(c.reports.Count("not handed on"), 0u) << c.reports.All();
     }},
    {"writers that do not lock beside one that turns segments: every line handed on once",
     [](LogCase& c) {
         // One locking writer of 400 beside two unlocked appenders of 200 each, over 512-byte
         // segments. Unlocked ids are 1000 to 1199 and 2000 to 2199, so 400 distinct ids of at
         // least 1000 must each arrive once.
         SetEventLogSegmentBounds(512, uint64_t{1} << 30);
         c.Write(u"System", 1);
         Recorder recorder;
         EvtHandle handle = c.Future(recorder);
         std::vector<std::thread> writers;
         writers.emplace_back([&] { c.Write(u"System", 400); });
         for (int w = 1; w <= 2; ++w) {
             writers.emplace_back([&c, w] {
                 for (int i = 0; i < 200; ++i) c.Append("System", R"({"event_id": )" + std::to_string(w * 1000 + i) + "}\n");
             });
         }
         for (auto& writer : writers) writer.join();
         // Of the 801 entries only those written after the subscription count: 400 locked and 400
         // unlocked.
         ASSERT_TRUE(recorder.WaitFor(800, 10s)) << recorder.Count() << " of 800\n" << c.reports.All();
         EvtClose(handle);
         std::map<uint32_t, int> unlocked;
         for (const auto& s : recorder.Take()) {
             if (s.event_id >= 1000) ++unlocked[s.event_id];
         }
         EXPECT_EQ(unlocked.size(), 400u);
         EXPECT_EQ(std::count_if(unlocked.begin(), unlocked.end(), [](const auto& u) { return u.second == 1; }), 400);
         EXPECT_EQ(c.reports.Count("not handed on"), 0u) << c.reports.All();
     }},
    {"a line appended without the lock to a segment after the next one began, the reader past it: copied to "
     "the newest segment and handed on within a second, the segment left as it is",
     [](LogCase& c) {
         // Thirty entries over 256-byte segments make at least three segments, and the reader is
         // past segments[1]. A line appended there must arrive as record 31 within a second, while
         // the old segment keeps the appended line as it is.
         SetEventLogSegmentBounds(256, uint64_t{1} << 30);
         Recorder recorder;
         EvtHandle handle = c.Future(recorder);
         c.Write(u"System", 30);
         ASSERT_TRUE(recorder.WaitFor(30));
         const auto segments = c.Segments("System");
         ASSERT_GE(segments.size(), 3u);
         const auto before = ReadAll(segments[1]);
         const auto appended = std::chrono::steady_clock::now();
         LogCase::AppendTo(segments[1], R"({"event_id": 42})" "\n");
         ASSERT_TRUE(recorder.WaitFor(31, 5s)) << c.reports.All();
         EXPECT_LT(std::chrono::steady_clock::now() - appended, 1s);
         EvtClose(handle);
         const auto seen = recorder.Take();
         EXPECT_EQ(seen.back().event_id, 42u);
         EXPECT_EQ(seen.back().record, 31u);
         EXPECT_EQ(ReadAll(segments[1]), before + R"({"event_id": 42})" "\n");
         EXPECT_EQ(c.reports.Count("not handed on"), 0u) << c.reports.All();
     }},
    {"only writers that do not lock: the reader turns the segments they fill and retention holds",
     [](LogCase& c) {
         // After one written entry, only unlocked appends: 20 rounds of 40 lines, records 2 to
         // 801. Each line is 16 bytes, so a round is 640 bytes and the bound checked is 4096 +
         // 2048 + 1280 = 7424 bytes in all segments.
         SetEventLogSegmentBounds(1024, 4096);
         c.Write(u"System", 1);
         Recorder recorder;
         EvtHandle handle = c.Future(recorder);
         std::string lines;
         for (int i = 0; i < 40; ++i) lines += R"({"event_id": 9})" "\n";
         for (int round = 1; round <= 20; ++round) {
             c.Append("System", lines);
             // Waiting after each round keeps the reader level with the appenders, so it meets
             // each full segment as it turns.
             ASSERT_TRUE(recorder.WaitFor(40 * static_cast<size_t>(round)));
         }
         EvtClose(handle);
         EXPECT_EQ(recorder.Records(), Range(2, 801));
         uint64_t bytes = 0;
         for (const auto& segment : c.Segments("System")) bytes += std::filesystem::file_size(segment);
         EXPECT_GE(c.Segments("System").size(), 3u);
         EXPECT_LE(bytes, 4096u + 2 * 1024 + 2 * lines.size());
     }},
    {"a lock held alone elsewhere: a writer fails within its bound, the reader waits for nothing, says it "
     "once and reads again when it is let go, and a close returns at once",
     [](LogCase& c) {
         c.Write(u"System", 1);
         const auto lock_file = c.Folder("System") / "lock";
         // The lock file is made readable and writable by its owner only.
         struct stat status{};
         ASSERT_EQ(::stat(lock_file.c_str(), &status), 0);
         EXPECT_EQ(status.st_mode & 0777, 0600u);
         Recorder recorder;
         EvtHandle handle = c.Future(recorder);
         // A separate open of the lock file is a separate open file description, so its flock
         // conflicts with the log's own even within this process.
         const int held = ::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC);
         ASSERT_GE(held, 0);
         ASSERT_EQ(::flock(held, LOCK_EX), 0);
         // An unlocked append, which the reader must not hand on while the lock is held elsewhere.
         c.Append("System", R"({"event_id": 3})" "\n");
         auto start = std::chrono::steady_clock::now();
         // The locked writer gives up within its bound with kErrorLockViolation and writes
         // nothing.
         EXPECT_FALSE(WriteEventLogEntry(u"System", 4));
         EXPECT_EQ(GetLastError(), kErrorLockViolation);
         EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
         ASSERT_TRUE(c.reports.WaitFor("is held by another process")) << c.reports.All();
         start = std::chrono::steady_clock::now();
         EvtClose(EvtCreateBookmark(nullptr));  // the log's mutex is not held while the lock is
         EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
         EXPECT_EQ(recorder.Count(), 0u);
         ::flock(held, LOCK_UN);
         ASSERT_TRUE(recorder.WaitFor(1));
         // Once the lock is let go the appended line arrives as record 2; the failed write added
         // no record.
         EXPECT_EQ(recorder.Records(), Range(2, 2));
         EXPECT_TRUE(c.reports.WaitFor("was let go")) << c.reports.All();
         EXPECT_EQ(c.reports.Count("is held by another process"), 1u) << c.reports.All();
         // Held again with a new line waiting, so the close below meets a reader that cannot get
         // the lock.
         ASSERT_EQ(::flock(held, LOCK_EX), 0);
         c.Append("System", R"({"event_id": 3})" "\n");
         std::this_thread::sleep_for(50ms);  // the reader meets the lock held: nothing to wait on
         start = std::chrono::steady_clock::now();
         EvtClose(handle);
         EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
         ::close(held);
     }},
    {"new segments begin while a reader is held inside one: it goes on through them in order",
     [](LogCase& c) {
         // The first entry is held in its callback while 200 more are written over 1024-byte
         // segments; once released, all 201 must arrive in order.
         SetEventLogSegmentBounds(1024, uint64_t{1} << 30);
         Recorder recorder;
         recorder.hold = true;
         EvtHandle handle = c.Future(recorder);
         c.Write(u"System", 1);
         ASSERT_TRUE(recorder.WaitFor(1));
         c.Write(u"System", 200);
         recorder.Release();
         ASSERT_TRUE(recorder.WaitFor(201));
         EvtClose(handle);
         EXPECT_EQ(recorder.Records(), Range(1, 201));
     }},
    {"retention passes a slow reader: it counts what it missed and says it once",
     [](LogCase& c) {
         // With a 4096-byte total, retention removes segments the held reader has not reached. It
         // must skip to what is left, keep its order, and report the number it missed exactly
         // once.
         SetEventLogSegmentBounds(1024, 4096);
         Recorder recorder;
         recorder.hold = true;
         EvtHandle handle = c.Future(recorder);
         c.Write(u"System", 1);
         ASSERT_TRUE(recorder.WaitFor(1));
         c.Write(u"System", 399);
         recorder.Release();
         ASSERT_TRUE(recorder.WaitUntil([&] { return !recorder.seen.empty() && recorder.seen.back().record == 400; }));
         EvtClose(handle);
         const auto records = recorder.Records();
         EXPECT_TRUE(std::is_sorted(records.begin(), records.end()));
         // For 150 handed on out of 400, the report must say " missed 250 records".
         const std::string missed = " missed " + std::to_string(400 - records.size()) + " records";
         EXPECT_EQ(c.reports.Count(missed), 1u) << c.reports.All();
         EXPECT_EQ(c.reports.Count(" missed "), 1u);
         EXPECT_LT(records.size(), 300u);
     }},
    {"a cleared channel is a new log, read from its start",
     [](LogCase& c) {
         // Records 1 and 2, then record 3 handed on. Removing the folder clears the channel, so
         // the next two writes make a new log numbered from 1, and the subscription reads it from
         // its start: 3, 1, 2.
         c.Write(u"System", 2);
         Recorder recorder;
         EvtHandle handle = c.Future(recorder);
         c.Write(u"System", 1);
         ASSERT_TRUE(recorder.WaitFor(1));
         std::filesystem::remove_all(c.Folder("System"));
         c.Write(u"System", 2);
         ASSERT_TRUE(recorder.WaitFor(3));
         EvtClose(handle);
         EXPECT_EQ(recorder.Records(), (std::vector<uint64_t>{3, 1, 2}));
         EXPECT_EQ(c.reports.Count("System holds a new log"), 1u) << c.reports.All();
     }},
    {"a channel renamed to another's name: that one made anew, nothing handed on twice",
     [](LogCase& c) {
         // The bookmark knows System's end at record 3, and records 4 and 5 are handed on. Then
         // Other is removed and System renamed over it.
         c.Write(u"System", 3);
         c.Write(u"Other", 2);
         c.Follow();
         EvtHandle bookmark = EvtCreateBookmark(nullptr);
         c.Write(u"System", 2);
         Recorder system;
         EvtHandle handle = c.After(system, bookmark);
         ASSERT_TRUE(system.WaitFor(2));
         EvtClose(handle);
         std::filesystem::remove_all(c.Folder("Other"));
         std::filesystem::rename(c.Folder("System"), c.Folder("Other"));
         Recorder other_after, other_future, system_again;
         // All three subscriptions open after the rename, so each starts after whatever the
         // bookmark and the folder now tell it.
         EvtHandle after = c.After(other_after, bookmark, u"Other");
         EvtHandle future = c.Future(other_future, u"Other");
         EvtHandle again = c.After(system_again, bookmark);
         c.Write(u"Other", 1);
         c.Write(u"System", 1);
         ASSERT_TRUE(other_after.WaitFor(1));
         ASSERT_TRUE(other_future.WaitFor(1));
         ASSERT_TRUE(system_again.WaitFor(1));
         for (EvtHandle h : {after, future, again, bookmark}) EvtClose(h);
         // Other now holds the moved log and its next record is 6, for both subscriptions; System,
         // made anew by the write, starts from 1.
         EXPECT_EQ(system.Records(), Range(4, 5));
         EXPECT_EQ(other_after.Records(), Range(6, 6));
         EXPECT_EQ(other_future.Records(), Range(6, 6));
         EXPECT_EQ(system_again.Records(), Range(1, 1));
     }},
    {"channels nobody follows cost no descriptor, a bookmark over all of them none either",
     [](LogCase& c) {
         // Three hundred channels made through the log's writer. The bookmark must open no
         // descriptor for any of them.
         for (int i = 0; i < 300; ++i) c.Write(u"C" + Utf8ToUtf16Test(std::to_string(i)), 1);
         const size_t before = Descriptors();
         EvtHandle bookmark = EvtCreateBookmark(nullptr);
         EXPECT_EQ(Descriptors(), before) << DescriptorTargets();
         Recorder recorder;
         EvtHandle handle = c.After(recorder, bookmark, u"C7");
         c.Write(u"C7", 1);
         ASSERT_TRUE(recorder.WaitFor(1));
         // The watch, its wake-up and one segment; the log's thread opens a channel's files for a
         // moment as it looks at them, so only what stays counts.
         const auto deadline = std::chrono::steady_clock::now() + 5s;
         while (Descriptors() > before + 3 && std::chrono::steady_clock::now() < deadline) {
             std::this_thread::sleep_for(10ms);  // another thread's descriptors: nothing to wait on
         }
         EXPECT_LE(Descriptors(), before + 3) << DescriptorTargets();
         EvtClose(handle);
         EvtClose(bookmark);
         // C7's record 1 came before the bookmark, so only record 2 is handed on.
         EXPECT_EQ(recorder.Records(), Range(2, 2));
         EXPECT_EQ(Descriptors(), before) << DescriptorTargets();
     }},
    {"a bookmark opens, reads and makes nothing in channels the log does not know, and knows the ends of "
     "those it does; a subscription after it reads another from its end as it opens, after a copy too",
     [](LogCase& c) {
         // Channels a shell made: one line each, no file of the log's own beside it.
         const auto listing = [&] {
             // Each file or folder under EventLog with its size and last write time. Comparing two
             // listings shows anything made, written or touched.
             std::map<std::string, std::pair<uintmax_t, std::filesystem::file_time_type>> files;
             for (const auto& item : std::filesystem::recursive_directory_iterator(c.Folder(""))) {
                 files[item.path().string()] = {item.is_regular_file() ? item.file_size() : 0,
                                                item.last_write_time()};
             }
             return files;
         };
         const auto name = [](int i) { return "C" + std::to_string(i); };
         for (int i = 0; i < 20; ++i) {
             std::filesystem::create_directories(c.Folder(name(i).c_str()));
             // One line written straight into a segment, with no lock file or log id beside it.
             std::ofstream(c.Folder(name(i).c_str()) / "00000000000000000001.log") << "{\"event_id\": 1}\n";
         }
         c.Write(u"Known", 1);
         c.Follow(u"Known");
         // The bookmark must fall in a later clock tick than the folders' births, so they count as
         // made before it.
         NextTick();
         const auto before = listing();
         // Any opening or listing of those folders, or of the log's own, shows here.
         const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
         ASSERT_GE(watch, 0);
         ASSERT_GE(::inotify_add_watch(watch, c.Folder("").c_str(), IN_OPEN | IN_ACCESS), 0);
         for (int i = 0; i < 20; ++i) {
             ASSERT_GE(::inotify_add_watch(watch, c.Folder(name(i).c_str()).c_str(), IN_OPEN | IN_ACCESS), 0);
         }
         EvtHandle bookmark = EvtCreateBookmark(nullptr);
         std::vector<std::string> looked_at;
         // Aligned for inotify_event, since events are read in place from the buffer.
         alignas(inotify_event) char events[1 << 14];
         for (ssize_t got; (got = ::read(watch, events, sizeof(events))) > 0;) {
             for (ssize_t at = 0; at < got;) {
                 const auto* event = reinterpret_cast<const inotify_event*>(events + at);
                 // Each event is its header followed by `len` bytes of name; the name is empty for
                 // an event on a watched folder itself.
                 at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                 const std::string what = event->len > 0 ? event->name : "a watched folder itself";
                 // Events naming Known are expected, since the log knows that channel.
                 if (what != "Known") looked_at.push_back(what);
             }
         }
         ::close(watch);
         // The streamed message is built only when the expectation fails, so front() is reached
         // only with a non-empty list.
         EXPECT_TRUE(looked_at.empty()) << looked_at.size() << " looks, the first at " << looked_at.front();
         EXPECT_EQ(listing(), before);
         // Records 2 are appended before the subscriptions open. C7 and C8 were unknown to the
         // bookmark, so each is read from its end as its subscription opens and hands on only
         // record 3. Known was known, so it hands on its record 2.
         c.Append("C7", "{\"event_id\": 2}\n");
         c.Append("C8", "{\"event_id\": 2}\n");
         c.Write(u"Known", 1);
         Recorder recorder, known;
         EvtHandle handle = c.After(recorder, bookmark, u"C7");
         EvtHandle known_handle = c.After(known, bookmark, u"Known");
         c.Append("C7", "{\"event_id\": 3}\n");
         ASSERT_TRUE(recorder.WaitFor(1));
         ASSERT_TRUE(known.WaitFor(1));
         // The copy made from the bookmark's text reads C8 the same way, from its end when its
         // subscription opens.
         EvtHandle copy = EvtCreateBookmark(LogCase::TextOf(bookmark).c_str());
         ASSERT_NE(copy, nullptr);
         Recorder later;
         EvtHandle other = c.After(later, copy, u"C8");
         c.Append("C8", "{\"event_id\": 3}\n");
         ASSERT_TRUE(later.WaitFor(1));
         for (EvtHandle h : {handle, known_handle, other, copy, bookmark}) EvtClose(h);
         EXPECT_EQ(recorder.Records(), Range(3, 3));
         EXPECT_EQ(later.Records(), Range(3, 3));
         EXPECT_EQ(known.Records(), Range(2, 2));
         // The three followed folders are taken out of both listings; every other folder must be
         // just as it was.
         auto after = listing();
         auto unfollowed = before;
         for (const char* followed : {"C7", "C8", "Known"}) {
             const auto followed_folder = c.Folder(followed).string();
             std::erase_if(after, [&](const auto& item) { return item.first.starts_with(followed_folder); });
             std::erase_if(unfollowed, [&](const auto& item) { return item.first.starts_with(followed_folder); });
         }
         EXPECT_EQ(after, unfollowed);
     }},
    {"a folder moved back while followed goes on where its log was, nothing handed on twice",
     [](LogCase& c) {
         // The bookmark takes System's end at record 2. One subscription after it and one for
         // future events both hand on 3 and 4 from the old log.
         c.Write(u"System", 2);
         c.Follow();
         EvtHandle bookmark = EvtCreateBookmark(nullptr);
         c.Write(u"System", 1);
         Recorder after, future;
         EvtHandle handle = c.After(after, bookmark);
         EvtHandle watching = c.Future(future);
         ASSERT_TRUE(after.WaitFor(1));
         c.Write(u"System", 1);
         ASSERT_TRUE(after.WaitFor(2));
         ASSERT_TRUE(future.WaitFor(1));
         // Moving the folder out and writing again makes a new log, records 1 to 4. Both
         // subscriptions read it from its start.
         std::filesystem::rename(c.Folder("System"), c.Scratch() / "old");
         c.Write(u"System", 4);  // a new log
         ASSERT_TRUE(after.WaitFor(6));
         ASSERT_TRUE(future.WaitFor(5));
         // The new log is moved away and the old one put back, so the write of id 9 lands in the
         // old log as record 5. Both subscriptions go on there, with no copy of 3 or 4.
         std::filesystem::rename(c.Folder("System"), c.Scratch() / "new");
         std::filesystem::rename(c.Scratch() / "old", c.Folder("System"));
         c.Write(u"System", 1, 9);
         ASSERT_TRUE(after.WaitUntil([&] { return after.seen.back().event_id == 9; }));
         ASSERT_TRUE(future.WaitUntil([&] { return future.seen.back().event_id == 9; }));
         EvtClose(handle);
         EvtClose(watching);
         // The next subscription after the same bookmark goes on there too.
         c.Write(u"System", 1, 10);
         Recorder next;
         handle = c.After(next, bookmark);
         ASSERT_TRUE(next.WaitFor(1));
         EvtClose(handle);
         EvtClose(bookmark);
         EXPECT_EQ(after.Records(), (std::vector<uint64_t>{3, 4, 1, 2, 3, 4, 5}));
         EXPECT_EQ(future.Records(), (std::vector<uint64_t>{4, 1, 2, 3, 4, 5}));
         EXPECT_EQ(next.Records(), Range(6, 6));
         // Only the move out counted as a new log; moving the old log back did not.
         EXPECT_EQ(c.reports.Count("System holds a new log"), 1u) << c.reports.All();
     }},
    {"after a bookmark that knew none of them: a channel folder made after it (one of 1 000) is read from "
     "its start, one made before from its end",
     [](LogCase& c) {
         // A thousand folders made before the bookmark, none known to the log.
         for (int i = 0; i < 1000; ++i) {
             const auto folder = c.Folder(("C" + std::to_string(i)).c_str());
             std::filesystem::create_directories(folder);
             std::ofstream(folder / "00000000000000000001.log") << "{\"event_id\": 1}\n";
         }
         // The bookmark is in a later tick, so all thousand folders are older than it.
         NextTick();
         EvtHandle bookmark = EvtCreateBookmark(nullptr);
         // C1000 is made by this write after the bookmark, so its subscription reads it from its
         // start, record 1. C7 existed before, so its subscription reads it from its end when
         // opened and hands on only record 3.
         c.Write(u"C1000", 1);
         c.Append("C7", "{\"event_id\": 2}\n");
         Recorder made, before;
         EvtHandle handle = c.After(made, bookmark, u"C1000");
         EvtHandle old = c.After(before, bookmark, u"C7");
         c.Append("C7", "{\"event_id\": 3}\n");
         ASSERT_TRUE(made.WaitFor(1));
         ASSERT_TRUE(before.WaitFor(1));
         for (EvtHandle h : {handle, old, bookmark}) EvtClose(h);
         EXPECT_EQ(made.Records(), Range(1, 1));
         EXPECT_EQ(before.Records(), Range(3, 3));
     }},
    {"after a bookmark that knew none: System moved out and made anew after it is read from its start",
     [](LogCase& c) {
         // System is written but never followed, so the bookmark knows it only by the clock.
         c.Write(u"System", 2);
         NextTick();
         EvtHandle bookmark = EvtCreateBookmark(nullptr);
         // The folder made by the next write is born after the bookmark, so its three records are
         // read from the start.
         std::filesystem::rename(c.Folder("System"), c.Scratch() / "old");
         c.Write(u"System", 3);
         Recorder recorder;
         EvtHandle handle = c.After(recorder, bookmark);
         ASSERT_TRUE(recorder.WaitFor(3));
         EvtClose(handle);
         EvtClose(bookmark);
         EXPECT_EQ(recorder.Records(), Range(1, 3));
     }},
    {"channels told before the bookmark: one renamed after it goes on under its new name where the bookmark "
     "knew it, one that was a plain file then is read from the start of the folder put there",
     [](LogCase& c) {
         // System holds records 1 and 2, and Setup is a plain file. EventLogWillFollow names the
         // channels before the bookmark is made; an empty channel name is refused.
         c.Write(u"System", 2);
         std::filesystem::create_directories(c.Folder(""));
         std::ofstream(c.Folder("Setup")) << "not a folder";
         ASSERT_TRUE(EventLogWillFollow(u"System", u"*"));
         ASSERT_TRUE(EventLogWillFollow(
             nullptr, u"<QueryList><Query><Select Path=\"Setup\">*</Select></Query></QueryList>"));
         EXPECT_FALSE(EventLogWillFollow(u"", u"*"));
         EvtHandle bookmark = EvtCreateBookmark(nullptr);
         // Record 3 comes after the bookmark. The folder is then renamed to System.away and gets
         // records 4 to 7, so a subscription on the new name goes on after 2 and hands on 3 to 7.
         c.Write(u"System", 1);
         std::filesystem::rename(c.Folder("System"), c.Folder("System.away"));
         c.Write(u"System.away", 4);
         Recorder refused;
         // While Setup is still a plain file, a subscription on it is refused.
         EXPECT_EQ(EvtSubscribe(nullptr, nullptr, u"Setup", u"*", bookmark, &refused, &Recorder::Callback,
                                kEvtSubscribeStartAfterBookmark),
                   nullptr);
         // The folder made in the file's place is read from its start.
         std::filesystem::remove(c.Folder("Setup"));
         c.Write(u"Setup", 1);
         Recorder away, setup;
         EvtHandle handle = c.After(away, bookmark, u"System.away");
         EvtHandle other = c.After(setup, bookmark, u"Setup");
         ASSERT_TRUE(away.WaitFor(5));
         ASSERT_TRUE(setup.WaitFor(1));
         for (EvtHandle h : {handle, other, bookmark}) EvtClose(h);
         EXPECT_EQ(away.Records(), Range(3, 7));
         EXPECT_EQ(setup.Records(), Range(1, 1));
     }},
    {"records missing from the middle of a log are said as removed, not as the retention's",
     [](LogCase& c) {
         // The reader is held on record 1 while 199 more fill segments of 1024 bytes. Removing a
         // middle segment by hand must be reported as a removal outside retention, once, and never
         // as retention's.
         SetEventLogSegmentBounds(1024, uint64_t{1} << 30);
         Recorder recorder;
         recorder.hold = true;
         EvtHandle handle = c.Future(recorder);
         c.Write(u"System", 1);
         ASSERT_TRUE(recorder.WaitFor(1));
         c.Write(u"System", 199);
         std::vector<std::filesystem::path> segments;
         for (const auto& item : std::filesystem::directory_iterator(c.Folder("System"))) {
             if (item.path().extension() == ".log") segments.push_back(item.path());
         }
         std::sort(segments.begin(), segments.end());
         ASSERT_GT(segments.size(), 3u);
         std::filesystem::remove(segments[1]);  // by hand, the oldest still there
         recorder.Release();
         ASSERT_TRUE(recorder.WaitUntil([&] { return recorder.seen.back().record == 200; }));
         EvtClose(handle);
         EXPECT_EQ(c.reports.Count("records that the log's retention removed"), 0u) << c.reports.All();
         EXPECT_EQ(c.reports.Count("not by the log's retention"), 1u) << c.reports.All();
     }},
    {"a stop: the next start hands on what was not yet safe, passes over what came while none ran",
     [](LogCase& c) { EXPECT_EQ(AcrossAStart(c, 3, false), (std::vector<uint64_t>{4, 5, 8})); }},
    {"a kill before the stop: what was not yet safe again, and what followed (copies, never a loss)",
     [](LogCase& c) { EXPECT_EQ(AcrossAStart(c, 3, true), Range(4, 8)); }},
    {"records said safe from inside their own callback (runs that need no queue) count as safe",
     [](LogCase& c) { EXPECT_EQ(AcrossAStart(c, 3, true, true), Range(4, 8)); }},
    {"a kill with records safe past the first not yet safe: those are not handed on again",
     [](LogCase& c) { EXPECT_EQ(AcrossAStart(c, 1, true, false, {3, 5}), (std::vector<uint64_t>{2, 4, 6, 7, 8})); }},
    {"a second kill before its start passed what the first knew safe: that is still not handed on again",
     [](LogCase& c) {
         // Polls the memory for a piece of text for up to 30 s and says whether it appeared.
         const auto memory = c.Scratch() / "taken.json";
         const auto written = [&](const std::string& text) {
             const auto deadline = std::chrono::steady_clock::now() + 30s;
             while (ReadAll(memory).find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
                 std::this_thread::sleep_for(10ms);  // another thread's file: nothing to wait on
             }
             return ReadAll(memory).find(text) != std::string::npos;
         };
         c.Start(memory);
         EvtHandle bookmark = EvtCreateBookmark(nullptr);
         Recorder first;
         EvtHandle handle = c.After(first, bookmark);
         c.Write(u"System", 5);
         ASSERT_TRUE(first.WaitFor(5));
         // Records 1, 3 and 5 are safe, leaving 2 and 4. The memory written then is the first
         // kill.
         Safe({1, 3, 5});
         ASSERT_TRUE(written(R"("unsafe":[[2,2],[4,4]])"));
         std::string killed = ReadAll(memory);
         EvtClose(handle);
         EvtClose(bookmark);

         // The next start declines the first record it is handed, and stays before it.
         std::ofstream(memory, std::ios::trunc) << killed;
         c.Start(memory);
         bookmark = EvtCreateBookmark(nullptr);
         std::filesystem::remove(memory);  // what this start writes is the next kill's
         Recorder declining;
         // The second start declines record 2, so it stays before it. What it writes must still
         // list only 2 and 4 as unsafe, not everything from 2 on.
         declining.decline_record = 2;
         handle = c.After(declining, bookmark);
         ASSERT_TRUE(declining.WaitUntil([&] { return declining.declined > 0; }));
         ASSERT_TRUE(written(R"("unsafe":[[2,2],[4,4]])")) << ReadAll(memory);
         killed = ReadAll(memory);
         EvtClose(handle);
         EvtClose(bookmark);

         // The third start reads the second kill's memory and hands on 2 and 4, then the marker,
         // record 6. Records 1, 3 and 5 do not come again.
         std::ofstream(memory, std::ios::trunc) << killed;
         c.Start(memory);
         bookmark = EvtCreateBookmark(nullptr);
         Recorder next;
         handle = c.After(next, bookmark);
         c.Write(u"System", 1, 9);
         EXPECT_TRUE(next.WaitUntil([&] { return !next.seen.empty() && next.seen.back().event_id == 9; }));
         EvtClose(handle);
         EvtClose(bookmark);
         EXPECT_EQ(next.Records(), (std::vector<uint64_t>{2, 4, 6}));
     }},
    {"a power cut lost the stop's write of the memory: the one it replaced stands in (copies, never a loss)",
     [](LogCase& c) {
         // Five records are handed on and 1 to 3 made safe. The loop waits until the memory names
         // record 4 as the first not yet safe.
         const auto memory = c.Scratch() / "taken.json";
         c.Start(memory);
         EvtHandle bookmark = EvtCreateBookmark(nullptr);
         Recorder first;
         EvtHandle handle = c.After(first, bookmark);
         c.Write(u"System", 5);
         ASSERT_TRUE(first.WaitFor(5));
         SafeUpTo(3);
         const auto deadline = std::chrono::steady_clock::now() + 30s;
         while (ReadAll(memory).find("\"record\":4") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
             std::this_thread::sleep_for(10ms);  // another thread's file: nothing to wait on
         }
         EvtClose(handle);
         EvtClose(bookmark);
         // The stop kept the memory it replaced beside it, with ".previous" added to the name.
         const auto previous = memory.string() + ".previous";
         EXPECT_NE(ReadAll(previous).find("\"record\":4"), std::string::npos) << ReadAll(previous);
         EXPECT_NE(ReadAll(memory).find("\"stopped\":true"), std::string::npos) << ReadAll(memory);
         // The stop's memory is emptied, as a power cut would leave it. The next start reads the
         // previous file, hands on 4 to 8 with 6 and 7 as copies, and reports the file it read
         // instead once.
         std::ofstream(memory, std::ios::trunc).close();
         c.Write(u"System", 2);  // while no agent ran
         EXPECT_EQ(HandedOnAtTheNextStart(c, memory), Range(4, 8));
         EXPECT_EQ(c.reports.Count(previous + ", is read instead"), 1u) << c.reports.All();
     }},
    {"a stop with records safe past the first not yet safe: only those not yet safe again",
     [](LogCase& c) { EXPECT_EQ(AcrossAStart(c, 1, false, false, {3, 5}), (std::vector<uint64_t>{2, 4, 8})); }},
    {"records said safe after the stop in a burst are written without waiting for the process's end",
     [](LogCase& c) {
         const auto memory = c.Scratch() / "taken.json";
         c.Start(memory);
         EvtHandle bookmark = EvtCreateBookmark(nullptr);
         Recorder first;
         EvtHandle handle = c.After(first, bookmark);
         c.Write(u"System", 5);
         ASSERT_TRUE(first.WaitFor(5));
         // Records are said safe only after the stop. The memory must still reach record 6 within
         // 5 s, without waiting for the process to end.
         EvtClose(handle);  // the stop: the runs are kept, then said safe
         EvtClose(bookmark);
         SafeUpTo(5);
         EXPECT_EQ(RememberedFrom(memory, 6), 6u);
     }},
    {"the last subscription closed inside its callback: the stop's memory is past the record it took",
     [](LogCase& c) {
         const auto memory = c.Scratch() / "taken.json";
         c.Start(memory);
         // Follow makes the bookmark take System's end before any record exists.
         c.Follow();
         EvtHandle bookmark = EvtCreateBookmark(nullptr);
         Recorder first;
         // All five written before it opens, so its close meets them however slow the writes.
         c.Write(u"System", 5);
         // Set under the recorder's lock, so the first callback cannot reach its close before the
         // handle is known.
         EvtHandle handle = nullptr;
         {
             std::lock_guard held(first.mutex);  // its first callback waits for the handle to close
             handle = c.After(first, bookmark);
             first.close_inside = handle;
         }
         ASSERT_TRUE(first.WaitFor(1));
         Safe({1});
         // Only record 1 was handed on before the subscription closed itself, so the memory starts
         // at 2.
         EXPECT_EQ(RememberedFrom(memory, 2), 2u);
         EvtClose(bookmark);
         // Records 6 and 7 come while no agent ran. The next start hands on 2 to 5, which were
         // taken but not handed on, passes over 6 and 7, and ends at marker 8.
         c.Write(u"System", 2);  // while no agent ran

         c.Start(memory);
         bookmark = EvtCreateBookmark(nullptr);
         Recorder next;
         handle = c.After(next, bookmark);
         c.Write(u"System", 1, 9);
         EXPECT_TRUE(next.WaitUntil([&] { return !next.seen.empty() && next.seen.back().event_id == 9; }));
         EvtClose(handle);
         EvtClose(bookmark);
         EXPECT_EQ(next.Records(), (std::vector<uint64_t>{2, 3, 4, 5, 8}));
     }},
};

// Hands records of System on slowly, as a busy agent does, says each safe as it takes it, and keeps
// when each was handed on.
struct Paced {
    // Guards `handed`, which the callback fills on the log's thread while the test reads it.
    std::mutex mutex;
    std::vector<std::pair<uint64_t, std::chrono::steady_clock::time_point>> handed;

    // Renders only the record number. It spends 2 ms on each record, marks it safe, then logs the
    // time, so 1600 records take at least 3.2 s.
    static uint32_t Callback(EvtSubscribeNotifyAction action, void* context, EvtHandle event) {
        if (action != EvtSubscribeActionDeliver) return 0;
        auto* self = static_cast<Paced*>(context);
        const char16_t* paths[] = {u"Event/System/EventRecordID"};
        EvtHandle values = EvtCreateRenderContext(1, paths, kEvtRenderContextValues);
        EvtVariant value{};
        uint32_t used = 0, count = 0;
        EXPECT_TRUE(EvtRender(values, event, kEvtRenderEventValues, sizeof(value), &value, &used, &count));
        EvtClose(values);
        std::this_thread::sleep_for(2ms);  // the agent's time over a record, not a wait for a thread
        EventLogRecordSafe(u"System", EventLogOf(event), value.UInt64Val);
        std::lock_guard lock(self->mutex);
        self->handed.emplace_back(value.UInt64Val, std::chrono::steady_clock::now());
        return 0;
    }
};

// How many of the records handed on a start with this memory hands on again.
size_t CopiesAfterAKill(const nlohmann::json& memory, const std::vector<uint64_t>& handed) {
    // Follows what a start with this memory hands on again. Records below `from` never; records at
    // or past `to` always; records between only if an unsafe range holds them. For from 2, to 9
    // and unsafe [[2,2],[4,4]], records 1 to 10 give 2, 4, 9 and 10: four copies.
    const auto from = memory.value("/channels/System/from/record"_json_pointer, uint64_t{0});
    const auto to = memory.value("/channels/System/to"_json_pointer, uint64_t{0});
    const auto unsafe = memory.value("/channels/System/unsafe"_json_pointer, nlohmann::json::array());
    return std::count_if(handed.begin(), handed.end(), [&](uint64_t record) {
        if (record < from) return false;
        if (record >= to) return true;
        return std::any_of(unsafe.begin(), unsafe.end(), [&](const nlohmann::json& range) {
            return range[0].get<uint64_t>() <= record && record <= range[1].get<uint64_t>();
        });
    });
}

// What a hold, a stop, a kill or a cleared channel leaves of the records handed on: copies at most,
// never a loss. A kill is the memory as it was at that moment, put back before the next start.
const std::pair<const char*, std::function<void(LogCase&)>> kRecordSafety[] = {
    {"a hold then a kill: what came during the hold is the next start's",
     [](LogCase& c) {
         // Records 1 to 3 are safe, and the hold's bookmark stays open while 4 to 6 are written.
         // The kill's memory must still lead the next start to hand on 4 to 6, then marker 7.
         const auto memory = c.Scratch() / "taken.json";
         EvtHandle bookmark = nullptr;
         ASSERT_NO_FATAL_FAILURE(SafeThenAHold(c, memory, 3, bookmark));  // the hold: its bookmark stays open
         c.Write(u"System", 3);
         const std::string killed = ReadAll(memory);
         EvtClose(bookmark);
         std::ofstream(memory, std::ios::trunc) << killed;
         EXPECT_EQ(HandedOnAtTheNextStart(c, memory), Range(4, 7));
     }},
    {"a hold then a stop: what came during the hold is the next start's, what came after the stop not",
     [](LogCase& c) {
         // As above with a stop. Records 4 to 6 came during the hold and are handed on; 7 and 8
         // came after the stop and are passed over; the marker is 9.
         const auto memory = c.Scratch() / "taken.json";
         EvtHandle bookmark = nullptr;
         ASSERT_NO_FATAL_FAILURE(SafeThenAHold(c, memory, 3, bookmark));
         c.Write(u"System", 3);
         EvtClose(bookmark);  // the stop
         c.Write(u"System", 2);  // while no agent ran
         EXPECT_EQ(HandedOnAtTheNextStart(c, memory), (std::vector<uint64_t>{4, 5, 6, 9}));
     }},
    {"a start into a hold then a kill: what came since the start is the next start's",
     [](LogCase& c) {
         // After two safe records and a stop, a new start holds a bookmark with no subscription.
         // Records 3 to 5, written in that hold, must come at the start after a kill, then marker
         // 6.
         const auto memory = c.Scratch() / "taken.json";
         ASSERT_NO_FATAL_FAILURE(TwoSafeThenAStop(c, memory));
         c.Start(memory);
         EvtHandle bookmark = EvtCreateBookmark(nullptr);  // held from its start: nothing subscribes
         c.Write(u"System", 3);
         const std::string killed = ReadAll(memory);
         EvtClose(bookmark);
         std::ofstream(memory, std::ios::trunc) << killed;
         EXPECT_EQ(HandedOnAtTheNextStart(c, memory), Range(3, 6));
     }},
    {"a start into a hold then a stop: what came since the start is the next start's",
     [](LogCase& c) {
         // With a stop instead of a kill, records 6 and 7 written afterwards are passed over,
         // giving 3, 4, 5 and marker 8.
         const auto memory = c.Scratch() / "taken.json";
         ASSERT_NO_FATAL_FAILURE(TwoSafeThenAStop(c, memory));
         c.Start(memory);
         EvtHandle bookmark = EvtCreateBookmark(nullptr);
         c.Write(u"System", 3);
         EvtClose(bookmark);
         c.Write(u"System", 2);  // while no agent ran
         EXPECT_EQ(HandedOnAtTheNextStart(c, memory), (std::vector<uint64_t>{3, 4, 5, 8}));
     }},
    {"a start whose first bookmark comes after records were written, then a stop: they are the next start's",
     [](LogCase& c) {
         // Records 3 to 5 come before this start's first bookmark, and still belong to the next
         // start.
         const auto memory = c.Scratch() / "taken.json";
         ASSERT_NO_FATAL_FAILURE(TwoSafeThenAStop(c, memory));
         c.Start(memory);
         c.Write(u"System", 3);  // the agent runs: its hold's bookmark comes later, on another thread
         EvtHandle bookmark = EvtCreateBookmark(nullptr);
         EvtClose(bookmark);
         c.Write(u"System", 2);  // while no agent ran
         EXPECT_EQ(HandedOnAtTheNextStart(c, memory), (std::vector<uint64_t>{3, 4, 5, 8}));
     }},
    {"a start killed before its first bookmark: what came since the start is the next start's",
     [](LogCase& c) {
         // The memory is taken before any bookmark exists in this start, and must still cover
         // records 3 to 5.
         const auto memory = c.Scratch() / "taken.json";
         ASSERT_NO_FATAL_FAILURE(TwoSafeThenAStop(c, memory));
         c.Start(memory);
         c.Write(u"System", 3);
         const std::string killed = ReadAll(memory);
         EvtClose(EvtCreateBookmark(nullptr));
         std::ofstream(memory, std::ios::trunc) << killed;
         EXPECT_EQ(HandedOnAtTheNextStart(c, memory), Range(3, 6));
     }},
    {"a first start told its channels before its hold's bookmark: what the hold saw is the next start's, "
     "after a stop or a kill, with the folder there or made during the hold",
     [](LogCase& c) {
         // Run once with a stop and once with a kill, each from an empty log and no memory.
         const auto memory = c.Scratch() / "taken.json";
         for (const bool killed : {false, true}) {
             SCOPED_TRACE(killed ? "a kill" : "a stop");
             // An empty path names no memory file, so the next writes belong to no start.
             c.Start({});
             std::filesystem::remove(memory);
             std::filesystem::remove_all(c.Folder(""));
             c.Write(u"System", 2);
             c.Start(memory);
             // Setup is named before its folder exists. The folder is made by a write during the
             // hold and must be read from its start.
             ASSERT_TRUE(EventLogWillFollow(u"System", u"*"));
             ASSERT_TRUE(EventLogWillFollow(u"Setup", u"*"));
             EvtHandle bookmark = EvtCreateBookmark(nullptr);  // the hold: nothing subscribes
             c.Write(u"System", 3);
             c.Write(u"Setup", 2);
             const std::string at_the_kill = ReadAll(memory);
             EvtClose(bookmark);  // the stop
             if (killed) std::ofstream(memory, std::ios::trunc) << at_the_kill;
             // This start follows only Setup and hands on records 1 and 2. System's records 3 to 5
             // stay in the memory for the start after it.
             c.Start(memory);
             ASSERT_TRUE(EventLogWillFollow(u"Setup", u"*"));
             EvtHandle again = EvtCreateBookmark(nullptr);
             Recorder setup;
             EvtHandle handle = c.After(setup, again, u"Setup");
             ASSERT_TRUE(setup.WaitFor(2));
             EvtClose(handle);
             EvtClose(again);
             EXPECT_EQ(setup.Records(), Range(1, 2));
             EXPECT_EQ(HandedOnAtTheNextStart(c, memory), Range(3, 6));
         }
     }},
    {"a cleared channel with the old log's runs in flight: they mark nothing of the new log",
     [](LogCase& c) {
         // Records 1 to 3 of the old log are handed on. Clearing the folder starts a new log,
         // whose four records arrive as 1 to 4.
         const auto memory = c.Scratch() / "taken.json";
         c.Start(memory);
         EvtHandle bookmark = EvtCreateBookmark(nullptr);
         Recorder first;
         EvtHandle handle = c.After(first, bookmark);
         c.Write(u"System", 3);
         ASSERT_TRUE(first.WaitFor(3));
         const std::string old_log = first.Take().front().log;
         std::filesystem::remove_all(c.Folder("System"));
         c.Write(u"System", 4);
         ASSERT_TRUE(first.WaitFor(4));
         const std::string new_log = SystemLog();
         ASSERT_NE(new_log, old_log);
         // Marking the old log's records safe names the old log, so they must not mark records 1
         // to 3 of the new one.
         for (uint64_t record = 1; record <= 3; ++record) EventLogRecordSafe(u"System", old_log, record);
         Safe({4});
         // Once the memory has record 4 of the new log safe (past the mark, or before it with the
         // old log's runs taken for the new log's): as a kill finds it.
         const auto deadline = std::chrono::steady_clock::now() + 5s;
         nlohmann::json json;
         // Waits until the memory names the new log in either of two shapes, or gives up after 5
         // s. The memory read last is used as the kill either way.
         for (;;) {
             json = nlohmann::json::parse(ReadAll(memory), nullptr, false);
             const bool written = !json.is_discarded() &&
                                  json.value("/channels/System/log"_json_pointer, std::string()) == new_log &&
                                  (json.value("/channels/System/from/record"_json_pointer, 0) == 5 ||
                                   (json.value("/channels/System/to"_json_pointer, 0) == 5 &&
                                    json.value("/channels/System/unsafe"_json_pointer, nlohmann::json()) ==
                                        nlohmann::json::parse("[[1,3]]")));
             if (written || std::chrono::steady_clock::now() >= deadline) break;
             std::this_thread::sleep_for(10ms);  // another thread's file: nothing to wait on
         }
         const std::string killed = json.dump();
         EvtClose(handle);
         EvtClose(bookmark);
         std::ofstream(memory, std::ios::trunc) << killed;
         // Records 1 to 3 of the new log come again, then marker 5.
         EXPECT_EQ(HandedOnAtTheNextStart(c, memory), (std::vector<uint64_t>{1, 2, 3, 5})) << killed;
     }},
    {"the memory's write under load: a kill at any moment hands on again at most the last second's",
     [](LogCase& c) {
         // Four writers make 1600 records, which Paced hands on at 2 ms each. Every 20 ms the test
         // reads the memory as a kill would find it.
         const auto memory = c.Scratch() / "taken.json";
         c.Start(memory);
         EvtHandle bookmark = EvtCreateBookmark(nullptr);
         Paced paced;
         EvtHandle handle = EvtSubscribe(nullptr, nullptr, u"System", u"*", bookmark, &paced, &Paced::Callback,
                                         kEvtSubscribeStartAfterBookmark);
         ASSERT_NE(handle, nullptr);
         std::vector<std::thread> writers;
         for (int w = 0; w < 4; ++w) writers.emplace_back([&] { c.Write(u"System", 400); });
         for (auto& writer : writers) writer.join();
         // Looked at every 20 ms while the records are handed on: each look is a moment a kill could come.
         long worst = std::numeric_limits<long>::min();
         std::string at_worst;
         const auto deadline = std::chrono::steady_clock::now() + 30s;
         for (size_t looked = 0;; ++looked) {
             const auto json = nlohmann::json::parse(ReadAll(memory), nullptr, false);
             const auto now = std::chrono::steady_clock::now();
             std::vector<uint64_t> handed;
             size_t last_second = 0;
             {
                 std::lock_guard lock(paced.mutex);
                 for (const auto& [record, at] : paced.handed) {
                     handed.push_back(record);
                     // Counts the records handed on in the second before this look.
                     last_second += at >= now - 1s;
                 }
             }
             // Ends once all 1600 were handed on or 30 s passed; this look is not scored.
             if (handed.size() >= 1600 || now >= deadline) break;
             if (!json.is_discarded() && json.contains("channels")) {
                 // Copies a kill now would cause, less those handed on in the last second, must
                 // never be above zero.
                 const long copies = static_cast<long>(CopiesAfterAKill(json, handed));
                 if (copies - static_cast<long>(last_second) > worst) {
                     worst = copies - static_cast<long>(last_second);
                     at_worst = std::to_string(copies) + " copies of " + std::to_string(handed.size()) +
                                " handed on, " + std::to_string(last_second) + " in the last second";
                 }
             }
             std::this_thread::sleep_for(20ms);  // another thread's file: nothing to wait on
         }
         EvtClose(handle);
         EvtClose(bookmark);
         EXPECT_LE(worst, 0) << at_worst;
     }},
};

// Each row in a log of its own; none leaves a subscription open.
template <typename Table>
void RunRows(const Table& table) {
    // Each row gets a fresh LogCase, whose destructor resets the bounds and memory file. After
    // each row no subscription may be left open.
    for (const auto& [name, run] : table) {
        SCOPED_TRACE(name);
        LogCase c;
        run(c);
        EXPECT_EQ(OpenEventLogSubscriptions(), 0u);
    }
}

// Runs the record-safety rows.
TEST(EventLogContractTest, RecordSafety) { RunRows(kRecordSafety); }

// A process that ends at once with its subscription still open (a stop that gave up on its teardown),
// or that exits in a hold (the subscription closed, its bookmark open): what it made safe is
// remembered, what came before its end is the next start's, and what comes after its end is not.
TEST(EventLogContractTest, AnEndWithASubscriptionOrABookmarkOpenIsRememberedAsAStop) {
    // Two passes: an end at once with the subscription open, and a clean exit during a hold.
    for (const bool hold : {false, true}) {
        SCOPED_TRACE(hold ? "an exit in a hold" : "an end with a subscription open");
        LogCase c;
        const auto memory = c.Scratch() / "taken.json";
        c.Write(u"System", 1);  // the log's start, before the bookmark
        // A folder born in the bookmark's own tick counts as made after it, and is read from its start.
        AwaitTheClockPastTheBirthOf(c.Folder("System"));
        // The child does the start. The parent only waits and then reads the memory the child
        // left.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            c.Start(memory);
            EvtHandle bookmark = EvtCreateBookmark(nullptr);
            // The callback must be a plain function pointer, so a lambda without captures counts
            // into a static atomic.
            static std::atomic<int> taken{0};
            const auto callback = [](EvtSubscribeNotifyAction action, void*, EvtHandle) -> uint32_t {
                if (action == EvtSubscribeActionDeliver) ++taken;
                return 0;
            };
            EvtHandle handle = EvtSubscribe(nullptr, nullptr, u"System", u"*", bookmark, nullptr, callback,
                                            kEvtSubscribeStartAfterBookmark);
            // Records 2 to 4 come after the child's bookmark, since record 1 was written before.
            for (int i = 0; i < 3; ++i) WriteEventLogEntry(u"System", 1);
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            while (taken < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
            Safe({2, 3, 4});
            // The exit status tells the parent whether the subscription opened and all three
            // records arrived.
            const int status = handle != nullptr && taken == 3 ? 0 : 1;
            // Ends the process at once, skipping the close.
            if (!hold) EndProcessNow(status);
            EvtClose(handle);
            // In the hold, records 5 to 7 come after the subscription closed but before the exit.
            for (int i = 0; i < 3; ++i) WriteEventLogEntry(u"System", 1);
            std::exit(status);  // a clean exit: the memory is written as the process ends
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        const auto json = nlohmann::json::parse(ReadAll(memory), nullptr, false);
        ASSERT_FALSE(json.is_discarded()) << ReadAll(memory);
        // Either way the memory must read as a stop, and must start at record 5, after the three
        // safe ones.
        EXPECT_EQ(json.value("stopped", false), true) << json.dump();
        EXPECT_EQ(json.value("/channels/System/from/record"_json_pointer, 0), 5) << json.dump();
        // The end is record 5 with the subscription open, and 8 in the hold, after the three
        // written before the exit.
        EXPECT_EQ(json.value("/channels/System/end/record"_json_pointer, 0), hold ? 8 : 5) << json.dump();
    }
}

// Runs the contract rows.
TEST(EventLogContractTest, Cases) { RunRows(kContract); }

// The memory's file, damaged: said with its name, read as none, and the log goes on and writes it anew.
TEST(EventLogContractTest, ADamagedMemoryIsReadAsNone) {
    // Each text is written as the memory before a start. The start must report the file once by
    // its path and still make a bookmark and deliver. Afterwards the log writes the memory anew,
    // with "version":3.
    const std::pair<const char*, std::string> damaged[] = {
        {"empty", ""},
        {"cut", R"({"version":2,"stopped":true,"channels":{"System":{"log":"a")"},
        {"not JSON", "taken"},
        {"an older agent's record", R"({"channel":"System","key":1,"content":2})" "\n"},
        {"wrong shape", "[1, 2]"},
        {"wrong types", R"({"version":2,"stopped":"yes","channels":{}})"},
        {"a position out of range",
         R"({"version":2,"stopped":true,"channels":{"System":{"log":"a","from":{"log":"a","segment":0,"offset":0,"record":1},"end":{"log":"a","segment":1,"offset":0,"record":1}}}})"},
        {"records not yet safe out of order",
         R"({"version":3,"stopped":false,"channels":{"System":{"log":"a","from":{"log":"a","segment":1,"offset":0,"record":2},"end":{"log":"a","segment":1,"offset":0,"record":2},"to":9,"unsafe":[[5,6],[2,3]]}}})"},
        {"safe records before the first not yet safe",
         R"({"version":3,"stopped":false,"channels":{"System":{"log":"a","from":{"log":"a","segment":1,"offset":0,"record":4},"end":{"log":"a","segment":1,"offset":0,"record":4},"to":2,"unsafe":[]}}})"},
        {"a newer agent's memory", R"({"version":4,"stopped":true,"channels":{}})"},
        {"huge", std::string(5 << 20, ' ')},
    };
    for (const auto& [what, text] : damaged) {
        SCOPED_TRACE(what);
        LogCase c;
        const auto memory = c.Scratch() / "taken.json";
        // Written in binary so the text lands byte for byte.
        std::ofstream(memory, std::ios::binary) << text;
        c.Start(memory);
        EvtHandle bookmark = EvtCreateBookmark(nullptr);
        ASSERT_NE(bookmark, nullptr);
        // Exactly one report names the memory file's path.
        EXPECT_EQ(c.reports.Count(memory.string()), 1u) << c.reports.All();
        Recorder recorder;
        EvtHandle handle = c.After(recorder, bookmark);
        c.Write(u"System", 1);
        ASSERT_TRUE(recorder.WaitFor(1));
        EvtClose(handle);
        EvtClose(bookmark);
        EXPECT_NE(ReadAll(memory).find("\"version\":3"), std::string::npos);
    }
}


TEST_F(EventLogTest, BookmarkRefusals) {
    // Damaged variants are built from a real bookmark text, so each one is off in a single way.
    Recorder recorder;
    // A text of this process, to damage.
    EvtHandle made = EvtCreateBookmark(nullptr);
    ASSERT_NE(made, nullptr);
    uint32_t used = 0, count = 0;
    EvtRender(nullptr, made, kEvtRenderBookmark, 0, nullptr, &used, &count);
    std::u16string good(used / 2, u'\0');
    ASSERT_TRUE(EvtRender(nullptr, made, kEvtRenderBookmark, used, good.data(), &used, &count));
    // The rendered buffer includes a terminator; resizing cuts the text there.
    good.resize(good.find(u'\0'));
    EvtClose(made);
    const auto log = good.substr(0, good.find(u"\"next\""));  // {"ends":"...",
    // Builds a position text with log "a", segment 1, offset 0 and the given record.
    const auto at = [](const std::u16string& record) {
        return u"{\"log\":\"a\",\"segment\":1,\"offset\":0,\"record\":" + record + u"}";
    };
    const std::pair<const char*, std::u16string> damaged[] = {
        {"empty", u""},
        {"cut", good.substr(0, good.size() - 3)},
        {"not JSON", u"<BookmarkList/>"},
        {"wrong shape", u"[1, 2]"},
        {"a key more", log + u"\"next\":{},\"since\":1}"},
        {"wrong types", log + u"\"next\":{\"System\":\"1\"}}"},
        {"huge", log + u"\"next\":{\"System\":" + at(std::u16string(1 << 20, u'1')) + u"}}"},
        {"negative", log + u"\"next\":{\"System\":" + at(u"-1") + u"}}"},
        {"zero", log + u"\"next\":{\"System\":" + at(u"0") + u"}}"},
        {"past the largest record number", log + u"\"next\":{\"System\":" + at(u"18446744073709551615") + u"}}"},
        {"no channel name", log + u"\"next\":{\"\":" + at(u"1") + u"}}"},
        {"another process's", u"{\"ends\":\"0000000000000000/1\",\"next\":{}}"},
        // What a bookmark's text was before it held positions in a log of records.
        {"an older kind", u"{\"bound\":false,\"log\":\"0000000000000000/1\",\"next\":{\"System\":1}}"},
    };
    // Every damaged text must be refused with kErrorInvalidParameter. Last error is cleared first,
    // so an earlier row's error cannot pass for this one.
    for (const auto& [what, text] : damaged) {
        SetLastError(0);
        EXPECT_EQ(EvtCreateBookmark(text.c_str()), nullptr) << what;
        EXPECT_EQ(GetLastError(), kErrorInvalidParameter) << what;
    }
    // The undamaged text must still be accepted.
    EvtHandle copy = EvtCreateBookmark(good.c_str());
    EXPECT_NE(copy, nullptr);
    EvtClose(copy);
    // The temporary array lives to the end of the full expression, long enough for the call to
    // read its one path.
    EvtHandle context = EvtCreateRenderContext(1, std::array{u"Event/System/EventID"}.data(), 0);
    // A render context used as a bookmark must be refused. After no bookmark it is an invalid
    // parameter, after a non-bookmark handle an invalid handle, and with the future-events flag
    // not supported.
    const std::tuple<const char*, EvtHandle, uint32_t, uint32_t> refused[] = {
        {"after no bookmark", nullptr, kEvtSubscribeStartAfterBookmark, kErrorInvalidParameter},
        {"after what is no bookmark", context, kEvtSubscribeStartAfterBookmark, kErrorInvalidHandle},
        {"a bookmark for future events", context, kEvtSubscribeToFutureEvents, kErrorNotSupported},
    };
    for (const auto& [what, bookmark, flags, error] : refused) {
        EXPECT_EQ(EvtSubscribe(nullptr, nullptr, u"System", kSystem506, bookmark, &recorder,
                               &Recorder::Callback, flags),
                  nullptr)
            << what;
        EXPECT_EQ(GetLastError(), error) << what;
    }
    EvtClose(context);
    // None of the refused calls left a subscription open.
    EXPECT_EQ(OpenEventLogSubscriptions(), 0u);
}

TEST_F(EventLogTest, RaiseCommand) {
    std::string error;
    // The words are raise, channel, event id and level. The command writes one compact JSON line
    // into the channel's folder and returns the file's path.
    const auto file = RaiseEventLogCommand({"raise", "Application", "134", "2"}, &error);
    ASSERT_TRUE(file) << error;
    std::ifstream in(*file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "{\"event_id\":134,\"level\":2}\n");
    EXPECT_EQ(file->parent_path(), SystemRoot() / "EventLog" / "Application");

    // Each bad command must fail with a message holding its reason. Ids past 65535 or negative and
    // levels past 255 are refused as not numbers.
    const std::pair<std::vector<std::string>, std::string> bad[] = {
        {{}, "usage"},
        {{"raise", "System"}, "usage"},
        {{"lower", "System", "1"}, "usage"},
        {{"raise", "System", "65536"}, "event id is not a number"},
        {{"raise", "System", "-1"}, "event id is not a number"},
        {{"raise", "System", "1", "256"}, "level is not a number"},
        {{"raise", "../x", "1"}, "not a channel name"},
    };
    for (const auto& [words, reason] : bad) {
        error.clear();
        EXPECT_FALSE(RaiseEventLogCommand(words, &error));
        EXPECT_NE(error.find(reason), std::string::npos) << error;
    }
}

// The writers' way to append any entry: one line whatever the text's layout, a line cut short ended
// first, the folder made; what is not an entry is refused with why, and nothing is written.
TEST_F(EventLogTest, AppendCommand) {
    // Nested channel names are folders within folders.
    const auto folder = SystemRoot() / "EventLog" / "A" / "Operational";
    const std::pair<std::string, std::string> refused[] = {
        {"", "is not JSON"},
        {R"({"event_id": 5)", "is not JSON"},
        {"not json", "is not JSON"},
        {"[1, 2]", "is not a JSON object"},
        {R"({"event_id": "5"})", "has no \"event_id\""},
        {R"({"event_id": 5, "level": 300})", "has a \"level\""},
        {R"({"event_id": 5, "xml": 7})", "has an \"xml\""},
        {R"({"event_id": 5} junk)", "is not JSON"},
        {R"({"event_id": 5, "xml": ")" + std::string(2 << 20, 'x') + "\"}", "is longer than"},
    };
    // Each refused text must fail with "not an entry: the text" and its reason, and must not even
    // make the channel's folder.
    for (const auto& [text, reason] : refused) {
        std::string error;
        EXPECT_FALSE(RaiseEventLogCommand({"append", "A/Operational", text}, &error));
        EXPECT_NE(error.find("not an entry: the text " + reason), std::string::npos) << error;
        EXPECT_FALSE(std::filesystem::exists(folder)) << text.substr(0, 40);
    }
    std::string error;
    // The text arrives in three words, one of them a newline, and is stored as one compact line.
    const auto file = RaiseEventLogCommand({"append", "A/Operational", R"({"event_id": 506,)", "\n", R"("level": 2})"}, &error);
    ASSERT_TRUE(file) << error;
    EXPECT_EQ(file->parent_path(), folder);
    {
        // A line cut short, as a writer killed mid-line leaves it.
        std::ofstream cut(*file, std::ios::app);
        cut << R"({"event_id": 9, "xml": "<Event><Ba)";  // a writer killed mid-line
    }
    // The next append ends the cut line with a newline first, then writes its own compact line.
    ASSERT_TRUE(AppendEventLogEntry(u"A/Operational", R"({"event_id": 7})", &error)) << error;
    std::ifstream in(*file);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "{\"event_id\":506,\"level\":2}\n{\"event_id\": 9, \"xml\": \"<Event><Ba\n{\"event_id\":7}\n");
    // The append command refuses a channel name that leaves the log's folder.
    EXPECT_FALSE(RaiseEventLogCommand({"append", "../x", R"({"event_id": 7})"}, &error));
    EXPECT_NE(error.find("not a channel name"), std::string::npos) << error;
}

}  // namespace
}  // namespace zelko::platform
