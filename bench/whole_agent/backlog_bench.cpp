// A backlog's drain through the whole agent and a local cloud of its own: runs kept at a stop (their
// records in the Postponed folder, as a stop writes them) replayed by the next start, timed from its
// entry into Processing until each has arrived at the cloud. Backlogs of 3 000 and 50 000 runs, each in its own
// start, so the rate at 50 000 can be set against the rate at 3 000. Run by hand:
//
//   build/bench/zelko_backlog_bench
//
// ZELKO_BACKLOG_SIZES ("3000,50000") the backlogs, ZELKO_BACKLOG_ROUNDS (2) how often each is
// drained, ZELKO_BACKLOG_AGENTS a list of agent programs split by ':' (default: this build's) that
// take turns in each round, so that two builds are timed alternated on the same disk; the first
// named is this build's unless given.

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/whole_agent/whole_agent_bench.h"

namespace zelko::plenar::agent::test {
namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> SplitText(const std::string& text, char by) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, by);) {
        if (!part.empty()) parts.push_back(part);
    }
    return parts;
}

std::vector<std::string> Setting(const char* name, const std::string& fallback, char by) {
    const char* text = std::getenv(name);
    return SplitText(text != nullptr && *text != '\0' ? text : fallback, by);
}

class BacklogBench : public InProcessAgentBench {
  protected:
    BacklogBench() : InProcessAgentBench("Backlog") {}

    fs::path Postponed() const { return root() / "ProgramData/Zelko/Zelko Plenar Agent/Postponed"; }

    // At info, as a device logs; a device's lifetime caps would refuse the backlog after 2400 messages.
    void Configure() {
        const fs::path config = home_ / "Configuration Files";
        json agent = json::parse(ReadText(config / "zelko-plenar-agent-config.json"));
        agent["log_severity"] = "I";
        WriteText(config / "zelko-plenar-agent-config.json", agent.dump());
        json connectivity = json::parse(ReadText(config / "connectivity-module-config.json"));
        connectivity["max_sent_msgs"] = 2'000'000'000;
        connectivity["max_data_transfered"] = 1'000'000'000'000LL;
        WriteText(config / "connectivity-module-config.json", connectivity.dump());
    }

    void UseAgent(const std::string& program) {
        fs::remove(home_ / kServiceName);
        LinkOrCopy(program, home_ / kServiceName);
    }

    // `count` runs of the sandbox's collector on System 506, kept at a stop in one tick as the stop
    // writes them, each told apart by its entry's text.
    void KeepRuns(int count, const std::string& round) {
        fs::remove_all(Postponed());
        fs::create_directories(Postponed());
        for (int i = 1; i <= count; ++i) {
            const std::string entry = "<Event><Backlog>" + round + "-" + std::to_string(i) + "</Backlog></Event>";
            const json sysEvent = {{"dwControl", 240},
                                   {"dwEventType", 506},
                                   {"dwChannel", 0},
                                   {"dwLevel", 4},
                                   {"lpEventData", {{"bytes", std::vector<uint8_t>(entry.begin(), entry.end())}}},
                                   {"dataSize", entry.size()},
                                   {"time", "2026-01-01T00:00:00.000"}};
            const json record = {
                {"version", "1"},
                {"reason", "stop"},
                {"collector", kPlugin},
                {"ver", "1.0.0"},
                {"event",
                 {{"Type", {{"dwControl", 240}, {"dwEventType", 506}, {"dwChannel", 0}, {"dwLevel", 4}}},
                  {"SysEvent", sysEvent},
                  {"Plugin", ""},
                  {"Payload", ""},
                  {"IsStop", false}}}};
            WriteText(Postponed() / ("queued_system_2026-01-01-00-00-00-0000000_" + std::to_string(i) + ".ppnd"),
                      record.dump());
        }
        ::sync();
    }

    // What of this round reached the cloud since the last call.
    void Harvest(const std::string& round) {
        for (const auto& message : cloud_->TakeMessages("$aws/rules/telemetry/")) {
            const std::string entry = EntryOf(message.payload);
            const auto at = entry.find("<Backlog>" + round + "-");
            if (at != std::string::npos) arrived_.insert(entry.substr(at, entry.find("</Backlog>", at) - at));
        }
    }

    // The runs a second from Processing until all arrived; 0 when they did not within the limit.
    double Drain(const std::string& program, int count, const std::string& round) {
        UseAgent(program);
        KeepRuns(count, round);
        cloud_->ClearMessages();
        arrived_.clear();
        Start();
        // The replay starts as the agent reaches Processing: its start-up is no part of the rate.
        if (!WaitForLog("Service state changed to Processing", 60s)) return 0;
        const auto t0 = Clock::now();
        const auto limit = std::chrono::seconds(60 + count / 20);
        while (arrived_.size() < static_cast<size_t>(count) && Clock::now() - t0 < limit) {
            std::this_thread::sleep_for(100ms);
            Harvest(round);
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        const size_t arrived = arrived_.size();
        Stop(StopBy::kSignal);
        if (arrived < static_cast<size_t>(count)) {
            std::printf("BACKLOG %s: %zu of %d arrived within %.0f s\n", round.c_str(), arrived, count, seconds);
            return 0;
        }
        return count / seconds;
    }

    std::set<std::string> arrived_;
};

TEST_F(BacklogBench, KeptRunsDrainWhateverTheirNumber) {
    std::vector<int> sizes;
    for (const auto& size : Setting("ZELKO_BACKLOG_SIZES", "3000,50000", ',')) sizes.push_back(std::stoi(size));
    const int rounds = std::max(1, BenchSetting("ZELKO_BACKLOG_ROUNDS", 2));
    const std::vector<std::string> agents = Setting("ZELKO_BACKLOG_AGENTS", ZELKO_AGENT_PROGRAM, ':');
    Configure();
    // The sandbox reaches Processing once, so that each timed start finds its identity ready.
    Start();
    ASSERT_TRUE(WaitForLog("Service state changed to Processing", 60s)) << ReadText(Log());
    Stop(StopBy::kSignal);
    // Each agent's rates by backlog size, in the order measured.
    std::map<std::string, std::map<int, std::vector<double>>> rates;
    for (int round = 0; round < rounds; ++round) {
        for (size_t a = 0; a < agents.size(); ++a) {
            for (const int size : sizes) {
                const std::string name = "r" + std::to_string(round) + "a" + std::to_string(a) + "n" + std::to_string(size);
                const double rate = Drain(agents[a], size, name);
                rates[agents[a]][size].push_back(rate);
                std::printf("BACKLOG round %d agent %zu (%s): %d runs kept at a stop drain at %.0f/s\n", round, a,
                            agents[a].c_str(), size, rate);
                std::fflush(stdout);
            }
        }
    }
    for (size_t a = 0; a < agents.size(); ++a) {
        std::printf("BACKLOG agent %zu (%s):", a, agents[a].c_str());
        for (const int size : sizes) {
            auto values = rates[agents[a]][size];
            std::sort(values.begin(), values.end());
            std::printf(" %d runs median %.0f/s;", size, values[values.size() / 2]);
        }
        std::printf("\n");
    }
}

}  // namespace
}  // namespace zelko::plenar::agent::test
