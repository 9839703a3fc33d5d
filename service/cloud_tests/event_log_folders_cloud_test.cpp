// The service program's event-log subscriptions over many channel folders and folders that come and
// go: hundreds of channel folders under the service manager's usual limit of open files, a nested
// channel whose parent folder is moved out of the log and deleted there, and a channel folder renamed
// away and back. Each entry the agent takes reaches the cloud once.

#include <sys/resource.h>
#include <sys/stat.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/event_log.h"
#include "platform/paths.h"
#include "service/cloud_tests/agent_sandbox.h"

namespace zelko::plenar::agent::test {
namespace {

class EventLogFoldersCloudTest : public AgentSandboxTest {
  protected:
    Row SandboxRow() const override {
        return {"EventLog", Hold::kNothing, nullptr, "Service state changed to Processing",
                "Service state changed to Processing"};
    }

    fs::path EventLog() const { return root() / "EventLog"; }

    // What the agent's open descriptors are open on (deleted ones end in " (deleted)").
    std::vector<std::string> Descriptors() const {
        std::vector<std::string> open;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec))
            open.push_back(fs::read_symlink(entry.path(), ec).string());
        return open;
    }
    // The deleted folders of the test's system root the agent holds open. Files are left out: the
    // agent writes its own files through a nameless file it links into place, open for a moment.
    std::vector<std::string> DeletedFolders() const {
        std::vector<std::string> deleted;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec)) {
            const std::string target = fs::read_symlink(entry.path(), ec).string();
            if (ec || !target.starts_with(root().string()) || !target.ends_with(" (deleted)")) continue;
            if (fs::is_directory(entry.path(), ec)) deleted.push_back(target);
        }
        return deleted;
    }

    // Every entry taken arrived once, and the agent took `taken`, counted after its stop.
    void ExpectTakenOnce(size_t taken, const std::function<size_t()>& taken_now) {
        EXPECT_TRUE(WaitUntil([&] { return taken_now() >= taken; }, 10s)) << ReadText(Log());
        EXPECT_EQ(WaitForArrived(taken).size(), taken) << ReadText(Log());
        EXPECT_LT(Stop(StopBy::kControl), kStopBound) << ReadText(Log());
        EXPECT_EQ(taken_now(), taken) << ReadText(Log());
        size_t total = 0;
        EXPECT_EQ(WaitForArrived(taken, &total).size(), taken) << ReadText(Log());
        EXPECT_EQ(total, taken) << ReadText(Log());
    }
    void ExpectTakenOnce(size_t taken) {
        ExpectTakenOnce(taken, [&] { return Taken(); });
    }
};

// 600 channel folders, each with an Operational folder, under a limit of 1 024 open files: the agent
// reaches Processing and listens, its descriptors do not grow with 300 folders more, and an entry
// raised then arrives once.
TEST_F(EventLogFoldersCloudTest, ManyChannelFoldersUnderALowOpenFileLimit) {
    const auto make = [&](int from, int to) {
        for (int i = from; i < to; ++i)
            fs::create_directories(EventLog() / ("Provider-" + std::to_string(i)) / "Operational");
    };
    make(0, 600);
    Start();
    const rlimit limit{1024, 1024};
    ASSERT_EQ(::prlimit(pid_, RLIMIT_NOFILE, &limit, nullptr), 0);
    ASSERT_TRUE(WaitForLog("Service state changed to Processing")) << ReadText(Log());
    const size_t listening = RaiseUntilListening();
    ASSERT_GT(listening, 0u) << ReadText(Log());
    const size_t descriptors = Descriptors().size();
    EXPECT_LT(descriptors, 256u);
    make(600, 900);
    RaiseTaken(1);
    EXPECT_LE(Descriptors().size(), descriptors + 4);
    EXPECT_EQ(ReadText(Log()).find("limit of open files"), std::string::npos) << ReadText(Log());
    ExpectTakenOnce(listening + 1);
}

