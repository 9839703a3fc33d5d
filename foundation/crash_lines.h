#pragma once

// The lines of a crash report, laid out as the log's lines are (its stamp, severity, thread and
// component, CR LF) in a buffer of fixed size and written with one write to the crash descriptor
// (platform/crash_log.h). Async-signal-safe: nothing allocates, locks or reads the time zone, so it
// can run in a fault's handler whatever the faulting thread held.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zelko::plenar::agent {

class CrashLines {
  public:
    explicit CrashLines(std::string_view component) : component_(component) {}

    // An error line; text then number (decimal, or "0x" and hex when asked), as the stream writes them.
    void Line(std::string_view text);
    void Line(std::string_view text, uint64_t number, bool hex = false);
    // What does not fit is cut at the last whole line.
    std::string_view Text() const { return {buffer_, size_}; }
    bool Write() const;

  private:
    void Begin();
    void Append(std::string_view text);
    void AppendNumber(uint64_t number, unsigned base, int width = 0);
    void End();

    std::string_view component_;
    char buffer_[4096];
    size_t size_ = 0;       // of whole lines
    size_t building_ = 0;   // end of the line being built
    bool overflow_ = false;
};

}  // namespace zelko::plenar::agent
