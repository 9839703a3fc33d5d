// The service program on a machine that is out of threads for a moment: one thread creation fails (the
// agent runs with a preloaded library that fails them on demand) at its start, at a run's start, at a
// resume or at its stop. The failure costs the run it hit at most: the agent neither aborts nor stalls,
// every entry it took reaches the cloud once, and a start that cannot be made ends as a failed start
// that says why.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/event_log.h"
#include "service/cloud_tests/agent_sandbox.h"

namespace zelko::plenar::agent::test {
namespace {

constexpr uint32_t kSuspendControl = 251;
constexpr uint32_t kResumeControl = 252;
constexpr char kCrashed[] = "Unhandled Exception crashed the Agent";

class ThreadFaultCloudTest : public AgentSandboxTest {
  protected:
    void SetUp() override {
        // Skipped only once set up: the fixture's tear-down ends what its set-up started.
        AgentSandboxTest::SetUp();
#if defined(__SANITIZE_THREAD__)
        GTEST_SKIP() << "a wall-clock test of the whole agent";
#endif
        PreloadThreadFaults();
    }

    // The collector answers every entry from here on.
    void AnswerEveryEntry() {
        const fs::path file = home_ / "Configuration Files" / "telemetry-module-config.json";
        json telemetry = json::parse(ReadText(file));
        telemetry["collectors"][0]["configuration"] = {{"mode", "echo"}, {"gun", kGun}};
        WriteText(file, telemetry.dump());
    }

