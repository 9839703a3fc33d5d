// The road from an event-log entry to its envelope at the cloud, through the whole agent and a local
// cloud of its own: entries raised at once to one collector, timed until each has arrived, with what
// the agent spent on them beside the rate: its CPU (/proc/<pid>/stat) and its write calls
// (/proc/<pid>/io syscw) per entry. The rate follows the disk's other writers; those two hold still.
// With ZELKO_ROAD_STRACE=1 a last round runs under strace -c -f, attached to every thread of the
// agent (and its executors), to count its system calls and its syncs per entry (strace slows the
// agent: that round's rate is not the road's). Run by hand:
//
//   build/bench/zelko_road_bench
//
// ZELKO_ROAD_ENTRIES (300) entries a round, ZELKO_ROAD_ROUNDS (2) rounds in one start. With
// ZELKO_BENCH_BASE set to another tree's build folder the two builds' agents start in turns
// (ZELKO_BENCH_ROUNDS (3) starts each, each on a fresh sandbox), and the medians of each build's
// rounds close the run:
//
//   ZELKO_BENCH_BASE=/work/wt/base-77135ca/build build/bench/zelko_road_bench
//
// ZELKO_ROAD_AGENT_BUILD=<another build folder> runs that build's agent, executor and test plug-in
// in the same sandbox (an older main's, say): bench/whole_agent/road_alternate.sh runs the two in
// turn.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/whole_agent/whole_agent_bench.h"
#include "platform/event_log.h"

extern char** environ;

namespace zelko::plenar::agent::test {
namespace {

using Clock = std::chrono::steady_clock;

struct Spent {
    long ticks = 0;   // user and system CPU, 1/100 s
    long writes = 0;  // write calls (syscw)
};

class RoadBench : public InProcessAgentBench, public ::testing::WithParamInterface<int> {
  protected:
    RoadBench() : InProcessAgentBench("Road") {}

    static void TearDownTestSuite() { BenchFigures::Of().Print(); }

    Spent Now() const {
        Spent spent;
        std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        // The fields after the program's name, which may hold spaces, in brackets.
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string field;
        long utime = 0, stime = 0;
        for (int i = 3; fields >> field; ++i) {
            if (i == 14) utime = std::stol(field);
            if (i == 15) {
                stime = std::stol(field);
                break;
            }
        }
        spent.ticks = (utime + stime) * 100 / ::sysconf(_SC_CLK_TCK);
        std::ifstream io("/proc/" + std::to_string(pid_) + "/io");
        std::string line;
        while (std::getline(io, line)) {
            if (line.rfind("syscw:", 0) == 0) spent.writes = std::stol(line.substr(6));
        }
        return spent;
    }

    // The entries of this round that reached the cloud since the last call.
    void Harvest(const std::string& round) {
        for (const auto& message : cloud_->TakeMessages("$aws/rules/telemetry/")) {
            std::string entry = EntryOf(message.payload);
            std::erase(entry, '\0');  // the record is UTF-16
            const auto at = entry.find("<Road>" + round + "-");
            if (at != std::string::npos) arrived_.insert(entry.substr(at, entry.find("</Road>", at) - at));
        }
    }

    // Raises `entries` entries and waits until each has arrived; false after `limit`.
    bool Round(const std::string& round, int entries, std::chrono::seconds limit = 300s) {
        arrived_.clear();
        for (int i = 0; i < entries; ++i) {
            const std::string xml =
                "<Event><System><Channel>System</Channel></System><EventData><Data><Road>" + round + "-" +
                std::to_string(i) + "</Road></Data></EventData></Event>";
            if (!platform::WriteEventLogEntry(u"System", 1000, 4, xml).has_value()) return false;
        }
        return WaitUntil(
            [&] {
                Harvest(round);
                return arrived_.size() >= static_cast<size_t>(entries);
            },
            limit);
    }

    void Configure() {
        const fs::path config = home_ / "Configuration Files";
        json telemetry = json::parse(ReadText(config / "telemetry-module-config.json"));
        json entry = telemetry["collectors"][0];
        entry["events"] = {{{"dwControl", 240}, {"dwEventType", 1000}, {"dwChannel", 0}}};
        telemetry["collectors"] = json::array({entry});
        WriteText(config / "telemetry-module-config.json", telemetry.dump());
        json agent = json::parse(ReadText(config / "zelko-plenar-agent-config.json"));
        agent["log_severity"] = "I";
        WriteText(config / "zelko-plenar-agent-config.json", agent.dump());
        json connectivity = json::parse(ReadText(config / "connectivity-module-config.json"));
        connectivity["max_sent_msgs"] = 2'000'000'000;
        connectivity["max_data_transfered"] = 1'000'000'000'000LL;
        WriteText(config / "connectivity-module-config.json", connectivity.dump());
    }

