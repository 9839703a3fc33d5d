// A collector's configuration and life: the entry of "collectors" it is built from, its
// processing thread, and the summary query of its event-log events.

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>

#include "foundation/logging.h"
#include "foundation/utils.h"
#include "telemetry/collector.h"

namespace zelko::plenar::agent {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// An "events" entry with this dwControl makes the constructor load a summary query, using the
// entry's dwEventType as the index.
constexpr uint32_t kEventLogQueryEvent = 245;

// A member the configured constructor cannot do without. A non-object entry gets the JSON
// library's type error, as indexing it does.
const json& Member(const json& entry, const char* key, const std::string& name) {
    if (!entry.is_object()) return entry[key];
    auto found = entry.find(key);
    // When "name" itself is missing, the message carries the value name had before it was read.
    if (found == entry.end()) {
        throw std::logic_error(std::string("Wrong Telemetry.cfg format, no '") + key + "', collector " +
                               name + "\n");
    }
    return *found;
}

}  // namespace

// A custom collector has no entry: it is always parallel and starts its thread at once, and its
// name, events and version keep their defaults.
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
    // The check comes before StartThread because throwing from a constructor that already holds a
    // joinable std::thread would end in std::terminate.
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
    // The name is read first so that every later format error can name the collector.
    name = Member(entry, "name", name).get<std::string>();
    configuration = Member(entry, "configuration", name);
    if (auto required = entry.find("requiredfeaturebytes"); required != entry.end()) {
        // Each feature must be a string; any other value gets the JSON library's type error, which
        // nothing here catches.
        for (const auto& feature : *required) requiredFeatureBytes.push_back(feature.get<std::string>());
    }
    // Any failure inside this try, from converting the element or from LoadSummaryQuery (no
    // executable folder, a bad index, a non-object configuration), becomes the same "events"
    // format error.
    for (const auto& element : Member(entry, "events", name)) {
        try {
            const EventKey key = element.get<EventKey>();
            events.push_back(key);
            // This runs after configuration was assigned, so the loaded summary_query replaces any
            // value the entry gave.
            if (key.dwControl == kEventLogQueryEvent) LoadSummaryQuery(static_cast<int32_t>(key.dwEventType));
        } catch (...) {
            throw std::logic_error("Wrong Telemetry.cfg format for 'events', collector " + name + "\n");
        }
    }
    version = Member(entry, "version", name).get<std::string>();

    // A missing "postpone" means "All". A value that is not a string becomes an empty text, so it
    // matches no mode and reaches the error.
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

    // The thread starts last, only after every check that can throw has passed, and only when the
    // entry asks for parallel runs.
    runsInParallel = entry.value("runs_in_parallel", false);
    if (runsInParallel) StartThread();
}

// The destructor stops first, then ends the thread. Failures are caught because an exception
// leaving a destructor would terminate the program.
Collector::~Collector() {
    Stop(0, true);
    try {
        StopInternalQueue();
    } catch (...) {
        LOG_ERROR << "Collector " << name << " could not end its processing thread";
    }
}

void Collector::StartThread() {
    // The thread holds this collector's address, so it relies on the destructor joining it before
    // the members go away.
    thread = std::thread([this] { ProcessingLoopFunc(); });
}
void Collector::LoadSummaryQuery(int32_t queryId) {
    const fs::path folder = Utils::GetExecutableDirectory();
    if (folder.empty()) throw std::logic_error("no executable path found");
    const json document = Utils::LoadWinEventsConfig(folder, "Configuration Files");
    // The negative check comes before the size_t cast, which would otherwise wrap the index; at()
    // throws out_of_range past the array's end.
    if (queryId < 0) throw std::out_of_range("query id " + std::to_string(queryId));
    const json& query = document.at("queries_by_evnet_id").at(static_cast<size_t>(queryId));
    // A query without "on_summary" stores an empty summary rather than failing.
    const std::string summary = query.value("on_summary", std::string());
    if (configuration.is_null()) configuration = json::object();
    configuration["summary_query"] = summary;
}
void Collector::StopInternalQueue() {
    // Only parallel collectors own a queue and thread, so for the others the destructor has
    // nothing to end here.
    if (!runsInParallel) return;
    LOG_DEBUG << "StopInternalQueue " << (isCustom ? std::string("custom collector ") : name + " " + version);
    // Pending events are dropped first, so the stop marker is what the loop meets next instead of
    // the backlog.
    queue.Clear();
    TelemetryEvent stop;
    stop.IsStop = true;
    queue.Push(stop);
    if (thread.joinable()) thread.join();
}
}  // namespace zelko::plenar::agent
