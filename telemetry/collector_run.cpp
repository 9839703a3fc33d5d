// A collector run: its input read from the event, the plug-in found and called (holding the
// collector's seat through the run gate), and its answer handed to the publishing steps; the plug-in's
// state asked and its stop.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "foundation/error_conversion.h"
#include "foundation/json_text.h"
#include "foundation/logging.h"
#include "foundation/utils.h"
#include "platform/clock.h"
#include "platform/memory.h"
#include "telemetry/collector.h"
#include "telemetry/collector_steps.h"

namespace zelko::plenar::agent {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using shared::error::Error;
using shared::plugin::PluginDescriptionResult;
using collector_steps::CollectorError;
using collector_steps::kRequiredCollectorsEvent;

// Required-collector runs treat their failures as errors; other runs as warnings.
logging::Severity On220(uint32_t control) {
    // The value of kRequiredCollectorsEvent marks required-collector runs; any other control gives
    // warning.
    return control == kRequiredCollectorsEvent ? logging::error : logging::warning;
}
// A run's hold on its collector's seat and on the start hook, given back however the run leaves the
// plug-in call, a throw included: the seat first, then the finish hook, unless a halt took the run
// meanwhile (its owner may be gone, so nothing is called back).
class PluginCall {
  public:
    // The gate is shared-owned so it outlives the call, but finish is held by reference and must
    // outlive this object; here it is the collector's onPluginFinish.
    PluginCall(std::shared_ptr<PluginRunGate> gate, const Collector& collector,
               const std::function<void()>& finish)
        : gate_(std::move(gate)), collector_(collector), finish_(finish) {}
    // False when the run must not start.
    bool Enter() {
        // Without a gate every run is seated.
        seated_ = !gate_ || gate_->Enter(collector_);
        return seated_;
    }
    // A start hook that fails half-way is undone by the finish hook as a finished run is.
    void Start(const std::function<void()>& start) {
        // Set before the hook runs, so a start hook that throws is still followed by the finish
        // hook in the destructor.
        started_ = true;
        if (start) start();
    }
    // Frees the seat; false when the run was taken meanwhile.
    bool Leave(bool answered = false) {
        // The exchange makes Leave act once: after an explicit Leave, the destructor's call only
        // returns the stored outcome. A gate answering false marks the run as taken.
        if (std::exchange(seated_, false) && gate_ && !gate_->Leave(collector_, answered)) taken_ = true;
        return !taken_;
    }
    ~PluginCall() {
        try {
            Leave();
        } catch (...) {
            LOG_ERROR << "Collector " << collector_.name << " could not free its seat";
        }
        // Nothing is called back when the run was taken, never started or has no finish hook.
        if (taken_ || !started_ || !finish_) return;
        try {
            finish_();
        } catch (...) {
            LOG_ERROR << "Plug-in finish callback failed: "
                      << error::ErrorToString(error::ErrorFromException(std::current_exception(), ""));
        }
    }
    PluginCall(const PluginCall&) = delete;
    PluginCall& operator=(const PluginCall&) = delete;

  private:
    const std::shared_ptr<PluginRunGate> gate_;
    const Collector& collector_;
    const std::function<void()>& finish_;
    bool seated_ = false;
    bool started_ = false;
    bool taken_ = false;
};
// An upload element's "data" is carried as its text: a large one would cost many times its size
// as a document, and it is passed on as text anyway.
bool IsUploadData(const json_text::MemberPath& path) {
    // Matches paths of the shape ["upload", <index or key>, "data"], as for upload[0].data.
    return path.size() == 3 && path[0] == "upload" && path[2] == "data";
}

// A run whose texts or buffers reached this size gives its memory back when it ends.
constexpr size_t kLargeRunBytes = size_t{1} << 20;

// Working buffers a large run grew go back to their first size.
bool ShrinkLarge(std::vector<char>& buffer, size_t size) {
    if (buffer.size() < kLargeRunBytes) return false;
    // Swapping with a fresh vector gives up the capacity, which a resize would keep.
    std::vector<char>(size, '\0').swap(buffer);
    return true;
}
}  // namespace

