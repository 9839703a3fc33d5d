/*
 * Keeps a device's consent in step between a LocalMachine registry key and a cloud consent
 * service. The constructor loads stack settings, falling back to a built-in document, seeds
 * registry defaults on subscription devices and reads from the registry whether consent is valid.
 * While it is not, Process downloads purposes and writes them to the registry. Once it is, Process
 * periodically uploads the fields whose hash changed. Pass gives each pass one request deadline.
 * StartUploadCheck runs Process on a lazily started thread guarded by uploadMutex and
 * uploadChanged, and Stop cancels, wakes and joins it.
 */
#include "consent/consent_bridge.h"

#include <algorithm>
#include <exception>
#include <limits>

#include "foundation/default_configs.h"
#include "foundation/logging.h"
#include "foundation/run_stop.h"
#include "foundation/settings.h"
#include "foundation/utils_files.h"
#include "foundation/utils_strings.h"
#include "outside/device_enumeration/device_enumeration.h"
#include "platform/clock.h"
#include "platform/steady_clock.h"
#include "platform/thread_name.h"

namespace zelko::plenar::agent {

namespace {

using platform::RegistryHive;

// Converts uploadLocalWaitMin into the units compared with platform::NowTicks. 600,000,000 per
// minute is ten million per second, so the default 720 minutes is 432,000,000,000 ticks.
constexpr int64_t kTicksPerMinute = 600'000'000;

std::string ReadHive(const std::string& valueName) {
    return ConsentManager::ReadRegistrySubKey(RegistryHive::LocalMachine, kConsentKey, valueName);
}

// Returns the registry write's status; SetRegistryHiveWithDefaultValues treats 0 as success for
// its batched write.
int32_t WriteHive(const std::string& valueName, const std::string& value) {
    return ConsentManager::WriteRegistrySubKey(RegistryHive::LocalMachine, kConsentKey, valueName, value);
}

// now + span on the steady clock, saturated.
int64_t SteadyAfter(int64_t span) {
    const int64_t now = platform::SteadyNowNanos();
    // Callers pass a span of zero or more, so max - span cannot overflow. When now + span would
    // pass INT64_MAX, the deadline pins there instead of wrapping to a time in the past.
    return now > std::numeric_limits<int64_t>::max() - span ? std::numeric_limits<int64_t>::max()
                                                            : now + span;
}

}  // namespace

const std::vector<std::string>& QueryPurposeIds() {
    // Built once on first use, in a thread-safe way by the language's rule for local statics, and
    // returned by reference. The order fixes the query payload's purpose list.
    static const std::vector<std::string> ids = {
        PurposeId(ConsentField::Support), PurposeId(ConsentField::ProductEnhancement),
        PurposeId(ConsentField::Marketing), PurposeId(ConsentField::TransferOutOfCountry)};
    return ids;
}

// Maps each purpose onto the field whose id it carries. Ids matching no field are ignored, and a
// later purpose with the same id overwrites an earlier one. Fields with no purpose keep Consent's
// default.
Consent ConsentFromPurposes(const std::vector<Purpose>& purposes) {
    Consent consent;
    for (const auto& purpose : purposes) {
        for (ConsentField field : kConsentFields) {
            if (purpose.purposeId == PurposeId(field))
                FieldOf(consent, field) = StateFromPurposeState(purpose.state);
        }
    }
    return consent;
}

Purpose FindPurpose(const std::vector<Purpose>& purposes, ConsentField field) {
    for (const auto& purpose : purposes) {
        if (purpose.purposeId == PurposeId(field)) return purpose;
    }
    // No match gives a default Purpose, whose empty resourceId UploadConsent treats as nothing to
    // set.
    return {};
}

ConsentBridgeModule::ConsentBridgeModule(std::string stackName, const std::filesystem::path& configPath,
                                         std::shared_ptr<shared::device::IDeviceInfo> deviceInfo,
                                         std::shared_ptr<shared::http::IHttpClient> httpClient)
    : stackName(std::move(stackName)), deviceInfo(std::move(deviceInfo)) {
    LOG_INFO << "Initializing ConsentBridgeModule.";
    config = Utils::LoadConfigFile(configPath);
    // Looked up by the configuration file's name; null when no built-in document exists for it.
    const std::string* builtIn =
        FindDefaultConfig(DefaultConfigs(), configPath.filename().string(), ConfigVariant::Standard);
    if (!config.is_object() || !config.contains("stacks")) {
        // A document without stacks has nothing of the module in it: the built-in one stands in.
        LOG_WARNING << "No \"stacks\" in " << configPath.string() << ", loading defaults.";
        // With no built-in document the module gets an empty object, which leaves host empty
        // below.
        config = builtIn != nullptr ? nlohmann::json::parse(*builtIn) : nlohmann::json::object();
    }
    this->httpClient =
        httpClient ? std::move(httpClient) : std::make_shared<shared::http::HttpClient>(&allocator, nullptr);
    // Runs before consentValid is computed, so a support value just written as a default is seen
    // by the check below. That check also overwrites the true that the default write sets.
    WriteDefaultConsentToRegistry();
    // Valid needs both a progress value and a known support state. WriteConsentToRegistry writes
    // the progress value only with a downloaded dateTime.
    consentValid = !ReadHive(kConsentProgressValue).empty() && ReadConsent().support != ConsentState::Unknown;
    const std::string document = configPath.filename().string();
    // The module's stack is read as any setting: one missing or mistyped leaves the module without a
    // consent service, which the log names, with what follows, once here and once per pass.
    const nlohmann::json stack =
        Settings::Object(Settings::Object(config, document, "stacks"), document, this->stackName);
    host = Settings::String(stack, document, "host", "");
    if (host.empty()) {
        // Compares with the parsed built-in document only to word the message: it says whether the
        // built-in document stood in for the file.
        const bool standsIn = builtIn != nullptr && config == nlohmann::json::parse(*builtIn);
        // Kept so Process can repeat the same explanation on every pass it skips.
        noHost = (standsIn ? "The built-in document in place of " : std::string()) + configPath.string() +
                 " gives the stack \"" + this->stackName + "\" no consent service (no \"stacks\": {\"" +
                 this->stackName + "\": {\"host\": ...}}): the device's consent is neither downloaded nor " +
                 "uploaded, so a device without a valid consent waits in UpdatingConsent";
        LOG_ERROR << noHost;
    }
    // Zero or negative: no wait. The wait blocks the scheduler's worker, so it is held to a minute.
    firstTimeWaitMs = static_cast<int32_t>(
        Settings::Int(stack, document, "first_time_wait_ms", 5000, std::numeric_limits<int32_t>::min(), 60'000));
    uploadLocalWaitMin = static_cast<int32_t>(Settings::Minutes(stack, document, "upload_local_wait_min", 720).count());
    // Starting from now means the first upload check waits a full interval after construction:
    // with the default, 720 minutes.
    lastUploadCheck = platform::NowTicks();
    LOG_INFO << "Initializing ConsentBridgeModule succeeded.";
}

// Joins the upload thread before any member it uses is destroyed, because UploadLoop and Process
// run on this object.
ConsentBridgeModule::~ConsentBridgeModule() { Stop(); }

// ---- registry side ----

bool ConsentBridgeModule::IsSubscriptionDevice() {
    shared::device_enumeration::DeviceEnumeration enumeration;
    enumeration.QueryDevices(shared::device_enumeration::kSystemDeviceClass);
    for (size_t i = 0; i < enumeration.size(); ++i) {
        const std::string id = enumeration.get(i).GetHardwareID();
        // A single system-class device whose hardware id contains this text marks a subscription
        // device.
        if (id.find("VEN_ZLKC&DEV_0016") != std::string::npos) return true;
    }
    return false;
}

void ConsentBridgeModule::WriteConsentToRegistry(const Consent& consent, const std::string& progress) {
    for (ConsentField field : kConsentFields)
        WriteHive(RegistryValueName(field), RegistryText(FieldOf(consent, field)));
    if (!progress.empty()) {
        WriteHive(kConsentProgressValue, progress);
        LOG_INFO << "The downloaded Consent is valid and persisted.";
    }
    // Takes the upload branch on the next Process. Without a progress value, the constructor's
    // check at the next start finds consent not valid again.
    consentValid = true;
}

void ConsentBridgeModule::WriteDefaultConsentToRegistry() {
    LOG_INFO << "Consent Module: Identifying if it is a subscription device...";
    if (!IsSubscriptionDevice()) return;
    LOG_INFO
        << "Consent Module: Identified as a Subscription device, creating registry hive with default values.";
    SetRegistryHiveWithDefaultValues();
}

// Keeps every known field and sets only an Unknown support to Accepted. It then appends each
// default whose value reads empty and writes everything in one call. consentValid is set whatever
// the status, and the added defaults are logged only on status 0.
void ConsentBridgeModule::SetRegistryHiveWithDefaultValues() {
    LOG_INFO << "Writing default consent.";
    Consent consent = ReadConsent();
    if (consent.support == ConsentState::Unknown) consent.support = ConsentState::Accepted;
    // The consent and every missing default in one write of the key: each write is synced to disk.
    std::vector<std::pair<std::string, std::string>> values;
    for (ConsentField field : kConsentFields)
        values.emplace_back(RegistryValueName(field), RegistryText(FieldOf(consent, field)));
    const size_t consentValues = values.size();
    for (const auto& [name, value] : ConsentDefaults()) {
        if (ReadHive(name).empty()) values.emplace_back(name, value);
    }
    const int32_t status = ConsentManager::WriteRegistrySubKeys(RegistryHive::LocalMachine, kConsentKey, values);
    consentValid = true;
    if (status != 0) return;
    // Entries from consentValues onward are the appended defaults; the earlier ones are the
    // consent fields.
    for (size_t i = consentValues; i < values.size(); ++i) {
        LOG_INFO << "Consent Module: Added default value: " << values[i].second << " to the subkey : "
                 << values[i].first;
    }
}

std::string ConsentBridgeModule::biosUUID() {
    try {
        if (!deviceInfo) throw std::runtime_error("no device information");
        const char* uuid = deviceInfo->GetSystemUuid();
        // A null UUID becomes an empty text, and every id is lower-cased before it goes into
        // payloads.
        return Utils::ToLower(uuid != nullptr ? uuid : "");
    } catch (const std::exception& e) {
        LOG_ERROR << "Consent bridge module failed to read Biod UUID: " << e.what();
    } catch (...) {
        LOG_ERROR << "Consent bridge module failed to read Biod UUID";
    }
    // Any failure yields an empty UUID, and the request is still built with it.
    return "";
}

// ---- consent step ----

ConsentBridgeModule::Pass::Pass(ConsentBridgeModule& module) : module_(module) {
    // A negative budget counts as zero, putting the deadline at now. A 30,000 ms budget puts it
    // 30,000,000,000 ns ahead. Manager reads this deadline for every request in the pass.
    module_.passDeadline = SteadyAfter(std::max<int64_t>(module_.passBudgetMs.load(), 0) * 1'000'000);
}

void ConsentBridgeModule::Process() {
    // Without a host no Pass is made and no request is tried; the stored message is logged
    // instead.
    if (host.empty()) {
        LOG_ERROR << "ConsentBridgeModule::Process(): " << noHost;
        return;
    }
    Pass pass(*this);
    if (consentValid) {
        // Exceptions are caught here because Process also runs as the upload thread's body, where
        // an escaping exception would end the program through std::terminate.
        try {
            ProcessUploadCheck();
        } catch (const std::exception& e) {
            LOG_ERROR << "ConsentBridgeModule::Process() exception: " << e.what();
        } catch (...) {
            LOG_ERROR << "ConsentBridgeModule::Process() unknown exception";
        }
    } else {
        try {
            ProcessDownload();
        } catch (const std::exception& e) {
            LOG_ERROR << "ConsentBridgeModule::Process() exception: " << e.what();
        } catch (...) {
            LOG_ERROR << "ConsentBridgeModule::Process() unknown exception";
        }
    }
}

void ConsentBridgeModule::ProcessUploadCheck() {
    const int64_t now = platform::NowTicks();
    // The strict comparison requires more than a full interval. lastUploadCheck moves before the
    // upload, so a failed upload is retried only after the next interval.
    if (!(lastUploadCheck + uploadLocalWaitMin * kTicksPerMinute < now)) return;
    lastUploadCheck = now;
    const Consent local = ReadConsent();
    if (local.support == ConsentState::Unknown) {
        LOG_WARNING
            << "Trying to upload consent for the registry, but it's not valid. Please update it using Zelko "
               "software.";
        return;
    }
    const std::string hash = ConsentHash(local);
    // An unchanged hash means this consent was already uploaded.
    if (hash == ReadHive(kUploadedHashValue)) return;
    if (!UploadConsent(hash)) return;
    LOG_INFO << "Consent was changed and was uploaded to the cloud ";
    LOG_DEBUG << hash;
    // Stored only after a full upload, so any failed field makes the next check resend every
    // differing field.
    WriteHive(kUploadedHashValue, hash);
}

void ConsentBridgeModule::ProcessDownload() {
    // Happens at most once per instance; firstTime is cleared even when a stop cuts the wait
    // short.
    if (firstTime) {
        LOG_INFO << "Waiting for Pending Association to propagate user's consent...";
        // At most half the pass's budget, so the request keeps the other half; over at once on a stop.
        if (firstTimeWaitMs > 0) {
            // Half the budget in nanoseconds is budget * 500,000. With 5000 ms configured and a
            // 4000 ms budget, the wait is min(5,000,000,000, 2,000,000,000) ns, which is 2 s; a
            // zero budget gives no wait.
            const int64_t wait = std::min<int64_t>(int64_t{firstTimeWaitMs} * 1'000'000,
                                                   std::max<int64_t>(passBudgetMs.load(), 0) * 500'000);
            stopWaiter.WaitUntil(SteadyAfter(wait), [this] { return stopped.load(); });
        }
        firstTime = false;
    }
    // A failed request was said where it failed: nothing was downloaded.
    const std::optional<std::vector<Purpose>> downloaded = DownloadPurposes();
    if (!downloaded) return;
    const std::vector<Purpose>& purposes = *downloaded;
    const Consent cloud = ConsentFromPurposes(purposes);
    LOG_INFO << "Consent was downloaded.";
    LOG_DEBUG << "AllowSupport " << RegistryText(cloud.support) << " AllowMarketing "
              << RegistryText(cloud.marketing) << " AllowProductEnhancement "
              << RegistryText(cloud.productEnhancement) << " AllowTransferOutOfCountry "
              << RegistryText(cloud.transferOutOfCountry) << " currentConsentHash " << ConsentHash(cloud);
    std::string progress;
    // The first purpose with a non-empty dateTime supplies the progress value.
    for (const auto& purpose : purposes) {
        if (!purpose.dateTime.empty()) {
            progress = purpose.dateTime;
            break;
        }
    }
    // An Unknown support writes nothing and leaves consent not valid, so the next pass downloads
    // again without the first-time wait.
    if (cloud.support != ConsentState::Unknown) WriteConsentToRegistry(cloud, progress);
}

std::string ConsentBridgeModule::Host() const { return host; }

ConsentManager ConsentBridgeModule::Manager() const {
    // Each request gets the pass deadline current at call time and the cancel object that Stop
    // cancels.
    return ConsentManager(Host(), passDeadline.load(), cancel);
}

std::optional<std::vector<Purpose>> ConsentBridgeModule::DownloadPurposes() {
    const ConsentManager manager = Manager();
    const std::string payload = ConsentManager::CreateQueryPayload("en", biosUUID(), QueryPurposeIds());
    LOG_DEBUG << "DownloadPurposes requestPayloadString: " << payload;
    const std::string answer = manager.GetPurposeMetadata(payload, httpClient);
    LOG_DEBUG << "DownloadPurposes responsePayloadString: " << answer;
    // No answer (a refusal, a service out of reach, a cut): nothing to parse, nothing downloaded.
    if (answer.empty()) {
        // An empty answer is nullopt either way; the stop only changes which line is logged.
        if (EndedByStop()) LOG_INFO << "Consent download was ended by the stop";
        return std::nullopt;
    }
    // No handler here: anything thrown while deserializing reaches Process's handlers.
    return ConsentManager::DeserializePurposeList(answer);
}

// True for this module's cancel or for the process-wide run stop.
bool ConsentBridgeModule::EndedByStop() const { return cancel->Cancelled() || foundation::RunStopping(); }

bool ConsentBridgeModule::UploadConsent(const std::string& localHash) {
    LOG_INFO << "Uploading Consent";
    const std::optional<std::vector<Purpose>> downloaded = DownloadPurposes();
    // Without the cloud's purposes nothing can be sent: the change must stay pending.
    if (!downloaded || downloaded->empty()) {
        if (!EndedByStop()) LOG_ERROR << "Failed to UploadConsent: the consent service gave no purposes";
        return false;
    }
    const std::vector<Purpose>& purposes = *downloaded;
    const Consent cloud = ConsentFromPurposes(purposes);
    // Decoding the hash itself means exactly the state that will be recorded as uploaded is the
    // state that is sent.
    const Consent local = ParseConsentHash(localHash);
    bool result = true;
    for (ConsentField field : kConsentFields) {
        const ConsentState mine = FieldOf(local, field);
        const ConsentState theirs = FieldOf(cloud, field);
        std::string text;
        // Equal states send nothing. Accepted sends OptedIn, and Rejected sends OptedOut. Any
        // other local state sends OptedOut unless the cloud already holds Rejected. For example,
        // local Unknown with cloud Accepted sends OptedOut.
        if (mine != theirs) {
            if (mine == ConsentState::Accepted) {
                text = "OptedIn";
            } else if (mine == ConsentState::Rejected || theirs != ConsentState::Rejected) {
                text = "OptedOut";
            }
        }
        LOG_DEBUG << "UploadConsent: User State " << text;
        if (text.empty()) continue;
        Purpose purpose = FindPurpose(purposes, field);
        if (purpose.resourceId.empty()) {
            // Not sent, so not uploaded: the change stays pending for the next check.
            LOG_ERROR << "UploadConsent: the consent service lists no purpose " << PurposeId(field)
                      << " with a resource id to set";
            // A field that cannot be sent fails the whole upload, but the remaining fields are
            // still tried.
            result = false;
            continue;
        }
        purpose.state = text;
        const bool sent = UploadPurpose(purpose);
        // UploadPurpose is called before the && so every later field is still sent after an
        // earlier failure.
        result = result && sent;
    }
    if (!result && !EndedByStop()) {
        LOG_ERROR << "Failed to UploadConsent " << 0;
    }
    return result;
}

bool ConsentBridgeModule::UploadPurpose(const Purpose& purpose) {
    const ConsentManager manager = Manager();
    const std::string query = ConsentManager::CreateQueryPayload("en", "us", biosUUID(), purpose.resourceId,
                                                                 purpose.state, purpose.purposeId);
    LOG_DEBUG << "UploadPurpose requestPayloadString: " << query;
    const std::string answer = manager.SetSpecificPurposeMetada(query, httpClient);
    LOG_DEBUG << "UploadPurpose responsePayloadString: " << answer;
    // An empty answer after a stop returns false without the parse error below.
    if (answer.empty() && EndedByStop()) {
        LOG_INFO << "Consent upload of " << purpose.resourceId << " was ended by the stop";
        return false;
    }
    std::vector<Purpose> confirmed;
    try {
        const auto parsed = nlohmann::json::parse(answer);
        // value() on a non-object throws type_error. A missing key gives null, which deserializes
        // through "null". Both that throw and parse failures, such as an empty answer, land in the
        // catch.
        const nlohmann::json consents = parsed.value("consents", nlohmann::json());
        confirmed = ConsentManager::DeserializePurposeList(consents.dump());
    } catch (const std::exception& e) {
        LOG_ERROR << "failed to parse response " << e.what();
    }
    // Success needs the first confirmed purpose to carry the resource id just sent.
    if (!confirmed.empty() && confirmed.front().resourceId == purpose.resourceId) {
        LOG_INFO << "succeeded to set " << purpose.resourceId << "to" << purpose.state;
        return true;
    }
    LOG_ERROR << "failed to set " << purpose.resourceId;
    return false;
}

// ---- the upload check's thread and the stop ----

void ConsentBridgeModule::StartUploadCheck() {
    std::lock_guard lock(uploadMutex);
    // A request while one is pending or running is dropped, not queued, so at most one request
    // waits.
    if (stopped || uploadAsked || uploadRunning) return;
    uploadAsked = true;
    if (!uploadThread.joinable()) {
        try {
            // The thread starts on the first request only. Later requests wake the existing loop
            // through the notify below.
            uploadThread = std::thread([this] { UploadLoop(); });
        } catch (const std::exception& e) {
            // Clearing the flag lets a later call try to start the thread again.
            uploadAsked = false;
            LOG_ERROR << "ConsentBridgeModule: cannot start the upload check: " << e.what();
            return;
        }
    }
    uploadChanged.notify_all();
}

bool ConsentBridgeModule::WaitForUploadCheck(std::chrono::milliseconds timeout) {
    std::unique_lock lock(uploadMutex);
    // Returns true at once if nothing was ever asked, and false if the check is still pending or
    // running when the timeout expires.
    return uploadChanged.wait_for(lock, timeout, [this] { return !uploadAsked && !uploadRunning; });
}

void ConsentBridgeModule::UploadLoop() {
    platform::SetCurrentThreadName("zelko-consent");
    std::unique_lock lock(uploadMutex);
    while (true) {
        uploadChanged.wait(lock, [this] { return stopped || uploadAsked; });
        if (stopped) break;
        // Busy is marked before the lock is released, so waiters never see a moment with neither
        // flag set.
        uploadAsked = false;
        uploadRunning = true;
        lock.unlock();
        // Runs unlocked so Stop can take the mutex and set stopped while a pass is in flight.
        if (IsConsentValid()) Process();
        lock.lock();
        uploadRunning = false;
        uploadChanged.notify_all();
    }
    // Clears any request left when the stop came, and wakes WaitForUploadCheck callers so they
    // return.
    uploadAsked = false;
    uploadChanged.notify_all();
}

void ConsentBridgeModule::Stop() {
    {
        std::lock_guard lock(uploadMutex);
        // Set under the mutex so the loop's wait cannot check its predicate and miss the stop.
        stopped = true;
    }
    uploadChanged.notify_all();
    // Cancelling lets an in-flight pass see EndedByStop; NotifyAll ends the first-time wait, whose
    // predicate reads stopped.
    cancel->Cancel();
    stopWaiter.NotifyAll();
    // Serializes joins between an explicit Stop and the destructor. After the first join the
    // thread is no longer joinable, so a second Stop does nothing.
    std::lock_guard join(joinMutex);
    if (uploadThread.joinable()) uploadThread.join();
}

}  // namespace zelko::plenar::agent