// 5 000 channel folders, which the agent's start watches one by one, and a writer at 100 entries a
// second from before the start until the agent took some of them: every entry completed after the
// start's line in the agent's memory arrives once, and none from before it.
TEST_F(EventLogFoldersCloudTest, EntriesWrittenWhileTheAgentStartsOverManyFoldersEachArriveOnce) {
    for (int i = 0; i < 5000; ++i) fs::create_directories(EventLog() / ("Provider-" + std::to_string(i)));
    fs::create_directories(EventLog() / "System");
    const auto text = [](size_t i) { return "<Event><Starting>" + std::to_string(i) + "</Starting></Event>"; };
    std::mutex mutex;
    std::vector<fs::path> written;  // the writer's, in order
    size_t stop_at = 10'000;
    std::thread writer([&] {
        for (size_t i = 0;; ++i) {
            const fs::path aside = EventLog() / "System" / ("starting-" + std::to_string(i) + ".part");
            const fs::path entry = EventLog() / "System" / ("starting-" + std::to_string(i) + ".json");
            WriteText(aside, json{{"event_id", 506}, {"xml", text(i)}}.dump());
            fs::rename(aside, entry);
            {
                std::lock_guard lock(mutex);
                written.push_back(entry);
                if (written.size() >= stop_at) return;
            }
            std::this_thread::sleep_for(10ms);  // the writer's pace
        }
    });
    Start();
    // Once the agent takes the writer's entries, a second more of them.
    const bool taking = WaitUntil([&] { return Taken() > 0; }, 60s);
    {
        std::lock_guard lock(mutex);
        stop_at = written.size() + 100;
    }
    writer.join();
    ASSERT_TRUE(taking) << ReadText(Log());

    // The start's line: "S <ns>".
    std::ifstream in(platform::ProgramDataFolder() / "Zelko" / "Zelko Plenar Agent" / "event-log-taken.json");
    int64_t since = INT64_MIN;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("S ")) since = std::stoll(line.substr(2));
    }
    ASSERT_NE(since, INT64_MIN);
    std::set<std::string> expected;
    for (size_t i = 0; i < written.size(); ++i) {
        struct stat status {};
        ASSERT_EQ(::stat(written[i].c_str(), &status), 0);
        if (status.st_ctim.tv_sec * 1'000'000'000LL + status.st_ctim.tv_nsec >= since) expected.insert(text(i));
    }
    const auto starting = [&] {
        std::map<std::string, int> arrived;
        for (const auto& [record, times] : Arrived()) {
            std::string entry = record;
            std::erase(entry, '\0');
            if (entry.starts_with("<Event><Starting>")) arrived[entry] += times;
        }
        return arrived;
    };
    EXPECT_TRUE(WaitUntil([&] { return starting().size() >= expected.size(); }, 60s)) << ReadText(Log());
    EXPECT_LT(Stop(StopBy::kControl), kStopBound) << ReadText(Log());
    size_t once = 0;
    for (const auto& [entry, times] : starting()) {
        EXPECT_TRUE(expected.count(entry) == 1 && times == 1) << entry << " arrived " << times << " times";
        once += expected.count(entry) == 1 && times == 1;
    }
    EXPECT_EQ(once, expected.size()) << written.size() << " written, " << expected.size()
                                     << " after the start's line\n"
                                     << ReadText(Log());
}

// A collector of the nested channel "<Provider>/Operational" whose parent folder is moved out of the
// log and deleted there, and made again by the next writer, five times: each entry arrives once, and
// the agent holds no deleted folder open.
class NestedChannelCloudTest : public EventLogFoldersCloudTest {
  protected:
    static constexpr char16_t kChannel[] = u"Microsoft-Windows-PushNotification-Platform/Operational";

    void SetUp() override {
        EventLogFoldersCloudTest::SetUp();
        const fs::path file = home_ / "Configuration Files" / "telemetry-module-config.json";
        json telemetry = json::parse(ReadText(file));
        telemetry["collectors"][0]["events"] = {{{"dwControl", 240}, {"dwEventType", 506}, {"dwChannel", 5}}};
        WriteText(file, telemetry.dump());
    }
    size_t TakenNested() const {
        return Count(ReadText(Log()),
                     "Windows Event: Microsoft-Windows-PushNotification-Platform/Operational 506");
    }
};

TEST_F(NestedChannelCloudTest, ItsParentMovedOutDeletedAndMadeAgainEachEntryArrivesOnce) {
    Start();
    ASSERT_TRUE(WaitForLog("Service state changed to Processing")) << ReadText(Log());
    size_t raised = 0;
    const auto end = std::chrono::steady_clock::now() + 15s;
    while (TakenNested() == 0 && std::chrono::steady_clock::now() < end) {
        ASSERT_TRUE(platform::WriteEventLogEntry(kChannel, 506));
        ++raised;
        WaitUntil([&] { return TakenNested() > 0; }, 500ms);
    }
    const size_t listening = TakenNested();
    ASSERT_GT(listening, 0u) << ReadText(Log());
    const fs::path parent = EventLog() / "Microsoft-Windows-PushNotification-Platform";
    for (size_t i = 1; i <= 5; ++i) {
        const fs::path outside = scratch() / ("outside-" + std::to_string(i));
        fs::rename(parent, outside);
        fs::remove_all(outside);
        ASSERT_TRUE(platform::WriteEventLogEntry(kChannel, 506));
        EXPECT_TRUE(WaitUntil([&] { return TakenNested() >= listening + i; }, 10s)) << "cycle " << i << "\n"
                                                                                    << ReadText(Log());
    }
    EXPECT_EQ(DeletedFolders(), std::vector<std::string>());
    ExpectTakenOnce(listening + 5, [&] { return TakenNested(); });
}

// A channel folder that held entries before the agent started, renamed away and back while it runs:
// it is watched again at once, and what it held is not taken as new.
class MovedBackCloudTest : public EventLogFoldersCloudTest {
  protected:
    void SetUp() override {
        EventLogFoldersCloudTest::SetUp();
        for (int i = 0; i < 2000; ++i)
            WriteText(EventLog() / "System" / ("old-" + std::to_string(i) + ".json"), R"({"event_id": 506})");
    }
};

TEST_F(MovedBackCloudTest, AFolderMovedBackIsWatchedAgainAtOnceAndWhatItHeldIsNotTaken) {
    Start();
    ASSERT_TRUE(WaitForLog("Service state changed to Processing")) << ReadText(Log());
    const size_t listening = RaiseUntilListening();
    ASSERT_GT(listening, 0u) << ReadText(Log());
    fs::rename(EventLog() / "System", EventLog() / "System.away");
    fs::rename(EventLog() / "System.away", EventLog() / "System");
    ASSERT_TRUE(platform::SendServiceRequest(kServiceName, "eventlog raise System 506"));
    EXPECT_TRUE(WaitUntil([&] { return Taken() >= listening + 1; }, 3s)) << ReadText(Log());
    ExpectTakenOnce(listening + 1);
}

}  // namespace
}  // namespace zelko::plenar::agent::test
