#include "outside/plugin_manager/plugin_manager.h"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <ctime>
#include <exception>
#include <system_error>

#include "foundation/logging.h"
#include "foundation/run_stop.h"
#include "outside/plugin_manager/executor_protocol.h"
#include "platform/change_watch.h"
#include "platform/child_process.h"
#include "platform/clock.h"
#include "platform/file_identity.h"
#include "platform/opened_file.h"
#include "platform/paths.h"
#include "platform/processes.h"
#include "plugins/interface/plugin_interface.h"

namespace zelko::shared::plugin {

using shared::error::ErrorCategory;

namespace {

constexpr const char* kOrigin = "PluginManager";
// Idle executors kept for later runs; runs beyond them at the same time start executors of their own.
constexpr size_t kMaxIdleExecutors = 4;

// Codes of the manager's own errors (category EC_Component).
enum ManagerError : int64_t {
    kBadArgument = 1,
    kNotFound = 2,
    kSignatureInvalid = 3,
    kLoadFailed = 4,
    kExecutionFailed = 5,
    kExecutorFailed = 6,
    kCannotStop = 7,
};

Error MakeError(ManagerError code, const std::string& message) {
    return Error(ErrorCategory::EC_Component, code, message, "PluginManagerError", kOrigin);
}

std::string RunKey(const std::string& name, const std::string& version) { return name + "\n" + version; }

Error NotSigned(const std::filesystem::path& path) {
    return MakeError(kSignatureInvalid, "plug-in file " + path.string() + " is not validly signed");
}

Error Stopped() { return MakeError(kExecutorFailed, "plug-in run was stopped"); }

// Calls its function as the scope is left, however it is left.
template <typename F>
class AtExit {
  public:
    explicit AtExit(F f) : f_(std::move(f)) {}
    ~AtExit() { f_(); }
    AtExit(const AtExit&) = delete;
    AtExit& operator=(const AtExit&) = delete;