    // Every entry taken has arrived once, counted after the agent is gone.
    void ExpectEachTakenEntryOnce(size_t taken) {
        size_t total = 0;
        const auto arrived = WaitForArrived(taken, &total);
        EXPECT_EQ(arrived.size(), taken) << ReadText(Log());
        EXPECT_EQ(total, taken) << ReadText(Log());
    }
};

class StartThreadFaultCloudTest : public ThreadFaultCloudTest {
  protected:
    // The library as a checkout under a path with a space, "+" and "(" holds it.
    void SetUp() override {
        ThreadFaultCloudTest::SetUp();
        if (IsSkipped()) return;
        const fs::path checkout = scratch() / "My Projects+C++ (copy)" / "zelko agent";
        fs::create_directories(checkout);
        const fs::path library = checkout / fs::path(ZELKO_THREAD_FAULT_MODULE).filename();
        fs::copy_file(ZELKO_THREAD_FAULT_MODULE, library);
        PreloadThreadFaults(library);
    }
    Row SandboxRow() const override {
        return {"Start", Hold::kNothing, nullptr, "Service state changed to Processing",
                "Service state changed to Processing"};
    }
};

// The first thread the agent asks for cannot be had: the start fails with a line that says why and an
// exit code the service manager restarts on, not an abort; the next start goes on. The faults are
// taken with the library under a path the loader would split.
TEST_F(StartThreadFaultCloudTest, TheStartFailsWithALineInTheLogAndTheNextStartGoesOn) {
    FailThreadCreations(1);
    Start();
    const int status = WaitForEnd();
    EXPECT_TRUE(ThreadFaultsTaken());
    ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status << "\n" << ReadText(Log());
    EXPECT_NE(WEXITSTATUS(status), 0);
    const std::string log = ReadText(Log());
    EXPECT_NE(log.find("Service cannot start its scheduler: "), std::string::npos) << log;
    EXPECT_EQ(log.find(kCrashed), std::string::npos) << log;

    Start();
    EXPECT_TRUE(WaitForLog("Service state changed to Processing")) << ReadText(Log());
    EXPECT_LT(Stop(StopBy::kSignal), kStopBound);
}

class IotThreadFaultCloudTest : public ThreadFaultCloudTest {
  protected:
    Row SandboxRow() const override {
        return {"Iot",
                Hold::kNothing,
                nullptr,
                "Service state changed to Processing",
                "Service state changed to Processing",
                true};
    }
};

// The IoT connection's dispatcher thread cannot be had at the first credentials fetch: the line says
// so after its own words, which speak of credentials, and the next fetch goes on to Processing.
TEST_F(IotThreadFaultCloudTest, ACredentialsFetchWithoutTheConnectionsThreadNamesThatCause) {
    FailThreadCreations(1, "IoTDevice::Impl");
    Start();
    EXPECT_TRUE(WaitForLog("Service state changed to Processing")) << ReadText(Log());
    EXPECT_TRUE(ThreadFaultsTaken());
    const std::string log = ReadText(Log());
    const size_t at = log.find("GettingIotCreds failed, no creds found, backing off for: ");
    ASSERT_NE(at, std::string::npos) << log;
    const std::string line = log.substr(at, log.find('\n', at) - at);
    EXPECT_NE(line.find("Cannot start the connection's dispatcher thread"), std::string::npos) << line;
    EXPECT_NE(line.find("; cause: no thread for the IoT connection"), std::string::npos) << line;
    EXPECT_EQ(log.find(kCrashed), std::string::npos) << log;
    EXPECT_LT(Stop(StopBy::kControl), kStopBound) << ReadText(Log());
}

class RunThreadFaultCloudTest : public ThreadFaultCloudTest {
  protected:
    Row SandboxRow() const override {
        return {"RunStart", Hold::kNothing, nullptr, "Service state changed to Processing",
                "Service state changed to Processing", false, 5};
    }
    void SetUp() override {
        ThreadFaultCloudTest::SetUp();
        if (IsSkipped()) return;
        // Each run starts the executor monitor's thread.
        const fs::path file = home_ / "Configuration Files" / "zelko-plenar-agent-config.json";
        json config = json::parse(ReadText(file));
        config["collect_perf"] = true;
        WriteText(file, config.dump());
    }
};

// A thread that cannot be had as a run starts costs that run at most: the entries raised after it
// all arrive, each once.
TEST_F(RunThreadFaultCloudTest, TheEntriesAfterTheRunItHitAllArrive) {
    const Row row = SandboxRow();
    Start();
    ASSERT_TRUE(WaitForLog(row.reached)) << ReadText(Log());
    const size_t first = RaiseUntilListening();
    ASSERT_GT(first, 0u) << ReadText(Log());
    ASSERT_EQ(WaitForArrived(first).size(), first) << ReadText(Log());

    FailThreadCreations(1);
    RaiseTaken(1);
    EXPECT_TRUE(WaitUntil([&] { return ThreadFaultsTaken(); }, 10s)) << ReadText(Log());
    RaiseTaken(row.entries);
    const size_t taken = Taken();
    // The run the failure hit at most is missing.
    EXPECT_GE(WaitForArrived(taken).size(), taken - 1) << ReadText(Log());
    EXPECT_LT(Stop(StopBy::kControl), kStopBound) << ReadText(Log());
    size_t total = 0;
    const auto arrived = WaitForArrived(taken, &total);
    EXPECT_GE(arrived.size(), taken - 1) << ReadText(Log());
    EXPECT_EQ(total, arrived.size()) << ReadText(Log());
    EXPECT_EQ(ReadText(Log()).find(kCrashed), std::string::npos);
}

class ResumeThreadFaultCloudTest : public ThreadFaultCloudTest {
  protected:
    Row SandboxRow() const override {
        return {"Resume", Hold::kSuspend, nullptr, "Service state changed to Processing",
                "Service state changed to Processing", false, 3};
    }
};

// A thread that cannot be had at a resume: what the suspend held and the entries raised after the
// resume all arrive, each once, without a restart.
TEST_F(ResumeThreadFaultCloudTest, TheHeldEntriesAndTheLaterOnesArrive) {
    const Row row = SandboxRow();
    HoldAndReach(row);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(platform::ControlService(kServiceName, kSuspendControl));
    ASSERT_TRUE(WaitForLog("ACM EventCalled 251", 5s)) << ReadText(Log());

    FailThreadCreations(1);
    ASSERT_TRUE(platform::ControlService(kServiceName, kResumeControl));
    EXPECT_TRUE(WaitUntil([&] { return ThreadFaultsTaken(); }, 10s)) << ReadText(Log());
    RaiseTaken(row.entries);
    const size_t taken = Taken();
    EXPECT_EQ(WaitForArrived(taken).size(), taken) << ReadText(Log());
    EXPECT_LT(Stop(StopBy::kControl), kStopBound) << ReadText(Log());
    ExpectEachTakenEntryOnce(taken);
    EXPECT_EQ(ReadText(Log()).find(kCrashed), std::string::npos);
}

class StopThreadFaultCloudTest : public ThreadFaultCloudTest {
  protected:
    Row SandboxRow() const override {
        return {"Stop", Hold::kPlugin, nullptr, "Service state changed to Processing",
                "Service state changed to Processing", false, 3};
    }
};

// A collector hangs in its executor with entries queued behind it, and the stop cannot have the thread
// that waits out the executor's grace: the agent ends through its stop within its bound, and after a
// restart every entry it took arrives once.
TEST_F(StopThreadFaultCloudTest, TheAgentEndsThroughItsStopAndKeepsItsQueue) {
    const Row row = SandboxRow();
    HoldAndReach(row);
    if (HasFatalFailure()) return;
    FailThreadCreations(1);
    const auto took = Stop(StopBy::kSignal);
    const size_t taken = Taken();
    EXPECT_TRUE(ThreadFaultsTaken());
    EXPECT_LT(took, kStopBound) << ReadText(Log());
    const std::string log = ReadText(Log());
    EXPECT_NE(log.find("Service has stopped."), std::string::npos) << log;
    EXPECT_EQ(log.find(kCrashed), std::string::npos) << log;
    // The failure hit the thread that waits out the executor's grace.
    EXPECT_NE(log.find("the executor is killed at once"), std::string::npos) << log;
    EXPECT_TRUE(ExecutorsGone());

    AnswerEveryEntry();
    Start();
    EXPECT_TRUE(WaitForLog(row.goes_on)) << ReadText(Log());
    EXPECT_GE(taken, static_cast<size_t>(row.entries) + 1);
    WaitForArrived(taken);
    Stop(StopBy::kSignal);
    ExpectEachTakenEntryOnce(taken);
}

class NotifyThreadFaultCloudTest : public ThreadFaultCloudTest {
  protected:
    Row SandboxRow() const override {
        return {"Notify", Hold::kNothing, nullptr, "Service state changed to Processing",
                "Service state changed to Processing", false, 3};
    }
};

// The hub cannot have its delivery thread at the agent's first notification, a suspend: the want is
// logged and the suspend delivered at once, not with the next notification; the entries raised
// after the resume arrive, each once.
TEST_F(NotifyThreadFaultCloudTest, ASuspendWhoseDeliveryThreadFailedIsLoggedAndDelivered) {
    const Row row = SandboxRow();
    Start();
    ASSERT_TRUE(WaitForLog(row.reached)) << ReadText(Log());
    const size_t first = RaiseUntilListening();
    ASSERT_GT(first, 0u) << ReadText(Log());

    FailThreadCreations(1, "Hub::Push");
    ASSERT_EQ(platform::SendServiceRequest(kServiceName, "notify power suspend"), "ok");
    EXPECT_TRUE(WaitForLog("ACM EventCalled 251", 5s)) << ReadText(Log());
    EXPECT_TRUE(ThreadFaultsTaken());
    EXPECT_NE(ReadText(Log()).find("Notifications: no delivery thread (Resource temporarily unavailable)"),
              std::string::npos)
        << ReadText(Log());

    ASSERT_TRUE(platform::ControlService(kServiceName, kResumeControl));
    RaiseTaken(row.entries);
    const size_t taken = Taken();
    EXPECT_EQ(WaitForArrived(taken).size(), taken) << ReadText(Log());
    EXPECT_LT(Stop(StopBy::kControl), kStopBound) << ReadText(Log());
    ExpectEachTakenEntryOnce(taken);
}

class EventLogThreadFaultCloudTest : public ThreadFaultCloudTest {
  protected:
    Row SandboxRow() const override {
        return {"EventLog", Hold::kNothing, nullptr, "Service state changed to Processing",
                "Service state changed to Processing"};
    }

