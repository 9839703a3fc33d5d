// The plug-ins' tree replaced from above while the agent runs, as an operator upgrades it: copied aside
// with a new version, then renamed into place. The runs after it use the version of the tree now at
// the path, and so do they after a version is added to that tree; each entry reaches the cloud once.

#include <chrono>
#include <string>

#include "service/cloud_tests/agent_sandbox.h"

namespace zelko::plenar::agent::test {
namespace {

class PluginFolderCloudTest : public AgentSandboxTest {
  protected:
    Row SandboxRow() const override {
        return {"PluginFolder", Hold::kNothing, nullptr, "Service state changed to Processing",
                "Service state changed to Processing"};
    }

    fs::path Telemetry() const { return root() / "ProgramData/Zelko/Telemetry"; }

    static void AddVersion(const fs::path& tree, const std::string& version) {
        const fs::path folder = tree / "collectors" / kPlugin / version;
        fs::create_directories(folder);
        fs::copy_file(ZELKO_COLLECTOR_TEST_PLUGIN, folder / (std::string(kPlugin) + ".so"));
    }

    static std::string Ran(const std::string& version) {
        return std::string("ExecutePlugin starts for plugin ") + kPlugin + " version " + version;
    }

    // Entries one at a time until a run of the version shows, each waited for in the cloud: whether
    // it showed within the bound.
    bool RaiseUntilRun(const std::string& version, std::chrono::seconds bound) {
        const auto end = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < end) {
            const size_t sent = cloud_->Messages("$aws/rules/telemetry/").size();
            if (!platform::SendServiceRequest(kServiceName, "eventlog raise System 506")) return false;
            ++raised_;
            EXPECT_TRUE(
                WaitUntil([&] { return cloud_->Messages("$aws/rules/telemetry/").size() > sent; }, 10s))
                << ReadText(Log());
            if (Count(ReadText(Log()), Ran(version)) != 0) return true;
        }
        return false;
    }

    size_t raised_ = 0;
};

TEST_F(PluginFolderCloudTest, ATreeSwappedFromAboveRunsItsOwnVersionsWithinSeconds) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a wall-clock test of the whole agent";
#endif
    StartListeningByCloud();
    ASSERT_GT(Count(ReadText(Log()), Ran("1.0.0")), 0u) << ReadText(Log());
    // Entries raised while the agent began to listen may still be on their way.
    const size_t taken_before = Taken();

    const fs::path aside = Telemetry().string() + ".new";
    fs::copy(Telemetry(), aside, fs::copy_options::recursive);
    AddVersion(aside, "2.0.0");
    fs::rename(Telemetry(), Telemetry().string() + ".old");
    fs::rename(aside, Telemetry());
    EXPECT_TRUE(RaiseUntilRun("2.0.0", std::chrono::seconds(10))) << ReadText(Log());

    // A version added to the tree now in place is seen as one added before the swap would be; one
    // added to the tree moved away is not.
    AddVersion(Telemetry().string() + ".old", "4.0.0");
    AddVersion(Telemetry(), "3.0.0");
    EXPECT_TRUE(RaiseUntilRun("3.0.0", std::chrono::seconds(10))) << ReadText(Log());
    EXPECT_EQ(Count(ReadText(Log()), Ran("4.0.0")), 0u);

    Stop(StopBy::kSignal);
    // Every entry raised here was taken, and every entry taken reached the cloud once.
    EXPECT_GE(Taken() - taken_before, raised_);
    EXPECT_EQ(cloud_->Messages("$aws/rules/telemetry/").size(), Taken());
}

}  // namespace
}  // namespace zelko::plenar::agent::test
