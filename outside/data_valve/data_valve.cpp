/*
 * Fetches per-gun filter rules from a rules service once, in the constructor, and uses them to cut
 * JSON data trees down to their allowed members. Load sends a GET to "<endpoint>/rules" with the
 * device's ids and the API key, and keeps any failure in error_; every later FilterCDMTrees call
 * then returns that error. Each rule names an exact gun, or a prefix when the gun ends in '*', and
 * a list of dotted paths. FilterCDMTrees picks the first matching rule and either copies the
 * allowed paths through CopyPath or passes the whole tree when "*" is allowed. It writes the
 * result as NUL-terminated text into the caller's buffer.
 */
#include "outside/data_valve/data_valve.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "foundation/json_text.h"
#include "foundation/utils_strings.h"
#include "outside/attestation/key_tools.h"
#include "outside/attestation/service_call.h"
#include "outside/device_info/device_info.h"
#include "outside/http/http_client.h"

namespace zelko::shared::valve {

namespace {

using nlohmann::json;

// Copies the allowed path of source into target; a missing path is skipped.
void CopyPath(const json& source, json& target, const std::string& path) {
    // Handles one dotted segment per call. Example: "nested.inner" on
    // {"nested":{"inner":3,"other":4}} makes target's "nested" an object, recurses with "inner"
    // and yields {"nested":{"inner":3}}.
    const size_t dot = path.find('.');
    const std::string head = path.substr(0, dot);
    const auto it = source.find(head);
    if (it == source.end()) return;
    if (dot == std::string::npos) {
        target[head] = *it;
        return;
    }
    // A path that continues through a non-object copies nothing.
    if (!it->is_object()) return;
    json& inner = target[head];
    if (!inner.is_object()) inner = json::object();
    CopyPath(*it, inner, path.substr(dot + 1));
    // Drops the object made above when the deeper path found nothing, so a missing path leaves no
    // empty member. An inner object already filled by an earlier path is kept.
    if (inner.empty()) target.erase(head);
}

// Percent-encoded, in lower case: the cloud keeps consents under the lower-case id.
std::string QueryText(const std::string& text) {
    // Unreserved bytes pass through with letters lowered; every other byte, including each byte of
    // a multi-byte character, becomes %XX in upper-case hex. Example: "AB c" gives "ab%20c".
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(std::tolower(byte));
        } else {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 15];
        }
    }
    return out;
}

}  // namespace

error::Error MakeError(ValveClientErrorCodes code, std::string message, std::string origin) {
    return error::Error(error::ErrorCategory::EC_Component, static_cast<int32_t>(code), std::move(message),
                        std::string(kValveClientErrorCodesType), std::move(origin));
}

ValveControllerMetadata::ValveControllerMetadata(std::string country, std::string assetUnit, std::string deviceId,
                                                 std::string edgeType, std::string assetId, std::string assetType,
                                                 std::string accountLoginId, std::string accountPlatformUserId,
                                                 std::string deviceUniqueId)
    : country_(std::move(country)),
      assetUnit_(std::move(assetUnit)),
      deviceId_(std::move(deviceId)),
      edgeType_(std::move(edgeType)),
      assetId_(std::move(assetId)),
      assetType_(std::move(assetType)),
      accountLoginId_(std::move(accountLoginId)),
      accountPlatformUserId_(std::move(accountPlatformUserId)),
      deviceUniqueId_(std::move(deviceUniqueId)) {}

// Prod and any value outside the three listed cases fall through to the production address.
std::string DefaultEndpoint(Stack stack) {
    switch (stack) {
        case Stack::Dev: return "https://api.dev.pciot.zelko.com/clientdatavalvecontroller";
        case Stack::Pie: return "https://api.pie.pciot.zelko.com/clientdatavalvecontroller";
        case Stack::Stage: return "https://api.stage.pciot.zelko.com/clientdatavalvecontroller";
        case Stack::Prod: break;
    }
    return "https://api.us-east-1.pciot.zelko.com/clientdatavalvecontroller";
}