    // Raises one entry every quarter second until the log shows `text`, then `after` more; how many.
    size_t RaiseUntil(const std::string& text, int after) {
        size_t raised = 0;
        const auto end = std::chrono::steady_clock::now() + 40s;
        while (ReadText(Log()).find(text) == std::string::npos && std::chrono::steady_clock::now() < end) {
            EXPECT_TRUE(platform::WriteEventLogEntry(u"System", 506));
            ++raised;
            std::this_thread::sleep_for(250ms);
        }
        EXPECT_NE(ReadText(Log()).find(text), std::string::npos) << ReadText(Log());
        for (int i = 0; i < after; ++i) {
            EXPECT_TRUE(platform::WriteEventLogEntry(u"System", 506));
            ++raised;
        }
        return raised;
    }

    // Every entry raised was taken, and arrives once.
    void ExpectEveryRaisedEntryOnce(size_t raised) {
        EXPECT_TRUE(WaitUntil([&] { return Taken() >= raised; }, 15s))
            << Taken() << " of " << raised << " taken\n"
            << ReadText(Log());
        EXPECT_EQ(WaitForArrived(raised).size(), raised) << ReadText(Log());
        EXPECT_LT(Stop(StopBy::kControl), kStopBound) << ReadText(Log());
        EXPECT_EQ(Taken(), raised) << ReadText(Log());
        ExpectEachTakenEntryOnce(raised);
        EXPECT_EQ(ReadText(Log()).find(kCrashed), std::string::npos);
    }

