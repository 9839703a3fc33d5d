#pragma once

// Our plug-in manager. Plug-ins live in a collectors folder, one folder per plug-in name holding
// one folder per version:
//   <folder>/<name>/<version>/<name>.so     the plug-in library
//   <folder>/<name>/<version>/<name>.so.sig its detached signature (see Validator)
// Plug-ins found in the in-memory folder run inside this process, on a plug-in object kept from
// their first use; the others run in zelko-plugin-executor processes that the manager keeps from
// run to run (a few idle ones at most), one run at a time each. What runs is the bytes whose
// signature was checked: the check reads them once through a descriptor opened before it into a
// sealed copy in memory outside the process's heap, and that copy, not whatever is at the path
// later, is loaded in process or handed to the executor at its start. Files of the same content
// share one copy, which goes once no check, loaded plug-in or executor refers to it. An executor
// runs one check of one plug-in file only: once the file has been replaced or rewritten, or when
// its run crashed or was stopped, it is not used again, and a replaced file is checked again
// before anything runs it. What a run needs of the folders and the file (the versions there, the
// file's identity and check) is looked up once and kept while a watch of them (platform/
// change_watch.h) sees no change: a run costs no look at the disk. At the run's stop (foundation/run_stop.h) executor runs in progress
// end as StopPlugin ends them, and no executor starts.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "outside/error/error.h"
#include "outside/plugin_manager/validator.h"
#include "platform/file_identity.h"

namespace zelko::platform {
class ChangeWatch;
class ChildProcess;
class OpenedFile;
}

namespace zelko::shared::plugin {

using shared::error::Error;

inline constexpr const char* kPluginLibrarySuffix = ".so";
inline constexpr const char* kPluginExecutorName = "zelko-plugin-executor";
// A file larger than this is not read, so neither copied nor run.
inline constexpr size_t kMaxPluginFileBytes = 256u * 1024 * 1024;
// How long an executor told to end at the run's stop has before it is killed.
inline constexpr int64_t kRunStopGraceMs = 500;

// Run states of a plug-in.
enum PluginRunState : int32_t { kPluginIdle = 0, kPluginRunning = 1 };

struct PluginDescriptionResult {
    bool notFound = false;
    bool isSignatureValid = false;
    // The plug-in is ready to run: its file checked and, in process, its library loaded.
    bool isLoaded = false;
    bool inMemory = false;
    std::string name;
    std::string version;  // exact version found
    std::filesystem::path path;
    int32_t state = kPluginIdle;
    // Start of the current run as UTC "YYYY-MM-DDThh:mm:ss+00:00"; empty when idle.
    std::string startTime;
};

struct PluginExecutionPolicy {};

struct PluginTerminationState {
    bool wasRunning = false;
    bool terminated = false;  // every run of it ended
    bool killed = false;      // a run had to be killed after the timeout
};

// Runs a plug-in somewhere else than the manager would; accepted for the calling contract, unused.
class IPluginExecutor {
  public:
    virtual ~IPluginExecutor() = default;
};

class DynamicBufferResult {
  public:
    DynamicBufferResult() = default;
    explicit DynamicBufferResult(Error error) : error_(std::move(error)) {}
    explicit DynamicBufferResult(std::vector<char> output) : output_(std::move(output)) {}

    Error GetError() const { return error_; }
    // Bytes of the output with its NUL: 1 means no output (0 only with an error).
    uint64_t GetOutputSize() const { return output_.size(); }
    // NUL-terminated text, valid while the result lives.
    const char* GetOutput() const { return output_.empty() ? "" : output_.data(); }

