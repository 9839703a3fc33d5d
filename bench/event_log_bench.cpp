// The whole path of a collector event: an entry written into the simulated event log reaches a
// subscription, becomes module event 240, runs a collector plug-in through zelko-plugin-executor,
// and its envelope is published over HTTPS to the local cloud. Events per second, one at a time.
// And the start of the subscriptions as the service opens them, with a long log in their channel.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "bench/cloud_connectivity.h"
#include "cloud/local_cloud.h"
#include "connectivity/connectivity_module.h"
#include "foundation/utils.h"
#include "foundation/utils_system.h"
#include "outside/iot/iot_device.h"
#include "outside/plugin_manager/plugin_manager.h"
#include "platform/event_log.h"
#include "telemetry/telemetry_module.h"
#include "telemetry/windows_event_subscription.h"
#include "testing/fake_device_info.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace zelko::plenar::agent;
using zelko::shared::error::Error;
using zelko::shared::iot::IoTResult;

constexpr const char* kGun =
    "com.zelko.cdm.domain.telemetry.type.eventDetail.category.DeviceBkcStatus.version.1";
constexpr uint32_t kEventId = 506;

// The real IoT client over HTTPS and the real envelope; the data valve passes the data through.
class CloudConnectivity : public zelko::bench::CloudConnectivity {
  public:
    using zelko::bench::CloudConnectivity::CloudConnectivity;
    // What the module's own formatting does: the envelope with the agent's file version.
    void FormatForPublishing(const std::string& gun, const std::string& filtered,
                             std::vector<char>& envelope) override {
        const std::string text = BuildTelemetryEnvelope(gun, filtered, json::object(), device_info_,
                                                        Utils::GetUtcTimestamp(), AgentVersion())
                                     .dump();
        envelope.assign(text.begin(), text.end());
        envelope.push_back('\0');
    }

  private:
    static std::string AgentVersion() { return Utils::GetBinaryFileVersion(Utils::GetExecutableFilePath()); }

    zelko::testing::FakeDeviceInfo device_info_;
};

struct Path {
    fs::path folder;
    std::unique_ptr<zelko::cloud::LocalCloud> cloud;
    std::unique_ptr<TelemetryModule> module;
    std::unique_ptr<WindowsEventSubscription> subscription;
    std::mutex lock;
    std::condition_variable changed;
    size_t done = 0;
    size_t failed = 0;

    Path() {
        folder = fs::temp_directory_path() / ("zelko-event-log-bench-" + std::to_string(getpid()));
        fs::create_directories(folder / "root");
        ::setenv("ZELKO_SYSTEM_ROOT", (folder / "root").c_str(), 1);
        zelko::cloud::LocalCloud::Settings settings;
        settings.folder = folder / "cloud";
        cloud = std::make_unique<zelko::cloud::LocalCloud>(settings);
        cloud->Start();
        const auto issued = cloud->Ca().IssueDevice("bench-thing");
        auto info = std::make_unique<zelko::shared::iot::IotInfo>(
            "local", "tenant", "127.0.0.1:" + std::to_string(cloud->MqttPort()), "bench-thing",
            issued.certificate, issued.privateKey, "", "", cloud->Ca().CertificatePem(), "credentials",
            "127.0.0.1:" + std::to_string(cloud->HttpsPort()), "/role-aliases/bench/credentials");

        // In the collectors folder, not the in-memory one: every run goes through the executor.
        const auto library = folder / "collectors" / "uploader" / "1.0.0" / "uploader.so";
        fs::create_directories(library.parent_path());
        fs::copy_file(ZELKO_COLLECTOR_TEST_PLUGIN, library, fs::copy_options::overwrite_existing);
        auto manager = std::make_shared<zelko::shared::plugin::PluginManager>(
            (folder / "collectors").c_str(), "error", ZELKO_PLUGIN_EXECUTOR,
            zelko::shared::plugin::ValidatorSettings{folder / "no-key.pem", true});

        const json config = {
            {"collectors",
             {{{"name", "uploader"},
               {"version", ">=1.0.0"},
               {"configuration", {{"answer", {{"upload", {{{"gun", kGun}, {"data", {{"battery", 97}}}}}}}}}},
               {"events", {{{"dwControl", 240}, {"dwEventType", kEventId}, {"dwChannel", 0}}}}}}}};
        Utils::SaveJsonFile(folder / "telemetry-module-config.json", config);
        module = std::make_unique<TelemetryModule>(
            folder / "telemetry-module-config.json", std::make_shared<CloudConnectivity>(std::move(info)),
            manager, [this](TelemetryEvent) { Count(false); }, [this](Error, TelemetryEvent) { Count(true); },
            nullptr, nullptr, nullptr, std::make_shared<zelko::plenar::crypto::Cryptography>("SNR-BENCH"),
            true, false);

        subscription =
            std::make_unique<WindowsEventSubscription>(u"System", kEventId, 0, this, &Path::OnEntry);
        auto& p = subscription->pimpl();
        p.handle = zelko::platform::EvtSubscribe(nullptr, nullptr, p.channel.c_str(), p.query.c_str(),
                                                 nullptr, subscription.get(), &Win32SubscriptionCallback,
                                                 zelko::platform::kEvtSubscribeToFutureEvents);
    }
    ~Path() {
        if (subscription && subscription->pimpl().handle) {
            zelko::platform::EvtClose(subscription->pimpl().handle);
            subscription->pimpl().handle = nullptr;
        }
        module.reset();
        cloud.reset();
        fs::remove_all(folder);
    }

