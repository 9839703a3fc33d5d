// The agent's memory, through the whole agent and a local cloud of its own, as scripts/run lays it
// out (the collector plug-in in its executor, log level I): its resident size (VmRSS), its own part
// (RssAnon) and its share (Pss) in Processing and after a burst of entries has been sent, then one
// event-log entry with a large xml (1 MB) sent to the cloud, with the agent's peak while it went and
// what stayed resident after it (against its size just before). Each build also runs with every trim
// of its memory made a no-op (the no-trims library preloaded, "<build> no trims"), so what the trims
// lower shows beside it. With ZELKO_BENCH_BASE set to another tree's build folder the two builds run
// in turns, each start on a fresh sandbox, and the medians of each close the run:
//
//   ZELKO_BENCH_BASE=/work/wt/base-77135ca/build build/bench/zelko_memory_bench
//
// ZELKO_BENCH_ROUNDS starts of each build and kind (3 with two builds, else 1); ZELKO_MEMORY_BURST
// (1000) the burst's entries; ZELKO_MEMORY_XML_BYTES (1000000) the large entry's xml;
// ZELKO_MEMORY_NO_TRIMS=0 runs without the no-trims starts.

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

    // What the agent holds now, in MB, each the least of a few readings once it has been idle a while.
    struct Held {
        double resident = 0, anonymous = 0, proportional = 0;
    };
    Held Settled() const {
        Held least{1e9, 1e9, 1e9};
        for (int i = 0; i < 10; ++i) {
            const auto memory = Memory();
            least.resident = std::min(least.resident, memory.bytes / kMb);
            least.anonymous = std::min(least.anonymous, memory.anonymous_bytes / kMb);
            least.proportional = std::min(least.proportional, memory.proportional_bytes / kMb);
            std::this_thread::sleep_for(200ms);
        }
        return least;
    }
    void Add(const std::string& kind, const char* when, const Held& held) {
        auto& figures = BenchFigures::Of();
        figures.Add(kind, std::string("VmRSS ") + when + " (MB)", held.resident);
        figures.Add(kind, std::string("RssAnon ") + when + " (MB)", held.anonymous);
        figures.Add(kind, std::string("Pss ") + when + " (MB)", held.proportional);
    }
};

bool NoTrimsToo() { return BenchSetting("ZELKO_MEMORY_NO_TRIMS", 1) != 0; }

TEST_P(MemoryBench, ResidentInProcessingAfterABurstAndAroundALargeEntry) {
    const auto builds = BenchBuilds();
    const size_t turn_of_kinds = static_cast<size_t>(GetParam()) % (builds.size() * (NoTrimsToo() ? 2 : 1));
    const AgentBuild& turn = builds[turn_of_kinds % builds.size()];
    const bool no_trims = turn_of_kinds >= builds.size();
    const std::string kind = turn.name + (no_trims ? " no trims" : "");
    UseBuild(turn);
    if (no_trims) Preload(ZELKO_NO_TRIMS_MODULE);
    Configure();
    StartListeningByCloud();
    // What Processing settles to, with a first (small) entry sent.
    std::this_thread::sleep_for(2s);
    const Held processing = Settled();

    const int burst = std::max(0, BenchSetting("ZELKO_MEMORY_BURST", 1000));
    const size_t sent = cloud_->Messages("$aws/rules/telemetry/").size();
    for (int i = 0; i < burst; ++i) ASSERT_TRUE(platform::WriteEventLogEntry(u"System", 506, 4).has_value());
    ASSERT_TRUE(WaitUntil([&] { return cloud_->Messages("$aws/rules/telemetry/").size() >= sent + burst; },
                          300s))
        << ReadText(Log());
    std::this_thread::sleep_for(2s);
    const Held after_burst = Settled();
    std::printf("MEMORY %s: in Processing VmRSS %.1f, RssAnon %.1f, Pss %.1f MB; after %d entries VmRSS "
                "%.1f, RssAnon %.1f, Pss %.1f MB\n",
                kind.c_str(), processing.resident, processing.anonymous, processing.proportional, burst,
                after_burst.resident, after_burst.anonymous, after_burst.proportional);
    Add(kind, "in Processing", processing);
    Add(kind, "after the burst", after_burst);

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
    std::printf("MEMORY %s: a %zu-byte entry: %.1f MB before, peak %.1f MB, %.1f MB after (residual %+.1f MB), "
                "sent in %.2f s\n",
                kind.c_str(), xml_bytes, before, peak, after, after - before, seconds);
    std::fflush(stdout);
    auto& figures = BenchFigures::Of();
    figures.Add(kind, "large entry peak (MB)", peak);
    figures.Add(kind, "large entry residual (MB)", after - before);
    figures.Add(kind, "large entry seconds", seconds);
    Stop(StopBy::kSignal);
}

INSTANTIATE_TEST_SUITE_P(Turns, MemoryBench, ::testing::Range(0, BenchTurns() * (NoTrimsToo() ? 2 : 1)));

}  // namespace
}  // namespace zelko::plenar::agent::test
