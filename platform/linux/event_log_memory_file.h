#pragma once

// The event log's memory on disk: which entry files the agent accepted, per channel, and when the
// log ran, so that a start hands on what an earlier one took but did not hand on, and nothing it
// did. An append-only record of lines, bounded in bytes: past half the bound the oldest accepted
// files are forgotten (their latest change time kept per channel) by copying the newest part into a
// new file, so writing and reading it never cost more than the bound, and no process keeps a copy
// of it. Its own mutex guards it; it never takes the hub's.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zelko::platform {

struct RememberedFile {
    uint64_t key = 0;      // digest of the file's identity
    uint64_t content = 0;  // digest of what it held
    int64_t changed_ns = 0;
};

struct RememberedChannel {
    std::vector<RememberedFile> files;  // oldest first
    int64_t forgotten_ns = INT64_MIN;   // the latest change time of a file the bound forgot
};

// A run of the log in an earlier start: what changed in a channel folder meanwhile and is not
// remembered was taken, or was to be, and not handed on.
struct LogRun {
    int64_t since = 0;
    int64_t until = 0;
};

struct RememberedLog {
    std::map<std::string, RememberedChannel> channels;  // by channel name (UTF-8)
    std::vector<LogRun> runs;                           // oldest first
};

class MemoryFile {
  public:
    // An empty path remembers nothing. `bound` is in bytes, read and written alike.
    MemoryFile(std::filesystem::path file, uint64_t bound);

    // What earlier starts remembered (none, said with the file's name, when the file is damaged or
    // larger than the bound), and the start of this run at `now_ns`. Called once, first.
    RememberedLog Open(int64_t now_ns);

    // An accepted file, kept until the next Flush.
    void Accept(const std::string& channel, const RememberedFile& file);
    // The run ends at `now_ns`: what changes later is not its to hand on.
    void End(int64_t now_ns);

    // Writes what is kept; false when it could not be (it stays for the next try, which `Due` says
    // is now). `last`: the stop's write, whose failure is said with its count.
    bool Flush(bool last = false);
    bool Due() const;
    // What waits is written at once: a kill must not find the memory behind what was accepted, or the
    // next start hands it on again. Only a failed write waits for its retry.
    bool Pressing() const;

    const std::filesystem::path& path() const { return file_; }

  private:
    struct Pending {
        uint32_t channel;
        RememberedFile file;
    };
    // The channel's number in the file; none past the most a reader takes.
    std::optional<uint32_t> ChannelId(const std::string& channel);
    bool FlushLocked(bool last);
    std::string Lines(const std::vector<Pending>& pending, bool begin, bool end);
    bool Append(const std::string& lines, int& error);
    bool Compact(const std::string& lines, int& error);
    bool WriteFresh(const std::string& lines, int& error);
    void Failed(int error, size_t count, bool last);

    const std::filesystem::path file_;
    const uint64_t bound_;
    // Everything below. Taken after the hub's mutex (a start writes its line under it) and before the
    // file's writer lock, never the other way round.
    mutable std::mutex mutex_;
    std::vector<Pending> pending_;
    std::map<uint32_t, int64_t> forgotten_;  // by channel id: the latest change time dropped from pending_
    std::vector<std::string> names_;         // by channel id
    std::map<std::string, uint32_t> ids_;    // by name
    std::vector<bool> declared_;             // in the file as it is now, by id
    bool fresh_ = true;        // the file is to be written anew (none, or damaged)
    bool need_fresh_ = false;  // a write found the file gone or changed: it is written anew
    uint64_t size_ = 0;     // its size as written
    int64_t since_ns_ = 0;  // this run's start
    bool begin_ = false;    // this run's start is not written yet
    bool end_ = false;
    int64_t end_ns_ = 0;
    uint64_t failures_ = 0;    // writes failed in a row
    uint64_t lost_ = 0;        // accepted files dropped from what waits, past the bound
    size_t said_at_stop_ = 0;  // what a failed write at the stop said it could not write
    bool channels_full_said_ = false;
};

}  // namespace zelko::platform
