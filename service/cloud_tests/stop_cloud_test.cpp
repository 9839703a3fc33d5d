// The service program stopped while a local cloud of the test's own holds one of its requests
// silent (or a broker never answers, or a collector plug-in never returns): the process is gone
// within 2 seconds of SIGTERM or of control 1, and the agent started again on the same sandbox goes
// on; so does a start over a retry state that stored a wait of a year. Each case has its own cloud
// and system root, so the cases run side by side.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/event_log.h"
#include "service/cloud_tests/agent_sandbox.h"
#include "telemetry/publish_window.h"

namespace zelko::plenar::agent::test {
namespace {

// The records of System the log's memory at a stop had not seen made safe (a run whose publish the
// stop cut, say): the next start hands them on again.
std::set<uint64_t> NotYetSafeAtStop(const json& memory) {
    const json system = memory.is_object() ? memory.value("/channels/System"_json_pointer, json()) : json();
    std::set<uint64_t> records;
    if (!system.is_object()) return records;
    const auto from = system.value("/from/record"_json_pointer, uint64_t{0});
    const auto end = system.value("/end/record"_json_pointer, uint64_t{0});
    const auto to = system.value("to", from);
    for (uint64_t record = std::max(from, to); record < end; ++record) records.insert(record);
    for (const auto& range : system.value("unsafe", json::array())) {
        for (uint64_t record = range.at(0).get<uint64_t>(); record <= range.at(1).get<uint64_t>(); ++record)
            records.insert(record);
    }
    return records;
}

// An entry's record number, from the characters of its XML (two bytes each); 0 for none.
uint64_t RecordOf(const std::string& entry) {
    std::string text;
    for (const char c : entry) {
        if (c != '\0') text += c;
    }
    const std::string tag = "<EventRecordID>";
    const auto at = text.find(tag);
    return at == std::string::npos ? 0 : std::strtoull(text.c_str() + at + tag.size(), nullptr, 10);
}

struct Case {
    Row row;
    StopBy by;
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.row.name << (c.by == StopBy::kSignal ? " by SIGTERM" : " by control 1");
}

std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
    return std::string(info.param.row.name) + (info.param.by == StopBy::kSignal ? "_Sigterm" : "_Control1");
}

class StopCloudTest : public AgentSandboxTest, public ::testing::WithParamInterface<Case> {
  protected:
    Row SandboxRow() const override { return GetParam().row; }
};

TEST_P(StopCloudTest, TheAgentIsGoneWithinTwoSecondsAndGoesOnAfterARestart) {
#if defined(__SANITIZE_THREAD__)
    // The thread sanitizer's agent is an order of magnitude slower: an entry raised as it reaches
    // Processing can come after the stop. The stop's races are the unit tests' to find there.
    GTEST_SKIP() << "a wall-clock table of the whole agent";
#endif
    const Row& row = GetParam().row;
    std::string broker;
    if (row.hold == Hold::kBroker) {
        // Enrolled first, on the cloud's broker.
        Start();
        ASSERT_TRUE(WaitForLog("Service state changed to ConnectingToIot")) << ReadText(Log());
        Stop(StopBy::kSignal);
        broker = SilentBroker();
    }
    HoldAndReach(row);
    if (HasFatalFailure()) return;
    const bool past = ReadText(Log()).find(row.goes_on) != std::string::npos;
    std::this_thread::sleep_for(1s);  // one second into the hold
    // Still held: the agent has not gone past the held request.
    if (!past) {
        EXPECT_EQ(ReadText(Log()).find(row.goes_on), std::string::npos) << ReadText(Log());
    }
    const auto took = Stop(GetParam().by);
    const size_t taken = Taken();
    const auto again = NotYetSafeAtStop(
        json::parse(ReadText(root() / "ProgramData/Zelko/Zelko Plenar Agent/event-log-taken.json"), nullptr, false));
    EXPECT_LT(took, kStopBound) << ReadText(Log());
    EXPECT_NE(ReadText(Log()).find("Service has stopped."), std::string::npos) << ReadText(Log());
    // A run that never returns leaves no executor behind.
    EXPECT_TRUE(ExecutorsGone());
    if (row.hold == Hold::kBroker) {
        ::close(silent_);
        silent_ = -1;
        ReplaceBroker(broker);
    }

    cloud_->ClearFaults();
    cloud_->Services().ClearFaults();
    if (row.hold == Hold::kPlugin) {
        // The collector answers at the next start.
        json telemetry =
            json::parse(ReadText(home_ / "Configuration Files" / "telemetry-module-config.json"));
        telemetry["collectors"][0]["configuration"] = {{"mode", "echo"}, {"gun", kGun}};
        WriteText(home_ / "Configuration Files" / "telemetry-module-config.json", telemetry.dump());
    }
    Start();
    EXPECT_TRUE(WaitForLog(row.goes_on)) << ReadText(Log());
    if (row.entries > 0) {
        // Every entry the agent took before the stop (each one raised once it listened) arrives by
        // the restart (the collector answers again), each once; a publish the stop cut arrives
        // twice, and once more if the stop came before its run was safe (the log hands it on
        // again, rendered anew). Counted by record once the agent is gone.
        EXPECT_GE(taken, static_cast<size_t>(row.entries) + 1);
        WaitForArrived(taken);
        Stop(StopBy::kSignal);
        size_t total = 0;
        std::map<uint64_t, int> records;
        for (const auto& [entry, times] : WaitForArrived(taken, &total)) records[RecordOf(entry)] += times;
        EXPECT_EQ(records.size(), taken) << ReadText(Log());
        EXPECT_EQ(records.count(0), 0u);
        size_t may_come_again = 0;
        for (const auto& [record, times] : records) may_come_again += again.count(record);
        EXPECT_GE(total, taken + row.cut_publishes) << ReadText(Log());
        EXPECT_LE(total, taken + row.cut_publishes + may_come_again) << ReadText(Log());
    }
}

// The entries wait behind a collector run that hangs in its plug-in, from Processing on.
Row HangingPluginRow(const char* name) {
    return {name, Hold::kPlugin, nullptr, "Service state changed to Processing", "Service state changed to Processing",
            false, 5};
}

const Row kRows[] = {
    {"Attestation", Hold::kServices, "attest", "Service state changed to Attestating",
     "Service state changed to AttestatingPoP"},
    {"ProofOfPossession", Hold::kServices, "pop", "Service state changed to AttestatingPoP",
     "Service state changed to Discovery"},
    {"Discovery", Hold::kServices, "discovery", "Service state changed to Discovery",
     "Service state changed to PreEnrollZelko"},
    {"PreEnrollment", Hold::kServices, "challenge", "Service state changed to PreEnrollZelko",
     "Service state changed to EnrollZelko"},
    {"Enrollment", Hold::kServices, "enroll", "Service state changed to EnrollZelko",
     "Service state changed to PollEnrollZelkoStatus"},
    {"EnrollmentPoll", Hold::kServices, "status", "Service state changed to PollEnrollZelkoStatus",
     "Service state changed to GettingIotCreds"},
    {"IotCredentials", Hold::kDevice, "credentials", "Service state changed to GettingIotCreds",
     "Service state changed to ConnectingToIot"},
    {"AgentConfigurationFetch", Hold::kDevice, "shadow-get", "Fetching Remote Config tavragent-config",
     "Service state changed to Processing"},
    {"PublishWithEntriesQueued", Hold::kDevice, "publish", "Service state changed to Processing",
     "Service state changed to Processing", false, 5, false, 1},
    {"InstallJobObjectRead", Hold::kServices, "objects-get",
     "Install component: job-1e-install Downloading the updates...",
     "Install component: job-1e-install Successfully downloaded the updates...", false, 0, true},
    {"InstallJobStatusUpdate", Hold::kDevice, "shadow-update",
     "Install component: job-1e-install Successfully downloaded the updates...",
     "Service state changed to Processing", false, 0, true},
    {"SilentBroker", Hold::kBroker, nullptr, "Service state changed to ConnectingToIot",
     "Service state changed to Processing", true},
    {"EntriesBehindAHeldRefetch", Hold::kRefetch, nullptr, "Service state changed to Processing",
     "Service state changed to Processing", false, 5},
    HangingPluginRow("HangingCollectorPlugin"),
};

std::vector<Case> Cases() {
    std::vector<Case> cases;
    for (const Row& row : kRows) {
        cases.push_back({row, StopBy::kSignal});
        cases.push_back({row, StopBy::kControl});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Holds, StopCloudTest, ::testing::ValuesIn(Cases()), CaseName);

// Runs kept at a stop, replayed by the next start behind publishes the cloud answers late, and the
// agent killed in the middle of that replay: a second restart sends every entry the first start took.
class ReplayCloudTest : public AgentSandboxTest {
  protected:
    Row SandboxRow() const override {
        return {"Replay",
                Hold::kDevice,
                "publish",
                "Service state changed to Processing",
                "Service state changed to Processing",
                false,
                40};
    }
};

TEST_F(ReplayCloudTest, AKillInTheMiddleOfAReplayLosesNoEntry) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a wall-clock test of the whole agent";
#endif
    const Row row = SandboxRow();
    Start();
    ASSERT_TRUE(WaitForLog(row.reached)) << ReadText(Log());
    SlowPublishes(50);
    const size_t before = RaiseUntilListening();
    ASSERT_GT(before, 0u) << ReadText(Log());
    RaiseTaken(row.entries);
    WaitForTotal(3);
    EXPECT_LT(Stop(StopBy::kControl), kStopBound) << ReadText(Log());
    const size_t taken = Taken();
    ASSERT_GE(taken, before + row.entries) << ReadText(Log());
    const size_t first = Total();
    ASSERT_LT(first, taken - 10) << "too few runs were left to keep";

    // The replay, killed two publishes in.
    SlowPublishes(300);
    Start();
    ASSERT_TRUE(WaitForLog("collector runs kept at the last stop")) << ReadText(Log());
    WaitForTotal(first + 2);
    End();
    const size_t replayed = Total();
    EXPECT_LT(replayed, taken) << "the replay ended before the kill";

    cloud_->ClearFaults();
    Start();
    WaitForArrived(taken);
    Stop(StopBy::kSignal);
    size_t total = 0;
    EXPECT_EQ(WaitForArrived(taken, &total).size(), taken) << ReadText(Log());
    // At least once: a publish that the stop cut may have arrived as well, and those of the replay's
    // window that the kill cut, no more.
    EXPECT_LE(total, taken + 1 + kBacklogPublishWindow);
}

// A publish under way when the stop comes, which the cloud takes and answers a moment later: the stop
// waits for that answer, so the entry is neither kept for resend nor sent again by the next start.
class PublishUnderWayCloudTest : public AgentSandboxTest {
  protected:
    Row SandboxRow() const override {
        return {"PublishUnderWay", Hold::kNothing, nullptr, "Service state changed to Processing",
                "Service state changed to Processing"};
    }
};

TEST_F(PublishUnderWayCloudTest, TheAnswerOfAPublishUnderWayIsAwaitedSoItArrivesOnce) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a wall-clock test of the whole agent";
#endif
    ASSERT_NO_FATAL_FAILURE(StartListening());
    WaitForTotal(Taken());
    SlowPublishes(150);
    const size_t publishing = Count(ReadText(Log()), "PubByHttp to iot");
    ASSERT_TRUE(platform::SendServiceRequest(kServiceName, "eventlog raise System 506"));
    ASSERT_TRUE(WaitUntil([&] { return Count(ReadText(Log()), "PubByHttp to iot") > publishing; }, 10s))
        << ReadText(Log());
    EXPECT_LT(Stop(StopBy::kSignal), kStopBound) << ReadText(Log());
    const size_t taken = Taken();
    const std::string log = ReadText(Log());
    EXPECT_EQ(Count(log, "PubByHttp ended by the stop"), 0u) << log;
    EXPECT_EQ(ResendRecords(), 0u) << log;
    ExpectEachArrivesOnceAfterAStart(taken, "TelemetryModule ResendCollectorsData");
}

