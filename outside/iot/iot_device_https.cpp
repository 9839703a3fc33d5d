/*
 * Carries the device's HTTPS requests: shadow get, update and delete, publishing by HTTP, and
 * fetching temporary credentials. Each builds a URL with its path parts percent-encoded and goes
 * through Https. Https attaches the device's client certificate, the optional CA and the thing
 * name header, and turns transport failures and non-2xx statuses into errors. RequestCancelScope
 * lets a caller give every request made on its thread a cancel token without passing it down.
 * GetCredentials caches the answer under credentialMutex_ until it is near its expiry.
 */
#include <algorithm>
#include <cctype>
#include <ctime>

#include <nlohmann/json.hpp>

#include "outside/iot/iot_device_impl.h"

namespace zelko::shared::iot {

using device::Failure;
using device::kDefaultDataPort;
using device::SplitHostPort;
using device::Wipe;

namespace {

// A credential this close to its expiry is fetched again.
constexpr std::chrono::minutes kCredentialMargin(5);
// Upper bound on a credential answer's size; a larger body is wiped and refused.
constexpr size_t kMaxCredentialAnswer = 64 * 1024;

// Keeps letters, digits, '-', '_', '.' and '~', and writes every other byte as '%' plus two
// upper-case hex digits. A space (0x20) gives "%20" and '/' (0x2F) gives "%2F", so the topic "a/b"
// becomes the single segment "a%2Fb".
std::string UrlEncode(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Iterating as unsigned char keeps bytes above 127 non-negative for isalnum and for the
    // shifts.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

// The AWS name for a failure of the HTTPS side (libcurl's result code).
std::string_view TransferAwsName(int64_t curlCode) {
    // Groups libcurl's result codes into the AWS names used elsewhere; the long run of listed
    // codes maps to the TLS negotiation name, and any other code is reported as a closed socket.
    switch (curlCode) {
        case 5:
        case 6:
            return kAwsDnsQueryFailed;
        case 7:
            return kAwsSocketConnectionRefused;
        case 28:
            return kAwsSocketTimeout;
        case 35:
        case 53:
        case 54:
        case 58:
        case 59:
        case 60:
        case 66:
        case 77:
        case 80:
        case 82:
        case 83:
        case 90:
        case 91:
        case 98:
            return kAwsTlsNegotiationFailure;
        default:
            return kAwsSocketClosed;
    }
}

int64_t ParseIsoTime(const std::string& text) {
    std::tm utc{};
    // Reads the date and time as UTC and ignores anything after the seconds, such as a zone
    // suffix; text that does not parse gives 0.
    if (strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &utc) == nullptr) return 0;
    return static_cast<int64_t>(timegm(&utc));
}

// Cancel token for the HTTPS requests of the current thread, set and restored by
// RequestCancelScope; it is empty when no scope is open.
thread_local std::shared_ptr<http::HttpCancel> threadRequestCancel;

}  // namespace

// Installs the token for this thread and keeps the one it replaced, so scopes nest and the
// destructor restores the outer one.
RequestCancelScope::RequestCancelScope(std::shared_ptr<http::HttpCancel> cancel)
    : previous_(std::exchange(threadRequestCancel, std::move(cancel))) {}

RequestCancelScope::~RequestCancelScope() { threadRequestCancel = std::move(previous_); }

std::string IoTDevice::Impl::HttpsBase() const {
    if (!credentialEndpoint_.empty()) {
        std::string host;
        int port = 443;
        SplitHostPort(credentialEndpoint_, 443, host, port);
        return "https://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
               std::to_string(port);
    }
    return "https://" + mqttHost_ + ":" + std::to_string(kDefaultDataPort);
}

IoTResult IoTDevice::Impl::Https(http::HttpMethod method, const std::string& url, const std::string& body,
                                 const char* origin, bool keepContent) {
    if (materialError_) return Failure(materialError_);
    // The timeout is whole seconds, rounded up and at least 1: 10000 ms gives 10, 1500 gives 2 and
    // 0 gives 1.
    const long seconds = std::max<long>(1, static_cast<long>((timeoutMs.load() + 999) / 1000));
    http::HttpRequest request(method, url, body, seconds);
    if (threadRequestCancel) request.SetCancel(threadRequestCancel);
    request.SetClientCertificate(certificatePem_, keyPem_);
    if (!caPem_.empty()) request.SetCaCertificate(caPem_);
    if (!body.empty()) request.AddHeader("Content-Type", "application/json");
    request.AddHeader("x-amzn-iot-thingname", thing_);
    http::IHttpResponse* response = nullptr;
    // response is used below only when transfer reports no error.
    const error::Error transfer = http_.Perform(request, response);
    // A transport failure carries libcurl's code and its AWS name; no HTTP code is set.
    if (transfer) {
        return Failure(MakeConnectionError(ConnectionFamily::AwsIotErrorCodes, transfer.code(),
                                           TransferAwsName(transfer.code()), transfer.what(), origin));
    }
    IoTResult result;
    result.httpCode = response->GetStatusCode();
    const std::string text(response->GetBody(), response->GetBodySize());
    // The body is copied into text first, because it belongs to the response released here.
    http::ReleaseHttpResponse(http_.GetAllocator(), response);
    // A non-2xx status is returned as result.error with httpCode kept; the server's body is the
    // detail, or "HTTP status 404" (for example) when the body is empty.
    if (result.httpCode < 200 || result.httpCode > 299) {
        result.error = MakeIotHttpError(result.httpCode, text.empty() ? "HTTP status " + std::to_string(result.httpCode) : text, origin);
        return result;
    }
    // Any 2xx, such as 204, is reported as 200, and the body is kept only for callers that asked
    // for it.
    result.httpCode = 200;
    if (keepContent) result.content = text;
    return result;
}

IoTResult IoTDevice::Impl::GetShadow(const std::string& name) {
    // The thing and shadow names are encoded, so characters like '/' or '?' stay inside their own
    // part of the path or query.
    return Https(http::HttpMethod::GET, dataBase_ + "/things/" + UrlEncode(thing_) + "/shadow?name=" + UrlEncode(name),
                 {}, "IoTDevice::GetShadow", true);
}

IoTResult IoTDevice::Impl::UpdateShadow(const std::string& name, const std::string& document) {
    return Https(http::HttpMethod::POST,
                 dataBase_ + "/things/" + UrlEncode(thing_) + "/shadow?name=" + UrlEncode(name), document,
                 "IoTDevice::UpdateShadow", false);
}

IoTResult IoTDevice::Impl::DeleteShadow(const std::string& name) {
    return Https(http::HttpMethod::DEL,
                 dataBase_ + "/things/" + UrlEncode(thing_) + "/shadow?name=" + UrlEncode(name), {},
                 "IoTDevice::DeleteShadow", false);
}

IoTResult IoTDevice::Impl::PublishByHttp(const std::string& topic, const std::string& message) {
    // QoS 1 is requested in the query, and the topic is sent as one encoded path segment.
    return Https(http::HttpMethod::POST, dataBase_ + "/topics/" + UrlEncode(topic) + "?qos=1", message,
                 "IoTDevice::PublishByHttp", false);
}

std::shared_ptr<IoTCredential> IoTDevice::Impl::GetCredentials() {
    std::lock_guard lock(credentialMutex_);
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    // A cached credential is reused while its expiry is more than five minutes (300 s) away: with
    // an expiry of 10000, a call at 9700 or later fetches again.
    if (credential_ && now + std::chrono::seconds(kCredentialMargin).count() < credentialExpiry_) return credential_;
    // Dropping the cached credential first means a failed fetch leaves no stale credential to
    // return later.
    credential_.reset();
    std::string host;
    int port = 443;
    SplitHostPort(credentialEndpoint_, 443, host, port);
    // Without a credential endpoint there is nothing to ask, so the answer is null.
    if (host.empty()) return nullptr;
    // A leading '/' is added when missing, so "role/x" becomes "/role/x"; an empty path stays
    // empty.
    const std::string path = credentialPath_.empty() || credentialPath_.front() == '/' ? credentialPath_ : "/" + credentialPath_;
    IoTResult result = Https(http::HttpMethod::GET, HttpsBase() + path, {}, "IoTDevice::GetCredentials", true);
    if (result.error || !result.content) return nullptr;
    // A credential answer is a few hundred bytes; anything far larger is not one.
    if (result.content->size() > kMaxCredentialAnswer) {
        Wipe(*result.content);
        return nullptr;
    }
    // Parsing without exceptions yields a discarded value on bad JSON; the first at() below then
    // throws, which lands in the catch.
    const auto document = nlohmann::json::parse(*result.content, nullptr, false);
    Wipe(*result.content);
    try {
        const auto& values = document.at("credentials");
        std::string access = values.at("accessKeyId").get<std::string>();
        std::string secret = values.at("secretAccessKey").get<std::string>();
        std::string token = values.at("sessionToken").get<std::string>();
        std::string expiration = values.at("expiration").get<std::string>();
        // The session token may be empty, but an answer without a key id or a secret is refused.
        if (access.empty() || secret.empty()) return nullptr;
        // An expiration that fails to parse sets the expiry to 0, so the credential is returned
        // this once and fetched again at the next call.
        credentialExpiry_ = ParseIsoTime(expiration);
        credential_ = std::make_shared<IoTCredential>(error::Error(), std::move(access), std::move(secret),
                                                      std::move(token), std::move(expiration));
        Wipe(secret);
        Wipe(token);
    } catch (const nlohmann::json::exception&) {
        return nullptr;
    }
    return credential_;
}

}  // namespace zelko::shared::iot
