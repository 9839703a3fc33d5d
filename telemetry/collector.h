#pragma once

// One telemetry plug-in tied to the module events that start it: a run takes an event through the
// plug-in and sends every upload element of its answer, filtered and enveloped, to the cloud, or
// keeps it in a resend record when it cannot go.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "connectivity/connectivity_module.h"
#include "foundation/cryptography.h"
#include "foundation/event_queue.h"
#include "outside/error/error.h"
#include "outside/plugin_manager/plugin_manager.h"
#include "telemetry/collector_errors.h"
#include "telemetry/sync_group.h"
#include "telemetry/telemetry_records.h"

namespace zelko::plenar::agent {

// printf-style formatting of two texts ("%s_ver_%s"). Raises std::runtime_error
// "Error during formatting." when the text cannot be formatted.
std::string FormatString(const char* format, const std::string& first, const std::string& second);

// The output holds an "error" object whose "category" is a text other than "EC_NoError".
bool HasPluginError(const nlohmann::json& output);
// The error upload element for the plug-in's "error" object; raises when "code" is missing or not a number.
nlohmann::json BuildErrorUpload(const nlohmann::json& error, const std::string& pluginId);

class Collector;

// Lets the owner of a run take it away from the thread inside the plug-in: a stop that cannot
// wait for a plug-in keeps the run itself, and the thread, once the plug-in returns (if ever),
// must end without reporting, saving, sending or calling back.
class PluginRunGate {
  public:
    virtual ~PluginRunGate() = default;
    // Before the collector's plug-in is called: false when the run must not start. May wait while
    // an earlier run of the same collector is still inside its plug-in.
    virtual bool Enter(const Collector& collector) = 0;
    // Once it has returned, `answered` when it gave an answer to send: false when the run was taken
    // meanwhile.
    virtual bool Leave(const Collector& collector, bool answered) = 0;
};

class Collector {
  public:
    using CollectorErrorEnum = agent::CollectorErrorEnum;
    using Error = shared::error::Error;
    using Callback = std::function<void()>;

    enum Postpone : int32_t { All = 0, First = 1, Last = 2 };

    // The custom collector: runs whatever plug-in an event 205 names; owns a processing thread.
    Collector(std::shared_ptr<ConnectivityModule> connectivity,
              std::shared_ptr<shared::plugin::IPluginManager> pluginManager, Callback onPluginStart,
              Callback onPluginFinish, std::shared_ptr<crypto::Cryptography> cryptography, bool byHttp);
    // A configured collector from one element of "collectors". Raises the JSON library's type
    // errors for a non-object entry, a non-text "name" or "version" and a non-boolean
    // "runs_in_parallel", std::logic_error for a bad "events" element or "postpone" value.
    Collector(const nlohmann::json& entry, std::shared_ptr<ConnectivityModule> connectivity,
              std::shared_ptr<shared::plugin::IPluginManager> pluginManager, Callback onPluginStart,
              Callback onPluginFinish, std::shared_ptr<crypto::Cryptography> cryptography, bool byHttp);
    // Quiet stop of the plug-in, then the processing thread is ended and joined.
    virtual ~Collector();
    Collector(const Collector&) = delete;
    Collector& operator=(const Collector&) = delete;

    // One run with fresh working buffers. Never raises.
    virtual Error Process(const TelemetryEvent& event);
    // One run over the caller's buffers; fills pluginName and versionRange. Never raises.
    Error ProcessInternal(const TelemetryEvent& event, std::vector<char>& filterBuffer,
                          std::vector<char>& envelopeBuffer, std::string& pluginName,
                          std::string& versionRange);

    // Writes one resend record into the resend folder, whole and once, under a name no other record
    // holds; false when it could not be written (logged, never raised). With a group, not synced on
    // its own but with the group's other records (within about a second, or by the stop): a kill -9
    // costs none, a power cut at most the last group's. Without one, or once it is closed, synced
    // before the call returns.
    static bool SaveForResend(const nlohmann::json& record, const std::string& name,
                              const std::string& version,
                              const std::shared_ptr<crypto::Cryptography>& cryptography,
                              const std::shared_ptr<SyncGroup>& group = nullptr);

    // The last run left an element that was neither sent nor kept for resend (a full disk).
    bool LastRunUnkept() const { return unkept; }

    virtual bool IsLoaded();
    // The plug-in's current run started more than `minutes` ago. False on every failure.
    virtual bool IsHangingMoreThan(int32_t minutes);
    // Asks the plug-in manager to stop the plug-in version of the last run. Never raises.
    virtual void Stop(int64_t timeout, bool quiet = false) noexcept;
    // Ends the processing thread of a parallel collector and joins it.
    void StopInternalQueue();
    void ProcessingLoopFunc();
    // Sets configuration["summary_query"] from the event-log query configuration beside the executable.
    void LoadSummaryQuery(int32_t queryId);

