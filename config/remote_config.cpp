#include "config/remote_config.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "config/file_replace.h"
#include "foundation/error_conversion.h"
#include "foundation/iot_failure_text.h"
#include "foundation/logging.h"
#include "foundation/run_stop.h"
#include "foundation/settings.h"
#include "foundation/utils_files.h"
#include "foundation/utils_strings.h"
#include "platform/clock.h"
#include "platform/last_error.h"
#include "platform/registry.h"

namespace zelko::plenar::config {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using shared::error::Error;
using shared::error::ErrorCategory;

namespace {

// The object at key, or null when the key is missing or null (the lookup makes an object of it);
// false when something else is there.
bool ObjectOrMissing(const json& parent, const char* key, const json*& child) {
    auto it = parent.find(key);
    child = it == parent.end() || it->is_null() ? nullptr : &*it;
    return child == nullptr || child->is_object();
}

// Whether a stored shadow has the shape every later step relies on: an object whose "state" and
// "state"."desired", where present and not null, are objects. Anything else would fail every start.
bool IsUsableStoredShadow(const json& shadow) {
    const json* state = nullptr;
    const json* desired = nullptr;
    return shadow.is_object() && ObjectOrMissing(shadow, "state", state) &&
           (state == nullptr || ObjectOrMissing(*state, "desired", desired));
}

// Whether the text is the JSON null alone, which the settings parser's refusal cannot be told from.
bool IsNullText(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    const auto last = text.find_last_not_of(" \t\r\n");
    return first != std::string::npos && text.compare(first, last - first + 1, "null") == 0;
}

constexpr const char* kFetchNoChange =
    "Fetch - No change in shadow version detected. JSON file will not be saved and 1E will not be notified.";
constexpr const char* kTopicNoChange =
    "OnTopicChange - No change in shadow version detected. JSON file will not be saved and 1E will not be "
    "notified.";
constexpr const char* kResetAgentError =
    "Fetch - No change in shadow version detected, but agent_error should be reset. JSON file will be saved "
    "and "
    "1E will be notified.";

// Error texts carry what peers sent; stored ones must stay valid UTF-8 for the JSON writer.
std::string ErrorText(const Error& error) {
    return agent::Utils::EscapeInvalidUtf8(agent::error::ErrorToString(error));
}

// A version as a signed 64-bit number; fractions are cut toward zero and values out of range are
// held at the range's ends. Anything but a number raises the library's type error.
int64_t VersionOf(const json& version) {
    if (version.is_number_float()) {
        double value = version.get<double>();
        if (std::isnan(value)) return 0;
        if (value >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
        if (value <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
        return static_cast<int64_t>(value);
    }
    if (version.is_number_unsigned() &&
        version.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) {
        return std::numeric_limits<int64_t>::max();
    }
    return version.get<int64_t>();
}

}  // namespace

struct RemoteConfig::RetryState {
    std::mutex mutex;
    std::condition_variable cv;
    bool stop = false;
    bool running = false;
    std::optional<int64_t> deadline;
};

std::shared_ptr<RemoteConfig> RemoteConfig::Create(const std::string& name, const std::string& shadowName,
                                                   std::shared_ptr<IShadowChannel> connectivity,
                                                   const std::string& listenTopic, bool registryWatch,
                                                   ChangeCallback onChange, const ordered_json& defaultData,
                                                   const fs::path& folder, const std::string& subFolder,
                                                   Planner plan) {
    auto config =
        std::make_shared<RemoteConfig>(Token(), name, shadowName, std::move(connectivity), listenTopic,
                                       registryWatch, std::move(onChange), defaultData, folder, subFolder);
    config->plan = std::move(plan);
    if (registryWatch) {
        config->SubscribeToRegistryChanges();
        std::lock_guard lock(config->mutex);
        config->ApplyShadow();
    }
    return config;
}

RemoteConfig::RemoteConfig(Token, const std::string& name, const std::string& shadowName_,
                           std::shared_ptr<IShadowChannel> connectivity_,
                           const std::string& listenTopic_, bool registryWatch_, ChangeCallback onChange_,
                           const ordered_json& defaultData, const fs::path& folder,
                           const std::string& subFolder)
    : BaseConfig(name, defaultData, folder, subFolder),
      shadowName(shadowName_),
      shadow(json::object()),
      connectivity(std::move(connectivity_)),
      listenTopic(listenTopic_),
      registryWatch(registryWatch_),
      onChange(std::move(onChange_)),
      state(json::object()),
      retry(std::make_shared<RetryState>()) {
    if (!connectivity) throw std::invalid_argument("RemoteConfig needs a connectivity module");
    BaseConfig::LoadFile();
    if (!config.is_object()) {
        // A file that holds no object would make every later step fail; the default serves instead.
        LOG_WARNING << "Remote config file does not hold a JSON object, using the default: "
                    << filePath.string();
        config = defaultData;
    }
    LoadPersistedSate();
    consentValid = ConsentRule();
    ApplyShadow();
}

RemoteConfig::~RemoteConfig() {
    if (!listenTopic.empty()) {
        try {
            connectivity->Unsub(listenTopic, shadowName);
        } catch (...) {
            LOG_ERROR << "Failed to unsubscribe from " << listenTopic;
        }
    }
    {
        std::lock_guard lock(retry->mutex);
        retry->stop = true;
    }
    retry->cv.notify_all();
    // Released outside the lock: each waits for its thread, which may be waiting for the lock.
    std::shared_ptr<agent::RegistryMonitor> monitor;
    std::vector<std::shared_ptr<agent::RegistryMonitor>> retired;
    {
        std::lock_guard lock(mutex);
        monitor = std::move(registryMonitor);
        retired.swap(retiredMonitors);
    }
    monitor.reset();
    retired.clear();
}

Error RemoteConfig::SaveFile() {
    std::lock_guard lock(mutex);
    ApplyShadow();
    Error result = BaseConfig::SaveFile();
    fileUnsaved = static_cast<bool>(result);
    // Announced even when the write failed: the owner acts on the document held in memory, and a
    // full disk must not hold back a change of grants.
    if (onChange) {
        if (auto self = weak_from_this().lock()) onChange(self);
    }
    return result;
}

Error RemoteConfig::Fetch() {
    LOG_INFO << "Remote config - Fetch " << shadowName;
    std::string content;
    // The network call runs without the lock.
    Error fetched = connectivity->GetShadow(shadowName, content);
    if (fetched && foundation::RunStopping()) {
        // What the stop cut is not the cloud's answer: the last agent_error stays as it was.
        LOG_INFO << "Remote config - Fetch " << shadowName << " ended by the stop.";
        return fetched;
    }
    std::lock_guard lock(mutex);
    if (fetched) {
        std::string text = ErrorText(fetched);
        LOG_ERROR << "Error while fetching the shadow: " << text;
        config["agent_error"] = text;
    } else if (!HandleDocument(content, kFetchNoChange)) {
        return {};
    }
    // Without a running watch nothing else follows the key: it is read as it is now.
    if (registryWatch) consentValid = ConsentRule();
    SaveFile();
    return fetched;
}

Error RemoteConfig::Subscribe() {
    LOG_INFO << "Entering RemoteConfig subscribe...";
    if (listenTopic.empty()) return SubscribeToRegistryChanges();
    LOG_INFO << "subscribing to listen topic " << listenTopic << "shadow name:" << shadowName;
    shared::iot::IoTResult result =
        connectivity->Sub(listenTopic, shadowName, RemoteConfigTopicCallback, this);
    if (result.httpCode != 0 || result.iotCode != 0 || result.error) {
        return Error(ErrorCategory::EC_Component, -1,
                     agent::MakeIotFailureText(result.httpCode, result.iotCode, result.error), "int", "");
    }
    return SubscribeToRegistryChanges();
}

Error RemoteConfig::SubscribeToRegistryChanges() {
    if (!registryWatch) return {};
    LOG_INFO << "Listening for registry changes...";
    auto slot = std::make_shared<MonitorSlot>();
    std::shared_ptr<MonitorSlot> previous;
    {
        // Current before its thread starts: a failure there, before the monitor is installed below,
        // is handled on that thread as any other failure of the watch.
        std::lock_guard lock(mutex);
        previous = std::exchange(monitorSlot, slot);
    }
    std::shared_ptr<agent::RegistryMonitor> fresh;
    try {
        std::weak_ptr<BaseConfig> owner = weak_from_this();
        // The callbacks hold the configuration only while they run, so it can go away meanwhile.
        auto on_change = [owner](agent::RegistryData data) {
            if (auto self = owner.lock()) static_cast<RemoteConfig&>(*self).OnRegistyChange(std::move(data));
        };
        // Whatever changed while no watch listened (its restart included) is read once it listens.
        auto on_listening = [owner, slot] {
            if (auto self = owner.lock()) static_cast<RemoteConfig&>(*self).OnWatchListening(slot);
        };
        auto on_error = [owner, slot](Error error) {
            std::shared_ptr<RetryState> carried;
            if (auto self = owner.lock())
                carried = static_cast<RemoteConfig&>(*self).OnMonitorFailure(slot, std::move(error));
            // No thread could be had for the restart: this failed watch's thread restarts it,
            // holding the configuration only while it does.
            if (carried) RetryLoop(std::move(carried), owner);
        };
        fresh = std::make_shared<agent::RegistryMonitor>(kConsentKey,
                                                         std::vector<std::pair<std::string, std::string>>{},
                                                         on_change, on_error, on_listening);
    } catch (const std::exception& e) {
        Error error = agent::error::ErrorFromStdException(e, "Remote Config");
        LOG_ERROR << ErrorText(error);
        bool restart = false;
        {
            std::lock_guard lock(mutex);
            if (monitorSlot == slot) {
                // The watch before this one stays, unless it has failed meanwhile.
                monitorSlot = previous;
                if (!previous || previous->failed) {
                    if (registryMonitor) retiredMonitors.push_back(std::move(registryMonitor));
                    monitorSlot.reset();
                    restart = true;
                }
            }
        }
        // A watch whose thread cannot be had now is asked for again, as a failed one is.
        if (restart) ScheduleRegistryRetry(false);
        return error;
    }
    std::shared_ptr<agent::RegistryMonitor> replaced;
    {
        std::lock_guard lock(mutex);
        if (slot->failed || monitorSlot != slot) {
            // Failed already (its thread asked for the restart) or replaced by a later subscription.
            retiredMonitors.push_back(std::move(fresh));
        } else {
            replaced = std::move(registryMonitor);
            registryMonitor = std::move(fresh);
        }
    }
    // Outside the lock: releasing waits for the old monitor's thread, which may wait for the lock.
    replaced.reset();
    return {};
}

void RemoteConfig::OnTopicChange(shared::iot::Payload payload) {
    // Held for the whole handling, so the last owner letting go meanwhile does not end it halfway.
    auto self = weak_from_this().lock();
    if (!self) return;
    try {
        std::lock_guard lock(mutex);
        if (payload.GetError()) {
            std::string text = ErrorText(payload.GetError());
            LOG_ERROR << "Error while receiving the payload: " << text;
            config["agent_error"] = text;
        } else {
            LOG_DEBUG << "on topic change: " << payload.GetTopic() << "conmtent:" << payload.GetContent();
            if (!HandleDocument(payload.GetContent(), kTopicNoChange)) return;
        }
        // While the watch is down the consent it would have followed is read as it is now.
        if (registryWatch && !registryMonitor) consentValid = ConsentRule();
        SaveFile();
    } catch (...) {
        RecordAgentError(std::current_exception(), "RemoteConfig::OnTopicChange");
    }
}

void RemoteConfig::OnRegistyChange(agent::RegistryData data) {
    try {
        std::lock_guard lock(mutex);
        LOG_DEBUG << "OnRegistyChange: sub key: " << data.sub_key << "Value: " << data.value;
        RefreshGrant();
    } catch (...) {
        RecordAgentError(std::current_exception(), "RemoteConfig::OnRegistyChange");
    }
}

void RemoteConfig::OnWatchListening(const std::shared_ptr<MonitorSlot>& slot) {
    try {
        std::lock_guard lock(mutex);
        // A watch replaced or failed meanwhile: its successor reads the key in turn.
        if (slot != monitorSlot || slot->failed) return;
        const bool written = RefreshGrant();
        LOG_INFO << "Remote config " << shadowName << ": the registry watch listens, consent read"
                 << (written ? ", configuration written again" : "");
    } catch (...) {
        RecordAgentError(std::current_exception(), "RemoteConfig::OnWatchListening");
    }
}

bool RemoteConfig::RefreshGrant() {
    const bool consent = ConsentRule();
    const bool changed = consent != consentValid;
    consentValid = consent;
    const ordered_json before = config["data"];
    ApplyShadow();
    if (!changed && config["data"] == before) return false;
    SaveFile();
    return true;
}

void RemoteConfig::OnRegistyFailure(Error error) { OnMonitorFailure(nullptr, std::move(error)); }

std::shared_ptr<RemoteConfig::RetryState> RemoteConfig::OnMonitorFailure(
    const std::shared_ptr<MonitorSlot>& slot, Error error) {
    try {
        LOG_ERROR << "OnRegistyFailure: " << ErrorText(error);
        {
            std::lock_guard lock(mutex);
            if (slot) {
                slot->failed = true;
                // Replaced by a later subscription: nothing to do. One not installed yet is current
                // all the same; its installer sees the failure and gives it up.
                if (slot != monitorSlot) return nullptr;
            }
            // Given up here but released elsewhere: this runs on the failed monitor's own thread.
            if (registryMonitor) retiredMonitors.push_back(std::move(registryMonitor));
            monitorSlot.reset();
        }
        if (ScheduleRegistryRetry(slot != nullptr)) return retry;
    } catch (...) {
        RecordAgentError(std::current_exception(), "RemoteConfig::OnRegistyFailure");
    }
    return nullptr;
}

bool RemoteConfig::ScheduleRegistryRetry(bool may_carry, int64_t delay) {
    bool carry = false;
    bool planned = false;
    {
        std::lock_guard lock(retry->mutex);
        if (retry->stop) return false;
        retry->deadline = platform::NowTicks() + delay;
        if (!retry->running) {
            // Detached: it holds the configuration only while it restarts the watch, so the
            // configuration never waits for it.
            try {
                std::thread(&RemoteConfig::RetryLoop, retry, weak_from_this()).detach();
                retry->running = true;
            } catch (const std::exception& e) {
                planned = !may_carry && plan;
                LOG_ERROR << "Registry watch cannot be restarted now: " << e.what()
                          << (may_carry ? " - the failed watch's thread restarts it"
                              : planned ? " - tried again in 5 seconds"
                                        : "");
                if (!may_carry && !planned) return false;
                retry->running = !planned;
                carry = !planned;
            }
        }
        retry->cv.notify_all();
    }
    if (planned) {
        // No failed watch's thread is there to carry the restart (the start, or a subscription): the
        // owner's schedule asks for its thread again, and for the restart at once once it has one.
        // The restart itself stays on that thread: it may release a watch whose thread must be joined.
        try {
            plan(std::chrono::milliseconds(kRegistryRetryDelay / platform::kTicksPerMillisecond),
                 [owner = weak_from_this()] {
                     try {
                         if (auto self = owner.lock())
                             static_cast<RemoteConfig&>(*self).ScheduleRegistryRetry(false, 0);
                     } catch (...) {
                         LOG_ERROR << "Failed to plan the registry watch's restart";
                     }
                 });
        } catch (const std::exception& e) {
            LOG_ERROR << "Registry watch restart cannot be planned: " << e.what();
        }
        return false;
    }
    if (delay > 0) LOG_DEBUG << "Registry watch restarts in 5 seconds";
    return carry;
}

void RemoteConfig::RetryLoop(std::shared_ptr<RetryState> retry, std::weak_ptr<BaseConfig> owner) {
    // A fake clock moving on must wake the wait.
    int listener = platform::RegisterClockListener([retry] {
        std::lock_guard lock(retry->mutex);
        retry->cv.notify_all();
    });
    std::unique_lock lock(retry->mutex);
    while (!retry->stop) {
        if (!retry->deadline) {
            retry->cv.wait(lock);
            continue;
        }
        int64_t now = platform::NowTicks();
        if (now < *retry->deadline) {
            retry->cv.wait_for(lock, std::chrono::microseconds((*retry->deadline - now) / 10));
            continue;
        }
        retry->deadline.reset();
        lock.unlock();
        try {
            if (auto self = owner.lock()) static_cast<RemoteConfig&>(*self).RestartRegistryWatch();
        } catch (...) {
            LOG_ERROR << "Failed to restart the registry watch";
        }
        lock.lock();
    }
    lock.unlock();
    platform::RemoveClockListener(listener);
}

void RemoteConfig::RestartRegistryWatch() {
    std::vector<std::shared_ptr<agent::RegistryMonitor>> retired;
    {
        std::lock_guard lock(mutex);
        retired.swap(retiredMonitors);
        // Someone subscribed again meanwhile: that watch stays.
        if (registryMonitor) return;
    }
    // Their threads ended after reporting, or this is one of them (carrying the restart for want of
    // a thread of its own), which the release leaves to end on its own.
    retired.clear();
    if (SubscribeToRegistryChanges()) return;  // planned again
    std::lock_guard lock(mutex);
    if (registryMonitor) LOG_INFO << "Registry watch is back";
}

bool RemoteConfig::IsNewVersionOfShadow(const json& document) {
    int64_t current = 0;
    int64_t incoming = 0;
    try {
        if (shadow.is_object() && shadow.contains("version")) current = VersionOf(shadow["version"]);
        if (document.is_object() && document.contains("version")) incoming = VersionOf(document["version"]);
    } catch (const json::exception& e) {
        LOG_WARNING << "Error while parsing version " << e.what();
    }
    if (incoming > current) return true;
    LOG_WARNING << "Shadow event is outdated and will be discarded.";
    return false;
}

void RemoteConfig::ApplyShadow() {
    std::lock_guard lock(mutex);
    config["data"] = ordered_json(shadow["state"]["desired"]["data"]);
    if (!GrantRuleHolds()) return;
    ordered_json& data = config["data"];
    // Only an object (or nothing) can carry a grants list, and only a list can take the grant.
    if (!data.is_object() && !data.is_null()) return;
    if (!data.contains("grants")) data["grants"] = ordered_json::array();
    ordered_json& grants = data["grants"];
    if (grants.is_null()) grants = ordered_json::array();
    if (!grants.is_array()) return;
    for (const ordered_json& grant : grants) {
        if (grant == kTelemetryGrant) return;
    }
    grants.push_back(kTelemetryGrant);
}

bool RemoteConfig::IsValidShadowFormat(const json& document) {
    if (!document.is_object()) return false;
    auto state = document.find("state");
    if (state == document.end() || !state->is_object()) return false;
    auto desired = state->find("desired");
    return desired != state->end() && desired->is_object() && desired->contains("data");
}

void RemoteConfig::LoadPersistedSate() {
    state = json::object();
    fs::path folder = agent::Utils::GetExecutableDirectory();
    if (folder.empty() || !fs::exists(folder)) {
        LOG_ERROR << "Cannot get the folder path - GetLastError: " << errno;
        return;
    }
    statePath = folder / (shadowName + "-state.json");
    bool read = false;
    std::ifstream in(statePath, std::ios::binary);
    if (in.is_open()) {
        try {
            json parsed = json::parse(in);
            if (parsed.is_object()) {
                state = std::move(parsed);
                read = true;
            } else {
                LOG_VERBOSE << "Cannot load the state config file (" << statePath.string()
                            << ") - GetLastError: " << errno;
                LOG_VERBOSE << "The state config file does not hold a JSON object";
            }
        } catch (const std::exception& e) {
            LOG_VERBOSE << "Cannot load the state config file (" << statePath.string()
                        << ") - GetLastError: " << errno;
            LOG_VERBOSE << e.what();
        }
    } else {
        LOG_VERBOSE << "Cannot open the state config file (" << statePath.string()
                    << ") - GetLastError: " << errno;
    }
    in.close();
    auto stored = state.find("shadow_data");
    if (stored != state.end() && !IsUsableStoredShadow(*stored)) {
        LOG_WARNING << "The state config file holds a shadow that cannot be used, starting without it: "
                    << statePath.string();
        state.erase(stored);
        read = false;
    }
    if (!read) SavePersistedSate();
    stored = state.find("shadow_data");
    shadow = stored != state.end() ? *stored : json::object();
}

void RemoteConfig::SavePersistedSate() {
    try {
        if (statePath.empty()) throw std::system_error(ENOENT, std::system_category(), "no state file path");
        // Compact: indentation would make a deep document many times its own size.
        ReplaceFileContent(statePath, state.dump());
        stateUnsaved = false;
        return;
    } catch (const std::system_error& e) {
        // The system's error number, so a full disk is said as one.
        LOG_ERROR << "Cannot save the state config file - GetLastError: "
                  << platform::ErrorFromErrno(e.code().value());
    } catch (const std::exception& e) {
        LOG_ERROR << "Cannot save the state config file - GetLastError: " << platform::ErrorFromErrno(errno)
                  << " " << e.what();
    }
    stateUnsaved = true;
}

bool RemoteConfig::HandleDocument(const std::string& text, const char* noChangeText) {
    json document = agent::Settings::Parse(text, "The shadow " + shadowName);
    if (document.is_null() && !IsNullText(text)) {
        // Text that is not JSON raises as it always did.
        if (!json::accept(text)) document = json::parse(text);
        // Nested too deep: refused as damaged, so it never grows into the state file; the stored
        // shadow stays.
        config["agent_error"] = ErrorText(Error(ErrorCategory::EC_Component, -2, "Invalid shadow format", "int",
                                                "RemotConfig::OnTopicChange"));
        return true;
    }
    if (!IsValidShadowFormat(document)) {
        shadow["state"]["desired"]["data"] = document;
        config["agent_error"] = ErrorText(Error(ErrorCategory::EC_Component, -2, "Invalid shadow format",
                                                "int", "RemotConfig::OnTopicChange"));
        return true;
    }
    if (IsNewVersionOfShadow(document)) {
        config.erase("agent_error");
        shadow = document;
        state["shadow_data"] = document;
        SavePersistedSate();
        return true;
    }
    if (!config.contains("agent_error")) {
        LOG_DEBUG << noChangeText;
        CatchUpUnsavedFiles();
        return false;
    }
    LOG_DEBUG << kResetAgentError;
    config.erase("agent_error");
    return true;
}

void RemoteConfig::CatchUpUnsavedFiles() {
    if (!stateUnsaved && !fileUnsaved) return;
    LOG_INFO << "Remote config " << shadowName << ": writing again the files not saved with this version";
    if (stateUnsaved && !statePath.empty()) SavePersistedSate();
    if (fileUnsaved) {
        ApplyShadow();
        fileUnsaved = static_cast<bool>(BaseConfig::SaveFile());
    }
}

bool RemoteConfig::ConsentRule() { return connectivity->IsCorvaneDevice() || connectivity->IsValidConsent(); }

bool RemoteConfig::GrantRuleHolds() {
    if (!registryWatch || !consentValid) return false;
    // The key as it is, not whether a watch runs on it: a watch that is down (restarting, or without
    // a thread) says nothing of the key.
    platform::RegistryKey key;
    return platform::RegistryKey::Open(platform::RegistryHive::LocalMachine, kConsentKey, key) ==
           platform::kErrorSuccess;
}

void RemoteConfig::RecordAgentError(std::exception_ptr exception, const char* origin) {
    std::string text = ErrorText(agent::error::ErrorFromException(exception, origin));
    LOG_ERROR << origin << " failed: " << text;
    try {
        std::lock_guard lock(mutex);
        config["agent_error"] = text;
        SaveFile();
    } catch (const std::exception& e) {
        LOG_ERROR << origin << " could not record the failure: " << e.what();
    } catch (...) {
        LOG_ERROR << origin << " could not record the failure";
    }
}

void RemoteConfigTopicCallback(shared::iot::Payload payload, void* context) {
    try {
        if (context != nullptr) static_cast<RemoteConfig*>(context)->OnTopicChange(payload);
    } catch (...) {
        LOG_ERROR << "Remote config topic callback failed";
    }
}

}  // namespace zelko::plenar::config
