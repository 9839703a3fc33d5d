// A long run of the event log through the whole agent and a local cloud of its own: a writer puts
// 50 System records a second while the System log's segments turn (every 8 KiB, about every 2 s),
// and the agent is stopped twice and started again at once. Counted at the cloud: every record
// written while the agent ran arrives exactly once across the TERMs; with kill -9 in place of the
// TERMs, none written while an agent ran is missing (those not yet made safe at a kill come twice,
// and those written while no agent ran after a kill come too). Run by hand:
//
//   build/bench/zelko_event_log_soak_bench
//
// ZELKO_SOAK_SECONDS (600), ZELKO_SOAK_RATE (50 entries a second), ZELKO_SOAK_KILL (0: TERM; 1:
// kill -9), ZELKO_SOAK_STOPS (2) and ZELKO_SOAK_PUBLISH_DELAY_MS (0: how late the cloud answers each
// publish; past 1000 / rate the cloud is slower than the writer) set the run. At each kill the log's
// memory names the records not yet made safe (those of its unsafe ranges, and all from its "to" on):
// a record that comes twice must be one of those of a kill it was written before, but for the run a kill
// or the last stop cuts while it sends a kept run: safe on disk, that run is sent again at the next
// start (one a kill, the soak's collector running one at a time). Once the writer
// ends, the cloud answers at once and the agent is stopped and started again, so that what it kept
// on disk is sent: every record then has arrived.
//
// The kills of a slow cloud, for example:
//
//   ZELKO_SOAK_SECONDS=480 ZELKO_SOAK_RATE=200 ZELKO_SOAK_KILL=1 ZELKO_SOAK_STOPS=8
//   ZELKO_SOAK_PUBLISH_DELAY_MS=10 build/bench/zelko_event_log_soak_bench  (one line)

#include <algorithm>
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

// The records a channel holds, by its segments' lines.
uint64_t RecordsIn(const fs::path& channel) {
    uint64_t records = 0;
    std::error_code ec;
    for (const auto& item : fs::directory_iterator(channel, ec)) {
        if (item.path().extension() != ".log") continue;
        const std::string text = ReadText(item.path());
        records += static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n'));
    }
    return records;
}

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
    const int stops = std::clamp(BenchSetting("ZELKO_SOAK_STOPS", 2), 1, 100);
    const int publishDelay = std::clamp(BenchSetting("ZELKO_SOAK_PUBLISH_DELAY_MS", 0), 0, 10'000);
    LiftCaps();
    platform::SetEventLogSegmentBounds(8 << 10, 0);
    ASSERT_NO_FATAL_FAILURE(StartListening(60s));
    if (publishDelay > 0) SlowPublishes(publishDelay);
    // Record numbers from 1: the soak's i-th record is the channel's (base + i + 1)-th.
    const uint64_t base = RecordsIn(System());
    const fs::path memory = root() / "ProgramData/Zelko/Zelko Plenar Agent/event-log-taken.json";
    struct Window {
        uint64_t mark = 0;  // the memory's first record not yet safe at the kill
        uint64_t to = 0;    // from here on none was known safe
        std::vector<std::pair<uint64_t, uint64_t>> unsafe;  // not yet safe before `to`
        uint64_t end = 0;   // the records written by then

        bool Holds(uint64_t record) const {
            if (record < mark || record > end) return false;
            if (record >= to) return true;
            return std::any_of(unsafe.begin(), unsafe.end(),
                               [&](const auto& range) { return record >= range.first && record <= range.second; });
        }
        uint64_t Count() const {
            uint64_t count = end + 1 - std::min(end + 1, std::max(to, mark));
            for (const auto& [a, b] : unsafe) count += std::min(b, end) + 1 - std::min(std::min(b, end) + 1, a);
            return count;
        }
    };
    std::vector<Window> windows;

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
    for (int stop = 1; stop <= stops; ++stop) {
        while (Clock::now() - t0 < std::chrono::seconds(seconds * stop / (stops + 1))) {
            std::this_thread::sleep_for(500ms);
            Harvest();
        }
        up = false;
        if (kill) {
            Kill();
            const json taken = json::parse(ReadText(memory), nullptr, false);
            const json system = taken.is_discarded() ? json() : taken.value("/channels/System"_json_pointer, json());
            Window window;
            window.end = base + written.load();
            if (system.is_object()) {
                window.mark = system.value("/from/record"_json_pointer, uint64_t{0});
                window.to = system.value("to", window.mark);
                for (const auto& range : system.value("unsafe", json::array())) {
                    window.unsafe.emplace_back(range.at(0).get<uint64_t>(), range.at(1).get<uint64_t>());
                }
            }
            windows.push_back(window);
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
    // What the agent kept on disk behind a slow cloud is sent at its next start.
    if (publishDelay > 0) {
        cloud_->ClearFaults();
        Stop(StopBy::kSignal);
        Start();
        ASSERT_TRUE(WaitForLog("Service state changed to Processing", 60s)) << ReadText(Log());
    }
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
    size_t once = 0, twice = 0, missing = 0, down = 0, down_arrived = 0, outside = 0;
    for (int i = 0; i < written; ++i) {
        const auto it = arrived_.find(i);
        const uint64_t record = base + static_cast<uint64_t>(i) + 1;
        if (it != arrived_.end() && it->second > 1 &&
            std::none_of(windows.begin(), windows.end(), [&](const Window& w) { return w.Holds(record); })) {
            ++outside;
            if (outside <= 20) std::printf("SOAK record %llu arrived %d times, outside every kill's window\n",
                                           static_cast<unsigned long long>(record), it->second);
        }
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
    for (size_t k = 0; k < windows.size(); ++k) {
        std::printf("SOAK kill %zu: %llu records not yet safe between %llu and %llu (%zu ranges before %llu)\n", k + 1,
                    static_cast<unsigned long long>(windows[k].Count()), static_cast<unsigned long long>(windows[k].mark),
                    static_cast<unsigned long long>(windows[k].end), windows[k].unsafe.size(),
                    static_cast<unsigned long long>(windows[k].to));
        for (size_t r = 0; r < windows[k].unsafe.size() && r < 10; ++r) {
            std::printf("SOAK   not yet safe: %llu to %llu\n", static_cast<unsigned long long>(windows[k].unsafe[r].first),
                        static_cast<unsigned long long>(windows[k].unsafe[r].second));
        }
    }
    if (kill) std::printf("SOAK copies outside what a kill had not yet made safe: %zu\n", outside);
    EXPECT_EQ(missing, 0u);
    EXPECT_LE(outside, static_cast<size_t>(kill ? stops + 1 : 0));
    if (!kill) {
        EXPECT_EQ(twice, 0u);
        EXPECT_EQ(once, static_cast<size_t>(written) - down);
    }
}

}  // namespace
}  // namespace zelko::plenar::agent::test
