#pragma once

#include <cstdint>
#include <ctime>

namespace zelko::platform {

// Local calendar time of `seconds` since 1970 in the zone of the process (TZ, else the system
// zone), daylight saving applied. A changed TZ takes effect at once, a change of the system's zone
// within a second (its file is not looked at on every call). False when the time cannot be broken
// down.
bool LocalTime(int64_t seconds, std::tm& out);

// Standard (non-daylight) offset of the local zone from UTC in seconds, east positive.
int32_t LocalStandardOffsetSeconds();

}  // namespace zelko::platform
