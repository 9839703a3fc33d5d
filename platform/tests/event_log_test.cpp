// The simulated event-log source: subscriptions over channel folders, rendering, refusals and
// damaged entry files.

#include "platform/event_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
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
#include "platform/tests/event_log_test_support.h"
#include "testing/temp_system_root.h"
#include "testing/thread_count.h"

namespace zelko::platform {
namespace {

using namespace std::chrono_literals;

struct Seen {
    EvtSubscribeNotifyAction action;
    std::u16string channel;
    uint32_t event_id = 0;
    uint8_t level = 0;
    std::u16string xml;
    uintptr_t error = 0;
    std::string status;
    std::thread::id thread;
};

// Records what a subscription delivers, rendering each entry while its handle is valid.
struct Recorder {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Seen> seen;
    EvtHandle close_inside = nullptr;  // closed from inside the first callback

    static uint32_t Callback(EvtSubscribeNotifyAction action, void* context, EvtHandle event) {
        auto* self = static_cast<Recorder*>(context);
        Seen s;
        s.action = action;
        s.thread = std::this_thread::get_id();
        if (action == EvtSubscribeActionDeliver) {
            uint32_t used = 0, count = 0;
            EXPECT_FALSE(EvtRender(nullptr, event, kEvtRenderEventXml, 0, nullptr, &used, &count));
            EXPECT_EQ(GetLastError(), kErrorInsufficientBuffer);
            std::u16string xml(used / 2, u'\0');
            EXPECT_TRUE(EvtRender(nullptr, event, kEvtRenderEventXml, used, xml.data(), &used, &count));
            s.xml = xml.c_str();

            const char16_t* paths[] = {u"Event/System/Channel", u"Event/System/EventID",
                                       u"Event/System/Level", u"Event/System/Unknown"};
            EvtHandle context_handle = EvtCreateRenderContext(4, paths, kEvtRenderContextValues);
            EXPECT_FALSE(EvtRender(context_handle, event, kEvtRenderEventValues, 16, nullptr, &used, &count));
            std::vector<EvtVariant> values(used / sizeof(EvtVariant) + 1);
            EXPECT_TRUE(
                EvtRender(context_handle, event, kEvtRenderEventValues, used, values.data(), &used, &count));
            EXPECT_EQ(count, 4u);
            EXPECT_EQ(values[0].Type, EvtVarTypeString);
            s.channel = values[0].StringVal;
            EXPECT_EQ(values[1].Type, EvtVarTypeUInt16);
            s.event_id = values[1].UInt16Val;
            s.level = values[2].ByteVal;
            EXPECT_EQ(values[3].Type, EvtVarTypeNull);
            EvtClose(context_handle);
        } else {
            s.error = reinterpret_cast<uintptr_t>(event);
            s.status = EvtGetExtendedStatus();
        }
        std::lock_guard lock(self->mutex);
        if (self->close_inside) {
            EXPECT_TRUE(EvtClose(self->close_inside));
            self->close_inside = nullptr;
        }
        self->seen.push_back(std::move(s));
        self->cv.notify_all();
        return 0;
    }

    bool WaitFor(size_t count) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, 5s, [&] { return seen.size() >= count; });
    }
    // Until an entry of `level` was handed on.
    bool WaitForLevel(int level) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, 5s, [&] {
            return std::any_of(seen.begin(), seen.end(), [&](const Seen& s) { return s.level == level; });
        });
    }
    size_t Count() {
        std::lock_guard lock(mutex);
        return seen.size();
    }
    std::vector<Seen> Take() {
        std::lock_guard lock(mutex);
        return std::exchange(seen, {});
    }
};

class EventLogTest : public zelko::testing::SystemRootTest {
  protected:
    EvtHandle Subscribe(Recorder& recorder, const char16_t* channel, const char16_t* query) {
        EvtHandle handle = EvtSubscribe(nullptr, nullptr, channel, query, nullptr, &recorder,
                                        &Recorder::Callback, kEvtSubscribeToFutureEvents);
        EXPECT_NE(handle, nullptr) << GetLastError();
        return handle;
    }
    void Raise(const std::u16string& channel, uint16_t id, uint8_t level = 4) {
        ASSERT_TRUE(WriteEventLogEntry(channel, id, level));
    }
};

constexpr char16_t kSystem506[] =
    u"<QueryList><Query Id=\"0\" Path=\"System\"><Select Path=\"System\">*[System[(EventID=506)]]</Select>"
    u"</Query></QueryList>";

TEST_F(EventLogTest, PlainQueryDeliversItsChannelAndIdOnAnEventLogThread) {
    Recorder recorder;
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
    EXPECT_NE(seen[0].thread, std::this_thread::get_id());
    EXPECT_NE(seen[0].xml.find(u"<EventID>506</EventID>"), std::u16string::npos);
    EXPECT_NE(seen[0].xml.find(u"<Channel>System</Channel>"), std::u16string::npos);

    EXPECT_TRUE(EvtClose(handle));
    EXPECT_FALSE(EvtClose(handle));
    EXPECT_EQ(GetLastError(), kErrorInvalidHandle);
    EXPECT_EQ(OpenEventLogSubscriptions(), 0u);
}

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

TEST_F(EventLogTest, RefusedSubscriptions) {
    Recorder recorder;
    int signal = 0;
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
    EXPECT_FALSE(EvtRender(nullptr, reinterpret_cast<EvtHandle>(uintptr_t{13}), kEvtRenderEventXml, 0,
                           nullptr, &used, &count));
    EXPECT_EQ(GetLastError(), kErrorInvalidHandle);
}

