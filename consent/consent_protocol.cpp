/*
 * Builds the consent service's two request texts, sends them through the HTTP client and turns the
 * query's JSON answer into Purpose records. Both requests pass through Send: it shortens the
 * timeout to what is left of the manager's deadline, attaches the manager's cancel token, and logs
 * a failure by the address without its query. It hands each answer back to the client's allocator
 * through ReleaseResponse. The query posts a JSON body, while the update carries its values in the
 * URL's query and sends an empty body. DeserializePurposeList accepts any JSON shape and keeps the
 * purposes it read before a failure.
 */
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <exception>
#include <nlohmann/json.hpp>

#include "consent/consent_manager.h"
#include "foundation/error_conversion.h"
#include "foundation/logging.h"
#include "foundation/run_stop.h"
#include "foundation/utils_strings.h"
#include "platform/steady_clock.h"

namespace zelko::plenar::agent {

namespace {

using shared::http::HttpMethod;
using shared::http::HttpRequest;
using shared::http::IHttpClient;
using shared::http::IHttpResponse;

// A JSON string literal; ordinary texts come out as they went in, between quotes.
std::string JsonText(const std::string& text) {
    // With error_handler_t::replace, invalid UTF-8 is replaced instead of raising the library's
    // type error, so a malformed id still gives a payload. ensure_ascii is false, so non-ASCII
    // text stays unescaped.
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Unreserved characters stay, every other byte becomes %XX.
std::string UrlEncode(const std::string& text) {
    std::string out;
    // The byte is read as unsigned char so that bytes above 127 are valid input to isalnum and
    // print as two hex digits: a space becomes %20 and '&' becomes %26.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            // Four bytes hold '%', two hex digits and the terminating null.
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            out += escaped;
        }
    }
    return out;
}

// The address a failure names: without the query, which carries the device's identifiers.
std::string Address(const HttpRequest& request) {
    const std::string& url = request.GetUrl();
    // When there is no '?', find gives npos and substr keeps the whole URL;
    // ".../api/2/consents?deviceId=x" becomes ".../api/2/consents".
    return url.substr(0, url.find('?'));
}

// The body of a 200 answer, else "" (and a log line naming the address for other statuses and for a
// service that cannot be reached). A request that would start past the manager's deadline is not sent.
std::string Send(HttpRequest& request, const ConsentManager& manager,
                 const std::shared_ptr<IHttpClient>& client, bool logBody, const char* name) {
    // A deadline of 0 means none, and the request keeps the timeout it was built with.
    if (manager.deadline != 0) {
        // Nanoseconds become whole milliseconds: 2.5 s left gives 2500, and the timeout is
        // min(2500, 60000). Less than one millisecond left rounds to 0, so the request is not
        // sent.
        const int64_t left = (manager.deadline - platform::SteadyNowNanos()) / 1'000'000;
        if (left <= 0) {
            LOG_WARNING << name << ": no time left for the request";
            return "";
        }
        request.SetTimeoutMilliseconds(
            static_cast<long>(std::min<int64_t>(left, manager.requestTimeoutSeconds * 1000)));
    }
    // The token may be null; a given one lets Stop end the request while it is in progress.
    request.SetCancel(manager.cancel);
    IHttpResponse* response = nullptr;
    const auto error = client->Perform(request, response);
    // Perform may fail and still hand back an answer, so any answer is released before returning.
    // A null answer without an error returns "" with no log line.
    if (error || response == nullptr) {
        ReleaseResponse(client->GetAllocator(), response);
        // A request the stop ended is no failure of the service.
        const bool stopped = (manager.cancel && manager.cancel->Cancelled()) || foundation::RunStopping();
        if (error && !stopped) {
            LOG_ERROR << "NimbrelDataAccess: http request failure: " << error::ErrorToString(error)
                      << ", url: " << Address(request);
        }
        return "";
    }
    std::string result;
    const int32_t status = response->GetStatusCode();
    if (status == 200) {
        // The body pointer may be null; it is copied here because it belongs to the answer
        // released below.
        result = response->GetBody() != nullptr ? response->GetBody() : "";
        if (logBody) {
            LOG_DEBUG << name << " Response: " << result << " for client " << client.get();
        }
    } else {
        LOG_ERROR << "NimbrelDataAccess: http request failure with error code: " << status
                  << ", url: " << Address(request);
    }
    // The answer is released on every status, after its body has been copied into result.
    ReleaseResponse(client->GetAllocator(), response);
    return result;
}

void Assign(const nlohmann::json& element, const char* key, std::string& field) {
    // get<std::string> raises the JSON type error for a number or a null. DeserializePurposeList
    // catches it and stops at that element.
    if (auto it = element.find(key); it != element.end()) field = it->get<std::string>();
}

}  // namespace

// The answer is destroyed in place and its memory returned to the client's allocator instead of
// being deleted. Anything raised along the way is swallowed.
void ReleaseResponse(const shared::http::Allocator& allocator, IHttpResponse* response) {
    if (response == nullptr) return;
    try {
        response->~IHttpResponse();
        allocator.free(response);
    } catch (...) {
    }
}