// A run replayed from the record a stop kept, whose publish is under way at the next stop and which
// the cloud answers a moment later: the stop waits for that answer and the record goes, so the start
// after does not send the run again.
class ReplayUnderWayCloudTest : public AgentSandboxTest {
  protected:
    Row SandboxRow() const override {
        return HangingPluginRow("ReplayUnderWay");
    }
};

TEST_F(ReplayUnderWayCloudTest, ARunReplayedAndSentAsTheStopComesIsNotSentAgain) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a wall-clock test of the whole agent";
#endif
    // Every entry waits behind a run that hangs in its plug-in, and the stop keeps them all.
    HoldAndReach(SandboxRow());
    if (HasFatalFailure()) return;
    EXPECT_LT(Stop(StopBy::kSignal), kStopBound) << ReadText(Log());
    const size_t taken = Taken();
    json telemetry = json::parse(ReadText(home_ / "Configuration Files" / "telemetry-module-config.json"));
    telemetry["collectors"][0]["configuration"] = {{"mode", "echo"}, {"gun", kGun}};
    WriteText(home_ / "Configuration Files" / "telemetry-module-config.json", telemetry.dump());

    // The replay, stopped while the cloud holds one of its publishes.
    SlowPublishes(150);
    Start();
    ASSERT_TRUE(WaitForLog("collector runs kept at the last stop")) << ReadText(Log());
    ASSERT_TRUE(WaitUntil([&] { return Count(ReadText(Log()), "PubByHttp to iot") > 0; }, 10s)) << ReadText(Log());
    EXPECT_LT(Stop(StopBy::kSignal), kStopBound) << ReadText(Log());
    EXPECT_EQ(ResendRecords(), 0u) << ReadText(Log());
    ExpectEachArrivesOnceAfterAStart(taken);
}

