/*
 * Converts the job status records kept in the cache to and from JSON; each FromJson reads the keys
 * its ToJson writes. Numeric counters go through CacheNumber, which throws std::runtime_error for
 * values that would not convert cleanly to their field type.
 */
#include "jobs/install_job_status.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace zelko::plenar::agent {

using nlohmann::json;

json UpdateLogEntry::ToJson() const {
    return {{"laststatusupdatetime", laststatusupdatetime},
            {"uploadedtime", uploadedtime},
            {"hash", hash},
            {"version", version},
            {"status", status},
            {"retryattempted", retryattempted},
            {"downloadedbytes", downloadedbytes}};
}

namespace {

// A whole number of the cache that T holds; 0 when missing. A negative count would wrap around into
// a huge resume point, and a float out of range converts to nothing defined: either marks the cache
// as damaged. A float that holds a whole number in range is taken.
template <class T>
T CacheNumber(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return T{0};
    if (it->is_number_integer() && !it->is_number_unsigned() && it->get<int64_t>() < 0 &&
        !std::numeric_limits<T>::is_signed) {
        throw std::runtime_error(std::string("Cache.json: \"") + key + "\" is negative");
    }
    if (it->is_number_float()) {
        const double value = it->get<double>();
        // Example for uint64_t: its max converts to 2^64 as a double, so the test against max
        // alone would pass 2^64, and the test against 2^digits excludes it. A NaN fails every
        // comparison and is rejected too.
        if (!(value >= static_cast<double>(std::numeric_limits<T>::min()) &&
              value <= static_cast<double>(std::numeric_limits<T>::max()) &&
              value < std::ldexp(1.0, std::numeric_limits<T>::digits)) ||
            value != std::trunc(value)) {
            throw std::runtime_error(std::string("Cache.json: \"") + key + "\" is not a whole number in range");
        }
        return static_cast<T>(value);
    }
    // A string value throws a json type error here.
    return it->get<T>();
}

}  // namespace

json PendingStatus::ToJson() const {
    return {{"code", code},
            {"version", version},
            {"message", message},
            {"timestamp", timestamp},
            {"deletejob", deleteJob}};
}

// code and message are required and throw from at() when missing. version and timestamp default to
// empty, and deletejob to false.
PendingStatus PendingStatus::FromJson(const json& object) {
    PendingStatus status;
    status.code = object.at("code").get<std::string>();
    status.version = object.value("version", std::string());
    status.message = object.at("message").get<std::string>();
    status.timestamp = object.value("timestamp", std::string());
    status.deleteJob = object.value("deletejob", false);
    return status;
}

// Text fields default to empty; a value of another type throws from value().
UpdateLogEntry UpdateLogEntry::FromJson(const json& object) {
    UpdateLogEntry entry;
    entry.laststatusupdatetime = object.value("laststatusupdatetime", std::string());
    entry.uploadedtime = object.value("uploadedtime", std::string());
    entry.hash = object.value("hash", std::string());
    entry.version = object.value("version", std::string());
    entry.status = CacheNumber<int32_t>(object, "status");
    entry.retryattempted = CacheNumber<uint32_t>(object, "retryattempted");
    entry.downloadedbytes = CacheNumber<uint64_t>(object, "downloadedbytes");
    return entry;
}

}  // namespace zelko::plenar::agent
