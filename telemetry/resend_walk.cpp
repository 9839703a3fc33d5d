// The resend walk: the records of unsent telemetry, oldest first, filtered again, published and
// removed once sent. One damaged record never holds back the others.

#include <algorithm>
#include <charconv>
#include <deque>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "foundation/error_conversion.h"
#include "foundation/logging.h"
#include "foundation/repeated_failures.h"
#include "foundation/thread_pool.h"
#include "foundation/utils.h"
#include "platform/clock.h"
#include "telemetry/publish_window.h"
#include "telemetry/collector_errors.h"
#include "telemetry/resend_record.h"
#include "telemetry/resend_walk.h"

namespace zelko::plenar::agent {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kConsentErrorType = "enum zelko::shared::valve::ValveFilterError::ValveFilterErrorType";
constexpr int64_t kConsentWindowTicks = 864'000'000'000;  // 24 hours

// A staging file older than this was left by a save that never finished (a crash): no save takes so long.
constexpr int64_t kStagingLifeTicks = 600 * platform::kTicksPerSecond;

constexpr char kStagingPrefix[] = ".staging_";

// How many publishes of a walk may be in flight at once, and how many sent records leave the disk
// together: a kill -9 in the middle of a walk may send again up to the sum of the two.
constexpr size_t kResendWindow = kBacklogPublishWindow;
constexpr size_t kResendRemoveGroup = 64;

// A staging file still being written by a collector running in parallel stays; one left behind goes,
// or it would count against the folder's cap for good.
void RemoveStaleStaging(const fs::path& path) {
    const std::string name = path.filename().string();
    int64_t saved = 0;
    const auto end = name.find('_', sizeof kStagingPrefix - 1);
    const std::string digits = name.substr(sizeof kStagingPrefix - 1, end == std::string::npos ? end : end - (sizeof kStagingPrefix - 1));
    const auto [at, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), saved);
    const bool readable = ec == std::errc{} && at == digits.data() + digits.size();
    const int64_t now = platform::NowTicks();
    if (readable && saved <= now + kStagingLifeTicks && now - saved < kStagingLifeTicks) return;
    std::error_code removeError;
    fs::remove(path, removeError);
    if (removeError) {
        LOG_WARNING << "Failed to remove the unfinished resend file " << path.string() << " " << removeError.message();
    } else {
        LOG_WARNING << "Unfinished resend file removed " << path.string();
    }
}

// Publishes one record's envelope, by S3 when too large for a publish, as the collector run sends it.
shared::iot::IoTResult PublishRecord(ConnectivityModule& connectivity, bool byHttp, const std::string& gun,
                                     const std::string& payload) {
    if (static_cast<double>(payload.size() + 1) / 1024 > connectivity.switchS3UploadMaxMessageSize) {
        const std::string key = connectivity.GetDeviceUniqueId() + "_" +
                                Utils::FormatTimePoint(platform::NowTicks(), "%Y-%m-%d-%H-%M-%S", "-") + "_" +
                                Utils::ToLower(Utils::GetGun(gun)) + ".json";
        shared::iot::IoTResult published;
        published.error = connectivity.UploadToS3(connectivity.GetPublishDataS3Uri(), key, json(payload));
        return published;
    }
    const std::string topic = connectivity.GetTelemetryTopic();
    return byHttp ? connectivity.PubByHttp(topic, payload) : connectivity.Pub(topic, payload);
}

// What one pass over the resend store came to: said in one line, not a line per record.
struct ResendPass {
    size_t records = 0;
    size_t sent = 0;
    size_t failed = 0;
    bool cut = false;  // ended at a refusal of the cloud's
    std::string last;  // the last failure's codes
};

constexpr char kResendPassKey[] = "TelemetryModule ResendCollectorsData publish";

// Answers of the cloud's side, or none at all, that the next record would meet as well.
bool CloudRefuses(int64_t httpCode) {
    return httpCode == 0 || httpCode == 401 || httpCode == 403 || httpCode == 408 || httpCode == 429 ||
           httpCode >= 500;
}

// A pass that fails repeats with every reconnect while the cloud refuses: said as it starts, once an
// interval with its count, and once at its end.
void SayResendPass(const ResendPass& pass) {
    if (pass.failed == 0) {
        if (pass.sent > 0)
            SayFailureEnded(kResendPassKey, "ResendCollectorsData publishes the resend records again");
        return;
    }
    const size_t left = pass.cut ? pass.records - pass.sent : pass.failed;
    SayFailure(kResendPassKey, logging::error,
               "ResendCollectorsData could not publish " + std::to_string(pass.failed) + " of " +
                   std::to_string(pass.records) + " resend records (" + pass.last + "); " +
                   std::to_string(left) + " stay for the next pass");
}