  private:
    F f_;
};

struct DigestFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

constexpr size_t kCopyWindowBytes = 64 * 1024;

std::string FormatUtc(int64_t ticks) {
    std::time_t seconds = static_cast<std::time_t>(ticks / platform::kTicksPerSecond);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S+00:00", &utc);
    return text;
}

int CompareVersions(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
    for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        uint64_t x = i < a.size() ? a[i] : 0, y = i < b.size() ? b[i] : 0;
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

// Splits a range into its operator and its version; false when it cannot be read.
bool ReadRange(const std::string& range, std::string& op, std::vector<uint64_t>& version) {
    size_t start = 0;
    while (start < range.size() && std::strchr("<>=", range[start]) != nullptr) ++start;
    op = range.substr(0, start);
    if (op != "" && op != "=" && op != "==" && op != ">=" && op != ">" && op != "<=" && op != "<") return false;
    auto parsed = ParsePluginVersion(range.substr(start));
    if (!parsed) return false;
    version = std::move(*parsed);
    return true;
}

}  // namespace

std::optional<std::vector<uint64_t>> ParsePluginVersion(const std::string& text) {
    std::vector<uint64_t> parts;
    size_t start = 0;
    while (true) {
        size_t dot = text.find('.', start);
        std::string_view piece(text.data() + start, (dot == std::string::npos ? text.size() : dot) - start);
        uint64_t value = 0;
        auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
        if (piece.empty() || ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
        parts.push_back(value);
        if (dot == std::string::npos) return parts;
        start = dot + 1;
    }
}

bool IsValidVersionRange(const std::string& range) {
    std::string op;
    std::vector<uint64_t> version;
    return ReadRange(range, op, version);
}

bool VersionMatchesRange(const std::vector<uint64_t>& version, const std::string& range) {
    std::string op;
    std::vector<uint64_t> bound;
    if (!ReadRange(range, op, bound)) return false;
    const int order = CompareVersions(version, bound);
    if (op == ">=") return order >= 0;
    if (op == ">") return order > 0;
    if (op == "<=") return order <= 0;
    if (op == "<") return order < 0;
    return order == 0;
}

// Checked bytes, sealed in memory outside the heap; one per distinct content.
struct PluginManager::SealedContent {
    platform::OpenedFile copy;
    std::string digest;  // SHA-256
    uint64_t size = 0;
};

// An in-process plug-in: its library, loaded from `content`, and the one plug-in object made by
// its LoadPlugin. The object goes before its library closes; one Execute at a time.
struct PluginManager::LoadedPlugin {
    std::shared_ptr<const SealedContent> content;
    platform::LibraryHandle library;
    std::unique_ptr<IDynamicPluginModule> object;
    std::mutex run_mutex;
};

// A kept executor process and the one check of a plug-in file it runs: the path, the checked
// file's identity and the digest of the bytes it was handed. `stopped` (under the manager's mutex)
// marks one that StopPlugin has signalled: it never runs again.
struct PluginManager::Executor {
    std::unique_ptr<platform::ChildProcess> process;
    std::shared_ptr<const SealedContent> content;  // what it was handed
    std::filesystem::path library;
    platform::FileIdentity identity;
    std::string digest;
    bool stopped = false;
};

// One run through executors, over its attempts (under the manager's mutex).
struct PluginManager::ActiveRun {
    Executor* executor = nullptr;  // the current attempt's
    bool stopped = false;          // StopPlugin or the run's stop ended it: no attempt follows
    // Set at the run's stop: when its executor is killed unless it has ended.
    std::optional<std::chrono::steady_clock::time_point> kill_at;
};

struct PluginManager::RunRecord {
    int running = 0;
    int in_process = 0;
    int64_t start_ticks = 0;
    std::vector<ActiveRun*> runs;
};

PluginManager::PluginManager(const char* plugins_folder, const char* severity, std::filesystem::path executor)
    : PluginManager(plugins_folder, severity, std::move(executor),
                    LoadValidatorSettings(platform::ExecutablePath().parent_path() / "Configuration Files")) {}

PluginManager::PluginManager(const char* plugins_folder, const char* severity, std::filesystem::path executor,
                             ValidatorSettings validation)
    : plugins_folder_(plugins_folder != nullptr ? plugins_folder : ""),
      executor_(std::move(executor)),
      validator_(std::move(validation)) {
    if (executor_.empty()) executor_ = platform::ExecutablePath().parent_path() / kPluginExecutorName;
    if (plugins_folder_.empty()) error_ = MakeError(kBadArgument, "no plug-ins folder given");
}

PluginManager::~PluginManager() {
    // Executor runs still going belong to callers' threads; they must have returned by now, so the
    // killer has nothing left to wait for.
    if (killer_.joinable()) killer_.join();
    std::vector<std::unique_ptr<Executor>> idle;
    {
        std::lock_guard lock(mutex_);
        loaded_.clear();
        idle.swap(idle_executors_);
    }
    // Closing its input ends an idle executor. All are told at once and share one grace, so that
    // slow ones, killed when it is over, hold the end of the manager no longer than one of them.
    for (auto& executor : idle) executor->process->CloseInput();
    const auto deadline = std::chrono::steady_clock::now() + platform::kChildEndGrace;
    for (auto& executor : idle) executor->process->End(deadline);
    idle.clear();
}

Error PluginManager::GetError() const { return error_; }

Error PluginManager::InitializeInMemoryPlugins(const char* folder) {
    std::lock_guard lock(mutex_);
    in_memory_folder_ = folder != nullptr ? folder : "";
    return {};
}

PluginManager::HeldCopies PluginManager::Held() const {
    std::lock_guard lock(mutex_);
    HeldCopies held;
    for (const auto& [digest, weak] : copies_) {
        if (const auto content = weak.lock()) {
            ++held.copies;
            held.bytes += content->size;
        }
    }
    return held;
}

uint64_t PluginManager::Generation() {
    std::lock_guard lock(mutex_);
    if (watch_ && !watch_->Changed()) return generation_;
    ++generation_;
    listings_.clear();
    // A fresh watch: the paths of the new generation's look-ups are added to it as they are read.
    watch_ = platform::ChangeWatch::Create();
    return generation_;
}

bool PluginManager::Watch(const std::filesystem::path& path, uint64_t generation) {
    std::lock_guard lock(mutex_);
    return watch_ && generation == generation_ && watch_->Add(path);
}

std::vector<PluginManager::ListedVersion> PluginManager::Versions(const std::filesystem::path& folder,
                                                                   const std::string& name,
                                                                   uint64_t generation) {
    const auto plugin_folder = folder / name;
    {
        std::lock_guard lock(mutex_);
        const auto listed = listings_.find(plugin_folder);
        if (listed != listings_.end() && listed->second.generation == generation) return listed->second.versions;
    }
    // A plug-in's folder that is not there (yet) is seen coming in the nearest folder above it that
    // is; where none can be watched, the folder is looked at every time.
    bool watched = false;
    for (auto at = plugin_folder; !watched; at = at.parent_path()) {
        watched = Watch(at, generation);
        if (at == at.parent_path() || at.empty()) break;
    }
    Listing listing{generation, {}};
    std::vector<std::filesystem::path> present;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(plugin_folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string text = it->path().filename().string();
        auto parsed = ParsePluginVersion(text);
        if (!parsed) continue;
        const auto library = it->path() / (name + kPluginLibrarySuffix);
        Watch(it->path(), generation);
        Watch(library, generation);
        std::error_code not_there;
        if (!std::filesystem::is_regular_file(library, not_there)) continue;
        present.push_back(library);
        listing.versions.push_back(ListedVersion{text, std::move(*parsed), library});
    }
    // Versions removed (an upgrade's old ones) keep nothing of theirs; a folder that could not be
    // read whole says nothing of what is gone, and is looked at again next time.
    if (!ec || ec == std::errc::no_such_file_or_directory) {
        Forget(plugin_folder, present);
        std::lock_guard lock(mutex_);
        if (watched && generation == generation_) listings_[plugin_folder] = listing;
    }
    return listing.versions;
}

PluginManager::CheckedFile PluginManager::Check(const std::filesystem::path& path, IValidator* validator,
                                                uint64_t generation) {
    CheckedFile checked;
    // Nothing watched changed since the file passed its check: what that check read is what runs.
    if (validator == nullptr) {
        std::lock_guard lock(mutex_);
        const auto kept = kept_files_.find(path);
        if (watch_ && generation == generation_ && kept != kept_files_.end() &&
            kept->second.generation == generation) {
            return kept->second.file;
        }
    }
    Watch(path.parent_path(), generation);
    Watch(path, generation);
    Watch(path.string() + ".sig", generation);
    // A file written to while it is checked is checked once more, then refused.
    for (int attempt = 0; attempt < 2; ++attempt) {
        checked = CheckedFile{};
        checked.path = path;
        const auto file = platform::OpenedFile::Open(path);
        if (file) checked.identity = file->Identity();
        if (!checked.identity) return checked;
        // A file that still shows what it showed at its last check runs the bytes that check read,
        // not a new reading: only checked bytes ever run, and each run need not read it whole again.
        // So does another name of that very file (a link), with its own signature checked.
        if (validator == nullptr) {
            const auto signature = platform::ReadFileIdentity(path.string() + ".sig");
            {
                std::lock_guard lock(mutex_);
                const auto kept = kept_files_.find(path);
                if (kept != kept_files_.end() && kept->second.file.identity == checked.identity &&
                    kept->second.signature == signature) {
                    // Watched from before it was looked at: kept for this generation's runs too.
                    kept->second.generation = generation;
                    return kept->second.file;
                }
            }
            checked.content = CopyOfSameFile(*checked.identity);
        }
        // Read before any check, once: these bytes, not the file, are what is checked and then run.
        const bool read = !checked.content;
        if (read) checked.content = Copy(*file);
        if (!checked.content) return checked;
        checked.digest = checked.content->digest;
        checked.result = CheckContent(checked, validator);
        // A validator of the caller's reads by path: its answer is for the file held only when the
        // path still names that file.
        const bool same_file = file->Identity() == checked.identity &&
                               (validator == nullptr || platform::ReadFileIdentity(path) == checked.identity);
        if (same_file) {
            if (validator == nullptr && checked.result == kValidationOk) {
                {
                    std::lock_guard lock(mutex_);
                    kept_files_[path] =
                        KeptFile{checked, platform::ReadFileIdentity(path.string() + ".sig"), generation};
                }
                // New bytes came in: what was kept of files gone or changed since goes.
                if (read) Forget({}, {});
            }
            return checked;
        }
    }
    checked.content.reset();
    checked.result = kValidationBadSignature;
    return checked;
}

std::shared_ptr<const PluginManager::SealedContent> PluginManager::CopyOfSameFile(
    const platform::FileIdentity& identity) {
    std::vector<std::pair<std::filesystem::path, std::shared_ptr<const SealedContent>>> candidates;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [path, kept] : kept_files_) {
            if (kept.file.identity == identity) candidates.emplace_back(path, kept.file.content);
        }
    }
    // Both names show the same numbers now, so they name one file: the one checked through the other.
    for (const auto& [path, content] : candidates) {
        if (platform::ReadFileIdentity(path) == identity) return content;
    }
    return nullptr;
}

std::shared_ptr<const PluginManager::SealedContent> PluginManager::Copy(const platform::OpenedFile& file) {
    // Refused before a byte is read when it is already too large; one that grows is cut off below.
    const auto identity = file.Identity();
    if (!identity || identity->size > kMaxPluginFileBytes) return nullptr;
    auto copy = platform::CopyInMemory::Create(file.Path());
    std::unique_ptr<EVP_MD_CTX, DigestFree> context(EVP_MD_CTX_new());
    if (!copy || !context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return nullptr;
    std::vector<unsigned char> window(kCopyWindowBytes);
    uint64_t size = 0;
    for (;;) {
        const auto got = file.ReadAt(size, window.data(), window.size());
        if (!got) return nullptr;
        if (*got == 0) break;
        size += *got;
        if (size > kMaxPluginFileBytes || EVP_DigestUpdate(context.get(), window.data(), *got) != 1 ||
            !copy->Append(window.data(), *got)) {
            return nullptr;
        }
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return nullptr;
    const std::string key(reinterpret_cast<const char*>(digest), length);
    auto held = [&]() -> std::shared_ptr<const SealedContent> {
        const auto found = copies_.find(key);
        return found != copies_.end() ? found->second.lock() : nullptr;
    };
    {
        std::lock_guard lock(mutex_);
        if (auto same = held()) return same;
    }
    auto sealed = copy->Seal();
    if (!sealed) return nullptr;
    auto content = std::make_shared<const SealedContent>(SealedContent{std::move(*sealed), key, size});
    std::lock_guard lock(mutex_);
    if (auto same = held()) return same;  // made at the same time by another check
    std::erase_if(copies_, [](const auto& entry) { return entry.second.expired(); });
    copies_[key] = content;
    return content;
}

void PluginManager::Forget(const std::filesystem::path& folder,
                           const std::vector<std::filesystem::path>& present) {
    // What goes is destroyed outside the lock: a plug-in object's end is the plug-in's code, and an
    // executor's end waits for it.
    std::vector<std::shared_ptr<LoadedPlugin>> unloaded;
    std::vector<std::unique_ptr<Executor>> ended;
    std::vector<std::pair<std::filesystem::path, std::optional<platform::FileIdentity>>> gone;
    if (folder.empty()) {
        std::vector<std::pair<std::filesystem::path, std::optional<platform::FileIdentity>>> kept;
        {
            std::lock_guard lock(mutex_);
            for (const auto& [path, file] : kept_files_) kept.emplace_back(path, file.file.identity);
        }
        for (auto& entry : kept) {
            if (platform::ReadFileIdentity(entry.first) != entry.second) gone.push_back(std::move(entry));
        }
    } else {
        // The names under the folder sort together, right after the folder's own.
        const std::string prefix = (folder / "").string();
        std::lock_guard lock(mutex_);
        for (auto it = kept_files_.lower_bound(folder); it != kept_files_.end(); ++it) {
            if (!it->first.string().starts_with(prefix)) break;
            if (std::find(present.begin(), present.end(), it->first) == present.end()) {
                gone.emplace_back(it->first, it->second.file.identity);
            }
        }
        auto not_present = [&](const auto& entries) {
            for (auto it = entries.lower_bound(folder); it != entries.end(); ++it) {
                if (!it->first.string().starts_with(prefix)) break;
                if (std::find(present.begin(), present.end(), it->first) == present.end()) {
                    gone.emplace_back(it->first, std::nullopt);
                }
            }
        };
        not_present(loaded_);
        not_present(checks_);
        for (const auto& executor : idle_executors_) {
            const auto& path = executor->library;
            if (path.string().starts_with(prefix) &&
                std::find(present.begin(), present.end(), path) == present.end()) {
                gone.emplace_back(path, executor->identity);
            }
        }
    }
    if (gone.empty()) return;
    std::unique_lock lock(mutex_);
    for (const auto& [path, identity] : gone) {
        // An idle executor of a file gone or changed would never run again, yet hold its copy.
        for (auto it = idle_executors_.begin(); it != idle_executors_.end();) {
            if ((*it)->library == path && (!identity || (*it)->identity == *identity)) {
                ended.push_back(std::move(*it));
                it = idle_executors_.erase(it);
            } else {
                ++it;
            }
        }
        // Only as it was seen: a check of the path since stays.
        if (auto kept = kept_files_.find(path);
            kept != kept_files_.end() && kept->second.file.identity == identity) {
            kept_files_.erase(kept);
        }
        checks_.erase(path);
        // A loaded plug-in stays while its file is there, whatever was written to it since.
        std::error_code ec;
        if (auto loaded = loaded_.find(path);
            loaded != loaded_.end() && (!folder.empty() || !std::filesystem::exists(path, ec))) {
            unloaded.push_back(std::move(loaded->second));
            loaded_.erase(loaded);
        }
    }
    lock.unlock();
    // Told at once, with one grace between them.
    for (auto& executor : ended) executor->process->CloseInput();
    const auto deadline = std::chrono::steady_clock::now() + platform::kChildEndGrace;
    for (auto& executor : ended) executor->process->End(deadline);
}

int32_t PluginManager::CheckContent(const CheckedFile& checked, IValidator* validator) {
    const auto& path = checked.path;
    if (validator != nullptr) return validator->ValidateFile(path.c_str());
    const auto signature = platform::ReadFileIdentity(path.string() + ".sig");
    {
        std::lock_guard lock(mutex_);
        // By the bytes, not by identity alone: a file renamed over the checked one, or an inode
        // reused, may keep every identity number.
        auto cached = checks_.find(path);
        if (cached != checks_.end() && !checked.digest.empty() && cached->second.digest == checked.digest &&
            cached->second.library == *checked.identity && cached->second.signature == signature) {
            return cached->second.result;
        }
    }
    // The digest of the bytes read: they are not read again for the signature.
    const int32_t result = validator_.ValidateDigest(path, checked.digest);
    std::lock_guard lock(mutex_);
    checks_[path] = CachedCheck{*checked.identity, signature, checked.digest, result};
    return result;
}

Error PluginManager::Load(const CheckedFile& checked, std::shared_ptr<LoadedPlugin>& plugin) {
    const auto& path = checked.path;
    {
        std::lock_guard lock(mutex_);
        if (auto found = loaded_.find(path); found != loaded_.end()) {
            plugin = found->second;
            return {};
        }
    }
    // From the sealed copy of the checked bytes: no constructor of a file written since ever runs.
    // Loaded outside the lock, so a plug-in slow to load holds no other call.
    if (!checked.content) return MakeError(kLoadFailed, "no checked copy of plug-in file " + path.string());
    auto loaded = std::make_shared<LoadedPlugin>();
    loaded->content = checked.content;
    loaded->library = platform::LibraryHandle(checked.content->copy);
    if (!loaded->library.IsOpen()) {
        return MakeError(kLoadFailed, "cannot load plug-in " + path.string() + ": " + loaded->library.Error());
    }
    auto load = reinterpret_cast<LoadPluginFunction>(loaded->library.Symbol(kLoadPluginExport));
    if (load == nullptr) return MakeError(kLoadFailed, "plug-in " + path.string() + " has no LoadPlugin");
    try {
        loaded->object.reset(load());
    } catch (const std::exception& e) {
        return MakeError(kLoadFailed, "LoadPlugin of " + path.string() + " failed: " + e.what());
    } catch (...) {
        return MakeError(kLoadFailed, "LoadPlugin of " + path.string() + " failed");
    }
    if (!loaded->object) return MakeError(kLoadFailed, "LoadPlugin of " + path.string() + " gave nothing");
    {
        std::lock_guard lock(mutex_);
        // Loaded at the same time by another call: one plug-in object per file, the first one.
        plugin = loaded_.emplace(path, loaded).first->second;
    }
    return {};  // one not kept goes here, outside the lock
}

Error PluginManager::Describe(const char* name, const char* version, PluginDescriptionResult& result,
                              IValidator* validator, Prepared* prepared) {
    result = PluginDescriptionResult{};
    if (name == nullptr || *name == '\0' || version == nullptr) {
        return MakeError(kBadArgument, "a plug-in name and version are required");
    }
    const std::string range = version;
    if (!IsValidVersionRange(range)) return MakeError(kBadArgument, "invalid version range '" + range + "'");
    const std::string plugin_name = name;
    if (plugin_name.find_first_of("/\\") != std::string::npos || plugin_name == "." || plugin_name == "..") {
        return MakeError(kBadArgument, "invalid plug-in name '" + plugin_name + "'");
    }

    std::filesystem::path in_memory;
    {
        std::lock_guard lock(mutex_);
        in_memory = in_memory_folder_;
    }
    // The highest matching version; the in-memory folder wins a tie.
    const uint64_t generation = Generation();
    std::optional<std::vector<uint64_t>> best;
    for (const auto& [folder, is_in_memory] : {std::pair{in_memory, true}, std::pair{plugins_folder_, false}}) {
        if (folder.empty()) continue;
        for (const auto& listed : Versions(folder, plugin_name, generation)) {
            if (!VersionMatchesRange(listed.parsed, range)) continue;
            if (best && CompareVersions(listed.parsed, *best) <= 0) continue;
            best = listed.parsed;
            result.version = listed.text;
            result.path = listed.library;
            result.inMemory = is_in_memory;
        }
    }
    if (!best) {
        result.notFound = true;
        return {};
    }
    result.name = plugin_name;
    Prepared own;
    Prepared& ready = prepared != nullptr ? *prepared : own;
    ready.checked = Check(result.path, validator, generation);
    result.isSignatureValid = ready.checked.result == kValidationOk;
    if (result.isSignatureValid) {
        if (result.inMemory) {
            if (Error error = Load(ready.checked, ready.plugin)) return error;
        }
        result.isLoaded = true;
    }
    std::lock_guard lock(mutex_);
    if (auto run = runs_.find(RunKey(result.name, result.version)); run != runs_.end() && run->second.running > 0) {
        result.state = kPluginRunning;
        result.startTime = FormatUtc(run->second.start_ticks);
    }
    return {};
}

Error PluginManager::GetPluginDescription(const char* name, const char* version, PluginDescriptionResult& result,
                                          IValidator* validator) {
    return Describe(name, version, result, validator);
}

void PluginManager::BeginRun(const std::string& key, ActiveRun* run) {
    std::lock_guard lock(mutex_);
    auto& record = runs_[key];
    // Listed before it is counted: a list that cannot grow leaves the record as it was.
    if (run != nullptr) {
        record.runs.push_back(run);
    } else {
        ++record.in_process;
    }
    if (record.running++ == 0) record.start_ticks = platform::NowTicks();
}

void PluginManager::EndRun(const std::string& key, ActiveRun* run) {
    std::lock_guard lock(mutex_);
    auto& record = runs_[key];
    if (run != nullptr) {
        std::erase(record.runs, run);
    } else {
        --record.in_process;
    }
    if (--record.running == 0) runs_.erase(key);
    run_ended_.notify_all();
}

bool PluginManager::Attach(ActiveRun& run, Executor* executor) {
    std::lock_guard lock(mutex_);
    if (run.stopped && executor != nullptr) return false;
    run.executor = executor;
    return true;
}

DynamicBufferResult PluginManager::ExecutePlugin(const char* name, const char* version, const char*& input,
                                                 const PluginExecutionPolicy&, IPluginExecutor*,
                                                 IValidator* validator) {
    PluginDescriptionResult description;
    Prepared prepared;
    if (Error error = Describe(name, version, description, validator, &prepared)) {
        return DynamicBufferResult(error);
    }
    if (description.notFound) {
        return DynamicBufferResult(MakeError(kNotFound, std::string("no plug-in ") + name + " version " + version));
    }
    if (!description.isSignatureValid) return DynamicBufferResult(NotSigned(description.path));
    if (input == nullptr) return DynamicBufferResult(MakeError(kBadArgument, "no plug-in input"));

    const std::string key = RunKey(description.name, description.version);
    try {
        if (description.inMemory) {
            std::lock_guard run_lock(prepared.plugin->run_mutex);
            BeginRun(key, nullptr);
            const AtExit end_run([&] { EndRun(key, nullptr); });
            return RunInProcess(*prepared.plugin, input);
        }
        ActiveRun run;
        BeginRun(key, &run);
        // A run that throws is no longer listed either: a stop would reach it on a stack that is gone.
        const AtExit end_run([&] { EndRun(key, &run); });
        const foundation::StopCallback at_run_stop(foundation::RunStop(), [this, &run] { StopAtRunStop(run); });
        return RunThroughExecutor(run, std::move(prepared.checked), input, validator);
    } catch (const std::exception& e) {
        // A thread, a process or memory that could not be had: this run fails, as an answer.
        return DynamicBufferResult(MakeError(kExecutionFailed, std::string("plug-in run failed: ") + e.what()));
    }
}

void PluginManager::StopAtRunStop(ActiveRun& run) {
    // Called under the stop token's lock: only signals, and leaves the wait for the grace to the killer.
    std::lock_guard lock(mutex_);
    run.stopped = true;
    if (run.executor == nullptr) return;  // none attached: none will be
    run.executor->stopped = true;
    run.executor->process->Terminate();
    run.kill_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRunStopGraceMs);
    if (killing_) return;
    // One that has finished waits on nothing: joined at once.
    if (killer_.joinable()) killer_.join();
    try {
        killer_ = std::thread([this] { KillAfterGrace(); });
        killing_ = true;
    } catch (...) {
        // The stop must go on, whatever the thread lacked: without one to wait out the grace, the
        // executor gets none.
        std::string cause = "unknown exception";
        try {
            throw;
        } catch (const std::exception& e) {
            cause = e.what();
        } catch (...) {
        }
        LOG_WARNING << "PluginManager::StopAtRunStop cannot wait out the grace (" << cause
                    << "): the executor is killed at once";
        run.executor->process->Kill();
        run.kill_at.reset();
    }
}

void PluginManager::KillAfterGrace() {
    std::unique_lock lock(mutex_);
    for (;;) {
        std::optional<std::chrono::steady_clock::time_point> next;
        const auto now = std::chrono::steady_clock::now();
        for (auto& [key, record] : runs_) {
            for (ActiveRun* run : record.runs) {
                if (!run->kill_at) continue;
                if (run->executor != nullptr && *run->kill_at <= now) run->executor->process->Kill();
                if (run->executor == nullptr || *run->kill_at <= now) {
                    run->kill_at.reset();
                } else if (!next || *run->kill_at < *next) {
                    next = run->kill_at;
                }
            }
        }
        if (!next) {
            killing_ = false;
            return;
        }
        run_ended_.wait_until(lock, *next);
    }
}

DynamicBufferResult PluginManager::RunInProcess(LoadedPlugin& plugin, const char* input) {
    // The host's buffers: the first one and any the plug-in asks for instead.
    std::map<char*, std::unique_ptr<char[]>> buffers;
    std::map<char*, uint64_t> sizes;
    auto allocate_buffer = [&](uint64_t size) {
        auto buffer = std::make_unique<char[]>(size);
        char* raw = buffer.get();
        buffers[raw] = std::move(buffer);
        sizes[raw] = size;
        return raw;
    };
    PluginBufferAllocator allocator;
    allocator.allocate = allocate_buffer;
    allocator.release = [&](char*& buffer, uint64_t) {
        buffers.erase(buffer);
        sizes.erase(buffer);
        buffer = nullptr;
    };
    char* output = allocate_buffer(kOutputBufferSize);
    output[0] = '\0';
    try {
        plugin.object->Execute(input, output, allocator);
    } catch (const std::exception& e) {
        return DynamicBufferResult(MakeError(kExecutionFailed, std::string("plug-in raised: ") + e.what()));
    } catch (...) {
        return DynamicBufferResult(MakeError(kExecutionFailed, "plug-in raised an exception"));
    }
    std::vector<char> answer{'\0'};
    if (auto size = sizes.find(output); output != nullptr && size != sizes.end()) {
        // Never read past the buffer, whatever the plug-in wrote.
        const size_t length = strnlen(output, size->second);
        answer.assign(output, output + length);
        answer.push_back('\0');
    }
    return DynamicBufferResult(std::move(answer));
}

std::unique_ptr<PluginManager::Executor> PluginManager::TakeExecutor(const CheckedFile& checked,
                                                                     std::string& failure) {
    // Ended outside the lock: closing an executor waits for it.
    std::vector<std::unique_ptr<Executor>> ended;
    std::unique_ptr<Executor> found;
    {
        std::lock_guard lock(mutex_);
        for (size_t i = idle_executors_.size(); i-- > 0;) {
            auto& executor = idle_executors_[i];
            const bool same_file = executor->library == checked.path;
            const bool same_check =
                executor->identity == *checked.identity && executor->digest == checked.digest;
            // One that ended while idle (killed from outside) would fail the run it is given, and one
            // of another check of the file runs what the file was then.
            if (executor->process->HasEnded() || (same_file && !same_check)) {
                ended.push_back(std::move(executor));
            } else if (same_file && !found) {
                found = std::move(executor);
            } else {
                continue;
            }
            idle_executors_.erase(idle_executors_.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
    if (found) return found;
    // The executor runs the sealed copy of the checked bytes, whatever the path holds by the time it
    // loads.
    if (!checked.content) {
        failure = "no checked copy of plug-in file " + checked.path.string();
        return nullptr;
    }
    int spawn_error = 0;
    auto process = platform::ChildProcess::Start(executor_, {executor_protocol::kServeOption}, &spawn_error,
                                                 &checked.content->copy);
    if (!process) {
        failure = "cannot start " + executor_.string() + ": " + std::system_category().message(spawn_error);
        return nullptr;
    }
    auto executor = std::make_unique<Executor>();
    executor->process = std::move(process);
    executor->content = checked.content;
    executor->library = checked.path;
    executor->identity = *checked.identity;
    executor->digest = checked.digest;
    return executor;
}

void PluginManager::ReturnExecutor(std::unique_ptr<Executor> executor) {
    std::unique_ptr<Executor> oldest;
    {
        std::lock_guard lock(mutex_);
        if (executor->stopped) {
            oldest = std::move(executor);
        } else {
            // Most recently used last; when too many are idle, the one idle longest goes.
            idle_executors_.push_back(std::move(executor));
            if (idle_executors_.size() > kMaxIdleExecutors) {
                oldest = std::move(idle_executors_.front());
                idle_executors_.erase(idle_executors_.begin());
            }
        }
    }
    oldest.reset();  // ends it, outside the lock
}

DynamicBufferResult PluginManager::RunThroughExecutor(ActiveRun& run, CheckedFile checked, const char* input,
                                                      IValidator* validator) {
    const std::filesystem::path library = checked.path;
    auto trimmed = [](std::string text) {
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        return text;
    };
    // A second attempt only when the executor refuses the check it was given, after a check of its
    // own whose bytes are held for that attempt, and never once the run was stopped.
    for (int attempt = 1;; ++attempt) {
        {
            std::lock_guard lock(mutex_);
            if (run.stopped) return DynamicBufferResult(Stopped());
        }
        std::string failure;
        auto executor = TakeExecutor(checked, failure);
        if (!executor) return DynamicBufferResult(MakeError(kExecutorFailed, failure));
        // A run stopped before this attempt began ends the executor it took, as a stop ends the others.
        if (!Attach(run, executor.get())) return DynamicBufferResult(Stopped());
        // Detached before the executor goes, however the attempt ends.
        const AtExit detach([&] { Attach(run, nullptr); });
        std::string output, error_output;
        const bool exchanged = executor->process->Exchange(
            executor_protocol::Request(library.string(), *checked.identity, input), output, error_output,
            [](const std::string& received) { return executor_protocol::ParseReply(received).has_value(); });
        const auto reply = exchanged ? executor_protocol::ParseReply(output) : std::nullopt;
        // Without a whole reply the executor has ended (crashed, killed, stopped): never reused.
        const int status = reply ? 0 : executor->process->Wait();
        Attach(run, nullptr);

        if (!reply) {
            executor.reset();
            if (!exchanged) {
                return DynamicBufferResult(MakeError(kExecutorFailed, "plug-in executor pipes failed"));
            }
            const std::string message = trimmed(error_output);
            std::string how = status < 0 ? "was ended by signal " + std::to_string(-status)
                                         : "failed with exit code " + std::to_string(status);
            return DynamicBufferResult(MakeError(
                kExecutorFailed, "plug-in executor " + how + (message.empty() ? "" : ": " + message)));
        }
        if (reply->status == executor_protocol::kFileChangedStatus) {
            executor.reset();
            if (attempt < 2) {
                // Looked at anew, whatever the watch saw (a write through a mapping tells it nothing).
                {
                    std::lock_guard lock(mutex_);
                    watch_.reset();
                }
                checked = Check(library, validator, Generation());
                if (checked.result != kValidationOk) return DynamicBufferResult(NotSigned(library));
                continue;
            }
        } else {
            ReturnExecutor(std::move(executor));
        }
        if (reply->status != 0) {
            return DynamicBufferResult(MakeError(kExecutorFailed, "plug-in executor failed with exit code " +
                                                                      std::to_string(reply->status) + ": " +
                                                                      trimmed(std::string(reply->payload))));
        }
        std::vector<char> answer(reply->payload.begin(),
                                 std::find(reply->payload.begin(), reply->payload.end(), '\0'));
        answer.push_back('\0');
        return DynamicBufferResult(std::move(answer));
    }
}

Error PluginManager::StopPlugin(const char* name, const char* version, int64_t timeout,
                                PluginTerminationState& state) {
    state = PluginTerminationState{};
    if (name == nullptr || version == nullptr) return MakeError(kBadArgument, "a plug-in name and version are required");
    const std::string key = RunKey(name, version);
    std::unique_lock lock(mutex_);
    auto record = runs_.find(key);
    if (record == runs_.end()) {
        state.terminated = true;
        return {};
    }
    state.wasRunning = true;
    if (record->second.in_process > 0) {
        return MakeError(kCannotStop, std::string("plug-in ") + name + " version " + version +
                                          " runs inside this process and cannot be stopped");
    }
    for (auto* run : record->second.runs) {
        run->stopped = true;
        if (run->executor == nullptr) continue;
        run->executor->stopped = true;
        run->executor->process->Terminate();
    }
    auto ended = [&] { return runs_.find(key) == runs_.end(); };
    if (!run_ended_.wait_for(lock, std::chrono::milliseconds(std::max<int64_t>(timeout, 0)), ended)) {
        if (auto still = runs_.find(key); still != runs_.end()) {
            for (auto* run : still->second.runs) {
                run->stopped = true;
                if (run->executor == nullptr) continue;
                run->executor->stopped = true;
                run->executor->process->Kill();
            }
        }
        state.killed = true;
        // A killed executor ends at once; its run only has to read the closed pipes.
        if (!run_ended_.wait_for(lock, std::chrono::seconds(5), ended)) {
            return MakeError(kCannotStop, std::string("plug-in ") + name + " version " + version + " did not end");
        }
    }
    state.terminated = true;
    return {};
}

Error PluginManager::TerminatePlugin(const char* name, const char* version) {
    PluginTerminationState state;
    return StopPlugin(name, version, 0, state);
}

}  // namespace zelko::shared::plugin
