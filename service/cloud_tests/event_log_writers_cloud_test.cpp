// Writers of the simulated event log beside the whole agent: the README's way from new shells while
// another writer turns segments, a line appended without the lock after a turn, damaged lines in bulk,
// and the channel's lock held by another user through a stop. What arrives at the cloud is counted.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/event_log.h"
#include "service/cloud_tests/agent_sandbox.h"

namespace zelko::plenar::agent::test {
namespace {

class EventLogWritersCloudTest : public AgentSandboxTest {
  protected:
    Row SandboxRow() const override {
        return {"EventLogWriters", Hold::kNothing, nullptr, "Service state changed to Processing",
                "Service state changed to Processing"};
    }
    void TearDown() override {
        platform::SetEventLogSegmentBounds(0, 0);
        AgentSandboxTest::TearDown();
    }

    fs::path System() const { return root() / "EventLog" / "System"; }
    std::vector<fs::path> Segments() const {
        std::vector<fs::path> segments;
        for (const auto& item : fs::directory_iterator(System())) {
            if (item.path().extension() == ".log") segments.push_back(item.path());
        }
        std::sort(segments.begin(), segments.end());
        return segments;
    }
    // The entries that arrived whose XML begins so, with the times each did.
    std::map<std::string, int> ArrivedStarting(const std::string& start) {
        std::map<std::string, int> arrived;
        for (const auto& [record, times] : Arrived()) {
            std::string entry = record;
            std::erase(entry, '\0');
            if (entry.starts_with(start)) arrived[entry] += times;
        }
        return arrived;
    }
    // Segments turned by a writer of this process (16 KiB each), with entries no collector takes.
    static void TurnSegments(int count) {
        platform::SetEventLogSegmentBounds(16 << 10, 0);
        const std::string xml = "<Event>" + std::string(1000, 'x') + "</Event>";
        for (int i = 0; i < count * 16; ++i) ASSERT_TRUE(platform::WriteEventLogEntry(u"System", 7, 4, xml));
        platform::SetEventLogSegmentBounds(0, 0);
    }
    // A line with no lock, as a shell's `>>` writes it, to the segment before the newest: late, since the
    // next one began. Taken by the agent within a second.
    void ExpectALateLineTakenWithinASecond(const std::string& name) {
        const auto segments = Segments();
        ASSERT_GE(segments.size(), 2u);
        const size_t before = Taken();
        const std::string line = R"({"event_id": 506, "xml": "<Event><Late>)" + name + R"(</Late></Event>"})" "\n";
        const auto appended = std::chrono::steady_clock::now();
        const int fd = ::open(segments[segments.size() - 2].c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        ::close(fd);
        ASSERT_TRUE(WaitUntil([&] { return Taken() > before; }, 5s)) << ReadText(Log());
        EXPECT_LT(std::chrono::steady_clock::now() - appended, 1s) << name;
        const std::string entry = "<Event><Late>" + name + "</Late></Event>";
        EXPECT_TRUE(WaitUntil([&] { return ArrivedStarting(entry).size() == 1; }, 10s)) << ReadText(Log());
        EXPECT_EQ(ArrivedStarting(entry)[entry], 1);
    }
};

// Four new shells append 200 entries each the README's way (the control program's "eventlog append",
// which scripts/run send runs) while this process turns 16 KiB segments: each of the 800 arrives once.
TEST_F(EventLogWritersCloudTest, TheReadmesWayFromNewShellsBesideAWriterTurningSegmentsArrivesOnce) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a wall-clock test of the whole agent";
#endif
    constexpr int kShells = 4, kLines = 200;
    Start();
    ASSERT_TRUE(WaitForLog("Service state changed to Processing")) << ReadText(Log());
    ASSERT_GT(RaiseUntilListening(), 0u) << ReadText(Log());
    std::atomic<bool> appending{true};
    std::thread turner([&] {
        platform::SetEventLogSegmentBounds(16 << 10, 0);
        const std::string xml = "<Event>" + std::string(1000, 'x') + "</Event>";
        // A segment every 8 ms or so: a pace the agent reads at, so retention passes no reader.
        while (appending) {
            platform::WriteEventLogEntry(u"System", 7, 4, xml);
            std::this_thread::sleep_for(500us);
        }
    });
    // Each shell as a user's: the control program's line from the README, 200 times.
    const fs::path script = scratch() / "append.sh";
    WriteText(script, "for i in $(seq " + std::to_string(kLines) +
                          "); do \"$2\" eventlog append System \"{\\\"event_id\\\": 506, \\\"xml\\\": "
                          "\\\"<Event><W>$1-$i</W></Event>\\\"}\" >/dev/null || exit 1; done\n");
    std::vector<std::thread> shells;
    std::atomic<int> failed{0};
    for (int w = 0; w < kShells; ++w) {
        shells.emplace_back([&, w] {
            const std::string command =
                "bash '" + script.string() + "' " + std::to_string(w) + " '" + ZELKO_CONTROL_PROGRAM + "'";
            if (std::system(command.c_str()) != 0) ++failed;
        });
    }
    for (auto& shell : shells) shell.join();
    appending = false;
    turner.join();
    EXPECT_EQ(failed, 0);
    EXPECT_GE(Segments().size(), 5u);
#if defined(__SANITIZE_ADDRESS__)
    const auto all_arrive = kShells * kLines * 100ms;
#else
    const auto all_arrive = kShells * kLines * 67ms;
#endif
    EXPECT_TRUE(WaitUntil([&] { return ArrivedStarting("<Event><W>").size() >= kShells * kLines; }, all_arrive))
        << ArrivedStarting("<Event><W>").size() << " of " << kShells * kLines << "\n"
        << ReadText(Log());
    EXPECT_LT(Stop(StopBy::kControl), kStopBound) << ReadText(Log());
    const auto arrived = ArrivedStarting("<Event><W>");
    EXPECT_EQ(arrived.size(), static_cast<size_t>(kShells * kLines));
    EXPECT_EQ(std::count_if(arrived.begin(), arrived.end(), [](const auto& a) { return a.second == 1; }),
              kShells * kLines);
    EXPECT_EQ(Count(ReadText(Log()), "not handed on"), 0u) << ReadText(Log());
}

// A line appended without the lock to a segment after the next one began, the agent's reader past it:
// handed on within a second, and so after a restart.
TEST_F(EventLogWritersCloudTest, ALateLineIsHandedOnWithinASecondAlsoAfterARestart) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a wall-clock test of the whole agent";
#endif
    Start();
    ASSERT_TRUE(WaitForLog("Service state changed to Processing")) << ReadText(Log());
    ASSERT_GT(RaiseUntilListening(), 0u) << ReadText(Log());
    TurnSegments(3);
    ASSERT_GT(RaiseUntilListening(), 0u) << ReadText(Log());  // the reader is past the turns
    ExpectALateLineTakenWithinASecond("before");
    EXPECT_LT(Stop(StopBy::kControl), kStopBound) << ReadText(Log());
    Start();
    ASSERT_TRUE(WaitForLog("Service state changed to Processing")) << ReadText(Log());
    ASSERT_GT(RaiseUntilListening(), 0u) << ReadText(Log());
    ExpectALateLineTakenWithinASecond("after");
    EXPECT_LT(Stop(StopBy::kControl), kStopBound) << ReadText(Log());
}

// 100 000 empty lines in one write cost a few hundred lines of the agent's log at most, and the entry
// after them is taken.
TEST_F(EventLogWritersCloudTest, DamagedLinesInBulkCostAFewLogLines) {
    Start();
    ASSERT_TRUE(WaitForLog("Service state changed to Processing")) << ReadText(Log());
    const size_t listening = RaiseUntilListening();
    ASSERT_GT(listening, 0u) << ReadText(Log());
    const auto segments = Segments();
    ASSERT_FALSE(segments.empty());
    {
        std::ofstream out(segments.back(), std::ios::app | std::ios::binary);
        out << std::string(100'000, '\n');
    }
    ASSERT_TRUE(platform::WriteEventLogEntry(u"System", 506));
    EXPECT_TRUE(WaitUntil([&] { return Taken() > listening; }, 30s)) << ReadText(Log());
    EXPECT_LT(Stop(StopBy::kControl), kStopBound) << ReadText(Log());
    const std::string log = ReadText(Log());
    const size_t said = Count(log, "Event log subscription error");
    EXPECT_GT(said, 0u);
    EXPECT_LE(said, 300u);
}

// The channel's lock, opened up by hand to other users, held alone by user nobody through a stop: the
// agent says it once and its stop ends within its bound.
TEST_F(EventLogWritersCloudTest, ALockHeldByAnotherUserDelaysAStopByNoMoreThanItsBound) {
    Start();
    ASSERT_TRUE(WaitForLog("Service state changed to Processing")) << ReadText(Log());
    ASSERT_GT(RaiseUntilListening(), 0u) << ReadText(Log());
    const fs::path lock = System() / "lock";
    ASSERT_EQ(::chmod(lock.c_str(), 0644), 0);
    ASSERT_EQ(::chmod(root().c_str(), 0755), 0);  // the temporary root is its maker's alone
    std::vector<std::string> words;
    if (::geteuid() == 0) words = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
    for (const char* word : {"flock", "-x"}) words.push_back(word);
    for (const std::string& word : {lock.string(), std::string("sleep"), std::string("20")}) words.push_back(word);
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    // In a group of its own: flock's child holds the lock as well, and goes with it.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t holder = -1;
    ASSERT_EQ(::posix_spawnp(&holder, argv[0], nullptr, &attributes, argv.data(), environ), 0);
    posix_spawnattr_destroy(&attributes);
    const int probe = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    // Held once this process cannot take it even shared (let go again at once when it could).
    EXPECT_TRUE(WaitUntil([&] { return ::flock(probe, LOCK_SH | LOCK_NB) != 0 || ::flock(probe, LOCK_UN) != 0; }, 5s));
    ::close(probe);
    const std::string line = R"({"event_id": 506})" "\n";
    std::ofstream(Segments().back(), std::ios::app | std::ios::binary) << line;
    EXPECT_TRUE(WaitForLog("is held by another process", 5s)) << ReadText(Log());
    EXPECT_LT(Stop(StopBy::kControl), kStopBound) << ReadText(Log());
    ::kill(-holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    EXPECT_EQ(Count(ReadText(Log()), "is held by another process"), 1u) << ReadText(Log());
}

}  // namespace
}  // namespace zelko::plenar::agent::test
