// The connected road. Every wait is work posted through the host.

#include "state_machine/connected_road.h"

#include <algorithm>
#include <string>

#include "connectivity/connectivity_module.h"
#include "consent/consent_bridge.h"
#include "features/system_info.h"
#include "foundation/error_conversion.h"
#include "foundation/logging.h"
#include "foundation/run_stop.h"
#include "foundation/utils_time.h"
#include "outside/iot/iot_errors.h"
#include "platform/memory.h"
#include "state_machine/error_tests.h"

namespace zelko::plenar::agent {

namespace {

using shared::error::Error;

constexpr uint32_t kRunRequiredCollectors = 220;
constexpr uint32_t kResendCollectedData = 215;
constexpr uint32_t kIotCredentialsReady = 430;

// PostAfter counts in 100-nanosecond ticks, as the millisecond-to-tick factor of 10'000 further
// down shows: 3'000'000'000 ticks is 300 s, 144'000'000'000 is 14,400 s and 25'920'000'000'000 is
// 2,592,000 s.
constexpr int64_t kFiveMinutes = 3'000'000'000;
constexpr int64_t kFourHours = 144'000'000'000;
constexpr int64_t kThirtyDays = 25'920'000'000'000;
// Consent retries wait this much longer after each failure, in milliseconds, and never longer than
// the ceiling.
constexpr int64_t kConsentStepMs = 15'000;
constexpr int64_t kConsentCeilingMs = 60'000;
// Appears only in the log line written when the plugin executor could not be killed.
constexpr char kExecutorImage[] = "zelko-plugin-executor.exe";

void PauseOneSecond() { foundation::SleepUnlessStopped(1'000'000'000); }

// Said after a line's own words, which speak of HTTP or of credentials, when the system gave the
// connection no thread.
const char* NoThreadCause(const Error& error) {
    // An empty suffix leaves the log line unchanged when the error does not say the connection got
    // no thread.
    return shared::iot::SaysNoThread(error) ? "; cause: no thread for the IoT connection" : "";
}

}  // namespace

ConnectedRoad::ConnectedRoad(ConnectedHost& host, EnrollmentRoad& enrollment, States states)
    : _host(host), _enrollment(enrollment), _s(states) {}

// The retry lambdas below call _s.<State>.OnEnter() rather than the member functions, so they work
// only once these handlers are bound.
void ConnectedRoad::Bind() {
    _s.GettingIotCreds.OnEnter = [this] { GettingIotCredsEnter(); };
    _s.ConnectingToIot.OnEnter = [this] { ConnectingToIotEnter(); };
    _s.UpdatingConsent.OnEnter = [this] { UpdatingConsentEnter(); };
    _s.RequiredOnStarting.OnEnter = [this] { RequiredOnStartingEnter(); };
    _s.Processing.OnEnter = [this] { ProcessingEnter(); };
}

// ---- GettingIotCreds ----

void ConnectedRoad::GettingIotCredsEnter() {
    LOG_INFO << "GettingIotCreds.OnEnter";
    // A rerun can arrive after the machine has left this state; the check turns that stale entry
    // into a no-op.
    if (!_host.IsCurrentState("GettingIotCreds")) {
        LOG_INFO << "GettingIotCreds.OnEnter state switched, exiting.";
        return;
    }
    auto rerun_if_still = [this] {
        if (_host.IsCurrentState("GettingIotCreds")) _s.GettingIotCreds.OnEnter();
    };
    // Without internet this state polls every five minutes on a timer, while ConnectingToIot waits
    // for RequestToRunOnNetwork instead.
    if (!SystemInfo::HasInternetConnectivity()) {
        LOG_INFO << "GettingIotCreds waiting for network. Will rerun in " << Utils::FormatDuration(kFiveMinutes);
        _host.PostAfter(kFiveMinutes, rerun_if_still);
        return;
    }

    // _reset_iot_device is set by a failed connect and cleared only by a successful fetch here, so
    // a reset is asked for until one fetch succeeds.
    const Error result = _host.IotGetCredentials(_reset_iot_device);
    // A stop ends the work without scheduling any retry, whatever the result was.
    if (foundation::RunStopping()) {
        LOG_INFO << "GettingIotCreds ended by the stop.";
        return;
    }
    // A falsy Error is success: the shared local back-off starts over and the reset request is
    // used up.
    if (!result) {
        _host.ResetLocalDelay();
        _reset_iot_device = false;
        auto fetch = _host.NewAgentConfigFetch();
        // With no fetch the state stays as it is and nothing is scheduled, so only another entry
        // moves it on.
        if (!fetch) {
            LOG_ERROR << "GettingIotCreds.OnEnter no agent configuration to fetch";
            return;
        }
        LOG_INFO << "GettingIotCreds.OnEnter fetch called.";
        // Fetch and event run in one posted item, so modules get kIotCredentialsReady only after
        // the fetch has returned.
        _host.PostAfter(0, [this, fetch = std::move(fetch)] {
            fetch();
            _host.SendEventToModules(kIotCredentialsReady, 0, nullptr, 0);
        });
        return;
    }

    const std::string error_text = error::ErrorToString(result);
    // This lambda does no state test of its own; the first check in OnEnter drops it if the state
    // has changed.
    if (agent::IsNetworkError(result)) {
        _host.RequestToRunOnNetwork([this] { _s.GettingIotCreds.OnEnter(); });
    } else if (agent::IsRateLimitedError(result) || agent::IsSlowInternetError(result) || agent::IsBadRequestError(result)) {
        int64_t delay = kFourHours;
        _s.GettingIotCreds.GetNextDelay(delay);
        LOG_INFO << "GettingIotCreds rate-limited, backing off for: " << Utils::FormatDuration(delay)
                 << "  error: " << error_text;
        _host.PostAfter(delay, rerun_if_still);
    } else if (agent::IsProxyError(result) || agent::IsIotHttpError(result)) {
        int64_t delay = kFourHours;
        _host.GetLocalDelay(delay);
        LOG_INFO << "GettingIotCreds Aws Http error, backing off for: " << Utils::FormatDuration(delay)
                 << "  error: " << error_text;
        _host.PostAfter(delay, rerun_if_still);
    } else if (agent::IsTlsError(result)) {
        _host.IotResetEnrollment();
        _enrollment.RequireReenrollment();
        int64_t delay = kFourHours;
        _s.Discovery.GetNextDelay(delay);
        LOG_INFO << "GettingIotCreds failed on certificate, Discovery in: " << Utils::FormatDuration(delay)
                 << "  error: " << error_text;
        _host.PostAfter(delay, [this] {
            if (_host.IsCurrentState("GettingIotCreds")) _host.SetState(_s.Discovery);
        });
    } else {
        int64_t delay = kFourHours;
        _s.GettingIotCreds.GetNextDelay(delay);
        LOG_INFO << "GettingIotCreds failed, no creds found, backing off for: "
                 << Utils::FormatDuration(delay) << "  error: " << error_text << NoThreadCause(result);
        _host.PostAfter(delay, rerun_if_still);
    }
}

// The transition is posted rather than made here, and it takes effect only from Processing,
// RequiredOnStarting or GettingIotCreds; from any other state the posted item does nothing.
void ConnectedRoad::ScheduleConnectionTransition() {
    _host.PostAfter(0, [this] {
        if (_host.IsCurrentState("Processing") || _host.IsCurrentState("RequiredOnStarting") ||
            _host.IsCurrentState("GettingIotCreds")) {
            _host.SetState(_s.ConnectingToIot);
        }
    });
}

// ---- ConnectingToIot ----

void ConnectedRoad::ConnectingToIotEnter() {
    LOG_INFO << "ConnectingToIot.OnEnter";
    if (!_host.IsCurrentState("ConnectingToIot")) {
        LOG_INFO << "ConnectingToIot.OnEnter state switched, exiting.";
        return;
    }
    if (!SystemInfo::HasInternetConnectivity()) {
        LOG_INFO << "ConnectingToIot will run once the internet connection is back";
        _host.RequestToRunOnNetwork([this] {
            if (_host.IsCurrentState("ConnectingToIot")) _s.ConnectingToIot.OnEnter();
        });
        return;
    }

    // The flag keeps this to one scheduled run per ConnectedRoad, however often the connection is
    // retried; the posted Perform does not check the state.
    if (_host.CollectsPerformance() && !_collect_performance_scheduled) {
        int64_t delay = kFiveMinutes;
        _s.CollectPerformance.GetNextDelay(delay);
        LOG_INFO << "CollectPerformance process will run in " << Utils::FormatDuration(delay);
        _host.PostAfter(delay, [this] { _s.CollectPerformance.Perform(); });
        _collect_performance_scheduled = true;
    }

    const auto conn = _host.Connectivity();
    // Without a connectivity module the state is left with nothing scheduled.
    if (!conn) {
        LOG_ERROR << "ConnectingToIot.OnEnter without a connectivity module";
        return;
    }
    // Notices are hooked before IotConnect, so events raised while connecting are not missed.
    _host.HookConnectionNotices(*conn);
    const Error result = _host.IotConnect();
    // A stop matters only on failure; a connect that succeeded still goes on to the next state.
    if (result && foundation::RunStopping()) {
        LOG_INFO << "ConnectingToIot ended by the stop.";
        return;
    }

    if (!result) {
        _host.ResetLocalDelay();
        // Any device that holds the connection subscribes here, before the state changes: the
        // configurations fetched while it was connecting were not subscribed by their fetch.
        if (conn->IsConnected()) _host.PostRemoteConfigSubscriptions();
        // Subscription devices pass through consent: an invalid consent goes to UpdatingConsent,
        // while a valid one starts the upload check and goes on as other devices do.
        if (conn->isSubscriptionDevice) {
            _host.PostAfter(0, [this] {
                const auto consent = _host.ConsentBridge();
                const bool valid = consent && consent->IsConsentValid();
                if (valid) ScheduleConsentUploadCheck();
                if (!valid) {
                    _host.SetState(_s.UpdatingConsent);
                } else if (_host.RequiredOnStartDone()) {
                    _host.SetState(_s.Processing);
                } else {
                    _host.SetState(_s.RequiredOnStarting);
                }
            });
            return;
        }
        // Other devices skip consent and go straight on, with RequiredOnStarting still owed if the
        // required-on-start work is not done.
        _host.PostAfter(0, [this] {
            _host.SetState(_host.RequiredOnStartDone() ? _s.Processing : _s.RequiredOnStarting);
        });
        return;
    }

    const std::string error_text = error::ErrorToString(result);
    auto rerun_if_still = [this] {
        if (_host.IsCurrentState("ConnectingToIot")) _s.ConnectingToIot.OnEnter();
    };
    // As in GettingIotCreds, the first check in OnEnter drops this rerun if the state has changed.
    if (agent::IsNetworkError(result)) {
        _host.RequestToRunOnNetwork([this] { _s.ConnectingToIot.OnEnter(); });
    } else if (agent::IsRateLimitedError(result) || agent::IsSlowInternetError(result) || agent::IsBadRequestError(result)) {
        int64_t delay = kFourHours;
        _s.GettingIotCreds.GetNextDelay(delay);
        LOG_INFO << "ConnectingToIot rate-limited, backing off for: " << Utils::FormatDuration(delay)
                 << "  error: " << error_text;
        _host.PostAfter(delay, rerun_if_still);
    } else if (agent::IsProxyError(result) || agent::IsIotHttpError(result) || agent::IsAwsInternetConnectionError(result)) {
        int64_t delay = kFourHours;
        _host.GetLocalDelay(delay);
        LOG_INFO << "ConnectingToIot AWS Http error, backing off for: " << Utils::FormatDuration(delay)
                 << "  error: " << error_text << NoThreadCause(result);
        _host.PostAfter(delay, rerun_if_still);
    } else {
        // Any other failure treats the credentials as unusable and goes back to fetch new ones
        // after the delay.
        int64_t delay = kFourHours;
        _s.GettingIotCreds.GetNextDelay(delay);
        LOG_INFO << "ConnectingToIot failed, update credentials in: " << Utils::FormatDuration(delay)
                 << "  error: " << error_text << NoThreadCause(result);
        _host.PostAfter(delay, [this] {
            // Whatever the state by then: the next credentials fetch must make a new IoT device.
            _reset_iot_device = true;
            if (_host.IsCurrentState("ConnectingToIot")) _host.SetState(_s.GettingIotCreds);
        });
    }
}

// ---- UpdatingConsent ----

void ConnectedRoad::UpdatingConsentEnter() {
    LOG_INFO << "UpdatingConsent.OnEnter";
    if (!_host.IsCurrentState("UpdatingConsent")) {
        LOG_INFO << "UpdatingConsent.OnEnter state switched, exiting.";
        return;
    }
    // A stop before the download means no work and no retry.
    if (_host.IsStopping()) return;
    const auto consent = _host.ConsentBridge();
    // Only the download belongs here; a consent valid by now needs none.
    if (consent && !consent->IsConsentValid()) consent->Process();
    // A stop ended the download: nothing to retry.
    if (_host.IsStopping()) return;
    if (consent && consent->IsConsentValid()) {
        LOG_INFO << "Updating Consent successful";
        ScheduleConsentUploadCheck();
        _host.SetState(_host.RequiredOnStartDone() ? _s.Processing : _s.RequiredOnStarting);
    } else {
        LOG_ERROR << "Invalid Consent";
        // Starting from 0, failures wait 15,000, 30,000, 45,000, then 60,000 ms each time after;
        // once raised, the delay keeps its value after a later success.
        _consent_retry_delay_ms = std::min(kConsentCeilingMs, _consent_retry_delay_ms + kConsentStepMs);
        LOG_DEBUG << "Queuing UpdatingConsent.OnEnter to " << _consent_retry_delay_ms;
        // Converts milliseconds to PostAfter ticks: 15,000 ms × 10'000 = 150,000,000 ticks, which
        // is 15 s.
        _host.PostAfter(_consent_retry_delay_ms * 10'000, [this] {
            LOG_INFO << "Retrying Consent...";
            _s.UpdatingConsent.OnEnter();
        });
    }
    LOG_INFO << "UpdatingConsent.OnEnter exiting.";
}

// The flag allows only one pending check, so callers on several paths cannot stack duplicate
// chains.
void ConnectedRoad::ScheduleConsentUploadCheck() {
    const auto consent = _host.ConsentBridge();
    if (!consent || _consent_upload_check_scheduled) return;
    _consent_upload_check_scheduled = true;
    // Just past the module's interval, so its own test finds the interval over.
    const int64_t delay = int64_t{consent->UploadIntervalMinutes()} * 60 * 10'000'000 + 1;
    _host.PostAfter(delay, [this] { ConsentUploadCheck(); });
}

void ConnectedRoad::ConsentUploadCheck() {
    // Cleared first, so the reschedule at the end is not refused by the guard.
    _consent_upload_check_scheduled = false;
    const auto consent = _host.ConsentBridge();
    if (_host.IsStopping() || !consent) return;
    // Off the worker: a silent consent service must not hold the scheduled work behind it.
    if ((_host.IsCurrentState("Processing") || _host.IsCurrentState("RequiredOnStarting")) &&
        consent->IsConsentValid()) {
        consent->StartUploadCheck();
    }
    // The chain re-arms even when this round skipped the upload check; it stops only on a stop or
    // when the bridge is gone.
    ScheduleConsentUploadCheck();
}

// ---- RequiredOnStarting ----

void ConnectedRoad::RequiredOnStartingEnter() {
    LOG_INFO << "RequiredOnStarting.OnEnter";
    if (!_host.IsCurrentState("RequiredOnStarting")) {
        LOG_INFO << "RequiredOnStarting.OnEnter state switched, exiting.";
        return;
    }
    // Another path may already have finished the work, so the state passes straight on to
    // Processing.
    if (_host.RequiredOnStartDone()) {
        LOG_INFO << "RequiredOnStarting.OnEnter: Required on start already successful, moving to Processing";
        _host.SetState(_s.Processing);
        return;
    }
    const auto conn = _host.Connectivity();
    // Remote jobs start here only for this device kind; RemoteJobsStarted is shared with
    // Processing, so they start once across both states.
    if (conn && conn->isCorvaneDevice && !_host.RemoteJobsStarted()) {
        _host.PostAfter(0, [this] {
            if (_host.IsCurrentState("RequiredOnStarting")) _s.RemoteJobsProcessing.Perform();
        });
        _host.MarkRemoteJobsStarted();
    }

    // Collected data is deleted unless the configuration says false; a value of another type is
    // a configuration error that keeps the deletion.
    const bool delete_data = _host.ConfigBool("delete_data_on_start", true);
    if (delete_data) {
        LOG_INFO << "Deleting data on start";
        const auto folder = _host.TelemetryDataFolder();
        // At most two attempts: a failed removal kills the executor and retries at once, or pauses
        // first if the kill fails; after two failures start-up goes on with the data left in
        // place.
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (_host.RemoveTelemetryData(folder)) break;
            LOG_ERROR << "Failed to delete Telemetry data";
            if (_host.KillPluginExecutor()) continue;
            LOG_ERROR << "Failed to kill the process " << kExecutorImage;
            PauseOneSecond();
        }
    } else {
        LOG_INFO << "Keeping the telemetry data on start (\"delete_data_on_start\" is false)";
    }