// The stop's telemetry step held past the teardown's bound, as a loaded machine may hold it, while a
// run hangs in its plug-in inside the agent and entries queue behind it: the stop still ends within
// its bound, and the next start sends every entry the agent took, each once.
class HeldTelemetryTeardownCloudTest : public AgentSandboxTest {
  protected:
    Row SandboxRow() const override {
        Row row = HangingPluginRow("HeldTelemetryTeardown");
        row.in_process = true;
        row.held_telemetry_teardown_ms = 5000;
        return row;
    }
};

TEST_F(HeldTelemetryTeardownCloudTest, TheQueueIsKeptThoughTheTeardownIsHeldPastItsBound) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a wall-clock test of the whole agent";
#endif
    const Row row = SandboxRow();
    HoldAndReach(row);
    if (HasFatalFailure()) return;
    const size_t taken = Taken();
    ASSERT_GE(taken, static_cast<size_t>(row.entries) + 1);
    EXPECT_LT(Stop(StopBy::kControl), kStopBound) << ReadText(Log());
    const std::string log = ReadText(Log());
    EXPECT_NE(log.find("the telemetry module step (4) did not end"), std::string::npos) << log;
    EXPECT_NE(
        log.find("TelemetryModule::Stop kept " + std::to_string(taken) + " of " + std::to_string(taken)),
        std::string::npos)
        << log;

    // The collector answers at the next start.
    json telemetry = json::parse(ReadText(home_ / "Configuration Files" / "telemetry-module-config.json"));
    telemetry["collectors"][0]["configuration"] = {{"mode", "echo"}, {"gun", kGun}};
    WriteText(home_ / "Configuration Files" / "telemetry-module-config.json", telemetry.dump());
    Start();
    EXPECT_TRUE(WaitForLog(row.goes_on)) << ReadText(Log());
    WaitForArrived(taken);
    Stop(StopBy::kSignal);
    size_t total = 0;
    EXPECT_EQ(WaitForArrived(taken, &total).size(), taken) << ReadText(Log());
    EXPECT_EQ(total, taken);
}

