// The agent's memory, through the whole agent and a local cloud of its own, as scripts/run lays it
// out (the collector plug-in in its executor, log level I): its resident size in Processing, then
// one event-log entry with a large xml (1 MB) sent to the cloud, with the agent's peak while it
// went and what stayed resident after it (against its size just before). With ZELKO_BENCH_BASE set
// to another tree's build folder the two builds run in turns, each start on a fresh sandbox, and
// the medians of each build close the run:
//
//   ZELKO_BENCH_BASE=/work/wt/base-77135ca/build build/bench/zelko_memory_bench
//
// ZELKO_BENCH_ROUNDS starts of each build (3 with two builds, else 1); ZELKO_MEMORY_XML_BYTES (1000000)
// the entry's xml.

#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "bench/whole_agent/whole_agent_bench.h"
#include "platform/event_log.h"
#include "platform/memory.h"

namespace zelko::plenar::agent::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr double kMb = 1024.0 * 1024.0;

class MemoryBench : public InProcessAgentBench, public ::testing::WithParamInterface<int> {
  protected:
    MemoryBench() : InProcessAgentBench("Memory", false) {}

    static void TearDownTestSuite() { BenchFigures::Of().Print(); }

    void Configure() {
        const fs::path config = home_ / "Configuration Files";
        json agent = json::parse(ReadText(config / "zelko-plenar-agent-config.json"));
        agent["log_severity"] = "I";
        WriteText(config / "zelko-plenar-agent-config.json", agent.dump());
    }

    platform::ResidentMemory Memory() const {
        const auto memory = platform::ReadResidentMemory(pid_);
        return memory ? *memory : platform::ResidentMemory{};
    }

    // The resident size once the agent has been idle for a while: the least of a few readings.
    double SettledMb() const {
        uint64_t least = UINT64_MAX;
        for (int i = 0; i < 10; ++i) {
            least = std::min(least, Memory().bytes);
            std::this_thread::sleep_for(200ms);
        }
        return least / kMb;
    }

    // The objects in the cloud's store.
    size_t Objects() { return cloud_->Services().Objects().size(); }
};

TEST_P(MemoryBench, ResidentInProcessingAndAroundALargeEntry) {
    const auto builds = BenchBuilds();
    const AgentBuild& turn = builds[static_cast<size_t>(GetParam()) % builds.size()];
    UseBuild(turn);
    Configure();
    StartListeningByCloud();
    // What Processing settles to, with a first (small) entry sent.
    std::this_thread::sleep_for(2s);
    const double processing = SettledMb();

    // 1 MB: an entry's line in the event log holds at most 1 MiB.
    const size_t xml_bytes =
        static_cast<size_t>(std::max(100, BenchSetting("ZELKO_MEMORY_XML_BYTES", 1'000'000)));
    std::string xml = "<Event><System><Channel>System</Channel></System><EventData><Data>";
    const std::string tail = "</Data></EventData></Event>";
    while (xml.size() + tail.size() < xml_bytes) xml += "large entry data ";
    xml.resize(xml_bytes - tail.size(), '.');
    xml += tail;

    const size_t objects = Objects();
    const size_t messages = cloud_->Messages("$aws/rules/telemetry/").size();
    ASSERT_TRUE(platform::ResetResidentPeak(pid_));
    const double before = Memory().bytes / kMb;
    const auto t0 = Clock::now();
    ASSERT_TRUE(platform::WriteEventLogEntry(u"System", 506, 4, xml).has_value());
    ASSERT_TRUE(WaitUntil(
        [&] { return Objects() > objects || cloud_->Messages("$aws/rules/telemetry/").size() > messages; },
        120s))
        << ReadText(Log());
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    std::this_thread::sleep_for(1s);  // the run ends after its send
    const double peak = Memory().peak_bytes / kMb;
    const double after = SettledMb();
    std::printf(
        "MEMORY %s: Processing %.1f MB; a %zu-byte entry: %.1f MB before, peak %.1f MB, %.1f MB after "
        "(residual %+.1f MB), sent in %.2f s\n",
        turn.name.c_str(), processing, xml_bytes, before, peak, after, after - before, seconds);
    std::fflush(stdout);
    auto& figures = BenchFigures::Of();
    figures.Add(turn.name, "RSS in Processing (MB)", processing);
    figures.Add(turn.name, "large entry peak (MB)", peak);
    figures.Add(turn.name, "large entry residual (MB)", after - before);
    figures.Add(turn.name, "large entry seconds", seconds);
    Stop(StopBy::kSignal);
}

INSTANTIATE_TEST_SUITE_P(Turns, MemoryBench, ::testing::Range(0, BenchTurns()));

}  // namespace
}  // namespace zelko::plenar::agent::test
