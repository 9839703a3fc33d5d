// What is remembered across starts of the process: which entry files the journals took, written to
// the taken file and read back when the log starts. The snapshot is made under the hub's mutex and
// written outside it, under this file's own write mutex.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/diagnostics.h"
#include "platform/file_replace.h"
#include "platform/linux/event_log_internal.h"

namespace zelko::platform {
namespace event_log {

namespace {

std::string Base64(std::string_view bytes) {
    static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t group = static_cast<uint8_t>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) group |= static_cast<uint8_t>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) group |= static_cast<uint8_t>(bytes[i + 2]);
        out.push_back(kDigits[group >> 18]);
        out.push_back(kDigits[(group >> 12) & 63]);
        out.push_back(i + 1 < bytes.size() ? kDigits[(group >> 6) & 63] : '=');
        out.push_back(i + 2 < bytes.size() ? kDigits[group & 63] : '=');
    }
    return out;
}

// The bytes of a Base64 text; nothing when it is not one.
std::optional<std::string> FromBase64(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        uint32_t group = 0;
        int padding = 0;
        for (size_t j = 0; j < 4; ++j) {
            const char c = text[i + j];
            int value = -1;
            if (c >= 'A' && c <= 'Z') value = c - 'A';
            if (c >= 'a' && c <= 'z') value = c - 'a' + 26;
            if (c >= '0' && c <= '9') value = c - '0' + 52;
            if (c == '+') value = 62;
            if (c == '/') value = 63;
            if (c == '=' && i + 4 == text.size() && j >= 2) {
                value = 0;
                ++padding;
            } else if (value < 0 || padding > 0) {
                return std::nullopt;
            }
            group = group << 6 | static_cast<uint32_t>(value);
        }
        out.push_back(static_cast<char>(group >> 16));
        if (padding < 2) out.push_back(static_cast<char>((group >> 8) & 0xFF));
        if (padding < 1) out.push_back(static_cast<char>(group & 0xFF));
    }
    return out;
}

// A file of what was taken larger than this is not read: it holds at most the bound's worth of files
// for each channel folder.
constexpr uintmax_t kMaxTakenFileBytes = uintmax_t{64} << 20;
// Each file remembered is kept as its identity's digest, its content's and its change time.
constexpr size_t kTakenBytes = 24;

// What is taken is written at most this often while entries come.
constexpr auto kTakenWriteEvery = std::chrono::seconds(10);

}  // namespace

// What earlier starts of the process took, per channel, from `file`: none when there is no file, and
// none, said with the file's name, when it is damaged.
TakenByChannel ReadTakenFile(const fs::path& file) {
    if (file.empty()) return {};
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) return {};
    const auto damaged = [&](const std::string& why) {
        ReportDiagnostic("Event log: " + file.string() + " " + why +
                         "; which entries earlier starts took is not known");
        return TakenByChannel();
    };
    if (fd < 0) return damaged(std::string("cannot be read: ") + std::strerror(errno));
    struct stat status {};
    if (::fstat(fd, &status) == 0 && static_cast<uintmax_t>(status.st_size) > kMaxTakenFileBytes) {
        ::close(fd);
        return damaged("is larger than " + std::to_string(kMaxTakenFileBytes) + " bytes");
    }
    // One byte more than the size: a file that grew meanwhile is told by that.
    std::string text(static_cast<size_t>(std::max<off_t>(status.st_size, 0)) + 1, '\0');
    size_t got = 0;
    ssize_t count = 0;
    while (got < text.size() && ((count = ::read(fd, text.data() + got, text.size() - got)) > 0 ||
                                 (count < 0 && errno == EINTR))) {
        if (count > 0) got += static_cast<size_t>(count);
    }
    const int error = errno;
    ::close(fd);
    if (count < 0) return damaged(std::string("cannot be read: ") + std::strerror(error));
    if (got == text.size()) return damaged("grew while it was read");
    text.resize(got);
    const nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
    if (document.is_discarded()) return damaged("is not JSON");
    const auto channels = document.is_object() ? document.find("taken") : document.end();
    if (!document.is_object() || channels == document.end() || !channels->is_object())
        return damaged("has no \"taken\" object");
    TakenByChannel taken;
    for (const auto& [name, value] : channels->items()) {
        const std::u16string channel = Utf8ToUtf16(name);
        const auto bytes = value.is_string() ? FromBase64(value.get_ref<const std::string&>()) : std::nullopt;
        if (!ChannelFolder(channel) || !bytes || bytes->size() % kTakenBytes != 0)
            return damaged("has a channel \"" + name + "\" that is not a name and a list of files");
        auto& files = taken[channel];
        for (size_t at = 0; at < bytes->size(); at += kTakenBytes) {
            TakenFiles::Known known;
            std::memcpy(&known.key, bytes->data() + at, 8);
            std::memcpy(&known.content, bytes->data() + at + 8, 8);
            std::memcpy(&known.changed_ns, bytes->data() + at + 16, 8);
            if (known.key != 0) files.push_back(known);
        }
    }
    return taken;
}

