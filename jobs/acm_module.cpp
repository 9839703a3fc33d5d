/*
 * Drives an AcmController engine from the service's events. Process switches the engine on and
 * off, passes it policies and credentials, and walks each job through a chain of events that it
 * asks for itself through onReschedule. A job entry (AcmJobReceived) reads the job's shadow, and
 * UpdateCorvaneBkcAcm hands the data to a thread running SaveAcmJobCfg, which writes
 * acm_job_cache.json in the work folder and asks for AcmJobStored. That event joins the thread and
 * asks for AcmRunJob, whose RunCachedJob pushes the cached manifest; AcmCallback, reached from the
 * engine, saves the report and asks for the next run. The pending map under pendingLock lets one
 * request per event code through NeedsReschedule until Process handles that code again, entryDue
 * and damagedJobs pace each job's repeated entries, and a status the shadow refuses is kept in a
 * file under statusMutex until a later pass sends it.
 */
#include "jobs/acm_module.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <typeinfo>

#include "connectivity/connectivity_module.h"
#include "foundation/error_conversion.h"
#include "foundation/logging.h"
#include "foundation/run_stop.h"
#include "foundation/settings.h"
#include "foundation/utils.h"
#include "platform/clock.h"
#include "platform/file_replace.h"
#include "platform/paths.h"

