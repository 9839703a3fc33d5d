/*
 * Sends HTTP requests through libcurl and pools handles by the client certificate and CA material
 * each request brings. Perform checks the method and the cancel and run-stop tokens, then takes a
 * handle from Pool, which parses PEM material into Credentials on first use. It resets and
 * configures the handle and runs it through PerformCancellable on a multi handle that cancels can
 * wake. The handle then goes back to the pool before the result is built. Successful responses are
 * placed in memory from the client's Allocator, and ReleaseHttpResponse must free them with that
 * same allocator.
 */
#include "outside/http/http_client.h"

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "outside/http/http_errors.h"
#include "platform/sockets.h"
#include "platform/steady_clock.h"

namespace zelko::shared::http {

namespace {

// Every error this file builds names this origin.
constexpr const char* kOrigin = "HttpClient::Perform";

// Owns copies of the status, body and headers. The body pointer stays valid for the life of the
// response.
class HttpResponse : public IHttpResponse {
  public:
    HttpResponse(int32_t status, std::string body, std::vector<std::pair<std::string, std::string>> headers)
        : status_(status), body_(std::move(body)), headers_(std::move(headers)) {}

    int32_t GetStatusCode() const override { return status_; }
    const char* GetBody() const override { return body_.c_str(); }
    size_t GetBodySize() const override { return body_.size(); }
    // Matching ignores case, and when a name repeats the last match wins. "Set-Cookie: a" followed
    // by "set-cookie: b" returns "b". Returns null when the name is absent.
    const char* GetHeader(const char* name) const override {
        if (name == nullptr) return nullptr;
        const std::string wanted = Lower(name);
        const char* found = nullptr;
        for (const auto& [key, value] : headers_) {
            if (Lower(key) == wanted) found = value.c_str();
        }
        return found;
    }

  private:
    static std::string Lower(std::string text) {
        // The cast to unsigned char keeps std::tolower defined for bytes above 127.
        for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    }

    int32_t status_;
    std::string body_;
    std::vector<std::pair<std::string, std::string>> headers_;
};

// Per-request state shared by both libcurl callbacks through WRITEDATA and HEADERDATA.
struct Transfer {
    std::string body;
    // When the sink holds a callable, body data goes to it and body stays empty.
    const HttpBodySink* sink = nullptr;
    bool sinkRefused = false;
    std::vector<std::pair<std::string, std::string>> headers;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    // libcurl hands over size*count bytes. Returning any other count makes libcurl abort the
    // transfer with a write error.
    const size_t bytes = size * count;
    if (transfer->sink != nullptr && *transfer->sink) {
        if (!(*transfer->sink)(data, bytes)) {
            transfer->sinkRefused = true;
            // Recording the refusal lets TransferFailure say that the receiver stopped the
            // transfer and not the network.
            return 0;
        }
        return bytes;
    }
    transfer->body.append(data, bytes);
    return bytes;
}

// libcurl calls this once per header line, including the status line and the blank line that ends
// the headers.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t bytes = size * count;
    std::string line(data, bytes);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) {
        // A new status line (after a 100 Continue): the headers before it belong to another answer.
        transfer->headers.clear();
        return bytes;
    }
    const auto colon = line.find(':');
    // Lines without a colon, such as the blank line that ends the headers, are skipped.
    if (colon == std::string::npos) return bytes;
    std::string value = line.substr(colon + 1);
    const auto start = value.find_first_not_of(" \t");
    // Leading spaces and tabs are trimmed. "Content-Type:  text/plain" gives "text/plain", and
    // "X-A:" gives an empty value.
    value = start == std::string::npos ? std::string() : value.substr(start);
    transfer->headers.emplace_back(line.substr(0, colon), std::move(value));
    return bytes;
}