TEST_F(EventLogTest, DamagedEntryFilesBecomeErrorNotificationsNamingTheFile) {
    Recorder recorder;
    EvtHandle handle = Subscribe(recorder, u"Setup", u"*");
    const auto folder = SystemRoot() / "EventLog" / "Setup";
    const std::pair<const char*, std::string> cases[] = {
        {"empty.json", ""},
        {"cut.json", R"({"event_id": 5)"},
        {"text.json", "not json"},
        {"array.json", "[1, 2]"},
        {"no-id.json", R"({"level": 4})"},
        {"text-id.json", R"({"event_id": "5"})"},
        {"big-id.json", R"({"event_id": 65536})"},
        {"bad-level.json", R"({"event_id": 5, "level": 300})"},
        {"bad-xml.json", R"({"event_id": 5, "xml": 7})"},
        {"huge.json", R"({"event_id": 5, "xml": ")" + std::string(2 << 20, 'x') + "\"}"},
    };
    for (const auto& [name, content] : cases) std::ofstream(folder / name) << content;
    std::ofstream(folder / "ignored.txt") << "{}";
    Raise(u"Setup", 77);
    ASSERT_TRUE(recorder.WaitFor(std::size(cases) + 1));
    auto seen = recorder.Take();
    ASSERT_EQ(seen.size(), std::size(cases) + 1);
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(seen[i].action, EvtSubscribeActionError) << cases[i].first;
        EXPECT_EQ(seen[i].error, kErrorInvalidData);
        EXPECT_NE(seen[i].status.find((folder / cases[i].first).string()), std::string::npos)
            << seen[i].status;
    }
    // The subscription goes on after them.
    EXPECT_EQ(seen.back().action, EvtSubscribeActionDeliver);
    EXPECT_EQ(seen.back().event_id, 77u);
    EvtClose(handle);
}

TEST_F(EventLogTest, CloseFromInsideTheCallbackAndCloseWhileEntriesArrive) {
    Recorder inside;
    inside.close_inside = Subscribe(inside, u"System", u"*");
    Raise(u"System", 1);
    ASSERT_TRUE(inside.WaitFor(1));
    Recorder busy;
    EvtHandle handle = Subscribe(busy, u"System", u"*");
    std::thread writer([&] {
        for (int i = 0; i < 50; ++i) WriteEventLogEntry(u"System", static_cast<uint16_t>(i));
    });
    EXPECT_TRUE(EvtClose(handle));
    const size_t after_close = busy.Take().size();
    writer.join();
    EXPECT_LE(after_close, 50u);
    EXPECT_TRUE(busy.Take().empty());  // nothing once the close returned
    EXPECT_EQ(inside.Take().size(), 1u);
    EXPECT_EQ(OpenEventLogSubscriptions(), 0u);
}

size_t EntriesOf(const char* folder) {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++count;
    return count;
}
size_t Threads() { return zelko::testing::ThreadCount(); }
size_t Descriptors() { return EntriesOf("/proc/self/fd"); }

TEST_F(EventLogTest, ManySubscriptionsShareOneWatcherAndEachSeesAnEntryOnce) {
    // Both channel folders are there before the first subscription.
    std::filesystem::create_directories(SystemRoot() / "EventLog" / "Application");
    const size_t threads_before = Threads(), descriptors_before = Descriptors();
    std::vector<std::unique_ptr<Recorder>> recorders;
    std::vector<EvtHandle> handles;
    auto subscribe = [&](const char16_t* channel) {
        recorders.push_back(std::make_unique<Recorder>());
        handles.push_back(Subscribe(*recorders.back(), channel, u"*[System[(EventID=506)]]"));
    };
    subscribe(u"System");
    const size_t threads_one = Threads(), descriptors_one = Descriptors();
    EXPECT_LE(threads_one, threads_before + 2);  // one hands on, one reads the watch
    for (int i = 1; i < 200; ++i) subscribe(u"System");
    subscribe(u"Application");
    EXPECT_EQ(OpenEventLogSubscriptions(), 201u);
    EXPECT_EQ(zelko::testing::ThreadCountSettlingAt(threads_one), threads_one);
    EXPECT_EQ(Descriptors(), descriptors_one);

    Raise(u"System", 506);
    Raise(u"System", 507);
    Raise(u"Application", 506);
    for (auto& recorder : recorders) ASSERT_TRUE(recorder->WaitFor(1));
    // The Application entry came last, after both System ones were handed to every subscriber.
    std::set<std::thread::id> threads;
    for (size_t i = 0; i < recorders.size(); ++i) {
        auto seen = recorders[i]->Take();
        ASSERT_EQ(seen.size(), 1u) << i;
        EXPECT_EQ(seen[0].channel, i < 200 ? u"System" : u"Application");
        threads.insert(seen[0].thread);
    }
    EXPECT_EQ(threads.size(), 1u);

    // Closing all but one keeps the watcher; closing the last one ends its thread and descriptors.
    for (size_t i = 1; i < handles.size(); ++i) EXPECT_TRUE(EvtClose(handles[i]));
    Raise(u"System", 506);
    ASSERT_TRUE(recorders[0]->WaitFor(1));
    EXPECT_TRUE(EvtClose(handles[0]));
    EXPECT_EQ(zelko::testing::ThreadCountSettlingAt(threads_before), threads_before);
    EXPECT_EQ(Descriptors(), descriptors_before);
}

// A subscription whose callback holds the event-log thread on its first entry until released, and
// records the level of each entry (-1 for a failure).
struct HeldCallback {
    std::mutex mutex;
    std::condition_variable cv;
    bool release = false;
    std::vector<int> levels;

