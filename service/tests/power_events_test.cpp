/*
 * Tests how PowerEvents reacts to classic suspend and resume broadcasts and to modern-standby
 * setting records. HookRecorder stands in for the service: it logs every hook call in order so a
 * test can compare the exact sequence. PowerEvents also writes its state into four shared atomics
 * owned by the fixture (is_sleeping, new_wakeup, in_wake_grace, grace_start). A fake steady clock
 * drives the 60-second grace wait, so a test must wait for the grace thread to sleep on that clock
 * before advancing it. Each test starts a fresh run, and TearDown stops the object before starting
 * another run.
 */
#include "service/power_events.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <fstream>
#include <system_error>

#include "foundation/run_stop.h"
#include "platform/clock.h"
#include "testing/log_capture.h"

namespace zelko::plenar::agent {
namespace {

using namespace std::chrono_literals;

// Records what the power reaction does to the service, in order.
class HookRecorder {
  public:
    // Builds the callbacks PowerEvents receives; each one appends a string to seen_, and control
    // records both arguments, so a test can compare the exact order of calls.
    PowerEvents::Hooks Hooks() {
        PowerEvents::Hooks h;
        h.control = [this](uint32_t c, uint32_t t) {
            Add("control " + std::to_string(c) + " " + std::to_string(t));
        };
        // These read the atomics at call time, so a test can flip them between callbacks and
        // change the path PowerEvents takes.
        h.stopping = [this] { return stopping.load(); };
        h.startup_grace_done = [this] { return startup_grace_done.load(); };
        h.record_startup_wake = [this](int64_t s) {
            startup_wake_time = s;
            Add("startup wake");
        };
        // While fail_sleep_event is set, the hook writes 5 into error (when given) and returns
        // false; the warning checked in OtherSettingsAndBrokenRecordsAreIgnored ends with that
        // value.
        h.sleep_event = [this](bool set, int* error) {
            Add(set ? "sleep event set" : "sleep event reset");
            if (fail_sleep_event && error) *error = 5;
            return !fail_sleep_event;
        };
        h.wake_scheduler = [this] { Add("wake scheduler"); };
        h.after_grace = [this] { Add("after grace"); };
        return h;
    }

    // Pushes under the mutex and notifies after releasing it; WaitFor rechecks the count under the
    // lock, so a notify sent before the wait begins is not lost.
    void Add(std::string what) {
        {
            std::lock_guard lock(mutex_);
            seen_.push_back(std::move(what));
        }
        cv_.notify_all();
    }

    std::vector<std::string> Seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

    size_t Count(const std::string& what) {
        std::lock_guard lock(mutex_);
        return std::count(seen_.begin(), seen_.end(), what);
    }

    // Returns false after the timeout unless at least times entries equal what. The timeout is
    // real time, not the fake clock. The cast lets the count compare with a signed value.
    bool WaitFor(const std::string& what, size_t times = 1, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout,
                            [&] { return std::count(seen_.begin(), seen_.end(), what) >= (long)times; });
    }

    void Clear() {
        std::lock_guard lock(mutex_);
        seen_.clear();
    }

    std::atomic<bool> stopping{false};
    // Defaults to true so wake-ups take the normal grace path; a test sets it false to take the
    // start-up path instead.
    std::atomic<bool> startup_grace_done{true};
    std::atomic<bool> fail_sleep_event{false};
    std::atomic<int64_t> startup_wake_time{0};

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> seen_;
};

class PowerEventsTest : public ::testing::Test {
  protected:
    // Each test is a run of its own: a stop an earlier test triggered does not reach it.
    void SetUp() override { foundation::BeginRun(); }
    // Stops power first, so its grace threads are joined before the next run begins; the new run
    // then clears any stop a test triggered.
    void TearDown() override {
        power.Stop();
        foundation::BeginRun();
    }
    // Builds a modern-standby power-setting record with one data byte; the tests use 1 for entry
    // and 0 for exit.
    std::vector<uint8_t> Standby(uint8_t value) {
        return platform::MakePowerBroadcastSetting(platform::kModernStandbySetting, {value});
    }
    // Reinterprets the raw record bytes as the broadcast structure. The type defaults to a setting
    // change, so a test can pass another type and check that it is ignored.
    uint32_t Modern(const std::vector<uint8_t>& record, uint32_t type = platform::kPbtPowerSettingChange) {
        return power.ModernSuspendResumeCallbackImpl(
            type, reinterpret_cast<const platform::PowerBroadcastSetting*>(record.data()));
    }

