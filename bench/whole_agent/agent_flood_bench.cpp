// A flood of event-log entries through the whole agent and a local cloud of its own, counted at the
// cloud: how many entries a second reach it, the agent's resident memory against its figure at
// Processing, how long a TERM takes with the flood queued, and whether every entry arrives once
// across that start and the next. Run by hand (scripts/build builds it; no test runs it):
//
//   build/bench/zelko_agent_flood_bench
//
// ZELKO_FLOOD_COLLECTORS (200), ZELKO_FLOOD_ENTRIES (100000), ZELKO_FLOOD_PACE (entries a second;
// 0, the default, writes them as fast as one writer goes), ZELKO_FLOOD_PUBLISH_DELAY_MS (0: how late
// the cloud answers each publish of the first start, so that the flood is still queued at the TERM),
// ZELKO_FLOOD_PLUGIN_EACH (0: every collector runs the same plug-in; 1: each one a plug-in of its own),
// ZELKO_FLOOD_REPLAY_LIMIT_S (3600: how long the next start may take to send what the stop kept) and
// ZELKO_FLOOD_ENTRY_CHARS (0: the log's own record of about 400 characters; else each entry's xml is
// made that long, up to the megabyte the log takes) set the run; ZELKO_FLOOD_KEEP_LOGS names a folder
// for the agent's logs of both starts.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "bench/whole_agent/whole_agent_bench.h"
#include "platform/event_log.h"

namespace zelko::plenar::agent::test {
namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// An entry's xml of `chars` characters, told apart by its number; none for the log's own record.
std::optional<std::string> EntryXml(int number, int chars) {
    if (chars <= 0) return std::nullopt;
    std::string xml = "<Event xmlns=\"http://schemas.microsoft.com/win/2004/08/events/event\"><System>"
                      "<Channel>System</Channel></System><EventData><Data><Flood>" +
                      std::to_string(number) + "</Flood></Data><Data>";
    const std::string end = "</Data></EventData></Event>";
    const size_t fill = static_cast<size_t>(chars) > xml.size() + end.size() ? chars - xml.size() - end.size() : 0;
    for (size_t i = 0; i < fill; ++i) xml.push_back(static_cast<char>('a' + i % 26));
    return xml + end;
}

class AgentFloodBench : public InProcessAgentBench {
  protected:
    AgentFloodBench() : InProcessAgentBench("Flood") {}

    long Rss() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
        }
        return -1;
    }

    fs::path Postponed() const { return root() / "ProgramData/Zelko/Zelko Plenar Agent/Postponed"; }

    size_t Files(const fs::path& folder) const {
        size_t count = 0;
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) ++count;
        return count;
    }

    // Takes what reached the cloud since the last call: each flood entry is told by its record (its
    // number and time), the entries raised to learn that the agent listens by their own text.
    void Harvest() {
        for (const auto& message : cloud_->TakeMessages("$aws/rules/telemetry/")) {
            std::string entry = EntryOf(message.payload);
            std::erase(entry, '\0');  // the record is UTF-16
            if (entry.find("<Listen/>") != std::string::npos) {
                ++others_;
            } else if (const auto at = entry.find("<Flood>"); at != std::string::npos) {
                // A large entry is told by its number alone: the map would hold every entry whole.
                ++arrived_[entry.substr(at, entry.find("</Flood>", at) - at)];
            } else {
                ++arrived_[entry];
            }
        }
    }

    size_t ArrivedOnce() const {
        return std::count_if(arrived_.begin(), arrived_.end(), [](const auto& e) { return e.second == 1; });
    }
    size_t ArrivedTwice() const {
        return std::count_if(arrived_.begin(), arrived_.end(), [](const auto& e) { return e.second > 1; });
    }

    // Collectors of one plug-in, or each of a plug-in of its own (a copy of the same library).
    void Configure(int collectors, bool pluginEach) {
        const fs::path config = home_ / "Configuration Files";
        json telemetry = json::parse(ReadText(config / "telemetry-module-config.json"));
        const json plain = telemetry["collectors"][0];
        telemetry["collectors"] = json::array();
        const fs::path plugins = root() / "ProgramData/Zelko/Telemetry/inmem";
        for (int i = 0; i < collectors; ++i) {
            json entry = plain;
            entry["events"] = {{{"dwControl", 240}, {"dwEventType", 1000 + i}, {"dwChannel", 0}}};
            entry["configuration"]["who"] = std::to_string(i);
            if (pluginEach) {
                const std::string name = std::string(kPlugin) + "-" + std::to_string(i);
                entry["name"] = name;
                fs::create_directories(plugins / name / "1.0.0");
                fs::copy_file(plugins / kPlugin / "1.0.0" / (std::string(kPlugin) + ".so"),
                              plugins / name / "1.0.0" / (name + ".so"));
            }
            telemetry["collectors"].push_back(entry);
        }
        WriteText(config / "telemetry-module-config.json", telemetry.dump());
        json agent = json::parse(ReadText(config / "zelko-plenar-agent-config.json"));
        agent["log_severity"] = "I";
        WriteText(config / "zelko-plenar-agent-config.json", agent.dump());
        // A device's lifetime caps would refuse the flood after 2400 messages.
        json connectivity = json::parse(ReadText(config / "connectivity-module-config.json"));
        connectivity["max_sent_msgs"] = 2'000'000'000;
        connectivity["max_data_transfered"] = 1'000'000'000'000LL;
        WriteText(config / "connectivity-module-config.json", connectivity.dump());
    }

    // Samples the agent's resident memory until stopped: the largest figure.
    class RssWatch {
      public:
        explicit RssWatch(const AgentFloodBench& bench)
            : thread_([this, &bench] {
                  while (!done_) {
                      max_ = std::max(max_.load(), bench.Rss());
                      std::this_thread::sleep_for(100ms);
                  }
              }) {}
        ~RssWatch() { Stop(); }
        long Stop() {
            done_ = true;
            if (thread_.joinable()) thread_.join();
            return max_;
        }

      private:
        std::atomic<bool> done_{false};
        std::atomic<long> max_{0};
        std::thread thread_;
    };

    std::map<std::string, int> arrived_;
    size_t others_ = 0;
};