    // As the service hands an entry on: module event 240 with the entry's XML.
    static void OnEntry(void* context, WindowsEvent event) {
        auto* path = static_cast<Path*>(context);
        const auto& xml = event.xml();
        path->module->Process(Event(240, static_cast<uint32_t>(event.eventId()), xml.data(),
                                    xml.size() * sizeof(char16_t), 0, static_cast<uint32_t>(event.level())));
    }
    void Count(bool error) {
        std::lock_guard guard(lock);
        ++done;
        failed += error;
        changed.notify_all();
    }
    void WaitFor(size_t count) {
        std::unique_lock guard(lock);
        changed.wait(guard, [&] { return done >= count; });
    }
};

void BM_EventLogEntryToCloud(benchmark::State& state) {
    Path path;
    if (path.subscription->pimpl().handle == nullptr) {
        state.SkipWithError("the event-log subscription could not be made");
        return;
    }
    size_t target = 0;
    for (auto _ : state) {
        zelko::platform::WriteEventLogEntry(u"System", kEventId);
        path.WaitFor(++target);
    }
    if (path.failed) state.SkipWithError("a collector run failed");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventLogEntryToCloud)->UseRealTime()->MinTime(3.0);

// The service's start of the subscriptions of 200 collectors on System, one event id each, with the
// System log holding state.range(0) MiB of records of an id none of them listens to (one segment,
// written in large blocks): the starting point taken, one bookmark per collector made from it and
// each subscription opened after its bookmark; then all closed, so that each start is a process's
// first.
void BM_EventLogStartWithALongLog(benchmark::State& state) {
    constexpr int kCollectors = 200;
    const fs::path folder =
        fs::temp_directory_path() / ("zelko-event-log-start-bench-" + std::to_string(getpid()));
    ::setenv("ZELKO_SYSTEM_ROOT", (folder / "root").c_str(), 1);
    const fs::path system = folder / "root" / "EventLog" / "System";
    fs::create_directories(system);
    {
        std::string block;
        while (block.size() < (1 << 20)) block += "{\"event_id\":7}\n";
        std::ofstream segment(system / "00000000000000000001.log", std::ios::binary);
        for (int64_t i = 0; i < state.range(0); ++i) segment << block;
    }
    namespace platform = zelko::platform;
    const auto text_of = [](platform::EvtHandle bookmark) {
        uint32_t used = 0, count = 0;
        platform::EvtRender(nullptr, bookmark, platform::kEvtRenderBookmark, 0, nullptr, &used, &count);
        std::u16string text(used / 2, u'\0');
        platform::EvtRender(nullptr, bookmark, platform::kEvtRenderBookmark, used, text.data(), &used,
                            &count);
        return text;
    };
    std::vector<std::unique_ptr<WindowsEventSubscription>> subscriptions;
    for (int i = 0; i < kCollectors; ++i) {
        subscriptions.push_back(std::make_unique<WindowsEventSubscription>(u"System", 1000 + i, 0, nullptr,
                                                                           [](void*, WindowsEvent) {}));
    }
    for (auto _ : state) {
        platform::EvtHandle origin = platform::EvtCreateBookmark(nullptr);
        const std::u16string text = text_of(origin);
        std::vector<platform::EvtHandle> bookmarks;
        for (auto& subscription : subscriptions) {
            bookmarks.push_back(platform::EvtCreateBookmark(text.c_str()));
            auto& p = subscription->pimpl();
            p.handle = platform::EvtSubscribe(
                nullptr, nullptr, p.channel.c_str(), p.query.c_str(), bookmarks.back(), subscription.get(),
                &Win32SubscriptionCallback, platform::kEvtSubscribeStartAfterBookmark);
            if (p.handle == nullptr) state.SkipWithError("a subscription could not be made");
        }
        platform::EvtClose(origin);
        state.PauseTiming();
        for (auto& subscription : subscriptions) {
            platform::EvtClose(subscription->pimpl().handle);
            subscription->pimpl().handle = nullptr;
        }
        for (const auto bookmark : bookmarks) platform::EvtClose(bookmark);
        state.ResumeTiming();
    }
    subscriptions.clear();
    fs::remove_all(folder);
}
BENCHMARK(BM_EventLogStartWithALongLog)
    ->Arg(0)
    ->Arg(64)
    ->Arg(1024)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A burst: state.range(0) entries written into System as fast as one writer goes while 200