    // Another build's agent, executor and test plug-in in place of this one's.
    void UseAgentOf(const fs::path& build) {
        const auto replace = [](const fs::path& built, const fs::path& to) {
            ASSERT_TRUE(fs::exists(built)) << built;
            fs::remove(to);
            LinkOrCopy(built, to);
        };
        replace(build / "service" / kServiceName, home_ / kServiceName);
        replace(build / "outside/plugin_manager/zelko-plugin-executor", home_ / "zelko-plugin-executor");
        const fs::path plugin = fs::path(ZELKO_COLLECTOR_TEST_PLUGIN);
        replace(build / fs::relative(plugin, fs::path(ZELKO_AGENT_PROGRAM).parent_path().parent_path()),
                root() / "ProgramData/Zelko/Telemetry/inmem" / kPlugin / "1.0.0" / (std::string(kPlugin) + ".so"));
    }

    // strace -c attached to every thread of the agent; its summary goes to `out`.
    pid_t Strace(const fs::path& out) const {
        const std::string pid = std::to_string(pid_);
        const std::string file = out.string();
        const char* argv[] = {"strace", "-f", "-c", "-o", file.c_str(), "-p", pid.c_str(), nullptr};
        pid_t child = -1;
        if (posix_spawnp(&child, "strace", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
            return -1;
        return child;
    }

    // The calls strace -c counted of one system call ("total": of all), from its summary's table.
    static long CallsOf(const std::string& summary, const std::string& name) {
        std::istringstream lines(summary);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line);
            std::vector<std::string> words;
            for (std::string word; fields >> word;) words.push_back(word);
            // "% time seconds usecs/call calls [errors] syscall", the total's row alike.
            if (words.size() < 5 || words.back() != name) continue;
            try {
                return std::stol(words[3]);
            } catch (const std::exception&) {
                return 0;
            }
        }
        return 0;
    }

