#include "platform/paths.h"

#include <sys/syscall.h>
#include <pthread.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <system_error>

#include "platform/agent_folder.h"

namespace zelko::platform {

namespace {
std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

const char* FindEnvironmentCaseless(const std::string& name) {
    if (const char* value = std::getenv(name.c_str())) return value;
    std::string wanted = Lower(name);
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string item(*entry);
        auto eq = item.find('=');
        if (eq != std::string::npos && Lower(item.substr(0, eq)) == wanted) return *entry + eq + 1;
    }
    return nullptr;
}
}  // namespace

std::filesystem::path SystemRoot() {
    const char* root = std::getenv("ZELKO_SYSTEM_ROOT");
    if (root != nullptr && *root != '\0') return root;
    return "/var/lib/zelko-plenar-agent/root";
}

std::filesystem::path ProgramDataFolder() { return SystemRoot() / "ProgramData"; }
std::filesystem::path ProgramFilesFolder() { return SystemRoot() / "Program Files"; }

std::filesystem::path ExecutablePath() {
    // The program a process runs stays the same: read once (asked at every run of a collector). Kept
    // in static storage with nothing to destroy, so destructors of other statics may still ask for it
    // at the exit, and a plug-in that carries this code leaves no memory behind when it is unloaded.
    struct Read {
        char text[PATH_MAX];
        ssize_t size;
    };
    static const Read kept = [] {
        Read once{};
        once.size = ::readlink("/proc/self/exe", once.text, sizeof once.text);
        return once;
    }();
    if (kept.size > 0 && static_cast<size_t>(kept.size) < sizeof kept.text) {
        return std::filesystem::path(std::string(kept.text, static_cast<size_t>(kept.size)));
    }
    std::error_code ec;
    auto read = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path{} : read;
}

std::filesystem::path AgentFolder() {
    const char* folder = std::getenv("ZELKO_AGENT_FOLDER");
    if (folder != nullptr && *folder != '\0') return folder;
    return ExecutablePath().parent_path();
}

std::string ExpandEnvironmentStrings(const std::string& text) {
    std::string out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t open = text.find('%', pos);
        if (open == std::string::npos) break;
        size_t close = text.find('%', open + 1);
        if (close == std::string::npos) break;
        out.append(text, pos, open - pos);
        std::string name = text.substr(open + 1, close - open - 1);
        std::string lower = Lower(name);
        if (lower == "programdata" || lower == "allusersprofile") {
            out += ProgramDataFolder().string();
            pos = close + 1;
        } else if (lower == "programfiles") {
            out += ProgramFilesFolder().string();
            pos = close + 1;
        } else if (const char* value = name.empty() ? nullptr : FindEnvironmentCaseless(name)) {
            out += value;
            pos = close + 1;
        } else {
            // Unknown: keep the first '%' and continue from the second, which may open a name.
            out += '%';
            out += name;
            pos = close;
        }
    }
    out.append(text, pos, std::string::npos);
    return out;
}

namespace {
// Asked at every log record: kept per thread rather than asked of the system each time.
thread_local uint32_t t_thread_id = 0;
// The thread of a forked child is another thread than the one its parent kept the number of.
void ForgetThreadIdInChild() { t_thread_id = 0; }
}  // namespace

uint32_t CurrentThreadId() {
    static const bool forgotten_in_children = ::pthread_atfork(nullptr, nullptr, ForgetThreadIdInChild) == 0;
    (void)forgotten_in_children;
    if (t_thread_id == 0) t_thread_id = static_cast<uint32_t>(::syscall(SYS_gettid));
    return t_thread_id;
}

}  // namespace zelko::platform
