// Certificate requests, discovery, maker and 1E enrollment, onboarding.
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <fstream>

#include "connectivity/connectivity_module.h"
#include "connectivity/device_attestation_module.h"
#include "connectivity/onboarding.h"
#include "features/feature_finder.h"
#include "foundation/error_conversion.h"
#include "foundation/logging.h"
#include "outside/device_info/device_info.h"
#include "outside/enrollment/enrollment.h"
#include "outside/http/http_errors.h"

namespace zelko::plenar::agent {

namespace {

using nlohmann::json;
using shared::enrollment::Enrollment;

// Deleter that calls the C free function F. Each OpenSSL handle below is then released exactly
// once when its unique_ptr leaves scope, which covers every early return in the functions that
// follow.
template <typename T, void (*F)(T*)>
struct Free {
    void operator()(T* p) const { F(p); }
};
using Bio = std::unique_ptr<BIO, Free<BIO, BIO_free_all>>;
using Key = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;
using KeyContext = std::unique_ptr<EVP_PKEY_CTX, Free<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using Req = std::unique_ptr<X509_REQ, Free<X509_REQ, X509_REQ_free>>;
using Number = std::unique_ptr<BIGNUM, Free<BIGNUM, BN_free>>;
using Encoder = std::unique_ptr<OSSL_ENCODER_CTX, Free<OSSL_ENCODER_CTX, OSSL_ENCODER_CTX_free>>;

// Copies the whole content of a memory BIO into a string. A size of 0, or a negative size from a
// failed query, yields an empty string, so no string is ever built from a null data pointer.
std::string TextOf(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string();
}

// The key as PKCS#1 PEM ("RSA PRIVATE KEY" / "RSA PUBLIC KEY"); empty on failure.
std::string Pkcs1Pem(EVP_PKEY* key, int selection) {
    // With PEM output, the "type-specific" structure asks for the key's own format, which for RSA
    // is the PKCS#1 form named above.
    Encoder encoder(OSSL_ENCODER_CTX_new_for_pkey(key, selection, "PEM", "type-specific", nullptr));
    // The private key is written into a secure-heap memory BIO. The public key needs no such
    // protection and goes to a plain memory BIO.
    Bio bio(BIO_new(selection == OSSL_KEYMGMT_SELECT_PUBLIC_KEY ? BIO_s_mem() : BIO_s_secmem()));
    // Zero encoders means no PEM encoder matched the key and selection. That case and any failed
    // encode both return an empty string, which callers test for.
    if (!encoder || !bio || OSSL_ENCODER_CTX_get_num_encoders(encoder.get()) == 0 ||
        OSSL_ENCODER_to_bio(encoder.get(), bio.get()) != 1)
        return {};
    return TextOf(bio.get());
}

// Generates a 2048-bit RSA key with public exponent 65537 through the provider API. Any failed
// step returns an empty Key, and the context and exponent are freed on every path.
Key NewRsaKey() {
    KeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    Number exponent(BN_new());
    if (!context || !exponent || BN_set_word(exponent.get(), 65537) != 1 || EVP_PKEY_keygen_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), 2048) != 1 ||
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(context.get(), exponent.get()) != 1)
        return {};
    EVP_PKEY* key = nullptr;
    // EVP_PKEY_generate fills key only on success. On failure nothing is allocated, so returning
    // an empty Key leaks nothing.
    if (EVP_PKEY_generate(context.get(), &key) != 1) return {};
    return Key(key);
}

std::string ExecutableFolderText(const std::filesystem::path& folder) { return folder.string(); }

// Builds the error returned when an enrollment object has not been made yet. It is a std-exception
// category error with code 1, shaped as if a std::logic_error had been thrown. For example,
// NotPrepared("maker") reads "The maker enrollment is not prepared".
shared::error::Error NotPrepared(const char* what) {
    return shared::error::Error(shared::error::ErrorCategory::EC_StdException, 1,
                                std::string("The ") + what + " enrollment is not prepared", "class std::logic_error",
                                "connectivity");
}

}  // namespace

