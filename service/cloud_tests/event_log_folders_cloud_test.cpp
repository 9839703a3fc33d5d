// The service program's event-log subscriptions over many channels: hundreds of channel logs under the
// service manager's usual limit of open files cost the agent nothing while nobody follows them. Each
// record the agent takes reaches the cloud once.

#include <sys/resource.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/event_log.h"
#include "service/cloud_tests/agent_sandbox.h"

namespace zelko::plenar::agent::test {
namespace {

class EventLogFoldersCloudTest : public AgentSandboxTest {
  protected:
    Row SandboxRow() const override {
        return {"EventLog", Hold::kNothing, nullptr, "Service state changed to Processing",
                "Service state changed to Processing"};
    }

    fs::path EventLog() const { return root() / "EventLog"; }

    // What the agent's open descriptors are open on (deleted ones end in " (deleted)").
    std::vector<std::string> Descriptors() const {
        std::vector<std::string> open;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec))
            open.push_back(fs::read_symlink(entry.path(), ec).string());
        return open;
    }
    // Every entry taken arrived once, and the agent took `taken`, counted after its stop.
    void ExpectTakenOnce(size_t taken, const std::function<size_t()>& taken_now) {
        EXPECT_TRUE(WaitUntil([&] { return taken_now() >= taken; }, 10s)) << ReadText(Log());
        EXPECT_EQ(WaitForArrived(taken).size(), taken) << ReadText(Log());
        EXPECT_LT(Stop(StopBy::kControl), kStopBound) << ReadText(Log());
        EXPECT_EQ(taken_now(), taken) << ReadText(Log());
        size_t total = 0;
        EXPECT_EQ(WaitForArrived(taken, &total).size(), taken) << ReadText(Log());
        EXPECT_EQ(total, taken) << ReadText(Log());
    }
    void ExpectTakenOnce(size_t taken) {
        ExpectTakenOnce(taken, [&] { return Taken(); });
    }
};

// 4 700 channel logs, each an Operational channel with a record, under a limit of 1 024 open files: the
// agent reaches Processing and listens, its descriptors do not grow with 300 channels more, and an
// entry raised then arrives once.
TEST_F(EventLogFoldersCloudTest, ManyChannelFoldersUnderALowOpenFileLimit) {
    const auto make = [&](int from, int to) {
        for (int i = from; i < to; ++i) {
            const std::string channel = "Provider-" + std::to_string(i) + "/Operational";
            ASSERT_TRUE(platform::WriteEventLogEntry(std::u16string(channel.begin(), channel.end()), 7));
        }
    };
    make(0, 4700);
    Start();
    const rlimit limit{1024, 1024};
    ASSERT_EQ(::prlimit(pid_, RLIMIT_NOFILE, &limit, nullptr), 0);
    ASSERT_TRUE(WaitForLog("Service state changed to Processing")) << ReadText(Log());
    const size_t listening = RaiseUntilListening();
    ASSERT_GT(listening, 0u) << ReadText(Log());
    const size_t descriptors = Descriptors().size();
    EXPECT_LT(descriptors, 256u);
    make(4700, 5000);
    RaiseTaken(1);
    EXPECT_LE(Descriptors().size(), descriptors + 4);
    EXPECT_EQ(ReadText(Log()).find("limit of open files"), std::string::npos) << ReadText(Log());
    ExpectTakenOnce(listening + 1);
}

}  // namespace
}  // namespace zelko::plenar::agent::test
