// A soak of the whole agent on a disk that fills and frees at random: 20 collectors, entries at a
// steady pace, the Postponed folder made unwritable and writable again, the CPU gate shut and opened,
// suspends and resumes, TERMs and starts. At the end the disk is freed, the gate opened and the agent
// left to send what it kept; then every entry raised either arrived exactly once or is counted in a
// drop line of the agent's own log files, and the warning and error lines a minute while the disk was
// full are given. Run by hand (scripts/build builds it; no test runs it):
//
//   build/bench/zelko_full_disk_soak_bench
//
// ZELKO_SOAK_SECONDS (600), ZELKO_SOAK_PACE (entries a second, 15), ZELKO_SOAK_SEED (1) and
// ZELKO_SOAK_KEEP_LOGS (a folder for the agent's log files of each start) set the run.
//
// A second run holds one lasting fault instead: the gate shut and the disk full throughout, a pass every
// ZELKO_SOAK_INTERVAL seconds (5); it gives the log's lines a minute and whether the log files a device
// keeps still count every run that did not arrive:
//
//   build/bench/zelko_full_disk_soak_bench --gtest_filter='*LastingFault*'
//
// with ZELKO_SOAK_SECONDS (900) and ZELKO_SOAK_PACE (7).

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/whole_agent/whole_agent_bench.h"
#include "platform/event_log.h"

namespace zelko::plenar::agent::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kCollectors = 20;

class FullDiskSoakBench : public InProcessAgentBench {
  protected:
    FullDiskSoakBench() : InProcessAgentBench("Soak") {}

    fs::path Postponed() const { return root() / "ProgramData/Zelko/Zelko Plenar Agent/Postponed"; }
    fs::path Away() const { return root() / "ProgramData/Zelko/Zelko Plenar Agent/Postponed.away"; }

    void Configure() {
        const fs::path config = home_ / "Configuration Files";
        json telemetry = json::parse(ReadText(config / "telemetry-module-config.json"));
        const json plain = telemetry["collectors"][0];
        telemetry["collectors"] = json::array();
        for (int i = 0; i < kCollectors; ++i) {
            json entry = plain;
            entry["events"] = {{{"dwControl", 240}, {"dwEventType", 1000 + i}, {"dwChannel", 0}}};
            entry["configuration"]["who"] = std::to_string(i);
            telemetry["collectors"].push_back(entry);
        }
        // A SendPostponed pass every second: the runs a shut gate holds meet it again and again.
        telemetry["spread_collectors_interval_sec"] = 1;
        WriteText(config / "telemetry-module-config.json", telemetry.dump());
        json agent = json::parse(ReadText(config / "zelko-plenar-agent-config.json"));
        agent["log_severity"] = "I";
        WriteText(config / "zelko-plenar-agent-config.json", agent.dump());
        json connectivity = json::parse(ReadText(config / "connectivity-module-config.json"));
        connectivity["max_sent_msgs"] = 2'000'000'000;
        connectivity["max_data_transfered"] = 1'000'000'000'000LL;
        WriteText(config / "connectivity-module-config.json", connectivity.dump());
        Gate(false);
    }

    void PassEvery(int seconds) {
        const fs::path config = home_ / "Configuration Files" / "telemetry-module-config.json";
        json telemetry = json::parse(ReadText(config));
        telemetry["spread_collectors_interval_sec"] = seconds;
        WriteText(config, telemetry.dump());
    }

    void Gate(bool shut) {
        WriteText(home_ / "Configuration Files" / "system-status-config.json",
                  json{{"cpu_usage_threshold", shut ? 0 : 100},
                       {"duration_seconds", 600},
                       {"high_cpu_duration_seconds", 0},
                       {"metric_collection_frequency", 1},
                       {"dynamic_load", true}}
                      .dump());
        shut_ = shut;
    }

    // A full disk: the folder's records step aside and a file stands where it was.
    void Fill() {
        std::error_code ec;
        fs::remove_all(Away(), ec);
        fs::create_directories(Postponed(), ec);
        fs::rename(Postponed(), Away(), ec);
        WriteText(Postponed(), "");
        full_ = true;
        fullSince_ = std::time(nullptr);
    }
    void Free() {
        std::error_code ec;
        fs::remove(Postponed(), ec);
        fs::rename(Away(), Postponed(), ec);
        full_ = false;
        fullSpans_.emplace_back(fullSince_, std::time(nullptr));
    }