// The private key PEM is overwritten with OPENSSL_cleanse before the string frees its buffer, so
// the key bytes do not linger in released memory.
CertificateRequest::~CertificateRequest() {
    if (!privateKey.empty()) OPENSSL_cleanse(privateKey.data(), privateKey.size());
}

// Makes a fresh RSA key and a PKCS#10 request whose subject is CN then OU, signed with that key.
// It returns the request PEM, its length, and the PKCS#1 public and private key PEMs. On any
// failure the record comes back with only the fields filled so far, so callers must check that the
// request is non-empty.
CertificateRequest ConnectivityModule::GenerateCSR(const char* commonName, const char* organisationalUnit,
                                                   const char* fileName) {
    CertificateRequest record;
    // Beside the executable: a service's current folder is not its own.
    const std::filesystem::path file = executableFolder / (fileName != nullptr ? fileName : "x509Req.pem");
    // Truncating the file first means a failed generation leaves it empty rather than holding an
    // older request.
    std::ofstream(file, std::ios::trunc).close();

    Key key = NewRsaKey();
    Req request(X509_REQ_new());
    // Version value 0 is the only version PKCS#10 defines.
    if (!key || !request || X509_REQ_set_version(request.get(), 0) != 1) return record;
    X509_NAME* name = X509_REQ_get_subject_name(request.get());
    // Adds one subject entry as an ASCII string, with a null value becoming an empty string.
    // Length -1 makes OpenSSL use strlen. Location -1 appends, so the entries keep the order CN,
    // then OU.
    auto add = [&](const char* field, const char* value) {
        return X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC,
                                          reinterpret_cast<const unsigned char*>(value != nullptr ? value : ""), -1, -1,
                                          0) == 1;
    };
    if (!add("CN", commonName) || !add("OU", organisationalUnit)) return record;
    // X509_REQ_sign returns the signature size, so only a result of 0 or below means failure.
    if (X509_REQ_set_pubkey(request.get(), key.get()) != 1 || X509_REQ_sign(request.get(), key.get(), EVP_sha256()) <= 0)
        return record;

    Bio memory(BIO_new(BIO_s_mem()));
    if (!memory || PEM_write_bio_X509_REQ(memory.get(), request.get()) != 1) return record;
    record.request = TextOf(memory.get());
    // Always equal to request.size(). A failure before this point leaves both the string and the
    // length empty.
    record.requestLength = static_cast<int32_t>(record.request.size());
    LOG_DEBUG << "Certificate request: " << record.request;
    {
        // Writing the file is best-effort: if it cannot be opened or written, the returned record
        // is unaffected. The inner scope closes the file before the keys are exported.
        Bio out(BIO_new_file(file.c_str(), "w"));
        if (out) PEM_write_bio_X509_REQ(out.get(), request.get());
    }
    record.publicKey = Pkcs1Pem(key.get(), OSSL_KEYMGMT_SELECT_PUBLIC_KEY);
    // The private key is exported only after the public export succeeds, so a record never carries
    // a private key without its public key.
    if (!record.publicKey.empty()) record.privateKey = Pkcs1Pem(key.get(), OSSL_KEYMGMT_SELECT_KEYPAIR);
    return record;
}

// Uses the factory supplied through the environment when there is one, otherwise the enrollment
// library's own class. Either way the new object gets the module's HTTP client.
std::shared_ptr<Enrollment> ConnectivityModule::MakeEnrollment(const Enrollment::Settings& settings) {
    if (makeEnrollment) return makeEnrollment(settings, httpClient);
    return std::make_shared<Enrollment>(settings, httpClient);
}