    static uint32_t Callback(EvtSubscribeNotifyAction action, void* context, EvtHandle event) {
        auto* self = static_cast<HeldCallback*>(context);
        const char16_t* paths[] = {u"Event/System/Level"};
        EvtHandle render = EvtCreateRenderContext(1, paths, kEvtRenderContextValues);
        EvtVariant value[4]{};
        uint32_t used = 0, count = 0;
        const bool rendered = action == EvtSubscribeActionDeliver &&
                              EvtRender(render, event, kEvtRenderEventValues, sizeof(value), value, &used, &count);
        EvtClose(render);
        std::unique_lock lock(self->mutex);
        self->levels.push_back(rendered ? value[0].ByteVal : -1);
        self->cv.notify_all();
        self->cv.wait(lock, [&] { return self->release; });
        return 0;
    }
    EvtHandle Subscribe(const char16_t* channel) {
        EvtHandle handle = EvtSubscribe(nullptr, nullptr, channel, u"*", nullptr, this, &Callback,
                                        kEvtSubscribeToFutureEvents);
        EXPECT_NE(handle, nullptr) << GetLastError();
        return handle;
    }
    bool WaitFor(size_t count, std::chrono::milliseconds limit = 5s) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, limit, [&] { return levels.size() >= count; });
    }
    void Release() {
        std::lock_guard lock(mutex);
        release = true;
        cv.notify_all();
    }
    std::vector<int> Levels() {
        std::lock_guard lock(mutex);
        return levels;
    }
};

using test::Reports;
using test::TakeWhatTheWatchSaw;

// Entries taken while the callback is held: one whose folder is renamed away meanwhile is handed on
// from where it went; those deleted are counted as lost, in one report for their channel.
TEST_F(EventLogTest, EntriesGoneBeforeTheyAreHandedOnAreCountedAndTheRestHandedOn) {
    Reports reports;
    HeldCallback held;
    const auto folder = SystemRoot() / "EventLog" / "System";
    EvtHandle handle = held.Subscribe(u"System");
    Raise(u"System", 1, 1);
    ASSERT_TRUE(held.WaitFor(1));
    std::vector<std::filesystem::path> files;
    for (uint8_t level : {2, 3, 4}) files.push_back(*WriteEventLogEntry(u"System", 506, level));
    TakeWhatTheWatchSaw();
    std::filesystem::remove(files[0]);
    std::filesystem::remove(files[1]);
    std::filesystem::rename(folder, folder.string() + ".away");
    held.Release();
    std::filesystem::create_directories(folder);
    Raise(u"System", 1, 5);
    EXPECT_TRUE(held.WaitFor(3));
    EXPECT_TRUE(EvtClose(handle));
    EXPECT_EQ(held.Levels(), (std::vector<int>{1, 4, 5}));
    EXPECT_EQ(reports.Count("were lost"), 1u) << reports.All();
    EXPECT_EQ(reports.Count("System: 2 entries"), 1u) << reports.All();
}

TEST_F(EventLogTest, AWatchThatCannotBeMadeNamesItsCause) {
    Recorder recorder;
    // A file where the channel's folder should be.
    std::filesystem::create_directories(SystemRoot() / "EventLog");
    std::ofstream(SystemRoot() / "EventLog" / "Blocked") << "in the way";
    SetLastError(0);
    EXPECT_EQ(EvtSubscribe(nullptr, nullptr, u"Blocked", u"*", nullptr, &recorder, &Recorder::Callback,
                           kEvtSubscribeToFutureEvents),
              nullptr);
    EXPECT_NE(GetLastError(), 0u);
    EXPECT_NE(GetLastError(), kErrorGenFailure);
    EXPECT_NE(EvtGetExtendedStatus().find((SystemRoot() / "EventLog" / "Blocked").string()),
              std::string::npos)
        << EvtGetExtendedStatus();

    // No descriptor left for the watcher: the limit is named, not a borrowed code.
    rlimit old_limit{};
    ::getrlimit(RLIMIT_NOFILE, &old_limit);
    rlimit none_left = old_limit;
    const int lowest_free = ::dup(0);
    ::close(lowest_free);
    none_left.rlim_cur = static_cast<rlim_t>(lowest_free);
    ::setrlimit(RLIMIT_NOFILE, &none_left);
    EvtHandle refused = EvtSubscribe(nullptr, nullptr, u"System", u"*", nullptr, &recorder,
                                     &Recorder::Callback, kEvtSubscribeToFutureEvents);
    const uint32_t error = GetLastError();
    const std::string status = EvtGetExtendedStatus();
    ::setrlimit(RLIMIT_NOFILE, &old_limit);
    EXPECT_EQ(refused, nullptr);
    EXPECT_EQ(error, kErrorTooManyOpenFiles);
    EXPECT_NE(status.find("inotify instances"), std::string::npos) << status;

    // A later try succeeds once the cause is gone.
    EvtHandle handle = Subscribe(recorder, u"System", u"*");
    Raise(u"System", 9);
    ASSERT_TRUE(recorder.WaitFor(1));
    EvtClose(handle);
}

