#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "config/base_config.h"
#include "config/grants.h"
#include "config/registry_monitor.h"
#include "config/shadow_channel.h"
#include "outside/error/error.h"
#include "outside/iot/payload.h"
#include "platform/clock.h"

namespace zelko::plenar::config {

// A configuration whose "data" the cloud delivers as a named, versioned shadow: fetched on request
// or pushed on a topic, accepted only when its version grew, kept in a state file beside the
// executable ("<shadow>-state.json") and in the configuration file, and announced to the owner
// after every save. With the registry watch it also follows the consent policy key and, while
// consent holds, adds the telemetry grant to "data"."grants".
//
// Reached from the owner's thread (Fetch, Subscribe), the IoT client's thread (pushed documents)
// and the registry monitor's thread; one recursive lock (the base's) guards the documents.
class RemoteConfig : public BaseConfig {
    // Only Create builds one: the registry watch must not deliver before the owning pointer exists.
    class Token {
        Token() = default;
        friend class RemoteConfig;
    };

  public:
    using ChangeCallback = std::function<void(std::shared_ptr<BaseConfig>)>;
    // Runs the callable once after the delay on the owner's own schedule.
    using Planner = std::function<void(std::chrono::milliseconds, std::function<void()>)>;

    // The grant that consent adds to the delivered grants.
    static constexpr const char* kTelemetryGrant = config::kTelemetryGrant;
    // Key under HKEY_LOCAL_MACHINE watched for consent changes, with its subtree.
    static constexpr const char* kConsentKey = "SOFTWARE\\Policies\\Zelko\\Consent";

    // Loads the configuration file (folder/subFolder/name + "-config.json") and the state file,
    // applies the stored shadow and, with registryWatch, starts the registry watch. Writes no
    // configuration file. connectivity must not be null. plan asks again, later, for the registry
    // watch's restart when no thread can be had for it; it is called only inside this object's calls
    // from the owner (Create, Subscribe) and inside what it ran.
    static std::shared_ptr<RemoteConfig> Create(const std::string& name, const std::string& shadowName,
                                                std::shared_ptr<IShadowChannel> connectivity,
                                                const std::string& listenTopic, bool registryWatch,
                                                ChangeCallback onChange,
                                                const nlohmann::ordered_json& defaultData,
                                                const std::filesystem::path& folder,
                                                const std::string& subFolder, Planner plan = {});

    RemoteConfig(Token, const std::string& name, const std::string& shadowName,
                 std::shared_ptr<IShadowChannel> connectivity, const std::string& listenTopic,
                 bool registryWatch, ChangeCallback onChange, const nlohmann::ordered_json& defaultData,
                 const std::filesystem::path& folder, const std::string& subFolder);
    ~RemoteConfig() override;

    // Applies the shadow, writes the file and calls the owner back (whatever the write's result).
    shared::error::Error SaveFile() override;
    // Fetches the shadow and applies it. A failed fetch is recorded as "agent_error", saved, and
    // its Error returned unchanged; a document that is not JSON raises.
    virtual shared::error::Error Fetch();
    // Subscribes to the listen topic (when there is one), then starts the registry watch.
    shared::error::Error Subscribe();
    // Starts a fresh registry watch in place of the current one (with the registry watch only).
    shared::error::Error SubscribeToRegistryChanges();

    // A pushed document. Never raises: a failure is logged and recorded as "agent_error".
    void OnTopicChange(shared::iot::Payload payload);
    // The registry monitor's callbacks. Never raise.
    void OnRegistyChange(agent::RegistryData data);
    void OnRegistyFailure(shared::error::Error error);

    const std::string& ShadowName() const { return shadowName; }
    // Empty: the configuration is not pushed on a topic.
    const std::string& ListenTopic() const { return listenTopic; }

    bool IsNewVersionOfShadow(const nlohmann::json& document);
    void ApplyShadow();
    static bool IsValidShadowFormat(const nlohmann::json& document);
    void LoadPersistedSate();
    void SavePersistedSate();

  private:
    static constexpr int64_t kRegistryRetryDelay = 5 * platform::kTicksPerSecond;
    struct RetryState;
    // One per monitor created; guarded by the lock. Lets a failure reported before the monitor
    // is installed (or after it was replaced) be told apart from one of the current monitor.
    struct MonitorSlot {
        bool failed = false;
    };

    // Applies one received document; false when nothing is to be saved.
    bool HandleDocument(const std::string& text, const char* noChangeText);
    // Writes again the files whose last write failed, once a document repeats the version held in
    // memory; the owner was told of that document already.
    void CatchUpUnsavedFiles();
    bool ConsentRule();
    // The telemetry grant is added while the watch is asked for, consent holds and the consent key
    // exists as it is read now.
    bool GrantRuleHolds();
    // Reads the consent anew and writes the configuration when the grant it gives changed; under
    // the lock. True when written.
    bool RefreshGrant();
    // A new watch listens: what changed while none did is read now.
    void OnWatchListening(const std::shared_ptr<MonitorSlot>& slot);
    void RecordAgentError(std::exception_ptr exception, const char* origin);
    // A null slot stands for the current monitor. The restart's state when the caller, the failed
    // monitor's own thread, is to run the restart loop itself (no thread could be had for it).
    std::shared_ptr<RetryState> OnMonitorFailure(const std::shared_ptr<MonitorSlot>& slot,
                                                 shared::error::Error error);
    // Plans the restart of the watch. may_carry: the caller is a failed monitor's thread, which
    // takes the restart loop on when no thread can be had; true when it must. Otherwise, without a
    // thread, the owner's planner asks again later.
    bool ScheduleRegistryRetry(bool may_carry, int64_t delay = kRegistryRetryDelay);
    void RestartRegistryWatch();
    static void RetryLoop(std::shared_ptr<RetryState> retry, std::weak_ptr<BaseConfig> owner);

    std::string shadowName;
    nlohmann::json shadow;
    bool consentValid = false;
    std::shared_ptr<IShadowChannel> connectivity;
    std::string listenTopic;
    bool registryWatch = false;
    std::shared_ptr<agent::RegistryMonitor> registryMonitor;
    ChangeCallback onChange;
    nlohmann::json state;
    std::filesystem::path statePath;
    // Whether the last write of the state file or the configuration file failed; guarded by the lock.
    bool stateUnsaved = false;
    bool fileUnsaved = false;

    std::shared_ptr<MonitorSlot> monitorSlot;
    // Failed monitors wait here until another thread releases them (never their own).
    std::vector<std::shared_ptr<agent::RegistryMonitor>> retiredMonitors;
    std::shared_ptr<RetryState> retry;
    Planner plan;
};

// The topic callback handed to the IoT client; context is the RemoteConfig. Never raises.
void RemoteConfigTopicCallback(shared::iot::Payload payload, void* context);

}  // namespace zelko::plenar::config
