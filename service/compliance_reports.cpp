// What becomes of a compliance report: the job's status shadow, an encrypted message file for the
// send-message plug-in and module event 217.

#include "service/compliance_reports.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <memory>

#include "connectivity/connectivity_module.h"
#include "foundation/cryptography.h"
#include "foundation/error_conversion.h"
#include "foundation/logging.h"
#include "foundation/run_stop.h"
#include "foundation/utils.h"
#include "jobs/acm_module.h"
#include "platform/clock.h"
#include "platform/file_replace.h"
#include "platform/paths.h"

namespace zelko::plenar::agent {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr uint32_t kAcmReportFileEvent = 217;
// Bounds the search for a free message file name within one millisecond.
constexpr int kMaxNameSuffix = 1000;

// SendReport creates this folder, with any missing parents, before it takes a file name in it.
fs::path MessagesFolder() { return platform::ProgramDataFolder() / "Zelko" / "Zelko Plenar Agent" / "Messages"; }

// The member as text; "" (logged) when it is missing or not a text.
std::string ReportText(const Json& report, const char* key) {
    auto found = report.find(key);
    if (found != report.end() && found->is_string()) return found->get<std::string>();
    LOG_WARNING << "ACM: the report has no text " << key;
    return "";
}

// "msg_" + local time + "-" + milliseconds, without the extension.
std::string MessageBaseName(int64_t ticks) {
    // Whole seconds come from integer division, and the milliseconds separately from the remainder
    // below a second. For example, 1234567 ms gives 1234 s and 567.
    std::time_t seconds = static_cast<std::time_t>(ticks / platform::kTicksPerSecond);
    std::tm local{};
    // localtime_r fills the caller's own struct, so concurrent callers do not share a static
    // result.
    localtime_r(&seconds, &local);
    char stamp[64];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &local);
    char millis[8];
    // Zero-padded to three digits, so 7 ms becomes "007" and names sort in time order within a
    // second.
    std::snprintf(millis, sizeof millis, "%03d",
                  static_cast<int>((ticks / platform::kTicksPerMillisecond) % 1000));
    return std::string("msg_") + stamp + "-" + millis;
}

// Through the compliance module when there is one: it keeps a status the cloud did not take.
void UpdateAcmStatus(AcmModule* acm, ConnectivityModule* conn, const Json& status) {
    // The compliance module is preferred, then the connectivity shadow with the status as JSON
    // text. With neither, a component error is built so the failure is still logged.
    auto failure = acm    ? acm->UpdateStatus(status)
                   : conn ? conn->UpdateShadow(kAcmBkcStatusName, status.dump())
                          : shared::error::Error(shared::error::ErrorCategory::EC_Component, 1,
                                                 "no connectivity module");
    // Tested before the plain failure branch, so an update cut off by a stop is logged as info,
    // not as an error.
    if (failure && foundation::RunStopping()) {
        // Cut by the stop: no failure of the cloud.
        LOG_INFO << "ACM: " << kAcmBkcStatusName << " the status update was left for the stop";
    } else if (failure) {
        LOG_ERROR << "ACM: " << kAcmBkcStatusName
                  << " failed to updated the status to shadow: " << error::ErrorToString(failure);
    } else {
        LOG_INFO << "ACM: " << kAcmBkcStatusName << " Successfully updated the status to shadow";
    }
}

}  // namespace

ComplianceReports::ComplianceReports(Scheduler& scheduler, ModuleSet& modules, SendEvent send_event)
    : _scheduler(scheduler), _modules(modules), _send_event(std::move(send_event)) {}

