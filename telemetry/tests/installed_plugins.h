/*
 * Installs copies of one test collector library under several names in a scratch tree, either for
 * the plug-in executor or as in-memory plug-ins, and builds a plug-in manager and a fake
 * connectivity with consent given over them. A test first calls InstallPlugins, then writes a
 * configuration under its root (SaveHangerConfig), then builds a module with MakeModule whose done
 * and failed callbacks feed an Outcomes. Executors and WaitUntil let the test poll state that
 * sends no signal when it changes, such as the executor processes still running.
 */
#pragma once

// The test collector plug-in installed under several names, for the executor or inside this
// process, with a manager and a consenting connectivity over them.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "outside/plugin_manager/plugin_manager.h"
#include "telemetry/tests/collector_test_support.h"
#include "telemetry/tests/telemetry_module_fixture.h"
#include "testing/fake_connectivity.h"

namespace zelko::plenar::agent::test {

// `ready` is the fifo the plug-in's hanging mode signals on.
struct InstalledPlugins {
    std::filesystem::path root;
    std::filesystem::path ready;
    std::shared_ptr<plugin::PluginManager> manager;
    std::shared_ptr<zelko::testing::FakeConnectivity> connectivity;
};

inline InstalledPlugins InstallPlugins(const std::filesystem::path& scratch, bool inProcess,
                                       std::vector<std::string> names) {
    namespace fs = std::filesystem;
    InstalledPlugins installed;
    // Separate roots for the two kinds keep an in-process and an executor install apart in one
    // scratch directory.
    installed.root = scratch / (inProcess ? "inside" : "outside");
    const fs::path collectors = installed.root / "collectors";
    const fs::path inMemory = installed.root / "inmem";
    for (const auto& name : names) {
        // The layout is <dir>/<name>/1.0.0/<name>.so, so for name "a" outside the process:
        // scratch/outside/collectors/a/1.0.0/a.so. copy_file throws if the target exists, so a
        // name given twice throws.
        const fs::path library = (inProcess ? inMemory : collectors) / name / "1.0.0" / (name + ".so");
        fs::create_directories(library.parent_path());
        fs::copy_file(ZELKO_COLLECTOR_TEST_PLUGIN, library);
    }
    // Created even for an in-process install, because the manager is always given this directory.
    fs::create_directories(collectors);
    installed.ready = installed.root / "ready";
    // mkfifo fails if the path already exists; EXPECT_EQ records that failure but lets the test go
    // on.
    EXPECT_EQ(::mkfifo(installed.ready.c_str(), 0600), 0);
    installed.manager =
        std::make_shared<plugin::PluginManager>(collectors.c_str(), "info", ZELKO_PLUGIN_EXECUTOR,
                                                plugin::ValidatorSettings{scratch / "no-key.pem", true});
    if (inProcess) installed.manager->InitializeInMemoryPlugins(inMemory.c_str());
    installed.connectivity = std::make_shared<zelko::testing::FakeConnectivity>();
    installed.connectivity->SetConsent(true);
    return installed;
}

// One collector, "hanger", on event 230/20: it hangs until `release` exists and journals each run in
// `runs`. Returns the telemetry configuration file written under the installation.
inline std::filesystem::path SaveHangerConfig(const InstalledPlugins& installed,
                                              const std::filesystem::path& release,
                                              const std::filesystem::path& runs) {
    const std::filesystem::path config = installed.root / kTelemetryConfigFileName;
    Utils::SaveJsonFile(config, {{"collectors",
                                  {{{"name", "hanger"},
                                    {"version", ">=1.0.0"},
                                    {"configuration",
                                     {{"mode", "hang"},
                                      {"ready", installed.ready},
                                      {"until", release},
                                      {"journal", runs},
                                      {"gun", kGun}}},
                                    {"events", {{{"dwControl", 230}, {"dwEventType", 20}}}}}}}});
    return config;
}

// The plug-in executors this process started that still run.
inline size_t Executors() {
    namespace fs = std::filesystem;
    size_t count = 0;
    std::error_code ec;
    // With the error_code form, a /proc that cannot be read gives an empty loop and a count of 0,
    // not a throw.
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        std::error_code link;
        // A link that cannot be read, such as that of a process already gone, yields an empty
        // path, which never equals the executor's, so that entry is skipped.
        if (fs::read_symlink(entry.path() / "exe", link) != fs::path(ZELKO_PLUGIN_EXECUTOR)) continue;
        std::ifstream status(entry.path() / "status");
        for (std::string line; std::getline(status, line);) {
            // Only an exact "PPid:\t<our pid>" line counts, so only direct children of this
            // process are counted.
            if (line == "PPid:\t" + std::to_string(::getpid())) ++count;
        }
    }
    return count;
}

// Polls: what is watched (another process, a count) tells no one when it changes.
inline bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the deadline, so one already true returns true at once; after
    // that it is polled every 5 ms.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The module's outcomes as "done <code>/<type>" or "failed <code>/<type>: <error>", in order.
struct Outcomes {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> seen;

    void Add(std::string text) {
        std::lock_guard guard(lock);
        seen.push_back(std::move(text));
        // Notified while the lock is held, so a WaitFor woken here sees the new size.
        changed.notify_all();
    }
    bool WaitFor(size_t count, std::chrono::seconds limit = std::chrono::seconds(10)) {
        std::unique_lock guard(lock);
        // Counts are cumulative: after three outcomes, WaitFor(2) returns true at once; it returns
        // false if the limit passes first.
        return changed.wait_for(guard, limit, [&] { return seen.size() >= count; });
    }
    std::vector<std::string> Seen() {
        std::lock_guard guard(lock);
        // Returned by copy, so the caller reads it without holding the lock while callbacks keep
        // adding.
        return seen;
    }
};

// A module over the installed plug-ins (or `manager`, when given) that tells `outcomes` each outcome.
inline std::unique_ptr<TelemetryModule> MakeModule(const std::filesystem::path& config,
                                                   const InstalledPlugins& installed, Outcomes& outcomes,
                                                   std::shared_ptr<plugin::IPluginManager> manager = nullptr,
                                                   std::function<void()> onPluginStart = nullptr,
                                                   std::function<void()> onPluginFinish = nullptr) {
    // For dwControl 230 and dwEventType 20 this gives "230/20".
    const auto name = [](const TelemetryEvent& item) {
        return std::to_string(item.Type.dwControl) + "/" + std::to_string(item.Type.dwEventType);
    };
    // Both callbacks keep a reference to `outcomes`, so it must outlive the returned module.
    return std::make_unique<TelemetryModule>(
        config, installed.connectivity, manager ? manager : installed.manager,
        [&outcomes, name](TelemetryEvent item) { outcomes.Add("done " + name(item)); },
        [&outcomes, name](Error error, TelemetryEvent item) {
            outcomes.Add("failed " + name(item) + ": " + error.what());
        },
        std::move(onPluginStart), std::move(onPluginFinish), nullptr, nullptr, true, false);
}

}  // namespace zelko::plenar::agent::test