    platform::ScopedFakeSteadyClock clock{0};
    HookRecorder hooks;
    std::atomic<bool> is_sleeping{false};
    std::atomic<bool> new_wakeup{false};
    std::atomic<bool> in_wake_grace{false};
    std::atomic<int64_t> grace_start{0};
    zelko::testing::LogCapture log;
    // Declared last, so it is built after, and destroyed before, the clock, recorder, atomics and
    // log capture its hooks and threads use.
    PowerEvents power{{is_sleeping, new_wakeup, in_wake_grace, grace_start}, hooks.Hooks()};
};

TEST_F(PowerEventsTest, SuspendStopsCollectorsBeforeThePowerEvent) {
    EXPECT_EQ(power.SuspendResumeCallback(platform::kPbtApmSuspend), 0u);
    EXPECT_EQ(hooks.Seen(), (std::vector<std::string>{"control 251 0", "control 13 4"}));
    EXPECT_TRUE(is_sleeping.load());
    EXPECT_EQ(power.SuspendResumeCallback(99), 0u);  // other types: nothing
    EXPECT_EQ(hooks.Seen().size(), 2u);
}

TEST_F(PowerEventsTest, ResumeSendsItsEventAtOnceAndResumesCollectorsAfterTheGrace) {
    power.SuspendResumeCallback(platform::kPbtApmSuspend);
    hooks.Clear();
    power.SuspendResumeCallback(platform::kPbtApmResumeAutomatic);
    EXPECT_FALSE(is_sleeping.load());
    // Waits until the grace thread sleeps on the fake clock; advancing earlier would move time
    // before the wait had begun.
    ASSERT_TRUE(clock.WaitForSleepers(1));
    EXPECT_TRUE(in_wake_grace.load());
    // At 59 s only the immediate control call has happened; the rest of the resume waits for the
    // full 60 s.
    clock.Advance(59s);
    EXPECT_EQ(hooks.Seen(), (std::vector<std::string>{"control 13 18"}));

    clock.Advance(1s);
    ASSERT_TRUE(hooks.WaitFor("after grace"));
    EXPECT_EQ(hooks.Seen(),
              (std::vector<std::string>{"control 13 18", "wake scheduler", "control 252 0", "after grace"}));
    EXPECT_FALSE(in_wake_grace.load());
    EXPECT_EQ(log.Count(logging::info, "Grace Period: waiting for 60 sec after exit from sleep"), 1);
}

TEST_F(PowerEventsTest, SecondWakeupInsideTheGraceRestartsIt) {
    power.SuspendResumeCallback(platform::kPbtApmResumeAutomatic);
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(30s);
    power.SuspendResumeCallback(platform::kPbtApmResumeSuspend);  // the user's wake-up follows
    // A wake-up arriving inside a running grace sets new_wakeup, which makes the running grace
    // wait again.
    EXPECT_TRUE(new_wakeup.load());
    // Both graces now sleep the further 60 seconds, counted from the second wake-up.
    clock.Advance(59s);
    EXPECT_EQ(hooks.Count("control 252 0"), 0u);
    clock.Advance(1s);
    // Each of the two tasks sends its own control call and runs its own after-grace hook, so both
    // counts reach 2.
    ASSERT_TRUE(hooks.WaitFor("control 252 0", 2));
    ASSERT_TRUE(hooks.WaitFor("after grace", 2));
    EXPECT_EQ(log.Count(logging::info,
                        "Grace Period: New wakeup detected while in grace period...resetting wait "
                        "timer to wait for 60 seconds"),
              2u);
    EXPECT_TRUE(log.Contains(logging::debug, "Grace Period: Future is in progress"));
}

// A later wake-up starts its own grace; it does not push back the further wait of earlier ones.
TEST_F(PowerEventsTest, EachGraceWaitsItsOwnFurtherMinute) {
    const std::string resetting =
        "Grace Period: New wakeup detected while in grace period...resetting wait timer to wait for 60 "
        "seconds";
    power.SuspendResumeCallback(platform::kPbtApmResumeAutomatic);
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(1s);
    power.SuspendResumeCallback(platform::kPbtApmResumeSuspend);
    ASSERT_TRUE(log.WaitFor(logging::info, resetting, 2));
    // Timeline: wake-ups at 0 s and 1 s, a suspend at 30 s, then another wake-up at 40 s. The
    // first two graces end at 61 s, which is 1 s plus 60 s; the third ends at 100 s, which is 40 s
    // plus 60 s.
    clock.Advance(29s);
    power.SuspendResumeCallback(platform::kPbtApmSuspend);
    clock.Advance(10s);
    power.SuspendResumeCallback(platform::kPbtApmResumeAutomatic);
    ASSERT_TRUE(log.WaitFor(logging::info, resetting, 3));

    clock.Advance(20s);  // 60 s
    ASSERT_TRUE(clock.WaitForSleepers(1));
    EXPECT_EQ(hooks.Count("control 252 0"), 0u);
    clock.Advance(1s);  // 61 s: the first two graces end
    ASSERT_TRUE(hooks.WaitFor("after grace", 2));
    EXPECT_EQ(hooks.Count("control 252 0"), 2u);
    clock.Advance(39s);  // 100 s: the third
    ASSERT_TRUE(hooks.WaitFor("after grace", 3));
    EXPECT_EQ(hooks.Count("control 252 0"), 3u);
}

TEST_F(PowerEventsTest, SuspendInsideTheGraceCancelsIt) {
    power.SuspendResumeCallback(platform::kPbtApmResumeAutomatic);
    ASSERT_TRUE(clock.WaitForSleepers(1));
    power.SuspendResumeCallback(platform::kPbtApmSuspend);
    // Because a suspend came during the grace, a full minute passes without the resume control
    // call or the after-grace hook.
    clock.Advance(60s);
    power.Stop();  // joins the task
    EXPECT_EQ(hooks.Count("control 252 0"), 0u);
    EXPECT_EQ(hooks.Count("after grace"), 0u);
    EXPECT_TRUE(is_sleeping.load());
    EXPECT_TRUE(log.Contains(logging::info, "Grace Period: graceful start wait over, device in sleep"));
}

TEST_F(PowerEventsTest, StopEndsEveryGraceWaitAtOnce) {
    // One task in its first wait, two in the further sleep after a second wake-up.
    power.SuspendResumeCallback(platform::kPbtApmResumeAutomatic);
    ASSERT_TRUE(clock.WaitForSleepers(1));
    power.SuspendResumeCallback(platform::kPbtApmResumeSuspend);
    ASSERT_TRUE(log.WaitFor(logging::info, "Grace Period: New wakeup detected while in grace period...resetting "
                                           "wait timer to wait for 60 seconds"));
    // Measured on the real steady clock, this shows Stop returns promptly even though fake time
    // never moves.
    const auto started = std::chrono::steady_clock::now();
    hooks.stopping = true;
    power.Stop();  // no virtual time passes
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    // No thread is left sleeping on the fake clock.
    EXPECT_EQ(platform::SteadySleepers(), 0u);
    // Wake-ups after the stop start nothing.
    power.SuspendResumeCallback(platform::kPbtApmResumeAutomatic);
    EXPECT_EQ(platform::SteadySleepers(), 0u);
}

// The run's stop, before the service's stop reaches the grace itself: its wait ends at once.
TEST_F(PowerEventsTest, TheRunsStopEndsAGraceWait) {
    power.SuspendResumeCallback(platform::kPbtApmResumeAutomatic);
    ASSERT_TRUE(clock.WaitForSleepers(1));
    foundation::TriggerRunStop();  // no virtual time passes
    ASSERT_TRUE(hooks.WaitFor("after grace"));
    EXPECT_FALSE(in_wake_grace.load());
}

// Four threads each make ten calls, which starts 40 graces that race to set and clear the shared
// task handle.
TEST_F(PowerEventsTest, HandleSurvivesWakeupsFromSeveralThreads) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i) power.UpdateSleepState();
        });
    }
    for (auto& t : threads) t.join();
    // Every task ends on its own, clearing the handle while others replace it. Tasks may still be on
    // their way into their waits, so time moves until all have ended.
    bool all_ended = false;
    // Each round advances 60 s of fake time and waits 20 ms of real time. There are at most 200
    // rounds, so late starters still get a minute to wait.
    for (int i = 0; i < 200 && !all_ended; ++i) {
        clock.Advance(60s);
        all_ended = hooks.WaitFor("after grace", 40, 20ms);
    }
    ASSERT_TRUE(all_ended);
    power.UpdateSleepState();  // reaps the finished tasks
    power.Stop();
    // The reaping call at 598 starts a 41st grace, and Stop ends it; that grace still sends its
    // control call, so the total is 41.
    EXPECT_EQ(hooks.Count("control 252 0"), 41u);
}

