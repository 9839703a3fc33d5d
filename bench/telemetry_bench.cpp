// The telemetry engine: events per second from TelemetryModule::Process through a test collector's
// run, filter, envelope and HTTP publish to an in-process local cloud; and the engine's idle cost,
// processor time per second of wall time with no events.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "bench/cloud_connectivity.h"
#include "cloud/local_cloud.h"
#include "foundation/utils.h"
#include "outside/iot/iot_device.h"
#include "outside/plugin_manager/plugin_manager.h"
#include "telemetry/telemetry_module.h"
#include "testing/fake_connectivity.h"
#include "testing/temp_system_root.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace zelko::plenar::agent;
using zelko::shared::error::Error;
using zelko::shared::iot::IoTResult;

// The gun that the test collector's configured answer uploads.
constexpr const char* kGun =
    "com.zelko.cdm.domain.telemetry.type.eventDetail.category.DeviceBkcStatus.version.1";

using zelko::bench::CloudConnectivity;

// One module and one local cloud, shared by the event benchmarks for the whole process. lock
// guards done and failed, and changed wakes WaitFor when either moves.
struct Engine {
    fs::path folder;
    std::unique_ptr<zelko::cloud::LocalCloud> cloud;
    std::unique_ptr<TelemetryModule> module;
    std::mutex lock;
    std::condition_variable changed;
    // Runs finished so far, successful or failed; never reset between benchmark runs.
    size_t done = 0;
    // Runs reported through the error callback.
    size_t failed = 0;

    Engine() {
        // The process id in the folder's name keeps two bench processes on one machine apart.
        folder = fs::temp_directory_path() / ("zelko-telemetry-bench-" + std::to_string(getpid()));
        zelko::cloud::LocalCloud::Settings settings;
        settings.folder = folder / "cloud";
        cloud = std::make_unique<zelko::cloud::LocalCloud>(settings);
        cloud->Start();
        const auto issued = cloud->Ca().IssueDevice("bench-thing");
        auto info = std::make_unique<zelko::shared::iot::IotInfo>(
            "local", "tenant", "127.0.0.1:" + std::to_string(cloud->MqttPort()), "bench-thing",
            issued.certificate, issued.privateKey, "", "", cloud->Ca().CertificatePem(), "credentials",
            "127.0.0.1:" + std::to_string(cloud->HttpsPort()), "/role-aliases/bench/credentials");

        // The test plug-in is copied in as uploader 1.0.0, in the inmem layout that
        // InitializeInMemoryPlugins is given below; the config's ">=1.0.0" selects it.
        const auto library = folder / "inmem" / "uploader" / "1.0.0" / "uploader.so";
        fs::create_directories(library.parent_path());
        fs::copy_file(ZELKO_COLLECTOR_TEST_PLUGIN, library, fs::copy_options::overwrite_existing);
        auto manager = std::make_shared<zelko::shared::plugin::PluginManager>(
            (folder / "collectors").c_str(), "error", ZELKO_PLUGIN_EXECUTOR,
            zelko::shared::plugin::ValidatorSettings{folder / "no-key.pem", true});
        manager->InitializeInMemoryPlugins((folder / "inmem").c_str());

        // One collector, uploader, subscribed to dwControl 222. Its configuration gives the
        // plug-in's answer: one upload of kGun with battery 97.
        const json config = {
            {"collectors",
             {{{"name", "uploader"},
               {"version", ">=1.0.0"},
               {"configuration", {{"answer", {{"upload", {{{"gun", kGun}, {"data", {{"battery", 97}}}}}}}}}},
               {"events", {{{"dwControl", 222}}}}}}}};
        Utils::SaveJsonFile(folder / "telemetry-module-config.json", config);
        // Both callbacks go through Count, so WaitFor wakes after a failed run as well as after a
        // successful one.
        module = std::make_unique<TelemetryModule>(
            folder / "telemetry-module-config.json", std::make_shared<CloudConnectivity>(std::move(info)),
            manager, [this](TelemetryEvent) { Count(false); }, [this](Error, TelemetryEvent) { Count(true); },
            nullptr, nullptr, nullptr, std::make_shared<zelko::plenar::crypto::Cryptography>("SNR-BENCH"),
            true, false);
    }
    // The module is stopped while its cloud still runs; the cloud goes next, and the folder last.
    ~Engine() {
        module.reset();
        cloud.reset();
        fs::remove_all(folder);
    }
    void Count(bool error) {
        std::lock_guard guard(lock);
        ++done;
        // The bool adds 1 only for a failed run.
        failed += error;
        changed.notify_all();
    }
    void WaitFor(size_t count) {
        std::unique_lock guard(lock);
        // The predicate also returns at once when the count was reached before the wait began.
        changed.wait(guard, [&] { return done >= count; });
    }
};

