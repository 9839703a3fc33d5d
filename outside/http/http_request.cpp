/*
 * Holds the data of one HTTP request and keeps its private key text from lingering in freed
 * memory: the assignment, the certificate setter and the destructor each overwrite the old key
 * bytes with OPENSSL_cleanse before the string is cleared or replaced. Header names and values are
 * checked before they are stored, and negative timeouts and speed limits are clamped to zero,
 * which the setters' comments treat as no limit.
 */
#include "outside/http/http_client.h"

#include <openssl/crypto.h>

namespace zelko::shared::http {

namespace {

// Overwrites the bytes in place before clear(), since clear() alone leaves them in the buffer;
// capacity beyond size() is not touched.
void Wipe(std::string& text) {
    OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

// The explicit length of 3 puts the NUL into the set; built from the bare literal the string would
// stop at the NUL and search only CR and LF.
bool HasControl(const std::string& text) { return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos; }

}  // namespace

// A negative timeout becomes 0, the same as no timeout.
HttpRequest::HttpRequest(HttpMethod method, std::string url, std::string body, long timeout)
    : method_(method), url_(std::move(url)), body_(std::move(body)), timeout_(timeout < 0 ? 0 : timeout) {}

HttpRequest::HttpRequest(const HttpRequest& other) = default;

HttpRequest& HttpRequest::operator=(const HttpRequest& other) {
    if (this != &other) {
        // The old key is wiped before assignment, since copying a shorter string into the same
        // buffer could leave the old key's tail bytes behind.
        Wipe(privateKeyPem_);
        method_ = other.method_;
        url_ = other.url_;
        body_ = other.body_;
        timeout_ = other.timeout_;
        headers_ = other.headers_;
        certificatePem_ = other.certificatePem_;
        privateKeyPem_ = other.privateKeyPem_;
        caPem_ = other.caPem_;
        caFile_ = other.caFile_;
        proxy_ = other.proxy_;
        resumeFrom_ = other.resumeFrom_;
        lowSpeedBytes_ = other.lowSpeedBytes_;
        lowSpeedSeconds_ = other.lowSpeedSeconds_;
        timeoutMilliseconds_ = other.timeoutMilliseconds_;
        cancel_ = other.cancel_;
    }
    return *this;
}

HttpRequest::~HttpRequest() { Wipe(privateKeyPem_); }

error::Error HttpRequest::AddHeader(const std::string& name, const std::string& value) {
    if (name.empty() || name.find(':') != std::string::npos || HasControl(name) || HasControl(value)) {
        // A name holding a control character is shown as "?" so CR, LF or NUL never reaches the
        // error text; the value is never put in the message.
        return error::Error(error::ErrorCategory::EC_StdException, 1,
                            "Invalid header name or value: " + (HasControl(name) ? std::string("?") : name),
                            "class std::invalid_argument", "HttpRequest::AddHeader");
    }
    headers_.emplace_back(name, value);
    return {};
}

void HttpRequest::SetClientCertificate(std::string certificatePem, std::string privateKeyPem) {
    // Wiped first for the same reason as in the assignment: the new key may reuse the old buffer.
    Wipe(privateKeyPem_);
    certificatePem_ = std::move(certificatePem);
    privateKeyPem_ = std::move(privateKeyPem);
}

void HttpRequest::SetCaCertificate(std::string caPem) { caPem_ = std::move(caPem); }
void HttpRequest::SetCaFile(std::string path) { caFile_ = std::move(path); }
void HttpRequest::SetProxy(std::string proxy) { proxy_ = std::move(proxy); }
void HttpRequest::SetResumeFrom(uint64_t offset) { resumeFrom_ = offset; }

void HttpRequest::SetLowSpeedLimit(long bytesPerSecond, long seconds) {
    // Negative arguments become 0, which turns the limit off.
    lowSpeedBytes_ = bytesPerSecond < 0 ? 0 : bytesPerSecond;
    lowSpeedSeconds_ = seconds < 0 ? 0 : seconds;
}

void HttpRequest::SetTimeoutMilliseconds(long milliseconds) {
    timeoutMilliseconds_ = milliseconds < 0 ? 0 : milliseconds;
}

void HttpRequest::SetCancel(std::shared_ptr<HttpCancel> cancel) { cancel_ = std::move(cancel); }

}  // namespace zelko::shared::http