// A subscription after a bookmark first hands on, oldest first, what was written since the bookmark's
// position, then the new entries; the next one after the same bookmark (or a copy of it through its
// text) goes on where the last one stopped: each entry once, none from before the bookmark.
TEST_F(EventLogTest, ASubscriptionAfterABookmarkGoesOnWhereTheLastOneStopped) {
    const auto former = WriteEventLogEntry(u"System", 506, 9);
    ASSERT_TRUE(former);
    // Written in an earlier run: its time is long before the bookmark.
    std::filesystem::last_write_time(*former, std::filesystem::file_time_type::clock::now() - 1h);
    EvtHandle bookmark = EvtCreateBookmark(nullptr);
    ASSERT_NE(bookmark, nullptr);
    auto subscribe = [&](Recorder& recorder, EvtHandle after) {
        EvtHandle handle = EvtSubscribe(nullptr, nullptr, u"System", kSystem506, after, &recorder,
                                        &Recorder::Callback, kEvtSubscribeStartAfterBookmark);
        EXPECT_NE(handle, nullptr) << GetLastError();
        return handle;
    };
    auto levels = [](const std::vector<Seen>& seen) {
        std::vector<int> out;
        for (const auto& s : seen) out.push_back(s.action == EvtSubscribeActionDeliver ? s.level : -1);
        return out;
    };

    // Written while nothing watched.
    for (uint8_t level : {1, 2, 3}) Raise(u"System", 506, level);
    Raise(u"System", 507);
    Recorder first;
    EvtHandle handle = subscribe(first, bookmark);
    ASSERT_TRUE(first.WaitFor(3));
    Raise(u"System", 506, 4);
    ASSERT_TRUE(first.WaitFor(4));
    EXPECT_TRUE(EvtClose(handle));
    EXPECT_EQ(levels(first.Take()), (std::vector<int>{1, 2, 3, 4}));

    // A copy through the bookmark's text, taken where the first subscription stopped.
    uint32_t used = 0, count = 0;
    EXPECT_FALSE(EvtRender(nullptr, bookmark, kEvtRenderBookmark, 0, nullptr, &used, &count));
    std::u16string text(used / 2, u'\0');
    ASSERT_TRUE(EvtRender(nullptr, bookmark, kEvtRenderBookmark, used, text.data(), &used, &count));
    EvtHandle copy = EvtCreateBookmark(text.c_str());
    ASSERT_NE(copy, nullptr);

    Raise(u"System", 506, 5);
    Raise(u"System", 506, 6);
    std::ofstream(SystemRoot() / "EventLog" / "System" / "damaged.json") << "{";
    for (EvtHandle after : {bookmark, copy}) {
        Recorder next;
        handle = subscribe(next, after);
        // Any entry handed on again would come first: it is older.
        ASSERT_TRUE(next.WaitFor(3));
        EXPECT_TRUE(EvtClose(handle));
        auto seen = levels(next.Take());
        // The damaged file's place among the others follows its time.
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(seen, (std::vector<int>{-1, 5, 6}));
    }
    EXPECT_TRUE(EvtClose(bookmark));
    EXPECT_TRUE(EvtClose(copy));
}

// One case of a bookmark followed by subscriptions that open and close over it, while entries are
// written as writers do; what the subscriptions were handed, in order.
class BookmarkSteps {
  public:
    // `before`: levels of entries already in the folder when the bookmark is made, never handed on.
    explicit BookmarkSteps(std::filesystem::path folder, const std::vector<int>& before = {})
        : folder_(std::move(folder)) {
        std::filesystem::create_directories(folder_);
        for (size_t i = 0; i < before.size(); ++i)
            std::ofstream(folder_ / ("before-" + std::to_string(i) + ".json")) << Text(before[i]);
        // The file clock is coarse: it passes their times before the bookmark is made.
        if (!before.empty()) std::this_thread::sleep_for(20ms);
        bookmark_ = EvtCreateBookmark(nullptr);
        EXPECT_NE(bookmark_, nullptr);
    }
    ~BookmarkSteps() {
        if (handle_) EvtClose(handle_);
        EvtClose(bookmark_);
    }

    void Open() {
        handle_ = EvtSubscribe(nullptr, nullptr, u"System", kSystem506, bookmark_, &recorder_,
                               &Recorder::Callback, kEvtSubscribeStartAfterBookmark);
        EXPECT_NE(handle_, nullptr) << GetLastError();
    }
    void Close() {
        EXPECT_TRUE(EvtClose(handle_));
        handle_ = nullptr;
    }
    // An entry written under a name of its own, or under `name` (renamed over what is there), its
    // file dated `shift` from now; while a subscription is open, once it was handed on.
    void Write(int level, const std::string& name = "", std::chrono::seconds shift = 0s) {
        const std::string file = name.empty() ? "entry-" + std::to_string(++written_) + ".json" : name;
        const auto temporary = folder_ / (file + ".tmp");
        std::ofstream(temporary) << Text(level);
        std::filesystem::last_write_time(temporary, std::filesystem::file_time_type::clock::now() + shift);
        std::filesystem::rename(temporary, folder_ / file);
        if (handle_) EXPECT_TRUE(recorder_.WaitFor(++expected_)) << level;
    }
    // A writer that has written half of its entry so far, and finishes it later.
    void StartHalf(int level) {
        half_ = std::make_unique<std::ofstream>(folder_ / "slow.json");
        half_text_ = Text(level);
        *half_ << half_text_.substr(0, half_text_.size() / 2) << std::flush;
    }
    void FinishHalf() {
        *half_ << half_text_.substr(half_text_.size() / 2);
        half_.reset();
    }
    // What a user or a tool does to an entry file without writing it anew.
    void Touch(const std::string& name) {
        const int fd = ::open((folder_ / name).c_str(), O_WRONLY | O_CLOEXEC);
        const timespec old_times[2] = {{978307200, 0}, {978307200, 0}};  // 2001-01-01
        EXPECT_EQ(::futimens(fd, old_times), 0);
        ::close(fd);
    }
    void Chmod(const std::string& name) { EXPECT_EQ(::chmod((folder_ / name).c_str(), 0600), 0); }
    void Rename(const std::string& from, const std::string& to) {
        std::filesystem::rename(folder_ / from, folder_ / to);
    }
    void Link(const std::string& from, const std::string& to) {
        std::filesystem::create_hard_link(folder_ / from, folder_ / to);
    }
    void OpenClose(const std::string& name) { std::ofstream(folder_ / name, std::ios::app).close(); }
    // Written again in place; kept open when `keep_open` until FinishHalf.
    void Rewrite(const std::string& name, int level, bool keep_open = false) {
        half_ = std::make_unique<std::ofstream>(folder_ / name, std::ios::trunc);
        *half_ << Text(level) << std::flush;
        half_text_.clear();
        if (keep_open) return;
        half_.reset();
        if (handle_) {
            EXPECT_TRUE(recorder_.WaitFor(++expected_)) << level;
        }
    }
    // The channel's folder renamed away (and back by `Restore`), or deleted, and a new one made.
    void Replace(bool delete_it) {
        if (delete_it) {
            std::filesystem::remove_all(folder_);
        } else {
            std::filesystem::rename(folder_, folder_.string() + ".old");
        }
        std::filesystem::create_directories(folder_);
    }
    // The channel's folder renamed to its name with `suffix` (".old" is put back by `Restore`).
    void MoveAway(const std::string& suffix = ".old") {
        std::filesystem::rename(folder_, folder_.string() + suffix);
    }
    void WriteAway(int level) { std::ofstream(folder_.string() + ".old/away.json") << Text(level); }
    // The channel's folder moved out of the log (beside it) and back.
    void MoveOut() { std::filesystem::rename(folder_, Outside()); }
    void MoveIn() { std::filesystem::rename(Outside(), folder_); }
    std::filesystem::path Outside() const { return folder_.parent_path().parent_path() / "System.outside"; }
    void Restore() { std::filesystem::rename(folder_.string() + ".old", folder_); }

