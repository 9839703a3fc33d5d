#include "platform/time_zone.h"

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

namespace zelko::platform {

namespace {
// tzset rewrites the libc zone globals; one caller at a time.
std::mutex g_zone_mutex;
std::optional<std::string> g_zone_read;  // the TZ the zone was last read for ("" when unset)
std::chrono::steady_clock::time_point g_zone_read_at;
constexpr std::chrono::seconds kSystemZoneLook{1};

// localtime_r alone does not notice a changed zone, and tzset looks at the system's zone file each
// time: read again when TZ changed, and else once a second for a change of the system's zone.
void ReadZoneIfDue() {
    const char* tz = std::getenv("TZ");
    const std::string zone = tz != nullptr ? std::string(tz) + '\1' : std::string();
    const auto now = std::chrono::steady_clock::now();
    if (g_zone_read == zone && now - g_zone_read_at < kSystemZoneLook) return;
    ::tzset();
    g_zone_read = zone;
    g_zone_read_at = now;
}
}  // namespace

bool LocalTime(int64_t seconds, std::tm& out) {
    std::lock_guard lock(g_zone_mutex);
    ReadZoneIfDue();
    const time_t value = static_cast<time_t>(seconds);
    return ::localtime_r(&value, &out) != nullptr;
}

int32_t LocalStandardOffsetSeconds() {
    std::lock_guard lock(g_zone_mutex);
    ReadZoneIfDue();
    // `timezone` holds the standard offset in seconds west of UTC.
    return static_cast<int32_t>(-::timezone);
}

}  // namespace zelko::platform
