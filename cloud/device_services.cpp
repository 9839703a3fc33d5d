/*
 * Imitates the device cloud's HTTP services in memory for tests. Handle routes each method and
 * path to a handler, and every handler starts with TakeFault, which can delay, refuse or mark a
 * cut in the answer as scripted through SetFault. Devices prove themselves in steps: discovery
 * checks a CA-issued certificate and a signed timestamp and hands out a bearer token. Attestation
 * (attest, pop, iak), token enrollment (challenge, tpm, status) and the 1E path (pre, attestnotpm)
 * each issue a random challenge that must be signed with the CSR's key before the local CA signs
 * that CSR. Devices, tokens, objects, faults and scripted answers live under mutex_, which is held
 * around their reads and writes but not while signing.
 */
#include "cloud/device_services.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cctype>
#include <chrono>
#include <regex>
#include <stdexcept>

namespace zelko::cloud {

namespace {

using nlohmann::json;

// Deleter that calls the given OpenSSL free function, so each unique_ptr alias below frees its
// object with the matching call.
template <typename T, void (*F)(T*)>
struct Free {
    void operator()(T* p) const { F(p); }
};
using Bio = std::unique_ptr<BIO, Free<BIO, BIO_free_all>>;
using Key = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Free<X509, X509_free>>;
using Req = std::unique_ptr<X509_REQ, Free<X509_REQ, X509_REQ_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Free<EVP_MD_CTX, EVP_MD_CTX_free>>;

// Bearer tokens last one hour from discovery.
constexpr int64_t kTokenLifetime = 3600;
// Discovery accepts timestamps up to five minutes before or after this host's clock.
constexpr int64_t kClockSkew = 300;

int64_t Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The memory BIO reads the string's bytes in place, so the string must outlive the BIO.
Bio MemoryOf(const std::string& text) { return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))); }

std::string Random(size_t bytes) {
    std::string out(bytes, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(bytes));
    return out;
}

std::string Base64(const std::string& bytes) {
    // EVP_EncodeBlock writes 4 characters per 3 bytes, padded, plus a NUL. E.g. 32 bytes need
    // 4*11+1 = 45 characters, and the result is resized to the 44 written.
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return text;
}

bool Unbase64(const std::string& text, std::string& bytes) {
    // Rejects empty text and lengths that are not a multiple of 4.
    if (text.empty() || text.size() % 4 != 0) return false;
    bytes.assign(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return false;
    size_t size = static_cast<size_t>(n);
    // EVP_DecodeBlock counts padding as decoded zero bytes, so one byte is dropped per trailing
    // '='. E.g. a 4-character text ending in "==" decodes to 3 bytes, trimmed to 1.
    if (text.back() == '=') --size;
    if (text[text.size() - 2] == '=') --size;
    bytes.resize(size);
    return true;
}

std::string Hex(const std::string& bytes) {
    // Two lowercase hex digits per byte, high nibble first; 24 random bytes make a 48-character
    // token.
    static const char* kHex = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
    return out;
}

DeviceServices::Response Answer(int status, const json& body) {
    DeviceServices::Response response;
    response.status = status;
    // Invalid UTF-8 in any string is replaced instead of making dump throw.
    response.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
    return response;
}

// Refusals carry the problem form the device libraries read ("status", "type", "detail").
DeviceServices::Response Problem(int status, const std::string& type, const std::string& detail) {
    return Answer(status, {{"status", status}, {"type", type}, {"detail", detail}});
}

std::string Text(const json& body, const char* key) {
    const auto it = body.find(key);
    // Missing keys and non-string values both read as empty, which the handlers treat as absent.
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The request's subject as its entries in order ("CN", "OU", ...), after checking its signature.
bool ReadRequest(const std::string& pem, std::vector<std::pair<std::string, std::string>>& subject) {
    // Fails when the PEM does not parse, or when the request's self-signature does not verify with
    // its own public key. subject is cleared only after both checks pass.
    Bio bio = MemoryOf(pem);
    Req request(bio ? PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!request) return false;
    EVP_PKEY* key = X509_REQ_get0_pubkey(request.get());
    if (key == nullptr || X509_REQ_verify(request.get(), key) != 1) return false;
    X509_NAME* name = X509_REQ_get_subject_name(request.get());
    subject.clear();
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        const char* field = OBJ_nid2sn(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)));
        unsigned char* utf8 = nullptr;
        const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
        // An entry whose type has no short name is listed as "?", and a value that does not
        // convert to UTF-8 is listed as empty.
        subject.emplace_back(field != nullptr ? field : "?",
                             length > 0 ? std::string(reinterpret_cast<char*>(utf8), static_cast<size_t>(length)) : "");
        OPENSSL_free(utf8);
    }
    return true;
}