// A TERM with a backlog past what the queue holds in memory, behind a run that hangs in its plug-in:
// every module's stop ends (no give-up line) and the process is gone within the stop's bound.
class LargeBacklogStopCloudTest : public AgentSandboxTest {
  protected:
    Row SandboxRow() const override {
        Row row = HangingPluginRow("LargeBacklog");
        row.entries = 1;
        row.in_process = true;
        return row;
    }
};

TEST_F(LargeBacklogStopCloudTest, EveryModuleEndsWithinTheStopsBound) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a wall-clock test of the whole agent";
#endif
    HoldAndReach(SandboxRow());
    if (HasFatalFailure()) return;
    constexpr int kBacklog = 3200;  // past the 3 000 runs the queue holds in memory
    const size_t before = Taken();
    for (int i = 0; i < kBacklog; ++i)
        ASSERT_TRUE(platform::WriteEventLogEntry(u"System", 506, 4).has_value());
    ASSERT_TRUE(WaitUntil([&] { return Taken() >= before + kBacklog; }, 30s)) << Taken() - before << " taken";
    EXPECT_LT(Stop(StopBy::kSignal), kStopBound) << ReadText(Log());
    const std::string log = ReadText(Log());
#if !defined(__SANITIZE_ADDRESS__)
    // The agent waits 1.5 s for its modules, which the address sanitizer's slower writes of the
    // backlog can pass; its own stop bound is checked above all the same.
    EXPECT_EQ(Count(log, "Giving up"), 0u) << log;