// subscriptions are open on it, one of them for the burst's event id, as the service's collectors
// are. Entries handed on per second, from the first write to the last entry taken, and the entries
// lost or handed on twice, both of which must be 0.
struct BurstCount {
    static uint32_t Ignore(zelko::platform::EvtSubscribeNotifyAction, void*, zelko::platform::EvtHandle) {
        return 0;
    }
    std::mutex lock;
    std::condition_variable changed;
    std::set<uint64_t> records;
    size_t delivered = 0;

    static uint32_t Callback(zelko::platform::EvtSubscribeNotifyAction action, void* context,
                             zelko::platform::EvtHandle event) {
        namespace platform = zelko::platform;
        if (action != platform::EvtSubscribeActionDeliver) return 0;
        auto* self = static_cast<BurstCount*>(context);
        static const char16_t* const kPaths[] = {u"Event/System/EventRecordID"};
        thread_local platform::EvtHandle render =
            platform::EvtCreateRenderContext(1, kPaths, platform::kEvtRenderContextValues);
        platform::EvtVariant value{};
        uint32_t used = 0, count = 0;
        platform::EvtRender(render, event, platform::kEvtRenderEventValues, sizeof(value), &value, &used,
                            &count);
        std::lock_guard guard(self->lock);
        ++self->delivered;
        self->records.insert(value.UInt64Val);
        self->changed.notify_all();
        return 0;
    }
};