std::string Collector::FoundVersion() const {
    std::lock_guard lock(foundVersionLock);
    return foundVersion;
}

std::string Collector::RunName() const {
    // A configured collector's name is returned without the lock, as runs do not write it.
    if (!isCustom) return name;
    std::lock_guard lock(foundVersionLock);
    return foundName;
}

void Collector::SetFound(const std::string& plugin, const std::string& found) {
    std::lock_guard lock(foundVersionLock);
    foundName = plugin;
    foundVersion = found;
}
bool Collector::IsLoaded() {
    PluginDescriptionResult result;
    // Asked by the configured version range, so the answer may describe another version than the
    // one of the last run.
    if (Error error = pluginManager->GetPluginDescription(name.c_str(), version.c_str(), result, nullptr)) {
        LOG_ERROR << "GetPluginDescription failed for IsLoaded: plugin " << name << " version "
                  << FoundVersion() << " failed: " << error::ErrorToString(error);
        return false;
    }
    LOG_DEBUG << "GetPluginDescription : plugin " << name << " version " << result.version;
    return result.isLoaded;
}

bool Collector::IsHangingMoreThan(int32_t minutes) {
    // Asked at every entry the module takes: said at debug only.
    LOG_DEBUG << "IsHangingMoreThan started.";
    // An empty name leaves the plug-in manager unasked.
    if (name.empty()) {
        LOG_DEBUG << "IsHangingMoreThan Custom plugin name is undefined, exiting with no hanging plugin.";
        return false;
    }
    const std::string found = FoundVersion();
    // No plug-in version yet: the run has not reached its plug-in, so nothing can hang.
    if (found.empty()) {
        LOG_DEBUG << "IsHangingMoreThan plugin " << name << " has not started a run yet.";
        return false;
    }
    LOG_DEBUG << "IsHangingMoreThan GetPluginDescription from " << name << " version " << found;
    PluginDescriptionResult result;
    // Asked by the exact version of the last run, not by the range.
    if (Error error = pluginManager->GetPluginDescription(name.c_str(), found.c_str(), result, nullptr)) {
        LOG_WARNING << "Illegal state: GetPluginDescription failed for IsHangingMoreThan: plugin " << name
                    << " version " << found << " failed: " << error::ErrorToString(error);
        return false;
    }
    if (result.notFound) {
        LOG_WARNING << "Illegal state: GetPluginDescription no plugin found, for IsHangingMoreThan: plugin "
                    << name << " version " << found;
        return false;
    }
    if (!result.isLoaded) {
        LOG_WARNING
            << "Illegal state: GetPluginDescription no valid signature, for IsHangingMoreThan: plugin "
            << name << " version " << found;
        return false;
    }
    bool hanging = false;
    // Only a plug-in in the running state can hang.
    if (result.state == shared::plugin::kPluginRunning) {
        std::tm start = ParseTime(result.startTime);
        // The start time is read as UTC. The run hangs when its start in ticks plus the allowance
        // for `minutes` is still earlier than now.
        const int64_t start_seconds = static_cast<int64_t>(::timegm(&start));
        hanging =
            start_seconds * platform::kTicksPerSecond + int64_t{minutes} * 600'000'000 < platform::NowTicks();
    }
    if (hanging) {
        LOG_INFO << "IsHangingMoreThan plugin " << name << " version " << found << " is hanging.";
    } else {
        LOG_DEBUG << "IsHangingMoreThan plugin " << name << " version " << found << " is OK.";
    }
    return hanging;
}