  private:
    Error error_;
    std::vector<char> output_;
};

class IPluginManager {
  public:
    virtual DynamicBufferResult ExecutePlugin(const char* name, const char* version, const char*& input,
                                              const PluginExecutionPolicy& policy, IPluginExecutor* executor,
                                              IValidator* validator) = 0;
    // version: an exact version ("1.2.0") or a range (">=1.2.0", ">", "<=", "<", "=").
    virtual Error GetPluginDescription(const char* name, const char* version, PluginDescriptionResult& result,
                                       IValidator* validator) = 0;
    virtual Error GetError() const = 0;
    virtual Error TerminatePlugin(const char* name, const char* version) = 0;
    // Ends the executor processes running the plug-in: asked first, killed once `timeout`
    // milliseconds have passed. Later runs get new executors.
    virtual Error StopPlugin(const char* name, const char* version, int64_t timeout,
                             PluginTerminationState& state) = 0;
    virtual Error InitializeInMemoryPlugins(const char* folder) = 0;
    virtual ~IPluginManager() = default;
};

// Numeric dotted versions ("1", "1.2.0", "10.0.3.4"); empty when the text is not one.
std::optional<std::vector<uint64_t>> ParsePluginVersion(const std::string& text);
// Whether the version satisfies the range; a range that cannot be read matches nothing.
bool VersionMatchesRange(const std::vector<uint64_t>& version, const std::string& range);
bool IsValidVersionRange(const std::string& range);

class PluginManager : public IPluginManager {
  public:
    // executor: the executor program; empty means zelko-plugin-executor beside the running program.
    PluginManager(const char* plugins_folder, const char* severity, std::filesystem::path executor = {});
    // Settings for the manager's own signature checks (else those of a default Validator).
    PluginManager(const char* plugins_folder, const char* severity, std::filesystem::path executor,
                  ValidatorSettings validation);
    ~PluginManager() override;
    PluginManager(const PluginManager&) = delete;
    PluginManager& operator=(const PluginManager&) = delete;

    DynamicBufferResult ExecutePlugin(const char* name, const char* version, const char*& input,
                                      const PluginExecutionPolicy& policy, IPluginExecutor* executor,
                                      IValidator* validator) override;
    Error GetPluginDescription(const char* name, const char* version, PluginDescriptionResult& result,
                               IValidator* validator) override;
    Error GetError() const override;
    Error TerminatePlugin(const char* name, const char* version) override;
    Error StopPlugin(const char* name, const char* version, int64_t timeout,
                     PluginTerminationState& state) override;
    Error InitializeInMemoryPlugins(const char* folder) override;

    // The sealed copies of checked bytes that something still refers to, and their bytes.
    struct HeldCopies {
        size_t copies = 0;
        uint64_t bytes = 0;
    };
    HeldCopies Held() const;

  private:
    struct SealedContent;
    struct LoadedPlugin;
    struct RunRecord;
    struct ActiveRun;
    struct Executor;
    struct CachedCheck {
        platform::FileIdentity library;
        std::optional<platform::FileIdentity> signature;
        std::string digest;  // of the bytes checked: other bytes may show the same identity
        int32_t result = 0;
    };
    // A plug-in file as its check read it: the bytes checked, which are the ones that run, what the
    // file was then, and the check's result.
    struct CheckedFile {
        std::filesystem::path path;
        std::optional<platform::FileIdentity> identity;
        std::shared_ptr<const SealedContent> content;  // shared by every file of the same bytes
        std::string digest;                            // SHA-256 of content
        int32_t result = kValidationNoFile;
    };
    // A file that passed its check, with its signature file's identity at that check and the
    // generation of the watch it was looked up in.
    struct KeptFile {
        CheckedFile file;
        std::optional<platform::FileIdentity> signature;
        uint64_t generation = 0;
    };
    // The versions found in a plug-in's folder, as looked up in a generation of the watch.
    struct ListedVersion {
        std::string text;
        std::vector<uint64_t> parsed;
        std::filesystem::path library;
    };
    struct Listing {
        uint64_t generation = 0;
        std::vector<ListedVersion> versions;
    };
    // What a run needs of its description: the checked file and, in process, its loaded plug-in.
    struct Prepared {
        CheckedFile checked;
        std::shared_ptr<LoadedPlugin> plugin;
    };