// The records of the folder, oldest first: one listing, whatever their number.
std::vector<fs::path> ResendFiles(const fs::path& folder) {
    std::vector<std::pair<fs::file_time_type, fs::path>> files;
    for (const auto& entry : fs::directory_iterator(folder)) {
        std::error_code ec;
        if (!fs::is_regular_file(entry.status(ec))) continue;
        // A record still being written has a staging name of its own.
        if (entry.path().filename().string().starts_with(kStagingPrefix)) {
            RemoveStaleStaging(entry.path());
            continue;
        }
        files.emplace_back(entry.last_write_time(ec), entry.path());
    }
    // Oldest first; records of one moment in name order (names sort in the order of writing).
    std::sort(files.begin(), files.end());
    std::vector<fs::path> paths;
    paths.reserve(files.size());
    for (auto& [time, path] : files) paths.push_back(std::move(path));
    return paths;
}

// The publishes of a walk side by side: the cloud's round trip is paid once a window, not once a
// record. The window opens one publish at a time and widens with each publish the cloud takes, so a
// cloud that refuses meets one publish, not a window of them. The records leave the disk in their
// order, in groups, once their publish and those of every record before them are settled: a kill
// meanwhile sends them again, never loses one. A refusal of the cloud's leaves that record and every
// one after it, sent or not, for the next walk.
class ResendWindow {
  public:
    ResendWindow(ConnectivityModule& connectivity, bool byHttp, ResendPass& pass, shared::error::Error& result)
        : connectivity_(connectivity), byHttp_(byHttp), pass_(pass), result_(result) {}
    ~ResendWindow() {
        // An exception on the way: what is in flight ends before its record is looked at again.
        for (auto& flight : flights_) {
            if (flight->done.valid()) flight->done.wait();
        }
    }
    ResendWindow(const ResendWindow&) = delete;
    ResendWindow& operator=(const ResendWindow&) = delete;

    bool Cut() const { return pass_.cut; }

    void Send(const fs::path& path, std::string gun, std::string payload) {
        auto flight = std::make_unique<Flight>();
        flight->path = path;
        // A large record goes to S3 on this thread, after what is in flight.
        const bool large =
            static_cast<double>(payload.size() + 1) / 1024 > connectivity_.switchS3UploadMaxMessageSize;
        if (large || width_ == 1 || !Pool()) {
            while (!flights_.empty()) Settle();
            Publish(*flight, gun, payload);
            flights_.push_back(std::move(flight));
            Settle();
            return;
        }
        Flight* raw = flight.get();
        raw->done = pool_->push(
            [this, raw, gun = std::move(gun), payload = std::move(payload)](int) { Publish(*raw, gun, payload); });
        flights_.push_back(std::move(flight));
        while (flights_.size() >= width_) Settle();
    }

    // Settles what is in flight and removes what was sent.
    void Finish() {
        while (!flights_.empty()) Settle();
        RemoveSent();
    }

  private:
    struct Flight {
        fs::path path;
        std::future<void> done;
        shared::iot::IoTResult published;
        std::exception_ptr thrown;
    };

    void Publish(Flight& flight, const std::string& gun, const std::string& payload) {
        try {
            flight.published = PublishRecord(connectivity_, byHttp_, gun, payload);
        } catch (...) {
            flight.thrown = std::current_exception();
        }
    }

    bool Pool() {
        if (pool_) return true;
        if (poolFailed_) return false;
        try {
            pool_ = std::make_unique<thread_pool>(static_cast<int>(kResendWindow));
            return true;
        } catch (const std::exception& e) {
            // One publish at a time: slower, nothing lost.
            poolFailed_ = true;
            LOG_WARNING << "ResendCollectorsData publishes one record at a time: no thread for the publishes "
                           "side by side ("
                        << e.what() << ")";
            return false;
        }
    }