    // Every level handed on, errors as -1, once a last entry written after them all arrived.
    std::vector<int> Levels() {
        if (!handle_) Open();
        std::ofstream(folder_ / "last.json") << Text(99);
        // Entries written before it may still be on their way; none comes after it.
        EXPECT_TRUE(recorder_.WaitForLevel(99));
        std::vector<int> levels;
        for (const auto& s : recorder_.Take())
            levels.push_back(s.action == EvtSubscribeActionDeliver ? s.level : -1);
        return levels;
    }

  private:
    static std::string Text(int level) {
        return R"({"event_id": 506, "level": )" + std::to_string(level) + "}";
    }

    std::filesystem::path folder_;
    EvtHandle bookmark_ = nullptr;
    EvtHandle handle_ = nullptr;
    Recorder recorder_;
    int written_ = 0;
    size_t expected_ = 0;
    std::unique_ptr<std::ofstream> half_;
    std::string half_text_;
};

// Every entry completed after the bookmark is handed on once, whatever its name and its file's
// times, and whatever happens to its channel's folder: an entry is known by its file and its content,
// and is handed on again only when that is written anew.
TEST_F(EventLogTest, EachEntryAfterABookmarkIsHandedOnOnceWhateverItsNameOrTimes) {
    const struct Case {
        const char* what;
        std::function<void(BookmarkSteps&)> steps;
        std::vector<int> levels;
        std::vector<int> before = {};
    } cases[] = {
        {"an entry written again under its name",
         [](BookmarkSteps& s) {
             s.Open();
             s.Write(1, "same.json");
             s.Write(2, "same.json");
             s.Close();
             s.Write(3, "same.json");
         },
         {1, 2, 3, 99}},
        {"a file still being written when the subscription opens",
         [](BookmarkSteps& s) {
             s.Open();
             s.Write(1);
             s.Close();
             s.StartHalf(2);
             s.Open();
             s.FinishHalf();
         },
         {1, 2, 99}},
        {"entries dated before the bookmark, as after the clock was set back, and reopened twice",
         [](BookmarkSteps& s) {
             s.Write(1, "", -600s);
             s.Open();
             s.Close();
             s.Write(2, "", -600s);
             s.Open();
             s.Close();
             s.Open();
             s.Close();
         },
         {1, 2, 99}},
        {"an entry touched back to 2001, its mode changed, and opened and closed with nothing written",
         [](BookmarkSteps& s) {
             s.Open();
             s.Write(1, "touched.json");
             s.Touch("touched.json");
             s.Chmod("touched.json");
             s.OpenClose("touched.json");
             s.Close();
             s.Open();
             s.OpenClose("touched.json");
         },
         {1, 99}},
        {"an entry renamed within its folder, hard linked, and closed under its new names",
         [](BookmarkSteps& s) {
             s.Open();
             s.Write(1, "r.json");
             s.Rename("r.json", "r-renamed.json");
             s.Link("r-renamed.json", "r-linked.json");
             s.OpenClose("r-linked.json");
         },
         {1, 99}},
        {"an entry rewritten in place, then again while held open as the subscription opens",
         [](BookmarkSteps& s) {
             s.Open();
             s.Write(1, "p.json");
             s.Rewrite("p.json", 2);
             s.Close();
             s.Rewrite("p.json", 3);
             s.Rewrite("p.json", 4, true);
             s.Open();
             s.FinishHalf();
         },
         {1, 2, 4, 99}},
        {"the channel's folder renamed away and a new one made",
         [](BookmarkSteps& s) {
             s.Open();
             s.Write(1);
             s.Replace(false);
             s.Write(2);
         },
         {1, 2, 99}},
        {"the channel's folder deleted and made again",
         [](BookmarkSteps& s) {
             s.Open();
             s.Write(1);
             s.Replace(true);
             s.Write(2);
         },
         {1, 2, 99}},
        {"the channel's folder renamed away, written to, and put back",
         [](BookmarkSteps& s) {
             s.Open();
             s.Write(1);
             s.MoveAway();
             s.WriteAway(2);
             s.Restore();
             s.Write(3);
         },
         {1, 2, 3, 99}},
        {"the same, with the log seeing each rename before the next step",
         [](BookmarkSteps& s) {
             s.Open();
             s.Write(1);
             s.MoveAway();
             TakeWhatTheWatchSaw();
             s.WriteAway(2);
             TakeWhatTheWatchSaw();
             s.Restore();
             s.Write(3);
         },
         {1, 2, 3, 99}},
        {"entries written while none listened, and their folder renamed away before one opens",
         [](BookmarkSteps& s) {
             for (int level = 1; level <= 5; ++level) s.Write(level);
             s.MoveAway();
             s.Open();
         },
         {1, 2, 3, 4, 5, 99}},
        {"the folder renamed away, written to while a new one holds its name, and put back",
         [](BookmarkSteps& s) {
             s.Open();
             s.Replace(false);
             s.Write(1);
             s.WriteAway(2);
             s.MoveAway(".other");
             s.Restore();
             s.Write(3);
         },
         {1, 2, 3, 99}},
        {"the folder, with entries from before the bookmark, moved out of the log and back",
         [](BookmarkSteps& s) {
             s.Open();
             s.Write(1);
             s.MoveOut();
             TakeWhatTheWatchSaw();
             s.MoveIn();
             s.Write(2);
         },
         {1, 2, 99},
         {7, 8}},
        {"an entry dated a day ahead, then one written while none listened",
         [](BookmarkSteps& s) {
             s.Open();
             s.Write(1, "", 86400s);
             s.Close();
             s.Write(2);
             s.Open();
             s.Write(3);
         },
         {1, 2, 3, 99}},
    };
    std::mutex mutex;
    std::vector<std::string> reports;
    SetDiagnosticSink([&](const std::string& text) {
        std::lock_guard lock(mutex);
        reports.push_back(text);
    });
    for (const auto& c : cases) {
        const auto folder = SystemRoot() / "EventLog" / "System";
        std::filesystem::remove_all(folder);
        std::filesystem::remove_all(folder.string() + ".old");
        std::filesystem::remove_all(folder.string() + ".other");
        std::filesystem::remove_all(folder.parent_path().parent_path() / "System.outside");
        BookmarkSteps steps(folder, c.before);
        c.steps(steps);
        const auto levels = steps.Levels();
        std::lock_guard lock(mutex);
        std::string said;
        for (const auto& r : reports) said += r + "\n";
        EXPECT_EQ(levels, c.levels) << c.what << "\n" << said;
    }
    SetDiagnosticSink(nullptr);
    EXPECT_EQ(OpenEventLogSubscriptions(), 0u);
    // A channel folder lost and watched again says so.
    const auto count = [&](const std::string& text) {
        return std::count_if(reports.begin(), reports.end(),
                             [&](const std::string& r) { return r.find(text) != std::string::npos; });
    };
    std::string all;
    for (const auto& r : reports) all += r + "\n";
    EXPECT_GE(count("EventLog/System is gone"), 2) << all;
    EXPECT_GE(count("EventLog/System is watched again"), 2) << all;
}

