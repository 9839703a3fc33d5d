/*
 * Prepares telemetry for publishing and carries the module's data-valve, consent and S3 work.
 * InitializePublisher turns the stack's "dataValve" section into the valve metadata and
 * configuration. InitializeDataValveClient makes a client from that configuration, and
 * FilterCDMTrees makes it lazily under stateLock. FormatForPublishing writes filtered data into an
 * envelope whose text TelemetryEnvelopeText assembles directly; the one versioned category goes
 * instead through the document that BuildTelemetryEnvelope builds. IsValidConsent asks either the
 * consent bridge or the device's feature names, and the S3 calls copy the IoT device out of
 * iotLock before the transfer.
 */
#include <algorithm>
// The data valve, the telemetry envelope, the consent test and S3 transfers.
#include <cstdlib>
#include <cstring>

#include "connectivity/connectivity_module.h"
#include "consent/consent_bridge.h"
#include "features/feature_finder.h"
#include "foundation/error_conversion.h"
#include "foundation/json_text.h"
#include "foundation/logging.h"
#include "foundation/utils.h"
#include "outside/data_valve/data_valve.h"
#include "outside/device_info/device_info.h"
#include "outside/iot/iot_credential.h"
#include "outside/os_info/os_info.h"
#include "outside/s3/s3_client.h"
#include "platform/clock.h"