TEST_F(AgentFloodBench, FloodStopAndNextStart) {
    const int collectors = std::max(1, BenchSetting("ZELKO_FLOOD_COLLECTORS", 200));
    const int entries = std::max(1, BenchSetting("ZELKO_FLOOD_ENTRIES", 100000));
    const int pace = std::max(0, BenchSetting("ZELKO_FLOOD_PACE", 0));
    const int replayLimit = std::max(1, BenchSetting("ZELKO_FLOOD_REPLAY_LIMIT_S", 3600));
    const int publishDelay = std::max(0, BenchSetting("ZELKO_FLOOD_PUBLISH_DELAY_MS", 0));
    const bool pluginEach = BenchSetting("ZELKO_FLOOD_PLUGIN_EACH", 0) != 0;
    const int entryChars = std::clamp(BenchSetting("ZELKO_FLOOD_ENTRY_CHARS", 0), 0, 1'000'000);
    Configure(collectors, pluginEach);

    Start();
    ASSERT_TRUE(WaitForLog("Service state changed to Processing", 60s)) << ReadText(Log());
    std::this_thread::sleep_for(2s);
    const long rssProcessing = Rss();
    // The subscription listens from Processing on: one entry until one arrives.
    bool listening = false;
    for (int i = 0; i < 60 && !listening; ++i) {
        platform::WriteEventLogEntry(u"System", 1000, 4, "<Event><Listen/></Event>");
        listening = WaitUntil(
            [&] {
                Harvest();
                return others_ > 0;
            },
            500ms);
    }
    ASSERT_TRUE(listening) << ReadText(Log());

    // A cloud that answers each publish late keeps the flood queued for the TERM.
    if (publishDelay > 0) SlowPublishes(publishDelay);
    RssWatch floodRss(*this);
    const auto t0 = Clock::now();
    for (int i = 0; i < entries; ++i) {
        // Entries as the log writes them: their records make the runs' size on disk.
        const auto written = platform::WriteEventLogEntry(u"System", static_cast<uint16_t>(1000 + i % collectors),
                                                          4, EntryXml(i, entryChars));
        ASSERT_TRUE(written.has_value()) << "entry " << i << " not written";
        if (pace > 0 && i % 100 == 99)
            std::this_thread::sleep_until(t0 + std::chrono::microseconds(int64_t{i + 1} * 1'000'000 / pace));
        if (i % 1000 == 999) Harvest();
    }
    const auto written = Clock::now();
    // Until the agent has taken every entry: everything arrived, or what waits on disk has not grown
    // for 2 s (the worker only takes from it then), or nothing moved for 10 s, or 600 s.
    size_t in50 = 0;
    bool counted50 = false;
    size_t disk = Files(Postponed());
    size_t seen = arrived_.size();
    bool spilled = disk > 0;
    auto grown = Clock::now();
    auto moved = Clock::now();
    while (arrived_.size() < static_cast<size_t>(entries) && Clock::now() - written < 600s &&
           !(spilled && Clock::now() - grown >= 2s) && Clock::now() - moved < 10s) {
        std::this_thread::sleep_for(100ms);
        Harvest();
        if (!counted50 && Clock::now() - t0 >= 50s) {
            in50 = arrived_.size();
            counted50 = true;
        }
        const size_t now = Files(Postponed());
        if (now > disk) grown = Clock::now();
        if (now != disk || arrived_.size() != seen) moved = Clock::now();
        spilled = spilled || now > 0;
        disk = now;
        seen = arrived_.size();
    }
    const auto taken = Clock::now();
    const size_t arrivedBeforeStop = arrived_.size();
    const long rssFloodMax = floodRss.Stop();
    const long rssBeforeStop = Rss();

    const auto took = Stop(StopBy::kSignal);
    Harvest();
    const size_t postponed = Files(Postponed());
    const size_t resend = ResendRecords();
    const size_t kept = postponed + resend;
    const std::string firstLog = ReadText(Log());
    std::printf(
        "FLOOD collectors=%d (%s) entries=%d entry_chars=%d pace=%d publish_delay_ms=%d written_s=%.1f taken_s=%.1f\n",
        collectors, pluginEach ? "a plug-in each" : "one plug-in", entries, entryChars, pace, publishDelay,
        Seconds(written - t0), Seconds(taken - t0));
    std::printf("FLOOD rss_kb processing=%ld flood_max=%ld before_term=%ld (max - processing = %.1f MB)\n",
                rssProcessing, rssFloodMax, rssBeforeStop, (rssFloodMax - rssProcessing) / 1024.0);
    std::printf("FLOOD arrived: in the first 50 s %zu (%.1f/s), before the TERM %zu (%.1f/s over %.0f s)\n", in50,
                in50 / 50.0, arrivedBeforeStop, arrivedBeforeStop / Seconds(taken - t0), Seconds(taken - t0));
    std::printf("FLOOD TERM with %zu runs queued: %.0f ms; then on disk %zu postponed and %zu resend records\n",
                static_cast<size_t>(entries) - arrivedBeforeStop,
                std::chrono::duration<double, std::milli>(took).count(), postponed, resend);
    for (const char* text : {"TelemetryModule::Stop kept", "could not be kept", "Giving up", "dropped",
                             "storage overflow", "SavePostponed failed"}) {
        std::printf("FLOOD log '%s': %zu\n", text, Count(firstLog, text));
    }
    if (const size_t at = firstLog.find("TelemetryModule::Stop kept"); at != std::string::npos)
        std::printf("FLOOD   %s\n", firstLog.substr(at, firstLog.find('\n', at) - at).c_str());
    EXPECT_EQ(arrived_.size() + kept, static_cast<size_t>(entries)) << "entries at the cloud + records on disk";

    // The next start sends what the stop kept, to a cloud that answers at once.
    cloud_->ClearFaults();
    Start();
    ASSERT_TRUE(WaitForLog("Service state changed to Processing", 120s)) << ReadText(Log());
    const auto t1 = Clock::now();
    const size_t before = arrived_.size();
    RssWatch replayRss(*this);
    while (arrived_.size() < static_cast<size_t>(entries) && Clock::now() - t1 < std::chrono::seconds(replayLimit)) {
        std::this_thread::sleep_for(500ms);
        Harvest();
    }
    const auto replayed = Clock::now();
    const long rssReplayMax = replayRss.Stop();
    const auto took2 = Stop(StopBy::kSignal);
    Harvest();
    std::printf("FLOOD next start: %zu arrived in %.0f s (%.1f/s), rss max %ld kB; TERM %.0f ms\n",
                arrived_.size() - before, Seconds(replayed - t1), (arrived_.size() - before) / Seconds(replayed - t1),
                rssReplayMax, std::chrono::duration<double, std::milli>(took2).count());
    std::printf("FLOOD total: %zu of %d entries arrived, %zu once, %zu more than once, %zu missing\n",
                arrived_.size(), entries, ArrivedOnce(), ArrivedTwice(), entries - arrived_.size());
    for (const auto& [entry, times] : arrived_) {
        if (times > 1) std::printf("FLOOD   entry %s arrived %d times\n", entry.c_str(), times);
    }
    if (const char* keep = std::getenv("ZELKO_FLOOD_KEEP_LOGS")) {
        WriteText(fs::path(keep) / "first-start.log", firstLog);
        WriteText(fs::path(keep) / "next-start.log", ReadText(Log()));
    }
    EXPECT_EQ(ArrivedOnce(), static_cast<size_t>(entries));
}

}  // namespace
}  // namespace zelko::plenar::agent::test
