/*
 * Fakes of the attestation, enrollment, data-valve and S3 clients: each overridden operation
 * records its inputs in public fields, then asks ScriptedResults::Next for the answer scripted
 * under its own name. Next counts the call, runs the duringCall hook and takes the answer from the
 * front of that name's queue, falling back to no error. The queues and counts share one mutex, so
 * tests may script with Set and read Calls while other threads call the fakes. The fields each
 * operation records are read by the test once the call has returned.
 */
#include "testing/fake_identity.h"

#include <cstring>
#include <fstream>

namespace zelko::testing {

using shared::error::Error;

void ScriptedResults::Set(const std::string& operation, Error error, int times) {
    std::lock_guard lock(mutex_);
    // Scripts queue per name in the order set: Set("Sign", a, 1) then Set("Sign", b) answers a
    // once, then b on every later call.
    scripts_[operation].push_back({std::move(error), times});
}

int ScriptedResults::Calls(const std::string& operation) const {
    std::lock_guard lock(mutex_);
    const auto it = calls_.find(operation);
    return it == calls_.end() ? 0 : it->second;
}

Error ScriptedResults::Next(const std::string& operation) const {
    // The hook runs before the lock is taken, so it may call Set or Calls without blocking on the
    // same non-recursive mutex.
    if (duringCall) duringCall(operation);
    std::lock_guard lock(mutex_);
    // The call is counted before any script is looked at, so calls that answer an error count too.
    ++calls_[operation];
    auto& scripts = scripts_[operation];
    while (!scripts.empty()) {
        Script& script = scripts.front();
        // With times 2 the script answers twice (2→1→0); the third call erases it and moves to the
        // next script. A script with -1 is never decremented, so any script queued behind it is
        // never reached.
        if (script.times == 0) {
            scripts.erase(scripts.begin());
            continue;
        }
        if (script.times > 0) --script.times;
        return script.error;
    }
    // An unscripted name, given an empty queue by operator[] above, gets the default Error, which
    // means no error.
    return {};
}

FakeDeviceAttestation::FakeDeviceAttestation() : DeviceAttestation(nullptr, nullptr, "", "", "") {}

FakeDeviceAttestation::~FakeDeviceAttestation() {
    if (onDestroy) onDestroy();
}

Error FakeDeviceAttestation::Attestate(bool renew, shared::attestation::AttestationMode mode_, uint64_t* attestationValue) {
    // Inputs are recorded before the script is asked, so they can be checked even when the call is
    // scripted to fail.
    lastRenew = renew;
    lastMode = static_cast<int>(mode_);
    Error error = Next("Attestate");
    if (!error && attestationValue != nullptr) *attestationValue = value;
    return error;
}

Error FakeDeviceAttestation::ProofOfPossesion(uint64_t attestationValue) {
    lastProof = attestationValue;
    return Next("ProofOfPossesion");
}

Error FakeDeviceAttestation::CheckCertificate(shared::attestation::CertificateType) const {
    return Next("CheckCertificate");
}

Error FakeDeviceAttestation::GetCertificate(std::string& certificatePem) const {
    // The output is filled before the scripted answer, so a failing call still leaves this fixed
    // text in it.
    certificatePem = "certificate";
    return Next("GetCertificate");
}

Error FakeDeviceAttestation::Sign(const std::string&, std::string& signatureBase64) const {
    signatureBase64 = "c2lnbmF0dXJl";
    return Next("Sign");
}

namespace {
shared::enrollment::Enrollment::Settings FakeSettings() {
    return shared::enrollment::Enrollment::Settings("https://fake/d", "https://fake/e", "https://fake/s", nullptr, "",
                                                    nullptr, "https://fake/p");
}
}  // namespace

FakeEnrollment::FakeEnrollment() : Enrollment(FakeSettings(), nullptr) {}

std::shared_ptr<const shared::enrollment::DiscoveryToken> FakeEnrollment::QueryDiscoveryService(bool force) {
    lastForce = force;
    // The scripted error is only counted here; the caller gets whatever token the test set, null
    // if none.
    Next("QueryDiscoveryService");
    return token;
}

Error FakeEnrollment::LoadCachedDiscoveryToken() { return Next("LoadCachedDiscoveryToken"); }

std::shared_ptr<const shared::enrollment::DiscoveryToken> FakeEnrollment::GetDiscoveryToken() const {
    Next("GetDiscoveryToken");
    return token;
}

bool FakeEnrollment::IsDiscoveryTokenExpired() const {
    Next("IsDiscoveryTokenExpired");
    return expired;
}

Error FakeEnrollment::PreEnroll(const char* requestPem, const char* privateKeyPem) {
    // A null pointer is kept as empty text, since a std::string cannot be built from null.
    lastRequest = requestPem != nullptr ? requestPem : "";
    lastKey = privateKeyPem != nullptr ? privateKeyPem : "";
    return Next("PreEnroll");
}

Error FakeEnrollment::Enroll() { return Next("Enroll"); }
Error FakeEnrollment::PollEnrollStatus() { return Next("PollEnrollStatus"); }

std::shared_ptr<const shared::enrollment::EnrollmentStatus> FakeEnrollment::GetEnrollmentStatus() const {
    Next("GetEnrollmentStatus");
    return status;
}

Error FakeEnrollment::EnrollDevice_1E(const char* requestPem, const char* privateKeyPem) {
    lastRequest = requestPem != nullptr ? requestPem : "";
    lastKey = privateKeyPem != nullptr ? privateKeyPem : "";
    return Next("EnrollDevice_1E");
}

Error FakeEnrollment::SaveCertificate(const std::string&) { return Next("SaveCertificate"); }

Error FakeEnrollment::DeleteCertificate(const std::string& storeName) {
    // The store is listed before the scripted answer, so failed deletions appear too.
    deletedStores.push_back(storeName);
    return Next("DeleteCertificate");
}

Error FakeEnrollment::CheckCertificateValidity(const std::string&) const { return Next("CheckCertificateValidity"); }

FakeDataValveClient::FakeDataValveClient(Error error) : DataValveClientBase(std::move(error)) {}

Error FakeDataValveClient::FilterCDMTrees(const char* dataTree, const char*, char* buffer, size_t bufferSize,
                                          const shared::valve::IValveControllerMetadata&) const {
    // A scripted error wins over the error given at construction.
    if (Error error = Next("FilterCDMTrees")) return error;
    if (GetError()) return GetError();  // as the library's client: one that failed to load filters nothing
    const size_t length = std::strlen(dataTree);
    // Room is needed for the terminating null: a five-character tree needs bufferSize of at least
    // 6.
    if (length + 1 > bufferSize) return shared::valve::MakeError(shared::valve::ValveClientErrorCodes::BufferTooSmall, "small");
    std::memcpy(buffer, dataTree, length + 1);
    return {};
}

FakeS3Client::FakeS3Client() : S3Client(std::make_shared<shared::http::HttpClient>(nullptr, nullptr)) {}

Error FakeS3Client::UploadJsonContent(const shared::iot::IoTCredential*, const std::string& uri,
                                      const std::string& key, const std::string& content, const std::string&) {
    if (Error error = Next("UploadJsonContent")) return error;
    // Uploads have their own mutex, separate from the script mutex; a scripted failure returns
    // above and records nothing.
    std::lock_guard lock(uploads_mutex_);
    uploads_.push_back({uri, key, content});
    return {};
}

Error FakeS3Client::DownloadFile(const shared::iot::IotInfo*, const shared::iot::IoTCredential*, const std::string&,
                                 const std::string& path, uint64_t& size, bool& complete) {
    // Outputs are reset first, so a failed download reports size 0 and not complete.
    complete = false;
    size = 0;
    if (Error error = Next("DownloadFile")) return error;
    // The temporary stream truncates any existing file and is closed at the end of this statement,
    // before the size is reported.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << downloadContent;
    size = downloadContent.size();
    complete = true;
    return {};
}

std::vector<FakeS3Client::Upload> FakeS3Client::Uploads() const {
    // A copy is taken under the lock, so the caller can read it while other threads keep
    // uploading.
    std::lock_guard lock(uploads_mutex_);
    return uploads_;
}

}  // namespace zelko::testing