    // The subscription's open failed for want of a thread, said so, and is tried again: the retry
    // opens it within seconds, and the entries raised until then and after all arrive once.
    void ExpectTheOpenTriedAgainAndEveryEntryOnce() {
        EXPECT_TRUE(ThreadFaultsTaken());
        EXPECT_NE(ReadText(Log()).find("no thread: Resource temporarily unavailable - tried again later"),
                  std::string::npos)
            << ReadText(Log());
        const size_t raised = RaiseUntil("Windows Event: System 506", 3);
        ExpectEveryRaisedEntryOnce(raised);
    }
};

// The event-log watch's thread cannot be had at its first try: the entries raised until it opens
// (within seconds) all arrive, each once, and so do the later ones.
TEST_F(EventLogThreadFaultCloudTest, EntriesRaisedWhileTheWatchCouldNotOpenAllArrive) {
    FailThreadCreations(1, "Subscription::Open");
    Start();
    ASSERT_TRUE(WaitForLog("Failed to subscribe to event id 506 channel: System")) << ReadText(Log());
    ExpectTheOpenTriedAgainAndEveryEntryOnce();
}

// The event log's thread cannot be had while a file that is no record is written over and over in the
// channel's folder: the open fails and returns, it opens again within seconds, every entry
// raised arrives once, and the stop ends within its bound.
TEST_F(EventLogThreadFaultCloudTest, ADeliveryThreadThatCannotBeHadWhileTheWatchReadsCostsThatOpenOnly) {
    const fs::path noise = root() / "EventLog" / "System" / "noise.tmp";
    fs::create_directories(noise.parent_path());
    std::atomic<bool> quiet{false};
    std::thread writer([&] {
        while (!quiet) {
            const int fd = ::open(noise.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (fd >= 0) ::close(fd);
        }
    });
    FailThreadCreations(1, "Subscription::Open");
    Start();
    const bool failed = WaitForLog("Failed to subscribe to event id 506 channel: System", 15s);
    quiet = true;
    writer.join();
    ASSERT_TRUE(failed) << ReadText(Log());
    ExpectTheOpenTriedAgainAndEveryEntryOnce();
}

// The service monitor's thread cannot be had at a start's module set-up: the agent goes to
// FailureState and builds its modules again. Every entry raised from the failure until the new
// subscriptions listen, and after, arrives once. The start before followed System, so this start
// knows it from its memory (a channel never followed is read from when its subscription opens).
TEST_F(EventLogThreadFaultCloudTest, EntriesRaisedWhileAFailedStartRebuildsTheModulesAllArrive) {
    ASSERT_TRUE(platform::WriteEventLogEntry(u"System", 1));  // a log to follow, before any start
    Start();
    const fs::path memory = root() / "ProgramData" / "Zelko" / "Zelko Plenar Agent" / "event-log-taken.json";
    ASSERT_TRUE(WaitUntil([&] { return ReadText(memory).find("\"System\"") != std::string::npos; }, 30s))
        << ReadText(Log());
    ASSERT_LT(Stop(StopBy::kControl), kStopBound) << ReadText(Log());
    const fs::path file = home_ / "Configuration Files" / "zelko-plenar-agent-config.json";
    json config = json::parse(ReadText(file));
    config["collect_perf"] = true;
    WriteText(file, config.dump());
    FailThreadCreations(1, "ProcessPerformanceMonitor");
    Start();
    ASSERT_TRUE(WaitForLog("FailureState.OnEnter.")) << ReadText(Log());
    EXPECT_TRUE(ThreadFaultsTaken());
    const size_t raised = RaiseUntil("Service state changed to Processing", 3);
    ExpectEveryRaisedEntryOnce(raised);
}

}  // namespace
}  // namespace zelko::plenar::agent::test
