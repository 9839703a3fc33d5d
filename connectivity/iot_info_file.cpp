/*
 * Reads and writes the device's IoT information file and fetches the IoT device's credentials.
 * SaveIoTInfo writes ten fields, each ended by CRLF, with the root CA last. LoadIoTInfo reads the
 * first nine as lines and takes the rest of the file as the root CA. It also accepts an older
 * layout without the two credential lines and fills those from the stack configuration.
 * ResetIoTInfo keeps loaded information only when its thing name matches the device's SNR id.
 * GetCredentials changes the device under iotLock, fetches outside it, then records success under
 * stateLock, so it never holds both locks.
 */
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "connectivity/connectivity_module.h"
#include "foundation/error_conversion.h"
#include "foundation/logging.h"
#include "foundation/run_stop.h"
#include "foundation/utils.h"
#include "outside/device_info/device_info.h"
#include "platform/file_replace.h"

namespace zelko::plenar::agent {

namespace fs = std::filesystem;
using shared::error::Error;
using shared::iot::IotInfo;

namespace {

// Used when a stack's "iot" object has no "credentialUri".
constexpr char kDefaultCredentialUri[] =
    "https://c2x7kq4mzn1vbt.credentials.iot.us-east-1.amazonaws.com/role-aliases/"
    "zelko-plenar-device-access-role-alias/credentials";
constexpr char kLineEnd[] = "\r\n";

// getline drops only the '\n', so a CRLF line keeps its '\r' until here; a line ended by a bare
// '\n' passes unchanged.
void StripLineEnd(std::string& line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
}

}  // namespace

std::string GetCredentialUri(const nlohmann::json& iot) {
    return iot.value("credentialUri", std::string(kDefaultCredentialUri));
}

std::pair<std::string, std::string> SplitCredentialUri(const std::string& uri) {
    const auto pieces = Utils::Split(uri, "https://");
    if (pieces.size() < 2 || pieces[1].empty()) {
        LOG_WARNING << "Failed to parse credential endpoint from " << uri;
        return {};
    }
    // The host ends at the first "/"; any host name works, not only ".com" ones.
    const std::string& rest = pieces[1];
    const size_t slash = rest.find('/');
    if (slash == std::string::npos || slash == 0) return {};
    return {rest.substr(0, slash), rest.substr(slash)};
}

void ConnectivityModule::ResetIoTInfo(bool reset) {
    std::lock_guard lock(iotLock);
    const fs::path path = IoTInfoPath();
    if (reset) {
        iotInfo.reset();
        std::error_code ignored;
        fs::remove(path, ignored);
        return;
    }
    iotInfo = LoadIoTInfo(path);
    if (!iotInfo) return;
    const char* snrId = deviceInfo ? deviceInfo->GetDeviceSNRId() : nullptr;
    // A device without an SNR id is compared as the empty string, so any record naming a thing is
    // dropped.
    if (std::strcmp(iotInfo->GetThingName(), snrId != nullptr ? snrId : "") != 0) {
        LOG_INFO << "iot-info.dat is of the thing " << iotInfo->GetThingName()
                 << ", not of this device; ignored.";
        iotInfo.reset();
    }
}

std::shared_ptr<IotInfo> ConnectivityModule::LoadIoTInfo(const fs::path& path) {
    try {
        std::ifstream in;
        in.exceptions(std::ios::failbit | std::ios::badbit);
        in.open(path, std::ios::binary);
        // The first nine fields in SaveIoTInfo's order, from region through credential path.
        std::array<std::string, 9> lines;
        for (auto& line : lines) {
            std::getline(in, line);
            // A line without its end is a file cut short, not a shorter field.
            if (in.eof()) throw std::runtime_error("the file is cut short");
            StripLineEnd(line);
        }
        std::string rest;
        rest.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        // Removes only the single CRLF that SaveIoTInfo wrote after the root CA.
        if (rest.ends_with(kLineEnd)) rest.resize(rest.size() - 2);

        std::string credentialEndpoint = lines[7];
        std::string credentialPath = lines[8];
        std::string rootCA;
        // In the older layout the PEM header of the root CA sits where the credential endpoint now
        // goes.
        if (lines[7].find("BEGIN CERTIFICATE") != std::string::npos) {
            // The older layout: no credential lines, the root CA follows the shadow name.
            static const nlohmann::json kNoIot;
            // Any exception raised here, such as the JSON type error of GetCredentialUri, reaches
            // the catches below and yields null.
            const auto& iot =
                stackConfig.is_object() && stackConfig.contains("iot") ? stackConfig.at("iot") : kNoIot;
            std::tie(credentialEndpoint, credentialPath) = SplitCredentialUri(GetCredentialUri(iot));
            // The two lines read as credential fields are the root CA's first two, so they are
            // joined back in front of the rest.
            rootCA = lines[7] + "\n" + lines[8] + "\n" + rest;
        } else {
            rootCA = std::move(rest);
        }
        return std::make_shared<IotInfo>(lines[0], lines[1], lines[2], lines[3], lines[4], "", lines[5], "",
                                         std::move(rootCA), lines[6], std::move(credentialEndpoint),
                                         std::move(credentialPath));
    } catch (const std::ios_base::failure& e) {
        LOG_WARNING << "Failed to read iot-info.dat with i/o-excetpion: code:" << e.code().value()
                    << " desc:" << e.what();
    } catch (const std::exception& e) {
        LOG_WARNING << "Failed to read iot-info.dat with excetpion: " << e.what();
    } catch (...) {
        LOG_WARNING << "Failed to read iot-info.dat with unknown excetpion";
    }
    // Every failure path ends here, so callers get either a whole record or null.
    return nullptr;
}

void ConnectivityModule::SaveIoTInfo(const fs::path& path, const std::shared_ptr<IotInfo>& info) {
    try {
        // A null record is logged like any other failure, and the file is left as it was.
        if (!info) throw std::invalid_argument("no IoT information");
        std::string text;
        for (const char* field :
             {info->GetRegion(), info->GetTenant(), info->GetEndpoint(), info->GetThingName(),
              info->GetCertificate(), info->GetCredsTopic(), info->GetsCredentialsShadowName(),
              info->GetCredentialEndpoint(), info->GetCredentialPath(), info->GetRootCA()}) {
            text += field;
            text += kLineEnd;
        }
        // A new file takes the old one's place whole, so a crash never leaves half a root CA.
        if (platform::ReplaceFileContent(path, text) != platform::FileReplace::Ok) {
            // errno is read straight after the failed replace, before the logging can change it.
            const int code = errno;
            LOG_WARNING << "Failed to save iot-info.dat with i/o-excetpion: code:" << code
                        << " desc:" << std::strerror(code);
        }
    } catch (const std::exception& e) {
        LOG_WARNING << "Failed to save iot-info.dat with excetpion: " << e.what();
    } catch (...) {
        LOG_WARNING << "Failed to save iot-info.dat with unknown excetpion";
    }
}

std::shared_ptr<IotInfo> ConnectivityModule::GetIotInfo() {
    std::lock_guard lock(iotLock);
    return iotInfo;
}

std::shared_ptr<shared::iot::IoTCredential> ConnectivityModule::GetIotCredential() {
    if (foundation::RunStopping()) return nullptr;
    const auto device = DeviceForRequest();
    return device ? device->GetCredentials() : nullptr;
}

Error ConnectivityModule::GetCredentials(bool resetDevice) {
    if (foundation::RunStopping()) {
        return MakeIotDeviceError(IotDeviceErrors::NotInitialized, "The run is stopping (cancelled)", "GetCredentials");
    }
    std::unique_lock lock(iotLock);
    std::shared_ptr<shared::iot::IoTDevice> released;
    std::shared_ptr<shared::iot::IoTDevice> device;
    Error failure;
    try {
        if (iotDevice) {
            iotDevice->Disconnect();
            LOG_DEBUG << "Iot disconnected";
            // The next publish must connect again.
            connectionOpen = false;
            // The old device moves into released and is destroyed only after the lock is dropped.
            if (resetDevice) {
                released = std::move(iotDevice);
                iotDevice = MakeIoTDevice();
                LOG_DEBUG << "Iot device reset";
            }
        } else {
            iotDevice = MakeIoTDevice();
        }
        // The fetch uses this copy even if another call replaces iotDevice meanwhile.
        device = iotDevice;
        // The fetch goes outside the lock: a held one must not hold every other call to the module.
        lock.unlock();
        released.reset();
        auto credential = device ? device->GetCredentials() : nullptr;
        if (credential && !credential->GetError()) {
            // stateLock is taken only after iotLock has been released.
            std::lock_guard state(stateLock);
            credentialsReady = true;
            return {};
        }
        if (foundation::RunStopping()) {
            // What the stop cut is no failure of the device: it is kept as it is.
            LOG_INFO << "GetCredentials ended by the stop.";
            return MakeIotDeviceError(IotDeviceErrors::NotInitialized, "The run is stopping (cancelled)",
                                      "GetCredentials");
        }
        // A credential carrying its own error returns that error; a null credential becomes a
        // NotInitialized error.
        failure =
            credential
                ? credential->GetError()
                : MakeIotDeviceError(
                      IotDeviceErrors::NotInitialized,
                      R"x({"msg":"IoT could not return a valid AWS Credential (suppose AWS_ERROR_HTTP)"})x",
                      "GetCredentials");
    } catch (...) {
        failure = error::ErrorFromException(std::current_exception(), "GetCredentials");
    }
    // The catch can be reached with the lock still held, from Disconnect or MakeIoTDevice, or
    // already released, from the fetch.
    if (!lock.owns_lock()) lock.lock();
    // Only the device that failed is dropped: another call may have made a new one meanwhile.
    if (!device || iotDevice == device) {
        released = std::move(iotDevice);
        connectionOpen = false;
    }
    // Releasing before the return lets released destroy the dropped device outside iotLock.
    lock.unlock();
    return failure;
}

bool ConnectivityModule::IsCredentialsReady() {
    std::lock_guard lock(stateLock);
    return credentialsReady;
}

}  // namespace zelko::plenar::agent
