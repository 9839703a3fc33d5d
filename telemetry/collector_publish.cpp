// Sending a collector run's answer: each upload element filtered, enveloped and published (or
// uploaded to the object store when large), beside the other runs of a walk when a publish window is
// active; an element that cannot go is kept in a resend record. The plug-in's error becomes an
// upload element of its own.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "foundation/error_conversion.h"
#include "foundation/json_text.h"
#include "foundation/logging.h"
#include "foundation/utils.h"
#include "platform/clock.h"
#include "telemetry/collector.h"
#include "telemetry/collector_steps.h"
#include "telemetry/publish_window.h"
#include "telemetry/resend_record.h"

namespace zelko::plenar::agent {

namespace {

using nlohmann::json;
using shared::error::Error;
using shared::error::ErrorCategory;
using collector_steps::CollectorError;
using collector_steps::kRequiredCollectorsEvent;

// Length of the error-upload window, one day in seconds: AddErrorUpload starts a new count once
// more than this has passed since the window began.
constexpr int64_t kErrorWindowSeconds = 86'400;
// The gun every element built by BuildErrorUpload carries.
constexpr const char* kErrorUploadGun =
    "com.zelko.cdm.domain.telemetry.type.eventDetail.category.pcTavrinAgentErrorEvent.version.1";
// A filter error whose type() equals this text is treated by SendElement as missing remote
// consent.
constexpr const char* kNoRemoteConsentType =
    "enum zelko::shared::valve::ValveFilterError::ValveFilterErrorType";

// A publish beside those of other runs of a walk: the run goes on at once, and a failure keeps the
// element for resend once it is known, as the run would have. One that the halt came before or cut
// leaves it to the run's record, when it has one, for the next start.
void PublishBeside(PublishWindow& window, const std::shared_ptr<ConnectivityModule>& connectivity,
                   const std::shared_ptr<crypto::Cryptography>& cryptography, const std::string& topic,
                   const std::string& envelope, json record, const std::string& name,
                   const std::string& version, bool recorded, std::shared_ptr<SyncGroup> group) {
    // The captures are copies, so the send and its callback do not depend on the run's locals,
    // which are gone by the time the window calls them. The first callable does the HTTP publish;
    // the second gets its result and whether the halt came first or cut it.
    window.Send([connectivity, topic, envelope] { return connectivity->PubByHttp(topic, envelope); },
                [outcome = window.CurrentRun(), cryptography, record = std::move(record), name, version,
                 recorded, group = std::move(group)](const shared::iot::IoTResult& result, bool halted) {
                    // The same success rule as a direct HTTP publish in PublishEnvelope: code 0 or
                    // 200 and no error.
                    if ((result.httpCode == 0 || result.httpCode == 200) && !result.error) return;
                    // When the event has a kept file and the run's outcome is still there, a
                    // halted publish is only marked unsent and not saved, so the element is not
                    // kept twice.
                    if (halted && recorded && outcome) {
                        outcome->unsent = true;
                        return;
                    }
                    // Built with the same fields as PublishEnvelope's failure, so both paths
                    // report a failed publish alike.
                    const Error failure = CollectorError(
                        CollectorErrorEnum::PublishFailed,
                        json{{"http_code", result.httpCode},
                             {"iot_code", result.iotCode},
                             {"error", error::ErrorToString(result.error)}}
                            .dump());
                    LOG_VERBOSE << "Saving data for Resend.";
                    // Saved with the run's sync group, as SaveElement would, before the outcome is
                    // told.
                    const bool kept = Collector::SaveForResend(record, name, version, cryptography, group);
                    // Without a current run outcome there is no run to report to; the element is
                    // already saved.
                    if (!outcome) return;
                    outcome->failure = failure;
                    // A save that failed marks the run as having left an element neither sent nor
                    // kept.
                    if (!kept) outcome->unkept = true;
                });
}
// Takes the buffer's text up to its first NUL, or the whole buffer when it has none; strnlen keeps
// the scan inside the buffer. Example: {'a','b','\0','x'} gives "ab".
std::string BufferText(const std::vector<char>& buffer) {
    return std::string(buffer.data(), strnlen(buffer.data(), buffer.size()));
}
}  // namespace

std::string FormatString(const char* format, const std::string& first, const std::string& second) {
    // A first pass with no buffer gives only the length the text needs. Example: "%s_ver_%s" with
    // "p" and "1.2" gives 9, for "p_ver_1.2".
    const int length = std::snprintf(nullptr, 0, format, first.c_str(), second.c_str());
    // A negative length is a formatting failure; the upper limit keeps length + 1 within a
    // positive int.
    if (length < 0 || length > 0x7FFFFFFE) throw std::runtime_error("Error during formatting.");
    // One byte more for the NUL that snprintf writes; the resize below drops it again.
    std::string text(static_cast<size_t>(length) + 1, '\0');
    std::snprintf(text.data(), text.size(), format, first.c_str(), second.c_str());
    text.resize(static_cast<size_t>(length));
    return text;
}

// False for a non-object output, a missing or non-object "error", or a missing or non-text
// "category"; {"error":{"category":"EC_NoError"}} is false too.
bool HasPluginError(const json& output) {
    if (!output.is_object()) return false;
    auto error = output.find("error");
    if (error == output.end() || !error->is_object()) return false;
    auto category = error->find("category");
    return category != error->end() && category->is_string() && category->get<std::string>() != "EC_NoError";
}

json BuildErrorUpload(const json& error, const std::string& pluginId) {
    // at() raises when "code" is missing, so a plug-in error without a code ends the run through
    // ProcessInternal's catch.
    const json& code = error.at("code");
    if (!code.is_number()) throw std::invalid_argument("the plug-in error's code is not a number");
    char code_text[32];
    std::snprintf(code_text, sizeof code_text, "%lld", static_cast<long long>(code.get<int64_t>()));

    ErrorCategory category = ErrorCategory::EC_Unknown;
    // Called only for outputs that HasPluginError passed, so "category" is a text here; the
    // category starts as EC_Unknown for FromString to fill.
    Error::FromString(error.at("category").get<std::string>(), category);

    json data;
    data["version"] = "1.0.0";
    data["errorCode"] = code_text;
    data["errorCategory"] = static_cast<int32_t>(category);
    data["errorType"] = "int";
    if (auto what = error.find("what"); what != error.end()) data["errorDescription"] = *what;
    auto origin = error.find("origin");
    // Example: pluginId "p_ver_1.2" with origin "read" gives "p_ver_1.2::read", a non-text origin
    // 5 gives "p_ver_1.2::5", and an empty pluginId gives the origin alone. With neither present,
    // no "errorOrigin" is written.
    if (!pluginId.empty() || origin != error.end()) {
        std::string text = pluginId.empty() ? "" : pluginId + "::";
        if (origin != error.end()) text += origin->is_string() ? origin->get<std::string>() : origin->dump();
        data["errorOrigin"] = text;
    }
    return {{"gun", kErrorUploadGun}, {"data", std::move(data)}};
}
void Collector::AddErrorUpload(json& output, const std::string& pluginId) {
    const int64_t now = platform::NowTicks();
    // errorWindowStart begins at 0, so the first call is measured from tick zero and normally
    // opens a new window.
    const int64_t seconds = (now - errorWindowStart) / platform::kTicksPerSecond;
    if (seconds > kErrorWindowSeconds) {
        LOG_VERBOSE << "Errors counter reset with diff: " << seconds;
        errorUploadCount = 0;
        errorWindowStart = now;
    }
    // At most maxErrorUploads error elements per window; with 10, an eleventh error on the same
    // day is only logged.
    if (errorUploadCount < maxErrorUploads) {
        if (!output.contains("upload")) output["upload"] = json::array();
        output["upload"].push_back(BuildErrorUpload(output["error"], pluginId));
        ++errorUploadCount;
    } else {
        LOG_VERBOSE << "Skipping sending errors with 'number_of_errors': " << errorUploadCount;
    }
}
// Sends every valid element in order and stops at the first one whose error ends the run. Elements
// sent before it stay sent.
Collector::Error Collector::SendUpload(const UploadRun& run, const json& output) {
    if (!output.is_object() || !output.contains("upload")) {
        const std::string message = run.pluginText + " no 'upload' defined in plugin's output json.";
        LOG(run.eventControl == kRequiredCollectorsEvent ? logging::error : logging::info) << message;
        return CollectorError(CollectorErrorEnum::NoUploadElement, message);
    }

    const json& upload = output["upload"];
    std::vector<const json*> elements;
    // An array gives its items and an object gives its member values as elements; any other value
    // is a single element.
    if (upload.is_array() || upload.is_object()) {
        for (const auto& element : upload) elements.push_back(&element);
    } else {
        elements.push_back(&upload);
    }

    bool any_element = false;
    Error recorded;
    for (const json* element : elements) {
        // An invalid element is skipped with a log; the run fails for this only when no element at
        // all is valid.
        if (!element->is_object() || !element->contains("gun") || !element->contains("data")) {
            LOG_INFO << run.pluginText << " no 'gun' or 'data' defined in plugin's output json 'upload' element";
            continue;
        }
        any_element = true;
        LOG_DEBUG << run.pluginText << " data is ready to be sent.";
        if (Error error = SendElement(run, *element, recorded)) return error;
    }
    if (!any_element) {
        Error failure = CollectorError(CollectorErrorEnum::InvalidUploadElement,
                                       run.pluginText + " no 'gun' or 'data' defined in plugin's output at all.");
        LOG_ERROR << failure.what();
        return failure;
    }
    // None, or the last failure of an element that was saved for resend, so the run reports it
    // without stopping the others.
    return recorded;
}

void Collector::SaveElement(const UploadRun& run, const json& element, const char* reason) {
    LOG_VERBOSE << "Saving data for Resend.";
    const json& data = element.at("data");
    // An index of 0 or more means the data was held back as text in dataTexts; it is parsed back
    // into a document for the record. This must happen before SendElement's Release clears that
    // text.
    const int64_t kept_text = json_text::KeptTextIndex(data);
    const bool kept = SaveForResend(
        MakeResendRecord(reason, run.pluginName, run.found, element.at("gun").get<std::string>(),
                         kept_text < 0 ? data : json::parse(run.dataTexts.at(kept_text)),
                         connectivity->GetDataValveClientInitTime(), platform::NowTicks(),
                         run.event.Type.dwControl),
        run.pluginName, run.found, cryptography, syncGroup);
    // Only sets the flag; a false result is never cleared here, and ProcessInternal resets it at
    // each run's start.
    if (!kept) unkept = true;
}

Collector::Error Collector::SendElement(const UploadRun& run, const json& element, Error& recorded) {
    const std::string gun = element.at("gun").get<std::string>();
    // Read outside the try below: an element whose "gun" is not text fails in SendUpload's caller
    // and is not caught here.
    const int64_t kept_text = json_text::KeptTextIndex(element.at("data"));
    // A kept text is the element's alone: it goes when the element is done.
    struct Release {
        // Clears the kept text on every way out of SendElement, a throw included, so each large
        // text is freed as soon as its element is done.
        std::string* text;
        ~Release() {
            if (text != nullptr) *text = std::string();
        }
    } release{kept_text < 0 ? nullptr : &run.dataTexts.at(kept_text)};
    try {
        std::string own;
        if (kept_text < 0) own = element.at("data").dump();
        const std::string& data = kept_text < 0 ? own : *release.text;
        std::vector<char>& filterBuffer = run.filterBuffer;
        // The buffer grows to fit the data and its NUL and never shrinks here. It is zeroed so
        // that BufferText stops at the end of what the filter wrote.
        if (filterBuffer.size() < data.size() + 1) filterBuffer.resize(data.size() + 1);
        std::fill(filterBuffer.begin(), filterBuffer.end(), '\0');
        // The steps of each element are said at debug: a run says its plug-in and its publish at info.
        LOG_DEBUG << "Filtering CDM Trees...";
        if (Error filter_error = connectivity->FilterCDMTrees(data, gun, filterBuffer.data(), filterBuffer.size())) {
            const std::string message = "FilterCDMTrees failed" + run.elementText + error::ErrorToString(filter_error);
            LOG_ERROR << message;
            bool refetch = false;
            // Missing remote consent: a Corvane device asks for the filters again after the
            // element is handled; any other device ends the run at once without saving.
            if (filter_error.type() == kNoRemoteConsentType) {
                if (connectivity->isCorvaneDevice) {
                    LOG_VERBOSE << "Refetch the filters from DataValve asap for Corvane device on no remote "
                                   "consent error.";
                    refetch = true;
                } else {
                    LOG_VERBOSE << "No remote consent.";
                    return CollectorError(CollectorErrorEnum::NoRemoteConsent,
                                          json{{"error", error::ErrorToString(filter_error)}}.dump());
                }
            }
            // A required-collector run saves nothing: the failure ends the run.
            if (run.eventControl == kRequiredCollectorsEvent) {
                return CollectorError(
                    refetch ? CollectorErrorEnum::NoRemoteConsentRefetch : CollectorErrorEnum::FilterFailed, message);
            }
            // Other runs keep the element with reason "cdm". A refetch still ends the run after
            // the save; any other filter failure is recorded and the next element goes on.
            SaveElement(run, element, "cdm");
            if (refetch) return CollectorError(CollectorErrorEnum::NoRemoteConsentRefetch, message);
            recorded = filter_error;
            return {};
        }

        LOG_DEBUG << "Formating Data for Publishing...";
        connectivity->FormatForPublishing(gun, BufferText(filterBuffer), run.envelopeBuffer);
        const std::string topic = connectivity->GetTelemetryTopic();
        std::string envelope = BufferText(run.envelopeBuffer);
        // Size in KB including the NUL. Example: a 2047-byte envelope gives 2048 / 1024 = 2.0 KB,
        // and anything above switchS3UploadMaxMessageSize goes to the object store instead of
        // being published.
        const double size_kb = static_cast<double>(envelope.size() + 1) / 1024;
        LOG_DEBUG << "Message size: " << size_kb << " KB";
        if (size_kb > connectivity->switchS3UploadMaxMessageSize) {
            return SendToS3(run, element, gun, std::move(envelope), recorded);
        }
        return PublishEnvelope(run, element, topic, envelope, recorded);
    } catch (const std::exception& e) {
        Error failure = CollectorError(CollectorErrorEnum::RunFailed,
                                       "Collector ProcessInternal failed with exception" + run.elementText +
                                           " error " + error::ErrorToString(error::ErrorFromStdException(e, "")));
        LOG_ERROR << failure.what();
        return failure;
    } catch (...) {
        Error failure = CollectorError(
            CollectorErrorEnum::RunFailed,
            "Collector ProcessInternal failed with unknown excecption" + run.elementText + " " +
                error::ErrorToString(error::ErrorFromException(std::current_exception(), "")));
        LOG_ERROR << failure.what();
        return failure;
    }
}

Collector::Error Collector::SendToS3(const UploadRun& run, const json& element, const std::string& gun,
                                     std::string envelope, Error& recorded) {
    // Without credentials a required-collector run fails; any other run keeps the element with
    // reason "pub" and goes on.
    if (!connectivity->IsCredentialsReady()) {
        Error failure = CollectorError(CollectorErrorEnum::NoValidEnrollment,
                                       "proxy - (no valid enrolment during upload to s3)");
        LOG_ERROR << failure.what();
        if (run.eventControl == kRequiredCollectorsEvent) return failure;
        // Kept for the resend pass, which publishes once enrollment is back.
        SaveElement(run, element, "pub");
        recorded = failure;
        return {};
    }
    // Key shape: "<device id>_<time>_<lowercased gun part>.json", with the time in the
    // "%Y-%m-%d-%H-%M-%S" format.
    const std::string key = connectivity->GetDeviceUniqueId() + "_" +
                            Utils::FormatTimePoint(platform::NowTicks(), "%Y-%m-%d-%H-%M-%S", "-") + "_" +
                            Utils::ToLower(Utils::GetGun(gun)) + ".json";
    if (Error upload_error =
            connectivity->UploadToS3(connectivity->GetPublishDataS3Uri(), key, json(std::move(envelope)))) {
        // The object-store upload gives only an Error, so both codes are reported as 0.
        Error failure = CollectorError(
            CollectorErrorEnum::PublishFailed,
            json{{"http_code", 0}, {"iot_code", 0}, {"error", error::ErrorToString(upload_error)}}.dump());
        LOG_ERROR << "UploadToS3 failed" << run.elementText << " " << failure.what();
        if (run.eventControl == kRequiredCollectorsEvent) return failure;
        SaveElement(run, element, "pub");
        recorded = failure;
    }
    // A failed upload that was saved still returns no error, so the remaining elements are sent.
    return {};
}

Collector::Error Collector::PublishEnvelope(const UploadRun& run, const json& element, const std::string& topic,
                                            const std::string& envelope, Error& recorded) {
    // The window path is taken only for HTTP publishing of non-required runs while a window is
    // active. The run goes on at once, and a failure is handled later by PublishBeside; the
    // event's kept file decides whether a halt may leave the element to the run's record.
    if (PublishWindow* window = PublishWindow::Active();
        window != nullptr && byHttp && run.eventControl != kRequiredCollectorsEvent) {
        PublishBeside(*window, connectivity, cryptography, topic, envelope,
                      MakeResendRecord("pub", run.pluginName, run.found, element.at("gun").get<std::string>(),
                                       element.at("data"), connectivity->GetDataValveClientInitTime(),
                                       platform::NowTicks(), run.event.Type.dwControl),
                      run.pluginName, run.found, !run.event.KeptFile.empty(), syncGroup);
        return {};
    }
    shared::iot::IoTResult result;
    bool sent = false;
    bool no_connection = false;
    // HTTP counts code 0 or 200 with no error as sent. MQTT publishes only while connected and
    // counts iot code 0 with no error as sent.
    if (byHttp) {
        result = connectivity->PubByHttp(topic, envelope);
        sent = (result.httpCode == 0 || result.httpCode == 200) && !result.error;
    } else if (connectivity->IsConnected()) {
        result = connectivity->Pub(topic, envelope);
        sent = result.iotCode == 0 && !result.error;
    } else {
        no_connection = true;
    }
    if (sent) return {};

    Error failure = CollectorError(
        CollectorErrorEnum::PublishFailed,
        json{{"http_code", result.httpCode}, {"iot_code", result.iotCode}, {"error", error::ErrorToString(result.error)}}
            .dump());
    if (run.eventControl == kRequiredCollectorsEvent) {
        // Without a connection, a required-collector run reports its own message instead of the
        // empty result codes.
        if (no_connection) {
            return CollectorError(CollectorErrorEnum::PublishFailed,
                                  "proxy - (no iot connection during pub in required on start collector)");
        }
        return failure;
    }
    // Other runs keep the element. With no connection no failure is recorded, so such a run can
    // end without an error while its elements wait for resend.
    SaveElement(run, element, "pub");
    if (!no_connection) recorded = failure;
    return {};
}
}  // namespace zelko::plenar::agent