void RestoreTaken(Log& log, Journal& journal) {
    if (const auto restored = log.restored.find(journal.channel); restored != log.restored.end()) {
        for (const auto& known : restored->second)
            journal.taken.Remember(known.key, known.content, known.changed_ns, 0);
        log.restored.erase(restored);
    }
}

void WriteTakenFile(const TakenSnapshot& snapshot) {
    if (snapshot.file.empty()) return;
    static std::mutex mutex;
    static uint64_t written = 0;
    std::lock_guard lock(mutex);
    // A snapshot older than the one written last is not written over it.
    if (snapshot.sequence <= written) return;
    written = snapshot.sequence;
    nlohmann::json channels = nlohmann::json::object();
    for (const auto& [channel, bytes] : snapshot.channels) channels[channel] = Base64(bytes);
    std::error_code ec;
    fs::create_directories(snapshot.file.parent_path(), ec);
    if (ReplaceFileContent(snapshot.file, nlohmann::json{{"taken", channels}}.dump()) != FileReplace::Ok)
        ReportDiagnostic("Event log: cannot write " + snapshot.file.string() + ": " + std::strerror(errno));
}

// What the journals took now, oldest first in each; caller holds the hub's mutex.
TakenSnapshot SnapshotTaken(Hub& hub, Log& log) {
    TakenSnapshot snapshot{log.taken_file, ++hub.taken_snapshots, {}};
    log.saved_changes = log.taken_changes;
    log.saved_at = std::chrono::steady_clock::now();
    if (snapshot.file.empty()) return snapshot;
    for (const auto& [folder, journal] : log.journals) {
        if (journal.channel.empty() || journal.taken.size() == 0) continue;
        std::string bytes;
        bytes.reserve(journal.taken.size() * kTakenBytes);
        journal.taken.ForEach([&](const TakenFiles::Known& known) {
            char item[kTakenBytes];
            std::memcpy(item, &known.key, 8);
            std::memcpy(item + 8, &known.content, 8);
            std::memcpy(item + 16, &known.changed_ns, 8);
            bytes.append(item, kTakenBytes);
        });
        snapshot.channels.emplace_back(Utf16ToUtf8(journal.channel), std::move(bytes));
    }
    return snapshot;
}

TakenSnapshot SnapshotIfDue(Hub& hub, Log& log, int& wait_ms) {
    wait_ms = -1;
    if (log.taken_file.empty() || log.taken_changes == log.saved_changes) return {};
    const auto due = log.saved_at + kTakenWriteEvery - std::chrono::steady_clock::now();
    if (due <= std::chrono::steady_clock::duration::zero()) return SnapshotTaken(hub, log);
    wait_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(due).count());
    return {};
}

}  // namespace event_log

using namespace event_log;

void SetEventLogTakenFile(const fs::path& file) {
    auto& hub = TheHub();
    std::lock_guard lock(hub.mutex);
    hub.taken_file = file;
}

}  // namespace zelko::platform