const char* MethodName(HttpMethod method) {
    switch (method) {
        case HttpMethod::GET: return "GET";
        case HttpMethod::POST: return "POST";
        case HttpMethod::HEAD: return "HEAD";
        case HttpMethod::DEL: return "DELETE";
        case HttpMethod::OPTIONS: return "OPTIONS";
        case HttpMethod::PATCH: return "PATCH";
        case HttpMethod::TRACE: return "TRACE";
        case HttpMethod::PUT: return "PUT";
    }
    // Reached only for a value outside the listed cases. Perform reports that as an unknown
    // method.
    return nullptr;
}

// The connection's socket, close-on-exec: a program the agent starts never holds its connections.
curl_socket_t OpenSocket(void*, curlsocktype, curl_sockaddr* address) {
    const int fd = platform::OpenSocket(address->family, address->socktype, address->protocol);
    // A negative descriptor becomes CURL_SOCKET_BAD, which makes libcurl fail the connect.
    return fd < 0 ? CURL_SOCKET_BAD : fd;
}

void GlobalInit() {
    static std::once_flag once;
    // curl_global_init runs once per process, when the first client is built.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

class Bio {
  public:
    // BIO_new_mem_buf reads the string's bytes in place without copying, so the string must
    // outlive the Bio.
    explicit Bio(const std::string& text) : bio_(BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))) {}
    ~Bio() { BIO_free(bio_); }
    Bio(const Bio&) = delete;
    Bio& operator=(const Bio&) = delete;
    BIO* get() const { return bio_; }

  private:
    BIO* bio_;
};

// Reads certificates in order until the first read fails, so any trailing text that is not a
// certificate ends the list. The caller owns each X509 and must free it.
std::vector<X509*> ReadCertificates(const std::string& pem) {
    std::vector<X509*> certificates;
    Bio bio(pem);
    if (bio.get() == nullptr) return certificates;
    while (X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        certificates.push_back(certificate);
    }
    return certificates;
}

// A client certificate (with the chain after it), its key and trusted roots, parsed from PEM.
class Credentials {
  public:
    Credentials() = default;
    Credentials(const Credentials&) = delete;
    Credentials& operator=(const Credentials&) = delete;
    ~Credentials() {
        for (X509* certificate : chain_) X509_free(certificate);
        for (X509* root : roots_) X509_free(root);
        EVP_PKEY_free(key_);
    }

    // CURLE_OK, or the code and text of the material that cannot be used.
    CURLcode Parse(const HttpRequest& request, std::string& problem) {
        // The key is parsed even when no certificate was read, but a missing certificate is
        // reported first.
        if (!request.GetClientCertificate().empty()) {
            chain_ = ReadCertificates(request.GetClientCertificate());
            Bio bio(request.GetClientKey());
            key_ = bio.get() != nullptr ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
            if (chain_.empty()) {
                problem = "could not load PEM client certificate";
                return CURLE_SSL_CERTPROBLEM;
            }
            // The key must match the first certificate in the text, which is the one presented to
            // the server.
            if (key_ == nullptr || X509_check_private_key(chain_.front(), key_) != 1) {
                problem = "unable to set private key";
                return CURLE_SSL_CERTPROBLEM;
            }
        }
        if (!request.GetCaCertificate().empty()) {
            roots_ = ReadCertificates(request.GetCaCertificate());
            // Any CA text is non-empty by this point, so an empty result means no certificate in
            // it could be read.
            if (roots_.empty()) {
                problem = "error setting certificate verify locations: no certificate in the CA text";
                return CURLE_SSL_CACERT_BADFILE;
            }
        }
        return CURLE_OK;
    }

    bool HasRoots() const { return !roots_.empty(); }

