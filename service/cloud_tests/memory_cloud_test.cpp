// A large entry's memory, through the whole agent as scripts/run lays it out (the collector plug-in in
// its executor): one event-log entry with a 1 MB xml reaches the cloud (by the object store, as its
// envelope is past the publish size) while the agent stays within a bound of what it held before,
// and once it is sent the agent gives its memory back. A debugger's write into the agent's program
// (a breakpoint) stays through Processing.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "platform/event_log.h"
#include "platform/memory.h"
#include "service/cloud_tests/agent_sandbox.h"

namespace zelko::plenar::agent::test {
namespace {

constexpr uint64_t kMb = uint64_t{1} << 20;

class MemoryCloudTest : public AgentSandboxTest {
  protected:
    Row SandboxRow() const override {
        return {"Memory", Hold::kNothing, nullptr, "Service state changed to Processing",
                "Service state changed to Processing"};
    }

    uint64_t Resident() const {
        const auto memory = platform::ReadResidentMemory(pid_);
        return memory ? memory->bytes : 0;
    }
};

TEST_F(MemoryCloudTest, ALargeEntryIsSentWithinABoundAndItsMemoryGivenBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's runtime holds memory of its own";
#endif
    const fs::path config = home_ / "Configuration Files" / "zelko-plenar-agent-config.json";
    json agent = json::parse(ReadText(config));
    agent["log_severity"] = "I";  // as scripts/run: a debug log would hold the entry's texts too
    WriteText(config, agent.dump());
    StartListeningByCloud();

    std::string xml = "<Event><System><Channel>System</Channel></System><EventData><Data>";
    const std::string tail = "</Data></EventData></Event>";
    while (xml.size() < 1'000'000 - tail.size()) xml += "large entry data ";  // a line holds 1 MiB at most
    xml += tail;

    ASSERT_TRUE(platform::ResetResidentPeak(pid_));
    const uint64_t before = Resident();
    ASSERT_GT(before, 0u);
    ASSERT_TRUE(platform::WriteEventLogEntry(u"System", 506, 4, xml).has_value());
    ASSERT_TRUE(WaitUntil([&] { return !cloud_->Services().Objects().empty(); }, 60s)) << ReadText(Log());
    const json objects = cloud_->Services().Objects();
    ASSERT_EQ(objects.size(), 1u) << objects.dump();
    // The xml in UTF-16, each byte a number of the event's byte array, in the plug-in's echo.
    EXPECT_GT(objects[0]["size"].get<uint64_t>(), 5 * kMb) << objects.dump();

    // Given back once the run ends, a moment after its upload.
    uint64_t after = Resident();
    WaitUntil(
        [&] {
            after = Resident();
            return after <= before + 5 * kMb;
        },
        5s);
    const auto memory = platform::ReadResidentMemory(pid_);
    ASSERT_TRUE(memory.has_value());
    // The envelope alone is 5.5 MB, which the run holds with its pieces a few times over on the
    // way; as a document it would be 32 MB and more. The echo plug-in, in the process, reads its
    // input as a document of its own: on this kernel the peak comes to 62.5-63 MB.
    EXPECT_LT(memory->peak_bytes, 64 * kMb)
        << "before " << before / kMb << " MB, peak " << memory->peak_bytes / kMb << " MB";
    EXPECT_LE(after, before + 5 * kMb) << "before " << before / kMb << " MB, after " << after / kMb << " MB";
    Stop(StopBy::kSignal);
}

// Where the agent's program starts in its memory: its first mapping of the program's file (by name:
// the system names it by its resolved path).
uintptr_t ProgramStart(int pid, const std::string& program) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    for (std::string line; std::getline(maps, line);) {
        unsigned long start = 0, end = 0, offset = 0;
        char mode[8] = {};
        if (std::sscanf(line.c_str(), "%lx-%lx %7s %lx", &start, &end, mode, &offset) != 4) continue;
        if (offset == 0 && line.ends_with("/" + program)) return start;
    }
    return 0;
}

// A debugger writes into the program's read-only pages (its breakpoints, an uprobe's): each page
// written becomes the process's own copy, which nothing of the agent may drop, else the breakpoint
// is silently gone. One byte of the program's header that nothing reads stands for it.
TEST_F(MemoryCloudTest, ADebuggersWriteIntoTheProgramStaysThroughProcessing) {
    Start();
    // The program is mapped once its exec has gone through, which the start does not wait for.
    uintptr_t start = 0;
    WaitUntil([&] { return (start = ProgramStart(pid_, kServiceName)) != 0; }, 5s);
    ASSERT_NE(start, 0u);
    const int mem = ::open(("/proc/" + std::to_string(pid_) + "/mem").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(mem, 0) << std::strerror(errno);
    const off_t padding = static_cast<off_t>(start + 9);  // the identification's padding
    const char written = 0x5a;
    ASSERT_EQ(::pwrite(mem, &written, 1, padding), 1) << std::strerror(errno);
    const bool processing = WaitForLog("Processing.OnEnter exiting.");
    char read = 0;
    EXPECT_EQ(::pread(mem, &read, 1, padding), 1);
    ::close(mem);
    ASSERT_TRUE(processing) << ReadText(Log());
    EXPECT_EQ(read, written) << "the page the debugger wrote was dropped";
    Stop(StopBy::kSignal);
}

}  // namespace
}  // namespace zelko::plenar::agent::test