    // The collectors event is sent whether or not deletion worked or was configured.
    _host.SendEventToModules(kRunRequiredCollectors, 0, nullptr, 0);
    LOG_INFO << "RequiredOnStarting.OnEnter exiting.";
}

// ---- Processing ----

void ConnectedRoad::ProcessingEnter() {
    LOG_INFO << "Processing.OnEnter";
    LOG_INFO << "Processing is triggering TelemetryEventType::ResendCollectedData";
    // Sent on every entry into Processing, including re-entries after a reconnect.
    _host.SendEventToModules(kResendCollectedData, 0, nullptr, 0);
    if (!_host.RemoteJobsStarted()) {
        _host.PostAfter(0, [this] {
            if (_host.IsCurrentState("Processing")) _s.RemoteJobsProcessing.Perform();
        });
        _host.MarkRemoteJobsStarted();
    }
    // Scheduled once per ConnectedRoad; the posted work runs PerformanceMeasure only if the
    // machine is in Processing at that time.
    if (!_performance_measure_scheduled) {
        int64_t delay = kThirtyDays;
        _s.PerformanceMeasure.GetNextDelay(delay);
        LOG_INFO << "PerformanceMeasure enqued and will run in " << Utils::FormatDuration(delay);
        _host.PostAfter(delay, [this] {
            if (_host.IsCurrentState("Processing")) _s.PerformanceMeasure.Perform();
        });
        _performance_measure_scheduled = true;
    }
    // What the start took is not needed while the agent waits for its work.
    platform::GiveBackFreeMemory();
    LOG_INFO << "Processing.OnEnter exiting.";
}

}  // namespace zelko::plenar::agent
