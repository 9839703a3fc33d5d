/*
 * These tests drive ModuleSet through a builder that records each step it is asked to do. They
 * check the order of the fifteen Build steps, and that a build which raises half-way still leaves
 * the set counted as built. They check that Release logs its stops in a fixed order, calls its
 * first hook eight times and its second once, moves to a new generation and clears Built. A last
 * test calls KeepQueuedWork while another thread keeps storing the telemetry module.
 */
#include "state_machine/module_set.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testing/log_capture.h"

namespace zelko::plenar::agent {
namespace {

// Records the steps in the order the set calls them; one step may raise.
class RecordingBuilder : public ModuleSet::Builder {
  public:
    // A name is pushed before Step can throw, so the step that raises is always the last entry.
    std::vector<std::string> steps;
    // A step whose name equals this one throws right after it is recorded.
    std::string raise_at;

    void InitHttpClient() override { Step("http"); }
    bool CheckSystemReadiness() override {
        Step("readiness");
        // Reporting the system as ready lets the first test see every step after readiness.
        return true;
    }
    void InitFeatureFinder() override { Step("features"); }
    void PrepareForModules() override { Step("prepare"); }
    void InitConsentBridge() override { Step("consent"); }
    void InitS3Client() override { Step("s3"); }
    void PrepareScheduler() override { Step("scheduler"); }
    void InitConnectivityModule() override { Step("connectivity"); }
    void InitRemoteConfigs() override { Step("remote-configs"); }
    void InitCorvaneEnrollment() override { Step("corvane"); }
    void InitCryptography() override { Step("cryptography"); }
    void InitPerformanceCollector() override { Step("performance"); }
    void InitTelemetry() override { Step("telemetry"); }
    void InitAcmModule() override { Step("acm"); }
    void InitVevEModule() override { Step("vev-e"); }

  private:
    void Step(const std::string& name) {
        steps.push_back(name);
        if (name == raise_at) throw std::runtime_error("cannot build " + name);
    }
};

TEST(ModuleSet, BuildsInTheSetUpOrderAndCountsAHalfBuiltSetAsBuilt) {
    ModuleSet modules;
    RecordingBuilder builder;
    modules.Build(builder);
    EXPECT_EQ(builder.steps,
              (std::vector<std::string>{"http", "readiness", "features", "prepare", "consent", "s3", "scheduler",
                                        "connectivity", "remote-configs", "corvane", "cryptography", "performance",
                                        "telemetry", "acm", "vev-e"}));
    EXPECT_TRUE(modules.Built());

    // A set-up that raises half-way still has modules to release.
    ModuleSet half;
    RecordingBuilder failing;
    // "connectivity" is the eighth step, so seven steps have built something before the throw.
    failing.raise_at = "connectivity";
    EXPECT_THROW(half.Build(failing), std::runtime_error);
    EXPECT_EQ(failing.steps.back(), "connectivity");
    EXPECT_TRUE(half.Built());
}

TEST(ModuleSet, ReleasesInTheStopOrderAndMovesToANewGeneration) {
    testing::LogCapture log;
    ModuleSet modules;
    RecordingBuilder builder;
    modules.Build(builder);
    const uint64_t generation = modules.Generation();

    int reports = 0;
    int drops = 0;
    // The first hook counts reports and the second counts drops; the third hook is left empty.
    modules.Release({[&] { ++reports; }, [&] { ++drops; }, {}});

    std::vector<std::string> info;
    for (const auto& [severity, text] : log.Lines()) {
        if (severity == logging::info) info.push_back(text);
    }
    EXPECT_EQ(info, (std::vector<std::string>{"corvane enrollment module stopped.",
                                              "performance collector module stopped.", "Pause and Stop ACM",
                                              "telemetry module stopped.", "Destroying remote config states.",
                                              "connectivity module stopped.", "consent bridge module stopped.",
                                              "http client stopped."}));
    // Every step reports stop pending but the remote configurations'.
    EXPECT_EQ(reports, 8);
    EXPECT_EQ(drops, 1);
    // A changed generation, together with Built going false, is what the next Build starts from.
    EXPECT_NE(modules.Generation(), generation);
    EXPECT_FALSE(modules.Built());

    // Released while rebuilding: no reports, and no hooks needed.
    modules.Release({});
    EXPECT_EQ(reports, 8);
}

// A stop that gives up on its teardown keeps the telemetry queue from the service's thread while the
// worker may still be setting the module (the thread sanitizer's check).
TEST(ModuleSet, KeepsTheQueueWhileTheWorkerSetsTheModule) {
    ModuleSet modules;
    std::atomic<bool> keeping{true};
    // The worker stores an empty module through std::atomic_store in a tight loop, so the 2000
    // calls below overlap those stores.
    std::thread worker([&] {
        while (keeping.load()) std::atomic_store(&modules.telemetry_module, std::shared_ptr<TelemetryModule>());
    });
    for (int i = 0; i < 2000; ++i) {
        // The second argument is zero, and the call still answers true each time, with the module
        // set or being reset.
        EXPECT_TRUE(modules.KeepQueuedWork(std::chrono::steady_clock::now(), 0));
    }
    keeping = false;
    worker.join();
}

}  // namespace
}  // namespace zelko::plenar::agent