Engine& Shared() {
    static Engine engine;
    return engine;
}

// 222 is never spread; without a status checker the gate lets every run through.
void BM_TelemetryEventToCloud(benchmark::State& state) {
    auto& engine = Shared();
    size_t target;
    {
        std::lock_guard guard(engine.lock);
        target = engine.done;
    }
    for (auto _ : state) {
        engine.module->Process(Event(222, 0));
        // One event at a time: each iteration is a whole round trip to the cloud.
        engine.WaitFor(++target);
    }
    // failed counts over every run of the process, not only this one.
    if (engine.failed) state.SkipWithError("a collector run failed");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TelemetryEventToCloud)->UseRealTime();

// Processor time of every thread in the process, the local cloud's included.
double ProcessCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Processor time the idle engine (worker waiting, the collectors-key watch, the "-telemetry"
// scheduler) spends per second; the local cloud runs in the same process and is idle too.
void BM_TelemetryIdleCost(benchmark::State& state) {
    auto& engine = Shared();
    (void)engine;
    for (auto _ : state) {
        const double before = ProcessCpuSeconds();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        // Each iteration overwrites the counter, so the last second's figure is the one reported.
        state.counters["cpu_ms_per_s"] = (ProcessCpuSeconds() - before) * 1000.0;
    }
}
BENCHMARK(BM_TelemetryIdleCost)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// A plug-in manager for which every call returns an empty Error and no output; a description
// always reports the plug-in as loaded.
struct NoPlugins : zelko::shared::plugin::IPluginManager {
    using Result = zelko::shared::plugin::DynamicBufferResult;
    Result ExecutePlugin(const char*, const char*, const char*&, const zelko::shared::plugin::PluginExecutionPolicy&,
                         zelko::shared::plugin::IPluginExecutor*, zelko::shared::plugin::IValidator*) override {
        return {};
    }
    Error GetPluginDescription(const char*, const char*, zelko::shared::plugin::PluginDescriptionResult& result,
                               zelko::shared::plugin::IValidator*) override {
        result.isLoaded = true;
        return {};
    }
    Error GetError() const override { return {}; }
    Error TerminatePlugin(const char*, const char*) override { return {}; }
    Error StopPlugin(const char*, const char*, int64_t, zelko::shared::plugin::PluginTerminationState&) override {
        return {};
    }
    Error InitializeInMemoryPlugins(const char*) override { return {}; }
};

// A collector whose run takes 20 ms and sends nothing, as a busy plug-in: the flood outruns it.
class SlowCollector : public Collector {
  public:
    // The base is given the entry with its events emptied, and the first event key of the entry is
    // then added to events here, so the collector holds that one key.
    explicit SlowCollector(const json& entry)
        : Collector(Without(entry), nullptr, std::make_shared<NoPlugins>(), nullptr, nullptr, nullptr, true) {
        events.push_back(entry.at("events")[0].get<EventKey>());
    }
    static json Without(json entry) {
        entry["events"] = json::array();
        return entry;
    }
    // Sleeps 20 ms and returns an empty Error, sending nothing.
    Error Process(const TelemetryEvent&) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return {};
    }
    bool IsLoaded() override { return true; }
    bool IsHangingMoreThan(int32_t) override { return false; }
    void Stop(int64_t, bool) noexcept override {}
};

