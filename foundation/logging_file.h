#pragma once

// The log file: lines formatted by a Formatter, turned into the file's bytes by a Converter, and
// rolled over to older files together with the other writers of the same log.

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "foundation/logging_record.h"
#include "platform/crash_log.h"
#include "platform/event_log.h"
#include "platform/file_lock.h"
#include "platform/file_replace.h"
#include "platform/opened_file.h"
#include "platform/shared_counter.h"

namespace zelko::logging {

// Converters of a formatted line into the bytes of the file. Messages are UTF-8 already, so
// UTF-8 conversion only adds the byte-order mark to a new file's header.
struct UTF8Converter {
    static std::string header(const std::string& text) { return "\xEF\xBB\xBF" + text; }
    static const std::string& convert(const std::string& text) { return text; }
};

// Line ends of the system's files (CR LF), whatever the build host uses.
template <class NextConverter = UTF8Converter>
struct NativeEOLConverter {
    static std::string header(const std::string& text) { return NextConverter::header(ToCrLf(text)); }
    static std::string convert(const std::string& text) { return NextConverter::convert(ToCrLf(text)); }

    static std::string ToCrLf(const std::string& text) {
        std::string out;
        out.reserve(text.size() + 2);
        for (char c : text) {
            // A CR LF already there stays one line end.
            if (c == '\n' && (out.empty() || out.back() != '\r')) out += '\r';
            out += c;
        }
        return out;
    }
};

// A log file that rolls over to ".1" and ".2" (before the extension) once it has grown past
// max_file_size. The file opens at the first record, which is written without a size check;
// a file that is empty when opened first gets the converter's header. One lock per appender
// serialises formatting, writing and rolling. Records that cannot be written are dropped whole.
template <class Formatter, class Converter = NativeEOLConverter<UTF8Converter>>
class RollingFileAppender : public IAppender {
  public:
    static constexpr size_t kDefaultMaxFileSize = 10485760;
    static constexpr int kDefaultMaxFiles = 3;
    static constexpr std::chrono::milliseconds kRollLockWait{500};
    static constexpr std::chrono::seconds kRollRetry{1};
    static constexpr std::chrono::seconds kNameCheckInterval{1};

    explicit RollingFileAppender(std::filesystem::path file, size_t max_file_size = kDefaultMaxFileSize,
                                 int max_files = kDefaultMaxFiles)
        : file_name_(std::move(file)), max_file_size_(max_file_size), max_files_(max_files) {}

    // The crash path writes to the file this appender has open, without it (platform/crash_log.h).
    void KeepCrashLog() {
        std::lock_guard lock(mutex_);
        crash_log_ = true;
        if (file_ != nullptr) platform::FollowWithCrashLog(file_);
    }

    ~RollingFileAppender() override {
        if (file_ != nullptr) std::fclose(file_);
    }

    RollingFileAppender(const RollingFileAppender&) = delete;
    RollingFileAppender& operator=(const RollingFileAppender&) = delete;

    void write(const Record& record) override {
        std::lock_guard lock(mutex_);
        if (file_ != nullptr && MaybeMoved() && !IsFileAtName()) {
            // Another writer rolled this file away (and may have dropped it as the oldest since): a
            // writer that writes little would put its lines where nobody looks, or nowhere.
            std::fclose(file_);
            file_ = nullptr;
        }
        if (file_ == nullptr) {
            OpenLogFile(false);
        } else if (max_files_ > 0 && file_size_ > max_file_size_) {
            RollLogFiles();
        }
        Write(Converter::convert(Formatter::format(record)));
    }

    // File name of the current file (0) or of an older one (1, 2, ...).
    std::filesystem::path BuildFileName(int number = 0) const {
        if (number == 0) return file_name_;
        auto name =
            file_name_.stem().string() + "." + std::to_string(number) + file_name_.extension().string();
        return file_name_.parent_path() / name;
    }

  private:
    // `locked`: the caller holds the lock beside the log.
    void OpenLogFile(bool locked) {
        file_ = std::fopen(file_name_.c_str(), "abe");  // close-on-exec: started programs never write here
        if (file_ == nullptr) {
            ReportFailure("cannot be opened", errno);
            return;
        }
        // Unbuffered: each line reaches the file in one call, and what a failed call wrote is known.
        std::setvbuf(file_, nullptr, _IONBF, 0);
        if (crash_log_) platform::FollowWithCrashLog(file_);
        CountRollsFromNow();
        const auto opened = platform::ReadFileIdentity(file_);
        file_size_ = opened ? static_cast<size_t>(opened->size) : 0;
        if (file_size_ != 0) return;
        // Another writer may be making this file at the same moment: one header between them.
        std::optional<platform::FileLock> lock;
        if (!locked) lock = platform::FileLock::Acquire(LockFileName(), kRollLockWait);
        const auto now = platform::ReadFileIdentity(file_);
        file_size_ = now ? static_cast<size_t>(now->size) : 0;
        if (file_size_ == 0) Write(Converter::header(Formatter::header()));
    }