    // The oldest publish in flight: its outcome, in the records' order.
    void Settle() {
        std::unique_ptr<Flight> flight = std::move(flights_.front());
        flights_.pop_front();
        if (flight->done.valid()) flight->done.wait();
        if (pass_.cut) return;  // after a refusal of the cloud's: kept, sent or not
        if (flight->thrown) {
            // The record waits for the next walk; the walk goes on.
            width_ = 1;
            const shared::error::Error failure = error::ErrorFromException(flight->thrown, "");
            LOG_ERROR << "ResendCollectorsData failed with exception " << error::ErrorToString(failure) << " on "
                      << flight->path.string();
            if (!result_) result_ = failure;
            return;
        }
        const shared::iot::IoTResult& published = flight->published;
        const bool failed = byHttp_ ? ((published.httpCode != 0 && published.httpCode != 200) ||
                                       published.iotCode != 0 || published.error)
                                    : (published.iotCode != 0 || published.error);
        if (!failed) {
            ++pass_.sent;
            sent_.push_back(std::move(flight->path));
            if (sent_.size() >= kResendRemoveGroup) RemoveSent();
            width_ = std::min(width_ * 2, kResendWindow);
            return;
        }
        width_ = 1;
        const std::string text = published.error ? error::ErrorToString(published.error) : std::string();
        ++pass_.failed;
        pass_.last = "HttpCode: " + std::to_string(published.httpCode) +
                     " IoTCode: " + std::to_string(published.iotCode) + " Error: " + text;
        // A cloud that refuses or cannot be reached refuses the records after this one too: they
        // stay for the next pass. A refusal of this record alone does not hold the rest.
        pass_.cut = CloudRefuses(published.httpCode);
        if (!(result_ && result_.code() == static_cast<int32_t>(CollectorErrorEnum::NoRemoteConsentRefetch) &&
              result_.type() == kCollectorErrorType)) {
            result_ = MakeCollectorError(
                CollectorErrorEnum::PublishFailed,
                json{{"http_code", published.httpCode}, {"iot_code", published.iotCode}, {"error", text}}.dump());
        }
    }

    void RemoveSent() {
        for (const auto& path : sent_) {
            std::error_code ec;
            if (!fs::remove(path, ec) || ec) {
                LOG_WARNING << "Failed to remove the sent resend file " << path.string() << " " << ec.message();
            }
        }
        sent_.clear();
    }

    ConnectivityModule& connectivity_;
    const bool byHttp_;
    ResendPass& pass_;
    shared::error::Error& result_;
    size_t width_ = 1;
    std::deque<std::unique_ptr<Flight>> flights_;
    std::vector<fs::path> sent_;
    bool poolFailed_ = false;
    // Last: its threads end before what their publishes write into.
    std::unique_ptr<thread_pool> pool_;
};

bool IsFullForm(const json& record) {
    return record.contains("time") && record.contains("last_data_valve") && record.contains("event_type");
}

}  // namespace

ResendWalk::Decision ResendWalk::Decide(const std::string& path, const json& record, std::vector<char>& filtered) {
    Decision decision;
    const std::string collector = record.at("collector").get<std::string>();
    const std::string version = record.at("ver").get<std::string>();
    const std::string gun = record.at("gun").get<std::string>();
    const std::string cdm = record.at("data").dump();
    filtered.assign(cdm.size() + 1, '\0');
    const bool full = IsFullForm(record);

    if (full) {
        const int64_t lastDataValve = Utils::ToTimePoint(record.at("last_data_valve").get<std::string>(),
                                                         kResendTimeFormat, kResendTimeSeparator);
        if (connectivity_->GetDataValveClientInitTime() <= lastDataValve && record.value("reason", "") == "cdm") {
            LOG_INFO << "ResendCollectorsData Skipping CDM Tree for collector " << collector << " ver " << version
                     << " as the DataValve was not updated.";
            decision.skip = true;
            return decision;
        }
    }
    LOG_DEBUG << "ResendCollectorsData Filtering CDM Trees for collector " << collector << " ver " << version;
    LOG_DEBUG << gun << " " << cdm;

    const Error failure = connectivity_->FilterCDMTrees(cdm, gun, filtered.data(), filtered.size());
    if (!failure) return decision;

    const bool consent = failure.type() == kConsentErrorType;
    const std::string text = error::ErrorToString(failure);
    const std::string m1 = "ResendCollectorsData FilterCDMTrees failed on collector " + collector + " ver " +
                           version + " resend json " + path + " with error : " + text;
    const std::string j = json{{"error", text}}.dump();
    decision.skip = true;
    if (!full) {
        if (consent) {
            decision.remove = true;
        } else {
            LOG_WARNING << m1;
        }
        return decision;
    }
    if (!consent) {
        LOG_WARNING << m1;
        decision.error = MakeCollectorError(CollectorErrorEnum::NoRemoteConsentRefetch, m1);
        return decision;
    }
    if (record.at("event_type").get<int64_t>() == 210) {
        LOG_INFO << "ResendCollectorsData keeping data for PostCorvaneGrantEvent, for collector" << collector
                 << " ver " << version;
        decision.error = MakeCollectorError(CollectorErrorEnum::NoRemoteConsentRefetch, j);
        return decision;
    }
    const int64_t saved =
        Utils::ToTimePoint(record.at("time").get<std::string>(), kResendTimeFormat, kResendTimeSeparator);
    if (platform::NowTicks() - saved <= kConsentWindowTicks) {
        LOG_WARNING << "ResendCollectorsData FilterCDMTrees failed with no consent on collector " << collector
                    << " ver " << version << " resend json " << path << " with error : " << text;
        decision.error = MakeCollectorError(CollectorErrorEnum::NoRemoteConsentRefetch, j);
        return decision;
    }
    LOG_INFO << "ResendCollectorsData removing resend file after 24 hours of no consent, for collector" << collector
             << " ver " << version;
    decision.remove = true;
    return decision;
}