namespace zelko::plenar::agent {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using shared::error::Error;
using shared::error::ErrorCategory;
using shared::vorlix::ACM_CALLBACK_RESULT;

namespace {

// Origin named in the errors that the catch-all handlers below build from unknown exceptions.
constexpr const char* kOrigin = "zelko-plenar-agent-service.exe";
constexpr const char* kJobCacheName = "acm_job_cache.json";
constexpr const char* kReportName = "acm_report.json";
constexpr const char* kPendingStatusName = "acm_status_pending.json";
// A status document is small; a larger file is damaged.
constexpr uintmax_t kMaxPendingStatusSize = 1 << 20;
// Delays are in engine ticks, and these constants scale kAcmTicksPerSecond, so kTenSeconds is ten
// seconds whatever the tick size.
constexpr int64_t kTenSeconds = 10 * kAcmTicksPerSecond;
constexpr int64_t kMinuteTicks = 60 * kAcmTicksPerSecond;
constexpr int64_t kSecond = kAcmTicksPerSecond;
// How soon a job whose document was damaged is looked at again.
constexpr int64_t kShortRetry = 2 * kMinuteTicks;
// The data of a 410 the module asks for itself after a start that failed.
constexpr const char* kStartRetry = "start retry";

// Returns text from the first character at or after from that is not a slash or backslash, or an
// empty string if there is none: \ACM gives ACM, and C:/Data with from 2 gives Data. Without the
// stripping, appending a rooted piece to an fs::path would replace the base folder instead of
// going under it.
std::string WithoutLeadingSeparators(const std::string& text, size_t from = 0) {
    auto rest = text.find_first_not_of("/\\", from);
    return rest == std::string::npos ? std::string() : text.substr(rest);
}

// A work folder or schema path of the configuration. A Windows path without a drive ("\ACM",
// "/ACM") lies under the executable's folder; a drive path lies under the emulated machine's root.
std::string ResolvePath(const std::string& text) {
    // Checked on the raw text, before any environment expansion: \ACM becomes the executable's
    // folder plus ACM.
    if (!text.empty() && (text[0] == '/' || text[0] == '\\'))
        return (Utils::GetExecutableDirectory() / WithoutLeadingSeparators(text)).string();
    std::string expanded = Utils::ExpandEnvironment(text);
    // A drive path keeps only what follows the colon, so C:\Data and D:\Data both become
    // SystemRoot()/Data and the drive letter is lost.
    if (expanded.size() >= 2 && std::isalpha(static_cast<unsigned char>(expanded[0])) && expanded[1] == ':')
        return (platform::SystemRoot() / WithoutLeadingSeparators(expanded, 2)).string();
    // Any other path that is absolute after expansion, such as a POSIX one, is used unchanged.
    if (fs::path(expanded).is_absolute()) return expanded;
    // A relative path, like the default schema, becomes the executable's folder plus schema.
    return (Utils::GetExecutableDirectory() / WithoutLeadingSeparators(expanded)).string();
}

// The event's data as text, without the terminating NUL.
std::string EventText(const Event& event) {
    // A null pointer or a zero size gives the empty string, which never equals kStartRetry.
    if (!event.lpEventData || event.dataSize == 0) return "";
    // The text is cut at the first NUL, so TextEvent's terminator and anything after it are
    // dropped: 12 bytes of start retry plus NUL give the 11-character kStartRetry.
    std::string text(reinterpret_cast<const char*>(event.lpEventData), event.dataSize);
    auto end = text.find('\0');
    if (end != std::string::npos) text.resize(end);
    return text;
}

// A request carrying the text and its NUL.
Event TextEvent(uint32_t code, const std::string& text) { return Event(code, 0, text.c_str(), text.size() + 1); }

// A missing file gives false; any other error from the check throws filesystem_error, so an
// unreadable folder is not mistaken for an absent file.
bool FileExists(const fs::path& path) {
    std::error_code error;
    bool exists = fs::exists(path, error);
    if (error && error != std::errc::no_such_file_or_directory)
        throw fs::filesystem_error("exists", path, error);
    return exists;
}

// Removing a file that is already gone is not an error; other failures throw.
void RemoveFile(const fs::path& path) {
    std::error_code error;
    fs::remove(path, error);
    if (error && error != std::errc::no_such_file_or_directory) throw fs::filesystem_error("remove", path, error);
}

// Reads the file in binary mode in one piece. A file that cannot be opened throws runtime_error,
// which both callers handle as a damaged document.
std::string ReadWholeFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Engine callback trampoline: user is the AcmModule that Initialize passed to the controller as
// this, and a null text becomes an empty string before AcmCallback sees it.
void CompletionCallable(ACM_CALLBACK_RESULT result, const char* text, void* user) {
    static_cast<AcmModule*>(user)->AcmCallback(result, text ? text : "");
}

}  // namespace

// Only name, ival and ts are written. interval is not stored, and from_json parses it again from
// ival when a job comes back from a TextEvent.
void to_json(Json& document, const AcmJob& job) {
    document = Json{{"name", job.name}, {"ival", job.ival}, {"ts", job.ts}};
}

void from_json(const Json& document, AcmJob& job) {
    job.name = document.value("name", std::string());
    job.ival = document.value("ival", std::string());
    job.ts = document.value("ts", std::string());
    // Missing fields become empty strings. interval is parsed from ival when the key is present,
    // and from 720 when it is absent. std::stoi reads leading digits, so 30 and 30min both give
    // 30; an empty or non-numeric ival throws, is logged, and leaves interval as it was.
    std::string number = document.contains("ival") ? job.ival : "720";
    try {
        job.interval = std::stoi(number);
    } catch (const std::exception& e) {
        LOG_ERROR << "ACM: failed to parse ival! " << e.what();
    }
}

// Reads the configuration, resolves both folders and reads the flags, then builds the engine
// through Initialize, which needs workFolder and schemaPath set first.
AcmModule::AcmModule(std::string configPath, std::shared_ptr<ConnectivityModule> connectivity,
                     ReportCallback onReport, ErrorCallback onError, RescheduleCallback onReschedule)
    : configPath(std::move(configPath)),
      connectivity(std::move(connectivity)),
      onReport(std::move(onReport)),
      onError(std::move(onError)),
      onReschedule(std::move(onReschedule)) {
    LOG_INFO << "AcmModule is starting with config path: " << this->configPath;
    config = Utils::LoadConfigFile(this->configPath);
    // The default work folder goes through environment expansion and then the drive rule in
    // ResolvePath.
    workFolder = ResolvePath(config.value("workFolder", std::string("%programdata%/Zelko/ACM/")));
    schemaPath = ResolvePath(config.value("corvaneSchemaPath", std::string("schema")));
    sendReport = Settings::Bool(config, this->configPath, "sendReport", false);
    runAtStart = Settings::Bool(config, this->configPath, "runAtStart", false);
    // Zero would ask for the next run at once, over and over.
    defaultSchedule =
        Settings::Seconds(config, this->configPath, "defaultSchedule", 600, 1, UINT32_MAX).count() *
        kAcmTicksPerSecond;
    LOG_INFO << "Initializing Acm Module on Path=\"" << workFolder << "\"";
    Initialize();
}

AcmModule::~AcmModule() {
    // The service stops the module first; this guards against a forgotten stop. The engine's
    // thread may be inside AcmCallback, which uses members destroyed before the engine.
    if (controller) controller->Cancel();
    // Joined after the engine is cancelled, because SaveAcmJobCfg on that thread uses this
    // module's members and onReschedule.
    if (updateThread.joinable()) updateThread.join();
}

// create_directories throws if the folder cannot be made. The controller gets CompletionCallable
// and this, so each engine result reaches AcmCallback on this object.
void AcmModule::Initialize() {
    fs::create_directories(workFolder);
    controller = std::make_unique<shared::vorlix::AcmController>(workFolder, "ManifestQueue.json", "TaskList.json",
                                                                 schemaPath, false, &CompletionCallable, this, true);
    controller->AddLogAppender(logging::info, logging::get<0>());
    LOG_INFO << "ACM version : " << controller->GetVersion();
}

// False while no controller exists, so callers need not check for one.
bool AcmModule::IsRunning() const { return controller && controller->IsRunning(); }

std::string AcmModule::CachePath() const { return (fs::path(workFolder) / kJobCacheName).string(); }

std::string AcmModule::PendingStatusPath() const {
    return (fs::path(workFolder) / kPendingStatusName).string();
}

// The replace error handler swaps invalid UTF-8 for a replacement character instead of throwing.
// statusMutex keeps this write and WritePendingStatus from interleaving on the pending file.
Error AcmModule::UpdateStatus(const Json& status) {
    std::lock_guard lock(statusMutex);
    return WriteStatus(status.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// Callers hold statusMutex. A successful shadow update removes the pending file, so an older kept
// status is not sent over the newer one; on failure the text is kept in that file for
// WritePendingStatus. The shadow failure is returned either way, even when the file was written.
Error AcmModule::WriteStatus(const std::string& text) {
    Error failure = connectivity ? connectivity->UpdateShadow(kAcmBkcStatusName, text)
                                 : Error(ErrorCategory::EC_Component, 1, "no connectivity module");
    const fs::path pending = PendingStatusPath();
    std::error_code ignored;
    if (!failure) {
        fs::remove(pending, ignored);
        return failure;
    }
    if (platform::ReplaceFileContent(pending, text) == platform::FileReplace::Ok) {
        LOG_INFO << "ACM: the status is kept in " << pending.string() << " and written at the next pass";
    } else {
        LOG_ERROR << "ACM: cannot write " << pending.string();
    }
    return failure;
}

// Sends a status that WriteStatus kept. Nothing happens while the service stops, or when the
// file's size cannot be read, which covers a missing file.
void AcmModule::WritePendingStatus() {
    if (foundation::RunStopping()) return;
    std::lock_guard lock(statusMutex);
    const fs::path pending = PendingStatusPath();
    std::error_code ec;
    const uintmax_t size = fs::file_size(pending, ec);
    if (ec) return;
    std::string text;
    try {
        if (size > kMaxPendingStatusSize)
            throw std::runtime_error("it is larger than " + std::to_string(kMaxPendingStatusSize) + " bytes");
        const Json status = Json::parse(ReadWholeFile(pending));
        const Json* data = &status;
        // Requires state.desired.data to be an object: {state:{desired:{data:{}}}} passes, while a
        // document whose state lacks desired is rejected and deleted.
        for (const char* key : {"state", "desired", "data"}) {
            if (!data->is_object() || !data->contains(key))
                throw std::runtime_error("it is not a status document");
            data = &(*data)[key];
        }
        if (!data->is_object()) throw std::runtime_error("its \"data\" is not an object");
        // The parsed document is dumped again rather than sent as read, so invalid UTF-8 is
        // replaced in the text that goes out.
        text = status.dump(-1, ' ', false, Json::error_handler_t::replace);
    } catch (const std::exception& e) {
        // A damaged record is no status to write.
        LOG_ERROR << "ACM: the pending status " << pending.string()
                  << " is damaged and treated as missing: " << e.what();
        // Deleted so that a damaged file is not read and rejected again at every pass.
        fs::remove(pending, ec);
        return;
    }
    // WriteStatus removes the file on success and rewrites it on failure, so the status lasts
    // until one write succeeds.
    if (Error failure = WriteStatus(text)) {
        // Failures during a stop are expected and are not logged.
        if (!foundation::RunStopping()) {
            LOG_ERROR << "ACM: " << kAcmBkcStatusName
                      << " the pending status was not written: " << error::ErrorToString(failure);
        }
    } else {
        LOG_INFO << "ACM: " << kAcmBkcStatusName << " the pending status was written";
    }
}

// Runs one service event. EventCalled first releases the pending claim for this event's code, so
// the handler below may ask for the same code again. Every exception is caught and logged, so a
// malformed event never escapes Process.
void AcmModule::Process(Event& event) {
    try {
        LOG_INFO << "ACM Process event";
        if (!controller) return;
        EventCalled(event);
        switch (event.dwControl) {
            case AcmBkcEnable:
                // Only the retry that Start asks for carries kStartRetry. Taking it clears
                // startRetryPlanned, so a later failed start may plan another.
                if (EventText(event) == kStartRetry) {
                    startRetryPlanned = false;
                    // Switched off since: the retry has nothing to start.
                    if (!startWanted) break;
                }
                startWanted = true;
                if (controller->IsRunning()) {
                    LOG_INFO << "ACM is already running!";
                } else {
                    LOG_INFO << "Starting ACM";
                    Start();
                }
                break;
            case AcmBkcDisable:
                // Jobs waiting for a start are forgotten here but stay in jobs, and Start
                // reschedules them without reading their shadows.
                startWanted = false;
                unstartedJobs.clear();
                if (controller->IsRunning()) {
                    LOG_INFO << "Stopping ACM";
                    Stop();
                } else {
                    LOG_INFO << "ACM is already stopped!";
                }
                break;
            case AcmPolicies: {
                std::string policies = EventText(event);
                LOG_INFO << "Update ACM policy " << policies;
                // A refused policy update is only logged; no retry is asked for.
                if (!controller->SetPolicies(policies)) {
                    LOG_ERROR << "Failed to update ACM policy";
                }
                break;
            }
            case IotCredentialsReady:
                PassCredentials();
                break;
            case AcmJobReceived: {
                // The kept status is tried before each job entry, so it is retried at the pace of
                // the jobs.
                WritePendingStatus();
                // A body that is not JSON throws, is logged by the catch below, and stores
                // nothing. A job replaces any earlier one with the same name.
                AcmJob job = Json::parse(EventText(event)).get<AcmJob>();
                jobs[job.name] = job;
                // With the engine running, the shadow is read and the next entry asked for. With a
                // start still wanted, the job waits in unstartedJobs. With the module disabled, it
                // is only stored until Start.
                if (controller->IsRunning()) {
                    const bool damaged = !InitAcmJob(job.name);
                    RescheduleCachedJob(job, damaged);
                } else if (startWanted) {
                    // The engine failed to start and is tried again: its start looks at the job.
                    unstartedJobs.insert(job.name);
                }
                break;
            }
            case AcmJobDownloadRetry:
                // The text is the JSON of a URL string as dumped by SaveAcmJobCfg or
                // UpdateCorvaneBkcAcm; an event without data is ignored.
                if (event.lpEventData && event.dataSize > 0) UpdateCorvaneBkcAcm(EventText(event));
                break;
            case AcmJobStored:
                LOG_INFO << "ACM setup corvane BKC event!";
                // Only a thread left to join leads to a run: if Stop already joined it, no run is
                // asked for here.
                if (updateThread.joinable()) {
                    updateThread.join();
                    // The forced ten seconds replace the delay that NeedsReschedule works out, but
                    // the request is still refused while another AcmRunJob is outstanding.
                    RequestThroughRule(Event(AcmRunJob, 0), kTenSeconds, &kTenSeconds);
                }
                break;
            case AcmRunJob:
                // Sends a kept status before running the cached job.
                WritePendingStatus();
                RunCachedJob();
                break;
            default:
                break;
        }
    } catch (const Json::exception& e) {
        LOG_ERROR << "AcmModule::Process json::exception: " << e.what();
    } catch (const std::exception& e) {
        LOG_ERROR << "AcmModule::Process std::exception: " << e.what();
    } catch (...) {
        LOG_ERROR << "Unknown exception caught in AcmModule::Process "
                  << error::ErrorToString(error::ErrorFromException(std::current_exception(), kOrigin));
    }
}

// True when the job has no recorded entry. Times are ticks, and kSecond gives one second of slack.
// Example: an entry recorded with a 60-minute span is due 60 minutes later. Thirty minutes in, the
// wait left is 30 minutes, so it is not due. If the clock is then set back 2 hours, the wait left
// is about 2.5 hours, more than the span plus a second, so it is due at once.
bool AcmModule::EntryDue(const std::string& name) const {
    auto found = entryDue.find(name);
    if (found == entryDue.end()) return true;
    const int64_t now = platform::NowTicks();
    // A clock set back by more than the wait does not hold the job back for longer.
    return now + kSecond >= found->second.due || found->second.due - now > found->second.span + kSecond;
}

// Does nothing without a connectivity module, or while either the credential or the IoT info is
// missing. Each null string becomes empty, and the last argument is always empty.
void AcmModule::PassCredentials() {
    if (!connectivity) return;
    // Both are taken under the connectivity module's IoT lock: its device may be replaced meanwhile.
    auto credential = connectivity->GetIotCredential();
    auto info = connectivity->GetIotInfo();
    if (!credential || !info) return;
    auto text = [](const char* value) { return std::string(value ? value : ""); };
    const char* region = info->GetRegion();
    if (!controller->SetCredentials(text(credential->GetAccessKeyId()), text(credential->GetSessionToken()),
                                    text(credential->GetSecretAccessKey()), text(credential->GetExpiration()),
                                    text(region), "")) {
        LOG_ERROR << "Failed to update ACM Credentials policy";
    }
}

// A start failure is caught. At most one retry is planned at a time, as an AcmBkcEnable event
// carrying kStartRetry, and it is sent straight to onReschedule rather than through the pending
// claims.
void AcmModule::Start() {
    LOG_INFO << "ACM Start";
    try {
        controller->Start();
    } catch (const std::exception& e) {
        // The grants want the engine running: nothing else would ask again before they change.
        LOG_ERROR << "ACM cannot start now: " << e.what() << "; tried again in 10s";
        if (onReschedule && !startRetryPlanned) {
            startRetryPlanned = true;
            onReschedule(kTenSeconds, TextEvent(AcmBkcEnable, kStartRetry));
        }
        return;
    }
    // A status an earlier run could not write.
    WritePendingStatus();
    // With a cached job, runAtStart asks for a run in 10 seconds directly, bypassing the claim.
    // Otherwise the run goes through the rule, where NeedsReschedule sets the delay to
    // defaultSchedule or sooner for a policy window.
    if (FileExists(CachePath())) {
        Event event(AcmRunJob, 0);
        if (runAtStart) {
            if (onReschedule) onReschedule(kTenSeconds, event);
        } else {
            RequestThroughRule(event, defaultSchedule);
        }
    }
    // Every known job has its next entry asked for; only jobs received while the engine could not
    // start have their shadow read now.
    for (const auto& [name, job] : jobs) {
        if (unstartedJobs.erase(name) != 0) {
            // Its entry came while the engine could not start: looked at now, as the entry would have been.
            const bool damaged = !InitAcmJob(name);
            RescheduleCachedJob(job, damaged);
        } else {
            RescheduleCachedJob(job);
        }
    }
}

// Cancels the engine and waits for any update thread; jobs, claims and entry times stay for the
// next Start.
void AcmModule::Stop() {
    LOG_INFO << "ACM Stop";
    if (controller) controller->Cancel();
    if (updateThread.joinable()) updateThread.join();
}

// Gives an empty object when there is no controller.
Json AcmModule::GetReport() {
    LOG_INFO << "ACM GetReport";
    if (!controller) return Json::object();
    return controller->GetReport();
}

// Takes the claim for the event's code. A code whose earlier request is still outstanding is
// refused, and so is any code other than AcmJobReceived and AcmRunJob. The claim is taken under
// pendingLock before the delay is worked out.
bool AcmModule::NeedsReschedule(int64_t& delay, const Event& event) {
    const uint32_t code = event.dwControl;
    {
        std::lock_guard lock(pendingLock);
        auto found = pending.find(code);
        if (found != pending.end() && found->second) return false;
        LOG_INFO << "ACM NeedsReschedule " << code;
        if (code != AcmJobReceived && code != AcmRunJob) {
            LOG_INFO << "ACM NeedsReschedule invalid event " << code;
            return false;
        }
        // Claimed now, so a request from the other thread meanwhile is refused.
        pending[code] = true;
    }
    // For AcmRunJob the given delay is replaced by defaultSchedule, shortened to the wait for the
    // next policy window when that window opens sooner. With defaultSchedule at 600 seconds, a
    // window opening in 120 seconds gives 120; one opening in an hour, or already open, gives 600.
    if (code == AcmRunJob) {
        delay = defaultSchedule;
        auto start = std::make_shared<std::tm>();
        auto end = std::make_shared<std::tm>();
        if (controller && controller->GetNextPolicyWindow(start, end)) {
            // A tm_isdst of -1 lets mktime decide daylight saving itself when it reads the window
            // start as local time.
            start->tm_isdst = -1;
            // The window's time_t seconds are scaled into ticks so they can be compared with
            // NowTicks.
            int64_t window = static_cast<int64_t>(std::mktime(start.get())) * kAcmTicksPerSecond;
            int64_t now = platform::NowTicks();
            if (window > now) delay = std::min(window - now, defaultSchedule);
        }
    }
    return true;
}

// Releases the claim for this code so the next request of it can go through; a code that was never
// claimed is not added to the map.
void AcmModule::EventCalled(const Event& event) {
    LOG_INFO << "ACM EventCalled " << event.dwControl;
    std::lock_guard lock(pendingLock);
    auto found = pending.find(event.dwControl);
    if (found != pending.end()) found->second = false;
}

// Returns whether the event was handed to onReschedule. forced_delay replaces the computed delay
// but does not skip the claim check.
bool AcmModule::RequestThroughRule(Event event, int64_t delay, const int64_t* forced_delay) {
    if (!onReschedule) return false;
    if (!NeedsReschedule(delay, event)) return false;
    onReschedule(forced_delay ? *forced_delay : delay, std::move(event));
    return true;
}

// Handles each engine result, then asks for the next AcmRunJob through the rule. Every completion,
// failed or not, therefore leads to another run after defaultSchedule or a sooner policy window,
// unless the request is refused.
void AcmModule::AcmCallback(ACM_CALLBACK_RESULT result, const std::string& text) {
    try {
        Event next(AcmRunJob, 0);
        auto failure = [&](int64_t code, const std::string& message) {
            if (onError)
                onError(Error(ErrorCategory::EC_Component, code, message, typeid(ACM_CALLBACK_RESULT).name(),
                              "AcmModule"),
                        text);
        };
        switch (result) {
            // The report is saved to acm_report.json in the work folder each time, and sent only
            // when sendReport is set.
            case shared::vorlix::ACM_RESULT_REPORT_AVAILABLE: {
                LOG_INFO << "ACM Finished";
                Json report = GetReport();
                fs::path path = fs::path(workFolder) / kReportName;
                LOG_INFO << "Save ACM report for debug to " << path.string();
                Utils::SaveJsonFile(path, report);
                if (sendReport && onReport) onReport(report);
                break;
            }
            // These results pass the engine's text as the message. Any other result gets a fixed
            // message, and the engine's text still goes to onError as its second argument.
            case 2:
            case 4:
            case 5:
                failure(result, text);
                break;
            default:
                failure(result, "Unknown result!");
                break;
        }
        RequestThroughRule(std::move(next), defaultSchedule);
    } catch (const std::exception& e) {
        LOG_ERROR << "AcmModule::AcmCallback std::exception: " << e.what();
    } catch (...) {
        LOG_ERROR << "Unknown exception caught in AcmModule::AcmCallback "
                  << error::ErrorToString(error::ErrorFromException(std::current_exception(), kOrigin));
    }
}

// Asks for the job's next entry: an AcmJobReceived event carrying the job's JSON, which Process
// turns into a new shadow read and another entry, so each job repeats at its own interval.
void AcmModule::RescheduleCachedJob(const AcmJob& job, bool damaged) {
    // A negative interval would ask for the entry again at once, over and over.
    if (job.interval <= 0) {
        LOG_ERROR << "ACM Invalid job interval " << job.ival;
        return;
    }
    if (!EntryDue(job.name)) {
        // The job's next entry is already on its way: each trigger (the remote jobs task runs daily)
        // would otherwise start one more chain of shadow reads, downloads and runs.
        LOG_INFO << "ACM: the next entry of job " << job.name << " is already on its way";
        return;
    }
    // A damaged document is looked at again as a missing install job shadow is: after the short
    // retry, so a corrected one runs within minutes; still damaged then, after the interval.
    const bool soon = damaged && damagedJobs.insert(job.name).second;
    // Only the first damaged entry in a row gets the short retry, because damagedJobs remembers it
    // and a sound read clears it. With ival 720, a first damaged read waits 2 minutes and a second
    // waits 720 minutes.
    if (!damaged) damagedJobs.erase(job.name);
    // Minutes are scaled to ticks, so ival 720 gives 720 minutes, which is twelve hours.
    const int64_t delay = soon ? kShortRetry : static_cast<int64_t>(job.interval) * kMinuteTicks;
    if (RequestThroughRule(TextEvent(AcmJobReceived, Json(job).dump()), delay)) {
        // Recorded only when the request went through. The span is kept so EntryDue can notice a
        // clock set back.
        entryDue[job.name] = {platform::NowTicks() + delay, delay};
    }
}

// Returns false only when the shadow's content is damaged. No connectivity module, or a true
// result from GetShadow, is taken as no job and returns true. The value at state.delta.data must
// be a string or an object.
bool AcmModule::InitAcmJob(const std::string& name) {
    std::string content;
    if (!connectivity || connectivity->GetShadow(name, content)) {
        LOG_DEBUG << "ACM: No job available in the shadow " << name;
        return true;
    }
    LOG_INFO << "ACM: update job " << name;
    Json data;
    try {
        Json document = Json::parse(content);
        // A missing or null level gives null; any other non-object raises the JSON type error.
        auto level = [](const Json& parent, const char* key) {
            return parent.is_null() ? Json() : parent.value(key, Json());
        };
        // Example: {state:{delta:{data:{id:1}}}} gives an object, while {state:{}} gives null,
        // which is refused below as neither kind.
        data = level(level(level(document, "state"), "delta"), "data");
        if (!data.is_string() && !data.is_object()) {
            throw std::invalid_argument("\"data\" is neither a text nor an object: " + data.dump());
        }
    } catch (const std::exception& e) {
        // No update starts, so the cached job stays as it was.
        LOG_ERROR << "ACM: the job shadow " << name << " is damaged and treated as missing: " << e.what();
        return false;
    }
    // Only the job named kAcmBkcJobName starts an update; other jobs are checked and nothing more.
    // dump keeps a string's quotes, so UpdateCorvaneBkcAcm parses the text back to the same value.
    if (name == kAcmBkcJobName) UpdateCorvaneBkcAcm(data.dump());
    return true;
}

// Drops the update while the engine is stopped, or while an update thread, even a finished one,
// has not yet been joined by AcmJobStored. The text is parsed before the try, so malformed JSON
// throws to the caller.
void AcmModule::UpdateCorvaneBkcAcm(const std::string& text) {
    if (!controller->IsRunning()) {
        LOG_INFO << "Ignore update ACM BKC event as the ACM is not running!";
        return;
    }
    LOG_INFO << "ACM update corvane BKC event!";
    if (updateThread.joinable()) {
        LOG_INFO << "ACM update job already running!";
        return;
    }
    Json document = Json::parse(text);
    try {
        // The thread owns the parsed document. It is joined later by the AcmJobStored handler,
        // Stop or the destructor.
        updateThread =
            std::thread([this, document = std::move(document)]() mutable { SaveAcmJobCfg(std::move(document)); });
    } catch (const std::exception& e) {
        // The job is not dropped for want of a thread: it comes again as a download retry does.
        LOG_ERROR << "ACM update job cannot start: " << e.what() << "; retry in 60s";
        // Six times ten seconds is one minute, and the retry carries the original text.
        if (onReschedule) onReschedule(6 * kTenSeconds, TextEvent(AcmJobDownloadRetry, text));
    }
}

// Runs on updateThread. The old cache is removed first, so a failed update leaves no earlier job
// to run. A string is a URL downloaded beside the cache, an object is written as the cache itself,
// and anything else is only logged.
void AcmModule::SaveAcmJobCfg(Json document) {
    try {
        const fs::path path = CachePath();
        RemoveFile(path);
        if (document.is_string()) {
            const std::string url = document.get<std::string>();
            LOG_INFO << "Found ACM job url " << url;
            // Downloaded beside the cache and renamed over it, so the run never reads half a document.
            const fs::path part = path.string() + ".download";
            RemoveFile(part);
            uint64_t size = 0;
            bool complete = false;
            Error failure = connectivity ? connectivity->DownloadFromS3(url, part.string(), size, complete)
                                         : Error(ErrorCategory::EC_Component, 1, "no connectivity module");
            // A download that reports no error but did not complete still counts as a failure.
            if (!failure && !complete) {
                failure = Error(ErrorCategory::EC_Network, 1, "the transfer was cut before its end");
            }
            if (!failure) {
                std::error_code error;
                // Only a completed download is renamed onto the cache path.
                fs::rename(part, path, error);
                if (error) failure = Error(ErrorCategory::EC_System, error.value(), "rename: " + error.message());
            }
            if (failure && foundation::RunStopping()) {
                // Cut by the stop: no failure, and no retry; the next start fetches the job again.
                LOG_INFO << "ACM job S3 download was left for the stop";
                RemoveFile(part);
            } else if (failure) {
                LOG_ERROR << "ACM job S3 download failed with error, " << error::ErrorToString(failure);
                LOG_INFO << "Schedule ACM job download retry in 60s";
                RemoveFile(part);
                RemoveFile(path);
                // Both files are removed, and the same URL is asked for again in one minute as an
                // AcmJobDownloadRetry.
                if (onReschedule) onReschedule(6 * kTenSeconds, TextEvent(AcmJobDownloadRetry, document.dump()));
            }
        } else if (document.is_object()) {
            // If ReplaceFileContent fails, no cache is left, because the old one was removed
            // above.
            if (platform::ReplaceFileContent(path, document.dump()) != platform::FileReplace::Ok) {
                LOG_ERROR << "ACM: cannot write " << path.string();
            }
        } else {
            LOG_ERROR << "Invalid ACM job!" << document.dump();
        }
    } catch (const std::exception& e) {
        LOG_ERROR << "AcmModule::SaveAcmJobCfg std::exception: " << e.what();
    } catch (...) {
        LOG_ERROR << "Unknown exception caught in AcmModule::SaveAcmJobCfg "
                  << error::ErrorToString(error::ErrorFromException(std::current_exception(), kOrigin));
    }
    // Asked for even after a failure: its handler joins this thread, without which every later
    // update would be dropped.
    if (onReschedule) onReschedule(kTenSeconds, Event(AcmJobStored, 0));
}

// Needs a running engine and a readable cache holding an object with an id. Only a refused
// manifest asks for another run from here; a missing, damaged or invalid cache asks for nothing,
// and neither does a manifest that was pushed.
void AcmModule::RunCachedJob() {
    LOG_INFO << "ACM run corvane BKC event!";
    if (!controller->IsRunning()) {
        LOG_ERROR << "Cannot run BKC, as ACM is not running!";
        return;
    }
    const fs::path path = CachePath();
    if (!FileExists(path)) {
        LOG_INFO << "No ACM job file found!";
        return;
    }
    Json document;
    try {
        document = Json::parse(ReadWholeFile(path));
    } catch (const std::exception& e) {
        // A damaged cache is no job; the next update writes it anew.
        LOG_ERROR << "ACM: damaged job file " << path.string() << ": " << e.what();
        return;
    }
    if (document.is_object() && document.contains("id")) {
        std::string text = document.dump();
        LOG_INFO << "Push a manifest to ACM: " << text;
        if (!controller->AddManifest(text)) {
            LOG_ERROR << "Failed to push ACM job";
            RequestThroughRule(Event(AcmRunJob, 0), defaultSchedule);
        }
    } else {
        LOG_INFO << "Invalid ACM job found!";
    }
}

}  // namespace zelko::plenar::agent
