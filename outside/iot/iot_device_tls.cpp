/*
 * Gathers the device's TLS material and builds an OpenSSL client context from it. LoadMaterial
 * fills certificatePem_, keyPem_ and caPem_, taking each value either as inline PEM text or as a
 * path to read, and records the first failure in materialError_. MakeTlsContext then loads the
 * certificate chain and the matching key from those strings, trusts the given root CAs or the
 * system defaults, and checks the server against mqttHost_. The context's app data points at this
 * Impl, so the info callback reads timeoutMs through it, and the Impl must outlive the context.
 */
#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "outside/iot/iot_device_impl.h"

namespace zelko::shared::iot {

using device::Wipe;

namespace {

// Text counts as PEM when the marker appears anywhere in it; any other non-empty value is treated
// as a path.
bool IsPem(const std::string& text) { return text.find("-----BEGIN") != std::string::npos; }

bool ReadText(const std::filesystem::path& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream content;
    content << in.rdbuf();
    text = content.str();
    // An empty file yields empty text and true; the callers' IsPem check is what refuses it.
    return static_cast<bool>(in) || in.eof();
}

bool IsIpAddress(const std::string& host) {
    // Sized for an IPv6 address (16 bytes), which also holds the 4 bytes of IPv4.
    unsigned char buffer[16];
    return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

std::string OpenSslErrors() {
    std::string text;
    // Drains this thread's OpenSSL error queue, joining the entries with "; ", so it returns empty
    // text when nothing is queued and leaves the queue empty.
    while (unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        if (!text.empty()) text += "; ";
        text += buffer;
    }
    return text;
}

}  // namespace

void IoTDevice::Impl::LoadMaterial(const IotInfo& info) {
    const char* origin = "IoTDevice";
    const std::string certificate = info.GetCertificate();
    std::string key = info.GetPrivateKey();
    std::filesystem::path keyPath;
    // An empty certificate value leaves certificatePem_ and keyPath unchanged.
    if (IsPem(certificate)) {
        certificatePem_ = certificate;
    } else if (!certificate.empty()) {
        std::filesystem::path path(certificate);
        std::error_code ec;
        // A directory holds both store files; for a file path, the key is looked for beside it,
        // e.g. "/d/cert.pem" gives "/d" / kStorePrivateKeyFile.
        if (std::filesystem::is_directory(path, ec)) {
            keyPath = path / kStorePrivateKeyFile;
            path /= kStoreCertificateFile;
        } else {
            keyPath = path.parent_path() / kStorePrivateKeyFile;
        }
        if (!ReadText(path, certificatePem_) || !IsPem(certificatePem_)) {
            materialError_ = MakeConnectionError(ConnectionFamily::AwsConnectionConfigBuilderErrors, 1,
                                                 kAwsFileValidationFailure,
                                                 "The device certificate cannot be read from " + path.string(),
                                                 origin);
            return;
        }
    }
    if (IsPem(key)) {
        keyPem_ = key;
    } else if (!key.empty() || !keyPath.empty()) {
        const std::filesystem::path path = key.empty() ? keyPath : std::filesystem::path(key);
        if (!ReadText(path, keyPem_) || !IsPem(keyPem_)) {
            // Bytes that were read but are not PEM do not stay in keyPem_.
            Wipe(keyPem_);
            materialError_ = MakeConnectionError(ConnectionFamily::AwsConnectionConfigBuilderErrors, 1,
                                                 kAwsFileValidationFailure,
                                                 "The device private key cannot be read from " + path.string(),
                                                 origin);
            return;
        }
    }
    Wipe(key);
    const std::string root = info.GetRootCA();
    if (IsPem(root)) {
        caPem_ = root;
    } else if (!root.empty() && (!ReadText(root, caPem_) || !IsPem(caPem_))) {
        materialError_ = MakeConnectionError(ConnectionFamily::AwsConnectionConfigBuilderErrors, 1,
                                             kAwsFileValidationFailure, "The root CA cannot be read from " + root,
                                             origin);
        return;
    }
    // The root CA is optional, but the certificate and key are not; this check runs last, so it
    // also catches values that were empty from the start.
    if (certificatePem_.empty() || keyPem_.empty()) {
        materialError_ = MakeConnectionError(ConnectionFamily::AwsConnectionConfigBuilderErrors, 1,
                                             kAwsFileValidationFailure, "The device has no certificate or key",
                                             origin);
    }
}

SSL_CTX* IoTDevice::Impl::MakeTlsContext(std::string& failure) {
    // Cleared first, so OpenSslErrors reports only what this call causes.
    ERR_clear_error();
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (context == nullptr) {
        failure = "TLS context: " + OpenSslErrors();
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    bool ok = true;
    {
        // Successive reads from one BIO walk the PEM blocks in order: the first is the device
        // certificate, and the rest form its chain.
        BIO* bio = BIO_new_mem_buf(certificatePem_.data(), static_cast<int>(certificatePem_.size()));
        X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        ok = certificate != nullptr && SSL_CTX_use_certificate(context, certificate) == 1;
        X509_free(certificate);
        // Intermediate certificates after the first one.
        while (ok) {
            X509* extra = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
            if (extra == nullptr) break;
            // add0 takes ownership only on success; a chain certificate that is refused is dropped
            // without failing the context.
            if (SSL_CTX_add0_chain_cert(context, extra) != 1) X509_free(extra);
        }
        // The final PEM read fails at end of data; that queued error is cleared so it does not
        // appear in later messages.
        ERR_clear_error();
        BIO_free(bio);
    }
    if (ok) {
        BIO* bio = BIO_new_mem_buf(keyPem_.data(), static_cast<int>(keyPem_.size()));
        EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
        // SSL_CTX_check_private_key fails when the key does not belong to the loaded certificate.
        ok = key != nullptr && SSL_CTX_use_PrivateKey(context, key) == 1 && SSL_CTX_check_private_key(context) == 1;
        EVP_PKEY_free(key);
        BIO_free(bio);
    }
    if (!ok) {
        failure = "TLS: the device certificate or key is not usable: " + OpenSslErrors();
        SSL_CTX_free(context);
        return nullptr;
    }
    if (caPem_.empty()) {
        SSL_CTX_set_default_verify_paths(context);
    } else {
        X509_STORE* store = SSL_CTX_get_cert_store(context);
        BIO* bio = BIO_new_mem_buf(caPem_.data(), static_cast<int>(caPem_.size()));
        int added = 0;
        // Certificates the store refuses are not counted, so at least one must be added for the
        // context to be returned.
        while (X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
            if (X509_STORE_add_cert(store, ca) == 1) ++added;
            X509_free(ca);
        }
        ERR_clear_error();
        BIO_free(bio);
        if (added == 0) {
            failure = "TLS: the root CA holds no certificate";
            SSL_CTX_free(context);
            return nullptr;
        }
    }
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    // The library's handshake blocks on its socket: bound it with the operation time-out.
    SSL_CTX_set_app_data(context, this);
    // At handshake start, the socket's receive and send timeouts are set from timeoutMs (for
    // example, 2500 ms gives 2 s and 500000 µs); at handshake end, a zeroed timeval removes the
    // limit.
    SSL_CTX_set_info_callback(context, [](const SSL* ssl, int where, int) {
        if ((where & (SSL_CB_HANDSHAKE_START | SSL_CB_HANDSHAKE_DONE)) == 0) return;
        const int fd = SSL_get_fd(ssl);
        auto* self = static_cast<Impl*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
        // A negative fd means the connection has no plain socket under it, so there is nothing to
        // bound.
        if (fd < 0 || self == nullptr) return;
        timeval limit{};
        if ((where & SSL_CB_HANDSHAKE_START) != 0) {
            const int64_t ms = self->timeoutMs.load();
            limit.tv_sec = static_cast<time_t>(ms / 1000);
            limit.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
        }
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    });
    X509_VERIFY_PARAM* parameters = SSL_CTX_get0_param(context);
    // An IP literal is matched against the certificate's IP entries, and anything else against its
    // host names.
    if (IsIpAddress(mqttHost_)) {
        X509_VERIFY_PARAM_set1_ip_asc(parameters, mqttHost_.c_str());
    } else {
        X509_VERIFY_PARAM_set1_host(parameters, mqttHost_.c_str(), 0);
    }
    return context;
}

}  // namespace zelko::shared::iot