// The public key of a PEM certificate or request.
Key PublicKeyOf(const std::string& pem) {
    {
        // A certificate is tried first. The request is then read from a fresh BIO because the
        // first read consumed the input. The result is an empty Key when the PEM is neither.
        Bio bio = MemoryOf(pem);
        Cert certificate(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
        if (certificate) return Key(X509_get_pubkey(certificate.get()));
    }
    Bio bio = MemoryOf(pem);
    Req request(bio ? PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    return Key(request ? X509_REQ_get_pubkey(request.get()) : nullptr);
}

bool Verify(const std::string& pem, const std::string& data, const std::string& signatureBase64) {
    // Checks a base64 SHA-256 signature over data against the key of a certificate or CSR. Bad
    // base64, no key or a failed setup all mean false.
    std::string signature;
    if (!Unbase64(signatureBase64, signature)) return false;
    Key key = PublicKeyOf(pem);
    MdCtx context(EVP_MD_CTX_new());
    if (!key || !context || EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1)
        return false;
    return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

std::string CommonNameOfPem(const std::string& pem) {
    // Empty when the PEM holds no certificate, so the CN comparisons in the handlers fail.
    Bio bio = MemoryOf(pem);
    Cert certificate(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    return certificate ? CommonNameOf(certificate.get()) : std::string();
}

}  // namespace

const std::vector<std::string>& DeviceServices::Endpoints() {
    // The names SetFault accepts and TakeFault looks up, one for each handler.
    static const std::vector<std::string> kEndpoints = {
        "discovery", "onboarding", "attest", "pop", "attestation-certificate", "challenge", "enroll",
        "status", "pre-1e", "enroll-1e", "objects-put", "objects-get", "valve-rules"};
    return kEndpoints;
}

DeviceServices::DeviceServices(const LocalCa& ca, std::function<std::string()> iotEndpoint,
                               ConsentLookup consent)
    : ca_(ca), iotEndpoint_(std::move(iotEndpoint)), consent_(std::move(consent)) {}

json DeviceServices::DefaultValveRules() {
    // The default is one rule that allows everything for any gun.
    return {{"rules", json::array({{{"gun", "*"}, {"allow", json::array({"*"})}}})}};
}

DeviceServices::~DeviceServices() { Stop(); }

bool DeviceServices::TakeFault(const std::string& endpoint, Response& response) {
    Fault fault;
    // Reset first, so a response with no cut fault carries -1, meaning no cut.
    response.cutAfter = -1;
    {
        std::unique_lock lock(mutex_);
        auto it = faults_.find(endpoint);
        if (it == faults_.end()) return false;
        fault = it->second;
        // A positive count is used up per request; e.g. remaining 2 fails two requests and then
        // the fault is gone. A count of zero or less keeps the fault until cleared.
        if (it->second.remaining > 0 && --it->second.remaining == 0) faults_.erase(it);
        if (fault.delayMs > 0) {
            // Clearing the faults or stopping ends the delay: a held answer keeps a server worker
            // only until then.
            const uint64_t epoch = faultEpoch_;
            // wait_for releases mutex_ while waiting, so other requests and ClearFaults proceed.
            // The wait ends early once ClearFaults or Clear bumps faultEpoch_.
            faultsCleared_.wait_for(lock, std::chrono::milliseconds(fault.delayMs),
                                    [&] { return faultEpoch_ != epoch; });
        }
    }
    // A status of 0 scripts no refusal: the handler carries on, and only the cut position passes
    // on through response.
    if (fault.status == 0) {
        response.cutAfter = fault.cutAfter;
        return false;
    }
    response = Answer(fault.status, {{"status", fault.status}, {"message", "Scripted failure of " + endpoint}});
    return true;
}

DeviceServices::Response DeviceServices::Handle(const Request& request) {
    // The static regexes compile once. The attestation pattern captures the device id and action;
    // the object pattern captures bucket and key, and the key may contain slashes.
    static const std::regex kAttestation(R"(/pciot-attestation/v1/([^/]+)/(attest|pop|pre|attestnotpm|iak/[^/]+))");
    static const std::regex kObject(R"(/objects/([^/]+)/(.+))");
    std::smatch match;
    const std::string& path = request.path;
    const std::string& method = request.method;
    try {
        if (method == "POST" && path == "/v2/services") return Discovery(request);
        if (method == "POST" && path == "/pciot-autoprovisiong/v1/device") return Onboarding(request);
        // An attestation path with an unmatched method or action falls through to the later checks
        // and ends in 404.
        if (std::regex_match(path, match, kAttestation)) {
            const std::string device = match[1];
            const std::string action = match[2];
            if (method == "POST" && action == "attest") return Attest(device, request);
            if (method == "POST" && action == "pop") return Possession(device, request);
            if (method == "POST" && action == "pre") return Pre1E(device, request);
            if (method == "POST" && action == "attestnotpm") return Enroll1E(device, request);
            if (method == "GET" && action.rfind("iak/", 0) == 0) return AttestationCertificate(device);
        }
        if (method == "POST" && path == "/pciot-enrollment/v1/challenge") return Challenge(request);
        if (method == "POST" && path == "/pciot-enrollment/v1/tpm") return Enroll(request);
        if (method == "GET" && path == "/pciot-enrollment/v1/status") return Status(request);
        if (std::regex_match(path, match, kObject)) {
            if (method == "PUT") return PutObject(match[1], match[2], request);
            if (method == "GET") return GetObject(match[1], match[2], request);
        }
        if (method == "GET" && path == "/clientdatavalvecontroller/rules") return ValveRules(request);
    } catch (const std::exception& e) {
        // Any exception in a handler, such as one from CA signing, becomes a 500 carrying its
        // message.
        return Answer(500, {{"status", 500}, {"message", std::string("Internal error: ") + e.what()}});
    }
    return Answer(404, {{"status", 404}, {"message", "No such endpoint: " + method + " " + path}});
}

// Requires the CA's signature on the certificate and the current time strictly between notBefore
// and notAfter. A time comparison error returns 0 and also fails.
bool DeviceServices::IssuedByCa(const std::string& certificatePem) const {
    Bio bio = MemoryOf(certificatePem);
    Cert certificate(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    Bio caBio = MemoryOf(ca_.CertificatePem());
    Cert ca(caBio ? PEM_read_bio_X509(caBio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!certificate || !ca) return false;
    EVP_PKEY* caKey = X509_get0_pubkey(ca.get());
    if (caKey == nullptr || X509_verify(certificate.get(), caKey) != 1) return false;
    return X509_cmp_current_time(X509_get0_notAfter(certificate.get())) > 0 &&
           X509_cmp_current_time(X509_get0_notBefore(certificate.get())) < 0;
}

std::string DeviceServices::TokenDevice(const Request& request) {
    const auto header = request.headers.find("authorization");
    // Only "Bearer " in this exact case is accepted; the token is everything after those 7
    // characters.
    if (header == request.headers.end() || header->second.rfind("Bearer ", 0) != 0) return {};
    std::lock_guard lock(mutex_);
    const auto it = tokens_.find(header->second.substr(7));
    // Expired tokens are refused here but stay in tokens_ until Clear.
    if (it == tokens_.end() || it->second.second <= Now()) return {};
    return it->second.first;
}

DeviceServices::Response DeviceServices::Discovery(const Request& request) {
    Response faulted;
    if (TakeFault("discovery", faulted)) return faulted;
    const json body = json::parse(request.body, nullptr, false);
    if (!body.is_object()) return Answer(400, {{"status", 400}, {"message", "The body is not a JSON object"}});
    const std::string device = Text(body, "deviceUniqueId");
    const std::string certificate = Text(body, "certificate");
    const std::string timestamp = Text(body, "timestamp");
    if (device.empty() || certificate.empty() || timestamp.empty())
        return Answer(400, {{"status", 400}, {"message", "deviceUniqueId, certificate, timestamp and signature are required"}});
    // The certificate must come from the local CA and name the device in its CN.
    if (!IssuedByCa(certificate) || CommonNameOfPem(certificate) != device)
        return Answer(401, {{"status", 401}, {"message", "The attestation certificate is not valid for " + device}});
    int64_t when = 0;
    try {
        // std::stoll reads the leading number, so text after the digits is ignored.
        when = std::stoll(timestamp);
    } catch (const std::exception&) {
        return Answer(400, {{"status", 400}, {"message", "The timestamp is not a number"}});
    }
    // E.g. with skew 300, a timestamp 301 seconds behind this clock gets 401.
    if (when < Now() - kClockSkew || when > Now() + kClockSkew)
        return Answer(401, {{"status", 401}, {"message", "The timestamp is out of range"}});
    // The signed text is the device id and the timestamp joined by '|', e.g. "dev1|1000". It must
    // verify with the attestation certificate's key.
    if (!Verify(certificate, device + "|" + timestamp, Text(body, "signature")))
        return Answer(401, {{"status", 401}, {"message", "The signature does not verify with the attested key"}});
    const std::string token = Hex(Random(24));
    {
        std::lock_guard lock(mutex_);
        tokens_[token] = {device, Now() + kTokenLifetime};
        // operator[] creates the device's entry when it is new.
        devices_[device].lastSeen = Now();
    }
    return Answer(200, {{"token", token},
                        {"expiresIn", kTokenLifetime},
                        {"services", json::array({{{"serviceName", "pciot-enrollment"}},
                                                  {{"serviceName", "pciot-telemetry"}},
                                                  {{"serviceName", "pciot-remote-config"}}})}});
}

DeviceServices::Response DeviceServices::Onboarding(const Request& request) {
    Response faulted;
    if (TakeFault("onboarding", faulted)) return faulted;
    const json body = json::parse(request.body, nullptr, false);
    const std::string serial = body.is_object() ? Text(body, "serialNumber") : "";
    if (serial.empty()) return Answer(400, {{"status", 400}, {"message", "serialNumber is required"}});
    std::lock_guard lock(mutex_);
    // Devices are marked only when the scripted status is 200, and only those whose serial was
    // recorded by Attest. The scripted body is returned either way.
    if (onboardingStatus_ == 200) {
        for (auto& [id, device] : devices_) {
            if (device.serialNumber == serial) device.onboarded = true;
        }
    }
    return Answer(onboardingStatus_, onboardingBody_);
}

DeviceServices::Response DeviceServices::Attest(const std::string& deviceId, const Request& request) {
    Response faulted;
    if (TakeFault("attest", faulted)) return faulted;
    const json body = json::parse(request.body, nullptr, false);
    if (!body.is_object()) return Problem(400, "ATT0001", "The body is not a JSON object");
    const std::string csr = Text(body, "csr");
    std::vector<std::pair<std::string, std::string>> subject;
    // The id in the body must equal the one in the path.
    if (Text(body, "deviceUniqueId") != deviceId) return Problem(400, "ATT0001", "The device id differs from the path's");
    if (!ReadRequest(csr, subject)) return Problem(400, "ATT0002", "The attestation request's signature does not verify");
    // Only the first subject entry is checked; later entries are allowed.
    if (subject.empty() || subject[0].first != "CN" || subject[0].second != deviceId)
        return Problem(400, "ATT0002", "The attestation request's CN is not the device id");
    Attestation attestation;
    attestation.challenge = Random(32);
    attestation.request = csr;
    std::lock_guard lock(mutex_);
    // Each attestation gets a new id and challenge, which replace any earlier pending one for the
    // device.
    attestation.id = nextAttestationId_++;
    Device& device = devices_[deviceId];
    // The serial is overwritten on every attestation, and becomes empty when the body has none.
    device.serialNumber = Text(body, "serialNumber");
    device.lastSeen = Now();
    device.attestation = attestation;
    return Answer(200, {{"attestationId", attestation.id}, {"challenge", Base64(attestation.challenge)}});
}

DeviceServices::Response DeviceServices::Possession(const std::string& deviceId, const Request& request) {
    Response faulted;
    if (TakeFault("pop", faulted)) return faulted;
    const json body = json::parse(request.body, nullptr, false);
    // attestationId must be a non-negative JSON integer.
    if (!body.is_object() || !body.contains("attestationId") || !body["attestationId"].is_number_unsigned())
        return Problem(400, "ATT0001", "attestationId and signature are required");
    Attestation attestation;
    {
        std::lock_guard lock(mutex_);
        auto it = devices_.find(deviceId);
        if (it == devices_.end() || it->second.attestation.id != body["attestationId"].get<uint64_t>() ||
            it->second.attestation.challenge.empty())
            return Problem(404, "ATT0005", "No pending attestation with this id");
        attestation = it->second.attestation;
        // Cleared before the signature check, so a wrong signature also uses up the challenge and
        // the device must attest again.
        it->second.attestation.challenge.clear();  // one answer per challenge
    }
    if (!Verify(attestation.request, attestation.challenge, Text(body, "signature")))
        return Problem(403, "ATT0003", "The proof of possession does not verify with the attested key");
    // Signing runs outside mutex_; its result is stored under a new lock.
    const std::string certificate = ca_.SignRequest(attestation.request);
    std::lock_guard lock(mutex_);
    Device& device = devices_[deviceId];
    device.attestation.proven = true;
    device.attestation.certificate = certificate;
    return Answer(200, {{"status", "accepted"}});
}

DeviceServices::Response DeviceServices::AttestationCertificate(const std::string& deviceId) {
    Response faulted;
    if (TakeFault("attestation-certificate", faulted)) return faulted;
    std::lock_guard lock(mutex_);
    auto it = devices_.find(deviceId);
    // 404 until a proof of possession has succeeded.
    if (it == devices_.end() || !it->second.attestation.proven)
        return Problem(404, "ATT0004", "The device has no attestation certificate");
    return Answer(200, {{"certificate", it->second.attestation.certificate}});
}

DeviceServices::Response DeviceServices::Challenge(const Request& request) {
    Response faulted;
    if (TakeFault("challenge", faulted)) return faulted;
    const std::string deviceId = TokenDevice(request);
    if (deviceId.empty()) return Answer(401, {{"status", 401}, {"message", "No valid discovery token"}});
    const json body = json::parse(request.body, nullptr, false);
    const std::string csr = body.is_object() ? Text(body, "csr") : "";
    std::vector<std::pair<std::string, std::string>> subject;
    if (!ReadRequest(csr, subject)) return Answer(400, {{"status", 400}, {"message", "The request's signature does not verify"}});
    // The subject must be exactly these two entries, in this order.
    const std::vector<std::pair<std::string, std::string>> expected = {{"CN", deviceId}, {"OU", "Vitalix"}};
    if (subject != expected)
        return Answer(400, {{"status", 400}, {"message", "The request's subject must be CN=" + deviceId + ", OU=Vitalix"}});
    Enrollment enrollment;
    enrollment.id = Hex(Random(12));
    enrollment.challenge = Random(32);
    enrollment.request = csr;
    enrollment.state = "challenged";
    std::lock_guard lock(mutex_);
    // A new challenge replaces any earlier enrollment for the device, including an issued one.
    devices_[deviceId].enrollment = enrollment;
    return Answer(200, {{"enrollmentId", enrollment.id}, {"challenge", Base64(enrollment.challenge)}});
}

DeviceServices::Response DeviceServices::Enroll(const Request& request) {
    Response faulted;
    if (TakeFault("enroll", faulted)) return faulted;
    const std::string deviceId = TokenDevice(request);
    if (deviceId.empty()) return Answer(401, {{"status", 401}, {"message", "No valid discovery token"}});
    const json body = json::parse(request.body, nullptr, false);
    if (!body.is_object()) return Answer(400, {{"status", 400}, {"message", "The body is not a JSON object"}});
    Enrollment enrollment;
    {
        std::lock_guard lock(mutex_);
        // operator[] creates an empty entry for a device with no enrollment; its empty id then
        // gives 404.
        enrollment = devices_[deviceId].enrollment;
    }
    // Requiring state "challenged" lets each challenge enroll once, because a success moves the
    // state to "enrolled".
    if (enrollment.id.empty() || enrollment.id != Text(body, "enrollmentId") || enrollment.state != "challenged")
        return Answer(404, {{"status", 404}, {"message", "No pending enrollment challenge with this id"}});
    // The CSR must match the challenged one byte for byte.
    if (Text(body, "csr") != enrollment.request)
        return Answer(400, {{"status", 400}, {"message", "The request differs from the challenged one"}});
    if (!Verify(enrollment.request, enrollment.challenge, Text(body, "signature")))
        return Answer(403, {{"status", 403}, {"message", "The challenge signature does not verify with the request's key"}});
    const std::string certificate = ca_.SignRequest(enrollment.request);
    std::lock_guard lock(mutex_);
    Enrollment& stored = devices_[deviceId].enrollment;
    stored.state = "enrolled";
    stored.certificate = certificate;
    // The poll countdown takes the SetNotReadyPolls value current at enrollment time.
    stored.pollsLeft = notReadyPolls_;
    return Answer(202, {{"enrollmentId", stored.id}, {"status", "accepted"}});
}

DeviceServices::Response DeviceServices::Status(const Request& request) {
    Response faulted;
    if (TakeFault("status", faulted)) return faulted;
    const std::string deviceId = TokenDevice(request);
    if (deviceId.empty()) return Answer(401, {{"status", 401}, {"message", "No valid discovery token"}});
    const auto query = request.query.find("enrollmentId");
    std::lock_guard lock(mutex_);
    Enrollment& enrollment = devices_[deviceId].enrollment;
    // An enrollment still at "challenged" has no certificate yet, so it reads as unknown.
    if (query == request.query.end() || query->second != enrollment.id || enrollment.state == "challenged")
        return Answer(404, {{"status", 404}, {"message", "No such enrollment"}});
    // E.g. with 2 polls left, the next two polls answer 404 "not ready" and the third returns the
    // certificate.
    if (enrollment.pollsLeft > 0) {
        --enrollment.pollsLeft;
        return Answer(404, {{"status", 404}, {"message", "The enrollment is not ready"}});
    }
    // issuedAt is set at the first successful poll only; later polls repeat the same answer.
    if (enrollment.state != "issued") {
        enrollment.state = "issued";
        enrollment.issuedAt = Now();
    }
    const json status = {{"certificate", enrollment.certificate},
                         {"creds_topic", "$aws/things/" + deviceId + "/credentials"},
                         {"deviceId", deviceId},
                         {"IotInfo",
                          {{"amazonCa", Base64(ca_.CertificatePem())},
                           {"iot_endpoint", iotEndpoint_ ? iotEndpoint_() : ""},
                           {"iot_region", "local-1"}}}};
    return Answer(200, {{"tenant", "zelko-local"}, {"status", status}});
}

DeviceServices::Response DeviceServices::Pre1E(const std::string& deviceId, const Request& request) {
    Response faulted;
    if (TakeFault("pre-1e", faulted)) return faulted;
    const json body = json::parse(request.body, nullptr, false);
    if (!body.is_object()) return Answer(400, {{"status", 400}, {"message", "The body is not a JSON object"}});
    const std::string certificate = Text(body, "certificate");
    // The device must already hold a CA-issued certificate whose CN is the path's device id.
    if (!IssuedByCa(certificate) || CommonNameOfPem(certificate) != deviceId)
        return Answer(401, {{"status", 401}, {"message", "The attestation certificate is not valid for " + deviceId}});
    std::vector<std::pair<std::string, std::string>> subject;
    const std::string csr = Text(body, "csr");
    const std::vector<std::pair<std::string, std::string>> expected = {{"CN", deviceId}, {"OU", "ZelkoPlenar"}};
    if (!ReadRequest(csr, subject) || subject != expected)
        return Answer(400, {{"status", 400}, {"message", "The request must verify, subject CN=" + deviceId + ", OU=ZelkoPlenar"}});
    const std::string challenge = Random(32);
    std::lock_guard lock(mutex_);
    Device& device = devices_[deviceId];
    // A new pre call replaces any pending 1E challenge and CSR.
    device.challenge1E = challenge;
    device.request1E = csr;
    return Answer(200, {{"challenge", Base64(challenge)}});
}

DeviceServices::Response DeviceServices::Enroll1E(const std::string& deviceId, const Request& request) {
    Response faulted;
    if (TakeFault("enroll-1e", faulted)) return faulted;
    const json body = json::parse(request.body, nullptr, false);
    std::string challenge;
    std::string csr;
    {
        std::lock_guard lock(mutex_);
        Device& device = devices_[deviceId];
        challenge = device.challenge1E;
        csr = device.request1E;
        // The challenge is taken and cleared before any check, so every call, even a malformed
        // one, uses it up.
        device.challenge1E.clear();
    }
    // Devices never seen also end here, since operator[] above gave them an empty entry.
    if (challenge.empty() || !body.is_object() || Text(body, "csr") != csr)
        return Answer(404, {{"status", 404}, {"message", "No pending 1E challenge for this request"}});
    if (!Verify(csr, challenge, Text(body, "signature")))
        return Answer(403, {{"status", 403}, {"message", "The challenge signature does not verify"}});
    const std::string certificate = ca_.SignRequest(csr);
    std::lock_guard lock(mutex_);
    // Only the certificate is kept; Devices reports it as enrolled_1e.
    devices_[deviceId].certificate1E = certificate;
    return Answer(200, {{"certificate", certificate}});
}

DeviceServices::Response DeviceServices::PutObject(const std::string& bucket, const std::string& key,
                                                   const Request& request) {
    Response faulted;
    if (TakeFault("objects-put", faulted)) return faulted;
    const auto token = request.headers.find("x-amz-security-token");
    // Any non-empty session token header is accepted; its value is not checked further.
    if (token == request.headers.end() || token->second.empty())
        return Answer(403, {{"status", 403}, {"message", "No session token"}});
    std::lock_guard lock(mutex_);
    // Objects are keyed "bucket/key", and a put overwrites any earlier object.
    objects_[bucket + "/" + key] = request.body;
    return Answer(200, {{"stored", bucket + "/" + key}});
}

DeviceServices::Response DeviceServices::GetObject(const std::string& bucket, const std::string& key,
                                                   const Request& request) {
    const auto range = request.headers.find("range");
    {
        // Recorded on arrival, before a scripted delay, so a test can act while the read waits.
        std::lock_guard lock(mutex_);
        objectReads_.push_back({{"object", bucket + "/" + key}, {"range", range == request.headers.end() ? "" : range->second}});
    }
    Response faulted;
    if (TakeFault("objects-get", faulted)) return faulted;
    const auto token = request.headers.find("x-amz-security-token");
    if (token == request.headers.end() || token->second.empty())
        return Answer(403, {{"status", 403}, {"message", "No session token"}});
    std::string bytes;
    {
        std::lock_guard lock(mutex_);
        auto it = objects_.find(bucket + "/" + key);
        if (it == objects_.end()) return Answer(404, {{"status", 404}, {"message", "No such object"}});
        bytes = it->second;
    }
    DeviceServices::Response response;
    response.contentType = "application/octet-stream";
    // The cut position from a status-0 fault applies to the object's answer.
    response.cutAfter = faulted.cutAfter;
    // Only ranges starting "bytes=" are served here. stoull reads the leading number and ignores
    // the rest, so "bytes=4-7" on a 10-byte object returns 206 with the last 6 bytes. When
    // serverAppliesRanges is set, the whole body is returned instead.
    if (range != request.headers.end() && range->second.rfind("bytes=", 0) == 0 && !request.serverAppliesRanges) {
        size_t from = 0;
        try {
            from = std::stoull(range->second.substr(6));
        } catch (const std::exception&) {
            // An unreadable start is pushed past the end so it gets 416. A start equal to the size
            // gives 206 with an empty body.
            from = bytes.size() + 1;
        }
        if (from > bytes.size()) return Answer(416, {{"status", 416}, {"message", "Range not satisfiable"}});
        response.status = 206;
        response.body = bytes.substr(from);
        return response;
    }
    response.body = std::move(bytes);
    return response;
}

DeviceServices::Response DeviceServices::ValveRules(const Request& request) {
    Response faulted;
    if (TakeFault("valve-rules", faulted)) return faulted;
    static const std::vector<std::string> kKeys = {"Hx4Tn8Wq2Lr6Vb9Mz3Kc7Pd1Fs5Jg0Ye", "Qm7RtY2wKp9LxN4vB8cZ1hF6jD3sG5aE"};
    const auto key = request.headers.find("x-api-key");
    // The x-api-key header must equal one of the two fixed values above.
    if (key == request.headers.end() || std::find(kKeys.begin(), kKeys.end(), key->second) == kKeys.end())
        return Answer(403, {{"status", 403}, {"message", "Unknown API key"}});
    // Without the device's consent to support, the valve lets nothing through.
    bool consented = false;
    const auto uuid = request.query.find("deviceUuid");
    if (uuid != request.query.end() && !uuid->second.empty() && consent_) {
        std::string device = uuid->second;
        // The device id is lowercased before the consent lookup, so ids in either case find the
        // same consent.
        for (char& c : device) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // The callback runs without mutex_ held.
        const json purposes = consent_(device);
        if (purposes.is_array()) {
            for (const auto& purpose : purposes) {
                // One OptedIn entry for kSupportPurpose is enough; other entries cannot undo it.
                consented =
                    consented || (purpose.is_object() && purpose.value("purposeId", "") == kSupportPurpose &&
                                  purpose.value("state", "") == "OptedIn");
            }
        }
    }
    // A refusal here is still 200, with an empty rule list.
    if (!consented) return Answer(200, {{"rules", json::array()}});
    std::lock_guard lock(mutex_);
    return Answer(200, valveRules_);
}

json DeviceServices::Devices() const {
    std::lock_guard lock(mutex_);
    json list = json::array();
    for (const auto& [id, device] : devices_) {
        // enrollment shows "none" before any challenge, and "thing" carries the device id only
        // once the certificate was issued.
        list.push_back({{"deviceUniqueId", id},
                        {"serialNumber", device.serialNumber},
                        {"onboarded", device.onboarded},
                        {"attested", device.attestation.proven},
                        {"enrollment", device.enrollment.state.empty() ? "none" : device.enrollment.state},
                        {"thing", device.enrollment.state == "issued" ? id : ""},
                        {"enrolled_1e", !device.certificate1E.empty()},
                        {"last_seen", device.lastSeen}});
    }
    return list;
}

void DeviceServices::SetFault(const std::string& endpoint, Fault fault) {
    const auto& names = Endpoints();
    // Unknown endpoint names throw instead of creating a fault that no handler would take.
    if (std::find(names.begin(), names.end(), endpoint) == names.end())
        throw std::invalid_argument("Unknown endpoint " + endpoint);
    std::lock_guard lock(mutex_);
    // Replaces any fault already set for the endpoint, including its remaining count.
    faults_[endpoint] = fault;
}

void DeviceServices::ClearFaults() {
    {
        std::lock_guard lock(mutex_);
        faults_.clear();
        // Bumping the epoch ends every delayed answer in TakeFault. Notifying after the lock is
        // released lets the woken waiters take mutex_ at once.
        ++faultEpoch_;
    }
    faultsCleared_.notify_all();
}

void DeviceServices::Clear() {
    std::unique_lock lock(mutex_);
    // Besides emptying all state, Clear resets the scripted answers to their defaults and wakes
    // delayed answers, as ClearFaults does.
    ++faultEpoch_;
    devices_.clear();
    tokens_.clear();
    faults_.clear();
    objects_.clear();
    objectReads_ = json::array();
    notReadyPolls_ = kNotReadyPolls;
    onboardingStatus_ = 200;
    onboardingBody_ = json::object();
    valveRules_ = DefaultValveRules();
    lock.unlock();
    faultsCleared_.notify_all();
}

void DeviceServices::SetNotReadyPolls(int polls) {
    std::lock_guard lock(mutex_);
    // Negative counts mean no not-ready polls.
    notReadyPolls_ = polls < 0 ? 0 : polls;
}

void DeviceServices::SetOnboardingAnswer(int status, json body) {
    std::lock_guard lock(mutex_);
    // Any status is stored, but only 200 marks matching devices as onboarded.
    onboardingStatus_ = status;
    onboardingBody_ = std::move(body);
}

void DeviceServices::SetValveRules(json rules) {
    std::lock_guard lock(mutex_);
    valveRules_ = std::move(rules);
}

void DeviceServices::StoreObject(const std::string& bucket, const std::string& key, std::string bytes) {
    std::lock_guard lock(mutex_);
    // Lets tests place objects without a session token and without any fault.
    objects_[bucket + "/" + key] = std::move(bytes);
}

json DeviceServices::ObjectReads() const {
    std::lock_guard lock(mutex_);
    // Returns a copy of every recorded read in arrival order, with range empty when none was sent.
    return objectReads_;
}

json DeviceServices::Objects() const {
    std::lock_guard lock(mutex_);
    json list = json::array();
    // Lists each object's name and byte size, not its contents.
    for (const auto& [name, bytes] : objects_) list.push_back({{"object", name}, {"size", bytes.size()}});
    return list;
}

}  // namespace zelko::cloud