    // Exact plug-in version of the last run; empty before the first. Safe from any thread.
    std::string FoundVersion() const;
    // The plug-in of the last run: the collector's own, or the one the custom collector's last
    // event named. Safe from any thread.
    std::string RunName() const;

    std::vector<std::string> requiredFeatureBytes;
    std::string name;
    std::string version;  // version range
    bool runsInParallel = false;
    std::vector<EventKey> events;
    Postpone postpone = All;
    nlohmann::json configuration;
    bool byHttp = false;
    // Work queue of a parallel collector; only the stop item is posted to it by the system.
    EventQueue<TelemetryEvent> queue;
    bool isCustom = false;
    int32_t bufferSize = 10240;
    int32_t maxErrorUploads = 10;
    // The entry of "collectors" it was built from: its place (-1 for none, as the custom collector)
    // and the digest of the entry's own settings, without the defaults merged into them; then the
    // digests of all entries of its plug-in in order, this one at pluginPlace. A postponed run names
    // them, so that its replay comes back to this collector and not to another one of the plug-in,
    // whatever the defaults or the entries around it become.
    int64_t entryPlace = -1;
    std::string entryDigest;
    int64_t pluginPlace = -1;
    std::vector<std::string> pluginDigests;
    // Set by the module before the first run, and replaced (atomically) for a new worker after one
    // was left behind; none lets every run go on.
    std::shared_ptr<PluginRunGate> runGate;
    // The module's group its resend records are synced with; set with runGate. None: each is synced
    // as it is written.
    std::shared_ptr<SyncGroup> syncGroup;

  private:
    void SetFound(const std::string& plugin, const std::string& found);
    void StartThread();
    // The "error" of the output becomes an upload element while the day's window allows.
    void AddErrorUpload(nlohmann::json& output, const std::string& pluginId);

    // The steps of one run. Each gives the error that ends the run, or none to go on.
    // The plug-in's input: {"configuration", "event"} as the document's dump would write it.
    Error ReadRunInput(const TelemetryEvent& event, std::string& pluginName, std::string& versionRange,
                       uint32_t& control, std::string& input);
    Error FindRunnablePlugin(const std::string& pluginName, const std::string& versionRange, uint32_t eventControl,
                             const std::string& controlText, shared::plugin::PluginDescriptionResult& description);
    Error CheckUploadAllowed(uint32_t eventControl, const std::string& named);
    Error ExecuteRunPlugin(const shared::plugin::PluginDescriptionResult& description, const std::string& pluginName,
                           uint32_t eventControl, const std::string& input, std::string& output);

    // What sending one run's upload elements works with.
    struct UploadRun {
        const TelemetryEvent& event;
        uint32_t eventControl;
        const std::string& pluginName;
        const std::string& found;
        std::vector<char>& filterBuffer;
        std::vector<char>& envelopeBuffer;
        std::string pluginText;
        std::string elementText;
        // The upload elements' "data" texts (json_text::ParseKeepingTexts).
        std::vector<std::string>& dataTexts;
    };
    Error SendUpload(const UploadRun& run, const nlohmann::json& output);
    // Sending one element: an error ends the run; others that let the run go on are kept in recorded.
    Error SendElement(const UploadRun& run, const nlohmann::json& element, Error& recorded);
    Error SendToS3(const UploadRun& run, const nlohmann::json& element, const std::string& gun,
                   std::string envelope, Error& recorded);
    Error PublishEnvelope(const UploadRun& run, const nlohmann::json& element, const std::string& topic,
                          const std::string& envelope, Error& recorded);
    // Keeps the element in a resend record.
    void SaveElement(const UploadRun& run, const nlohmann::json& element, const char* reason);

    std::thread thread;
    std::shared_ptr<shared::plugin::IPluginManager> pluginManager;
    std::shared_ptr<crypto::Cryptography> cryptography;
    std::shared_ptr<ConnectivityModule> connectivity;
    Callback onPluginStart;
    Callback onPluginFinish;
    int32_t errorUploadCount = 0;
    int64_t errorWindowStart = 0;
    std::atomic<bool> unkept{false};
    // Set by a run that held a large text; its memory is given back when it ends.
    std::atomic<bool> largeRun{false};

    // Written by a run, read by Stop and IsHangingMoreThan on other threads.
    mutable std::mutex foundVersionLock;
    std::string foundVersion;
    std::string foundName;
};

}  // namespace zelko::plenar::agent