namespace zelko::plenar::agent {

namespace {

using nlohmann::json;

// A null text from a device getter becomes an empty string, so envelope fields are never null.
std::string Text(const char* text) { return text != nullptr ? text : ""; }

std::string Lower(std::string text) {
    // tolower is given an unsigned char value because a negative char is outside its allowed
    // argument range.
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The country of the operating system, or empty when the library cannot tell it.
std::string CountryCode() {
    // Every text field of params is released with std::free, whether or not the call failed. A
    // field left null is harmless, since free does nothing on null.
    shared::os::OSInfoParams params;
    const shared::error::Error failure = shared::os::OSInfo::RetrieveOSInfo(&params);
    std::string country = !failure && params.countryCode != nullptr ? params.countryCode : "";
    for (char* text : {params.name, params.version, params.build, params.edition, params.architecture,
                       params.prettyName, params.machineName, params.language, params.locale, params.countryCode})
        std::free(text);
    return country;
}

// Shapes the error as a caught std::invalid_argument with code 1, like the errors converted from
// exceptions elsewhere.
shared::error::Error InvalidArgument(const std::string& message, const char* origin) {
    return shared::error::Error(shared::error::ErrorCategory::EC_StdException, 1, message, "class std::invalid_argument",
                                origin);
}

}  // namespace

// "prod" gets its own key string; "stage" and "dev" share the second one; any other name maps to
// the Pie stack with the second key.
ValveStackChoice ChooseValveStack(const std::string& stackName) {
    static const std::string kProd = "Hx4Tn8Wq2Lr6Vb9Mz3Kc7Pd1Fs5Jg0Ye";
    static const std::string kOther = "Qm7RtY2wKp9LxN4vB8cZ1hF6jD3sG5aE";
    if (stackName == "prod") return {shared::valve::Stack::Prod, kProd};
    if (stackName == "stage") return {shared::valve::Stack::Stage, kOther};
    if (stackName == "dev") return {shared::valve::Stack::Dev, kOther};
    return {shared::valve::Stack::Pie, kOther};  // "pie" and any other name
}

// Without a feature check the result is false. "Managed" alone grants consent. Otherwise
// AllowSupport and PrivacySettingsAppInstalled are both needed, plus AllowTransferOutOfCountry
// only when TransferOutConsentRequired is present. For example, {AllowSupport,
// PrivacySettingsAppInstalled, TransferOutConsentRequired} gives false, and adding
// AllowTransferOutOfCountry gives true.
bool IsValidTransactionalConsent(const FeatureCheck& hasFeature) {
    if (!hasFeature) return false;
    if (hasFeature("Managed")) return true;
    return hasFeature("AllowSupport") && hasFeature("PrivacySettingsAppInstalled") &&
           (!hasFeature("TransferOutConsentRequired") || hasFeature("AllowTransferOutOfCountry"));
}

namespace {

// The category piece of a gun.
std::string GunCategory(const std::string& gun) {
    // Splits on dots and takes the ninth piece (index 8): "a.b.c.d.e.f.g.h.cat.v" gives "cat".
    // Fewer pieces throw, and the exception leaves both envelope builders.
    const std::vector<std::string> pieces = Utils::Split(gun, ".");
    if (pieces.size() < 9) throw std::invalid_argument("The gun has fewer than nine pieces: " + gun);
    return pieces[8];
}

// This category's detail gets a version of its own, so its text cannot pass as it is.
constexpr const char* kVersionedCategory = "deviceBkcStatus";

json EnvelopeOf(const std::string& gun, const std::string& category, json detail, const json& stackConfig,
                shared::device::IDeviceInfo& device, const std::string& timestamp,
                const std::string& agentVersion) {
    // The fallback is a static object, so the references below stay valid after the function
    // returns. contains is checked first because const operator[] must not be used with a missing
    // key.
    static const json kEmpty = json::object();
    const json& valve = stackConfig.contains("dataValve") ? stackConfig["dataValve"] : kEmpty;
    const json& originator = valve.contains("originator") ? valve["originator"] : kEmpty;
    const std::string uuid = Lower(Text(device.GetSystemUuid()));
    json envelope;
    // Missing settings fall back to defaults: envelope version 1.3.0, originator version 1.1.0,
    // and the fixed detail type.
    envelope["version"] = valve.value("version", std::string("1.3.0"));
    envelope["originator"]["originatorDetailType"] = originator.value(
        "detailType",
        std::string("com.zelko.cdm.domain.telemetry.type.originatorDetail.originator.personalComputer.version.1"));
    json& details = envelope["originator"]["originatorDetail"];
    details["version"] = originator.value("version", std::string("1.1.0"));
    details["currentDateTime"] = timestamp;
    details["serialNumber"] = Text(device.GetSerialNumber());
    // The lowercased system UUID fills both deviceUuid and biosUuid.
    details["deviceUuid"] = uuid;
    details["biosUuid"] = uuid;
    details["productId"] = Text(device.GetProductId());
    details["baseBoardId"] = Text(device.GetBaseBoardId());
    details["manufacturer"] = Text(device.GetManufacturer());
    details["modelName"] = Text(device.GetModel());
    details["agentName"] = "Tavrin Agent";
    details["agentVersion"] = agentVersion;
    // The envelope holds a single event, with sequence number 1 and the same timestamp as
    // currentDateTime.
    envelope["events"] = json::array({{{"eventCategory", category},
                                       {"eventDetailType", gun},
                                       {"eventDetail", std::move(detail)},
                                       {"sequenceNumber", 1},
                                       {"dateTime", timestamp}}});
    return envelope;
}

// A string as the dump writes it: plain text quoted, anything else by the library (which raises for
// what is not UTF-8, as the envelope's dump would).
std::string Quoted(const std::string& value) {
    // Printable ASCII without quotes or backslashes needs no escaping, so quoting it by hand gives
    // exactly what dump gives: abc becomes "abc". Anything else, such as a tab or a non-ASCII
    // byte, goes through the library.
    const bool plain = std::all_of(value.begin(), value.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 0x20 && byte < 0x80 && c != '"' && c != '\\';
    });
    if (!plain) return json(value).dump();
    std::string text;
    text.reserve(value.size() + 2);
    text += '"';
    text += value;
    text += '"';
    return text;
}

}  // namespace

// Parsing throws on detail that is not JSON. For the versioned category, the detail's "version" is
// set to "1.0.0", replacing any version it already had.
json BuildTelemetryEnvelope(const std::string& gun, const std::string& filteredData, const json& stackConfig,
                            shared::device::IDeviceInfo& device, const std::string& timestamp,
                            const std::string& agentVersion) {
    const std::string category = GunCategory(gun);
    json detail = json::parse(filteredData);
    if (category == kVersionedCategory) detail["version"] = "1.0.0";
    return EnvelopeOf(gun, category, std::move(detail), stackConfig, device, timestamp, agentVersion);
}

// The result is meant to read, once its three pieces are joined, as the dump of the built
// envelope. For the versioned category the whole text is in before, and detail and after stay
// empty.
EnvelopeText TelemetryEnvelopeText(const std::string& gun, const std::string& filteredData,
                                   const json& stackConfig, shared::device::IDeviceInfo& device,
                                   const std::string& timestamp, const std::string& agentVersion) {
    const std::string category = GunCategory(gun);
    EnvelopeText text;
    if (category == kVersionedCategory) {
        text.before =
            BuildTelemetryEnvelope(gun, filteredData, stackConfig, device, timestamp, agentVersion).dump();
        return text;
    }
    // The outline is written around the detail as the envelope's dump writes it (keys in order), so
    // that no document of it is made for each publish; a detail already compact passes as it is.
    text.detail = json_text::Compact(filteredData);
    static const json kEmpty = json::object();
    const json& valve = stackConfig.contains("dataValve") ? stackConfig["dataValve"] : kEmpty;
    const json& originator = valve.contains("originator") ? valve["originator"] : kEmpty;
    // The UUID is quoted once and used twice, for biosUuid and deviceUuid.
    const std::string uuid = Quoted(Lower(Text(device.GetSystemUuid())));
    const std::string version = valve.value("version", std::string("1.3.0"));
    const std::string detailType = originator.value(
        "detailType",
        std::string("com.zelko.cdm.domain.telemetry.type.originatorDetail.originator.personalComputer.version.1"));
    const std::string originatorVersion = originator.value("version", std::string("1.1.0"));
    // One quoted timestamp serves both dateTime and currentDateTime, as in EnvelopeOf.
    const std::string when = Quoted(timestamp);
    // The keys are written in sorted order, as dump writes them, so a new field must go in at its
    // sorted place or the text will differ from the document's dump.
    text.before.reserve(128 + gun.size() + category.size());
    text.before += "{\"events\":[{\"dateTime\":";
    text.before += when;
    text.before += ",\"eventCategory\":";
    text.before += Quoted(category);
    text.before += ",\"eventDetail\":";
    // after holds everything that follows the detail: the rest of the event, the originator block
    // and the envelope version.
    std::string& after = text.after;
    after.reserve(512);
    after += ",\"eventDetailType\":";
    after += Quoted(gun);
    after += ",\"sequenceNumber\":1}],\"originator\":{\"originatorDetail\":";
    after += "{\"agentName\":\"Tavrin Agent\",\"agentVersion\":";
    after += Quoted(agentVersion);
    after += ",\"baseBoardId\":";
    after += Quoted(Text(device.GetBaseBoardId()));
    after += ",\"biosUuid\":";
    after += uuid;
    after += ",\"currentDateTime\":";
    after += when;
    after += ",\"deviceUuid\":";
    after += uuid;
    after += ",\"manufacturer\":";
    after += Quoted(Text(device.GetManufacturer()));
    after += ",\"modelName\":";
    after += Quoted(Text(device.GetModel()));
    after += ",\"productId\":";
    after += Quoted(Text(device.GetProductId()));
    after += ",\"serialNumber\":";
    after += Quoted(Text(device.GetSerialNumber()));
    after += ",\"version\":";
    after += Quoted(originatorVersion);
    after += "},\"originatorDetailType\":";
    after += Quoted(detailType);
    after += "},\"version\":";
    after += Quoted(version);
    after += "}";
    return text;
}

// The asset id is the serial number when deviceIdBy is "sn", and the lowercased system UUID
// otherwise.
void ConnectivityModule::InitializePublisher() {
    LOG_INFO << "Initialize Publisher...";
    const std::string assetId =
        deviceIdBy == "sn" ? Text(deviceInfo->GetSerialNumber()) : Lower(Text(deviceInfo->GetSystemUuid()));
    valveMetadata.reset();
    std::string country = CountryCode();
    // An empty country falls back to "US", so the metadata always carries a country.
    if (country.empty()) {
        country = "US";
        LOG_WARNING << "Country code is empty. Using default: " << country;
    } else {
        LOG_INFO << "Country code: " << country;
    }
    static const json kEmpty = json::object();
    const json& valve = stackConfig.contains("dataValve") ? stackConfig["dataValve"] : kEmpty;
    valveMetadata = std::make_shared<shared::valve::ValveControllerMetadata>(
        country, valve.value("assetUnit", std::string("desktop")), valve.value("deviceId", std::string()),
        valve.value("edgeType", std::string()), assetId, valve.value("assetType", std::string()),
        valve.value("accountLoginId", std::string()), valve.value("nimbrelUserId", std::string()),
        Text(deviceInfo->GetDeviceSNRId()));
    // at throws if the stack has no "stackName" or no "iot" section; InitializePublisher does not
    // catch that itself.
    const ValveStackChoice choice = ChooseValveStack(stackConfig.at("stackName").get<std::string>());
    auto configuration = std::make_shared<shared::valve::Configuration>(choice.stack, choice.apiKey, nullptr);
    // The configured rules host, when there is one, so a stack can point at its own cloud.
    if (auto url = valve.find("endpointUrl"); url != valve.end() && url->is_string() && !url->get<std::string>().empty())
        configuration->SetEndpoint(url->get<std::string>());
    {
        // The configuration is swapped under stateLock, the lock FilterCDMTrees holds while it
        // reads it.
        std::lock_guard lock(stateLock);
        valveConfiguration = std::move(configuration);
    }
    const json& iot = stackConfig.at("iot");
    // Without a configured telemetryTopic, the prefix falls back to the rules topic.
    telemetryTopicPrefix = iot.value("telemetryTopic", std::string("$aws/rules/pciot_telemetry_events_rule_pie/"));
    LOG_INFO << "Publisher initialized successfully.";
}

// The old client is dropped first, so a failure leaves none. makeValveClient, when set, replaces
// the default client type. The start time is recorded only when the client's GetError reports
// nothing. Any exception is logged and returned as an error, never rethrown.
shared::error::Error ConnectivityModule::InitializeDataValveClient() {
    valveClient.reset();
    try {
        if (!valveConfiguration) throw std::logic_error("The publisher is not initialized");
        valveClient = makeValveClient ? makeValveClient(*valveConfiguration, deviceInfo.get())
                                      : std::make_shared<shared::valve::DataValveClient<shared::valve::Configuration>>(
                                            *valveConfiguration, deviceInfo.get());
        if (!valveClient) throw std::logic_error("No data-valve client was made");
        shared::error::Error result = valveClient->GetError();
        if (!result) valveClientInitTime = platform::NowTicks();
        return result;
    } catch (const std::exception& e) {
        shared::error::Error failure = error::ErrorFromStdException(e, "InitializeDataValveClient");
        LOG_ERROR << "InitializeDataValveClient failed with exception: " << error::ErrorToString(failure);
        return failure;
    } catch (...) {
        shared::error::Error failure =
            error::ErrorFromException(std::current_exception(), "zelko-plenar-agent-service.exe");
        LOG_ERROR << "InitializeDataValveClient failed with exception: " << error::ErrorToString(failure);
        return failure;
    }
}

// Read under stateLock, the same lock FilterCDMTrees holds while it starts the client and sets the
// time.
int64_t ConnectivityModule::GetDataValveClientInitTime() {
    std::lock_guard lock(stateLock);
    return valveClientInitTime;
}

shared::error::Error ConnectivityModule::FilterCDMTrees(const std::string& data, const std::string& gun, char* buffer,
                                                        size_t bufferSize) {
    std::lock_guard lock(stateLock);
    // The result of the lazy start is not checked; whether a client exists now decides what
    // happens next.
    if (!valveClient) (void)InitializeDataValveClient();
    if (!valveClient) return InvalidArgument("The data-valve client could not be made", "FilterCDMTrees");
    if (!valveMetadata) return InvalidArgument("The publisher is not initialized", "FilterCDMTrees");
    return valveClient->FilterCDMTrees(data.c_str(), gun.c_str(), buffer, bufferSize, *valveMetadata);
}

// The executable path is given to GetBinaryFileVersion with backslashes turned to slashes.
void ConnectivityModule::FormatForPublishing(const std::string& gun, const std::string& filteredData,
                                             std::vector<char>& envelope) {
    std::string path = Utils::GetExecutableFilePath().string();
    for (auto& c : path) c = c == '\\' ? '/' : c;
    const EnvelopeText text =
        TelemetryEnvelopeText(gun, filteredData, stackConfig, *deviceInfo, Utils::GetUtcTimestamp(),
                              Utils::GetBinaryFileVersion(path));
    const size_t size = text.before.size() + text.detail.size() + text.after.size();
    // The buffer only grows and is then zero-filled, so the text always ends in a NUL and
    // leftovers from a longer earlier envelope are cleared. Example: pieces of 100, 50 and 300
    // bytes need 451 bytes, with byte 450 set to zero.
    if (envelope.size() < size + 1) envelope.resize(size + 1);
    std::fill(envelope.begin(), envelope.end(), '\0');
    char* at = envelope.data();
    for (const std::string* part : {&text.before, &text.detail, &text.after}) {
        std::memcpy(at, part->data(), part->size());
        at += part->size();
    }
}

// Holds stateLock for the whole check. Subscription devices ask the bridge, and get false when
// there is none. Other devices test the feature names that featureFinder reports.
bool ConnectivityModule::IsValidConsent() {
    std::lock_guard lock(stateLock);
    LOG_DEBUG << "Checking if consent is valid";
    bool valid = false;
    if (isSubscriptionDevice) {
        LOG_DEBUG << "Checking if consent is valid for subscription";
        // The bridge's flag is atomic: no lock of the bridge is taken, and never iotLock, since
        // the remote configuration asks from the IoT library's thread.
        valid = consentBridge ? consentBridge->IsConsentValid() : false;
    } else {
        std::vector<std::string> names;
        if (featureFinder) names = FeatureNames(featureFinder->GetFeatures());
        valid = IsValidTransactionalConsent([&names](const std::string& name) {
            return std::find(names.begin(), names.end(), name) != names.end();
        });
        LOG_DEBUG << "Checking if consent is valid for transactional";
    }
    LOG_DEBUG << "PS Local Legacy Consent local is " << (valid ? "valid" : "invalid");
    return valid;
}

shared::error::Error ConnectivityModule::DownloadFromS3(const std::string& uri, const std::string& downloadPath,
                                                        uint64_t& size, bool& complete) {
    LOG_INFO << "Downloading from s3 bucket";
    if (uri.empty() || downloadPath.empty()) return InvalidArgument("uri or download path are empty", "DownloadFromS3");
    std::shared_ptr<shared::iot::IotInfo> info;
    std::shared_ptr<shared::iot::IoTCredential> credential;
    std::shared_ptr<shared::iot::IoTDevice> device;
    {
        // Only the device and info pointers are copied under iotLock. Fetching credentials and the
        // download itself run outside it, so other IoT calls are not held up by a transfer.
        std::lock_guard lock(iotLock);
        if (!iotDevice) return MakeIotDeviceError(IotDeviceErrors::NotInitialized, "IoT device is not initialized.");
        device = iotDevice;
        info = iotInfo;
    }
    credential = device->GetCredentials();
    if (!credential) return MakeIotDeviceError(IotDeviceErrors::NotInitialized, "No credentials.");
    if (!s3Client) return InvalidArgument("No S3 client", "DownloadFromS3");
    // size and complete are output parameters, filled by the S3 client.
    return s3Client->DownloadFile(info.get(), credential.get(), uri, downloadPath, size, complete);
}

// Without a path, this asks the client to cancel downloading in general; the overload below
// cancels the download to one path.
void ConnectivityModule::CancelS3Download() {
    if (s3Client) s3Client->CancelDownload();
}

void ConnectivityModule::CancelS3Download(const std::string& downloadPath) {
    if (s3Client) s3Client->CancelDownload(downloadPath);
}

shared::error::Error ConnectivityModule::UploadToS3(const std::string& uri, const std::string& key,
                                                    const json& content) {
    LOG_INFO << "Uploading to s3 bucket: " << uri;
    // Rejects an empty uri or key, a null content, and an empty object or array.
    if (uri.empty() || content.is_null() || (content.is_structured() && content.empty()) || key.empty())
        return InvalidArgument("upload uri oath or content are empty", "UploadToS3");
    // The content must be a JSON string holding the document text; it is sent as it is, not
    // serialized again.
    if (!content.is_string()) return InvalidArgument("The upload content is not a document text", "UploadToS3");
    std::shared_ptr<shared::iot::IoTCredential> credential;
    // The device comes from DeviceForRequest, not from iotDevice under iotLock as in
    // DownloadFromS3.
    const auto device = DeviceForRequest();
    if (!device) return MakeIotDeviceError(IotDeviceErrors::NotInitialized, "IoT device is not initialized.");
    credential = device->GetCredentials();
    if (!credential) return MakeIotDeviceError(IotDeviceErrors::NotInitialized, "No credentials.");
    if (!s3Client) return InvalidArgument("No S3 client", "UploadToS3");
    return s3Client->UploadJsonContent(credential.get(), uri, key, content.get_ref<const std::string&>(), "");
}

// An SNR id the device cannot give becomes an empty string.
std::string ConnectivityModule::GetDeviceUniqueId() { return Text(deviceInfo->GetDeviceSNRId()); }

std::string ConnectivityModule::GetPublishDataS3Uri() { return publishDataS3Uri; }

}  // namespace zelko::plenar::agent