#endif
    // What the queue held in memory was kept whole.
    unsigned kept = 0, queued = 0;
    const size_t at = log.find("TelemetryModule::Stop kept ");
    ASSERT_NE(at, std::string::npos) << log;
    ASSERT_EQ(std::sscanf(log.c_str() + at, "TelemetryModule::Stop kept %u of %u", &kept, &queued), 2);
    EXPECT_EQ(kept, queued);
    EXPECT_GE(queued, 3000u);
    EXPECT_NE(log.find("Service has stopped."), std::string::npos) << log;
}

// The sync of what the stop kept never fails; it ends within the stop's bound and says so, or, where
// each file waits for the disk's cache on its own (ext4 without a journal, beside another writer),
// the stop says how many files are not yet synced: once, one way or the other.
void ExpectTheKeepsSyncSaid(const std::string& log) {
    const auto Count = [](const std::string& text, const std::string& part) {
        size_t count = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
            ++count;
        return count;
    };
    const size_t synced = Count(log, "files of the telemetry runs kept at the stop are synced");
    const size_t late = Count(log, "The sync of the telemetry runs kept at the stop did not end in time");
    EXPECT_EQ(synced + late, 1u) << log;
    EXPECT_EQ(Count(log, "The sync of the telemetry runs kept at the stop failed"), 0u) << log;
    if (late > 0) std::printf("the stop's sync did not end in time\n");
}

// The stop's keep of a backlog past the queue and the spill's files, in an agent whose limit of open
// files is 256: every file is synced and the stop says so; no open fails for want of descriptors.
TEST_F(LargeBacklogStopCloudTest, TheKeepIsSyncedUnderALowLimitOfOpenFiles) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a wall-clock test of the whole agent";
#endif
    HoldAndReach(SandboxRow());
    if (HasFatalFailure()) return;
    const rlimit low{256, 256};
    ASSERT_EQ(::prlimit(pid_, RLIMIT_NOFILE, &low, nullptr), 0) << std::strerror(errno);
    constexpr int kBacklog = 4500;
    const size_t before = Taken();
    for (int i = 0; i < kBacklog; ++i)
        ASSERT_TRUE(platform::WriteEventLogEntry(u"System", 506, 4).has_value());
    ASSERT_TRUE(WaitUntil([&] { return Taken() >= before + kBacklog; }, 60s)) << Taken() - before << " taken";
    EXPECT_LT(Stop(StopBy::kSignal), kStopBound) << ReadText(Log());
    const std::string log = ReadText(Log());
    EXPECT_EQ(Count(log, "Too many open files"), 0u) << log;
    EXPECT_EQ(Count(log, "could not be synced"), 0u) << log;
    ExpectTheKeepsSyncSaid(log);
}