TEST_F(PowerEventsTest, ModernStandbyEntryAndExit) {
    // Entry sets the sleep event first, then makes two control calls; the last one is the urgent
    // stop that is not made on a second entry.
    Modern(Standby(1));
    EXPECT_EQ(hooks.Seen(),
              (std::vector<std::string>{"sleep event set", "control 13 32787", "control 251 0"}));
    EXPECT_TRUE(is_sleeping.load());
    hooks.Clear();

    Modern(Standby(0));
    EXPECT_FALSE(is_sleeping.load());
    EXPECT_EQ(hooks.Seen(), (std::vector<std::string>{"sleep event reset", "control 13 32787"}));
    ASSERT_TRUE(clock.WaitForSleepers(1));
    hooks.Clear();

    // Entering again while the grace waits: no urgent stop.
    Modern(Standby(1));
    EXPECT_EQ(hooks.Seen(), (std::vector<std::string>{"sleep event set", "control 13 32787"}));
    power.Stop();
}

TEST_F(PowerEventsTest, ModernStandbyExitDuringStartUpOnlyRecordsTheTime) {
    hooks.startup_grace_done = false;
    // The wall clock stands at 1'700'000'000 seconds expressed in ticks; the hook records whole
    // seconds, as the check below shows.
    platform::ScopedFakeClock wall(1'700'000'000LL * platform::kTicksPerSecond);
    Modern(Standby(0));
    EXPECT_EQ(hooks.Seen(), (std::vector<std::string>{"sleep event reset", "startup wake"}));
    EXPECT_EQ(hooks.startup_wake_time.load(), 1'700'000'000);
    // On the start-up path no grace thread is started; only the wake time is recorded.
    EXPECT_EQ(platform::SteadySleepers(), 0u);
    EXPECT_TRUE(log.Contains(logging::info, "Grace Period: service is starting - fast sleep"));
}

TEST_F(PowerEventsTest, OtherSettingsAndBrokenRecordsAreIgnored) {
    hooks.fail_sleep_event = true;
    // In order: a wrong broadcast type, another setting, an empty record and a value that is
    // neither 0 nor 1. Each returns without calling any hook.
    Modern(Standby(1), platform::kPbtApmSuspend);
    Modern(platform::MakePowerBroadcastSetting(platform::kAcDcPowerSourceSetting, {1}));
    Modern(platform::MakePowerBroadcastSetting(platform::kModernStandbySetting, {}));
    Modern(Standby(7));
    EXPECT_EQ(power.ModernSuspendResumeCallbackImpl(platform::kPbtPowerSettingChange, nullptr), 0u);
    EXPECT_TRUE(hooks.Seen().empty());

    // A failed event update is logged and changes nothing else.
    Modern(Standby(1));
    EXPECT_TRUE(log.Contains(logging::warning, "Grace Period: set event failed for modern sleep5"));
    EXPECT_TRUE(is_sleeping.load());
}


// Reads the Linux /proc/self/status line that starts with "Threads:" and parses what follows it.
// Returns 0 if the file or the line is missing.
size_t ThreadCount() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
    }
    return 0;
}

