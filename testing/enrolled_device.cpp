/*
 * Prepares a device on the local cloud of the test fixture. Each helper either calls the cloud's
 * admin interface (recording consent, issuing a certificate) or writes a file the agent reads: the
 * cloud CA, the certificate store and iot-info.dat, or the connectivity config. A refused admin
 * call or a failed write raises std::runtime_error.
 */
#include "testing/enrolled_device.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "outside/iot/iot_info.h"
#include "testing/local_cloud.h"

namespace zelko::testing {

namespace fs = std::filesystem;
using cloud::test::Admin;
using cloud::test::Cloud;
using nlohmann::json;

namespace {

void WriteText(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    // The stream state is checked after writing, so both a failed open and a failed write raise.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string DeviceSide() { return "127.0.0.1:" + std::to_string(Cloud().https); }

}  // namespace

void ConsentToTelemetry(const std::string& systemUuid) {
    std::string device = systemUuid;
    // The consent path uses the lowercased id, so "ABC-1" and "abc-1" record the same device.
    for (char& c : device) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const json purposes = {{{"purposeId", kSupportPurpose}, {"state", "OptedIn"}}};
    if (Admin(shared::http::HttpMethod::PUT, "/consents/" + device, purposes).first != 200)
        throw std::runtime_error("the local cloud refused the consent of " + device);
}

fs::path TrustLocalCloud(const fs::path& folder) {
    const auto caFile = folder / "cloud-ca.pem";
    WriteText(caFile, Cloud().caPem);
    ::setenv("ZELKO_CLOUD_CA_FILE", caFile.c_str(), 1);
    return caFile;
}

void WriteEnrolledDevice(const fs::path& folder, const std::string& thing, const fs::path& storesFolder) {
    const auto [status, issued] = Admin(shared::http::HttpMethod::POST, "/certificates", {{"thing", thing}});
    if (status != 200) throw std::runtime_error("the local cloud issued no certificate for " + thing);
    // An empty storesFolder puts the store in folder, beside iot-info.dat.
    const auto store = (storesFolder.empty() ? folder : storesFolder) / "ZelkoPlenarCertStore";
    fs::create_directories(store);
    WriteText(store / shared::iot::kStoreCertificateFile, issued.at("certificate"));
    WriteText(store / shared::iot::kStorePrivateKeyFile, issued.at("privateKey"));
    // Lines are CRLF-separated in a fixed order, carrying the cloud's MQTT port, the thing name,
    // the store path, the HTTPS address with the role-alias path, and finally the CA in PEM.
    WriteText(folder / "iot-info.dat",
              "local\r\ntenant\r\n127.0.0.1:" + std::to_string(Cloud().mqtt) + "\r\n" + thing + "\r\n" +
                  store.string() + "\r\ncreds/" + thing + "\r\ncredentials\r\n" + DeviceSide() +
                  "\r\n/role-aliases/zelko-device/credentials\r\n" + Cloud().caPem + "\r\n");
}

json LocalCloudStack(const std::string& telemetryTopic) {
    // A loopback address on port 1 fills every enrollment and attestation field.
    const std::string unused = "https://127.0.0.1:1";
    return {{"stackName", "dev"},
            {"iot",
             {{"telemetryTopic", telemetryTopic},
              {"credentialUri", "https://" + DeviceSide() + "/role-aliases/zelko-device/credentials"}}},
            {"enrollment_v2",
             {{"discoveryUri", unused},
              {"enrollmentUri", unused},
              {"enrollmentStatusUri", unused},
              {"preEnrollmentUri", unused}}},
            {"enrollment_1e", {{"preEnrollmentUri", unused}, {"enrollmentUri", unused}}},
            {"attestation", {{"attestUri", unused}, {"possesionUri", unused}, {"certificateUri", unused}}}};
}

fs::path WriteConnectivityConfig(const fs::path& configFolder, const json& stack) {
    fs::create_directories(configFolder);
    const auto path = configFolder / "connectivity-module-config.json";
    WriteText(path, json{{"cloud", {{"stacks", {{"dev", stack}}}}}}.dump());
    return path;
}

}  // namespace zelko::testing
