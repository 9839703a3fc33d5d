// The whole agent against its own files and its own crashes: the log or the lock beside it cut or
// removed while entries flow costs no entry and no stop, a fault sent at any moment of a flood ends
// the process, and under a service manager's watchdog the agent's main loop tells it that it lives.

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <tuple>

#include "platform/event_log.h"
#include "service/cloud_tests/agent_sandbox.h"
#include "testing/notify_socket.h"

namespace zelko::plenar::agent::test {
namespace {

constexpr char kCrashed[] = "Unhandled Exception crashed the Agent";

class CrashCloudTest : public AgentSandboxTest {
  protected:
    Row SandboxRow() const override {
        return {"Crash", Hold::kNothing, nullptr, "Service state changed to Processing",
                "Service state changed to Processing"};
    }
    void SetUp() override {
        AgentSandboxTest::SetUp();
#if defined(__SANITIZE_THREAD__)
        GTEST_SKIP() << "a wall-clock test of the whole agent";
#endif
    }

    fs::path LockFile() const { return home_ / "zelko-plenar-agent-service.log.lock"; }

    // Starts the agent and waits until it takes entries; how many it took on the way.
    size_t StartTaking() {
        Start();
        EXPECT_TRUE(WaitForLog("Service state changed to Processing")) << ReadText(Log());
        return RaiseUntilListening();
    }
};

// ---- the log's own files cut or removed under the agent ----

struct FileDamage {
    const char* name;
    bool log;     // the log itself, else the lock file beside it
    bool remove;  // removed, else cut to nothing
};

class LogFilesCloudTest : public CrashCloudTest, public ::testing::WithParamInterface<FileDamage> {};

// The damage, then entries raised the README's way: each reaches the cloud once, the log at its name
// takes the agent's lines again, and a TERM still ends the agent within 3 s.
TEST_P(LogFilesCloudTest, CostsNoEntryAndNoStop) {
    const FileDamage damage = GetParam();
    const size_t taken = StartTaking();
    ASSERT_GT(taken, 0u) << ReadText(Log());
    ASSERT_TRUE(fs::exists(LockFile()));

    const fs::path file = damage.log ? Log() : LockFile();
    if (damage.remove) {
        fs::remove(file);
    } else {
        fs::resize_file(file, 0);
    }
    size_t raised = 0;
    for (; raised < 2; ++raised) ASSERT_TRUE(platform::SendServiceRequest(kServiceName, "eventlog raise System 506"));
    // A removed log is made anew at the name within a second: entries are raised until one is logged
    // there, and each of them is counted.
    const size_t logged = Taken();
    const auto end = std::chrono::steady_clock::now() + 10s;
    bool logging = WaitUntil([&] { return Taken() > logged; }, 500ms);
    while (!logging && std::chrono::steady_clock::now() < end) {
        ASSERT_TRUE(platform::SendServiceRequest(kServiceName, "eventlog raise System 506"));
        ++raised;
        logging = WaitUntil([&] { return Taken() > logged; }, 500ms);
    }
    EXPECT_TRUE(logging) << "the log at its name took no line\n" << ReadText(Log());
    EXPECT_EQ(WaitForArrived(taken + raised).size(), taken + raised) << ReadText(Log());

    EXPECT_LT(Stop(StopBy::kSignal), 3s) << ReadText(Log());
    size_t total = 0;
    EXPECT_EQ(WaitForArrived(taken + raised, &total).size(), taken + raised) << ReadText(Log());
    EXPECT_EQ(total, taken + raised);
    EXPECT_EQ(ReadText(Log()).find(kCrashed), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Damages, LogFilesCloudTest,
                         ::testing::Values(FileDamage{"LockCut", false, false}, FileDamage{"LockRemoved", false, true},
                                           FileDamage{"LogCut", true, false}, FileDamage{"LogRemoved", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- a fault at a random moment of a flood ----

class FaultInFloodCloudTest : public CrashCloudTest, public ::testing::WithParamInterface<int> {
  protected:
    // The thread that wrote most of the log's last lines: the one likeliest to be inside the logger.
    std::string BusiestThread() const {
        static const std::regex kLine(R"(^\S+ \S+ \S+ +\[(\d+)\])");
        const std::string log = ReadText(Log());
        std::map<std::string, int> lines;
        size_t at = log.size() > 40000 ? log.find('\n', log.size() - 40000) + 1 : 0;
        while (at < log.size()) {
            const size_t next = log.find('\n', at);
            std::smatch match;
            const std::string line = log.substr(at, next == std::string::npos ? std::string::npos : next - at);
            if (std::regex_search(line, match, kLine)) ++lines[match[1]];
            if (next == std::string::npos) break;
            at = next + 1;
        }
        std::string busiest;
        int most = 0;
        for (const auto& [tid, count] : lines) {
            if (count > most) std::tie(busiest, most) = std::tie(tid, count);
        }
        return busiest;
    }
};

// A SIGSEGV sent to the agent's busiest logging thread at a random moment of a flood of entries: the
// agent logs its crash and ends by that signal within 5 s, whatever that thread held.
TEST_P(FaultInFloodCloudTest, EndsTheProcessWithin5s) {
    ASSERT_GT(StartTaking(), 0u) << ReadText(Log());
    std::atomic<bool> flooding = true;
    std::thread flood([&] {
        const std::string xml = "<Event><Flood/></Event>";
        while (flooding) platform::WriteEventLogEntry(u"System", 506, 4, xml);
    });
    std::mt19937 rng(std::random_device{}());
    const auto moment = std::chrono::milliseconds(300 + rng() % 1500);
    std::this_thread::sleep_for(moment);  // the random moment itself, not a wait for a thread
    const std::string tid = BusiestThread();
    ASSERT_FALSE(tid.empty()) << ReadText(Log());
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(::syscall(SYS_tgkill, pid_, std::stoi(tid), SIGSEGV), 0) << tid;
    int status = -1;
    const bool ended = WaitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, 5s);
    const auto took = std::chrono::steady_clock::now() - sent;
    flooding = false;
    flood.join();
    if (ended) pid_ = -1;
    ASSERT_TRUE(ended) << "still alive 5 s after the fault at " << moment.count() << " ms, thread " << tid;
    EXPECT_LT(took, 5s);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << "wait status " << status;
    EXPECT_EQ(Count(ReadText(Log()), kCrashed), 1u) << ReadText(Log());
}

INSTANTIATE_TEST_SUITE_P(Rounds, FaultInFloodCloudTest, ::testing::Range(0, 10));

// ---- the service manager's watchdog ----

class WatchdogCloudTest : public CrashCloudTest {
  protected:
    void TearDown() override {
        ::unsetenv("WATCHDOG_USEC");
        CrashCloudTest::TearDown();
    }
};

// Started with a watchdog of 400 ms, the agent goes on telling it that it lives once it is ready.
TEST_F(WatchdogCloudTest, TheAgentFeedsTheWatchdogAfterItIsReady) {
    zelko::testing::NotifySocket notify(scratch() / "notify");
    ::setenv("WATCHDOG_USEC", "400000", 1);
    Start();
    // A sanitizer's agent on a loaded machine can take seconds to say anything: one bound for the
    // whole, as for reaching Processing elsewhere.
    const auto end = std::chrono::steady_clock::now() + 30s;
    bool ready = false;
    int fed = 0;
    while (fed < 3 && std::chrono::steady_clock::now() < end) {
        const std::string message = notify.Next(std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now()));
        if (message.find("READY=1") != std::string::npos) ready = true;
        if (message == "WATCHDOG=1" && ready) ++fed;
    }
    EXPECT_EQ(fed, 3) << ReadText(Log());
    EXPECT_LT(Stop(StopBy::kSignal), kStopBound);
}

}  // namespace
}  // namespace zelko::plenar::agent::test