Configuration::Configuration(Stack stack, std::string apiKey, http::IHttpClient* httpClient)
    : stack_(stack), apiKey_(std::move(apiKey)), httpClient_(httpClient), endpoint_(DefaultEndpoint(stack)) {}

DataValveClientBase::DataValveClientBase(const Configuration& configuration, device::IDeviceInfo* deviceInfo) {
    error_ = Load(configuration, deviceInfo);
}

DataValveClientBase::~DataValveClientBase() = default;

error::Error DataValveClientBase::Load(const Configuration& configuration, device::IDeviceInfo* deviceInfo) {
    // own keeps a client made here alive only for this call; a client from the configuration is
    // used but never owned.
    std::unique_ptr<http::HttpClient> own;
    http::IHttpClient* client = configuration.GetHttpClient();
    if (client == nullptr) {
        own = std::make_unique<http::HttpClient>(nullptr, deviceInfo);
        client = own.get();
    }
    const char* id = deviceInfo != nullptr ? deviceInfo->GetDeviceSNRId() : nullptr;
    // The firmware id keys the device's consent in the cloud, which the rules follow; a device
    // whose id cannot be read asks without one.
    const char* uuid = nullptr;
    try {
        if (deviceInfo != nullptr) uuid = deviceInfo->GetSystemUuid();
    } catch (const std::exception&) {
    }
    // Only the uuid is encoded; the id is sent as read. Example: endpoint E, id "sn" and uuid
    // "AB-1" give E/rules?deviceUniqueId=sn&deviceUuid=ab-1.
    http::HttpRequest request(http::HttpMethod::GET,
                              plenar::agent::Utils::JoinUrl(configuration.GetEndpoint(), "rules") +
                                  "?deviceUniqueId=" + (id != nullptr ? id : "") +
                                  "&deviceUuid=" + QueryText(uuid != nullptr ? uuid : ""),
                              "", 60);
    request.AddHeader("x-api-key", configuration.GetApiKey());
    if (const std::string ca = keys::CloudCaFile(); !ca.empty()) request.SetCaFile(ca);
    request.AddHeader("Accept", "application/json");
    http::IHttpResponse* response = nullptr;
    if (error::Error failure = client->Perform(request, response)) {
        http::ReleaseHttpResponse(client->GetAllocator(), response);
        return MakeError(ValveClientErrorCodes::RulesUnavailable, "Cannot fetch the filter rules: " + failure.what(),
                         "DataValveClient");
    }
    const int32_t status = response->GetStatusCode();
    // Copied into a string before ReleaseHttpResponse, so the text outlives the response.
    const std::string body = response->GetBody() != nullptr ? std::string(response->GetBody(), response->GetBodySize()) : "";
    http::ReleaseHttpResponse(client->GetAllocator(), response);
    if (status != 200)
        return MakeError(ValveClientErrorCodes::RulesUnavailable,
                         "The rules service answered " + std::to_string(status) + ": " + body, "DataValveClient");
    // Parses without exceptions: malformed text becomes a discarded value, which fails the object
    // check.
    const json document = json::parse(body, nullptr, false);
    if (!document.is_object() || !document.contains("rules") || !document["rules"].is_array())
        return MakeError(ValveClientErrorCodes::InvalidRules, "The filter rules are not valid", "DataValveClient");
    // One bad entry rejects the whole response. rules_ may keep entries added before it, but the
    // stored error makes FilterCDMTrees return before consulting them.
    for (const auto& entry : document["rules"]) {
        if (!entry.is_object() || !entry.contains("gun") || !entry["gun"].is_string() || !entry.contains("allow") ||
            !entry["allow"].is_array())
            return MakeError(ValveClientErrorCodes::InvalidRules, "A filter rule is not valid: " + keys::Dump(entry),
                             "DataValveClient");
        Rule rule;
        rule.gun = entry["gun"].get<std::string>();
        // Example: gun "all.*" becomes the prefix "all.", matching "all.of.it" but not "all". A
        // gun of "*" alone becomes an empty prefix that matches every gun.
        if (!rule.gun.empty() && rule.gun.back() == '*') {
            rule.prefix = true;
            rule.gun.pop_back();
        }
        // Paths are kept as written; a "*" among them is recognised in FilterCDMTrees as the whole
        // tree.
        for (const auto& path : entry["allow"]) {
            if (!path.is_string() || path.get<std::string>().empty())
                return MakeError(ValveClientErrorCodes::InvalidRules, "A filter rule is not valid: " + keys::Dump(entry),
                                 "DataValveClient");
            rule.allow.push_back(path.get<std::string>());
        }
        rules_.push_back(std::move(rule));
    }
    return {};
}