    std::set<std::string> arrived_;
};

TEST_P(RoadBench, EntriesToTheCloud) {
    const int entries = std::max(1, BenchSetting("ZELKO_ROAD_ENTRIES", 300));
    const int rounds = std::max(1, BenchSetting("ZELKO_ROAD_ROUNDS", 2));
    const auto builds = BenchBuilds();
    UseBuild(builds[static_cast<size_t>(GetParam()) % builds.size()]);
    Configure();
    if (const char* other = std::getenv("ZELKO_ROAD_AGENT_BUILD"); other != nullptr && *other != '\0') {
        UseAgentOf(other);
        std::printf("ROAD agent of %s\n", other);
    }
    Start();
    ASSERT_TRUE(WaitForLog("Service state changed to Processing", 60s)) << ReadText(Log());
    // The subscription listens from Processing on: the first round waits until it has.
    bool listening = false;
    // An entry raised before it opened is not taken: each try waits a few seconds only.
    for (int i = 0; i < 60 && !listening; ++i) listening = Round("listen" + std::to_string(i), 1, 5s);
    ASSERT_TRUE(listening) << ReadText(Log());

    for (int round = 0; round < rounds; ++round) {
        const Spent before = Now();
        const auto t0 = Clock::now();
        ASSERT_TRUE(Round(std::to_string(round), entries)) << arrived_.size() << " of " << entries;
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        const Spent after = Now();
        std::printf(
            "ROAD %s round %d: %d entries in %.2f s = %.0f/s; cpu %ld ticks (%.3f a entry); write calls "
            "%ld (%.2f a entry)\n",
            build().c_str(), round + 1, entries, seconds, entries / seconds, after.ticks - before.ticks,
            double(after.ticks - before.ticks) / entries, after.writes - before.writes,
            double(after.writes - before.writes) / entries);
        std::fflush(stdout);
        BenchFigures::Of().Add(build(), "road rate (entries/s)", entries / seconds);
        BenchFigures::Of().Add(build(), "road cpu ticks an entry",
                               double(after.ticks - before.ticks) / entries);
        BenchFigures::Of().Add(build(), "road write calls an entry",
                               double(after.writes - before.writes) / entries);
    }
    if (BenchSetting("ZELKO_ROAD_STRACE", 0) != 0) {
        const fs::path out = scratch() / "strace.txt";
        const pid_t strace = Strace(out);
        ASSERT_GT(strace, 0);
        std::this_thread::sleep_for(1s);  // attached to every thread
        ASSERT_TRUE(Round("strace", entries));
        ::kill(strace, SIGINT);
        ::waitpid(strace, nullptr, 0);
        const std::string summary = ReadText(out);
        const auto calls = [&](const std::string& name) { return CallsOf(summary, name); };
        const long syncs = calls("fsync") + calls("fdatasync") + calls("sync_file_range") + calls("syncfs");
        std::printf("ROAD under strace, %d entries: system calls %.1f a entry, syncs %.3f a entry "
                    "(newfstatat %.1f, openat %.1f, write %.1f)\n%s",
                    entries, double(calls("total")) / entries, double(syncs) / entries,
                    double(calls("newfstatat")) / entries, double(calls("openat")) / entries,
                    double(calls("write")) / entries, summary.c_str());
    }
    Stop(StopBy::kSignal);
}

// The records a run keeps on disk when it cannot send, and what making them durable costs: the
// syncs (fsync and fdatasync, and sync_file_range apart) of the agent under strace per record, on the
// resend path (every publish refused with 503, each run keeps its element in a resend record) and on
// the postponed path (the CPU gate shut, each run waits in a postponed record). ZELKO_KEPT_RECORDS
// (200) entries each.
TEST_P(RoadBench, SyncsPerRecordKeptOnDisk) {
    const int records = std::max(1, BenchSetting("ZELKO_KEPT_RECORDS", 200));
    const auto builds = BenchBuilds();
    UseBuild(builds[static_cast<size_t>(GetParam()) % builds.size()]);
    Configure();
    // The gate reads its settings at each run: shut later by a threshold of 0.
    const fs::path gate = home_ / "Configuration Files" / "system-status-config.json";
    const auto shut = [&gate](bool closed) {
        WriteText(gate, json{{"cpu_usage_threshold", closed ? 0 : 100},
                             {"duration_seconds", 600},
                             {"high_cpu_duration_seconds", 0},
                             {"metric_collection_frequency", 1},
                             {"dynamic_load", true}}
                            .dump());
    };
    shut(false);
    Start();
    ASSERT_TRUE(WaitForLog("Service state changed to Processing", 60s)) << ReadText(Log());
    bool listening = false;
    for (int i = 0; i < 60 && !listening; ++i) listening = Round("listen" + std::to_string(i), 1, 5s);
    ASSERT_TRUE(listening) << ReadText(Log());

    const auto raise = [](const std::string& round, int entries) {
        for (int i = 0; i < entries; ++i) {
            const std::string xml =
                "<Event><System><Channel>System</Channel></System><EventData><Data><Road>" + round + "-" +
                std::to_string(i) + "</Road></Data></EventData></Event>";
            ASSERT_TRUE(platform::WriteEventLogEntry(u"System", 1000, 4, xml).has_value());
        }
    };
    const auto postponed = [this] {
        size_t count = 0;
        std::error_code ec;
        for (const auto& entry :
             fs::directory_iterator(root() / "ProgramData/Zelko/Zelko Plenar Agent/Postponed", ec))
            count += entry.path().filename().string().starts_with("postponed_");
        return count;
    };
    const auto measure = [&](const std::string& path, const std::function<size_t()>& kept) {
        const size_t before = kept();
        const fs::path out = scratch() / ("strace-" + path + ".txt");
        const pid_t strace = Strace(out);
        ASSERT_GT(strace, 0);
        std::this_thread::sleep_for(1s);  // attached to every thread
        raise(path, records);
        ASSERT_TRUE(WaitUntil([&] { return kept() >= before + records; }, 120s))
            << kept() - before << " of " << records << "\n"
            << ReadText(Log());
        // The group's sync comes within a second of its records.
        std::this_thread::sleep_for(1500ms);
        ::kill(strace, SIGINT);
        ::waitpid(strace, nullptr, 0);
        const std::string summary = ReadText(out);
        const double fsyncs = double(CallsOf(summary, "fsync")) / records;
        const double datasyncs = double(CallsOf(summary, "fdatasync")) / records;
        const double ranges = double(CallsOf(summary, "sync_file_range")) / records;
        std::printf(
            "KEPT %s %s: %d records, syncs %.3f a record (fsync %.3f, fdatasync %.3f), "
            "sync_file_range %.3f a record\n",
            build().c_str(), path.c_str(), records, fsyncs + datasyncs, fsyncs, datasyncs, ranges);
        std::fflush(stdout);
        BenchFigures::Of().Add(build(), path + " syncs a record (fsync+fdatasync)", fsyncs + datasyncs);
    };

    cloud::LocalCloud::Fault refused;
    refused.status = 503;
    refused.remaining = -1;
    cloud_->SetFault("publish", refused);
    measure("resend", [this] { return ResendRecords(); });
    cloud_->ClearFaults();
    shut(true);
    measure("postponed", postponed);
    shut(false);
    Stop(StopBy::kSignal);
}

INSTANTIATE_TEST_SUITE_P(Turns, RoadBench, ::testing::Range(0, BenchTurns()));

}  // namespace
}  // namespace zelko::plenar::agent::test
