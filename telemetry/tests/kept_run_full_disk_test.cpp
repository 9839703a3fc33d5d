// A run kept on disk that cannot be postponed anew, the disk being full: its record stays until what
// replaces it is written, and the failure says so.

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/full_disk.h"
#include "telemetry/resend_record.h"
#include "telemetry/system_status_checker.h"
#include "telemetry/tests/telemetry_module_fixture.h"
#include "testing/log_capture.h"

namespace zelko::plenar::agent::test {
namespace {

namespace fs = std::filesystem;
using Kept = std::pair<std::string, std::string>;

// A run on disk, held by a suspend or postponed by a gate, meets each gate with its folder full at
// the resume or the replay: nothing is removed, the failure is logged and no save is claimed; the
// record then goes as any postponed run.
TEST_F(TelemetryModuleTest, AKeptRunKeepsItsRecordWhenItsNextCannotBeWrittenAtAnyGate) {
    struct Row {
        const char* gate;
        bool cpu;
        bool game;
        bool spread;  // the spreading interval postpones it ("time")
        const char* kept;  // "suspend": held, then resumed (252); else postponed, then replayed (216)
    };
    // The plug-in runs, without the stops the suspend asks for.
    const auto pluginRuns = [this] {
        std::vector<std::string> runs;
        for (auto& run : Runs()) {
            if (!run.starts_with("stop:")) runs.push_back(std::move(run));
        }
        return runs;
    };
    const json daily = {{{"dwControl", 230}, {"dwEventType", 20}}};
    Utils::SaveJsonFile(scratch() / kSystemStatusConfigFileName, json::object());
    for (const Row row : {Row{"cpu", true, false, false, "suspend"}, Row{"game", false, true, false, "suspend"},
                          Row{"time", false, false, true, "suspend"}, Row{"cpu", true, false, false, "cpu"},
                          Row{"game", false, true, false, "game"}}) {
        SCOPED_TRACE(std::string(row.gate) + " " + row.kept);
        fs::remove_all(PostponedFolder());
        journal.runs.clear();
        auto checker = std::make_shared<BusyChecker>(scratch() / kSystemStatusConfigFileName);
        json config = {{"collectors", {Entry("a", daily)}}};
        if (row.spread) config["spread_collectors"] = true;
        auto module = Make(config, checker);
        const bool held = std::string(row.kept) == "suspend";
        checker->cpu = row.cpu && !held;
        checker->game = row.game && !held;
        if (held) module->Process(Event(251, 0));
        module->Process(Event(230, 20));
        if (!held) Drain(*module);
        ASSERT_EQ(TelemetryModule::PostponedRuns(), std::vector<Kept>{Kept("a", row.kept)});

        checker->cpu = row.cpu;
        checker->game = row.game;
        {
            zelko::testing::LogCapture log;
            const platform::ScopedFullDisk full(PostponedFolder());
            module->Process(Event(held ? 252 : 216, 0));
            Drain(*module);
            EXPECT_EQ(TelemetryModule::PostponedRuns(), std::vector<Kept>{Kept("a", row.kept)});
            EXPECT_TRUE(log.Contains(logging::error, "File could not be written"));
            EXPECT_TRUE(log.Contains(logging::warning, "SavePostponed failed for plugin a"));
            EXPECT_FALSE(log.Contains(logging::info, "Postponed data saved"));
        }
        EXPECT_TRUE(pluginRuns().empty());

        // With room and open gates, the next pass takes the record left and runs it once.
        checker->cpu = false;
        checker->game = false;
        module->Process(Event(216, 0));
        Drain(*module);
        EXPECT_EQ(pluginRuns(), std::vector<std::string>{"a:230"});
        EXPECT_TRUE(TelemetryModule::PostponedRuns().empty());
        module.reset();
    }
}

// A plug-in that uploads one element.
struct UploadingManager : NullPluginManager {
    plugin::DynamicBufferResult ExecutePlugin(const char*, const char*, const char*&,
                                              const plugin::PluginExecutionPolicy&, plugin::IPluginExecutor*,
                                              plugin::IValidator*) override {
        const std::string output = json{{"upload", {{{"gun", "g"}, {"data", {{"k", 1}}}}}}}.dump();
        std::vector<char> bytes(output.begin(), output.end());
        bytes.push_back('\0');
        return plugin::DynamicBufferResult(std::move(bytes));
    }
    Error GetPluginDescription(const char* name, const char*, plugin::PluginDescriptionResult& result,
                               plugin::IValidator*) override {
        result.isLoaded = true;
        result.isSignatureValid = true;
        result.name = name;
        result.version = "1.0.0";
        return {};
    }
};

// A postponed run replayed while the cloud refuses it: its record goes once the run is kept for
// resend, and stays when the resend folder is full as well.
TEST_F(TelemetryModuleTest, AReplayedRunKeepsItsRecordWhenItCanBeNeitherSentNorKeptForResend) {
    auto connectivity = std::make_shared<zelko::testing::FakeConnectivity>();
    connectivity->SetConsent(true);
    shared::iot::IoTResult refused;
    refused.httpCode = 500;
    connectivity->SetPubByHttpResult(refused);
    auto manager = std::make_shared<UploadingManager>();
    auto crypto = std::make_shared<crypto::Cryptography>("SNR0001");
    Utils::SaveJsonFile(scratch() / kSystemStatusConfigFileName, json::object());
    auto checker = std::make_shared<BusyChecker>(scratch() / kSystemStatusConfigFileName);
    const auto config = scratch() / kTelemetryConfigFileName;
    Utils::SaveJsonFile(config, {{"collectors", {Entry("a", {{{"dwControl", 230}, {"dwEventType", 20}}})}}});
    TelemetryModule::Environment env;
    env.makeCollector = [&](const json& entry) {
        return std::make_shared<Collector>(entry, connectivity, manager, nullptr, nullptr, crypto, true);
    };
    env.makeCustomCollector = [&] {
        return std::make_shared<Collector>(connectivity, manager, nullptr, nullptr, crypto, true);
    };
    TelemetryModule module(
        config, connectivity, manager, [this](TelemetryEvent item) { journal.Callback("", item.Type.dwControl); },
        [this](Error error, TelemetryEvent item) { journal.Callback(error.what(), item.Type.dwControl); }, nullptr,
        nullptr, checker, crypto, true, false, env);
    const auto resendRecords = [] {
        size_t count = 0;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(ResendFolder(), ec)) count += entry.is_regular_file();
        return count;
    };
    checker->cpu = true;
    module.Process(Event(230, 20));
    Drain(module);
    ASSERT_EQ(TelemetryModule::PostponedRuns(), std::vector<Kept>{Kept("a", "cpu")});
    checker->cpu = false;
    {
        zelko::testing::LogCapture log;
        const platform::ScopedFullDisk full(ResendFolder());
        module.Process(Event(216, 0));
        Drain(module);
        EXPECT_EQ(TelemetryModule::PostponedRuns(), std::vector<Kept>{Kept("a", "cpu")});
        EXPECT_TRUE(log.Contains(logging::warning, "Collector SaveJsonFile failed with exception for plugin a"));
        EXPECT_TRUE(log.Contains(logging::warning, "stays for a later pass"));
    }
    EXPECT_EQ(resendRecords(), 0u);
    EXPECT_EQ(connectivity->PublishCalls(), 1);

    // With room, the refused run is kept for resend and its record goes.
    module.Process(Event(216, 0));
    Drain(module);
    EXPECT_TRUE(TelemetryModule::PostponedRuns().empty());
    EXPECT_EQ(resendRecords(), 1u);
    EXPECT_EQ(connectivity->PublishCalls(), 2);
}

}  // namespace
}  // namespace zelko::plenar::agent::test