// Reads both URIs from the stack's "enrollment_1e" section and replaces enrollment1E. A missing
// key, a wrong JSON type or invalid settings all leave enrollment1E as it was. Exceptions are
// returned as errors tagged "enrollment_1e", never thrown.
shared::error::Error ConnectivityModule::PrepareEnrollment1E() {
    try {
        const json& section = stackConfig.at("enrollment_1e");
        const std::string enrollmentUri = section.at("enrollmentUri").get<std::string>();
        const std::string preEnrollmentUri = section.at("preEnrollmentUri").get<std::string>();
        // Attestation is passed only when an attestation module exists; otherwise the settings get
        // null.
        Enrollment::Settings settings(enrollmentUri, deviceInfo.get(), ExecutableFolderText(executableFolder),
                                      attestationModule ? attestationModule->attestation.get() : nullptr,
                                      preEnrollmentUri);
        if (settings.error) {
            LOG_ERROR << "PrepareEnrollment1E failed. Invalid settings.";
            return settings.error;
        }
        enrollment1E = MakeEnrollment(settings);
        return {};
    } catch (const std::exception& e) {
        LOG_ERROR << "PrepareEnrollment1E failed with exception: " << e.what();
        return error::ErrorFromStdException(e, "enrollment_1e");
    } catch (...) {
        LOG_ERROR << "PrepareEnrollment1E failed with unknown exception";
        return error::ErrorFromException(std::current_exception(), "enrollment_1e");
    }
}

// Builds a new maker enrollment from the "enrollment_v2" section, or from the override's three
// URIs when an override is given. preEnrollmentUri always comes from the configuration. Unlike
// PrepareEnrollment1E, this throws on a missing key or invalid settings.
void ConnectivityModule::PrepareEnrollment(const std::shared_ptr<EnrollmentUriOverride>& override_,
                                           const std::shared_ptr<DeviceAttestationModule>& attestation,
                                           bool resetIoTInfo) {
    {
        std::lock_guard lock(stateLock);
        // Cleared before anything can throw, so a failed preparation leaves credentials marked not
        // ready.
        credentialsReady = false;
    }
    const json& section = stackConfig.at("enrollment_v2");
    std::string discoveryUri, enrollmentUri, statusUri;
    if (override_) {
        discoveryUri = override_->discoveryUri;
        enrollmentUri = override_->enrollmentUri;
        statusUri = override_->enrollmentStatusUri;
    } else {
        discoveryUri = section.at("discoveryUri").get<std::string>();
        enrollmentUri = section.at("enrollmentUri").get<std::string>();
        statusUri = section.at("enrollmentStatusUri").get<std::string>();
    }
    const std::string preEnrollmentUri = section.at("preEnrollmentUri").get<std::string>();
    Enrollment::Settings settings(discoveryUri, enrollmentUri, statusUri, deviceInfo.get(),
                                  ExecutableFolderText(executableFolder),
                                  attestation ? attestation->attestation.get() : nullptr, preEnrollmentUri);
    // Thrown before the swap below, so invalid settings keep the previous maker enrollment in
    // place.
    if (settings.error) throw std::runtime_error("Invalid enrollment settings");
    {
        std::lock_guard lock(stateLock);
        // The discovery source reads the old enrollment's token: it goes with it.
        if (makerEnrollment && featureFinder) featureFinder->RemoveSource(DiscoveryServiceSource::kName);
        // The old object is released before the new one is built. The two exist side by side only
        // if a caller still holds a copy obtained from GetMakerEnrollment.
        makerEnrollment.reset();
        makerEnrollment = MakeEnrollment(settings);
    }
    // Runs outside stateLock with the caller's flag; the constructor passes false.
    ResetIoTInfo(resetIoTInfo);
}

// Returns a copy of the pointer taken under the lock. The caller can then use the enrollment
// without the lock, and keeps it alive even if PrepareEnrollment replaces it meanwhile.
std::shared_ptr<Enrollment> ConnectivityModule::GetMakerEnrollment() {
    std::lock_guard lock(stateLock);
    return makerEnrollment;
}

