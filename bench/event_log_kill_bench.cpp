// What a kill -9 costs the event log's memory under load: four writers append 1 000 records each to
// System at once while a busy process hands them on (2 ms each, so a batch of the log takes a second)
// and says each safe as it takes it; it is killed once half were handed on. The next start hands on again what that memory had not seen safe: "handed_again", beside
// "last_second" (what the killed process handed on in its last second) and "last_half_second".

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/event_log.h"

namespace {

namespace fs = std::filesystem;
namespace platform = zelko::platform;

constexpr size_t kWriters = 4;
constexpr size_t kEach = 1000;
constexpr uint64_t kMarkerId = 9;

// Said safe in the log it was read from, where the log asks for that (an older log took the channel
// and the number only, which the comparison with it builds against).
template <typename Channel>
void SaySafe(const Channel& channel, const std::string& log, uint64_t record) {
    if constexpr (requires { platform::EventLogRecordSafe(channel, log, record); }) {
        platform::EventLogRecordSafe(channel, log, record);
    } else {
        platform::EventLogRecordSafe(channel, record);
    }
}

uint64_t RecordOf(platform::EvtHandle event, uint16_t* id = nullptr) {
    static const char16_t* const kPaths[] = {u"Event/System/EventRecordID", u"Event/System/EventID"};
    thread_local platform::EvtHandle render =
        platform::EvtCreateRenderContext(2, kPaths, platform::kEvtRenderContextValues);
    platform::EvtVariant values[2]{};
    uint32_t used = 0, count = 0;
    platform::EvtRender(render, event, platform::kEvtRenderEventValues, sizeof(values), values, &used, &count);
    if (id != nullptr) *id = values[1].UInt16Val;
    return values[0].UInt64Val;
}

// What the killed process handed on, in a page it shares with the bench.
struct Handed {
    std::atomic<uint64_t> count{0};
    uint64_t record[kWriters * kEach];
    int64_t at_ns[kWriters * kEach];
};

struct Killed {
    Handed* handed;
    std::string log;
    static uint32_t Callback(platform::EvtSubscribeNotifyAction action, void* context, platform::EvtHandle event) {
        if (action != platform::EvtSubscribeActionDeliver) return 0;
        auto* self = static_cast<Killed*>(context);
        const uint64_t record = RecordOf(event);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the agent's time over a record
        SaySafe(std::u16string(u"System"), self->log, record);
        const uint64_t n = self->handed->count.load();
        if (n < kWriters * kEach) {
            self->handed->record[n] = record;
            self->handed->at_ns[n] = std::chrono::steady_clock::now().time_since_epoch().count();
            self->handed->count.store(n + 1);
        }
        return 0;
    }
};

struct Next {
    std::mutex lock;
    std::condition_variable changed;
    std::set<uint64_t> records;
    bool marker = false;
    static uint32_t Callback(platform::EvtSubscribeNotifyAction action, void* context, platform::EvtHandle event) {
        if (action != platform::EvtSubscribeActionDeliver) return 0;
        auto* self = static_cast<Next*>(context);
        uint16_t id = 0;
        const uint64_t record = RecordOf(event, &id);
        std::lock_guard guard(self->lock);
        if (id == kMarkerId) self->marker = true;
        else self->records.insert(record);
        self->changed.notify_all();
        return 0;
    }
};

[[noreturn]] void RunAndBeKilled(const fs::path& memory, const std::string& log, Handed* handed) {
    platform::SetEventLogTakenFile(memory);
    platform::EvtHandle bookmark = platform::EvtCreateBookmark(nullptr);
    Killed killed{handed, log};
    platform::EvtSubscribe(nullptr, nullptr, u"System", u"*", bookmark, &killed, &Killed::Callback,
                           platform::kEvtSubscribeStartAfterBookmark);
    std::vector<std::thread> writers;
    for (size_t w = 0; w < kWriters; ++w) {
        writers.emplace_back([] {
            for (size_t i = 0; i < kEach; ++i) platform::WriteEventLogEntry(u"System", 1);
        });
    }
    while (handed->count.load() < kWriters * kEach / 2) std::this_thread::sleep_for(std::chrono::microseconds(200));
    ::kill(::getpid(), SIGKILL);
    for (;;) ::pause();
}

void BM_EventLogKillUnderLoad(benchmark::State& state) {
    const fs::path folder = fs::temp_directory_path() / ("zelko-event-log-kill-bench-" + std::to_string(getpid()));
    ::setenv("ZELKO_SYSTEM_ROOT", (folder / "root").c_str(), 1);
    const fs::path memory = folder / "memory" / "event-log-taken.json";
    for (auto _ : state) {
        fs::remove_all(folder);
        // The log's first record: its folder and its identity, before the killed process starts.
        platform::WriteEventLogEntry(u"System", 1);
        std::string log;
        std::getline(std::ifstream(folder / "root" / "EventLog" / "System" / "log-id"), log);
        void* page = ::mmap(nullptr, sizeof(Handed), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (page == MAP_FAILED) return state.SkipWithError("no shared page");
        auto* handed = new (page) Handed;
        const pid_t child = ::fork();
        if (child == 0) RunAndBeKilled(memory, log, handed);
        int status = 0;
        ::waitpid(child, &status, 0);
        const uint64_t count = std::min<uint64_t>(handed->count.load(), kWriters * kEach);
        const int64_t end = count > 0 ? handed->at_ns[count - 1] : 0;
        size_t last_second = 0, last_half = 0;
        std::set<uint64_t> before;
        for (uint64_t i = 0; i < count; ++i) {
            before.insert(handed->record[i]);
            last_second += handed->at_ns[i] >= end - 1'000'000'000;
            last_half += handed->at_ns[i] >= end - 500'000'000;
        }

        platform::SetEventLogTakenFile(memory);
        platform::EvtHandle bookmark = platform::EvtCreateBookmark(nullptr);
        Next next;
        platform::EvtHandle handle = platform::EvtSubscribe(nullptr, nullptr, u"System", u"*", bookmark, &next,
                                                            &Next::Callback, platform::kEvtSubscribeStartAfterBookmark);
        platform::WriteEventLogEntry(u"System", kMarkerId);
        {
            std::unique_lock guard(next.lock);
            next.changed.wait_for(guard, std::chrono::minutes(1), [&] { return next.marker; });
        }
        platform::EvtClose(handle);
        platform::EvtClose(bookmark);
        platform::SetEventLogTakenFile({});
        size_t again = 0;
        for (const uint64_t record : next.records) again += before.count(record);
        state.counters["handed_on"] = static_cast<double>(count);
        state.counters["handed_again"] = static_cast<double>(again);
        state.counters["last_second"] = static_cast<double>(last_second);
        state.counters["last_half_second"] = static_cast<double>(last_half);
        ::munmap(page, sizeof(Handed));
    }
    fs::remove_all(folder);
}
BENCHMARK(BM_EventLogKillUnderLoad)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