    // libcurl calls it for each new TLS connection of a handle.
    static CURLcode Apply(CURL*, void* context, void* user) {
        // The context belongs to the new connection; each new connection of the handle gets its
        // own call.
        auto* ssl = static_cast<SSL_CTX*>(context);
        const auto* self = static_cast<const Credentials*>(user);
        if (!self->chain_.empty()) {
            if (SSL_CTX_use_certificate(ssl, self->chain_.front()) != 1) return CURLE_SSL_CERTPROBLEM;
            for (size_t i = 1; i < self->chain_.size(); ++i) {
                // add1 takes its own reference, so the connection and this object each keep a
                // reference they later release.
                if (SSL_CTX_add1_chain_cert(ssl, self->chain_[i]) != 1) return CURLE_SSL_CERTPROBLEM;
            }
            if (SSL_CTX_use_PrivateKey(ssl, self->key_) != 1) return CURLE_SSL_CERTPROBLEM;
        }
        // The connection's own store (libcurl was given no roots) receives the parsed ones.
        X509_STORE* store = SSL_CTX_get_cert_store(ssl);
        for (X509* root : self->roots_) {
            // A null store fails the connection in the same way as an unusable CA text would.
            if (store == nullptr || X509_STORE_add_cert(store, root) != 1) return CURLE_SSL_CACERT_BADFILE;
        }
        return CURLE_OK;
    }

  private:
    // The first entry is the client certificate and the rest form its chain.
    std::vector<X509*> chain_;
    std::vector<X509*> roots_;
    EVP_PKEY* key_ = nullptr;
};

// A libcurl handle: between requests it keeps its connections, TLS sessions and DNS answers.
// Every transfer runs through a multi handle that a cancel can wake; the multi handle lives as long as
// the easy one, since it keeps the connections that the next request on the handle reuses.
struct Handle {
    // Either pointer may be null if creation failed. Perform checks curl and PerformCancellable
    // checks multi.
    CURL* curl = curl_easy_init();
    CURLM* multi = curl_multi_init();
    Handle() = default;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (curl != nullptr) curl_easy_cleanup(curl);
        if (multi != nullptr) curl_multi_cleanup(multi);
    }
};

// Frees the list on every return from Perform, including the early ones taken while the list is
// being built.
struct HeaderList {
    curl_slist* list = nullptr;
    HeaderList() = default;
    HeaderList(const HeaderList&) = delete;
    HeaderList& operator=(const HeaderList&) = delete;
    ~HeaderList() { curl_slist_free_all(list); }
};

// At most 4 idle handles are kept per material set. Beyond that, a returned handle is closed.
constexpr size_t kIdleHandlesPerMaterial = 4;
// At most 8 material sets are kept, counting the empty key. Adding a ninth evicts the least
// recently used of the others.
constexpr size_t kMaterialSets = 8;

// A digest of the material a request brings, so the key is not kept as text; empty for none.
std::string MaterialKey(const HttpRequest& request) {
    // All requests without material share the empty key and its entry.
    if (request.GetClientCertificate().empty() && request.GetCaCertificate().empty()) return {};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    bool ok = context != nullptr && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1;
    // Each part is hashed after its length. Without the lengths, certificate "ab" with key "c" and
    // certificate "a" with key "bc" would hash the same bytes.
    for (const std::string* part :
         {&request.GetClientCertificate(), &request.GetClientKey(), &request.GetCaCertificate()}) {
        const uint64_t length = part->size();
        ok = ok && EVP_DigestUpdate(context, &length, sizeof length) == 1 &&
             EVP_DigestUpdate(context, part->data(), part->size()) == 1;
    }
    ok = ok && EVP_DigestFinal_ex(context, digest, &size) == 1;
    EVP_MD_CTX_free(context);
    // The key is the raw binary digest: 32 bytes for SHA-256.
    return ok ? std::string(reinterpret_cast<const char*>(digest), size) : std::string();
}

// Whether the whole body (of `size` bytes, none for 0) has left: the peer may have it.
bool BodySent(CURL* curl, curl_off_t size) {
    curl_off_t sent = 0;
    // For example, a 500-byte body with 500 bytes uploaded returns true. A size of 0 always
    // returns false, so bodiless requests never get the grace period.
    return size > 0 && curl_easy_getinfo(curl, CURLINFO_SIZE_UPLOAD_T, &sent) == CURLE_OK && sent >= size;
}