void BM_EventLogBurst(benchmark::State& state) {
    namespace platform = zelko::platform;
    constexpr int kSubscriptions = 200;
    const fs::path folder =
        fs::temp_directory_path() / ("zelko-event-log-burst-bench-" + std::to_string(getpid()));
    ::setenv("ZELKO_SYSTEM_ROOT", (folder / "root").c_str(), 1);
    const size_t burst = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(folder);
        fs::create_directories(folder / "root" / "EventLog" / "System");
        BurstCount counted;
        std::vector<platform::EvtHandle> handles;
        for (int i = 0; i < kSubscriptions; ++i) {
            const std::u16string query =
                u"*[System[(EventID=" + std::u16string(i == 0 ? u"506" : u"1") + u")]]";
            handles.push_back(platform::EvtSubscribe(
                nullptr, nullptr, u"System", query.c_str(), nullptr, i == 0 ? &counted : nullptr,
                i == 0 ? &BurstCount::Callback : &BurstCount::Ignore, platform::kEvtSubscribeToFutureEvents));
            if (handles.back() == nullptr) state.SkipWithError("a subscription could not be made");
        }
        state.ResumeTiming();
        for (size_t i = 0; i < burst; ++i) platform::WriteEventLogEntry(u"System", kEventId);
        {
            // Until every entry is taken, or none more is for a while.
            std::unique_lock guard(counted.lock);
            size_t seen = 0;
            while (counted.records.size() < burst &&
                   (counted.changed.wait_for(guard, std::chrono::seconds(5)) != std::cv_status::timeout ||
                    counted.records.size() != seen)) {
                seen = counted.records.size();
            }
        }
        state.PauseTiming();
        for (const auto handle : handles) platform::EvtClose(handle);
        std::lock_guard guard(counted.lock);
        state.counters["lost"] = static_cast<double>(burst - counted.records.size());
        state.counters["twice"] = static_cast<double>(counted.delivered - counted.records.size());
        state.ResumeTiming();
    }
    state.counters["entries/s"] =
        benchmark::Counter(static_cast<double>(burst * state.iterations()), benchmark::Counter::kIsRate);
    fs::remove_all(folder);
}
BENCHMARK(BM_EventLogBurst)->Arg(100'000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// The stop and the start with the memory: state.range(0) channels of state.range(1) records each
// handed on and made safe, then the last subscription closed (the stop writes what is remembered) and
// the log started again with a bookmark and one subscription per channel, as the service starts (the
// start reads it). Milliseconds of each, and the memory's size.
void BM_EventLogMemoryStopAndStart(benchmark::State& state) {
    namespace platform = zelko::platform;
    const fs::path folder =
        fs::temp_directory_path() / ("zelko-event-log-memory-bench-" + std::to_string(getpid()));
    ::setenv("ZELKO_SYSTEM_ROOT", (folder / "root").c_str(), 1);
    const fs::path memory = folder / "memory" / "event-log-taken.json";
    const auto channels = static_cast<int>(state.range(0));
    const auto entries = static_cast<size_t>(state.range(1));
    using Clock = std::chrono::steady_clock;
    const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(folder);
        platform::SetEventLogTakenFile(memory);
        std::vector<std::u16string> names;
        for (int c = 0; c < channels; ++c) names.push_back(u"Channel" + std::u16string(1, u'A' + c));
        BurstCount counted;
        std::vector<platform::EvtHandle> handles;
        for (const auto& name : names) {
            handles.push_back(platform::EvtSubscribe(nullptr, nullptr, name.c_str(), u"*", nullptr, &counted,
                                                     &BurstCount::Callback,
                                                     platform::kEvtSubscribeToFutureEvents));
            if (handles.back() == nullptr) state.SkipWithError("a subscription could not be made");
        }
        for (size_t i = 0; i < entries; ++i) {
            for (const auto& name : names) platform::WriteEventLogEntry(name, kEventId);
        }
        {
            std::unique_lock guard(counted.lock);
            counted.changed.wait_for(guard, std::chrono::minutes(5),
                                     [&] { return counted.delivered >= entries * names.size(); });
        }
        // Each channel's first log: none is cleared meanwhile.
        for (const auto& name : names) {
            const auto id = folder / "root" / "EventLog" / std::filesystem::path(name) / "log-id";
            std::string log;
            std::getline(std::ifstream(id), log);
            for (size_t record = 1; record <= entries; ++record) platform::EventLogRecordSafe(name, log, record);
        }
        state.ResumeTiming();
        auto began = Clock::now();
        for (const auto handle : handles) platform::EvtClose(handle);
        state.counters["stop_ms"] = ms(Clock::now() - began);
        std::error_code ec;
        state.counters["memory_MB"] = static_cast<double>(fs::file_size(memory, ec)) / 1e6;
        began = Clock::now();
        platform::EvtHandle bookmark = platform::EvtCreateBookmark(nullptr);
        handles.clear();
        for (const auto& name : names) {
            handles.push_back(platform::EvtSubscribe(nullptr, nullptr, name.c_str(), u"*", bookmark, &counted,
                                                     &BurstCount::Callback,
                                                     platform::kEvtSubscribeStartAfterBookmark));
        }
        state.counters["start_ms"] = ms(Clock::now() - began);
        state.PauseTiming();
        platform::EvtClose(bookmark);
        bookmark = nullptr;
        {
            // None of what the first start handed on comes again (this wait is not timed).
            std::unique_lock guard(counted.lock);
            const size_t before = entries * names.size();
            counted.changed.wait_for(guard, std::chrono::seconds(3),
                                     [&] { return counted.delivered > before; });
            state.counters["handed_again"] = static_cast<double>(counted.delivered - before);
        }
        for (const auto handle : handles) platform::EvtClose(handle);
        platform::SetEventLogTakenFile({});
        state.ResumeTiming();
    }
    fs::remove_all(folder);
}
BENCHMARK(BM_EventLogMemoryStopAndStart)
    ->Args({20, 30'000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

namespace {

size_t OpenDescriptors() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// A record's write into System, which already holds state.range(0) records (segments of 1 MiB, the
// oldest gone past 64 MiB): the cost is the same whatever the channel holds.
void BM_EventLogWrite(benchmark::State& state) {
    namespace platform = zelko::platform;
    const fs::path folder = fs::temp_directory_path() / ("zelko-event-log-write-bench-" + std::to_string(getpid()));
    ::setenv("ZELKO_SYSTEM_ROOT", (folder / "root").c_str(), 1);
    for (int64_t i = 0; i < state.range(0); ++i) platform::WriteEventLogEntry(u"System", kEventId);
    for (auto _ : state) platform::WriteEventLogEntry(u"System", kEventId);
    fs::remove_all(folder);
}
BENCHMARK(BM_EventLogWrite)->Arg(0)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);

// A start over state.range(0) channels with a record each that a shell appended, nobody following
// them: a bookmark made with no text (a place only in the channels the log knows) and one subscription
// after it on one of them.
// Milliseconds, the descriptors it holds (flat in the channels nobody follows) and the files the
// starts made in those channels (none).
void BM_EventLogStartOverChannels(benchmark::State& state) {
    namespace platform = zelko::platform;
    const fs::path folder =
        fs::temp_directory_path() / ("zelko-event-log-channels-bench-" + std::to_string(getpid()));
    ::setenv("ZELKO_SYSTEM_ROOT", (folder / "root").c_str(), 1);
    const fs::path log = folder / "root" / "EventLog";
    for (int64_t i = 0; i < state.range(0); ++i) {
        const fs::path channel = log / ("Provider-" + std::to_string(i)) / "Operational";
        fs::create_directories(channel);
        std::ofstream(channel / "00000000000000000001.log") << "{\"event_id\": 506}\n";
    }
    platform::WriteEventLogEntry(u"System", kEventId);
    const auto files = [&] {
        size_t count = 0;
        for (const auto& item : fs::recursive_directory_iterator(log)) count += item.is_regular_file() ? 1 : 0;
        return count;
    };
    const size_t files_before = files();
    BurstCount counted;
    const size_t before = OpenDescriptors();
    size_t held = 0;
    for (auto _ : state) {
        platform::EvtHandle bookmark = platform::EvtCreateBookmark(nullptr);
        platform::EvtHandle handle =
            platform::EvtSubscribe(nullptr, nullptr, u"System", u"*", bookmark, &counted, &BurstCount::Callback,
                                   platform::kEvtSubscribeStartAfterBookmark);
        if (handle == nullptr) state.SkipWithError("a subscription could not be made");
        state.PauseTiming();
        platform::WriteEventLogEntry(u"System", kEventId);
        {
            std::unique_lock guard(counted.lock);
            const size_t seen = counted.delivered;
            counted.changed.wait_for(guard, std::chrono::seconds(10), [&] { return counted.delivered > seen; });
        }
        held = OpenDescriptors() - before;
        platform::EvtClose(handle);
        platform::EvtClose(bookmark);
        state.ResumeTiming();
    }
    state.counters["descriptors"] = static_cast<double>(held);
    // System's own files are there from the first write.
    state.counters["files_made"] = static_cast<double>(files() - files_before);
    fs::remove_all(folder);
}
BENCHMARK(BM_EventLogStartOverChannels)->Arg(0)->Arg(5'000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