    void Harvest() {
        for (const auto& message : cloud_->TakeMessages("$aws/rules/telemetry/")) {
            std::string entry = EntryOf(message.payload);
            std::erase(entry, '\0');
            if (const auto at = entry.find("<Soak>"); at != std::string::npos)
                ++arrived_[entry.substr(at + 6, entry.find("</Soak>", at) - at - 6)];
        }
    }

    // The agent's log files of this start, oldest first.
    std::string Logs() const {
        std::string text;
        for (int i = 9; i >= 1; --i) {
            const fs::path rolled = home_ / ("zelko-plenar-agent-service." + std::to_string(i) + ".log");
            if (fs::exists(rolled)) text += ReadText(rolled);
        }
        return text + ReadText(Log());
    }

    void Listen() {
        bool listening = false;
        for (int i = 0; i < 60 && !listening; ++i) {
            const size_t before = listens_;
            platform::WriteEventLogEntry(u"System", 1000, 4, "<Event><Listen/></Event>");
            listening = WaitUntil(
                [&] {
                    for (const auto& message : cloud_->TakeMessages("$aws/rules/telemetry/")) {
                        std::string entry = EntryOf(message.payload);
                        std::erase(entry, '\0');
                        if (entry.find("<Listen/>") != std::string::npos) {
                            ++listens_;
                        } else if (const auto at = entry.find("<Soak>"); at != std::string::npos) {
                            ++arrived_[entry.substr(at + 6, entry.find("</Soak>", at) - at - 6)];
                        }
                    }
                    return listens_ > before;
                },
                500ms);
        }
        ASSERT_TRUE(listening) << ReadText(Log());
    }

    void StartAndListen() {
        // Each start's files alone: the earlier start's are in logs_.
        for (int i = 1; i <= 9; ++i)
            fs::remove(home_ / ("zelko-plenar-agent-service." + std::to_string(i) + ".log"));
        Start();
        ASSERT_TRUE(WaitForLog("Service state changed to Processing", 120s)) << ReadText(Log());
        running_ = true;
        // A shut gate holds the listening entry too: opened for it, then as it was.
        const bool shut = shut_;
        if (shut) Gate(false);
        Listen();
        if (shut) Gate(true);
    }

    void Term() {
        const auto took = Stop(StopBy::kSignal);
        running_ = false;
        terms_.push_back(std::chrono::duration<double, std::milli>(took).count());
        logs_.push_back(Logs());
    }

    std::map<std::string, int> arrived_;
    std::vector<std::string> logs_;
    std::vector<double> terms_;
    std::vector<std::pair<std::time_t, std::time_t>> fullSpans_;
    std::time_t fullSince_ = 0;
    size_t listens_ = 0;
    bool full_ = false;
    bool shut_ = false;
    bool running_ = false;
};

// The runs the log says were dropped.
size_t Dropped(const std::string& log) {
    static const std::regex counted(R"(dropped (\d+) runs of collector)");
    size_t dropped = 0;
    for (std::sregex_iterator at(log.begin(), log.end(), counted), end; at != end; ++at)
        dropped += std::stoul((*at)[1].str());
    size_t single = 0;
    for (size_t at = log.find("Stop dropped the run of collector"); at != std::string::npos;
         at = log.find("Stop dropped the run of collector", at + 1))
        ++single;
    return dropped + single;
}

// Warning and error lines by the minute of their time stamp ("YYYY-MM-DD HH:MM").
std::map<std::string, size_t> LoudByMinute(const std::string& log) {
    std::map<std::string, size_t> minutes;
    size_t start = 0;
    while (start < log.size()) {
        size_t end = log.find('\n', start);
        if (end == std::string::npos) end = log.size();
        const std::string_view line(log.data() + start, end - start);
        if (line.size() > 30 && (line.find(" WARN  [") != std::string_view::npos ||
                                 line.find(" ERROR [") != std::string_view::npos)) {
            ++minutes[std::string(line.substr(line.find_first_of("0123456789"), 16))];
        }
        start = end + 1;
    }
    return minutes;
}