void Collector::Stop(int64_t timeout, bool quiet) noexcept {
    std::string found;
    std::string plugin;
    try {
        // The custom collector ends the plug-in its last event named.
        plugin = RunName();
        found = FoundVersion();
        // Nothing has run yet, or the custom collector has no plug-in named, so there is nothing
        // to stop.
        if (plugin.empty() || found.empty()) {
            if (!quiet) {
                LOG_DEBUG << "Collector::Stop custom collector is undefined.";
            }
            return;
        }
        shared::plugin::PluginTerminationState state;
        if (Error error = pluginManager->StopPlugin(plugin.c_str(), found.c_str(), timeout, state)) {
            LOG_ERROR << "StopPlugin plugin " << plugin << " version " << found
                      << " failed with error: " << error::ErrorToString(error);
        } else {
            LOG_INFO << "TerminatePlugin plugin " << plugin << " version " << found << " succeeded";
        }
    } catch (const std::exception& e) {
        // Logging is itself wrapped, so nothing escapes the noexcept function.
        try {
            LOG_ERROR << "name " << plugin << " version " << found << " error "
                      << error::ErrorToString(error::ErrorFromStdException(e, ""));
        } catch (...) {
        }
    } catch (...) {
        try {
            LOG_ERROR << "plugin " << plugin << " version " << found << " error "
                      << error::ErrorToString(error::ErrorFromException(std::current_exception(), ""));
        } catch (...) {
        }
    }
}
void Collector::ProcessingLoopFunc() {
    // The buffers live across the runs of this thread and are reused by each run.
    std::vector<char> filterBuffer(static_cast<size_t>(bufferSize), '\0');
    std::vector<char> envelopeBuffer(static_cast<size_t>(bufferSize), '\0');
    std::string pluginName, versionRange;
    while (true) {
        const TelemetryEvent item = queue.Pop();
        const Error error = ProcessInternal(item, filterBuffer, envelopeBuffer, pluginName, versionRange);
        // A stop item goes through ProcessInternal, which returns at once, and then ends the loop.
        if (item.IsStop) break;
        if (error) {
            LOG_ERROR << "ProcessingLoopFunc run failed for collector " << pluginName << " " << versionRange
                      << ": " << error::ErrorToString(error);
        }
        // At least one byte, so a zero or negative bufferSize still gives a valid buffer.
        const size_t size = static_cast<size_t>(std::max(bufferSize, 1));
        // Both buffers are shrunk, whichever was large.
        const bool filterShrunk = ShrinkLarge(filterBuffer, size);
        const bool shrunk = ShrinkLarge(envelopeBuffer, size) || filterShrunk;
        // When a buffer was shrunk, largeRun is not exchanged and stays set, so the next run's end
        // gives memory back as well.
        if (shrunk || largeRun.exchange(false)) platform::GiveBackFreeMemory();
    }
    LOG_DEBUG << "ProcessingLoopFunc exiting for collector  " << pluginName << " " << versionRange;
}

