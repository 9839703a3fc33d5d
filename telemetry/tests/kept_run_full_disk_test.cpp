// A run kept on disk that cannot be postponed anew, the disk being full: its record stays until what
// replaces it is written, and the failure says so.

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/full_disk.h"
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

}  // namespace
}  // namespace zelko::plenar::agent::test