TEST_F(FullDiskSoakBench, EntriesArriveOnceOrAreCountedWhileTheDiskFillsAndFrees) {
    const int seconds = std::max(10, BenchSetting("ZELKO_SOAK_SECONDS", 600));
    const int pace = std::max(1, BenchSetting("ZELKO_SOAK_PACE", 15));
    std::mt19937 random(static_cast<unsigned>(BenchSetting("ZELKO_SOAK_SEED", 1)));
    Configure();
    StartAndListen();

    std::map<std::string, int> counts;  // what was done, by kind
    int raised = 0;
    const auto t0 = Clock::now();
    auto next = t0 + std::chrono::seconds(5);
    while (Clock::now() - t0 < std::chrono::seconds(seconds)) {
        if (running_) {
            for (int i = 0; i < pace / 5 + 1; ++i, ++raised) {
                platform::WriteEventLogEntry(u"System", static_cast<uint16_t>(1000 + raised % kCollectors), 4,
                                             "<Event><Soak>" + std::to_string(raised) + "</Soak></Event>");
            }
        }
        std::this_thread::sleep_for(200ms);
        Harvest();
        if (Clock::now() < next) continue;
        next = Clock::now() + std::chrono::seconds(5 + random() % 20);
        switch (random() % 6) {
            case 0:
            case 1:
                full_ ? Free() : Fill();
                ++counts[full_ ? "fills" : "frees"];
                break;
            case 2:
            case 3:
                Gate(!shut_);
                ++counts[shut_ ? "gate shut" : "gate opened"];
                break;
            case 4:
                if (!running_) break;
                platform::ControlService(kServiceName, 251);
                std::this_thread::sleep_for(std::chrono::milliseconds(500 + random() % 2000));
                platform::ControlService(kServiceName, 252);
                ++counts["suspends"];
                break;
            case 5:
                if (running_) {
                    Term();
                    ++counts["terms"];
                    std::this_thread::sleep_for(std::chrono::milliseconds(500 + random() % 3000));
                }
                StartAndListen();
                break;
        }
    }
    // The disk freed and the gate opened: what was kept goes out.
    if (full_) Free();
    Gate(false);
    if (!running_) StartAndListen();
    const auto settle = Clock::now();
    size_t seen = 0;
    auto moved = Clock::now();
    while (Clock::now() - settle < 600s && Clock::now() - moved < 30s) {
        std::this_thread::sleep_for(500ms);
        Harvest();
        size_t now = 0;
        for (const auto& [entry, times] : arrived_) now += times;
        if (now != seen) moved = Clock::now();
        seen = now;
        size_t said = Dropped(Logs());
        for (const auto& log : logs_) said += Dropped(log);
        if (arrived_.size() + said >= static_cast<size_t>(raised)) break;
    }
    Term();
    Harvest();

    size_t dropped = 0;
    std::map<std::string, size_t> loud;
    for (const auto& log : logs_) {
        dropped += Dropped(log);
        for (const auto& [minute, lines] : LoudByMinute(log)) loud[minute] += lines;
    }
    const size_t once =
        std::count_if(arrived_.begin(), arrived_.end(), [](const auto& e) { return e.second == 1; });
    const size_t more = arrived_.size() - once;
    std::printf("SOAK %d s, %d entries a second, %d collectors, seed %d\n", seconds, pace, kCollectors,
                BenchSetting("ZELKO_SOAK_SEED", 1));
    for (const auto& [kind, times] : counts) std::printf("SOAK %s: %d\n", kind.c_str(), times);
    std::printf(
        "SOAK raised %d, arrived once %zu, more than once %zu, counted in drop lines %zu, neither %ld\n",
        raised, once, more, dropped,
        static_cast<long>(raised) - static_cast<long>(arrived_.size()) - static_cast<long>(dropped));
    // The minutes the disk was full throughout, by the log's clock (the same machine's).
    size_t maxFull = 0;
    size_t fullMinutes = 0;
    size_t fullLines = 0;
    for (const auto& [minute, lines] : loud) {
        std::tm when{};
        if (!strptime(minute.c_str(), "%Y-%m-%d %H:%M", &when)) continue;
        const std::time_t from = timegm(&when);
        const bool full = std::any_of(fullSpans_.begin(), fullSpans_.end(), [&](const auto& span) {
            return span.first <= from && from + 60 <= span.second;
        });
        if (!full) continue;
        ++fullMinutes;
        fullLines += lines;
        maxFull = std::max(maxFull, lines);
    }
    std::printf(
        "SOAK warning and error lines: %zu minutes wholly full, %zu lines in them, at most %zu a minute\n",
        fullMinutes, fullLines, maxFull);
    size_t maxAny = 0;
    for (const auto& [minute, lines] : loud) maxAny = std::max(maxAny, lines);
    std::printf("SOAK warning and error lines in any minute: at most %zu\n", maxAny);
    std::string terms;
    for (const double took : terms_) terms += " " + std::to_string(static_cast<int>(took));
    std::printf("SOAK TERMs (ms):%s\n", terms.c_str());
    if (const char* keep = std::getenv("ZELKO_SOAK_KEEP_LOGS")) {
        for (size_t i = 0; i < logs_.size(); ++i)
            WriteText(fs::path(keep) / ("start-" + std::to_string(i) + ".log"), logs_[i]);
    }
    EXPECT_EQ(more, 0u);
    EXPECT_EQ(arrived_.size() + dropped, static_cast<size_t>(raised));
    EXPECT_LT(maxFull, 1000u);
}