// A process beside the agent that writes and syncs on the same file system, as a busy disk has one:
// a file rewritten 256 MB at a time and synced each time, for 30 s at most or until it goes; or, with
// `once` bytes, as `dd conv=fsync` does: that much written once into one file, then synced, and
// nothing more.
class DiskWriter {
  public:
    explicit DiskWriter(const fs::path& file, uint64_t once = 0) : file_(file) {
        void* shared = ::mmap(nullptr, sizeof(std::atomic<uint64_t>), PROT_READ | PROT_WRITE,
                              MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared == MAP_FAILED) return;
        unsynced_ = new (shared) std::atomic<uint64_t>(0);
        const std::vector<char> chunk(1 << 20, 'w');
        const std::string path = file.string();
        pid_ = ::fork();
        if (pid_ != 0) return;
        // The child makes system calls only.
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < end) {
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0) ::_exit(1);
            const uint64_t chunks = once > 0 ? once / chunk.size() : 256;
            for (uint64_t i = 0; i < chunks; ++i) {
                if (::write(fd, chunk.data(), chunk.size()) < 0) ::_exit(1);
                *unsynced_ += chunk.size();
            }
            ::fdatasync(fd);
            *unsynced_ = 0;
            ::close(fd);
            if (once > 0) ::pause();
        }
        ::_exit(0);
    }
    ~DiskWriter() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (unsynced_ != nullptr) ::munmap(unsynced_, sizeof(std::atomic<uint64_t>));
        std::error_code ec;
        fs::remove(file_, ec);
    }
    DiskWriter(const DiskWriter&) = delete;
    DiskWriter& operator=(const DiskWriter&) = delete;

    bool Started() const { return pid_ > 0; }
    // What it has written since its last sync.
    uint64_t Unsynced() const { return unsynced_ != nullptr ? unsynced_->load() : 0; }

  private:
    fs::path file_;
    std::atomic<uint64_t>* unsynced_ = nullptr;
    pid_t pid_ = -1;
};

// A TERM with a full queue behind a run that hangs in its plug-in, while another process writes and
// syncs on the agent's disk: the keep waits for its own files only, so the process is gone within the
// stop's bound with every run kept and no module given up, each time.
class BusyDiskStopCloudTest : public AgentSandboxTest {
  protected:
    Row SandboxRow() const override {
        Row row = HangingPluginRow("BusyDiskStop");
        row.entries = 1;
        row.in_process = true;
        return row;
    }
};

// What each stop beside the writer must show: within the bound, no teardown given up, every run
// queued kept, the keep's sync said.
void ExpectAWholeStop(const std::string& log, std::chrono::steady_clock::duration took, unsigned least) {
    EXPECT_LT(took, kStopBound) << log;
    EXPECT_EQ(log.find("Giving up"), std::string::npos) << log;
    unsigned kept = 0, queued = 0;
    const size_t at = log.find("TelemetryModule::Stop kept ");
    ASSERT_NE(at, std::string::npos) << log;
    ASSERT_EQ(std::sscanf(log.c_str() + at, "TelemetryModule::Stop kept %u of %u", &kept, &queued), 2);
    EXPECT_EQ(kept, queued);
    EXPECT_GE(queued, least);
    ExpectTheKeepsSyncSaid(log);
    EXPECT_NE(log.find("Service has stopped."), std::string::npos) << log;
}

long long Milliseconds(std::chrono::steady_clock::duration took) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
}

TEST_F(BusyDiskStopCloudTest, AStopBesideADiskWriterKeepsTheQueueWithinItsBound) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    // The agent's own bounds are the plain build's: a sanitizer's agent meets them later.
    GTEST_SKIP() << "a wall-clock test of the whole agent";
#endif
    const fs::path postponed = root() / "ProgramData/Zelko/Zelko Plenar Agent/Postponed";
    std::chrono::steady_clock::duration longest{};
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("stop " + std::to_string(round + 1) + " of 5");
        // Each start keeps a queue of its own: what the last stop kept is not replayed.
        fs::remove_all(postponed);
        fs::remove(scratch() / "hanging");
        HoldAndReach(SandboxRow());
        if (HasFatalFailure()) return;
        constexpr int kQueued = 3000;  // what the queue holds in memory
        const size_t before = Taken();
        for (int i = 0; i < kQueued; ++i)
            ASSERT_TRUE(platform::WriteEventLogEntry(u"System", 506, 4).has_value());
        ASSERT_TRUE(WaitUntil([&] { return Taken() >= before + kQueued; }, 30s)) << Taken() - before << " taken";
        std::chrono::steady_clock::duration took{};
        {
            // The stop comes while the writer has much to sync; it goes before the clean-up.
            const DiskWriter writer(scratch() / "busy-disk");
            ASSERT_TRUE(writer.Started());
            ASSERT_TRUE(WaitUntil([&] { return writer.Unsynced() >= (128u << 20); }, 10s));
            took = Stop(StopBy::kSignal);
            longest = std::max(longest, took);
        }
        ExpectAWholeStop(ReadText(Log()), took, kQueued);
    }
    std::printf("the longest of the stops took %lld ms\n", Milliseconds(longest));
}

