/*
 * Carries one log event to its appenders: the constructor stamps severity, wall-clock time and the
 * calling thread, and the streaming operators append the message to an ostringstream. Narrow texts
 * go in as they are, while UTF-16 and wide texts pass through the ToUtf8 helpers, which encode
 * each code point with AppendUtf8. Appenders receive the finished record as a const Record&
 * through IAppender::write.
 */
#pragma once

// A log record (its severity, moment, thread, place and message) and IAppender, which takes
// records. Messages are UTF-8; wide texts are converted as they are streamed in.

#include <chrono>
#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>

#include "platform/paths.h"

namespace zelko::logging {

// Smaller values are more severe: a Logger passes a record whose severity is at or below its
// maximum, so a maximum of warning passes fatal, error and warning.
enum Severity : int32_t { none = 0, fatal = 1, error = 2, warning = 3, info = 4, debug = 5, verbose = 6 };

inline const char* SeverityToString(int32_t severity) {
    switch (severity) {
        case fatal:
            return "FATAL";
        case error:
            return "ERROR";
        case warning:
            return "WARN";
        case info:
            return "INFO";
        case debug:
            return "DEBUG";
        case verbose:
            return "VERB";
        default:
            // Any value outside fatal to verbose, none included, prints as "NONE".
            return "NONE";
    }
}

namespace detail {

inline void AppendUtf8(std::string& out, char32_t code) {
    // Code points beyond U+10FFFF and lone surrogates, which UTF-8 cannot carry, become U+FFFD.
    if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) code = 0xFFFD;
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// UTF-16 (system texts) to UTF-8; unpaired surrogates become U+FFFD.
inline std::string ToUtf8(std::u16string_view text) {
    std::string out;
    // Each UTF-16 unit yields at least one byte, so this is a lower bound on the output size.
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t code = text[i];
        // A high surrogate joins only when the next unit is a low one, e.g. D83D DE00 gives
        // 0x10000 + (0x3D << 10) + 0x200 = U+1F600. Any other surrogate reaches AppendUtf8 alone
        // and is replaced.
        if (code >= 0xD800 && code <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            code = 0x10000 + ((code - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        }
        AppendUtf8(out, code);
    }
    return out;
}

// wchar_t is UTF-32 here.
inline std::string ToUtf8(std::wstring_view text) {
    std::string out;
    out.reserve(text.size());
    // A negative wchar_t casts to a value above U+10FFFF and so becomes U+FFFD.
    for (wchar_t c : text) AppendUtf8(out, static_cast<char32_t>(c));
    return out;
}

}  // namespace detail

struct RecordTime {
    int64_t time = 0;      // seconds since 1970
    uint16_t millitm = 0;  // milliseconds
};

class Record {
  public:
    // Time and thread are taken here, when the record is made, not when an appender writes it.
    // Only the func pointer is kept, so its text must outlive the record.
    Record(Severity severity, const char* func, size_t line, const void* object)
        : severity_(severity), tid_(platform::CurrentThreadId()), object_(object), func_(func), line_(line) {
        auto now = std::chrono::system_clock::now().time_since_epoch();
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
        // For example, 5123 ms since the epoch gives time 5 and millitm 123.
        time_.time = ms / 1000;
        time_.millitm = static_cast<uint16_t>(ms % 1000);
    }

    // Gives a Record& even from a temporary, which a Record& parameter could not bind to
    // otherwise.
    Record& ref() { return *this; }

    template <typename T>
    Record& operator<<(const T& value) {
        stream_ << value;
        return *this;
    }
    // Messages are UTF-8; wide texts are converted.
    Record& operator<<(std::u16string_view text) { return *this << detail::ToUtf8(text); }
    Record& operator<<(const std::u16string& text) { return *this << detail::ToUtf8(text); }
    Record& operator<<(const std::wstring& text) { return *this << detail::ToUtf8(text); }
    Record& operator<<(const char16_t* text) {
        // A null pointer prints "(null)" instead of being read, and both branches then go through
        // the UTF-8 conversion.
        return *this << (text ? std::u16string_view(text) : u"(null)");
    }
    Record& operator<<(std::wstring_view text) { return *this << detail::ToUtf8(text); }
    Record& operator<<(const wchar_t* text) { return *this << (text ? std::wstring_view(text) : L"(null)"); }
    Record& operator<<(const char* text) {
        stream_ << (text ? text : "(null)");
        return *this;
    }
    // Manipulators such as std::endl are function templates whose type a const T& parameter can't
    // deduce, so these overloads fix that type.
    Record& operator<<(std::ostream& (*manipulator)(std::ostream&)) {
        stream_ << manipulator;
        return *this;
    }
    Record& operator<<(std::ios_base& (*manipulator)(std::ios_base&)) {
        stream_ << manipulator;
        return *this;
    }

    const RecordTime& getTime() const { return time_; }
    Severity getSeverity() const { return severity_; }
    uint32_t getTid() const { return tid_; }
    // The component name (NUL-terminated UTF-8 text) of records forwarded from a plug-in, else null.
    const void* getObject() const { return object_; }
    const char* getFunc() const { return func_; }
    size_t getLine() const { return line_; }
    // Returns a copy of the text streamed so far.
    std::string getMessage() const { return stream_.str(); }

    void setObject(const void* object) { object_ = object; }

  private:
    RecordTime time_;
    Severity severity_;
    uint32_t tid_;
    const void* object_;
    const char* func_;
    size_t line_;
    std::ostringstream stream_;
};

class IAppender {
  public:
    virtual ~IAppender() = default;
    virtual void write(const Record& record) = 0;
};

}  // namespace zelko::logging