Collector::Error Collector::Process(const TelemetryEvent& event) {
    std::vector<char> filterBuffer(static_cast<size_t>(bufferSize), '\0');
    std::vector<char> envelopeBuffer(static_cast<size_t>(bufferSize), '\0');
    std::string pluginName, versionRange;
    // Runs over buffers that live only for this call, so a large run's buffers are freed here
    // rather than shrunk.
    Error error = ProcessInternal(event, filterBuffer, envelopeBuffer, pluginName, versionRange);
    const bool grown = filterBuffer.size() >= kLargeRunBytes || envelopeBuffer.size() >= kLargeRunBytes;
    filterBuffer = {};
    envelopeBuffer = {};
    if (grown || largeRun.exchange(false)) platform::GiveBackFreeMemory();
    return error;
}
Collector::Error Collector::ProcessInternal(const TelemetryEvent& event, std::vector<char>& filterBuffer,
                                            std::vector<char>& envelopeBuffer, std::string& pluginName,
                                            std::string& versionRange) {
    // Reset at the start of each run, so LastRunUnkept speaks of this run only.
    unkept = false;
    if (event.IsStop) {
        LOG_DEBUG << "ProcessInternal event.IsStop";
        return {};
    }
    // The rules of required-collector runs follow the queued event; messages name the event the
    // plug-in sees (for the custom collector, the payload's).
    const uint32_t eventControl = event.SysEvent.dwControl;
    // Starts as the queued event's control; ReadRunInput replaces it with the payload's for the
    // custom collector.
    uint32_t control = eventControl;
    // The input goes once the plug-in has run; the event's own bytes stay with the event.
    std::string input;
    // Called outside the try below, because ReadRunInput catches its own throws.
    if (Error error = ReadRunInput(event, pluginName, versionRange, control, input)) return error;

    const auto severity = On220(eventControl);
    try {
        PluginDescriptionResult description;
        if (Error error =
                FindRunnablePlugin(pluginName, versionRange, eventControl, std::to_string(control), description)) {
            return error;
        }
        const std::string& found = description.version;
        const std::string named = " for plugin " + pluginName + " version " + found;
        if (Error error = CheckUploadAllowed(eventControl, named)) return error;
        // Read after CheckUploadAllowed, which has already ended a run without a connectivity
        // module.
        const bool mocked = connectivity->mocked;

        std::string output_text;
        if (input.size() >= kLargeRunBytes) largeRun = true;
        // Set before the plug-in is called, so Stop and IsHangingMoreThan on other threads can
        // find this version while the run is inside it.
        SetFound(description.name, found);
        LOG_INFO << "ExecutePlugin starts for plugin " << description.name << " version " << found;
        LOG_DEBUG << "Input propagated to Plugin Executor is: " << input;
        if (Error error = ExecuteRunPlugin(description, pluginName, eventControl, input, output_text)) return error;
        // The input is freed as soon as the plug-in has returned, before the output is parsed.
        input = std::string();
        if (output_text.size() >= kLargeRunBytes) largeRun = true;
        // In mock mode the plug-in still runs, but its output is only logged and the run returns
        // MockedUpload.
        if (mocked) {
            Error failure = CollectorError(
                CollectorErrorEnum::MockedUpload,
                "ExecutePlugin Mock mode, no data uploaded" + named + "\nPlugin output: " + output_text);
            LOG(severity) << failure.what();
            return failure;
        }

        LOG_VERBOSE << "ExecutePlugin output: " << output_text;
        // Example: plug-in "p" at version "1.2" gives "p_ver_1.2". A formatting throw is caught
        // below as RunFailed.
        const std::string plugin_id = FormatString("%s_ver_%s", description.name, found);
        std::vector<std::string> dataTexts;
        // Each upload element's "data" is kept as text in dataTexts and marked in the document by
        // its index, for SendElement and SaveElement to use.
        json output = json_text::ParseKeepingTexts(output_text, IsUploadData, dataTexts);
        output_text = std::string();
        if (HasPluginError(output)) AddErrorUpload(output, plugin_id);

        // The run refers to locals of this call; it is only used during SendUpload below.
        const UploadRun run{event,
                            eventControl,
                            pluginName,
                            found,
                            filterBuffer,
                            envelopeBuffer,
                            "ExecutePlugin plugin " + pluginName + " version " + found,
                            " for element plugin " + pluginName + " version " + found,
                            dataTexts};
        return SendUpload(run, output);
    } catch (const std::exception& e) {
        Error failure = CollectorError(CollectorErrorEnum::RunFailed,
                                       "Collector ProcessInternal Exception: " +
                                           error::ErrorToString(error::ErrorFromStdException(e, "")));
        LOG_ERROR << failure.what();
        return failure;
    } catch (...) {
        Error failure =
            CollectorError(CollectorErrorEnum::RunFailed,
                           "Collector ProcessInternal Exception: " +
                               error::ErrorToString(error::ErrorFromException(std::current_exception(), "")));
        LOG_ERROR << failure.what();
        return failure;
    }
}