// Events the watch lost (the kernel's queue overflowed) are made good by a rescan that finds exactly
// the entries completed and not taken, in every channel, whatever the clock did: the rescan goes by
// what the journal took of each file, not by file times.
TEST_F(EventLogTest, AnOverflowTakesExactlyTheEntriesCompletedAndNotTakenInEveryChannel) {
    const auto system = SystemRoot() / "EventLog" / "System";
    const auto application = SystemRoot() / "EventLog" / "Application";
    const auto text = [](int level) {
        return R"({"event_id": 506, "level": )" + std::to_string(level) + "}";
    };
    const auto levels = [](Recorder& recorder) {
        std::vector<int> out;
        for (const auto& s : recorder.Take())
            out.push_back(s.action == EvtSubscribeActionDeliver ? s.level : -1);
        std::sort(out.begin(), out.end());
        return out;
    };
    const int64_t day = 86400 * kTicksPerSecond;
    const struct Case {
        const char* what;
        int64_t at_watch;  // the clock when the watch begins, from now
        int64_t at_gap;    // and when the events are lost
        std::vector<int> system;
    } cases[] = {
        {"the clock as it is", 0, 0, {1, 2, 3, 4, 5, 99}},
        {"the process's clock a day ahead, then set back", day, 0, {1, 2, 3, 4, 5, 99}},
        {"the process's clock set a day ahead in the gap", 0, day, {1, 2, 3, 4, 5, 99}},
    };
    std::mutex mutex;
    std::vector<std::string> reports;
    SetDiagnosticSink([&](const std::string& report) {
        std::lock_guard lock(mutex);
        reports.push_back(report);
    });
    for (const auto& c : cases) {
        std::filesystem::remove_all(system);
        std::filesystem::remove_all(application);
        std::filesystem::create_directories(system);
        // An entry of an earlier run: not taken by the rescan either.
        std::ofstream(system / "earlier.json") << text(7);
        // ... and from before the watch began, to the file times' grain.
        struct stat earlier {};
        ::stat((system / "earlier.json").c_str(), &earlier);
        for (timespec now{};
             ::clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0 &&
             std::tie(now.tv_sec, now.tv_nsec) <= std::tie(earlier.st_ctim.tv_sec, earlier.st_ctim.tv_nsec);)
            std::this_thread::yield();
        ScopedFakeClock clock(NowTicks() + c.at_watch);
        Recorder system_seen, application_seen;
        EvtHandle system_handle = Subscribe(system_seen, u"System", u"*");
        EvtHandle application_handle = Subscribe(application_seen, u"Application", u"*");
        std::ofstream(system / "taken.json") << text(1);
        std::ofstream(application / "taken.json") << text(1);
        ASSERT_TRUE(system_seen.WaitFor(1));
        ASSERT_TRUE(application_seen.WaitFor(1));
        std::ofstream before(system / "before.json");  // opened before the gap, closed in it
        before << text(2).substr(0, 5) << std::flush;
        clock.Set(NowTicks() - c.at_watch + c.at_gap);

        DropEventLogWatchEvents(true);
        std::ofstream(system / "in-gap.json") << text(3);
        before << text(2).substr(5);
        before.close();
        std::ofstream(application / "in-gap.json") << text(2);
        std::ofstream after(system / "after.json");  // opened in the gap, closed after it
        after << text(4).substr(0, 5) << std::flush;
        std::ofstream(system / "taken.json", std::ios::app).close();  // taken already
        DropEventLogWatchEvents(false);

        std::ofstream(system / "later.json") << text(5);
        after << text(4).substr(5);
        after.close();
        std::ofstream(application / "later.json") << text(3);
        std::ofstream(system / "last.json") << text(99);
        std::ofstream(application / "last.json") << text(99);
        EXPECT_TRUE(system_seen.WaitForLevel(99)) << c.what;
        EXPECT_TRUE(application_seen.WaitForLevel(99)) << c.what;
        EXPECT_TRUE(EvtClose(system_handle));
        EXPECT_TRUE(EvtClose(application_handle));
        EXPECT_EQ(levels(system_seen), c.system) << c.what;
        EXPECT_EQ(levels(application_seen), (std::vector<int>{1, 2, 3, 99})) << c.what;
        std::lock_guard lock(mutex);
        EXPECT_EQ(std::count_if(reports.begin(), reports.end(),
                                [](const std::string& r) {
                                    return r.find("overflowed") != std::string::npos &&
                                           r.find("took 3 entries") != std::string::npos;
                                }),
                  1)
            << c.what;
        reports.clear();
    }
    SetDiagnosticSink(nullptr);
}

