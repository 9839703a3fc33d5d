// The whole agent's open descriptors with 1, 100 and 1 000 folders under the event log (System, then
// channel folders each with an Operational folder), against a local cloud of its own: counted in
// /proc/<pid>/fd once the agent listens in Processing. Run by hand (scripts/build builds it; no test
// runs it):
//
//   build/bench/zelko_agent_folders_bench

#include <cstdio>
#include <string>

#include "service/cloud_tests/agent_sandbox.h"

namespace zelko::plenar::agent::test {
namespace {

class AgentFoldersBench : public AgentSandboxTest, public ::testing::WithParamInterface<int> {
  protected:
    Row SandboxRow() const override {
        return {"Folders", Hold::kNothing, nullptr, "Service state changed to Processing",
                "Service state changed to Processing"};
    }

    size_t Descriptors() const {
        size_t count = 0;
        std::error_code ec;
        for (fs::directory_iterator it("/proc/" + std::to_string(pid_) + "/fd", ec), end; !ec && it != end;
             it.increment(ec))
            ++count;
        return count;
    }
};

TEST_P(AgentFoldersBench, DescriptorsOnceListening) {
    const int folders = GetParam();
    fs::create_directories(root() / "EventLog" / "System");
    for (int i = 1; i + 1 < folders; i += 2)
        fs::create_directories(root() / "EventLog" / ("Provider-" + std::to_string(i)) / "Operational");
    if (folders % 2 == 0) fs::create_directories(root() / "EventLog" / "Last");
    ASSERT_NO_FATAL_FAILURE(StartListening());
    const size_t listening = Descriptors();
    RaiseTaken(10);
    std::printf("FOLDERS folders under the log=%d: descriptors listening=%zu, after 10 entries=%zu\n",
                folders, listening, Descriptors());
    Stop(StopBy::kControl);
}

INSTANTIATE_TEST_SUITE_P(Folders, AgentFoldersBench, ::testing::Values(1, 100, 1000));

}  // namespace
}  // namespace zelko::plenar::agent::test
