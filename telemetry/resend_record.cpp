/*
 * Keeps telemetry that could not be sent as encrypted JSON records in one resend folder, and reads
 * them back for the resend pass. MakeResendRecord builds a record and Collector::SaveForResend
 * writes it under a millisecond-stamped name, made unique through a process-wide clash book.
 * LoadResendRecord deletes any file that fails to load or fails the shape check. Saves check the
 * folder's byte count against its cap before writing. Repeated save failures are reported under
 * one key per folder, which the next successful save, or the write probe's callback, ends.
 */
#include "telemetry/resend_record.h"

#include <cstdio>
#include <ctime>
#include <iomanip>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "foundation/error_conversion.h"
#include "foundation/logging.h"
#include "foundation/repeated_failures.h"
#include "foundation/utils.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/time_zone.h"
#include "telemetry/collector.h"
#include "telemetry/stored_bytes.h"
#include "telemetry/sync_group.h"
#include "telemetry/write_probes.h"

namespace zelko::plenar::agent {

namespace fs = std::filesystem;

namespace {

// std::quoted wraps the path in double quotes and escapes any quote or backslash inside it, so a
// path with spaces stays readable as one token in the log.
std::string Quoted(const fs::path& path) {
    std::ostringstream out;
    out << std::quoted(path.string());
    return out.str();
}

}  // namespace

fs::path ResendFolder() { return platform::ProgramDataFolder() / "Zelko" / "Zelko Plenar Agent" / "Resend"; }

// For 12:30:05.042 local time, clash 0 gives resend_YYYY-MM-DD_12-30-05-042.rsnd and clash 2 gives
// resend_YYYY-MM-DD_12-30-05-042_2.rsnd; the zero-padded fields keep name order equal to time
// order within one day.
std::string ResendFileName(int64_t ticks, int clash) {
    const int64_t seconds = ticks / platform::kTicksPerSecond;
    const int milliseconds = static_cast<int>((ticks / platform::kTicksPerMillisecond) % 1000);
    std::tm local{};
    platform::LocalTime(seconds, local);
    char stamp[64];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &local);
    char millis[8];
    std::snprintf(millis, sizeof millis, "%03d", milliseconds);
    std::string name = std::string("resend_") + stamp + "-" + millis;
    if (clash > 0) name += "_" + std::to_string(clash);
    return name + ".rsnd";
}

// Both times are written in kResendTimeFormat with kResendTimeSeparator, the same pair Defect
// parses back, so a record made here always passes that check.
nlohmann::json MakeResendRecord(const std::string& reason, const std::string& collector,
                                const std::string& ver, const std::string& gun, const nlohmann::json& data,
                                int64_t lastDataValve, int64_t now, uint32_t eventType) {
    return {
        {"version", "1"},
        {"reason", reason},
        {"collector", collector},
        {"ver", ver},
        {"gun", gun},
        {"data", data},
        {"last_data_valve", Utils::FormatTimePoint(lastDataValve, kResendTimeFormat, kResendTimeSeparator)},
        {"time", Utils::FormatTimePoint(now, kResendTimeFormat, kResendTimeSeparator)},
        {"event_type", eventType},
    };
}

namespace {

// Why the record cannot serve the resend pass; empty when it can.
std::string Defect(const nlohmann::json& record) {
    if (!record.is_object()) return "not an object";
    for (const char* key : {"collector", "ver", "gun"}) {
        auto member = record.find(key);
        if (member == record.end() || !member->is_string()) return std::string("no text '") + key + "'";
    }
    if (!record.contains("data")) return "no 'data'";
    // The three keys together mark the full form; a record missing any of them is checked only for
    // collector, ver, gun and data, and its reason, type and times go unchecked.
    if (record.contains("time") && record.contains("last_data_valve") && record.contains("event_type")) {
        if (!record.contains("reason")) return "no 'reason'";
        if (!record["event_type"].is_number()) return "'event_type' is not a number";
        for (const char* key : {"time", "last_data_valve"}) {
            const auto& value = record[key];
            if (!value.is_string()) return std::string("'") + key + "' is not a text";
            try {
                // Only whether the text parses is tested; the parsed value is dropped.
                Utils::ToTimePoint(value.get<std::string>(), kResendTimeFormat, kResendTimeSeparator);
            } catch (const std::exception&) {
                return std::string("'") + key + "' is not a time";
            }
        }
    }
    return "";
}

}  // namespace