TEST_F(PowerEventsTest, BurstOfWakeupsWaitsOnOneThread) {
    // One thread for the graces; a sanitizer's runtime may start one of its own meanwhile.
    const size_t before = ThreadCount();
    // 2000 back-to-back wake-ups must not add more than two threads, since one thread serves every
    // grace.
    for (int i = 0; i < 2000; ++i) power.SuspendResumeCallback(platform::kPbtApmResumeAutomatic);
    EXPECT_LE(ThreadCount(), before + 2);
    // Every wake-up keeps its own grace: each ends with its own 252 after the last wake-up's minute.
    clock.Advance(59s);
    EXPECT_EQ(hooks.Count("control 252 0"), 0u);
    clock.Advance(1s);
    ASSERT_TRUE(hooks.WaitFor("control 252 0", 2000));
    power.Stop();
    EXPECT_LE(ThreadCount(), before + 1);
    EXPECT_EQ(hooks.Count("after grace"), 2000u);
}

TEST_F(PowerEventsTest, GraceThreadThatCannotStartResumesTheCollectorsAtOnce) {
    // While fail is set, starting the grace thread throws; PowerEvents then runs the end-of-grace
    // steps at once, on the calling thread.
    std::atomic<bool> fail{true};
    auto h = hooks.Hooks();
    h.start_thread = [&](std::function<void()> body) {
        if (fail) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        return std::thread(std::move(body));
    };
    // A separate object built with the failing hook. TearDown stops only power, so this one ends
    // when it is destroyed at the close of the test.
    PowerEvents failing{{is_sleeping, new_wakeup, in_wake_grace, grace_start}, h};
    failing.SuspendResumeCallback(platform::kPbtApmResumeAutomatic);
    EXPECT_EQ(hooks.Seen(),
              (std::vector<std::string>{"control 13 18", "wake scheduler", "control 252 0", "after grace"}));
    EXPECT_FALSE(in_wake_grace.load());
    EXPECT_TRUE(log.Contains(logging::error, "Grace Period: cannot start the grace wait, resuming at once: "));
    // The next wake-up that can start the thread waits as usual.
    fail = false;
    hooks.Clear();
    // Once threads can start again, a bare UpdateSleepState opens a normal grace, which ends after
    // 60 s.
    failing.UpdateSleepState();
    EXPECT_TRUE(in_wake_grace.load());
    clock.Advance(60s);
    ASSERT_TRUE(hooks.WaitFor("after grace"));
}

}  // namespace
}  // namespace zelko::plenar::agent