// curl_easy_perform, but through a multi handle of its own that the tokens can wake: a cancel ends the
// transfer at once instead of at libcurl's next check of a quiet connection, and so does the run's
// stop, unless the whole body has left: its answer then has the grace.
CURLcode PerformCancellable(CURL* curl, CURLM* multi, HttpCancel* own, HttpCancel& run, curl_off_t body) {
    // A multi handle that failed to be created is reported as out of memory.
    if (multi == nullptr) return CURLE_OUT_OF_MEMORY;
    if (curl_multi_add_handle(multi, curl) != CURLM_OK) return CURLE_FAILED_INIT;
    // This code stands when the loop ends through a cancel or run stop, or when registration
    // fails.
    CURLcode code = CURLE_ABORTED_BY_CALLBACK;
    // curl_multi_wakeup makes a waiting curl_multi_poll return early, so a cancel ends the wait at
    // once.
    auto wake = [multi] { curl_multi_wakeup(multi); };
    // The run token is registered only after the own token was. Only what was registered is
    // unregistered below.
    const bool registered_own = own == nullptr || own->Register(multi, wake);
    const bool registered_run = registered_own && run.Register(multi, wake);
    // Set once the run stops after the whole body left: until then the answer is still awaited.
    int64_t grace_end = 0;
    if (registered_run) {
        while (own == nullptr || !own->Cancelled()) {
            // The first time the run stop is seen, the transfer ends unless the body was fully
            // sent. If it was, a deadline is set and the transfer ends once that deadline passes.
            if (run.Cancelled()) {
                if (grace_end == 0) {
                    if (!BodySent(curl, body)) break;
                    grace_end = platform::SteadyNowNanos() + foundation::kAnswerGraceNanos;
                } else if (platform::SteadyNowNanos() >= grace_end) {
                    break;
                }
            }
            int running = 0;
            if (curl_multi_perform(multi, &running) != CURLM_OK) {
                code = CURLE_FAILED_INIT;
                break;
            }
            // No running transfers means this one finished; its result is read from the DONE
            // message. FAILED_INIT stands if no such message arrives.
            if (running == 0) {
                int left = 0;
                code = CURLE_FAILED_INIT;
                while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
                    if (message->msg == CURLMSG_DONE) code = message->data.result;
                }
                break;
            }
            // libcurl shortens the wait to its own next timer (the transfer's timeout among them).
            int wait_ms = 1000;
            // The wait is cut to the time left in the grace period, plus 1 ms, within 1 to 1000
            // ms. With 2.5 ms left, 2'500'000 / 1'000'000 + 1 gives 3 ms.
            if (grace_end != 0)
                wait_ms = static_cast<int>(std::clamp<int64_t>((grace_end - platform::SteadyNowNanos()) / 1'000'000 + 1,
                                                               1, 1000));
            curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
        }
        run.Unregister(multi);
    }
    if (registered_own && own != nullptr) own->Unregister(multi);
    // The easy handle leaves the multi handle after every transfer, so it can be reset and added
    // again on its next use.
    curl_multi_remove_handle(multi, curl);
    return code;
}

// errorText is the buffer given as CURLOPT_ERRORBUFFER. It is appended after libcurl's generic
// text for the code only when libcurl wrote something into it.
error::Error TransferFailure(CURLcode code, const char* errorText, bool sinkRefused, bool cancelled) {
    std::string message = curl_easy_strerror(code);
    if (errorText[0] != '\0') message += std::string(": ") + errorText;
    if (sinkRefused) message += " (the receiver stopped the transfer)";
    // The cancelled tag is added only to an aborted transfer, not to timeouts or other failures
    // that happen after a cancel.
    if (code == CURLE_ABORTED_BY_CALLBACK && cancelled) message += " (cancelled)";
    return MakeTransferError(static_cast<int32_t>(code), std::move(message), kOrigin);
}