// A thrown load error and a failed shape check end alike: the file is deleted and nullopt
// returned, so a bad record is reported once and never read again.
std::optional<nlohmann::json> LoadResendRecord(const fs::path& path, const crypto::Cryptography& crypto) {
    std::string defect;
    nlohmann::json record;
    try {
        record = Utils::LoadEncryptedJsonFile(path, crypto);
        defect = Defect(record);
    } catch (const std::exception& e) {
        defect = e.what();
    }
    if (defect.empty()) return record;
    fs::remove(path);
    LOG_WARNING << "Corrupted file removed " << path.string() << " (" << defect << ")";
    return std::nullopt;
}

namespace {
// The key depends only on the folder, so every failing save into one folder belongs to the same
// failure run that a later success ends.
std::string ResendSaveKey(const fs::path& folder) { return "SaveForResend " + folder.string(); }
std::string ResendSavedAgain(const fs::path& folder) {
    return "Collector SaveJsonFile saves data for resend again in " + Quoted(folder);
}
}  // namespace

namespace {
// Never destroyed: a save on a thread that outlives main still finds it.
ClashBook& ResendClashes() {
    static auto* book = new ClashBook;
    return *book;
}
}  // namespace

bool Collector::SaveForResend(const nlohmann::json& record, const std::string& name,
                              const std::string& version,
                              const std::shared_ptr<crypto::Cryptography>& cryptography,
                              const std::shared_ptr<SyncGroup>& group) {
    // Read once, so the name's stamp and the millisecond given to the clash book always agree.
    const int64_t ticks = platform::NowTicks();
    const fs::path folder = ResendFolder();
    fs::path path = folder / ResendFileName(ticks);
    try {
        if (!fs::exists(folder)) fs::create_directories(folder);
        // A full folder is refused before any encryption, with a warning every time rather than
        // through the repeated-failure key.
        if (ResendStoredBytes().Above(folder, kResendFolderCap)) {
            LOG_WARNING << "Collector SaveJsonFile failed with storage overflow for plugin " << name
                        << " version " << version << " saving the file " << Quoted(path);
            return false;
        }
        // Thrown rather than returned so the missing key is reported and probed like any other
        // save failure.
        if (!cryptography) throw std::invalid_argument("no cryptography for the resend record");
        const std::string bytes = Utils::EncryptedJsonBytes(record, *cryptography);
        // Written once, whole, under a name that no other record holds: a second save in the same
        // millisecond takes the next suffix instead of replacing the first.
        RecordWrite written = RecordWrite::NameTaken;
        int why = 0;
        {
            ClashBook& clashes = ResendClashes();
            const int64_t milliseconds = ticks / platform::kTicksPerMillisecond;
            std::lock_guard saving(clashes.Saving());
            // The lock spans choosing and creating, so two threads never pick the same suffix. If
            // clash 0 and 1 are taken, the third try writes suffix _2 and the book records 2.
            // errno is copied right after a failed write, before later calls can change it.
            for (int clash = clashes.Next(folder, milliseconds);; ++clash) {
                path = folder / ResendFileName(ticks, clash);
                written = CreateRecordFile(path, bytes);
                if (written == RecordWrite::Failed) {
                    why = errno;
                    break;
                }
                if (written != RecordWrite::NameTaken) {
                    clashes.Used(folder, milliseconds, clash);
                    break;
                }
            }
        }
        if (written == RecordWrite::Failed) {
            // Carries the saved errno into the catch below, so the report names the operating
            // system's error.
            throw std::system_error(why, std::generic_category(), "Can not write " + path.string());
        }
        // Durable with its group; without one (or once the stop closed it), now. Written whole, it is
        // kept whatever the sync comes to (a failure is said as the group's is).
        if (written == RecordWrite::Written && (!group || !group->Add(path))) SyncKeptFiles({path});
        // Bytes are counted only after the file exists, keeping the total used by the cap check in
        // line with what is on disk.
        ResendStoredBytes().Add(folder, bytes.size());
        // A success ends any failure run open for this folder.
        SayFailureEnded(ResendSaveKey(folder), ResendSavedAgain(folder));
        LOG_INFO << "Collector's data saved for resend for plugin " << name << " version " << version
                 << " the file " << path.string();
        return true;
    } catch (...) {
        // Every run fails alike while the disk is full: said as it starts, once an interval and at its end.
        SayFailure(ResendSaveKey(folder), logging::warning,
                   "Collector SaveJsonFile failed with exception for plugin " + name + " version " + version +
                       " saving the file " + Quoted(path) + " " +
                       error::ErrorToString(error::ErrorFromException(std::current_exception(), "")));
        // The probe's callback ends the same failure key that a successful save would.
        WantWriteProbe(folder, "resend",
                       [folder] { SayFailureEnded(ResendSaveKey(folder), ResendSavedAgain(folder)); });
        return false;
    }
}

}  // namespace zelko::plenar::agent