// Checks that a usable discovery token exists. Subscription devices ask the discovery service,
// passing forceQuery on; other devices load the cached token. Discovery features are added back
// only if the token exists, carries no error and has not expired. On every failure the source
// stays removed and credentialsReady stays false.
shared::error::Error ConnectivityModule::Discovery(bool forceQuery) {
    std::shared_ptr<Enrollment> enrollment;
    {
        std::lock_guard lock(stateLock);
        credentialsReady = false;
        // Copied under the lock so that the service query below runs without holding stateLock.
        enrollment = makerEnrollment;
        // Until this discovery succeeds, no features come from a token that may be stale.
        if (featureFinder) featureFinder->RemoveSource(DiscoveryServiceSource::kName);
    }
    if (!enrollment) return NotPrepared("maker");
    try {
        if (isSubscriptionDevice) {
            auto token = enrollment->QueryDiscoveryService(forceQuery);
            if (!token) {
                LOG_ERROR << "Error discoverResponse";
                return MakeEnrollmentError(EnrollmentErrors::NoDiscoveryToken, "No discovery token", "discovery");
            }
            if (token->GetError()) {
                LOG_ERROR << "Error discoverResponse " << error::ErrorToString(token->GetError());
                return token->GetError();
            }
            if (enrollment->IsDiscoveryTokenExpired())
                return MakeEnrollmentError(EnrollmentErrors::DiscoveryTokenExpired, "Discovery token Expired", "discovery");
        } else {
            // For a device that is not a subscription device, the cache failure's text is appended
            // to the NoDiscoveryToken message.
            if (shared::error::Error failure = enrollment->LoadCachedDiscoveryToken()) {
                return MakeEnrollmentError(EnrollmentErrors::NoDiscoveryToken,
                                           "No discovery token " + error::ErrorToString(failure), "discovery");
            }
            auto token = enrollment->GetDiscoveryToken();
            if (!token) return MakeEnrollmentError(EnrollmentErrors::NoDiscoveryToken, "No discovery token", "discovery");
            if (token->GetError()) return token->GetError();
            if (enrollment->IsDiscoveryTokenExpired())
                return MakeEnrollmentError(EnrollmentErrors::DiscoveryTokenExpired, "Discovery token Expired", "discovery");
        }
    } catch (const std::exception& e) {
        LOG_WARNING << "Exception Features updated due Discovery " << e.what();
        return error::ErrorFromStdException(e, "discovery");
    } catch (...) {
        LOG_WARNING << "Unknown exception on Features updated due Discovery";
        return error::ErrorFromException(std::current_exception(), "discovery");
    }
    // Runs outside the try block. RefreshDiscoveryFeatures catches its own exceptions, so reaching
    // this line means success is returned.
    RefreshDiscoveryFeatures(enrollment);
    return {};
}

// Wraps this enrollment in a token cache, adds it as the discovery source, then reads the features
// once, all under stateLock. Failures are only logged.
void ConnectivityModule::RefreshDiscoveryFeatures(const std::shared_ptr<Enrollment>& enrollment) {
    // Best-effort: the token is good, so the discovery has succeeded whatever happens here.
    try {
        std::lock_guard lock(stateLock);
        if (!featureFinder) return;
        featureFinder->AddSource(
            std::make_shared<DiscoveryServiceSource>(std::make_shared<shared::enrollment::DiscoveryTokenCache>(enrollment)));
        LOG_INFO << "Features updated due Discovery:";
        (void)featureFinder->GetFeatures();  // the source reads the token now
    } catch (const std::exception& e) {
        LOG_WARNING << "Exception Features updated due Discovery " << e.what();
    } catch (...) {
        LOG_WARNING << "Unknown exception on Features updated due Discovery";
    }
}

// First maker enrollment step. It makes a CSR with the device serial id as CN (empty when null)
// and a fixed OU, writes it to x509Req.pem, and sends the request and private key PEMs to
// PreEnroll. The local record wipes its key copy on return.
shared::error::Error ConnectivityModule::PreEnrollZelko() {
    std::shared_ptr<Enrollment> enrollment = GetMakerEnrollment();
    if (!enrollment) return NotPrepared("maker");
    const char* id = deviceInfo->GetDeviceSNRId();
    CertificateRequest request = GenerateCSR(id != nullptr ? id : "", "Vitalix", "x509Req.pem");
    // An empty CSR fails here, before any network call.
    if (request.request.empty() || request.requestLength == 0)
        return MakeEnrollmentError(EnrollmentErrors::CsrGenerationFailed, "Error generating CSR");
    LOG_INFO << "Connectivity module: enrolling zelko device, preEnroll...";
    shared::error::Error result = enrollment->PreEnroll(request.request.c_str(), request.privateKey.c_str());
    if (result) LOG_ERROR << "Enrollment failed: " << error::ErrorToString(result);
    else LOG_INFO << "Connectivity module: enrolling zelko device, preEnroll succeeded.";
    return result;
}