// The second field of statm is resident pages, multiplied by the page size; 5000 pages of 4096
// bytes give 20 480 000 bytes.
size_t ResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0;
    size_t resident = 0;
    // The first field, the total program size, is read only to reach the second.
    statm >> pages >> resident;
    return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// A flood of 100 000 event-log entries, each selecting one of state.range(0) collectors, into a worker
// that runs 20 ms each, then the stop as the service makes it (the queue and the run in hand kept at
// once, then the module's own stop): the time each event costs the flood's thread, the memory the
// flood adds, the stop's time and the runs on disk once it has ended.
void BM_TelemetryFloodAndStop(benchmark::State& state) {
    const int collectors = static_cast<int>(state.range(0));
    constexpr int kFlood = 100'000;
    // A fresh system root for each iteration, so each flood starts with no runs on disk; it is
    // destroyed untimed at the iteration's end.
    std::optional<zelko::testing::TempSystemRoot> holder;
    for (auto _ : state) {
        state.PauseTiming();
        holder.emplace();
        const auto& root = *holder;
        json entries = json::array();
        // Collector i answers dwControl 240 with dwEventType 1000 + i, so each event type selects
        // exactly one collector.
        for (int i = 0; i < collectors; ++i) {
            entries.push_back({{"name", "c" + std::to_string(i)},
                               {"version", ">=1.0.0"},
                               {"events", {{{"dwControl", 240}, {"dwEventType", 1000 + i}}}}});
        }
        const fs::path config = root.path() / "telemetry-module-config.json";
        Utils::SaveJsonFile(config, {{"collectors", entries}});
        TelemetryModule::Environment environment;
        // Every configured entry becomes a SlowCollector in place of a plug-in collector.
        environment.makeCollector = [](const json& entry) { return std::make_shared<SlowCollector>(entry); };
        auto module = std::make_unique<TelemetryModule>(
            config, std::make_shared<zelko::testing::FakeConnectivity>(), std::make_shared<NoPlugins>(), nullptr,
            nullptr, nullptr, nullptr, nullptr, nullptr, true, false, environment);
        // Measured while timing is paused, after the module is built, so flood_rss_mb holds only
        // what the flood adds.
        const size_t before = ResidentBytes();
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        const std::string entry = "<Event><System><EventID>1000</EventID></System></Event>";
        for (int i = 0; i < kFlood; ++i)
            module->Process(Event(240, 1000 + i % collectors, entry.c_str(), entry.size()));
        const auto flooded = std::chrono::steady_clock::now();
        const size_t after = ResidentBytes();
        // keep_ms covers KeepForStop alone; stop_ms runs from the flood's end through the module's
        // destruction, so it includes keep_ms.
        module->KeepForStop();
        const auto kept = std::chrono::steady_clock::now();
        module.reset();
        const auto stopped = std::chrono::steady_clock::now();
        state.PauseTiming();
        size_t onDisk = 0;
        // Counts every entry in the postponed folder, after the module has stopped.
        for ([[maybe_unused]] const auto& file : fs::directory_iterator(PostponedFolder())) ++onDisk;
        state.counters["flood_us_per_event"] =
            std::chrono::duration<double, std::micro>(flooded - start).count() / kFlood;
        // Decimal megabytes, taken as a difference of doubles, so a figure below zero shows
        // instead of wrapping.
        state.counters["flood_rss_mb"] = (static_cast<double>(after) - static_cast<double>(before)) / 1e6;
        state.counters["keep_ms"] = std::chrono::duration<double, std::milli>(kept - flooded).count();
        state.counters["stop_ms"] = std::chrono::duration<double, std::milli>(stopped - flooded).count();
        state.counters["runs_on_disk"] = static_cast<double>(onDisk);
        holder.reset();
        state.ResumeTiming();
    }
}
// One flood per case, with 1 collector and with 200, timed in wall time.
BENCHMARK(BM_TelemetryFloodAndStop)->Arg(1)->Arg(200)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