void ComplianceReports::ReportHandler(const Json& report) {
    LOG_INFO << "AcmModule success. " << report.dump();
    // A report that is not an object is logged above but gets no status update and no message
    // file.
    if (!report.is_object()) return;

    // A copy is edited, so ReportText below still reads the report as it arrived.
    Json data = report;
    // A missing bkcStatus becomes null, so the uploaded data always carries the key. Only an array
    // is walked.
    if (!data.contains("bkcStatus")) data["bkcStatus"] = nullptr;
    if (data["bkcStatus"].is_array()) {
        for (auto& status : data["bkcStatus"]) {
            if (!status.is_object()) continue;
            auto exit_status = status.find("quenloExitStatus");
            if (exit_status == status.end() || !exit_status->is_string()) continue;
            std::string text = exit_status->get<std::string>();
            for (char& c : text) {
                // ASCII-only lowercasing: "PASSED" becomes "passed", and other bytes stay as they
                // are. Entries that are not objects, or whose exit status is not text, are left
                // untouched.
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            }
            *exit_status = text;
        }
    }
    // The report becomes the data of one entry tagged with the telemetry type, and the upload
    // holds a list of that single entry.
    Json entry = Json::parse(R"({ "data": {}, "gun" : "com.zelko.cdm.domain.telemetry.type.eventDetail.category.deviceBkcStatus.version.1" })");
    entry["data"] = std::move(data);
    Json upload = Json::parse(R"({"upload": []})");
    upload["upload"].push_back(std::move(entry));
    LOG_INFO << "Send ACM report";

    auto conn = _modules.conn_module;
    if (conn) {
        std::string content;
        // The content is discarded. Only when GetShadow for the job name returns false is that
        // shadow deleted.
        if (!conn->GetShadow(kAcmBkcJobName, content)) conn->DeleteShadow(kAcmBkcJobName);
    }
    Json status = Json::parse(
        R"({"state": {"desired": {"data": {"code": "0", "message": "Job completed successfully", "timestamp": ""}, "version": "0"}}})");
    // With bkcConfigId "A1" the message is "Bkc A1 succeeded!". A missing id gives "Bkc
    // succeeded!" and a warning.
    status["state"]["desired"]["data"]["message"] = "Bkc " + ReportText(report, "bkcConfigId") + " succeeded!";
    status["state"]["desired"]["data"]["timestamp"] = ReportText(report, "agentEvaluationTimeStamp");
    // The status goes out before the report file, and a null connectivity module falls through to
    // the compliance module or the built error.
    UpdateAcmStatus(_modules.acm_module.get(), conn.get(), status);
    SendReport(upload);
}

void ComplianceReports::FailureHandler(const shared::error::Error&, const std::string& text) {
    LOG_INFO << "AcmModule failed. " << text;
    // Code "1" marks failure. The template's message is always replaced by the failure text, and
    // no timestamp is sent.
    Json status = Json::parse(
        R"({"state": {"desired": {"data": {"code": "1", "message": "Job completed successfully"}, "version": "0"}}})");
    status["state"]["desired"]["data"]["message"] = "ACM: " + text;
    UpdateAcmStatus(_modules.acm_module.get(), _modules.conn_module.get(), status);
}

void ComplianceReports::RescheduleHandler(int64_t delay, const Event& event) {
    LOG_INFO << "AcmModule reschedule " << event.dwControl << " in " << Utils::FormatDuration(delay);
    // Tested here and again when the task runs, because the scheduler may be destroyed during the
    // delay.
    if (_scheduler.destroyed.load()) return;
    _scheduler.In(Duration(delay), [this, event] {
        if (_scheduler.destroyed.load()) return;
        _send_event(event.dwControl, event.dwEventType, event.lpEventData, event.dataSize);
    });
}

void ComplianceReports::SendReport(const Json& upload) {
    try {
        const fs::path folder = MessagesFolder();
        if (!fs::exists(folder)) fs::create_directories(folder);
        // Tested before any name is taken, so a missing cryptography object leaves no empty file
        // behind.
        if (!_modules.cryptography) throw std::runtime_error("no cryptography");
        // Two reports within one millisecond would get one name: the name is taken exclusively and
        // a clash gets a suffix, so no report replaces another.
        const std::string base = MessageBaseName(platform::NowTicks());
        fs::path path;
        // Suffix 0 adds nothing (base.rsnd), then base_1.rsnd and onward up to base_999.rsnd. The
        // loop ends at the first file created.
        for (int suffix = 0; suffix < kMaxNameSuffix && path.empty(); ++suffix) {
            fs::path candidate = folder / (base + (suffix ? "_" + std::to_string(suffix) : "") + ".rsnd");
            auto created = platform::CreateFileWithContent(candidate, "");
            if (created == platform::FileReplace::Ok) {
                path = candidate;
            } else if (!(created == platform::FileReplace::WriteFailed && errno == EEXIST)) {
                throw std::runtime_error("Can not create " + candidate.string() + ": " + std::strerror(errno));
            }
        }
        if (path.empty()) throw std::runtime_error("no free message file name for " + base);
        try {
            // If encryption or writing throws, the empty placeholder is removed and the error is
            // rethrown to the outer catch, which only logs it.
            Utils::SaveEncryptedJsonFile(path, upload, *_modules.cryptography);
        } catch (...) {
            std::error_code ignored;
            fs::remove(path, ignored);
            throw;
        }
        const std::string data = Json{{"params", {{"file", path.string()}, {"op", "acm_report"}}}}.dump();
        // Event 217 is raised only after the encrypted file is complete. The size excludes the
        // terminating null.
        _send_event(kAcmReportFileEvent, 0, data.data(), data.size());
    } catch (const std::exception& e) {
        LOG_ERROR << "Failed to save ACM report to file" << e.what();
    }
}

}  // namespace zelko::plenar::agent