    void RollLogFiles() {
        // Other writers of this log (the program run to install, say) roll it too: one at a time,
        // under a lock beside it, each looking again there whose file is at the name.
        const auto now = std::chrono::steady_clock::now();
        if (now < next_roll_try_) return;
        const auto lock = platform::FileLock::Acquire(LockFileName(), kRollLockWait);
        if (!lock) {
            // A writer that stalls while it rolls must not stall this one: go on in this file.
            next_roll_try_ = now + kRollRetry;
            return;
        }
        // The file at the name may be another writer's new one, to go on in rather than roll away.
        const auto own = platform::ReadFileIdentity(file_);
        const auto named = platform::ReadFileIdentity(file_name_);
        std::fclose(file_);
        file_ = nullptr;
        if (own && named && (own->device != named->device || own->inode != named->inode)) {
            OpenLogFile(true);
            return;
        }
        std::error_code ec;
        std::filesystem::remove(BuildFileName(max_files_ - 1), ec);
        // Never over a file: one put there by a writer that keeps no lock would be lost.
        for (int number = max_files_ - 2; number >= 0; --number) {
            platform::RenameWithoutReplacing(BuildFileName(number), BuildFileName(number + 1));
        }
        if (rolls_) rolls_->Increment();
        OpenLogFile(true);
        // Not rolled after all (a name in the way): not again at every line.
        if (file_size_ > max_file_size_) next_roll_try_ = now + kRollRetry;
    }

    // Whether the file written may no longer be the one at the name: a line costs no look at the
    // file or its name. Every writer of this log counts its rolls in the lock file beside it (one
    // small read a line), so a roll by another is seen at the next line; a removal by
    // anything else, at the first line a second after the last look. Without the count, always.
    bool MaybeMoved() {
        const auto now = std::chrono::steady_clock::now();
        const uint64_t rolls = rolls_ ? rolls_->Load() : 0;
        if (rolls_ && rolls == rolls_seen_ && now < next_name_check_) return false;
        rolls_seen_ = rolls;
        next_name_check_ = now + kNameCheckInterval;
        return true;
    }

    void CountRollsFromNow() {
        if (!rolls_) rolls_ = platform::SharedCounter::Open(LockFileName());
        if (rolls_) rolls_seen_ = rolls_->Load();
        next_name_check_ = std::chrono::steady_clock::now() + kNameCheckInterval;
    }

    // Whether the file written is the one at the name; also when it cannot be told (the line is
    // better written where it was going than dropped).
    bool IsFileAtName() const {
        const auto own = platform::ReadFileIdentity(file_);
        if (!own) return true;
        const auto named = platform::ReadFileIdentity(file_name_);
        return named && own->device == named->device && own->inode == named->inode;
    }

    std::filesystem::path LockFileName() const {
        auto name = file_name_.filename();
        name += ".lock";
        return file_name_.parent_path() / name;
    }

    // Whole lines or nothing: the part of a line that a full disk cut short is taken off again,
    // else the next line written once there is room would be glued onto it.
    void Write(const std::string& bytes) {
        if (file_ == nullptr || bytes.empty()) return;
        errno = 0;
        size_t written = std::fwrite(bytes.data(), 1, bytes.size(), file_);
        const bool flushed = std::fflush(file_) == 0;
        if (written != bytes.size() || !flushed) {
            const int error = errno;
            std::clearerr(file_);
            if (written != bytes.size() && written > 0 && CutTail(written)) written = 0;
            ReportFailure("cannot be written", error);
        }
        file_size_ += written;
    }

    // Only while the file still ends where this write left it: bytes another writer added since
    // are not ours to take. Appended, the write left the stream's position at its own end (of the
    // file written, not the one at its name: another writer may have rolled it away since).
    bool CutTail(size_t written) {
        const auto end = platform::StreamPosition(file_);
        const auto now = platform::ReadFileIdentity(file_);
        return end && *end >= written && now && now->size == *end &&
               platform::TruncateOpenFile(file_, *end - written);
    }

    // A log that cannot be written must not fail unnoticed: said once, on standard error and in
    // the system log, and the agent goes on (records are written again once the file takes them).
    void ReportFailure(const char* what, int error) {
        if (failure_reported_) return;
        failure_reported_ = true;
        const std::string text = "The log file " + file_name_.string() + " " + what + ": " +
                                 std::generic_category().message(error) + "; log records are being lost";
        std::fprintf(stderr, "%s\n", text.c_str());
        std::fflush(stderr);
        if (auto source = platform::RegisterEventSource(nullptr, file_name_.stem().string())) {
            platform::ReportEvent(source, platform::kEventLogErrorType, 0, 0, {text});
            platform::DeregisterEventSource(source);
        }
    }

    std::filesystem::path file_name_;
    size_t max_file_size_;
    int max_files_;
    std::mutex mutex_;
    std::FILE* file_ = nullptr;
    size_t file_size_ = 0;
    bool failure_reported_ = false;
    bool crash_log_ = false;
    std::chrono::steady_clock::time_point next_roll_try_{};
    std::unique_ptr<platform::SharedCounter> rolls_;  // of every writer of this log
    uint64_t rolls_seen_ = 0;
    std::chrono::steady_clock::time_point next_name_check_{};
};

}  // namespace zelko::logging
