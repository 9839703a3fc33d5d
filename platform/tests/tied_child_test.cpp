#include "platform/tied_child.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "testing/agent_descriptors.h"
#include "testing/temp_system_root.h"

namespace zelko::platform {
namespace {

class TiedChildTest : public testing::SystemRootTest {};

// How the child ended, waited for at most a generous while: its wait status, or -1 when it did not.
int EndOf(pid_t pid, std::chrono::seconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status;
}

std::string Text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A started program leads a group of its own (a Ctrl-C or a terminal's hang-up to ours is not its),
// holds only its standard descriptors, writes into the log, and takes its default signal handling.
TEST_F(TiedChildTest, RunsInAGroupOfItsOwnWithItsOutputInTheLog) {
    zelko::testing::AgentDescriptors agent(scratch() / "agent");
    const auto log = scratch() / "child.log";
    ::signal(SIGHUP, SIG_IGN);
    const pid_t pid = StartTiedChild("/bin/sh", {"-c", "echo started; exec sleep 60"}, log, SIGTERM);
    ::signal(SIGHUP, SIG_DFL);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(::getpgid(pid), pid);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (Text(log) != "started\n" && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(Text(log), "started\n");
    // The shell's exec of sleep opens the loader's and the locale's files for a moment: only a
    // descriptor that stays is one the child was given.
    std::vector<int> numbers;
    const auto settled = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
        numbers.clear();
        for (const auto& [fd, target] : zelko::testing::OpenDescriptors(pid)) numbers.push_back(fd);
        if (numbers == std::vector<int>{0, 1, 2}) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < settled);
    EXPECT_EQ(numbers, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(agent.HeldBy(pid), std::vector<std::string>{});
    ::kill(pid, SIGHUP);
    const int status = EndOf(pid, std::chrono::seconds(20));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP) << status;
}

// The kernel ends the child when the thread that started it ends, as it does when this process dies
// however it dies; a program that cannot run is said at once.
TEST_F(TiedChildTest, EndsWithTheThreadThatStartedIt) {
    pid_t pid = -1;
    std::thread starter(
        [&] { pid = StartTiedChild("/bin/sleep", {"60"}, scratch() / "sleep.log", SIGTERM); });
    starter.join();
    ASSERT_GT(pid, 0);
    const int status = EndOf(pid, std::chrono::seconds(20));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;

    errno = 0;
    EXPECT_EQ(StartTiedChild(scratch() / "missing", {}, scratch() / "missing.log", SIGTERM), -1);
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace zelko::platform
