/*
 * Builds crash-report lines in the fixed buffer declared in the header. Begin writes the
 * local-time stamp, severity, thread id and component, Append and AppendNumber add text, and End
 * closes the line with CR LF. A line is committed to size_ only when every piece of it fit, so
 * Text and Write see whole lines only. Write hands those bytes to the crash log in one call.
 */
#include "foundation/crash_lines.h"

#include "platform/crash_log.h"

namespace zelko::plenar::agent {

namespace {

// Days since 1970-01-01 to year, month and day (proleptic Gregorian).
void CivilFromDays(int64_t days, int64_t& year, unsigned& month, unsigned& day) {
    days += 719468;
    // The era division is adjusted for negative counts so it rounds down rather than toward zero.
    // The whole conversion is integer arithmetic with no library calls.
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto doe = static_cast<unsigned>(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = doy - (153 * mp + 2) / 5 + 1;
    month = mp < 10 ? mp + 3 : mp - 9;
    year = static_cast<int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
}

}  // namespace

void CrashLines::Line(std::string_view text) {
    Begin();
    Append(text);
    End();
}

void CrashLines::Line(std::string_view text, uint64_t number, bool hex) {
    Begin();
    Append(text);
    if (hex) Append("0x");
    AppendNumber(number, hex ? 16 : 10);
    End();
}

// Returns false, writing nothing, when no whole line has been built.
bool CrashLines::Write() const { return size_ > 0 && platform::WriteCrashLog(buffer_, size_); }

void CrashLines::Begin() {
    // A new line starts at the end of the last committed one, which discards any partial line left
    // by an overflow.
    building_ = size_;
    overflow_ = false;
    const platform::CrashLogTime now = platform::CrashLogNow();
    int64_t days = now.local_seconds / 86400;
    int64_t seconds = now.local_seconds % 86400;
    // Division truncates toward zero, so a time before the epoch gives negative seconds. For
    // example, -1 becomes day -1 at second 86399, which prints as 23:59:59.
    if (seconds < 0) {
        seconds += 86400;
        --days;
    }
    int64_t year = 0;
    unsigned month = 0;
    unsigned day = 0;
    CivilFromDays(days, year, month, day);
    // A negative year prints as 0000.
    AppendNumber(static_cast<uint64_t>(year < 0 ? 0 : year), 10, 4);
    Append("-");
    AppendNumber(month, 10, 2);
    Append("-");
    AppendNumber(day, 10, 2);
    Append(" ");
    AppendNumber(static_cast<uint64_t>(seconds / 3600), 10, 2);
    Append(":");
    AppendNumber(static_cast<uint64_t>(seconds / 60 % 60), 10, 2);
    Append(":");
    AppendNumber(static_cast<uint64_t>(seconds % 60), 10, 2);
    Append(".");
    AppendNumber(now.millis, 10, 3);
    Append(" ERROR [");
    AppendNumber(platform::CrashLogThreadId(), 10);
    Append("] [");
    Append(component_);
    Append("] ");
}

void CrashLines::Append(std::string_view text) {
    // A piece that does not fit is dropped whole and marks the line, so End will not commit it.
    if (text.size() > sizeof(buffer_) - building_) {
        overflow_ = true;
        return;
    }
    for (char c : text) buffer_[building_++] = c;
}

void CrashLines::AppendNumber(uint64_t number, unsigned base, int width) {
    char digits[24];
    int count = 0;
    do {
        // Digits come out lowest first and are reversed below. With width 2 the value 7 gives 07,
        // and the largest 64-bit value needs 20 digits.
        digits[count++] = "0123456789abcdef"[number % base];
        number /= base;
    } while (number != 0);
    while (count < width) digits[count++] = '0';
    char text[24];
    for (int i = 0; i < count; ++i) text[i] = digits[count - 1 - i];
    Append({text, static_cast<size_t>(count)});
}

void CrashLines::End() {
    Append("\r\n");
    if (!overflow_) size_ = building_;
}

}  // namespace zelko::plenar::agent