// The file of what earlier starts accepted, damaged: reported with its name and read as none; the
// subscription opens and hands on as it would without it, and the file is written anew.
TEST_F(EventLogTest, ADamagedFileOfWhatWasTakenIsReadAsNone) {
    const auto file = SystemRoot() / "taken" / "event-log-taken.json";
    SetEventLogTakenFile(file);
    const std::string header = "zelko-event-log-memory 1\n";
    const std::pair<const char*, std::string> damaged[] = {
        {"empty", ""},
        {"not ours", "\x01garbage\xff\n"},
        {"an earlier format", R"({"taken": {"System": "AAAAAAAA"}})"},
        {"wrong types", header + "C 0 53797374656d\nA 0 x y z\n"},
        {"a channel not declared", header + "A 7 0000000000000001 0000000000000002 5\n"},
        {"not a name", header + "C 0 zz\n"},
        {"negative", header + "C 0 53797374656d\nF 0 -\n"},
        {"a line too long", header + std::string(20000, 'S') + "\n"},
        {"huge", header},
        // Cut by a crash: only the cut record is not read.
        {"cut", header + "C 0 53797374656d\nA 0 00000000000"},
    };
    for (const auto& [what, text] : damaged) {
        // The last row's entry, in the same tick of the file clock as this start's line, would be this
        // start's: the damaged file no longer says it was handed on.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::trunc | std::ios::binary) << text;
        if (std::string(what) == "huge") std::filesystem::resize_file(file, (uintmax_t{16} << 20) + 1);
        Reports reports;
        Recorder recorder;
        EvtHandle handle = Subscribe(recorder, u"System", u"*");
        Raise(u"System", 506);
        EXPECT_TRUE(recorder.WaitFor(1)) << what;
        EXPECT_TRUE(EvtClose(handle));
        EXPECT_EQ(recorder.Take().size(), 1u) << what;
        EXPECT_EQ(reports.Count(file.string()), 1u) << what << "\n" << reports.All();
        std::ifstream in(file);
        std::string line;
        std::getline(in, line);
        EXPECT_EQ(line + "\n", header) << what;
        size_t accepted = 0;
        while (std::getline(in, line)) accepted += line.rfind("A ", 0) == 0;
        EXPECT_EQ(accepted, 1u) << what;
    }
    SetEventLogTakenFile({});
}

// A rescan for lost events reads the folders without the lock delivery needs: entries taken before
// it are handed on while it runs.
TEST_F(EventLogTest, DeliveryGoesOnWhileARescanReadsTheFolders) {
    HeldCallback held;
    EvtHandle handle = held.Subscribe(u"System");
    Raise(u"System", 1, 1);
    ASSERT_TRUE(held.WaitFor(1));
    for (uint8_t level = 2; level <= 20; ++level) Raise(u"System", 1, level);
    TakeWhatTheWatchSaw();
    DropEventLogWatchEvents(true);
    const auto folder = SystemRoot() / "EventLog" / "System";
    for (int i = 0; i < 2000; ++i)
        std::ofstream(folder / ("gap-" + std::to_string(i) + ".json")) << R"({"event_id": 1, "level": 30})";
    bool handed_on = false;
    SetEventLogRescanStep([&] {
        held.Release();
        handed_on = held.WaitFor(20);
    });
    DropEventLogWatchEvents(false);
    SetEventLogRescanStep(nullptr);
    EXPECT_TRUE(handed_on);
    EXPECT_TRUE(held.WaitFor(2020));
    EXPECT_TRUE(EvtClose(handle));
    EXPECT_EQ(held.Levels().size(), 2020u);
}

// Subscriptions that lag past the bound lose the oldest records: the drop is said once for the
// channel, with its count, however many subscriptions it cost.
TEST_F(EventLogTest, ADropPastTheBoundIsSaidOncePerChannel) {
    SetEventLogBounds(0, 4);
    Reports reports;
    HeldCallback held;
    std::vector<std::unique_ptr<Recorder>> recorders;
    std::vector<EvtHandle> handles{held.Subscribe(u"System")};
    for (int i = 0; i < 20; ++i) {
        recorders.push_back(std::make_unique<Recorder>());
        handles.push_back(Subscribe(*recorders.back(), u"System", u"*"));
    }
    Raise(u"System", 1, 1);
    ASSERT_TRUE(held.WaitFor(1));
    for (uint8_t level = 2; level <= 11; ++level) Raise(u"System", 1, level);
    TakeWhatTheWatchSaw();
    held.Release();
    // Records 2 to 7 were dropped while the first was handed on.
    EXPECT_TRUE(held.WaitFor(5));
    for (auto& recorder : recorders) EXPECT_TRUE(recorder->WaitFor(5));
    for (EvtHandle handle : handles) EXPECT_TRUE(EvtClose(handle));
    SetEventLogBounds(0, 0);
    EXPECT_EQ(held.Levels(), (std::vector<int>{1, 8, 9, 10, 11}));
    EXPECT_EQ(reports.Count("dropped"), 1u) << reports.All();
    EXPECT_EQ(reports.Count("System: 6 entries were dropped"), 1u) << reports.All();
}

