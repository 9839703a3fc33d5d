// A long run of the event log through the whole agent and a local cloud of its own: a writer puts
// 50 System records a second while the System log's segments turn (every 8 KiB, about every 2 s),
// and the agent is stopped twice and started again at once. Counted at the cloud: every record
// written while the agent ran arrives exactly once across the TERMs; with kill -9 in place of the
// TERMs, none written while an agent ran is missing (those not yet made safe at a kill come twice,
// and those written while no agent ran after a kill come too). Run by hand:
//
//   build/bench/zelko_event_log_soak_bench
//
// ZELKO_SOAK_SECONDS (600), ZELKO_SOAK_RATE (50 entries a second) and ZELKO_SOAK_KILL (0: TERM; 1:
// kill -9) set the run.

#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/whole_agent/whole_agent_bench.h"
#include "platform/event_log.h"

namespace zelko::plenar::agent::test {
namespace {

using Clock = std::chrono::steady_clock;

class EventLogSoakBench : public InProcessAgentBench {
  protected:
    EventLogSoakBench() : InProcessAgentBench("Soak") {}

    fs::path System() const { return root() / "EventLog" / "System"; }

    // Ten minutes at 50 entries a second pass the device's caps on what it sends: lifted.
    void LiftCaps() {
        const fs::path file = home_ / "Configuration Files" / "connectivity-module-config.json";
        json connectivity = json::parse(ReadText(file));
        connectivity["max_sent_msgs"] = 2'000'000'000;
        connectivity["max_data_transfered"] = 1'000'000'000'000LL;
        WriteText(file, connectivity.dump());
    }

    // Takes what reached the cloud since the last call, each soak entry by its number.
    void Harvest() {
        for (const auto& message : cloud_->TakeMessages("$aws/rules/telemetry/")) {
            std::string entry = EntryOf(message.payload);
            std::erase(entry, '\0');
            if (const auto at = entry.find("<Soak>"); at != std::string::npos)
                ++arrived_[std::stoi(entry.substr(at + 6))];
        }
    }

    void Kill() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    std::map<int, int> arrived_;
};

TEST_F(EventLogSoakBench, TurningSegmentsWithTwoStops) {
    const int seconds = std::max(10, BenchSetting("ZELKO_SOAK_SECONDS", 600));
    const int rate = std::max(1, BenchSetting("ZELKO_SOAK_RATE", 50));
    const bool kill = BenchSetting("ZELKO_SOAK_KILL", 0) != 0;
    LiftCaps();
    platform::SetEventLogSegmentBounds(8 << 10, 0);
    ASSERT_NO_FATAL_FAILURE(StartListening(60s));

    std::atomic<bool> done{false};
    std::atomic<bool> up{true};  // from Processing to the stop: what is written then is the agent's
    std::atomic<int> written{0};
    std::vector<char> while_up;  // the writer's, read once it is joined
    std::thread writer([&] {
        const auto t0 = Clock::now();
        for (int i = 0; !done; ++i) {
            std::this_thread::sleep_until(t0 + std::chrono::microseconds(int64_t{i} * 1'000'000 / rate));
            const std::string xml = "<Event><Soak>" + std::to_string(i) + "</Soak></Event>";
            while_up.push_back(up ? 1 : 0);
            if (platform::WriteEventLogEntry(u"System", 506, 4, xml)) written = i + 1;
        }
    });
    const auto t0 = Clock::now();
    for (int stop = 1; stop <= 2; ++stop) {
        while (Clock::now() - t0 < std::chrono::seconds(seconds * stop / 3)) {
            std::this_thread::sleep_for(500ms);
            Harvest();
        }
        up = false;
        if (kill) {
            Kill();
        } else {
            Stop(StopBy::kSignal);
        }
        Start();
        ASSERT_TRUE(WaitForLog("Service state changed to Processing", 60s)) << ReadText(Log());
        up = true;
    }
    while (Clock::now() - t0 < std::chrono::seconds(seconds)) {
        std::this_thread::sleep_for(500ms);
        Harvest();
    }
    done = true;
    writer.join();
    // Until every entry arrived, or none did for 20 s.
    auto moved = Clock::now();
    size_t seen = arrived_.size();
    while (arrived_.size() < static_cast<size_t>(written) && Clock::now() - moved < 20s) {
        std::this_thread::sleep_for(500ms);
        Harvest();
        if (arrived_.size() != seen) moved = Clock::now();
        seen = arrived_.size();
    }
    Stop(StopBy::kSignal);
    Harvest();
    platform::SetEventLogSegmentBounds(0, 0);
    // Entries written while the agent was down or starting are not its to hand on: counted apart.
    size_t once = 0, twice = 0, missing = 0, down = 0, down_arrived = 0;
    for (int i = 0; i < written; ++i) {
        const auto it = arrived_.find(i);
        if (!while_up[static_cast<size_t>(i)]) {
            ++down;
            down_arrived += it != arrived_.end();
            twice += it != arrived_.end() && it->second > 1;
        } else if (it == arrived_.end()) {
            ++missing;
        } else {
            ++(it->second == 1 ? once : twice);
        }
    }
    std::printf(
        "SOAK %s seconds=%d rate=%d written=%d while running=%zu: once=%zu missing=%zu; "
        "more than once=%zu; written while down or starting=%zu (%zu arrived)\n",
        kill ? "kill -9" : "TERM", seconds, rate, written.load(), written - down, once, missing, twice, down,
        down_arrived);
    if (!kill) {
        EXPECT_EQ(twice, 0u);
        EXPECT_EQ(once, static_cast<size_t>(written) - down);
    }
}

}  // namespace
}  // namespace zelko::plenar::agent::test