// Lines by the minute of their time stamp ("YYYY-MM-DD HH:MM"), and of them those that name an entry read.
std::map<std::string, std::pair<size_t, size_t>> LinesByMinute(const std::string& log) {
    std::map<std::string, std::pair<size_t, size_t>> minutes;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        const auto digit = line.find_first_of("0123456789");
        if (line.size() < 30 || digit == std::string::npos) continue;
        auto& [all, entries] = minutes[line.substr(digit, 16)];
        ++all;
        // Said for each entry the agent reads, or each module event it is handed.
        if (line.find("WindowsEvent: ") != std::string::npos || line.find("IsHangingMoreThan started.") != std::string::npos)
            ++entries;
    }
    return minutes;
}

TEST_F(FullDiskSoakBench, LastingFaultKeepsEveryDropCountInTheKeptLog) {
    const int seconds = std::max(10, BenchSetting("ZELKO_SOAK_SECONDS", 900));
    const int pace = std::max(1, BenchSetting("ZELKO_SOAK_PACE", 7));
    Configure();
    PassEvery(std::max(1, BenchSetting("ZELKO_SOAK_INTERVAL", 5)));
    StartAndListen();
    Gate(true);
    Fill();
    int raised = 0;
    const auto t0 = Clock::now();
    while (Clock::now() - t0 < std::chrono::seconds(seconds)) {
        const int due = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count() * pace / 1000);
        for (; raised < due; ++raised) {
            platform::WriteEventLogEntry(u"System", static_cast<uint16_t>(1000 + raised % kCollectors), 4,
                                         "<Event><Soak>" + std::to_string(raised) + "</Soak></Event>");
        }
        std::this_thread::sleep_for(200ms);
        Harvest();
    }
    Term();
    Harvest();
    // What the device keeps of its log: the files the appender rolls over to, and the log.
    const std::string& kept = logs_.back();
    const size_t dropped = Dropped(kept);
    size_t arrived = 0;
    for (const auto& [entry, times] : arrived_) arrived += times;
    const auto minutes = LinesByMinute(kept);
    size_t most = 0;
    size_t mostBeyond = 0;
    size_t whole = 0;
    size_t sum = 0;
    size_t sumBeyond = 0;
    // The first and the last minute are partial.
    for (auto at = std::next(minutes.begin()); minutes.size() > 2 && at != std::prev(minutes.end()); ++at) {
        const auto& [all, entries] = at->second;
        most = std::max(most, all);
        mostBeyond = std::max(mostBeyond, all - entries);
        sum += all;
        sumBeyond += all - entries;
        ++whole;
    }
    std::printf("LASTING %d s, %d entries a second, a pass every %d s, %d collectors\n", seconds, pace,
                BenchSetting("ZELKO_SOAK_INTERVAL", 5), kCollectors);
    std::printf("LASTING raised %d, arrived %zu, counted in the kept files' drop lines %zu, neither %ld\n", raised,
                arrived, dropped,
                static_cast<long>(raised) - static_cast<long>(arrived) - static_cast<long>(dropped));
    std::printf("LASTING kept files: %zu bytes, from %s to %s\n", kept.size(),
                minutes.empty() ? "-" : minutes.begin()->first.c_str(),
                minutes.empty() ? "-" : minutes.rbegin()->first.c_str());
    std::printf("LASTING lines a minute over %zu whole minutes: at most %zu (%zu beyond the lines of entries read), "
                "%zu on average (%zu beyond)\n",
                whole, most, mostBeyond, whole ? sum / whole : 0, whole ? sumBeyond / whole : 0);
    if (const char* keep = std::getenv("ZELKO_SOAK_KEEP_LOGS")) WriteText(fs::path(keep) / "lasting.log", kept);
    EXPECT_EQ(arrived + dropped, static_cast<size_t>(raised));
    EXPECT_LE(mostBeyond, 2000u);
}

}  // namespace
}  // namespace zelko::plenar::agent::test