// Second maker step; it needs only a prepared maker enrollment.
shared::error::Error ConnectivityModule::EnrollZelko() {
    std::shared_ptr<Enrollment> enrollment = GetMakerEnrollment();
    if (!enrollment) return NotPrepared("maker");
    LOG_INFO << "Connectivity module: enrolling zelko device, Enroll...";
    shared::error::Error result = enrollment->Enroll();
    if (result) LOG_ERROR << "Enrollment failed: " << error::ErrorToString(result);
    else LOG_INFO << "Connectivity module: enrolling zelko device, Enroll succeeded.";
    return result;
}

// Polls the enrollment status. When the status is ready, it parses the status JSON into IotInfo,
// saves it, starts the data-valve client and marks credentials ready. "IotInfo", "cert_store_path"
// and "creds_topic" are required; the other fields default to empty strings.
shared::error::Error ConnectivityModule::PollEnrollZelkoStatus() {
    std::shared_ptr<Enrollment> enrollment = GetMakerEnrollment();
    if (!enrollment) return NotPrepared("maker");
    LOG_INFO << "Connectivity module: enrolling zelko device, PollEnrollStatus...";
    if (shared::error::Error failure = enrollment->PollEnrollStatus()) {
        LOG_INFO << "PollEnrollStatus not ready: " << error::ErrorToString(failure);
        return failure;
    }
    LOG_INFO << "Connectivity module: enrolling zelko device, PollEnrollStatus succeeded.";
    auto status = enrollment->GetEnrollmentStatus();
    // A poll that reports success but yields no status, or a status that is not valid or not
    // ready, ends as an internal error.
    if (!status || !status->isValid || !status->isReady) {
        LOG_ERROR << "Internal error: Enrollment status is invalid.";
        return MakeEnrollmentError(EnrollmentErrors::InvalidEnrollmentStatus, "Internal error: Enrollment status is invalid.");
    }
    try {
        LOG_INFO << "Preparing iot device for connection.";
        const json document = json::parse(status->status);
        const json& info = document.at("IotInfo");
        // This routes a non-object IotInfo to the EnrollmentStatusFormat error below instead of
        // the defaults that value() would give.
        if (!info.is_object()) (void)info.value("amazonCa", std::string());  // the JSON type error
        // The credential endpoint and path come from the stack's "iot" section, not from the
        // enrollment status.
        const auto [credentialEndpoint, credentialPath] = SplitCredentialUri(GetCredentialUri(stackConfig.at("iot")));
        {
            std::lock_guard lock(iotLock);
            shared::enrollment::OpenSSLEncode encoder;
            // The base64 CA text is decoded here. A null result from the decoder gives an empty
            // root CA rather than a crash.
            const char* decoded = encoder.DecodeBase64(info.value("amazonCa", std::string()));
            const std::string rootCa = decoded != nullptr ? decoded : "";
            iotInfo = std::make_shared<shared::iot::IotInfo>(
                info.value("iot_region", std::string()), status->tenant, info.value("iot_endpoint", std::string()),
                document.value("deviceId", std::string()), document.at("cert_store_path").get<std::string>(), "",
                document.at("creds_topic").get<std::string>(), "", rootCa, "credentials", credentialEndpoint,
                credentialPath);
            // Saved to iot-info.dat beside the executable while iotLock is held, so readers never
            // see a half-replaced iotInfo.
            SaveIoTInfo(IoTInfoPath(), iotInfo);
        }
        {
            std::lock_guard lock(stateLock);
            (void)InitializeDataValveClient();
            // Set even when InitializeDataValveClient fails, because its result is discarded.
            credentialsReady = true;
        }
        return {};
    } catch (const json::exception& e) {
        LOG_ERROR << "Internal error: Enrollment status has invalid format.";
        // The raw status text goes only to the debug log and into the returned error.
        const std::string text = "Enrollment status: Raw " + status->status + " exc " + e.what();
        LOG_DEBUG << text;
        return MakeEnrollmentError(EnrollmentErrors::EnrollmentStatusFormat, text, "connectivity");
    } catch (...) {
        LOG_ERROR << "Internal error: Enrollment status has invalid format.";
        shared::error::Error failure = error::ErrorFromException(std::current_exception(), "connectivity");
        LOG_DEBUG << "Enrollment status: " << error::ErrorToString(failure);
        return failure;
    }
}

