// The whole agent's start with 5 000 event-log channels nobody follows (Provider-<n>/Operational, a
// record each) against one with none beside System, against a local cloud of its own, alternated in
// one run: the time from the program's start to "Service state changed to Processing", the CPU ticks
// it had used by then, and the files the start made in the channels nobody follows (none). The
// first start, the device's enrollment, is not counted. Run by hand (scripts/build builds it; no test
// runs it):
//
//   build/bench/zelko_agent_channels_bench
//
// ZELKO_BENCH_ROUNDS (4) starts of each kind, ZELKO_BENCH_CHANNELS (5000) channels.
// ZELKO_BENCH_FRESH=1 makes the channels anew, unsynced, just before each start with them, and as many
// folders outside the event log just before each start without: a file system pays for fresh folders
// at the next sync of anything on it, which the start's first sync then carries either way.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/whole_agent/whole_agent_bench.h"

namespace zelko::plenar::agent::test {
namespace {

using Clock = std::chrono::steady_clock;

class AgentChannelsBench : public InProcessAgentBench {
  protected:
    AgentChannelsBench() : InProcessAgentBench("Channels") {}

    // The agent's user and system CPU ticks so far.
    long Ticks() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto after_name = text.rfind(')');
        if (after_name == std::string::npos) return -1;
        std::istringstream fields(text.substr(after_name + 2));
        std::string field;
        long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14) utime = std::stol(field);
            if (i == 15) stime = std::stol(field);
        }
        return utime + stime;
    }

    // Every file under the folder, with its size.
    static std::vector<std::pair<std::string, uintmax_t>> Files(const fs::path& folder) {
        std::vector<std::pair<std::string, uintmax_t>> files;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            files.emplace_back(it->path().string(), it->is_regular_file() ? it->file_size() : 0);
        }
        std::sort(files.begin(), files.end());
        return files;
    }

    struct Started {
        double seconds = 0;
        long ticks = 0;
    };
    Started StartOnce() {
        const auto began = Clock::now();
        Start();
        Started started;
        EXPECT_TRUE(WaitForLog("Service state changed to Processing", 120s)) << ReadText(Log());
        started.seconds = std::chrono::duration<double>(Clock::now() - began).count();
        started.ticks = Ticks();
        Stop(StopBy::kControl);
        return started;
    }
};

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

TEST_F(AgentChannelsBench, StartWithChannelsNobodyFollows) {
    const int rounds = BenchSetting("ZELKO_BENCH_ROUNDS", 4);
    const int channels = BenchSetting("ZELKO_BENCH_CHANNELS", 5000);
    // Two logs to swap in at each start: System alone, and System beside the channels.
    const bool fresh = BenchSetting("ZELKO_BENCH_FRESH", 0) == 1;
    const fs::path log = root() / "EventLog", none = root() / "EventLog.none", many = root() / "EventLog.many";
    const auto make_channels = [&](const fs::path& into) {
        for (int i = 0; i < channels; ++i) {
            const fs::path folder = into / ("Provider-" + std::to_string(i)) / "Operational";
            fs::create_directories(folder);
            std::ofstream(folder / "00000000000000000001.log") << "{\"event_id\": 1}\n";
        }
    };
    fs::create_directories(none / "System");
    make_channels(many);
    fs::create_directories(many / "System");
    fs::create_directories(log / "System");
    StartOnce();  // the device enrolls
    fs::rename(log, root() / "EventLog.first");

    std::vector<double> seconds[2], ticks[2];
    size_t made = 0;
    for (int round = 0; round < 2 * rounds; ++round) {
        const bool with = round % 2 == 1;
        fs::path used = with ? many : none;
        if (fresh) {
            // The same fresh folders for both kinds of start, in the log or beside it; none removed
            // meanwhile, as a removal costs the file system too.
            const fs::path into = root() / ("Fresh-" + std::to_string(round));
            fs::create_directories(into / "System");
            ::sync();
            make_channels(into);
            if (with) used = into;
        }
        const auto before = Files(used);
        fs::rename(used, log);
        const Started started = StartOnce();
        fs::rename(log, used);
        auto after = Files(used);
        std::erase_if(after, [&](const auto& f) { return f.first.starts_with((used / "System").string()); });
        auto unfollowed = before;
        std::erase_if(unfollowed, [&](const auto& f) { return f.first.starts_with((used / "System").string()); });
        if (after != unfollowed) ++made;
        seconds[with].push_back(started.seconds);
        ticks[with].push_back(static_cast<double>(started.ticks));
        std::printf("CHANNELS %s: Processing in %.2f s, %ld CPU ticks\n",
                    with ? (std::to_string(channels) + " channels").c_str() : "none", started.seconds,
                    started.ticks);
    }
    std::printf("CHANNELS median of %d starts each: none %.2f s %.0f ticks, %d channels %.2f s %.0f ticks "
                "(x%.2f, x%.2f); starts that made or changed a file in a channel nobody follows: %zu\n",
                rounds, Median(seconds[0]), Median(ticks[0]), channels, Median(seconds[1]), Median(ticks[1]),
                Median(seconds[1]) / Median(seconds[0]), Median(ticks[1]) / Median(ticks[0]), made);
    EXPECT_EQ(made, 0u);
}

}  // namespace
}  // namespace zelko::plenar::agent::test