std::string ConsentManager::CreateQueryPayload(const std::string& language, const std::string& deviceId,
                                               const std::vector<std::string>& purposeIds) {
    std::string ids;
    // A comma goes before every id except the first, so {"x","y"} gives "x","y". JsonText never
    // returns an empty text, which keeps the emptiness test valid.
    for (const auto& id : purposeIds) ids += (ids.empty() ? "" : ",") + JsonText(id);
    // The text is assembled by hand, so the key order and the spacing are fixed; the tests compare
    // it byte for byte.
    const std::string payload = "{\"language\": " + JsonText(language) + ", \"purposeIdList\": [" + ids +
                                "], \"deviceId\": " + JsonText(deviceId) + "}";
    LOG_DEBUG << "Consent Query Payload for purposeIds and biosUUID(deviceId): " << deviceId
              << " payload:" << payload;
    return payload;
}

std::string ConsentManager::CreateQueryPayload(const std::string& language, const std::string& country,
                                               const std::string& deviceId, const std::string& resourceId,
                                               const std::string& state, const std::string& purposeId) {
    // Every value is encoded so that a '&' or '=' inside it cannot start a parameter: resourceId
    // "r=1&state=OptedIn" becomes r%3D1%26state%3DOptedIn.
    const std::string query = "language=" + UrlEncode(language) + "&country=" + UrlEncode(country) +
                              "&deviceId=" + UrlEncode(deviceId) + "&resourceId=" + UrlEncode(resourceId) +
                              "&state=" + UrlEncode(state) + "&purposeId=" + UrlEncode(purposeId);
    LOG_DEBUG << "Consent Query Payload for purposeResourceId and biosUUID(deviceId): " << deviceId
              << " payload:" << query;
    return query;
}

std::string ConsentManager::GetPurposeMetadata(const std::string& payload,
                                               const std::shared_ptr<IHttpClient>& httpClient) const {
    // An empty payload or host sends nothing and gives "", the same result as a failed request.
    if (payload.empty() || host.empty()) return "";
    LOG_DEBUG << "Payload for GetPurposeMetadata" << payload << " for client " << httpClient.get();
    HttpRequest request(HttpMethod::POST, Utils::JoinUrl(host, "api/2/consents"), payload,
                        requestTimeoutSeconds);
    request.AddHeader("Content-Type", "application/json");
    return Send(request, *this, httpClient, true, "GetPurposeMetadata");
}

std::string ConsentManager::SetSpecificPurposeMetada(const std::string& query,
                                                     const std::shared_ptr<IHttpClient>& httpClient) const {
    // Only an empty query is refused here; the host is not checked.
    if (query.empty()) return "";
    LOG_DEBUG << "Payload for SetSpecificPurposeMetada" << query << " for client " << httpClient.get();
    // The query travels inside the path given to JoinUrl. Send replaces this timeout when the
    // manager has a deadline.
    HttpRequest request(HttpMethod::PUT, Utils::JoinUrl(host, "api/2/consents?" + query), "",
                        requestTimeoutSeconds);
    return Send(request, *this, httpClient, false, "SetSpecificPurposeMetada");
}

std::vector<Purpose> ConsentManager::DeserializePurposeList(const std::string& text) {
    std::vector<Purpose> purposes;
    try {
        const auto parsed = nlohmann::json::parse(text);
        // A single value counts as a list of one; objects give their member values in key order.
        std::vector<const nlohmann::json*> elements;
        // Iterating a JSON object yields its values in key order: {"z": {...}, "a": 5} gives 5
        // first, then the "z" object.
        if (parsed.is_array() || parsed.is_object()) {
            for (const auto& element : parsed) elements.push_back(&element);
        } else if (!parsed.is_null()) {
            elements.push_back(&parsed);
        }
        for (const auto* element : elements) {
            Purpose purpose;
            // A non-object element still adds a purpose, with all its fields empty.
            if (element->is_object()) {
                Assign(*element, "resourceId", purpose.resourceId);
                Assign(*element, "tenantId", purpose.tenantId);
                Assign(*element, "state", purpose.state);
                Assign(*element, "organization", purpose.organization);
                Assign(*element, "purposeId", purpose.purposeId);
                Assign(*element, "purposeResourceId", purpose.purposeResourceId);
                Assign(*element, "purposeVersion", purpose.purposeVersion);
                Assign(*element, "originType", purpose.originType);
                Assign(*element, "originId", purpose.originId);
                Assign(*element, "programId", purpose.programId);
                Assign(*element, "verbiageType", purpose.verbiageType);
                Assign(*element, "verbiageValue", purpose.verbiageValue);
                Assign(*element, "verbiageLocale", purpose.verbiageLocale);
                Assign(*element, "deviceId", purpose.deviceId);
                Assign(*element, "processingBasis", purpose.processingBasis);
                Assign(*element, "dateTime", purpose.dateTime);
            }
            purposes.push_back(std::move(purpose));
        }
    } catch (const std::exception& e) {
        LOG_ERROR << "failed to parse response " << text << " " << e.what();
    }
    return purposes;
}

}  // namespace zelko::plenar::agent
