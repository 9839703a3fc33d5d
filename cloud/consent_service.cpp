/*
 * Simulates the consent API. A loopback HTTP server answers device queries (POST) and updates
 * (PUT) on /api/2/consents, while routes added to the admin server let tests read, replace and
 * delete each device's purposes. Both sides share purposes_, a map from device id to a JSON array
 * of purpose objects, guarded by mutex_. The fault hook, when set, sees each device request first
 * and may answer it instead. Start binds the port and starts serving; Stop, also run by the
 * destructor, stops the server and joins its thread.
 */
#include "cloud/consent_service.h"

#include <httplib.h>

#include <ctime>
#include <set>
#include <stdexcept>

#include "cloud/kept_connections.h"

namespace zelko::cloud {

namespace {

// Larger bodies are not consent requests.
constexpr size_t kMaxBody = 64 * 1024;

void SendJson(httplib::Response& response, int status, const nlohmann::json& body) {
    response.status = status;
    response.set_content(body.dump(), "application/json");
}

void SendError(httplib::Response& response, int status, const std::string& message) {
    // Error bodies repeat the HTTP status as "code" next to the message.
    SendJson(response, status, {{"code", status}, {"message", message}});
}

std::string UtcNow() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    // Formats whole seconds in UTC with a trailing Z; this is the form stored in each purpose's
    // dateTime.
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// Only these two states may be set through the device update route.
bool KnownState(const std::string& state) { return state == "OptedIn" || state == "OptedOut"; }

}  // namespace

const std::vector<std::string>& ConsentService::Endpoints() {
    static const std::vector<std::string> kEndpoints = {"consent-query", "consent-update"};
    return kEndpoints;
}

ConsentService::ConsentService(FaultHook fault) : fault_(std::move(fault)) {}

ConsentService::~ConsentService() { Stop(); }

void ConsentService::Start(int port, httplib::Server& admin) {
    server_ = std::make_unique<httplib::Server>();
    server_->set_payload_max_length(kMaxBody);
    server_->set_tcp_nodelay(true);
    // "curl -X PUT" with the parameters in the query sends no body and no length.
    server_->set_pre_routing_handler([](const httplib::Request& request, httplib::Response&) {
        PrepareBody(request);
        // Returning Unhandled lets every request continue to its route after PrepareBody has run.
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server_->Post("/api/2/consents",
                  [this](const httplib::Request& q, httplib::Response& r) { Query(q, r); });
    server_->Put("/api/2/consents",
                 [this](const httplib::Request& q, httplib::Response& r) { Update(q, r); });
    // Any exception a handler lets through becomes a 500 with a fixed message, so its text never
    // reaches the client.
    server_->set_exception_handler([](const httplib::Request&, httplib::Response& response,
                                      std::exception_ptr) { SendError(response, 500, "Internal error"); });
    // Port 0 asks httplib for any free port, which yields -1 on failure. A given port that cannot
    // be bound also becomes -1, and the check below turns either case into an exception.
    port_ = port == 0 ? server_->bind_to_any_port("127.0.0.1")
                      : (server_->bind_to_port("127.0.0.1", port) ? port : -1);
    if (port_ <= 0) throw std::runtime_error("the consent service cannot listen");
    thread_ = ServeOnThread(*server_);

    admin.Get(R"(/consents/([^/]+))", [this](const httplib::Request& request, httplib::Response& response) {
        const nlohmann::json purposes = Purposes(request.matches[1]);
        if (purposes.is_null()) return SendError(response, 404, "No consent for this device");
        SendJson(response, 200, purposes);
    });
    admin.Put(R"(/consents/([^/]+))", [this](const httplib::Request& request, httplib::Response& response) {
        // Parsing without exceptions turns bad JSON into a discarded value. SetPurposes rejects
        // that as not an array, which gives a 400.
        const auto body = nlohmann::json::parse(request.body, nullptr, false);
        try {
            SendJson(response, 200, SetPurposes(request.matches[1], body));
        } catch (const std::invalid_argument& e) {
            SendError(response, 400, e.what());
        }
    });
    admin.Delete(R"(/consents/([^/]+))",
                 [this](const httplib::Request& request, httplib::Response& response) {
                     if (!DeletePurposes(request.matches[1]))
                         return SendError(response, 404, "No consent for this device");
                     SendJson(response, 200, {{"deleted", true}});
                 });
}

void ConsentService::Stop() {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
}

nlohmann::json ConsentService::Purposes(const std::string& deviceId) const {
    std::lock_guard lock(mutex_);
    auto it = purposes_.find(deviceId);
    return it == purposes_.end() ? nlohmann::json() : it->second;
}

nlohmann::json ConsentService::SetPurposes(const std::string& deviceId, const nlohmann::json& purposes) {
    // Replaces the device's whole list. A validation error thrown part way leaves the previous
    // list untouched, because purposes_ is assigned only after the loop.
    if (!purposes.is_array())
        throw std::invalid_argument(
            "Give an array of purposes: [{\"purposeId\": id, \"state\": state}, ...]");
    nlohmann::json stored = nlohmann::json::array();
    std::lock_guard lock(mutex_);
    for (const auto& purpose : purposes) {
        if (!purpose.is_object()) throw std::invalid_argument("A purpose is not an object");
        // Every field must be a string, so purposeId and state are always strings when present.
        for (const auto& [key, value] : purpose.items()) {
            if (!value.is_string()) throw std::invalid_argument("The purpose's " + key + " is not a text");
        }
        if (!purpose.contains("purposeId") || !purpose.contains("state"))
            throw std::invalid_argument("A purpose needs \"purposeId\" and \"state\"");
        nlohmann::json entry = purpose;
        // Missing ids come from the running serial; e.g. two entries without resourceId get
        // consecutive numbers such as consent-4 and consent-5.
        if (!entry.contains("resourceId")) entry["resourceId"] = "consent-" + std::to_string(++serial_);
        entry["deviceId"] = deviceId;
        // A resourceId or dateTime given by the caller is kept as sent.
        if (!entry.contains("dateTime")) entry["dateTime"] = UtcNow();
        stored.push_back(std::move(entry));
    }
    purposes_[deviceId] = stored;
    return stored;
}

void ConsentService::ClearPurposes() {
    std::lock_guard lock(mutex_);
    purposes_.clear();
}

bool ConsentService::DeletePurposes(const std::string& deviceId) {
    std::lock_guard lock(mutex_);
    return purposes_.erase(deviceId) > 0;
}

void ConsentService::Query(const httplib::Request& request, httplib::Response& response) {
    // A fault hook that returns true has written the response itself.
    if (fault_ && fault_("consent-query", request, response)) return;
    const auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("deviceId") || !body["deviceId"].is_string() ||
        !body.contains("purposeIdList") || !body["purposeIdList"].is_array())
        return SendError(response, 400, "Give {\"language\", \"purposeIdList\": [ids], \"deviceId\"}");
    // The set drops duplicate ids, so a purpose is returned once even when asked for twice.
    std::set<std::string> asked;
    for (const auto& id : body["purposeIdList"]) {
        if (!id.is_string()) return SendError(response, 400, "A purpose id is not a text");
        asked.insert(id.get<std::string>());
    }
    nlohmann::json answer = nlohmann::json::array();
    std::lock_guard lock(mutex_);
    // An unknown device is not an error: it gets 200 with an empty array. Matches keep their
    // stored order.
    if (auto it = purposes_.find(body["deviceId"].get<std::string>()); it != purposes_.end()) {
        for (const auto& purpose : it->second) {
            if (asked.count(purpose.value("purposeId", ""))) answer.push_back(purpose);
        }
    }
    SendJson(response, 200, answer);
}

void ConsentService::Update(const httplib::Request& request, httplib::Response& response) {
    if (fault_ && fault_("consent-update", request, response)) return;
    // The four values are read as request parameters; missing ones read as empty strings.
    const std::string deviceId = request.get_param_value("deviceId");
    const std::string resourceId = request.get_param_value("resourceId");
    const std::string state = request.get_param_value("state");
    const std::string purposeId = request.get_param_value("purposeId");
    // The state is checked before any lookup, so an invalid state gets 400 even for an unknown
    // device.
    if (!KnownState(state)) return SendError(response, 400, "The state must be OptedIn or OptedOut");
    std::lock_guard lock(mutex_);
    auto it = purposes_.find(deviceId);
    if (it != purposes_.end()) {
        for (auto& purpose : it->second) {
            // The purpose is found by resourceId; its purposeId must then match too, or the answer
            // is 400 rather than 404.
            if (purpose.value("resourceId", "") != resourceId) continue;
            if (purpose.value("purposeId", "") != purposeId)
                return SendError(response, 400, "The resource belongs to another purpose");
            purpose["state"] = state;
            purpose["dateTime"] = UtcNow();
            // The answer wraps the updated purpose in a one-element "consents" array.
            return SendJson(response, 200, {{"consents", nlohmann::json::array({purpose})}});
        }
    }
    SendError(response, 404, "No consent " + resourceId + " for device " + deviceId);
}

}  // namespace zelko::cloud