    Error Describe(const char* name, const char* version, PluginDescriptionResult& result,
                   IValidator* validator, Prepared* prepared = nullptr);
    // The watch's generation now: it moves on whenever something watched changed (or nothing can be
    // watched), which drops what was looked up before.
    uint64_t Generation();
    // Watches the path in the generation's watch, before the path is read; false when it is not
    // watched (missing, or the generation is over).
    bool Watch(const std::filesystem::path& path, uint64_t generation);
    // The versions in folder/name, looked up again only in a new generation; empty when the folder
    // cannot be read.
    std::vector<ListedVersion> Versions(const std::filesystem::path& folder, const std::string& name,
                                        uint64_t generation);
    CheckedFile Check(const std::filesystem::path& path, IValidator* validator, uint64_t generation);
    // The checked copy of another path that names this very file now (a link to it), if any.
    std::shared_ptr<const SealedContent> CopyOfSameFile(const platform::FileIdentity& identity);
    // A sealed copy of the file's bytes, read once and digested as they are read; the one copy
    // already held of the same bytes when there is one. Null when the file cannot be read whole.
    std::shared_ptr<const SealedContent> Copy(const platform::OpenedFile& file);
    // Forgets what was kept of files no longer there: under `folder` those not in `present`, or
    // (with an empty folder) every one whose path no longer shows the file checked.
    void Forget(const std::filesystem::path& folder, const std::vector<std::filesystem::path>& present);
    int32_t CheckContent(const CheckedFile& checked, IValidator* validator);
    Error Load(const CheckedFile& checked, std::shared_ptr<LoadedPlugin>& plugin);
    DynamicBufferResult RunInProcess(LoadedPlugin& plugin, const char* input);
    DynamicBufferResult RunThroughExecutor(ActiveRun& run, CheckedFile checked, const char* input,
                                           IValidator* validator);
    // An idle executor of this plug-in file as checked, or a new one handed a sealed copy of the
    // checked bytes; null with the reason when none can be started. Idle ones of the file as it was
    // before are ended.
    std::unique_ptr<Executor> TakeExecutor(const CheckedFile& checked, std::string& failure);
    // Keeps the executor for later runs of its file, unless it was stopped; when enough are idle,
    // the one idle longest is ended.
    void ReturnExecutor(std::unique_ptr<Executor> executor);
    // run: null for a run in this process. The record of the run stays from its begin to its end,
    // over every attempt.
    void BeginRun(const std::string& key, ActiveRun* run);
    void EndRun(const std::string& key, ActiveRun* run);
    // Gives the run's attempt its executor; false, and nothing given, once the run was stopped.
    bool Attach(ActiveRun& run, Executor* executor);
    // The run's stop reached this run: its executor is told to end, and killed after the grace.
    void StopAtRunStop(ActiveRun& run);
    // Kills the executors of runs stopped at the run's stop once their grace is over.
    void KillAfterGrace();

    std::filesystem::path plugins_folder_;
    std::filesystem::path executor_;
    Error error_;
    Validator validator_;

    mutable std::mutex mutex_;  // everything below
    std::condition_variable run_ended_;
    std::filesystem::path in_memory_folder_;
    std::map<std::filesystem::path, std::shared_ptr<LoadedPlugin>> loaded_;
    std::map<std::filesystem::path, CachedCheck> checks_;
    std::map<std::filesystem::path, KeptFile> kept_files_;
    std::unique_ptr<platform::ChangeWatch> watch_;  // of what generation_'s look-ups read
    uint64_t generation_ = 0;
    std::map<std::filesystem::path, Listing> listings_;  // by folder/name
    std::map<std::string, std::weak_ptr<const SealedContent>> copies_;  // by digest
    std::map<std::string, RunRecord> runs_;  // by name + "\n" + exact version
    std::vector<std::unique_ptr<Executor>> idle_executors_;  // the most recently used last
    bool killing_ = false;                                   // killer_ waits for graces to end
    std::thread killer_;
};

}  // namespace zelko::shared::plugin
