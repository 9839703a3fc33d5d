#pragma once

// What the enrollment and the IoT credentials are made from: the addresses a caller may put in place
// of the configured ones, a certificate request, and the credentials endpoint of a stack.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

namespace zelko::plenar::agent {

// Replaces the configured discovery, enrollment and enrollment-status addresses.
struct EnrollmentUriOverride {
    std::string discoveryUri;
    std::string enrollmentUri;
    std::string enrollmentStatusUri;
};

// A certificate request made by GenerateCSR; the private key is wiped when the record goes.
struct CertificateRequest {
    std::string privateKey;  // PKCS#1 PEM, or empty
    std::string publicKey;   // PKCS#1 PEM, or empty
    int32_t requestLength = 0;
    std::string request;     // PKCS#10 PEM, or empty
    CertificateRequest() = default;
    CertificateRequest(const CertificateRequest&) = delete;
    CertificateRequest& operator=(const CertificateRequest&) = delete;
    CertificateRequest(CertificateRequest&&) = default;
    CertificateRequest& operator=(CertificateRequest&&) = default;
    ~CertificateRequest();
};

// The "credentialUri" of a stack's "iot" object, or the built-in credentials endpoint. Raises the
// JSON type error when iot is not an object.
std::string GetCredentialUri(const nlohmann::json& iot);

// Host ("endpoint") and path of an "https://" address; both empty when there is no host. Logs a
// warning when the address does not hold "https://" followed by something.
std::pair<std::string, std::string> SplitCredentialUri(const std::string& uri);

}  // namespace zelko::plenar::agent
