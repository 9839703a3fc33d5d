#pragma once

// The test collector plug-in installed under several names, for the executor or inside this
// process, with a manager and a consenting connectivity over them.

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "outside/plugin_manager/plugin_manager.h"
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
    installed.root = scratch / (inProcess ? "inside" : "outside");
    const fs::path collectors = installed.root / "collectors";
    const fs::path inMemory = installed.root / "inmem";
    for (const auto& name : names) {
        const fs::path library = (inProcess ? inMemory : collectors) / name / "1.0.0" / (name + ".so");
        fs::create_directories(library.parent_path());
        fs::copy_file(ZELKO_COLLECTOR_TEST_PLUGIN, library);
    }
    fs::create_directories(collectors);
    installed.ready = installed.root / "ready";
    EXPECT_EQ(::mkfifo(installed.ready.c_str(), 0600), 0);
    installed.manager =
        std::make_shared<plugin::PluginManager>(collectors.c_str(), "info", ZELKO_PLUGIN_EXECUTOR,
                                                plugin::ValidatorSettings{scratch / "no-key.pem", true});
    if (inProcess) installed.manager->InitializeInMemoryPlugins(inMemory.c_str());
    installed.connectivity = std::make_shared<zelko::testing::FakeConnectivity>();
    installed.connectivity->SetConsent(true);
    return installed;
}

}  // namespace zelko::plenar::agent::test