// As `dd bs=1M count=2048 conv=fsync` beside the agent: 2 GB written into one file, 1.5 GB of it not
// yet on disk at the TERM, the backlog sent to a slow cloud. What the stop writes waits for none of it:
// the runs it keeps go into one batch file, and the event-log memory is swapped in, not renamed over
// its old file (which ext4 flushes first, behind the writer's gigabytes).
class BusyDiskSlowCloudStopCloudTest : public AgentSandboxTest {
  protected:
    Row SandboxRow() const override {
        Row row{"BusyDiskSlowCloudStop", Hold::kNothing, nullptr, "Service state changed to Processing",
                "Service state changed to Processing"};
        row.in_process = true;
        return row;
    }
};

TEST_F(BusyDiskSlowCloudStopCloudTest, AStopBesideATwoGigabyteSyncedWriterEndsWithinItsBound) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "a wall-clock test of the whole agent";
#endif
    const fs::path postponed = root() / "ProgramData/Zelko/Zelko Plenar Agent/Postponed";
    std::chrono::steady_clock::duration longest{};
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("stop " + std::to_string(round + 1) + " of 4");
        fs::remove_all(postponed);
        cloud_->ClearFaults();
        StartListeningByCloud();
        if (HasFatalFailure()) return;
        SlowPublishes(200);
        constexpr int kEntries = 3000;
        const size_t before = Taken();
        for (int i = 0; i < kEntries; ++i)
            ASSERT_TRUE(platform::WriteEventLogEntry(u"System", 506, 4).has_value());
        ASSERT_TRUE(WaitUntil([&] { return Taken() >= before + kEntries; }, 30s)) << Taken() - before << " taken";
        std::chrono::steady_clock::duration took{};
        {
            const DiskWriter writer(scratch() / "busy-disk", uint64_t{2} << 30);
            ASSERT_TRUE(writer.Started());
            ASSERT_TRUE(WaitUntil([&] { return writer.Unsynced() >= (uint64_t{3} << 29); }, 60s));
            took = Stop(StopBy::kSignal);
            longest = std::max(longest, took);
        }
        ExpectAWholeStop(ReadText(Log()), took, 1);
        std::printf("stop %d took %lld ms\n", round + 1, Milliseconds(took));
    }
    std::printf("the longest of the stops took %lld ms\n", Milliseconds(longest));
}

// A retry state stored with a wait of a year (written by hand, damaged, or left by a policy since
// shortened) holds the enrolled device back no longer than its policy's own largest delay: the next
// start reaches Processing again at once.
class StoredWaitCloudTest : public AgentSandboxTest {
  protected:
    Row SandboxRow() const override {
        return {"StoredWait", Hold::kNothing, nullptr, "Service state changed to Processing",
                "Service state changed to Processing"};
    }
};

TEST_F(StoredWaitCloudTest, AYearStoredForTheCredentialsHoldsTheDeviceNoLongerThanItsPolicy) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a wall-clock test of the whole agent";
#endif
    Start();
    ASSERT_TRUE(WaitForLog("Service state changed to Processing")) << ReadText(Log());
    Stop(StopBy::kSignal);

    // In the middle of its retries, asked a moment ago.
    char now[32];
    const std::time_t seconds = std::time(nullptr);
    std::tm fields{};
    std::strftime(now, sizeof now, "%Y-%m-%dT%H:%M:%S+00:00", ::gmtime_r(&seconds, &fields));
    const fs::path state = home_ / "zelko-plenar-service-state-GettingIotCreds.json";
    WriteText(state, json{{"count", 1},
                          {"ended", false},
                          {"is_maxed_out", false},
                          {"first_call_time", now},
                          {"last_call_time", now},
                          {"last_delay_count", 31'536'000'000}}
                         .dump());
    Start();
    EXPECT_TRUE(WaitForLog("Service state changed to Processing")) << ReadText(Log());
    // The quick policy's largest delay is 100 ms.
    EXPECT_NE(ReadText(Log()).find("GettingIotCreds rate-limited, backing off for: 0h0m0s"),
              std::string::npos)
        << ReadText(Log());
    EXPECT_LE(json::parse(ReadText(state)).value("last_delay_count", int64_t{-1}), 100) << ReadText(state);
}

}  // namespace
}  // namespace zelko::plenar::agent::test