error::Error DataValveClientBase::FilterCDMTrees(const char* dataTree, const char* gun, char* buffer,
                                                 size_t bufferSize, const IValveControllerMetadata&) const {
    // After a failed Load, every call returns that error before any argument is checked.
    if (error_) return error_;
    if (dataTree == nullptr || gun == nullptr || buffer == nullptr || bufferSize == 0)
        return MakeError(ValveClientErrorCodes::InvalidArgument, "No data, gun or buffer", "FilterCDMTrees");
    const std::string name = gun;
    const Rule* match = nullptr;
    // The first match wins in the order the service listed the rules, so an earlier prefix shadows
    // a later exact gun.
    for (const auto& rule : rules_) {
        if (rule.prefix ? name.rfind(rule.gun, 0) == 0 : name == rule.gun) {
            match = &rule;
            break;
        }
    }
    // Where the whole tree passes, or none of it, no document of it is made: its text, as the
    // document would be dumped, is what passes, and a tree without a rule is only checked.
    const bool whole =
        match != nullptr && std::find(match->allow.begin(), match->allow.end(), "*") != match->allow.end();
    std::string text;
    json data;
    bool object = false;
    if (whole) {
        try {
            // An exception from Compact on bad text leaves text empty, which fails the object test
            // below.
            text = plenar::agent::json_text::Compact(dataTree);
        } catch (const json::exception&) {
        }
        object = !text.empty() && text.front() == '{';
    } else if (match == nullptr) {
        // Leading blanks are skipped and a '{' is required, then accept validates the whole text
        // without keeping a document. Example: "[1]" fails the brace test and "{} {}" fails
        // accept.
        const char* first = dataTree + std::strspn(dataTree, " \t\r\n");
        object = *first == '{' && json::accept(dataTree);
    } else {
        data = json::parse(dataTree, nullptr, false);
        object = data.is_object();
    }
    // Shape is checked before consent, so a tree with no rule that is not an object reports
    // InvalidData rather than NoConsent.
    if (!object)
        return MakeError(ValveClientErrorCodes::InvalidData, "The data tree is not a JSON object",
                         "FilterCDMTrees");
    if (match == nullptr) {
        return error::Error(error::ErrorCategory::EC_Component,
                            static_cast<int32_t>(ValveFilterError::ValveFilterErrorType::NoConsent),
                            "No consent for " + name, std::string(kValveFilterErrorType), "FilterCDMTrees");
    }
    if (!whole) {
        json filtered = json::object();
        // Paths are applied in order into one object, so paths sharing a parent merge under it.
        for (const auto& path : match->allow) CopyPath(data, filtered, path);
        text = keys::Dump(filtered);
    }
    // The buffer needs room for the terminating NUL. Example: {"a":12345} is 11 characters and
    // needs 12 bytes, so a 4-byte buffer gets this error and is left untouched.
    if (text.size() + 1 > bufferSize)
        return MakeError(ValveClientErrorCodes::BufferTooSmall, "The buffer is too small for the filtered tree", "FilterCDMTrees");
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return {};
}

}  // namespace zelko::shared::valve
