#include "telemetry/collector.h"

#include <cstdint>
#include <cstdio>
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
#include "telemetry/publish_window.h"
#include "telemetry/resend_record.h"

namespace zelko::plenar::agent {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using shared::error::Error;
using shared::error::ErrorCategory;
using shared::plugin::PluginDescriptionResult;

constexpr uint32_t kRequiredCollectorsEvent = 220;
constexpr uint32_t kEventLogQueryEvent = 245;
constexpr int64_t kErrorWindowSeconds = 86'400;
constexpr const char* kErrorUploadGun =
    "com.zelko.cdm.domain.telemetry.type.eventDetail.category.pcTavrinAgentErrorEvent.version.1";
constexpr const char* kNoRemoteConsentType =
    "enum zelko::shared::valve::ValveFilterError::ValveFilterErrorType";

Error CollectorError(CollectorErrorEnum code, const std::string& message) {
    return MakeCollectorError(code, message);
}

// A publish beside those of other runs of a walk: the run goes on at once, and a failure keeps the
// element for resend once it is known, as the run would have. One that the halt came before or cut
// leaves it to the run's record, when it has one, for the next start.
void PublishBeside(PublishWindow& window, const std::shared_ptr<ConnectivityModule>& connectivity,
                   const std::shared_ptr<crypto::Cryptography>& cryptography, const std::string& topic,
                   const std::string& envelope, json record, const std::string& name,
                   const std::string& version, bool recorded, std::shared_ptr<SyncGroup> group) {
    window.Send([connectivity, topic, envelope] { return connectivity->PubByHttp(topic, envelope); },
                [outcome = window.CurrentRun(), cryptography, record = std::move(record), name, version,
                 recorded, group = std::move(group)](const shared::iot::IoTResult& result, bool halted) {
                    if ((result.httpCode == 0 || result.httpCode == 200) && !result.error) return;
                    if (halted && recorded && outcome) {
                        outcome->unsent = true;
                        return;
                    }
                    const Error failure = CollectorError(
                        CollectorErrorEnum::PublishFailed,
                        json{{"http_code", result.httpCode},
                             {"iot_code", result.iotCode},
                             {"error", error::ErrorToString(result.error)}}
                            .dump());
                    LOG_VERBOSE << "Saving data for Resend.";
                    const bool kept = Collector::SaveForResend(record, name, version, cryptography, group);
                    if (!outcome) return;
                    outcome->failure = failure;
                    if (!kept) outcome->unkept = true;
                });
}

// Required-collector runs treat their failures as errors; other runs as warnings.
logging::Severity On220(uint32_t control) {
    return control == kRequiredCollectorsEvent ? logging::error : logging::warning;
}

// A member the configured constructor cannot do without. A non-object entry gets the JSON
// library's type error, as indexing it does.
const json& Member(const json& entry, const char* key, const std::string& name) {
    if (!entry.is_object()) return entry[key];
    auto found = entry.find(key);
    if (found == entry.end()) {
        throw std::logic_error(std::string("Wrong Telemetry.cfg format, no '") + key + "', collector " +
                               name + "\n");
    }
    return *found;
}

// A run's hold on its collector's seat and on the start hook, given back however the run leaves the
// plug-in call, a throw included: the seat first, then the finish hook, unless a halt took the run
// meanwhile (its owner may be gone, so nothing is called back).
class PluginCall {
  public:
    PluginCall(std::shared_ptr<PluginRunGate> gate, const Collector& collector,
               const std::function<void()>& finish)
        : gate_(std::move(gate)), collector_(collector), finish_(finish) {}
    // False when the run must not start.
    bool Enter() {
        seated_ = !gate_ || gate_->Enter(collector_);
        return seated_;
    }
    // A start hook that fails half-way is undone by the finish hook as a finished run is.
    void Start(const std::function<void()>& start) {
        started_ = true;
        if (start) start();
    }
    // Frees the seat; false when the run was taken meanwhile.
    bool Leave(bool answered = false) {
        if (std::exchange(seated_, false) && gate_ && !gate_->Leave(collector_, answered)) taken_ = true;
        return !taken_;
    }
    ~PluginCall() {
        try {
            Leave();
        } catch (...) {
            LOG_ERROR << "Collector " << collector_.name << " could not free its seat";
        }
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

std::string BufferText(const std::vector<char>& buffer) {
    return std::string(buffer.data(), strnlen(buffer.data(), buffer.size()));
}

// An upload element's "data" is carried as its text: a large one would cost many times its size
// as a document, and it is passed on as text anyway.
bool IsUploadData(const json_text::MemberPath& path) {
    return path.size() == 3 && path[0] == "upload" && path[2] == "data";
}

// A run whose texts or buffers reached this size gives its memory back when it ends.
constexpr size_t kLargeRunBytes = size_t{1} << 20;

// Working buffers a large run grew go back to their first size.
bool ShrinkLarge(std::vector<char>& buffer, size_t size) {
    if (buffer.size() < kLargeRunBytes) return false;
    std::vector<char>(size, '\0').swap(buffer);
    return true;
}

}  // namespace

std::string FormatString(const char* format, const std::string& first, const std::string& second) {
    const int length = std::snprintf(nullptr, 0, format, first.c_str(), second.c_str());
    if (length < 0 || length > 0x7FFFFFFE) throw std::runtime_error("Error during formatting.");
    std::string text(static_cast<size_t>(length) + 1, '\0');
    std::snprintf(text.data(), text.size(), format, first.c_str(), second.c_str());
    text.resize(static_cast<size_t>(length));
    return text;
}

bool HasPluginError(const json& output) {
    if (!output.is_object()) return false;
    auto error = output.find("error");
    if (error == output.end() || !error->is_object()) return false;
    auto category = error->find("category");
    return category != error->end() && category->is_string() && category->get<std::string>() != "EC_NoError";
}

json BuildErrorUpload(const json& error, const std::string& pluginId) {
    const json& code = error.at("code");
    if (!code.is_number()) throw std::invalid_argument("the plug-in error's code is not a number");
    char code_text[32];
    std::snprintf(code_text, sizeof code_text, "%lld", static_cast<long long>(code.get<int64_t>()));

    ErrorCategory category = ErrorCategory::EC_Unknown;
    Error::FromString(error.at("category").get<std::string>(), category);

    json data;
    data["version"] = "1.0.0";
    data["errorCode"] = code_text;
    data["errorCategory"] = static_cast<int32_t>(category);
    data["errorType"] = "int";
    if (auto what = error.find("what"); what != error.end()) data["errorDescription"] = *what;
    auto origin = error.find("origin");
    if (!pluginId.empty() || origin != error.end()) {
        std::string text = pluginId.empty() ? "" : pluginId + "::";
        if (origin != error.end()) text += origin->is_string() ? origin->get<std::string>() : origin->dump();
        data["errorOrigin"] = text;
    }
    return {{"gun", kErrorUploadGun}, {"data", std::move(data)}};
}

Collector::Collector(std::shared_ptr<ConnectivityModule> connectivity,
                     std::shared_ptr<shared::plugin::IPluginManager> pluginManager, Callback onPluginStart,
                     Callback onPluginFinish, std::shared_ptr<crypto::Cryptography> cryptography, bool byHttp)
    : runsInParallel(true),
      byHttp(byHttp),
      isCustom(true),
      pluginManager(std::move(pluginManager)),
      cryptography(std::move(cryptography)),
      connectivity(std::move(connectivity)),
      onPluginStart(std::move(onPluginStart)),
      onPluginFinish(std::move(onPluginFinish)) {
    if (!this->pluginManager) throw std::invalid_argument("pluginManager is null");
    StartThread();
}

Collector::Collector(const json& entry, std::shared_ptr<ConnectivityModule> connectivity,
                     std::shared_ptr<shared::plugin::IPluginManager> pluginManager, Callback onPluginStart,
                     Callback onPluginFinish, std::shared_ptr<crypto::Cryptography> cryptography, bool byHttp)
    : byHttp(byHttp),
      pluginManager(std::move(pluginManager)),
      cryptography(std::move(cryptography)),
      connectivity(std::move(connectivity)),
      onPluginStart(std::move(onPluginStart)),
      onPluginFinish(std::move(onPluginFinish)) {
    if (!this->pluginManager) throw std::invalid_argument("pluginManager is null");
    name = Member(entry, "name", name).get<std::string>();
    configuration = Member(entry, "configuration", name);
    if (auto required = entry.find("requiredfeaturebytes"); required != entry.end()) {
        for (const auto& feature : *required) requiredFeatureBytes.push_back(feature.get<std::string>());
    }
    for (const auto& element : Member(entry, "events", name)) {
        try {
            const EventKey key = element.get<EventKey>();
            events.push_back(key);
            if (key.dwControl == kEventLogQueryEvent) LoadSummaryQuery(static_cast<int32_t>(key.dwEventType));
        } catch (...) {
            throw std::logic_error("Wrong Telemetry.cfg format for 'events', collector " + name + "\n");
        }
    }
    version = Member(entry, "version", name).get<std::string>();

    const json postpone_value = entry.value("postpone", json("All"));
    const std::string postpone_text = postpone_value.is_string() ? postpone_value.get<std::string>() : "";
    if (postpone_text == "All") {
        postpone = All;
    } else if (postpone_text == "First") {
        postpone = First;
    } else if (postpone_text == "Last") {
        postpone = Last;
    } else {
        throw std::logic_error("Wrong Telemetry.cfg format for 'postpone', collector " + name + "\n");
    }

    runsInParallel = entry.value("runs_in_parallel", false);
    if (runsInParallel) StartThread();
}

Collector::~Collector() {
    Stop(0, true);
    try {
        StopInternalQueue();
    } catch (...) {
        LOG_ERROR << "Collector " << name << " could not end its processing thread";
    }
}

void Collector::StartThread() {
    thread = std::thread([this] { ProcessingLoopFunc(); });
}

std::string Collector::FoundVersion() const {
    std::lock_guard lock(foundVersionLock);
    return foundVersion;
}

std::string Collector::RunName() const {
    if (!isCustom) return name;
    std::lock_guard lock(foundVersionLock);
    return foundName;
}

void Collector::SetFound(const std::string& plugin, const std::string& found) {
    std::lock_guard lock(foundVersionLock);
    foundName = plugin;
    foundVersion = found;
}

void Collector::LoadSummaryQuery(int32_t queryId) {
    const fs::path folder = Utils::GetExecutableDirectory();
    if (folder.empty()) throw std::logic_error("no executable path found");
    const json document = Utils::LoadWinEventsConfig(folder, "Configuration Files");
    if (queryId < 0) throw std::out_of_range("query id " + std::to_string(queryId));
    const json& query = document.at("queries_by_evnet_id").at(static_cast<size_t>(queryId));
    const std::string summary = query.value("on_summary", std::string());
    if (configuration.is_null()) configuration = json::object();
    configuration["summary_query"] = summary;
}

bool Collector::IsLoaded() {
    PluginDescriptionResult result;
    if (Error error = pluginManager->GetPluginDescription(name.c_str(), version.c_str(), result, nullptr)) {
        LOG_ERROR << "GetPluginDescription failed for IsLoaded: plugin " << name << " version "
                  << FoundVersion() << " failed: " << error::ErrorToString(error);
        return false;
    }
    LOG_DEBUG << "GetPluginDescription : plugin " << name << " version " << result.version;
    return result.isLoaded;
}

bool Collector::IsHangingMoreThan(int32_t minutes) {
    LOG_INFO << "IsHangingMoreThan started.";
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
    if (result.state == shared::plugin::kPluginRunning) {
        std::tm start = ParseTime(result.startTime);
        const int64_t start_seconds = static_cast<int64_t>(::timegm(&start));
        hanging =
            start_seconds * platform::kTicksPerSecond + int64_t{minutes} * 600'000'000 < platform::NowTicks();
    }
    LOG_INFO << "IsHangingMoreThan plugin " << name << " version " << found
             << (hanging ? " is hanging." : " is OK.");
    return hanging;
}

void Collector::Stop(int64_t timeout, bool quiet) noexcept {
    std::string found;
    std::string plugin;
    try {
        // The custom collector ends the plug-in its last event named.
        plugin = RunName();
        found = FoundVersion();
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

void Collector::StopInternalQueue() {
    if (!runsInParallel) return;
    LOG_DEBUG << "StopInternalQueue " << (isCustom ? std::string("custom collector ") : name + " " + version);
    queue.Clear();
    TelemetryEvent stop;
    stop.IsStop = true;
    queue.Push(stop);
    if (thread.joinable()) thread.join();
}

void Collector::ProcessingLoopFunc() {
    std::vector<char> filterBuffer(static_cast<size_t>(bufferSize), '\0');
    std::vector<char> envelopeBuffer(static_cast<size_t>(bufferSize), '\0');
    std::string pluginName, versionRange;
    while (true) {
        const TelemetryEvent item = queue.Pop();
        const Error error = ProcessInternal(item, filterBuffer, envelopeBuffer, pluginName, versionRange);
        if (item.IsStop) break;
        if (error) {
            LOG_ERROR << "ProcessingLoopFunc run failed for collector " << pluginName << " " << versionRange
                      << ": " << error::ErrorToString(error);
        }
        const size_t size = static_cast<size_t>(std::max(bufferSize, 1));
        const bool shrunk = ShrinkLarge(filterBuffer, size) | ShrinkLarge(envelopeBuffer, size);
        if (shrunk || largeRun.exchange(false)) platform::GiveBackFreeMemory();
    }
    LOG_DEBUG << "ProcessingLoopFunc exiting for collector  " << pluginName << " " << versionRange;
}

Collector::Error Collector::Process(const TelemetryEvent& event) {
    std::vector<char> filterBuffer(static_cast<size_t>(bufferSize), '\0');
    std::vector<char> envelopeBuffer(static_cast<size_t>(bufferSize), '\0');
    std::string pluginName, versionRange;
    Error error = ProcessInternal(event, filterBuffer, envelopeBuffer, pluginName, versionRange);
    const bool grown = filterBuffer.size() >= kLargeRunBytes || envelopeBuffer.size() >= kLargeRunBytes;
    filterBuffer = {};
    envelopeBuffer = {};
    if (grown || largeRun.exchange(false)) platform::GiveBackFreeMemory();
    return error;
}

void Collector::AddErrorUpload(json& output, const std::string& pluginId) {
    const int64_t now = platform::NowTicks();
    const int64_t seconds = (now - errorWindowStart) / platform::kTicksPerSecond;
    if (seconds > kErrorWindowSeconds) {
        LOG_VERBOSE << "Errors counter reset with diff: " << seconds;
        errorUploadCount = 0;
        errorWindowStart = now;
    }
    if (errorUploadCount < maxErrorUploads) {
        if (!output.contains("upload")) output["upload"] = json::array();
        output["upload"].push_back(BuildErrorUpload(output["error"], pluginId));
        ++errorUploadCount;
    } else {
        LOG_VERBOSE << "Skipping sending errors with 'number_of_errors': " << errorUploadCount;
    }
}

Collector::Error Collector::ProcessInternal(const TelemetryEvent& event, std::vector<char>& filterBuffer,
                                            std::vector<char>& envelopeBuffer, std::string& pluginName,
                                            std::string& versionRange) {
    unkept = false;
    if (event.IsStop) {
        LOG_DEBUG << "ProcessInternal event.IsStop";
        return {};
    }
    // The rules of required-collector runs follow the queued event; messages name the event the
    // plug-in sees (for the custom collector, the payload's).
    const uint32_t eventControl = event.SysEvent.dwControl;
    uint32_t control = eventControl;
    json eventPart;
    json configurationPart;
    if (Error error = ReadRunInput(event, pluginName, versionRange, control, eventPart, configurationPart)) {
        return error;
    }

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
        const bool mocked = connectivity->mocked;

        std::string output_text;
        {
            // The input goes once the plug-in has run; the event's own bytes stay with the event.
            std::string input =
                json{{"event", std::move(eventPart)}, {"configuration", configurationPart}}.dump();
            if (input.size() >= kLargeRunBytes) largeRun = true;
            SetFound(description.name, found);
            LOG_INFO << "ExecutePlugin starts for plugin " << description.name << " version " << found;
            LOG_DEBUG << "Input propagated to Plugin Executor is: " << input;
            if (Error error = ExecuteRunPlugin(description, pluginName, eventControl, input, output_text))
                return error;
        }
        if (output_text.size() >= kLargeRunBytes) largeRun = true;
        if (mocked) {
            Error failure = CollectorError(
                CollectorErrorEnum::MockedUpload,
                "ExecutePlugin Mock mode, no data uploaded" + named + "\nPlugin output: " + output_text);
            LOG(severity) << failure.what();
            return failure;
        }

        LOG_VERBOSE << "ExecutePlugin output: " << output_text;
        const std::string plugin_id = FormatString("%s_ver_%s", description.name, found);
        std::vector<std::string> dataTexts;
        json output = json_text::ParseKeepingTexts(output_text, IsUploadData, dataTexts);
        output_text = std::string();
        if (HasPluginError(output)) AddErrorUpload(output, plugin_id);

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
                                         std::string& versionRange, uint32_t& control, json& eventPart,
                                         json& configurationPart) {
    try {
        if (!isCustom) {
            pluginName = name;
            versionRange = version;
            eventPart = EventToJson(event.SysEvent);
            configurationPart = configuration;
            return {};
        }
        pluginName = "__custom_default__";
        versionRange = ">=1.0.0";
        const auto pieces = Utils::Split(Utils::Trim(event.Plugin), "_ver_");
        if (!pieces.empty()) pluginName = pieces[0];
        if (pieces.size() > 1) versionRange = pieces[1];
        std::error_code ec;
        if (!fs::exists(event.Payload, ec)) {
            Error error = CollectorError(CollectorErrorEnum::RunFailed,
                                         "Payload file doesn't not exist '" + event.Payload + "'");
            LOG_ERROR << error.what();
            return error;
        }
        try {
            json payload = Utils::LoadJsonFile(event.Payload);
            const json& payload_control = payload.at("dwControl");
            if (!payload_control.is_number() || !payload.at("dwEventType").is_number())
                throw std::invalid_argument("'dwControl' and 'dwEventType' must be numbers");
            // A control code is a whole number that fits 32 bits; any other number cannot be cast.
            if (!payload_control.is_number_integer() || payload_control.get<int64_t>() < 0 ||
                payload_control.get<int64_t>() > int64_t{UINT32_MAX})
                throw std::invalid_argument("'dwControl' must be a whole number from 0 to 4294967295");
            control = static_cast<uint32_t>(payload_control.get<int64_t>());
            configurationPart = payload.contains("configuration") ? payload["configuration"] : json::object();
            payload["time"] = event.SysEvent.time;
            eventPart = std::move(payload);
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
    if (connectivity->mocked) return {};
    if (!connectivity->isCorvaneDevice && !connectivity->IsValidConsent()) {
        Error result =
            CollectorError(CollectorErrorEnum::NoConsent, "No valid consent was provided, no data uploaded" + named);
        LOG_ERROR << result.what();
        return result;
    }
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
    if (!call.Enter()) return CollectorError(CollectorErrorEnum::RunFailed, "Collector is done.");
    call.Start(onPluginStart);
    const char* input_text = input.c_str();
    const auto result = pluginManager->ExecutePlugin(description.name.c_str(), found.c_str(), input_text,
                                                     shared::plugin::PluginExecutionPolicy{}, nullptr, nullptr);
    if (!call.Leave(!result.GetError() && result.GetOutputSize() > 1))
        return CollectorError(CollectorErrorEnum::RunFailed, "Collector is done.");
    if (Error error = result.GetError()) {
        Error failure = CollectorError(CollectorErrorEnum::ExecutionFailed,
                                       "ExecutePlugin plugin " + pluginName + " failed: " + error::ErrorToString(error));
        LOG(severity) << failure.what();
        return failure;
    }
    if (result.GetOutputSize() <= 1) {
        Error failure = CollectorError(CollectorErrorEnum::NoOutput,
                                       "ExecutePlugin msg plugin " + pluginName + " version " + found + " no output");
        LOG(severity) << failure.what();
        return failure;
    }
    output = result.GetOutput();
    return {};
}

Collector::Error Collector::SendUpload(const UploadRun& run, const json& output) {
    if (!output.is_object() || !output.contains("upload")) {
        const std::string message = run.pluginText + " no 'upload' defined in plugin's output json.";
        LOG(run.eventControl == kRequiredCollectorsEvent ? logging::error : logging::info) << message;
        return CollectorError(CollectorErrorEnum::NoUploadElement, message);
    }

    const json& upload = output["upload"];
    std::vector<const json*> elements;
    if (upload.is_array() || upload.is_object()) {
        for (const auto& element : upload) elements.push_back(&element);
    } else {
        elements.push_back(&upload);
    }

    bool any_element = false;
    Error recorded;
    for (const json* element : elements) {
        if (!element->is_object() || !element->contains("gun") || !element->contains("data")) {
            LOG_INFO << run.pluginText << " no 'gun' or 'data' defined in plugin's output json 'upload' element";
            continue;
        }
        any_element = true;
        LOG_INFO << run.pluginText << " data is ready to be sent.";
        if (Error error = SendElement(run, *element, recorded)) return error;
    }
    if (!any_element) {
        Error failure = CollectorError(CollectorErrorEnum::InvalidUploadElement,
                                       run.pluginText + " no 'gun' or 'data' defined in plugin's output at all.");
        LOG_ERROR << failure.what();
        return failure;
    }
    return recorded;
}

void Collector::SaveElement(const UploadRun& run, const json& element, const char* reason) {
    LOG_VERBOSE << "Saving data for Resend.";
    const json& data = element.at("data");
    const int64_t kept_text = json_text::KeptTextIndex(data);
    const bool kept = SaveForResend(
        MakeResendRecord(reason, run.pluginName, run.found, element.at("gun").get<std::string>(),
                         kept_text < 0 ? data : json::parse(run.dataTexts.at(kept_text)),
                         connectivity->GetDataValveClientInitTime(), platform::NowTicks(),
                         run.event.Type.dwControl),
        run.pluginName, run.found, cryptography, syncGroup);
    if (!kept) unkept = true;
}

Collector::Error Collector::SendElement(const UploadRun& run, const json& element, Error& recorded) {
    const std::string gun = element.at("gun").get<std::string>();
    const int64_t kept_text = json_text::KeptTextIndex(element.at("data"));
    // A kept text is the element's alone: it goes when the element is done.
    struct Release {
        std::string* text;
        ~Release() {
            if (text != nullptr) *text = std::string();
        }
    } release{kept_text < 0 ? nullptr : &run.dataTexts.at(kept_text)};
    try {
        std::string own;
        if (kept_text < 0) own = element.at("data").dump();
        const std::string& data = kept_text < 0 ? own : *release.text;
        std::vector<char>& filterBuffer = run.filterBuffer;
        if (filterBuffer.size() < data.size() + 1) filterBuffer.resize(data.size() + 1);
        std::fill(filterBuffer.begin(), filterBuffer.end(), '\0');
        LOG_INFO << "Filtering CDM Trees...";
        if (Error filter_error = connectivity->FilterCDMTrees(data, gun, filterBuffer.data(), filterBuffer.size())) {
            const std::string message = "FilterCDMTrees failed" + run.elementText + error::ErrorToString(filter_error);
            LOG_ERROR << message;
            bool refetch = false;
            if (filter_error.type() == kNoRemoteConsentType) {
                if (connectivity->isCorvaneDevice) {
                    LOG_VERBOSE << "Refetch the filters from DataValve asap for Corvane device on no remote "
                                   "consent error.";
                    refetch = true;
                } else {
                    LOG_VERBOSE << "No remote consent.";
                    return CollectorError(CollectorErrorEnum::NoRemoteConsent,
                                          json{{"error", error::ErrorToString(filter_error)}}.dump());
                }
            }
            if (run.eventControl == kRequiredCollectorsEvent) {
                return CollectorError(
                    refetch ? CollectorErrorEnum::NoRemoteConsentRefetch : CollectorErrorEnum::FilterFailed, message);
            }
            SaveElement(run, element, "cdm");
            if (refetch) return CollectorError(CollectorErrorEnum::NoRemoteConsentRefetch, message);
            recorded = filter_error;
            return {};
        }

        LOG_INFO << "Formating Data for Publishing...";
        connectivity->FormatForPublishing(gun, BufferText(filterBuffer), run.envelopeBuffer);
        const std::string topic = connectivity->GetTelemetryTopic();
        std::string envelope = BufferText(run.envelopeBuffer);
        const double size_kb = static_cast<double>(envelope.size() + 1) / 1024;
        LOG_INFO << "Message size: " << size_kb << " KB";
        if (size_kb > connectivity->switchS3UploadMaxMessageSize) {
            return SendToS3(run, element, gun, std::move(envelope), recorded);
        }
        return PublishEnvelope(run, element, topic, envelope, recorded);
    } catch (const std::exception& e) {
        Error failure = CollectorError(CollectorErrorEnum::RunFailed,
                                       "Collector ProcessInternal failed with exception" + run.elementText +
                                           " error " + error::ErrorToString(error::ErrorFromStdException(e, "")));
        LOG_ERROR << failure.what();
        return failure;
    } catch (...) {
        Error failure = CollectorError(
            CollectorErrorEnum::RunFailed,
            "Collector ProcessInternal failed with unknown excecption" + run.elementText + " " +
                error::ErrorToString(error::ErrorFromException(std::current_exception(), "")));
        LOG_ERROR << failure.what();
        return failure;
    }
}

Collector::Error Collector::SendToS3(const UploadRun& run, const json& element, const std::string& gun,
                                     std::string envelope, Error& recorded) {
    if (!connectivity->IsCredentialsReady()) {
        Error failure = CollectorError(CollectorErrorEnum::NoValidEnrollment,
                                       "proxy - (no valid enrolment during upload to s3)");
        LOG_ERROR << failure.what();
        if (run.eventControl == kRequiredCollectorsEvent) return failure;
        // Kept for the resend pass, which publishes once enrollment is back.
        SaveElement(run, element, "pub");
        recorded = failure;
        return {};
    }
    const std::string key = connectivity->GetDeviceUniqueId() + "_" +
                            Utils::FormatTimePoint(platform::NowTicks(), "%Y-%m-%d-%H-%M-%S", "-") + "_" +
                            Utils::ToLower(Utils::GetGun(gun)) + ".json";
    if (Error upload_error =
            connectivity->UploadToS3(connectivity->GetPublishDataS3Uri(), key, json(std::move(envelope)))) {
        Error failure = CollectorError(
            CollectorErrorEnum::PublishFailed,
            json{{"http_code", 0}, {"iot_code", 0}, {"error", error::ErrorToString(upload_error)}}.dump());
        LOG_ERROR << "UploadToS3 failed" << run.elementText << " " << failure.what();
        if (run.eventControl == kRequiredCollectorsEvent) return failure;
        SaveElement(run, element, "pub");
        recorded = failure;
    }
    return {};
}

Collector::Error Collector::PublishEnvelope(const UploadRun& run, const json& element, const std::string& topic,
                                            const std::string& envelope, Error& recorded) {
    if (PublishWindow* window = PublishWindow::Active();
        window != nullptr && byHttp && run.eventControl != kRequiredCollectorsEvent) {
        PublishBeside(*window, connectivity, cryptography, topic, envelope,
                      MakeResendRecord("pub", run.pluginName, run.found, element.at("gun").get<std::string>(),
                                       element.at("data"), connectivity->GetDataValveClientInitTime(),
                                       platform::NowTicks(), run.event.Type.dwControl),
                      run.pluginName, run.found, !run.event.KeptFile.empty(), syncGroup);
        return {};
    }
    shared::iot::IoTResult result;
    bool sent = false;
    bool no_connection = false;
    if (byHttp) {
        result = connectivity->PubByHttp(topic, envelope);
        sent = (result.httpCode == 0 || result.httpCode == 200) && !result.error;
    } else if (connectivity->IsConnected()) {
        result = connectivity->Pub(topic, envelope);
        sent = result.iotCode == 0 && !result.error;
    } else {
        no_connection = true;
    }
    if (sent) return {};

    Error failure = CollectorError(
        CollectorErrorEnum::PublishFailed,
        json{{"http_code", result.httpCode}, {"iot_code", result.iotCode}, {"error", error::ErrorToString(result.error)}}
            .dump());
    if (run.eventControl == kRequiredCollectorsEvent) {
        if (no_connection) {
            return CollectorError(CollectorErrorEnum::PublishFailed,
                                  "proxy - (no iot connection during pub in required on start collector)");
        }
        return failure;
    }
    SaveElement(run, element, "pub");
    if (!no_connection) recorded = failure;
    return {};
}

}  // namespace zelko::plenar::agent
