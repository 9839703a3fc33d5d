// What the log remembers across starts, per channel a subscription followed: the first record not yet
// made safe (a record handed on counts once the agent says its run left its memory), which records
// after it were safe already, and the channel's end at the stop. A few bytes a channel, more while
// runs wait behind a slow cloud; rewritten whole (aside and renamed in, or swapped in at the stop: see
// WriteFile) within half a second of a change, as a start begins and at the stop. The stop is the last subscription's close once no
// bookmark is open either (a hold of the subscriptions keeps its bookmarks: the agent still runs),
// the process's exit, or the next start (SetEventLogTakenFile). Guarded by the hub's mutex.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "platform/diagnostics.h"
#include "platform/file_replace.h"
#include "platform/linux/event_log_internal.h"

namespace zelko::platform {
namespace event_log {

namespace {

constexpr int kVersion = 3;
// A memory of the agent before it (no safe records past the mark) is read all the same.
constexpr int kOldestVersion = 2;
constexpr uint64_t kMostMemoryBytes = uint64_t{4} << 20;
// Records handed on and not yet safe that a channel keeps; past it the mark stalls where the first
// untracked one began, which costs copies after a kill, never a loss.
constexpr size_t kMostPending = 1 << 14;
// Ranges not yet safe a channel's memory keeps; past them nothing is remembered safe (copies after a
// kill, never a loss).
constexpr size_t kMostUnsafeRanges = 1 << 12;

using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;

// The memory the stop's last write replaced, kept until a write of the next start.
fs::path PreviousMemoryFile(const fs::path& file) { return file.string() + ".previous"; }

// Ranges in order, apart, within [first, to); nothing for anything else.
std::optional<Ranges> RangesOf(const nlohmann::json& json, uint64_t first, uint64_t to) {
    if (!json.is_array() || json.size() > kMostUnsafeRanges) return std::nullopt;
    Ranges ranges;
    for (const auto& range : json) {
        if (!range.is_array() || range.size() != 2 || !range[0].is_number_unsigned() ||
            !range[1].is_number_unsigned()) {
            return std::nullopt;
        }
        const auto a = range[0].get<uint64_t>(), b = range[1].get<uint64_t>();
        if (a < first || b < a || b >= to || (!ranges.empty() && a <= ranges.back().second)) return std::nullopt;
        ranges.emplace_back(a, b);
    }
    return ranges;
}

std::optional<Remembered> RememberedOf(const nlohmann::json& json) {
    if (!json.is_object() || (json.size() != 3 && json.size() != 5)) return std::nullopt;
    const auto log = json.find("log"), from = json.find("from"), end = json.find("end");
    if (log == json.end() || !log->is_string() || from == json.end() || end == json.end()) return std::nullopt;
    const auto from_position = PositionOf(*from), end_position = PositionOf(*end);
    if (!from_position || !end_position) return std::nullopt;
    Remembered remembered{log->get<std::string>(), *from_position, *end_position, {}};
    if (json.size() == 5) {
        const auto to = json.find("to"), unsafe = json.find("unsafe");
        if (to == json.end() || !to->is_number_unsigned() || unsafe == json.end()) return std::nullopt;
        const auto to_record = to->get<uint64_t>();
        if (to_record < from_position->record || to_record > kLargestRecordNumber) return std::nullopt;
        auto ranges = RangesOf(*unsafe, from_position->record, to_record);
        if (!ranges) return std::nullopt;
        remembered.safety = Safety{remembered.log, to_record, std::move(*ranges)};
    }
    return remembered;
}

void AddSafety(nlohmann::json& channel, const Safety& safety) {
    nlohmann::json unsafe = nlohmann::json::array();
    for (const auto& [a, b] : safety.unsafe) unsafe.push_back({a, b});
    channel["to"] = safety.to;
    channel["unsafe"] = std::move(unsafe);
}

void SayUnread(Hub& hub, const std::string& why) {
    ReportDiagnostic("Event log: " + hub.file.string() + " " + why +
                     "; it is read as none, and what it held is not handed on again");
}

// The memory written while the agent runs replaces the old file by a rename over it: ext4 then
// writes its data out before the rename is committed, so a power cut leaves the old or the new whole.
// At the stop that flush would wait behind every other writer of the disk, so the stop's writes swap
// the new file in (SwapInFileContent), keeping the old one as "<name>.previous" for a power cut.
bool WriteFile(const fs::path& file, const std::string& text, bool stopping) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (stopping) return SwapInFileContent(file, text, PreviousMemoryFile(file)) == FileReplace::Ok;
    const fs::path aside = file.string() + ".new";
    const int fd = ::open(aside.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    // No sync: a kill leaves what was written to the kernel; only the machine's loss would cost it.
    if (!written || ::rename(aside.c_str(), file.c_str()) != 0) return false;
    // The previous memory of the last stop is older than this one: a power cut no longer needs it.
    ::unlink(PreviousMemoryFile(file).c_str());
    return true;
}

Position MarkOf(const Pending& pending) {
    Position from = pending.passed;
    if (!pending.records.empty() && pending.records.begin()->first < from.record) {
        from = pending.records.begin()->second.at;
    }
    if (pending.untracked_from && pending.untracked_from->record < from.record) from = *pending.untracked_from;
    return from;
}

// What the memory says safe past `from`: the records every follower passed (or the start's memory knew
// safe and none has passed yet) but those handed on and not yet said safe.
Safety SafetyOf(const Pending& pending, const Position& from) {
    Safety safety;
    safety.log = pending.log;
    if (!pending.passed_known) return safety;
    const bool restored = pending.restored.log == pending.log && pending.restored.to > pending.passed.record;
    uint64_t to = restored ? pending.restored.to : pending.passed.record;
    if (pending.untracked_from) to = std::min(to, pending.untracked_from->record);
    if (to <= from.record) return safety;
    Ranges ranges;
    for (const auto& [record, _] : pending.records) {
        if (record >= to) break;
        if (record >= from.record) ranges.emplace_back(record, record);
    }
    if (restored) {
        for (auto [a, b] : pending.restored.unsafe) {
            a = std::max(a, pending.passed.record);
            if (a <= b && a < to) ranges.emplace_back(a, std::min(b, to - 1));
        }
    }
    std::sort(ranges.begin(), ranges.end());
    for (const auto& [a, b] : ranges) {
        if (!safety.unsafe.empty() && a <= safety.unsafe.back().second + 1) {
            safety.unsafe.back().second = std::max(safety.unsafe.back().second, b);
        } else if (safety.unsafe.size() == kMostUnsafeRanges) {
            to = a;  // what lies past the bound is handed on again
            break;
        } else {
            safety.unsafe.emplace_back(a, b);
        }
    }
    safety.to = to;
    return safety;
}

Pending& PendingOf(Hub& hub, const std::u16string& channel, const std::string& log) {
    Pending& pending = hub.pending[channel];
    if (pending.log != log) {
        pending = Pending();
        pending.log = log;
    }
    return pending;
}

// After the stop, the runs the agent keeps are said safe one by one, thousands of them: a write each
// would hold the stop up beside a busy disk.
constexpr auto kIdleWriteEvery = std::chrono::milliseconds(100);

// Made by the first SetEventLogTakenFile, so only in a program that keeps a memory: a plug-in library
// that carries this code registers nothing that could outlive its unloading.
struct WriteAtExit {
    WriteAtExit() = default;
    WriteAtExit(const WriteAtExit&) = delete;
    WriteAtExit& operator=(const WriteAtExit&) = delete;
    ~WriteAtExit() { WriteMemoryBeforeExit(); }
};

// A change while no subscription reads, so no thread writes it. The last of a burst is written by a
// short-lived thread once the pause is over, not left to the process's end: beside a busy disk that
// write takes a few hundred milliseconds, which the stop's bound cannot spare at the end.
void WriteIdle(Hub& hub) {
    const auto now = std::chrono::steady_clock::now();
    if (now - hub.idle_written >= kIdleWriteEvery) {
        hub.idle_written = now;
        WriteMemory(hub, hub.stopped);
        return;
    }
    if (hub.idle_trailing) return;
    hub.idle_trailing = true;
    try {
        std::thread([at = hub.idle_written + kIdleWriteEvery] {
            std::this_thread::sleep_until(at);
            auto& hub = TheHub();  // never destroyed
            std::lock_guard lock(hub.mutex);
            hub.idle_trailing = false;
            if (hub.ending || hub.log || !hub.memory_dirty) return;
            hub.idle_written = std::chrono::steady_clock::now();
            WriteMemory(hub, hub.stopped);
        }).detach();
    } catch (const std::system_error&) {
        hub.idle_trailing = false;  // the process's end writes it
    }
}

}  // namespace

bool Safety::Safe(const std::string& of_log, uint64_t record) const {
    if (of_log != log || record >= to) return false;
    auto after = std::upper_bound(unsafe.begin(), unsafe.end(), record,
                                  [](uint64_t r, const auto& range) { return r < range.first; });
    return after == unsafe.begin() || std::prev(after)->second < record;
}

void WriteMemoryBeforeExit() {
    auto& hub = TheHub();
    // A thread left stuck at the end may hold the lock: the end does not wait on it for long.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    std::unique_lock lock(hub.mutex, std::defer_lock);
    while (!lock.try_lock()) {
        if (std::chrono::steady_clock::now() >= until) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    hub.ending = true;  // a trailing write still to come would run into the exit's clean-up
    if (hub.file.empty()) return;
    // A folder gone by now (a test's system root) is not made again for the end.
    std::error_code ec;
    if (!fs::is_directory(hub.file.parent_path(), ec)) return;
    // Subscriptions or bookmarks still open are a stop all the same: one that gave up on its teardown,
    // or a hold, ends here. The end is taken now, so what came during a hold is the next start's.
    if (hub.memory_dirty || (hub.memory_read && !hub.stopped)) WriteMemory(hub, true);
}

void StopIfIdle(Hub& hub) {
    if (hub.log) return;
    if (hub.bookmarks == 0) {
        if (!hub.stopped || hub.memory_dirty) WriteMemory(hub, true);
    } else if (hub.memory_dirty) {
        WriteMemory(hub, false);  // a hold: a kill in it hands on what comes meanwhile
    }
}

namespace {

// Reads one memory file into the hub; what is wrong with it when it cannot be read (nothing read then).
std::optional<std::string> ReadMemoryFile(Hub& hub, const fs::path& file) {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    if (ec) return std::nullopt;  // none yet
    if (size > kMostMemoryBytes) return "is larger than " + std::to_string(kMostMemoryBytes) + " bytes";
    std::ifstream in(file, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded()) return std::string("is not JSON (cut short, or an older agent's record)");
    const auto version = json.is_object() ? json.find("version") : json.end();
    if (version == json.end() || !version->is_number_integer() || version->get<int64_t>() < kOldestVersion ||
        version->get<int64_t>() > kVersion) {
        return std::string("is not a memory of this agent's kind (an older agent's, or damaged)");
    }
    const auto stopped = json.find("stopped"), channels = json.find("channels");
    if (json.size() != 3 || stopped == json.end() || !stopped->is_boolean() || channels == json.end() ||
        !channels->is_object()) {
        return std::string("is damaged");
    }
    std::map<std::u16string, Remembered> remembered;
    for (const auto& [name, value] : channels->items()) {
        const auto one = RememberedOf(value);
        if (!one || !ChannelFolder(Utf8ToUtf16(name))) return "is damaged at channel " + name;
        remembered[Utf8ToUtf16(name)] = *one;
    }
    hub.remembered = std::move(remembered);
    hub.remembered_stopped = stopped->get<bool>();
    return std::nullopt;
}

}  // namespace

void ReadMemory(Hub& hub) {
    hub.memory_read = true;
    hub.remembered.clear();
    if (hub.file.empty()) return;
    const auto wrong = ReadMemoryFile(hub, hub.file);
    if (!wrong) return;
    // A power cut soon after a stop's write can leave that write empty: the memory before it stands
    // in, which hands on again what was made safe since (copies, never a loss).
    const fs::path previous = PreviousMemoryFile(hub.file);
    std::error_code ec;
    if (fs::exists(previous, ec) && !ReadMemoryFile(hub, previous)) {
        ReportDiagnostic("Event log: " + hub.file.string() + " " + *wrong + "; the memory before it, " +
                         previous.string() + ", is read instead, and what was made safe since is handed on again");
        return;
    }
    SayUnread(hub, *wrong);
}

void BeginStart(Hub& hub, const std::map<std::u16string, Position>& now_at) {
    // The memory on disk still says how the last process ended: from here this one runs, and a kill
    // before anything opens (a start into a hold) hands on what came since.
    bool running = false;
    for (const auto& [channel, remembered] : std::exchange(hub.remembered, {})) {
        running = true;
        const auto known = now_at.find(channel);
        const Position now = known != now_at.end() ? known->second : StartOf(std::string());
        Position from = remembered.from;
        // No folder there now (moved aside): its log may come back, and goes on where it was.
        const bool away = now.log.empty();
        if (remembered.log.empty() && !away) {
            // Told with no folder: one made since the stop is read from its end; after a kill it may have
            // been made while that process ran, so from its start (copies rather than a loss).
            from = hub.remembered_stopped ? now : StartOf(now.log);
        } else if (now.log != remembered.log && !away) {
            ReportDiagnostic("Event log: channel " + Utf16ToUtf8(channel) +
                             " was cleared or made anew while no agent ran; what its old log held after the "
                             "last record made safe is gone, and the new log is read from its end");
            continue;
        }
        // What was appended while no agent ran is passed over. A kill leaves no end: the time it came is
        // unknown, so all that follows is handed on (copies rather than a loss); so is what a log away
        // now holds past the mark once it is back.
        if (!away && hub.remembered_stopped && remembered.end.record < now.record &&
            from.log == remembered.log) {
            if (remembered.end.record <= from.record) {
                from = now;
            } else {
                from.skip_at = remembered.end.record;
                from.skip_segment = now.segment, from.skip_offset = now.offset, from.skip_to = now.record;
            }
        }
        Started& started = hub.started[channel];
        started.from = from;
        Pending& pending = PendingOf(hub, channel, remembered.log);
        pending.passed = from;
        pending.passed_known = true;
        if (remembered.safety.to > from.record) {
            started.safety = remembered.safety;
            pending.restored = remembered.safety;
        }
    }
    if (!running) return;
    hub.memory_dirty = true;
    WriteMemory(hub, false);
}

void RestoreInto(Hub& hub, Ends& ends) {
    for (auto& [channel, started] : std::exchange(hub.started, {})) {
        ends.seen.erase(channel);  // a log made there since the start is read from its start
        ends.channels.insert(channel);
        ends.at[channel] = started.from;
        if (started.safety.to > started.from.record) ends.safe[channel] = std::move(started.safety);
    }
    // A bookmark after the stop: the process runs again.
    if (!hub.stopped) return;
    hub.memory_dirty = true;
    WriteMemory(hub, false);
}

void NoteHandedOn(Hub& hub, const std::u16string& channel, const Position& at) {
    if (hub.file.empty()) return;  // nothing is remembered
    Pending& pending = PendingOf(hub, channel, at.log);
    hub.memory_dirty = true;
    if (auto it = pending.records.find(at.record); it != pending.records.end()) {
        ++it->second.accepted;
    } else if (pending.records.size() < kMostPending) {
        pending.records[at.record] = {at, 1};
    } else {
        if (!pending.untracked_from) pending.untracked_from = at;
        ++pending.untracked;
    }
}

void ForgetHandedOn(Hub& hub, const std::u16string& channel, const Position& at) {
    if (hub.file.empty()) return;
    Pending& pending = PendingOf(hub, channel, at.log);
    if (auto it = pending.records.find(at.record); it != pending.records.end()) {
        if (--it->second.accepted == 0) pending.records.erase(it);
    } else if (pending.untracked_from && at.record >= pending.untracked_from->record && pending.untracked > 0) {
        if (--pending.untracked == 0) pending.untracked_from.reset();
    }
}

void NotePassed(Hub& hub, const std::u16string& channel, const Position& passed) {
    if (hub.file.empty()) return;
    Pending& pending = PendingOf(hub, channel, passed.log);
    if (pending.passed_known && pending.passed.record == passed.record && pending.passed.skip_at == passed.skip_at) {
        return;
    }
    pending.passed = passed;
    pending.passed_known = true;
    hub.memory_dirty = true;
}

void WriteMemory(Hub& hub, bool stopped) {
    if (hub.file.empty()) return;
    if (stopped && !hub.stopped) {
        hub.stop_ends.clear();
        for (auto& [channel, pending] : hub.pending) {
            const auto folder = ChannelFolder(channel);
            // A channel told with no folder that has one now: made while this process ran, all of it is
            // the next start's.
            if (pending.log.empty() && pending.records.empty() && folder && fs::is_directory(*folder)) {
                pending.log = LogIdOf(*folder);
                pending.passed = StartOf(pending.log);
            }
            if (folder && LogIdOf(*folder) == pending.log) hub.stop_ends[channel] = EndOf(*folder, pending.log);
        }
    }
    hub.stopped = stopped;
    nlohmann::json channels = nlohmann::json::object();
    for (const auto& [channel, remembered] : hub.remembered) {
        auto& one = channels[Utf16ToUtf8(channel)] = {{"log", remembered.log},
                                                      {"from", PositionJson(remembered.from)},
                                                      {"end", PositionJson(remembered.end)}};
        if (remembered.safety.to > remembered.from.record) AddSafety(one, remembered.safety);
    }
    for (const auto& [channel, pending] : hub.pending) {
        if (!pending.passed_known && pending.records.empty() && !pending.untracked_from) continue;
        const Position from = MarkOf(pending);
        const auto end = hub.stop_ends.find(channel);
        auto& one = channels[Utf16ToUtf8(channel)] = {
            {"log", pending.log},
            {"from", PositionJson(from)},
            {"end", PositionJson(stopped && end != hub.stop_ends.end() ? end->second : from)}};
        if (const Safety safety = SafetyOf(pending, from); safety.to > from.record) AddSafety(one, safety);
    }
    const nlohmann::json memory = {{"version", kVersion}, {"stopped", stopped}, {"channels", channels}};
    // At the stop, or once no subscription reads: the stop's teardown or its end waits for this write.
    if (WriteFile(hub.file, memory.dump(), stopped || hub.log == nullptr)) {
        hub.memory_dirty = false;
    } else if (!hub.memory_dirty || stopped) {
        ReportDiagnostic("Event log: cannot write " + hub.file.string() + ": " + std::strerror(errno) +
                         (stopped ? "; the next start may hand on again what was made safe since its last write"
                                  : "; tried again within a second"));
        hub.memory_dirty = true;
    }
}

}  // namespace event_log

using namespace event_log;

void SetEventLogTakenFile(const fs::path& file) {
    if (!file.empty()) static WriteAtExit at_exit;
    auto& hub = TheHub();
    std::vector<std::u16string> remembered;
    {
        std::lock_guard lock(hub.mutex);
        // The last file's process ends here: what it said safe since its stop, or a start that nothing
        // followed, as its exit would write it.
        std::error_code ec;
        if (!hub.log && !hub.file.empty() && (hub.memory_dirty || (hub.memory_read && !hub.stopped)) &&
            fs::is_directory(hub.file.parent_path(), ec)) {
            WriteMemory(hub, true);
        }
        hub.file = file;
        hub.memory_read = false;
        hub.remembered.clear();
        hub.started.clear();
        hub.pending.clear();
        hub.stop_ends.clear();
        hub.stopped = false;
        hub.memory_dirty = false;
        ReadMemory(hub);
        // What the log knows from here: the channels followed now and those the memory names.
        hub.known.clear();
        if (hub.log) {
            for (const auto& [channel, _] : hub.log->followed) hub.known.insert(channel);
        }
        for (const auto& [channel, _] : hub.remembered) {
            remembered.push_back(channel);
            hub.known.insert(channel);
        }
    }
    // The ends of the channels the memory names, outside the lock: those channels were followed.
    std::map<std::u16string, Position> now;
    for (const auto& channel : remembered) {
        const auto folder = *ChannelFolder(channel);
        if (std::error_code ec; !fs::is_directory(folder, ec)) continue;
        if (const std::string log = LogIdOf(folder); !log.empty()) now[channel] = EndOf(folder, log);
    }
    std::lock_guard lock(hub.mutex);
    if (hub.file == file && !hub.remembered.empty()) BeginStart(hub, now);
}

void EventLogRecordSafe(const std::u16string& channel, const std::string& log, uint64_t record_id) {
    auto& hub = TheHub();
    std::lock_guard lock(hub.mutex);
    const auto it = hub.pending.find(channel);
    // A run of a log the channel no longer holds: its records are gone with it, and the numbers
    // are the new log's.
    if (it == hub.pending.end() || it->second.log != log) return;
    Pending& pending = it->second;
    if (const auto record = pending.records.find(record_id); record != pending.records.end()) {
        if (--record->second.accepted == 0) pending.records.erase(record);
    } else if (pending.untracked_from && record_id >= pending.untracked_from->record && pending.untracked > 0) {
        if (--pending.untracked == 0) pending.untracked_from.reset();
    } else {
        return;
    }
    hub.memory_dirty = true;
    // With no subscription open no thread writes it: a run kept at the stop is said safe after the
    // subscriptions closed, and runs finish during a hold.
    if (!hub.log) WriteIdle(hub);
}

}  // namespace zelko::platform
