/*
 * Turns the system's suspend/resume and Modern Standby notifications into controls, sleep flags
 * and wake-up graces. Each wake-up through UpdateSleepState adds a Grace record under grace_mutex_
 * and starts the grace thread when none runs. RunGraces picks each record's step under the lock
 * and carries the steps outside it. changes_ and waiter_ end the thread's wait early when a
 * wake-up or Stop arrives. Stop, which the destructor also calls, swaps the thread out and joins
 * it, so no grace outlives this object.
 */
#include "service/power_events.h"

#include <algorithm>
#include <limits>
#include <string>

#include "foundation/logging.h"
#include "foundation/run_stop.h"
#include "platform/clock.h"

namespace zelko::plenar::agent {

namespace {
constexpr uint32_t kControlPowerEvent = 13;
constexpr uint32_t kControlUrgentStop = 251;
constexpr uint32_t kControlResumeCollectors = 252;
constexpr int64_t kNanosPerSecond = 1'000'000'000;
}  // namespace

PowerEvents::PowerEvents(Flags flags, Hooks hooks)
    : hooks_(std::move(hooks)),
      _is_sleeping(flags.is_sleeping),
      _new_wakeup(flags.new_wakeup),
      _in_wake_grace(flags.in_wake_grace),
      _grace_start(flags.grace_start) {}

PowerEvents::~PowerEvents() { Stop(); }

bool PowerEvents::Stopping() const {
    // An empty stopping hook counts as not stopping; Stop's own flag and the process-wide run stop
    // count without it.
    return stopped_.load() || foundation::RunStopping() || (hooks_.stopping && hooks_.stopping());
}

uint32_t PowerEvents::SuspendResumeCallback(uint32_t type) {
    // Only the three power types below act; any other type changes nothing and still answers 0.
    switch (type) {
        case platform::kPbtApmSuspend:
            LOG_INFO << "Service is about to enter suspended state: " << type;
            _is_sleeping.exchange(true);
            _new_wakeup.exchange(false);
            // On suspend the urgent stop goes before the power event, and new_wakeup is cleared so
            // the next resume starts a fresh 60-second wait.
            hooks_.control(kControlUrgentStop, 0);
            hooks_.control(kControlPowerEvent, platform::kPbtApmSuspend);
            break;
        case platform::kPbtApmResumeSuspend:
            LOG_INFO << "Service is transitioning out of a suspended state because of a user interaction: "
                     << type;
            _is_sleeping.exchange(false);
            hooks_.control(kControlPowerEvent, platform::kPbtApmResumeSuspend);
            // Both resume kinds clear the sleeping flag before the grace starts, so a grace that
            // reaches its end finishes rather than being dropped as "in sleep".
            UpdateSleepState();
            break;
        case platform::kPbtApmResumeAutomatic:
            LOG_INFO << "Service is transitioning automatically out of a suspended state: " << type;
            _is_sleeping.exchange(false);
            hooks_.control(kControlPowerEvent, platform::kPbtApmResumeAutomatic);
            UpdateSleepState();
            break;
        default:
            break;
    }
    return 0;
}

uint32_t PowerEvents::ModernSuspendResumeCallbackImpl(uint32_t type,
                                                      const platform::PowerBroadcastSetting* setting) {
    // A null setting, another setting or an unreadable byte leaves every flag and hook untouched;
    // only a byte of 1 (enter) or 0 (exit) acts.
    if (type != platform::kPbtPowerSettingChange || setting == nullptr ||
        !(setting->PowerSetting == platform::kModernStandbySetting)) {
        return 0;
    }
    const auto value = platform::ReadPowerSettingByte(setting);
    if (!value) return 0;
    int error = 0;
    if (*value == 1) {
        LOG_INFO << "Grace Period: Event: Enter Modern Standby - updating systemsleep event";
        // The system sleep event is set before the flags change; a failure is only logged, and the
        // flags and controls still follow.
        if (!hooks_.sleep_event(true, &error)) {
            LOG_WARNING << "Grace Period: set event failed for modern sleep" << error;
        }
        _is_sleeping.exchange(true);
        _new_wakeup.exchange(false);
        hooks_.control(kControlPowerEvent, platform::kPbtPowerSettingChange);
        // A grace wait that runs has stopped nothing yet, so there is nothing to stop urgently.
        if (!_in_wake_grace.load()) hooks_.control(kControlUrgentStop, 0);
    } else if (*value == 0) {
        LOG_INFO << "Grace Period: Event: Exit Modern Standby - updating systemsleep event";
        _is_sleeping.exchange(false);
        if (!hooks_.sleep_event(false, &error)) {
            LOG_WARNING << "Grace Period: set event failed for modern sleep" << error;
        }
        // Before the start-up grace is over, an exit starts no grace: the hook receives NowTicks
        // divided by kTicksPerSecond instead.
        if (hooks_.startup_grace_done()) {
            hooks_.control(kControlPowerEvent, platform::kPbtPowerSettingChange);
            UpdateSleepState();
        } else {
            hooks_.record_startup_wake(platform::NowTicks() / platform::kTicksPerSecond);
            LOG_INFO << "Grace Period: service is starting - fast sleep";
        }
    }
    return 0;
}

void PowerEvents::UpdateSleepState() {
    bool started = true;
    std::string failure;
    {
        std::lock_guard lock(grace_mutex_);
        if (stopped_.load()) return;
        // 60 seconds as steady-clock nanoseconds: 60 × 1'000'000'000 = 60'000'000'000.
        constexpr int64_t kWait = kGraceWait.count() * kNanosPerSecond;
        const int64_t now = platform::SteadyNowNanos();
        // A grace still pending turns this wake-up into a further one. Example: a wake at t waits
        // until t+60 s; a second at t+10 s sets new_wakeup, pulls the first wait_end to t+10 s and
        // gives the new record wait_end t+10 s, so the thread extends both to end at t+70 s.
        if (!graces_.empty()) {
            LOG_DEBUG << "Grace Period: Future is in progress";
            _new_wakeup.exchange(true);
        }
        // The wake-up ends the waits now, whenever the grace thread gets to them.
        if (_new_wakeup.load()) {
            for (Grace& grace : graces_) {
                if (!grace.extending) grace.wait_end = std::min(grace.wait_end, now);
            }
        }
        graces_.push_back({now, _new_wakeup.load() ? now : now + kWait});
        _grace_start.store(now);
        LOG_INFO << "Grace Period: waiting for 60 sec after exit from sleep";
        _in_wake_grace.exchange(true);
        // Moving changes_ makes a thread waiting on the old value return at once and recompute its
        // deadlines.
        changes_.fetch_add(1);
        // running_ is false when no thread was started or the last one left; a std::thread still
        // joinable must be joined before it is assigned, or the program terminates.
        if (!running_) {
            // A thread that has left holds no lock any more, so joining it is short.
            if (thread_.joinable()) thread_.join();
            try {
                auto body = [this] { RunGraces(); };
                thread_ = hooks_.start_thread ? hooks_.start_thread(body) : std::thread(body);
                // running_ is set only after the thread exists, so a failed start leaves the next
                // wake-up to try again.
                running_ = true;
            } catch (const std::exception& e) {
                failure = e.what();
                // On failure the record just added is removed and in_wake_grace recomputed from
                // the records still in their first wait.
                graces_.pop_back();
                started = false;
                bool waiting = false;
                for (const auto& grace : graces_) waiting = waiting || !grace.extending;
                _in_wake_grace.exchange(waiting);
            }
        }
    }
    if (started) {
        // Notified after the lock is released, so the woken thread does not block at once on
        // grace_mutex_.
        waiter_.NotifyAll();
        return;
    }
    // Without the wait the collectors would stay stopped until the next wake-up: resume them now.
    LOG_ERROR << "Grace Period: cannot start the grace wait, resuming at once: " << failure;
    Carry(Step::kFinish);
}

void PowerEvents::Carry(Step step) {
    // A hook that throws is logged and swallowed, so the grace thread, or the caller of
    // UpdateSleepState, carries on with the next step.
    try {
        switch (step) {
            case Step::kInSleep:
                LOG_INFO << "Grace Period: graceful start wait over, device in sleep";
                break;
            case Step::kExtend:
                LOG_INFO << "Grace Period: New wakeup detected while in grace period...resetting wait timer "
                            "to wait "
                            "for 60 seconds";
                break;
            case Step::kFinish:
                // Finishing clears the sleeping flag, lets the scheduler run what fell due,
                // resumes the collectors and then runs after_grace, in that order.
                _is_sleeping.exchange(false);
                hooks_.wake_scheduler();
                hooks_.control(kControlResumeCollectors, 0);
                hooks_.after_grace();
                break;
        }
    } catch (const std::exception& e) {
        LOG_ERROR << "Grace Period: task failed: " << e.what();
    } catch (...) {
        LOG_ERROR << "Grace Period: task failed";
    }
}

void PowerEvents::RunGraces() {
    constexpr int64_t kWait = kGraceWait.count() * kNanosPerSecond;
    while (true) {
        std::vector<Step> steps;
        int64_t next = std::numeric_limits<int64_t>::max();
        uint64_t seen = 0;
        {
            std::lock_guard lock(grace_mutex_);
            // seen is taken under the lock before the records are read, so a wake-up that lands
            // after the lock is released makes the wait below return at once.
            seen = changes_.load();
            if (graces_.empty()) {
                // Leaving clears running_ under the lock, so UpdateSleepState either sees this
                // thread still running and adds to its records, or sees it gone and joins it.
                running_ = false;
                return;
            }
            const int64_t now = platform::SteadyNowNanos();
            const bool stopping = Stopping();
            std::vector<Grace> pending;
            bool waiting = false;
            for (Grace grace : graces_) {
                if (!grace.extending) {
                    // Still in its first wait with no further wake-up and no stop: it is kept, and
                    // its wait_end bounds the next sleep.
                    if (now < grace.wait_end && !_new_wakeup.load() && !stopping) {
                        next = std::min(next, grace.wait_end);
                        pending.push_back(grace);
                        waiting = true;
                        continue;
                    }
                    // The device went back to sleep: the record is dropped with a log only, and
                    // the collectors are not resumed.
                    if (_is_sleeping.load()) {
                        steps.push_back(Step::kInSleep);
                        continue;
                    }
                    if (!_new_wakeup.load() || stopping) {
                        steps.push_back(Step::kFinish);
                        continue;
                    }
                    // A further wake-up came: the record moves into its extension instead of
                    // finishing.
                    steps.push_back(Step::kExtend);
                    grace.extending = true;
                    // Each grace's own further 60 seconds, from the end of its wait: a later
                    // wake-up does not push them back.
                    grace.end = std::min(grace.wait_end, now) + kWait;
                }
                // Records in their extension, including the one just moved there, finish at their
                // end, or at once on a stop.
                if (now >= grace.end || stopping) {
                    steps.push_back(Step::kFinish);
                } else {
                    next = std::min(next, grace.end);
                    pending.push_back(grace);
                }
            }
            // Only the records still waiting or extending survive; finished and dropped ones are
            // gone.
            graces_.swap(pending);
            // in_wake_grace stays true only while some record is in its first wait, not in an
            // extension.
            _in_wake_grace.exchange(waiting);
        }
        for (Step step : steps) Carry(step);
        // After carrying steps the records are read again without waiting, since the hooks may
        // have changed the flags.
        if (!steps.empty()) continue;
        // Sleeps until the earliest deadline among the kept records, or until changes_ moves away
        // from seen.
        foundation::WaitUntilOrStop(waiter_, next, [this, seen] { return changes_.load() != seen; });
    }
}

void PowerEvents::Stop() {
    std::thread thread;
    {
        std::lock_guard lock(grace_mutex_);
        // Under the lock: a later UpdateSleepState sees stopped_ and starts nothing, and the
        // thread is taken out so none is started or joined twice.
        stopped_.store(true);
        changes_.fetch_add(1);
        thread.swap(thread_);
    }
    // The wait predicate sees changes_ moved and stopped_ set, so the thread finishes every record
    // at once and leaves.
    waiter_.NotifyAll();
    // The join happens outside the lock, which RunGraces needs in order to finish.
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id()) {
        // Called from a hook of the grace thread itself: it cannot join itself, so it ends alone.
        thread.detach();
    } else {
        thread.join();
    }
}

}  // namespace zelko::plenar::agent
