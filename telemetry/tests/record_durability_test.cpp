// Postponed runs and resend records are written whole without a sync of their own and made durable
// by group: a burst costs one sync, what waits at the stop goes with the stop's sync, and a kill -9
// right after the saves loses none of them.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_replace.h"
#include "telemetry/resend_record.h"
#include "telemetry/tests/telemetry_module_fixture.h"
#include "testing/log_capture.h"

namespace zelko::plenar::agent::test {
namespace {

namespace fs = std::filesystem;

constexpr int kRecords = 20;

std::vector<fs::path> Files(const fs::path& folder) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

// Polls a condition a background step makes true (the group's sync on the module's scheduler).
template <typename Condition>
bool Eventually(Condition condition, std::chrono::seconds limit = std::chrono::seconds(5)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class RecordDurabilityTest : public TelemetryModuleTest {
  protected:
    std::unique_ptr<TelemetryModule> Module() {
        return Make({{"collectors", {Entry("a", {{{"dwControl", 11}, {"dwEventType", -1}}})}}}, nullptr,
                    false, true, crypto);
    }
    // kRecords postponed runs and as many resend records, saved as the module's collectors save them.
    static bool Burst(TelemetryModule& module, const std::shared_ptr<crypto::Cryptography>& crypto) {
        const auto collector = module.Collectors().at(0);
        bool all = true;
        for (int n = 0; n < kRecords; ++n) {
            TelemetryEvent item;
            item.Type = {11, static_cast<uint32_t>(n), 0, 0};
            item.SysEvent = Event(11, static_cast<uint32_t>(n));
            all = module.SavePostponed(collector, item, "cpu") && all;
            const json record =
                MakeResendRecord("pub", "a", "1.0.0", "gun", {{"n", n}}, 0, platform::NowTicks(), 11);
            all = Collector::SaveForResend(record, "a", "1.0.0", crypto, collector->syncGroup) && all;
        }
        return all;
    }
    // Every record of the burst is there, whole, once.
    void ExpectBurstOnDisk() {
        const auto postponed = Files(PostponedFolder());
        ASSERT_EQ(postponed.size(), static_cast<size_t>(kRecords));
        for (const auto& file : postponed) EXPECT_EQ(Utils::LoadJsonFile(file).at("collector"), "a") << file;
        const auto resend = Files(ResendFolder());
        ASSERT_EQ(resend.size(), static_cast<size_t>(kRecords));
        std::vector<int> numbers;
        for (const auto& file : resend) {
            const auto record = LoadResendRecord(file, *crypto);
            ASSERT_TRUE(record.has_value()) << file;
            numbers.push_back(record->at("data").at("n").get<int>());
        }
        std::sort(numbers.begin(), numbers.end());
        for (int n = 0; n < kRecords; ++n) EXPECT_EQ(numbers[n], n);
    }

    std::shared_ptr<crypto::Cryptography> crypto = std::make_shared<crypto::Cryptography>("SNR-DURABLE");
};

// Each record was written and synced on its own before (2 x kRecords syncs); now the group's one.
TEST_F(RecordDurabilityTest, ABurstOfRecordsCostsOneSyncForItsGroup) {
    auto module = Module();
    const uint64_t before = platform::SyncsAsked();
    ASSERT_TRUE(Burst(*module, crypto));
    EXPECT_EQ(platform::SyncsAsked(), before) << "synced as they were written";
    ExpectBurstOnDisk();
    // Records taken up and removed before their group's sync are passed over.
    zelko::testing::LogCapture log;
    fs::remove(Files(PostponedFolder()).front());
    fs::remove(Files(ResendFolder()).back());
    ASSERT_TRUE(Eventually([&] { return platform::SyncsAsked() > before; })) << "the group is never synced";
    EXPECT_EQ(platform::SyncsAsked(), before + 1);
    EXPECT_FALSE(log.Contains(logging::warning, "could not be synced"));
    // Nothing is left for the stop to sync.
    const size_t kept = TelemetryModule::AwaitKeptRunsSynced(std::chrono::steady_clock::now()).files;
    module.reset();
    EXPECT_EQ(platform::SyncsAsked(), before + 1);
    EXPECT_EQ(TelemetryModule::AwaitKeptRunsSynced(std::chrono::steady_clock::now()).files, kept);
}

TEST_F(RecordDurabilityTest, WhatTheGroupHoldsAtTheStopGoesWithTheStopsOwnSync) {
    auto module = Module();
    const size_t kept = TelemetryModule::AwaitKeptRunsSynced(std::chrono::steady_clock::now()).files;
    const uint64_t before = platform::SyncsAsked();
    ASSERT_TRUE(Burst(*module, crypto));
    // Within the group's interval: the stop takes its files into its keep.
    module->Stop();
    const KeptRunsSync sync =
        TelemetryModule::AwaitKeptRunsSynced(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    ASSERT_TRUE(sync.ended);
    EXPECT_EQ(sync.files - kept, 2u * kRecords);
    module.reset();
    EXPECT_EQ(platform::SyncsAsked(), before + 1);
    ExpectBurstOnDisk();
    // A record written once the stop closed the group is synced by its writer.
    const json record =
        MakeResendRecord("pub", "a", "1.0.0", "gun", {{"n", kRecords}}, 0, platform::NowTicks(), 11);
    auto group = std::make_shared<SyncGroup>(
        1000, SyncKeptFiles, [](std::chrono::milliseconds, std::function<void()>) { FAIL() << "planned"; });
    group->Close();
    ASSERT_TRUE(Collector::SaveForResend(record, "a", "1.0.0", crypto, group));
    EXPECT_EQ(platform::SyncsAsked(), before + 2);
}

// A kill -9 right after the saves, before their group's sync: every record is there, whole.
TEST_F(RecordDurabilityTest, AKillRightAfterTheSavesLosesNone) {
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(report[0]);
        auto module = Module();
        const uint64_t before = platform::SyncsAsked();
        const uint64_t saved = Burst(*module, crypto) ? 1 : 0;
        const uint64_t told[2] = {saved, platform::SyncsAsked() - before};
        if (::write(report[1], told, sizeof told) != sizeof told) ::_exit(1);
        for (;;) ::pause();
    }
    ::close(report[1]);
    uint64_t told[2] = {0, 0};
    const ssize_t got = ::read(report[0], told, sizeof told);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(report[0]);
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof told)) << "the child ended before its saves";
    EXPECT_EQ(told[0], 1u) << "a save failed";
    EXPECT_EQ(told[1], 0u) << "synced before the kill";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    ExpectBurstOnDisk();
}

}  // namespace
}  // namespace zelko::plenar::agent::test
