#include "outside/s3/s3_client.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "outside/attestation/key_tools.h"
#include "outside/http/http_client.h"
#include "outside/http/http_errors.h"
#include "outside/iot/iot_credential.h"
#include "outside/iot/iot_info.h"

namespace zelko::shared::s3 {

namespace {

error::Error MakeError(S3ErrorCodes code, std::string message, std::string origin) {
    return error::Error(error::ErrorCategory::EC_Component, static_cast<int32_t>(code), std::move(message),
                        std::string(kS3ErrorCodesType), std::move(origin));
}

// The object key's characters that pass a URL unchanged.
std::string EscapeKey(const std::string& key) {
    static const char* kHex = "0123456789ABCDEF";
    std::string out;
    // Every byte outside the listed set is percent-encoded, and '/' is kept so the key's segments
    // stay path segments; for example "a b.json" becomes "a%20b.json".
    for (unsigned char c : key) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            // High nibble first, then low: a space, 0x20, gives "%20".
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

error::Error CheckCredential(const iot::IoTCredential* credential, const char* origin) {
    if (credential == nullptr) return MakeError(S3ErrorCodes::NoCredential, "No credential", origin);
    // The credential's own error is returned as it is, so the caller sees the credential's failure
    // rather than an S3 code.
    if (credential->GetError()) return credential->GetError();
    return {};
}

void AddCredential(http::HttpRequest& request, const iot::IoTCredential& credential) {
    request.AddHeader("x-amz-security-token", credential.GetSessionToken());
    request.AddHeader("x-zelko-access-key-id", credential.GetAccessKeyId());
    // A CA file is set only when keys::CloudCaFile returns a non-empty path.
    if (const std::string ca = keys::CloudCaFile(); !ca.empty()) request.SetCaFile(ca);
}

}  // namespace

// A null client is replaced by an HttpClient built with two null arguments; trailing slashes are
// stripped so that endpoint_ + "/" + bucket never doubles the slash.
S3Client::S3Client(std::shared_ptr<http::IHttpClient> httpClient, std::string endpoint)
    : httpClient_(httpClient ? std::move(httpClient) : std::make_shared<http::HttpClient>(nullptr, nullptr)),
      endpoint_(std::move(endpoint)) {
    while (!endpoint_.empty() && endpoint_.back() == '/') endpoint_.pop_back();
}

S3Client::~S3Client() = default;

std::string S3Client::ObjectUrl(const std::string& uri, const std::string& key) const {
    std::string base;
    std::string rest;
    // An http or https URI is taken as the base unchanged, with no bucket parsing.
    if (uri.rfind("https://", 0) == 0 || uri.rfind("http://", 0) == 0) {
        base = uri;
    } else {
        if (uri.rfind("s3://", 0) == 0) rest = uri.substr(5);
        else if (uri.rfind("arn:aws:s3:::", 0) == 0) rest = uri.substr(13);
        else return {};
        const std::string bucket = rest.substr(0, rest.find('/'));
        const std::string prefix = rest.size() > bucket.size() ? rest.substr(bucket.size()) : "";
        if (bucket.empty()) return {};
        base = (endpoint_.empty() ? "https://" + bucket + ".s3.amazonaws.com" : endpoint_ + "/" + bucket) + prefix;
    }
    // With no key the URI itself names the object; DownloadFile relies on this.
    if (key.empty()) return base;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + "/" + EscapeKey(key);
}

error::Error S3Client::UploadJsonContent(const iot::IoTCredential* credential, const std::string& uri,
                                         const std::string& key, const std::string& content, const std::string&) {
    if (uri.empty() || key.empty()) return MakeError(S3ErrorCodes::InvalidArgument, "No uri or key", "UploadJsonContent");
    if (error::Error failure = CheckCredential(credential, "UploadJsonContent")) return failure;
    const std::string url = ObjectUrl(uri, key);
    if (url.empty()) return MakeError(S3ErrorCodes::InvalidUri, "Not an S3 uri: " + uri, "UploadJsonContent");
    http::HttpRequest request(http::HttpMethod::PUT, url, content, 300);
    request.AddHeader("Content-Type", "application/json");
    AddCredential(request, *credential);
    http::IHttpResponse* response = nullptr;
    error::Error failure = httpClient_->Perform(request, response);
    // A transport failure takes precedence; with none, any status outside 2xx becomes a status
    // error carrying the body when there is one.
    if (!failure && response != nullptr && response->GetStatusCode() / 100 != 2) {
        failure = http::MakeStatusError(response->GetStatusCode(),
                                        response->GetBody() != nullptr ? response->GetBody() : "", "UploadJsonContent");
    }
    // The response is released on every path once Perform has run.
    http::ReleaseHttpResponse(httpClient_->GetAllocator(), response);
    return failure;
}

error::Error S3Client::DownloadFile(const iot::IotInfo*, const iot::IoTCredential* credential, const std::string& uri,
                                    const std::string& path, uint64_t& size, bool& complete) {
    // size works both ways: on entry it holds the bytes the caller believes are already
    // downloaded, and on return it holds the bytes kept in the part file or the final file's size.
    const uint64_t asked = size;
    complete = false;
    if (uri.empty() || path.empty()) return MakeError(S3ErrorCodes::InvalidArgument, "No uri or path", "DownloadFile");
    // This transfer's own token: a cancel meant for another download neither cuts nor spares it, and
    // it wakes the transfer at once, also while the server sends nothing.
    auto cancel = std::make_shared<http::HttpCancel>();
    std::multimap<std::string, std::shared_ptr<http::HttpCancel>>::iterator registered;
    {
        std::lock_guard lock(transfersMutex_);
        // A multimap lets two downloads of the same path each hold a token; erasing one element
        // leaves the other iterators valid, so each entry stays removable by its own download.
        registered = transfers_.emplace(path, cancel);
    }
    // Removes this download's entry on every return, including the early error returns below.
    struct Unregister {
        S3Client* client;
        std::multimap<std::string, std::shared_ptr<http::HttpCancel>>::iterator entry;
        ~Unregister() {
            std::lock_guard lock(client->transfersMutex_);
            client->transfers_.erase(entry);
        }
    } unregister{this, registered};
    if (error::Error failure = CheckCredential(credential, "DownloadFile")) return failure;
    const std::string url = ObjectUrl(uri, "");
    if (url.empty()) return MakeError(S3ErrorCodes::InvalidUri, "Not an S3 uri: " + uri, "DownloadFile");

    const std::filesystem::path target(path);
    const std::filesystem::path part(path + ".part");
    std::error_code ec;
    // Continue only from bytes that are really there: a part file that went away, or a finished
    // file that was moved into place, starts the transfer afresh.
    const uint64_t held = std::filesystem::exists(part, ec) ? std::filesystem::file_size(part, ec) : 0;
    // The resume point is the smaller of what the caller asked for and what the part file holds.
    // For example, asked 500 with 800 held truncates the part to 500 and resumes there, while
    // asked 0 deletes it and starts over; a filesystem error also gives 0.
    const uint64_t start = ec ? 0 : std::min(asked, held);
    if (start == 0) {
        std::filesystem::remove(part, ec);
    } else if (start < held) {
        std::filesystem::resize_file(part, start, ec);
        if (ec) return MakeError(S3ErrorCodes::FileError, "Cannot write " + part.string(), "DownloadFile");
    }
    size = start;
    http::HttpRequest request(http::HttpMethod::GET, url, "", 0);
    request.SetLowSpeedLimit(1, 60);
    request.SetCancel(cancel);
    AddCredential(request, *credential);
    if (start > 0) request.SetResumeFrom(start);

    // Append mode makes the new bytes follow the kept prefix.
    std::ofstream out(part, std::ios::binary | std::ios::app);
    if (!out.is_open()) return MakeError(S3ErrorCodes::FileError, "Cannot write " + part.string(), "DownloadFile");
    bool writeFailed = false;
    uint64_t arrived = 0;
    int32_t status = 0;
    http::IHttpResponse* response = nullptr;
    // The run's stop ends the transfer as this download's own cancel does.
    const std::shared_ptr<foundation::StopToken> run = foundation::RunStop();
    error::Error failure = httpClient_->Perform(request, response, [&](const char* data, size_t length) {
        // A cancel seen between chunks returns false, as a write failure does, so no further bytes
        // are written.
        if (cancel->Cancelled()) return false;
        out.write(data, static_cast<std::streamsize>(length));
        writeFailed = !out;
        // arrived counts only bytes whose write succeeded, so a cut-off call reports what is
        // really in the part file.
        if (!writeFailed) arrived += length;
        return !writeFailed;
    });
    out.close();
    if (response != nullptr) status = response->GetStatusCode();
    http::ReleaseHttpResponse(httpClient_->GetAllocator(), response);
    if (writeFailed) return MakeError(S3ErrorCodes::FileError, "Cannot write " + part.string(), "DownloadFile");
    if (failure) {
        // Cut off mid-way: what came is kept for the next call to continue from.
        size = start + arrived;
        // A cancel, a run stop, or a partial transfer returns no error with complete still false,
        // so the caller can call again to continue; a failure that received nothing is returned.
        if (cancel->Cancelled() || run->Cancelled() || arrived > 0) return {};
        return failure;
    }
    // A non-success answer discards the part and resets size to 0, so the next call starts afresh.
    if (status / 100 != 2) {
        std::filesystem::remove(part, ec);
        size = 0;
        return http::MakeStatusError(status, "The object store answered " + std::to_string(status), "DownloadFile");
    }
    // A 200 answer to a ranged request sends the whole object after the old part. For example,
    // with start 500 and a 2000-byte object the part holds 2500 bytes, and the rewrite keeps the
    // last 2000; the whole part is read into memory to do this.
    if (start > 0 && status == 200) {
        // The range was ignored: the whole object followed the old part.
        std::ifstream in(part, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        in.close();
        std::ofstream rewrite(part, std::ios::binary | std::ios::trunc);
        rewrite.write(bytes.data() + start, static_cast<std::streamsize>(bytes.size() - start));
    }
    // The rename comes only after a success status, so the target never holds a partially
    // downloaded object.
    std::filesystem::rename(part, target, ec);
    if (ec) return MakeError(S3ErrorCodes::FileError, "Cannot move the download to " + path + ": " + ec.message(), "DownloadFile");
    size = std::filesystem::file_size(target, ec);
    complete = true;
    return {};
}

void S3Client::CancelDownload() {
    std::lock_guard lock(transfersMutex_);
    // Tokens only signal; each DownloadFile still removes its own entry when it returns.
    for (auto& [path, cancel] : transfers_) cancel->Cancel();
}

void S3Client::CancelDownload(const std::string& path) {
    std::lock_guard lock(transfersMutex_);
    auto [first, last] = transfers_.equal_range(path);
    for (auto it = first; it != last; ++it) it->second->Cancel();
}

}  // namespace zelko::shared::s3