ResendWalk::Error ResendWalk::Walk(const std::function<bool()>& halted) {
    LOG_INFO << "TelemetryModule ResendCollectorsData starting...";
    Error result;
    if (!connectivity_ || !connectivity_->IsCredentialsReady()) {
        LOG_INFO << "TelemetryModule ResendCollectorsData No valid enrollment.";
        return MakeCollectorError(CollectorErrorEnum::NoValidEnrollment,
                                  "TelemetryModule ResendCollectorsData No valid enrollment.");
    }
    ResendPass pass;
    try {
        const fs::path folder = ResendFolder();
        if (!fs::exists(folder)) {
            LOG_INFO << "TelemetryModule ResendCollectorsData nothing to resend, exitintg...";
            return result;
        }
        if (!cryptography_) {
            LOG_ERROR << "TelemetryModule ResendCollectorsData has no cryptography to read the records";
            return result;
        }
        const std::vector<fs::path> files = ResendFiles(folder);
        pass.records = files.size();
        ResendWindow window(*connectivity_, byHttp_, pass, result);
        for (const auto& path : files) {
            if (window.Cut()) break;
            if (halted && halted()) {
                LOG_INFO << "ResendCollectorsData halted; the records left stay for the next walk";
                break;
            }
            // Each record on its own: a damaged one, or one that cannot be removed, never ends the
            // walk for the records after it.
            try {
                std::optional<Envelope> envelope = Prepare(path);
                if (envelope) window.Send(path, std::move(envelope->gun), std::move(envelope->payload));
            } catch (...) {
                const Error failure = error::ErrorFromException(std::current_exception(), "");
                LOG_ERROR << "ResendCollectorsData failed with exception " << error::ErrorToString(failure)
                          << " on " << path.string();
                if (!result) result = failure;
            }
        }
        window.Finish();
    } catch (...) {
        const Error failure = error::ErrorFromException(std::current_exception(), "");
        LOG_ERROR << "ResendCollectorsData failed with exception " << error::ErrorToString(failure);
        if (!result) result = failure;
    }
    cut = pass.cut;
    SayResendPass(pass);
    LOG_INFO << "TelemetryModule ResendCollectorsData exiting";
    return result;
}

std::optional<ResendWalk::Envelope> ResendWalk::Prepare(const fs::path& path) {
    const std::optional<json> record = LoadResendRecord(path, *cryptography_);
    if (!record) return std::nullopt;
    std::vector<char> filtered;
    Decision decision;
    try {
        decision = Decide(path.string(), *record, filtered);
    } catch (const std::exception& e) {
        // Keys and times were checked on loading; what is left here is unusable.
        std::error_code ec;
        fs::remove(path, ec);
        LOG_WARNING << "Corrupted file removed " << path.string() << " (" << e.what() << ")";
        return std::nullopt;
    }
    if (decision.remove) fs::remove(path);
    if (decision.skip) return std::nullopt;

    LOG_DEBUG << "ResendCollectorsData cdm Formating Data for Publishing...";
    Envelope envelope;
    envelope.gun = record->at("gun").get<std::string>();
    std::vector<char> text;
    try {
        connectivity_->FormatForPublishing(envelope.gun, std::string(filtered.data()), text);
        if (text.empty() || text.front() == '\0') throw std::runtime_error("empty envelope");
    } catch (const std::exception& e) {
        // Nothing about this record changes between walks: it could never be sent.
        std::error_code ec;
        fs::remove(path, ec);
        LOG_WARNING << "Corrupted file removed " << path.string() << " (no envelope: " << e.what() << ")";
        return std::nullopt;
    }
    envelope.payload = text.data();
    return envelope;
}

}  // namespace zelko::plenar::agent