error::Error CancelledBeforeSent() {
    return MakeTransferError(CURLE_ABORTED_BY_CALLBACK, "The request was cancelled before it was sent", kOrigin);
}

}  // namespace

// Handles kept per set of material: a connection is only ever reused with the certificate and
// trusted roots it was opened with.
struct HttpClient::Pool {
    struct Entry {
        // Shared, so evicting an entry does not free material that a transfer in progress is still
        // using through its own pointer.
        std::shared_ptr<const Credentials> credentials;
        std::vector<std::unique_ptr<Handle>> idle;
        // The value of clock at this entry's last Take. The entry with the lowest value is evicted
        // first.
        uint64_t lastUse = 0;
    };

    // A handle for the request's material (parsed on its first use), or null with the reason.
    std::unique_ptr<Handle> Take(const HttpRequest& request, std::string& key,
                                 std::shared_ptr<const Credentials>& credentials, CURLcode& code,
                                 std::string& problem) {
        const bool material = !request.GetClientCertificate().empty() || !request.GetCaCertificate().empty();
        key = MaterialKey(request);
        // Material is present but the digest failed, which would otherwise file the request under
        // the key meant for no material.
        if (material && key.empty()) {
            code = CURLE_OUT_OF_MEMORY;
            problem = "no digest of the certificate";
            return nullptr;
        }
        {
            std::lock_guard guard(mutex);
            auto found = entries.find(key);
            if (found != entries.end()) {
                Entry& entry = found->second;
                entry.lastUse = ++clock;
                credentials = entry.credentials;
                // When no handle is idle, a fresh one is made; it joins the entry's idle list when
                // Give takes it back.
                if (entry.idle.empty()) return std::make_unique<Handle>();
                std::unique_ptr<Handle> handle = std::move(entry.idle.back());
                entry.idle.pop_back();
                return handle;
            }
        }
        // Parsing happens outside the lock, so slow PEM work does not block other requests. Failed
        // parses are not cached, so each request bringing the same bad material parses it again
        // and fails again.
        if (material) {
            auto parsed = std::make_shared<Credentials>();
            code = parsed->Parse(request, problem);
            if (code != CURLE_OK) return nullptr;
            credentials = std::move(parsed);
        }
        std::lock_guard guard(mutex);
        auto [it, added] = entries.try_emplace(key);
        // Another request may have parsed the same material meanwhile: the first copy serves both.
        if (added) {
            it->second.credentials = credentials;
        } else {
            credentials = it->second.credentials;
        }
        it->second.lastUse = ++clock;
        // For example, when a ninth key is added, the other entry with the lowest lastUse is moved
        // to retired. Its handles are then closed by the next Give.
        if (entries.size() > kMaterialSets) {
            auto oldest = entries.end();
            for (auto other = entries.begin(); other != entries.end(); ++other) {
                if (other != it && (oldest == entries.end() || other->second.lastUse < oldest->second.lastUse))
                    oldest = other;
            }
            retired.push_back(std::move(oldest->second));
            entries.erase(oldest);
        }
        return std::make_unique<Handle>();
    }

    void Give(const std::string& key, std::unique_ptr<Handle> handle) {
        // surplus and gone are declared before the guard, so they are destroyed after it unlocks.
        // That closes the connections without holding the lock.
        std::unique_ptr<Handle> surplus;
        std::vector<Entry> gone;
        std::lock_guard guard(mutex);
        // Connections of retired material close here, outside the lock.
        gone.swap(retired);
        auto found = entries.find(key);
        // The entry may have been evicted while the transfer ran, or its idle list may be full. In
        // either case the handle is dropped.
        if (found == entries.end() || found->second.idle.size() >= kIdleHandlesPerMaterial) {
            surplus = std::move(handle);
            return;
        }
        found->second.idle.push_back(std::move(handle));
    }