Collector::Error Collector::ReadRunInput(const TelemetryEvent& event, std::string& pluginName,
                                         std::string& versionRange, uint32_t& control, std::string& input) {
    try {
        // A configured collector keeps its own name and range and never fails here.
        if (!isCustom) {
            pluginName = name;
            versionRange = version;
            // Written as text: the event's bytes are not copied into a document to be dumped.
            input = "{\"configuration\":";
            input += configuration.dump();
            input += ",\"event\":";
            AppendEventJsonText(input, event.SysEvent);
            input += '}';
            return {};
        }
        pluginName = "__custom_default__";
        versionRange = ">=1.0.0";
        // Example: "p_ver_>=2.0" gives name "p" and range ">=2.0", while "p" alone keeps the
        // default range.
        const auto pieces = Utils::Split(Utils::Trim(event.Plugin), "_ver_");
        if (!pieces.empty()) pluginName = pieces[0];
        if (pieces.size() > 1) versionRange = pieces[1];
        std::error_code ec;
        // The error_code overload does not throw; a failure to check counts as a missing file.
        if (!fs::exists(event.Payload, ec)) {
            Error error = CollectorError(CollectorErrorEnum::RunFailed,
                                         "Payload file doesn't not exist '" + event.Payload + "'");
            LOG_ERROR << error.what();
            return error;
        }
        try {
            json payload = Utils::LoadJsonFile(event.Payload);
            // at() raises when "dwControl" or "dwEventType" is missing, which is caught below.
            const json& payload_control = payload.at("dwControl");
            if (!payload_control.is_number() || !payload.at("dwEventType").is_number())
                throw std::invalid_argument("'dwControl' and 'dwEventType' must be numbers");
            // A control code is a whole number that fits 32 bits; any other number cannot be cast.
            if (!payload_control.is_number_integer() || payload_control.get<int64_t>() < 0 ||
                payload_control.get<int64_t>() > int64_t{UINT32_MAX})
                throw std::invalid_argument("'dwControl' must be a whole number from 0 to 4294967295");
            control = static_cast<uint32_t>(payload_control.get<int64_t>());
            // The payload keeps its own "configuration" as well, so it reaches the plug-in both
            // inside the event and beside it.
            json configurationPart = payload.contains("configuration") ? payload["configuration"] : json::object();
            // The payload's "time" is replaced by the queued event's time.
            payload["time"] = event.SysEvent.time;
            input = json{{"event", std::move(payload)}, {"configuration", std::move(configurationPart)}}.dump();
        } catch (const std::exception& e) {
            Error error = CollectorError(CollectorErrorEnum::RunFailed,
                                         "Custom Collector failed to parse using defaults '" + event.Plugin + "' " +
                                             error::ErrorToString(error::ErrorFromStdException(e, "")));
            LOG_ERROR << error.what();
            return error;
        }
    } catch (...) {
        Error error =
            CollectorError(CollectorErrorEnum::RunFailed,
                           "Collector ProcessInternal Exception: " +
                               error::ErrorToString(error::ErrorFromException(std::current_exception(), "")));
        LOG_ERROR << error.what();
        return error;
    }
    return {};
}