// Past the bound of remembered files, with the oldest touched: the rescan after an overflow takes
// every entry completed in the gap, also one written before the touch and closed in the gap, and none
// that was handed on already.
TEST_F(EventLogTest, AnOverflowPastTheBoundTakesEachEntryOnce) {
    SetEventLogBounds(8, 0);
    const auto system = SystemRoot() / "EventLog" / "System";
    std::filesystem::create_directories(system);
    const auto text = [](int level) { return R"({"event_id": 506, "level": )" + std::to_string(level) + "}"; };
    Recorder recorder;
    EvtHandle handle = Subscribe(recorder, u"System", u"*");
    for (int level = 1; level <= 8; ++level) {
        std::ofstream(system / ("e-" + std::to_string(level) + ".json")) << text(level);
        ASSERT_TRUE(recorder.WaitFor(level));
    }
    std::ofstream slow(system / "slow.json");  // written whole now, closed in the gap
    slow << text(20) << std::flush;
    const int oldest = ::open((system / "e-1.json").c_str(), O_WRONLY | O_CLOEXEC);  // touched
    ::futimens(oldest, nullptr);
    ::close(oldest);
    for (int level = 9; level <= 12; ++level) {
        std::ofstream(system / ("e-" + std::to_string(level) + ".json")) << text(level);
        ASSERT_TRUE(recorder.WaitFor(level));
    }
    DropEventLogWatchEvents(true);
    slow.close();
    std::ofstream(system / "in-gap.json") << text(21);
    DropEventLogWatchEvents(false);
    std::ofstream(system / "last.json") << text(99);
    EXPECT_TRUE(recorder.WaitForLevel(99));
    EXPECT_TRUE(EvtClose(handle));
    SetEventLogBounds(0, 0);
    std::vector<int> levels;
    for (const auto& s : recorder.Take()) levels.push_back(s.level);
    std::sort(levels.begin(), levels.end());
    EXPECT_EQ(levels, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 20, 21, 99}));
}

// Channel folders made and deleted while the log runs leave no journal behind: what was taken in
// them is not kept.
TEST_F(EventLogTest, JournalsOfDeletedFoldersGo) {
    const auto file = SystemRoot() / "taken" / "event-log-taken.json";
    SetEventLogTakenFile(file);
    Recorder recorder;
    EvtHandle handle = Subscribe(recorder, u"System", u"*");
    Raise(u"System", 506);
    ASSERT_TRUE(recorder.WaitFor(1));
    for (const char16_t* channel : {u"Rotated.1", u"Rotated.2", u"Rotated.3"}) {
        Raise(channel, 506);
        Raise(channel, 507);
    }
    TakeWhatTheWatchSaw();
    std::filesystem::remove_all(SystemRoot() / "EventLog" / "Rotated.1");
    std::filesystem::remove_all(SystemRoot() / "EventLog" / "Rotated.2");
    TakeWhatTheWatchSaw();
    EXPECT_TRUE(EvtClose(handle));
    SetEventLogTakenFile({});
    // Only what a subscription handed on is remembered, of no other channel.
    std::ifstream in(file);
    std::set<std::string> channels;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("C ", 0) != 0) continue;
        const std::string hex = line.substr(line.rfind(' ') + 1);
        std::string name;
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            name.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        channels.insert(name);
    }
    EXPECT_EQ(channels, (std::set<std::string>{"System"}));
}

TEST_F(EventLogTest, BookmarkRefusals) {
    Recorder recorder;
    // A text of this process, to damage.
    EvtHandle made = EvtCreateBookmark(nullptr);
    ASSERT_NE(made, nullptr);
    uint32_t used = 0, count = 0;
    EvtRender(nullptr, made, kEvtRenderBookmark, 0, nullptr, &used, &count);
    std::u16string good(used / 2, u'\0');
    ASSERT_TRUE(EvtRender(nullptr, made, kEvtRenderBookmark, used, good.data(), &used, &count));
    good.resize(good.find(u'\0'));
    EvtClose(made);
    const auto log = good.substr(0, good.find(u"\"next\""));  // {"bound":false,"log":"...",
    const std::pair<const char*, std::u16string> damaged[] = {
        {"empty", u""},
        {"cut", good.substr(0, good.size() - 3)},
        {"not JSON", u"<BookmarkList/>"},
        {"wrong shape", u"[1, 2]"},
        {"a key more", log + u"\"next\":{},\"since\":1}"},
        {"wrong types", log + u"\"next\":{\"System\":\"1\"}}"},
        {"huge", log + u"\"next\":{\"System\":" + std::u16string(1 << 20, u'1') + u"}}"},
        {"negative", log + u"\"next\":{\"System\":-1}}"},
        {"zero", log + u"\"next\":{\"System\":0}}"},
        {"past the largest record number", log + u"\"next\":{\"System\":18446744073709551615}}"},
        {"no channel name", log + u"\"next\":{\"\":1}}"},
        {"another process's", u"{\"bound\":false,\"log\":\"0000000000000000/1\",\"next\":{}}"},
        // What a bookmark's text was before it held record numbers: a time and the files passed.
        {"a file time and names",
         u"{\"since\": 1, \"set_real\": 1, \"set_steady\": 1, \"newest\": 1, \"passed\": {\"a\": 5}}"},
    };
    for (const auto& [what, text] : damaged) {
        SetLastError(0);
        EXPECT_EQ(EvtCreateBookmark(text.c_str()), nullptr) << what;
        EXPECT_EQ(GetLastError(), kErrorInvalidParameter) << what;
    }
    EvtHandle copy = EvtCreateBookmark(good.c_str());
    EXPECT_NE(copy, nullptr);
    EvtClose(copy);
    EvtHandle context = EvtCreateRenderContext(1, std::array{u"Event/System/EventID"}.data(), 0);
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
    EXPECT_EQ(OpenEventLogSubscriptions(), 0u);
}

TEST_F(EventLogTest, RaiseCommand) {
    std::string error;
    const auto file = RaiseEventLogCommand({"raise", "Application", "134", "2"}, &error);
    ASSERT_TRUE(file) << error;
    std::ifstream in(*file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, R"({"event_id":134,"level":2})");
    EXPECT_EQ(file->parent_path(), SystemRoot() / "EventLog" / "Application");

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

}  // namespace
}  // namespace zelko::platform