    std::mutex mutex;
    std::map<std::string, Entry> entries;
    std::vector<Entry> retired;
    uint64_t clock = 0;
};

HttpClient::HttpClient(const Allocator* allocator, device::IDeviceInfo* deviceInfo)
    : allocator_(allocator != nullptr ? allocator : &own_),
      userAgent_("zelko-http-client/1.0"),
      pool_(std::make_unique<Pool>()) {
    GlobalInit();
}

HttpClient::~HttpClient() = default;

error::Error HttpClient::Perform(const HttpRequest& request, IHttpResponse*& response) {
    return Perform(request, response, HttpBodySink());
}

error::Error HttpClient::Perform(const HttpRequest& request, IHttpResponse*& response, const HttpBodySink& sink) {
    // response stays null on every failure path.
    response = nullptr;
    const char* method = MethodName(request.GetMethod());
    if (method == nullptr) {
        return error::Error(error::ErrorCategory::EC_StdException, 1, "Unknown HTTP method", "class std::invalid_argument",
                            kOrigin);
    }
    const std::shared_ptr<HttpCancel>& cancel = request.GetCancel();
    // After the run's stop no new request starts.
    const std::shared_ptr<HttpCancel> run = ignoreRunStop_ ? std::make_shared<HttpCancel>() : foundation::RunStop();
    // Cancellation is checked before a handle is taken, so an already-cancelled request uses no
    // pool slot.
    if ((cancel && cancel->Cancelled()) || run->Cancelled()) return CancelledBeforeSent();
    std::string key;
    std::shared_ptr<const Credentials> credentials;
    CURLcode refused = CURLE_OK;
    std::string problem;
    std::unique_ptr<Handle> handle = pool_->Take(request, key, credentials, refused, problem);
    if (handle == nullptr) {
        return MakeTransferError(static_cast<int32_t>(refused),
                                 std::string(curl_easy_strerror(refused)) + ": " + problem, kOrigin);
    }
    if (handle->curl == nullptr) return MakeTransferError(CURLE_FAILED_INIT, "curl_easy_init failed", kOrigin);
    CURL* curl = handle->curl;
    // Options back to their defaults; the handle's connections, TLS sessions and DNS answers stay.
    curl_easy_reset(curl);
    HeaderList headers;
    // Zeroed so that TransferFailure sees empty text when libcurl wrote nothing.
    char errorText[CURL_ERROR_SIZE] = {0};
    Transfer transfer;
    transfer.sink = &sink;

    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(curl, CURLOPT_URL, request.GetUrl().c_str());
    // Keeps libcurl from using signals for timeouts, which matters when several threads run
    // transfers.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, userAgent_.c_str());
    // Only http and https URLs are accepted, so other schemes fail before any connection is made.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    // A millisecond timeout takes precedence over one in seconds. When neither is positive,
    // libcurl's default applies.
    if (request.GetTimeoutMilliseconds() > 0) {
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, request.GetTimeoutMilliseconds());
    } else if (request.GetTimeout() > 0) {
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, request.GetTimeout());
    }

    switch (request.GetMethod()) {
        case HttpMethod::GET:
            curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
            break;
        case HttpMethod::HEAD:
            curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
            break;
        default:
            // Every method except GET and HEAD is sent by name, including POST.
            curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
            break;
    }
    const auto body = static_cast<curl_off_t>(request.GetBody().size());
    // Every method except GET and HEAD attaches the body, and DELETE does so only when the body is
    // non-empty. A POST with an empty body still sends a length of 0. libcurl reads the body in
    // place, and the request outlives the transfer.
    if (request.GetMethod() != HttpMethod::GET && request.GetMethod() != HttpMethod::HEAD &&
        (request.GetMethod() != HttpMethod::DEL || body > 0)) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, body);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.GetBody().data());
    }

    bool typed = false;
    for (const auto& [name, value] : request.GetHeaders()) {
        // The Content-Type check ignores case, so "content-type" also counts as supplied.
        typed = typed || strcasecmp(name.c_str(), "Content-Type") == 0;
        // An empty value becomes "name;", which libcurl sends as a header with no value instead of
        // dropping it.
        const std::string line = value.empty() ? name + ";" : name + ": " + value;
        curl_slist* next = curl_slist_append(headers.list, line.c_str());
        if (next == nullptr) return MakeTransferError(CURLE_OUT_OF_MEMORY, "Out of memory", kOrigin);
        headers.list = next;
    }
    // No "Expect: 100-continue" pause before large bodies, and no form type the caller did not ask for.
    headers.list = curl_slist_append(headers.list, "Expect:");
    // A header with nothing after the colon removes libcurl's default Content-Type.
    if (!typed) headers.list = curl_slist_append(headers.list, "Content-Type:");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);

    if (credentials) {
        // The parsed certificate, key and roots go into each new TLS connection of the handle.
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &Credentials::Apply);
        // libcurl takes a non-const pointer, but Apply only reads through it. The local
        // credentials pointer keeps the object alive until Perform returns.
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, const_cast<Credentials*>(credentials.get()));
    }
    if (credentials && credentials->HasRoots()) {
        // The given roots replace the system's trust store.
        curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    } else if (!request.GetCaFile().empty()) {
        curl_easy_setopt(curl, CURLOPT_CAINFO, request.GetCaFile().c_str());
    }
    if (!request.GetProxy().empty()) curl_easy_setopt(curl, CURLOPT_PROXY, request.GetProxy().c_str());
    if (request.GetResumeFrom() > 0)
        curl_easy_setopt(curl, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(request.GetResumeFrom()));
    // A minimum speed is set only when both the byte rate and the time span are given.
    if (request.GetLowSpeedBytes() > 0 && request.GetLowSpeedSeconds() > 0) {
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, request.GetLowSpeedBytes());
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, request.GetLowSpeedSeconds());
    }

    // The body size lets a run stop wait for the answer once the body has fully left.
    const CURLcode code = PerformCancellable(curl, handle->multi, cancel.get(), *run, body);
    long status = 0;
    // The status is read only after success, so it stays 0 otherwise.
    if (code == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // The handle goes back to the pool before either the error or the response is built. The pool
    // may close it.
    pool_->Give(key, std::move(handle));
    if (code != CURLE_OK) {
        const bool cancelled = (cancel && cancel->Cancelled()) || run->Cancelled();
        return TransferFailure(code, errorText, transfer.sinkRefused, cancelled);
    }

    // An allocator with no allocate function is treated the same as a failed allocation.
    void* memory = allocator_->allocate ? allocator_->allocate(sizeof(HttpResponse)) : nullptr;
    if (memory == nullptr) return MakeTransferError(CURLE_OUT_OF_MEMORY, "Out of memory for the response", kOrigin);
    try {
        response = new (memory) HttpResponse(static_cast<int32_t>(status), std::move(transfer.body),
                                             std::move(transfer.headers));
    } catch (...) {
        // On a throw, the raw memory goes back to the allocator it came from, because no object
        // was built in it.
        allocator_->free(memory);
        return MakeTransferError(CURLE_OUT_OF_MEMORY, "Out of memory for the response", kOrigin);
    }
    return {};
}

const Allocator& HttpClient::GetAllocator() const { return *allocator_; }

// Destroys the response in place and then frees its memory. The allocator passed must be the
// client's GetAllocator(). A null response is ignored, and the pointer is reset, so releasing it
// twice does nothing.
void ReleaseHttpResponse(const Allocator& allocator, IHttpResponse*& response) {
    if (response == nullptr) return;
    response->~IHttpResponse();
    allocator.free(response);
    response = nullptr;
}

}  // namespace zelko::shared::http