Collector::Error Collector::FindRunnablePlugin(const std::string& pluginName, const std::string& versionRange,
                                               uint32_t eventControl, const std::string& controlText,
                                               PluginDescriptionResult& description) {
    // Lookup failures are logged at the run's severity. An unloaded plug-in is always an error and
    // an invalid signature is always a warning, whatever the run.
    const auto severity = On220(eventControl);
    if (Error error = pluginManager->GetPluginDescription(pluginName.c_str(), versionRange.c_str(), description,
                                                          nullptr)) {
        Error result = CollectorError(CollectorErrorEnum::PluginNotFound,
                                      "GetPluginDescription failed for msg " + controlText + " plugin " + pluginName +
                                          " version_range " + versionRange +
                                          " failed: " + error::ErrorToString(error));
        LOG(severity) << result.what();
        return result;
    }
    if (description.notFound) {
        Error result = CollectorError(CollectorErrorEnum::PluginNotFound,
                                      "GetPluginDescription no plugin found, for msg " + controlText + " plugin " +
                                          pluginName + " version_range " + versionRange);
        LOG(severity) << result.what();
        return result;
    }
    const std::string invalid = "GetPluginDescription plugin signeture is not valid, for msg " + controlText +
                                " plugin " + pluginName + " version_range " + versionRange;
    // A plug-in that is not loaded gives PluginNotLoaded, and one with an invalid signature gives
    // RunFailed; both share the same message.
    if (!description.isLoaded) {
        LOG_ERROR << invalid;
        return CollectorError(CollectorErrorEnum::PluginNotLoaded, invalid);
    }
    if (!description.isSignatureValid) {
        LOG_WARNING << invalid;
        return CollectorError(CollectorErrorEnum::RunFailed, invalid);
    }
    return {};
}

Collector::Error Collector::CheckUploadAllowed(uint32_t eventControl, const std::string& named) {
    if (!connectivity) {
        Error result = CollectorError(CollectorErrorEnum::NoConnectivity,
                                      " _conn_module is not initialized correctly, no data uploaded" + named);
        LOG_ERROR << result.what();
        return result;
    }
    // Mock mode skips the consent and enrollment checks.
    if (connectivity->mocked) return {};
    // Corvane devices are not asked for consent.
    if (!connectivity->isCorvaneDevice && !connectivity->IsValidConsent()) {
        Error result =
            CollectorError(CollectorErrorEnum::NoConsent, "No valid consent was provided, no data uploaded" + named);
        LOG_ERROR << result.what();
        return result;
    }
    // Only required-collector runs need enrollment here; other runs meet it when they upload to
    // the object store.
    if (eventControl == kRequiredCollectorsEvent && !connectivity->IsCredentialsReady()) {
        Error result =
            CollectorError(CollectorErrorEnum::NoValidEnrollment, "No valid enrollment, no data uploaded" + named);
        LOG_ERROR << result.what();
        return result;
    }
    return {};
}

Collector::Error Collector::ExecuteRunPlugin(const PluginDescriptionResult& description,
                                             const std::string& pluginName, uint32_t eventControl,
                                             const std::string& input, std::string& output) {
    const auto severity = On220(eventControl);
    const std::string& found = description.version;
    // Held for the call: a gate whose owner is gone still answers.
    PluginCall call(std::atomic_load(&runGate), *this, onPluginFinish);
    // Enter may wait for an earlier run of this collector that is still inside its plug-in.
    if (!call.Enter()) return CollectorError(CollectorErrorEnum::RunFailed, "Collector is done.");
    call.Start(onPluginStart);
    const char* input_text = input.c_str();
    const auto result = pluginManager->ExecutePlugin(description.name.c_str(), found.c_str(), input_text,
                                                     shared::plugin::PluginExecutionPolicy{}, nullptr, nullptr);
    // A run that was taken while inside the plug-in drops its output, reports nothing else and
    // calls no finish hook.
    if (!call.Leave(!result.GetError() && result.GetOutputSize() > 1))
        return CollectorError(CollectorErrorEnum::RunFailed, "Collector is done.");
    if (Error error = result.GetError()) {
        Error failure = CollectorError(CollectorErrorEnum::ExecutionFailed,
                                       "ExecutePlugin plugin " + pluginName + " failed: " + error::ErrorToString(error));
        LOG(severity) << failure.what();
        return failure;
    }
    // An output of at most one byte counts as none.
    if (result.GetOutputSize() <= 1) {
        Error failure = CollectorError(CollectorErrorEnum::NoOutput,
                                       "ExecutePlugin msg plugin " + pluginName + " version " + found + " no output");
        LOG(severity) << failure.what();
        return failure;
    }
    output = result.GetOutput();
    return {};
}
}  // namespace zelko::plenar::agent