// Removes iot-info.dat, ignoring errors and a missing file, then deletes the maker certificate
// store if a maker enrollment exists. Neither result is reported.
void ConnectivityModule::ResetEnrollment() {
    std::error_code ignored;
    std::filesystem::remove(IoTInfoPath(), ignored);
    if (std::shared_ptr<Enrollment> enrollment = GetMakerEnrollment())
        (void)enrollment->DeleteCertificate(shared::enrollment::kMakerCertificateStore);
}

// 1E enrollment: a CSR with another fixed OU, written to x509Req1E.pem, is sent with its private
// key, and the issued certificate is saved to the 1E store. Any exception becomes an error tagged
// "enrollment_1e".
shared::error::Error ConnectivityModule::Enroll1E() {
    if (!enrollment1E) return NotPrepared("1E");
    try {
        const char* id = deviceInfo->GetDeviceSNRId();
        CertificateRequest request = GenerateCSR(id != nullptr ? id : "", "ZelkoPlenar", "x509Req1E.pem");
        // Only the request's emptiness is checked, whereas PreEnrollZelko also tests
        // requestLength.
        if (request.request.empty())
            return MakeEnrollmentError(EnrollmentErrors::CsrGenerationFailed, "Error generating CSR");
        LOG_INFO << "Enrollment1E sending request ...";
        if (shared::error::Error failure = enrollment1E->EnrollDevice_1E(request.request.c_str(), request.privateKey.c_str()))
            return failure;
        if (shared::error::Error failure = enrollment1E->SaveCertificate(shared::enrollment::kCertificateStore1E)) {
            LOG_ERROR << "Certificate saving failed: " << error::ErrorToString(failure);
            return failure;
        }
        return {};
    } catch (const std::exception& e) {
        LOG_ERROR << "1E Enrollment failed with exception:" << e.what();
        return error::ErrorFromStdException(e, "enrollment_1e");
    } catch (...) {
        LOG_ERROR << "1E Enrollment failed with unknown exception";
        return error::ErrorFromException(std::current_exception(), "enrollment_1e");
    }
}

// Runs one onboarding attempt and then copies the attempt's progress flag and backoff hint into
// the module. With no onboarding object (config "onboard" false), it reports onboarding as not in
// progress.
void ConnectivityModule::Onboard() {
    if (!onboarding) {
        LOG_WARNING << "Onboarding module is not initialized";
        onboardingInProgress = false;
        return;
    }
    onboardingInProgress = true;
    // A hint of -1 marks a run in progress. If Perform throws, the fields stay true and -1 because
    // the copy below is skipped.
    onboardingBackoffHint = -1;
    try {
        (void)onboarding->Perform();
    } catch (const std::exception& e) {
        // The exception is rethrown as a runtime_error with the same message. Exceptions not
        // derived from std::exception pass through unchanged.
        throw std::runtime_error(e.what());
    }
    // Perform's return value is discarded; the outcome is read from the onboarding object's
    // fields.
    onboardingInProgress = onboarding->inProgress;
    onboardingBackoffHint = onboarding->backoffHint;
}

}  // namespace zelko::plenar::agent
