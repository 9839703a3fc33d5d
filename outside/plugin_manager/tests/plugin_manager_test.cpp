#include "outside/plugin_manager/plugin_manager.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <optional>
#include <thread>
#include <utility>

#include "foundation/run_stop.h"
#include "outside/plugin_manager/executor_protocol.h"
#include "platform/child_process.h"
#include "platform/clock.h"
#include "platform/opened_file.h"
#include "testing/log_capture.h"
#include "testing/memory_folder.h"
#include "testing/temp_system_root.h"
#include "testing/thread_fault/thread_fault.h"

namespace zelko::shared::plugin {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

std::vector<unsigned char> ReadBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A signing key of the test, its public half written as PEM.
class SigningKey {
  public:
    SigningKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")) {}
    explicit SigningKey(size_t rsa_bits) : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", rsa_bits)) {}
    ~SigningKey() { EVP_PKEY_free(key_); }

    void WritePublic(const fs::path& path) const {
        std::FILE* file = std::fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        PEM_write_PUBKEY(file, key_);
        std::fclose(file);
    }

    void Sign(const fs::path& file) const {
        auto content = ReadBytes(file);
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        size_t size = 0;
        ASSERT_EQ(EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key_), 1);
        ASSERT_EQ(EVP_DigestSign(context, nullptr, &size, content.data(), content.size()), 1);
        std::vector<unsigned char> signature(size);
        ASSERT_EQ(EVP_DigestSign(context, signature.data(), &size, content.data(), content.size()), 1);
        EVP_MD_CTX_free(context);
        std::ofstream(file.string() + ".sig", std::ios::binary)
            .write(reinterpret_cast<const char*>(signature.data()), static_cast<std::streamsize>(size));
    }

  private:
    EVP_PKEY* key_;
};

class PluginManagerTest : public zelko::testing::SystemRootTest {
  protected:
    void SetUp() override {
        SystemRootTest::SetUp();
        key_.WritePublic(public_key());
    }

    fs::path collectors() const { return scratch() / "collectors"; }
    fs::path in_memory() const { return scratch() / "inmem"; }
    fs::path public_key() const { return scratch() / "signing.pem"; }

    // Installs the test plug-in as name/version in the folder, signed unless told otherwise.
    fs::path Install(const fs::path& folder, const std::string& name, const std::string& version,
                     bool sign = true) {
        const auto target = folder / name / version / (name + ".so");
        fs::create_directories(target.parent_path());
        fs::copy_file(ZELKO_TEST_PLUGIN, target, fs::copy_options::overwrite_existing);
        if (sign) key_.Sign(target);
        return target;
    }

    std::unique_ptr<PluginManager> Manager(bool accept_unsigned = false) {
        auto manager = std::make_unique<PluginManager>(collectors().c_str(), "info", ZELKO_PLUGIN_EXECUTOR,
                                                       ValidatorSettings{public_key(), accept_unsigned});
        EXPECT_FALSE(manager->GetError());
        manager->InitializeInMemoryPlugins(in_memory().c_str());
        return manager;
    }

    // Runs a plug-in into its hang and triggers the run's stop with the grace's thread failing.
    void ExpectTheRunsStopKillsAtOnce(bool no_memory);

    static DynamicBufferResult Run(IPluginManager& manager, const std::string& name, const std::string& version,
                                   const std::string& input) {
        const char* text = input.c_str();
        return manager.ExecutePlugin(name.c_str(), version.c_str(), text, PluginExecutionPolicy{}, nullptr, nullptr);
    }

    SigningKey key_;
};

TEST_F(PluginManagerTest, PicksTheHighestVersionInTheRange) {
    Install(collectors(), "p", "1.0.0");
    Install(collectors(), "p", "1.2.0");
    Install(collectors(), "p", "1.10.0");
    Install(collectors(), "p", "2.0.0");
    Install(in_memory(), "p", "1.2.0");
    fs::create_directories(collectors() / "p" / "9.9.9");  // no library: ignored
    fs::create_directories(collectors() / "p" / "latest");
    auto manager = Manager();

    struct Case {
        const char* range;
        const char* version;  // empty: not found
        bool in_memory;
    } cases[] = {
        {">=1.2.0", "2.0.0", false}, {"1.2.0", "1.2.0", true},    {"=1.10.0", "1.10.0", false},
        {"<2", "1.10.0", false},     {"<=1.2", "1.2.0", true},    {">2.0.0", "", false},
        {"1.1.0", "", false},        {">=1.0.0", "2.0.0", false}, {"1", "1.0.0", false},
    };
    for (const auto& c : cases) {
        PluginDescriptionResult result;
        ASSERT_FALSE(manager->GetPluginDescription("p", c.range, result, nullptr)) << c.range;
        EXPECT_EQ(result.notFound, *c.version == '\0') << c.range;
        EXPECT_EQ(result.version, c.version) << c.range;
        if (*c.version == '\0') continue;
        EXPECT_EQ(result.inMemory, c.in_memory) << c.range;
        EXPECT_EQ(result.name, "p");
        EXPECT_TRUE(result.isSignatureValid && result.isLoaded) << c.range;
        EXPECT_EQ(result.state, kPluginIdle);
    }

    PluginDescriptionResult result;
    for (const char* bad : {"", ">=", "~1.2", ">=1.x", "=>1.0"}) {
        EXPECT_TRUE(manager->GetPluginDescription("p", bad, result, nullptr)) << bad;
    }
    for (const char* bad_name : {"", "../p", "a/b"}) {
        EXPECT_TRUE(manager->GetPluginDescription(bad_name, "1.0.0", result, nullptr)) << bad_name;
    }
    ASSERT_FALSE(manager->GetPluginDescription("missing", ">=1.0.0", result, nullptr));
    EXPECT_TRUE(result.notFound);
    EXPECT_THAT(Run(*manager, "missing", "1.0.0", "{}").GetError().what(), HasSubstr("no plug-in missing"));
}

TEST_F(PluginManagerTest, RunsInProcessAndThroughTheExecutor) {
    Install(in_memory(), "local", "1.0.0");
    Install(collectors(), "remote", "1.0.0");
    auto manager = Manager();
    const std::string own_pid = std::to_string(::getpid());

    for (const char* name : {"local", "remote"}) {
        SCOPED_TRACE(name);
        const bool local = std::string(name) == "local";
        auto echo = Run(*manager, name, "1.0.0", R"({"op":"echo","text":"hello %s %n"})");
        ASSERT_FALSE(echo.GetError()) << echo.GetError().what();
        EXPECT_STREQ(echo.GetOutput(), "hello %s %n");
        EXPECT_EQ(echo.GetOutputSize(), 12u);

        auto pid = Run(*manager, name, "1.0.0", R"({"op":"pid"})");
        EXPECT_EQ(pid.GetOutput() == own_pid, local);

        // An answer past the first buffer comes back whole through the host's allocator.
        auto big = Run(*manager, name, "1.0.0", R"({"op":"big","size":65536})");
        ASSERT_FALSE(big.GetError()) << big.GetError().what();
        EXPECT_EQ(big.GetOutputSize(), 65537u);
        EXPECT_EQ(std::string(big.GetOutput()), std::string(65536, 'x'));

        auto empty = Run(*manager, name, "1.0.0", R"({"op":"echo"})");
        EXPECT_FALSE(empty.GetError());
        EXPECT_EQ(empty.GetOutputSize(), 1u);

        auto thrown = Run(*manager, name, "1.0.0", R"({"op":"throw"})");
        EXPECT_THAT(thrown.GetError().what(), HasSubstr("test plug-in raised"));

        const char* no_input = nullptr;
        EXPECT_TRUE(manager->ExecutePlugin(name, "1.0.0", no_input, {}, nullptr, nullptr).GetError());
    }

    auto crash = Run(*manager, "remote", "1.0.0", R"({"op":"crash"})");
    EXPECT_THAT(crash.GetError().what(), HasSubstr("was ended by signal 6"));

    // A missing executor program is an error of the run, not of the manager.
    PluginManager broken(collectors().c_str(), "info", scratch() / "no-executor",
                         ValidatorSettings{public_key(), false});
    EXPECT_THAT(Run(broken, "remote", "1.0.0", R"({"op":"pid"})").GetError().what(), HasSubstr("cannot start"));
}

bool ProcessExists(const std::string& pid) { return ::kill(std::stoi(pid), 0) == 0; }

// Whether the child has ended and waits to be reaped by its owner.
bool IsZombie(const std::string& pid) {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t end = text.rfind(')');
    return end != std::string::npos && text.size() > end + 2 && text[end + 2] == 'Z';
}

TEST_F(PluginManagerTest, KeptExecutorServesRunAfterRunAndIsReplacedAfterACrash) {
    Install(collectors(), "remote", "1.0.0");
    Install(collectors(), "other", "2.0.0");
    auto manager = Manager();
    const std::string own_pid = std::to_string(::getpid());

    const std::string executor = Run(*manager, "remote", "1.0.0", R"({"op":"pid"})").GetOutput();
    ASSERT_NE(executor, own_pid);
    EXPECT_EQ(Run(*manager, "remote", "1.0.0", R"({"op":"pid"})").GetOutput(), executor);
    // Another plug-in gets an executor of its own; a failed run and an answer past the first buffer
    // keep the same process.
    const std::string other = Run(*manager, "other", "2.0.0", R"({"op":"pid"})").GetOutput();
    EXPECT_NE(other, executor);
    EXPECT_NE(other, own_pid);
    EXPECT_THAT(Run(*manager, "remote", "1.0.0", R"({"op":"throw"})").GetError().what(),
                HasSubstr("failed with exit code 6: plug-in failed: test plug-in raised"));
    EXPECT_EQ(Run(*manager, "remote", "1.0.0", R"({"op":"big","size":100000})").GetOutputSize(), 100001u);
    EXPECT_EQ(Run(*manager, "remote", "1.0.0", R"({"op":"pid"})").GetOutput(), executor);

    // A crash ends that executor only: the manager answers the run and the next one gets a new one.
    EXPECT_THAT(Run(*manager, "remote", "1.0.0", R"({"op":"crash"})").GetError().what(),
                HasSubstr("was ended by signal 6"));
    EXPECT_FALSE(ProcessExists(executor));
    auto after = Run(*manager, "remote", "1.0.0", R"({"op":"pid"})");
    ASSERT_FALSE(after.GetError()) << after.GetError().what();
    const std::string replacement = after.GetOutput();
    EXPECT_NE(replacement, executor);
    EXPECT_NE(replacement, own_pid);

    // An executor that died while idle is not handed a run.
    ASSERT_EQ(::kill(std::stoi(replacement), SIGKILL), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!IsZombie(replacement) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_TRUE(IsZombie(replacement));
    auto fresh = Run(*manager, "remote", "1.0.0", R"({"op":"pid"})");
    ASSERT_FALSE(fresh.GetError()) << fresh.GetError().what();
    const std::string last = fresh.GetOutput();
    EXPECT_NE(last, replacement);

    // The manager's end ends its idle executors.
    manager.reset();
    EXPECT_FALSE(ProcessExists(last));
}

TEST_F(PluginManagerTest, IdleExecutorsStayForTheirOwnFileTheLongestIdleLeavingFirst) {
    const std::string names[] = {"p0", "p1", "p2", "p3", "p4"};
    for (const auto& name : names) Install(collectors(), name, "1.0.0");
    auto manager = Manager();
    std::map<std::string, std::string> executors;
    for (const auto& name : names) {
        executors[name] = Run(*manager, name, "1.0.0", R"({"op":"pid"})").GetOutput();
    }
    // Four stay idle: p4's return ended p0's, the one idle longest.
    EXPECT_FALSE(ProcessExists(executors["p0"]));
    for (const auto& name : {"p4", "p1", "p3", "p2"}) {
        EXPECT_EQ(Run(*manager, name, "1.0.0", R"({"op":"pid"})").GetOutput(), executors[name]) << name;
    }
    const std::string p0 = Run(*manager, "p0", "1.0.0", R"({"op":"pid"})").GetOutput();
    EXPECT_NE(p0, executors["p0"]);
    EXPECT_FALSE(ProcessExists(executors["p4"]));
    EXPECT_EQ(Run(*manager, "p1", "1.0.0", R"({"op":"pid"})").GetOutput(), executors["p1"]);
}

// "build <n> pid <executor>" of the build plug-in, split.
struct BuildAnswer {
    std::string build;
    std::string pid;
};

BuildAnswer Split(const DynamicBufferResult& result) {
    const std::string text = result.GetOutput();
    const size_t at = text.find(" pid ");
    if (at == std::string::npos) return {text + result.GetError().what(), ""};
    return {text.substr(0, at), text.substr(at + 5)};
}

TEST_F(PluginManagerTest, KeptExecutorNeverRunsAReplacedPluginFile) {
    const fs::path build_1 = ZELKO_TEST_BUILD_PLUGIN_1, build_2 = ZELKO_TEST_BUILD_PLUGIN_2;
    const auto library = collectors() / "p" / "1.0.0" / "p.so";
    // As an update job writes it: another inode with the same time, or the same inode with another.
    struct Case {
        const char* how;
        std::function<void()> replace;
    } cases[] = {
        {"renamed over",
         [&] {
             const fs::path next = library.string() + ".new";
             fs::copy_file(build_2, next);
             fs::last_write_time(next, fs::last_write_time(library));
             fs::rename(next, library);
         }},
        {"rewritten in place",
         [&] {
             const auto modified = fs::last_write_time(library);
             std::ofstream(library, std::ios::binary | std::ios::trunc)
                 << std::ifstream(build_2, std::ios::binary).rdbuf();
             fs::last_write_time(library, modified + std::chrono::seconds(1));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        fs::remove_all(collectors());
        fs::create_directories(library.parent_path());
        fs::copy_file(build_1, library);
        auto manager = Manager(true);  // the builds are not signed
        const auto first = Split(Run(*manager, "p", "1.0.0", "{}"));
        ASSERT_EQ(first.build, "build 1");
        EXPECT_EQ(Split(Run(*manager, "p", "1.0.0", "{}")).pid, first.pid);

        c.replace();
        const auto second = Split(Run(*manager, "p", "1.0.0", "{}"));
        EXPECT_EQ(second.build, "build 2");
        EXPECT_NE(second.pid, first.pid);
        EXPECT_FALSE(ProcessExists(first.pid));  // ended, not kept idle
        const auto third = Split(Run(*manager, "p", "1.0.0", "{}"));
        EXPECT_EQ(third.build, "build 2");
        EXPECT_EQ(third.pid, second.pid);
    }
}

// The executor's own guard: it runs the copy of the checked bytes it was handed at its start, for
// the one check that path and identity name, and never what the path holds.
TEST_F(PluginManagerTest, ServingExecutorRunsOnlyTheCheckedFile) {
    const auto library = scratch() / "p.so";
    fs::copy_file(ZELKO_TEST_BUILD_PLUGIN_1, library);
    const auto copy = platform::OpenedFile::SealedCopy(library, ReadBytes(library));
    ASSERT_TRUE(copy);
    auto start = [](const platform::OpenedFile* handed) {
        return platform::ChildProcess::Start(ZELKO_PLUGIN_EXECUTOR, {executor_protocol::kServeOption},
                                             nullptr, handed);
    };
    auto run = [](platform::ChildProcess& executor, const fs::path& path, const std::string& identity) {
        std::string request;
        for (const std::string& frame : {path.string(), identity, std::string("{}")}) {
            executor_protocol::AppendLength(request, frame.size());
            request += frame;
        }
        std::string output, errors;
        EXPECT_TRUE(executor.Exchange(request, output, errors, [](const std::string& r) {
            return executor_protocol::ParseReply(r).has_value();
        }));
        const auto reply = executor_protocol::ParseReply(output);
        return reply ? std::pair<int, std::string>(reply->status, reply->payload) : std::pair(-1, errors);
    };
    auto identity = [](const fs::path& path) { return executor_protocol::EncodeIdentity(*platform::ReadFileIdentity(path)); };

    auto executor = start(&*copy);
    ASSERT_TRUE(executor);
    const std::string checked = identity(library);
    EXPECT_EQ(run(*executor, library, "cut").first, 2);  // not an identity
    const auto first = run(*executor, library, checked);
    EXPECT_EQ(first.first, 0);
    EXPECT_THAT(first.second, ::testing::StartsWith("build 1 pid "));
    EXPECT_EQ(run(*executor, ZELKO_TEST_BUILD_PLUGIN_2, identity(ZELKO_TEST_BUILD_PLUGIN_2)).first,
              executor_protocol::kFileChangedStatus);
    EXPECT_EQ(run(*executor, library, checked), first);

    const fs::path next = scratch() / "p.so.new";
    fs::copy_file(ZELKO_TEST_BUILD_PLUGIN_2, next);
    fs::last_write_time(next, fs::last_write_time(library));
    fs::rename(next, library);
    // It still runs its check, and refuses another.
    EXPECT_EQ(run(*executor, library, checked), first);
    const auto refused = run(*executor, library, identity(library));
    EXPECT_EQ(refused.first, executor_protocol::kFileChangedStatus);
    EXPECT_THAT(refused.second, HasSubstr("as it was when checked"));

    // A fresh one asked with the numbers of the file now at the path (as a reused inode shows the
    // checked numbers) runs the bytes it was handed: the new build would be the first it loads.
    auto fresh = start(&*copy);
    ASSERT_TRUE(fresh);
    EXPECT_THAT(run(*fresh, library, identity(library)).second, ::testing::StartsWith("build 1 pid "));
    // One handed nothing runs nothing.
    auto bare = start(nullptr);
    ASSERT_TRUE(bare);
    const auto none = run(*bare, library, identity(library));
    EXPECT_EQ(none.first, 3);
    EXPECT_THAT(none.second, HasSubstr("no checked copy"));
}

// Puts other bytes into a file in place while it keeps every identity number (device, inode, size,
// times), as a freed inode reused on a file system of whole-second times does: the writes go
// through a shared mapping whose pages were all written once before, so none of them faults and
// moves the times again.
class SameNumbersOtherBytes {
  public:
    explicit SameNumbersOtherBytes(fs::path path)
        : path_(std::move(path)), fd_(::open(path_.c_str(), O_RDWR)) {
        struct stat info {};
        if (fd_ < 0 || ::fstat(fd_, &info) != 0) return;
        size_ = static_cast<size_t>(info.st_size);
        void* data = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
        if (data == MAP_FAILED) return;
        data_ = static_cast<volatile char*>(data);
        const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
        for (size_t at = 0; at < size_; at += page) data_[at] = data_[at];
    }
    ~SameNumbersOtherBytes() {
        if (data_ != nullptr) ::munmap(const_cast<char*>(data_), size_);
        if (fd_ >= 0) ::close(fd_);
    }

    // Writes the bytes of `other`, of the same size; true when every number stayed.
    bool Rewrite(const fs::path& other) {
        const auto before = platform::ReadFileIdentity(path_);
        const auto bytes = ReadBytes(other);
        if (data_ == nullptr || bytes.size() != size_) return false;
        for (size_t at = 0; at < size_; ++at) data_[at] = static_cast<char>(bytes[at]);
        return before && platform::ReadFileIdentity(path_) == before;
    }

  private:
    fs::path path_;
    int fd_;
    size_t size_ = 0;
    volatile char* data_ = nullptr;
};

// A validator that does something once its first check is done.
class ThenValidator : public IValidator {
  public:
    ThenValidator(ValidatorSettings settings, std::function<void()> then)
        : real_(std::move(settings)), then_(std::move(then)) {}
    int32_t ValidateFile(const char* path) override {
        const int32_t result = real_.ValidateFile(path);
        if (then_) std::exchange(then_, {})();
        return result;
    }

  private:
    Validator real_;
    std::function<void()> then_;
};

// A file renamed over the checked one between its check and its run is checked itself before
// anything runs it: a signed one runs, an unsigned one never does. Until then the checked bytes run.
TEST_F(PluginManagerTest, AFileRenamedOverTheCheckedOneRunsOnlyAfterItsOwnCheck) {
    const fs::path build_1 = ZELKO_TEST_BUILD_PLUGIN_1, build_2 = ZELKO_TEST_BUILD_PLUGIN_2;
    for (const bool signed_build : {false, true}) {
        SCOPED_TRACE(signed_build ? "signed" : "unsigned");
        fs::remove_all(collectors());
        fs::remove_all(in_memory());
        const auto remote = collectors() / "p" / "1.0.0" / "p.so";
        const auto local = in_memory() / "q" / "1.0.0" / "q.so";
        for (const auto& library : {remote, local}) {
            fs::create_directories(library.parent_path());
            fs::copy_file(build_1, library);
            key_.Sign(library);
            fs::copy_file(build_2, library.string() + ".new");
            if (signed_build) key_.Sign(library.string() + ".new");
        }
        // Moves the other build into place, with its signature when it has one.
        auto replace = [](const fs::path& library) {
            const std::string next = library.string() + ".new";
            if (fs::exists(next + ".sig")) fs::rename(next + ".sig", library.string() + ".sig");
            fs::rename(next, library);
        };
        auto expect_run = [&](const DynamicBufferResult& result, const std::string& pid) {
            if (signed_build) {
                EXPECT_EQ(Split(result).build, "build 2");
                if (!pid.empty()) {
                    EXPECT_EQ(Split(result).pid, pid);
                }
            } else {
                EXPECT_THAT(result.GetError().what(), HasSubstr("is not validly signed")) << result.GetOutput();
            }
        };

        // Through an executor: the replacement lands as the executor starts, after the check. That run
        // is of the bytes checked; the next one's check finds the replacement.
        const auto wrapper = scratch() / "replacing-executor";
        std::ofstream(wrapper) << "#!/bin/sh\nlibrary='" << remote.string() << "'\nexecutor='"
                               << ZELKO_PLUGIN_EXECUTOR << "'\n"
                               << R"(if [ -e "$library.new" ]; then
  [ -e "$library.new.sig" ] && mv "$library.new.sig" "$library.sig"
  mv "$library.new" "$library"
fi
exec "$executor" "$@"
)";
        fs::permissions(wrapper, fs::perms::owner_all);
        PluginManager manager(collectors().c_str(), "info", wrapper, ValidatorSettings{public_key(), false});
        manager.InitializeInMemoryPlugins(in_memory().c_str());
        const auto first = Run(manager, "p", "1.0.0", "{}");
        EXPECT_EQ(Split(first).build, "build 1");
        expect_run(Run(manager, "p", "1.0.0", "{}"), "");

        // In this process: the replacement lands right after the check accepted the first build.
        ThenValidator validator(ValidatorSettings{public_key(), false}, [&] { replace(local); });
        const std::string input = "{}";
        const char* text = input.c_str();
        expect_run(manager.ExecutePlugin("q", "1.0.0", text, {}, nullptr, &validator), std::to_string(::getpid()));
    }
}

// A stop while a run's file changes under it ends the run: no later attempt runs the plug-in.
TEST_F(PluginManagerTest, AStopHoldsAcrossTheRetryOfAChangedFile) {
    Install(collectors(), "p", "1.0.0");
    const auto ready = scratch() / "ready";
    ASSERT_EQ(::mkfifo(ready.c_str(), 0600), 0);
    const auto marker = scratch() / "first-started";
    // The first executor, once it has the request, is asked to stop just as it answers that the
    // file changed; later ones run.
    const auto program = scratch() / "changing-executor";
    std::ofstream(program) << "#!/bin/sh\nmarker='" << marker.string() << "'\nready='" << ready.string()
                           << "'\nexecutor='" << ZELKO_PLUGIN_EXECUTOR << "'\n"
                           << R"(if [ ! -e "$marker" ]; then
  touch "$marker"
  sleep 30 </dev/null >/dev/null 2>&1 &
  sleeper=$!
  trap 'kill $sleeper; printf "\010\0\0\0\0\0\0\0\0"; exit 0' TERM
  head -c 1 >/dev/null
  echo r > "$ready"
  wait $sleeper
  exit 0
fi
exec "$executor" "$@"
)";
    fs::permissions(program, fs::perms::owner_all);
    PluginManager manager(collectors().c_str(), "info", program, ValidatorSettings{public_key(), false});
    auto run = std::async(std::launch::async, [&] { return Run(manager, "p", "1.0.0", R"({"op":"pid"})"); });
    {
        std::ifstream wait_until_ready(ready);
        ASSERT_EQ(wait_until_ready.get(), 'r');
    }
    PluginTerminationState state;
    EXPECT_FALSE(manager.StopPlugin("p", "1.0.0", 5000, state));
    EXPECT_TRUE(state.wasRunning && state.terminated && !state.killed);
    const auto result = run.get();
    EXPECT_THAT(result.GetError().what(), HasSubstr("stopped")) << result.GetOutput();

    // The plug-in runs again once asked again.
    auto later = Run(manager, "p", "1.0.0", R"({"op":"pid"})");
    EXPECT_FALSE(later.GetError()) << later.GetError().what();
}

// After an executor refuses its check, the retry runs the bytes that its own check read, held
// through the attempt: a file in their place showing the very numbers checked never runs. On a disk
// the file keeps its numbers through the rewrite only while none of its pages is written back in
// between (the next write then stamps the file anew): it lies in memory where the system has a
// folder of it, and an attempt that lost them shows nothing and is made again.
TEST_F(PluginManagerTest, TheRetryRunsTheBytesItsCheckReadNeverAFileWithTheSameNumbers) {
    const zelko::testing::MemoryFolder memory;
    bool same_numbers = false;
    std::string build;
    for (int attempt = 1; attempt <= 5 && !same_numbers; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        const std::string version = "1.0." + std::to_string(attempt);
        const auto library = collectors() / "p" / version / "p.so";
        memory.Hold(library.parent_path());
        fs::copy_file(ZELKO_TEST_BUILD_PLUGIN_1, library);
        key_.Sign(library);
        SameNumbersOtherBytes file(library);
        const auto folder = scratch() / version;
        fs::create_directories(folder);
        const auto refused = folder / "refused", ready = folder / "ready", go = folder / "go";
        ASSERT_EQ(::mkfifo(ready.c_str(), 0600), 0);
        ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
        // The first executor refuses as if the file had changed; the second waits for the test to
        // put the other build in place before it loads anything.
        const auto program = folder / "reusing-executor";
        std::ofstream(program) << "#!/bin/sh\nrefused='" << refused.string() << "'\nready='" << ready.string()
                               << "'\ngo='" << go.string() << "'\nexecutor='" << ZELKO_PLUGIN_EXECUTOR
                               << "'\n"
                               << R"(if [ ! -e "$refused" ]; then
  touch "$refused"
  head -c 1 >/dev/null
  printf '\010\0\0\0\0\0\0\0\0'
  exit 0
fi
echo r > "$ready"
read line < "$go"
exec "$executor" "$@"
)";
        fs::permissions(program, fs::perms::owner_all);
        PluginManager manager(collectors().c_str(), "info", program, ValidatorSettings{public_key(), false});
        auto run = std::async(std::launch::async, [&] { return Run(manager, "p", version, "{}"); });
        {
            std::ifstream wait_until_ready(ready);
            ASSERT_EQ(wait_until_ready.get(), 'r');
        }
        same_numbers = file.Rewrite(ZELKO_TEST_BUILD_PLUGIN_2);
        std::ofstream(go) << "go\n";
        build = Split(run.get()).build;
    }
    ASSERT_TRUE(same_numbers) << "the file never kept its numbers through the rewrite";
    EXPECT_EQ(build, "build 1");
}

// In process too, what is loaded is the bytes the check read: no code of a file rewritten after
// the check, keeping every number, ever runs. Builds no other test loads in this process, whose
// symbols no earlier load can have bound.
TEST_F(PluginManagerTest, InProcessTheBytesTheCheckReadLoadNeverAFileWithTheSameNumbers) {
    const auto library = in_memory() / "q" / "1.0.0" / "q.so";
    fs::create_directories(library.parent_path());
    fs::copy_file(ZELKO_TEST_BUILD_PLUGIN_3, library);
    key_.Sign(library);
    SameNumbersOtherBytes file(library);
    bool same_numbers = false;
    ThenValidator validator(ValidatorSettings{public_key(), false},
                            [&] { same_numbers = file.Rewrite(ZELKO_TEST_BUILD_PLUGIN_4); });
    auto manager = Manager();
    const std::string input = "{}";
    const char* text = input.c_str();
    const auto result = manager->ExecutePlugin("q", "1.0.0", text, {}, nullptr, &validator);
    ASSERT_TRUE(same_numbers);
    EXPECT_EQ(Split(result).build, "build 3");
    EXPECT_EQ(Split(result).pid, std::to_string(::getpid()));
}

// At the manager's end its idle executors, their input closed, end on their own; ones that linger
// are killed after one grace that all of them share, so the end stays prompt.
TEST_F(PluginManagerTest, IdleExecutorsEndOnTheirOwnAndLingerersHoldTheEndOneGrace) {
    const std::string names[] = {"p0", "p1", "p2", "p3"};
    for (const auto& name : names) Install(collectors(), name, "1.0.0");
    const auto ended = scratch() / "ended";
    // Records how the executor ended, then lingers.
    const auto program = scratch() / "lingering-executor";
    std::ofstream(program) << "#!/bin/sh\n'" << ZELKO_PLUGIN_EXECUTOR << "' \"$@\"\necho \"$?\" >> '"
                           << ended.string() << "'\nexec sleep 30\n";
    fs::permissions(program, fs::perms::owner_all);
    auto manager = std::make_unique<PluginManager>(collectors().c_str(), "info", program,
                                                   ValidatorSettings{public_key(), false});
    for (const auto& name : names) {
        auto result = Run(*manager, name, "1.0.0", R"({"op":"pid"})");
        ASSERT_FALSE(result.GetError()) << result.GetError().what();
    }
    const auto start = std::chrono::steady_clock::now();
    manager.reset();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, platform::kChildEndGrace);
    EXPECT_LT(took, 3 * platform::kChildEndGrace);
    std::ifstream in(ended);
    const std::string codes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(codes, "0\n0\n0\n0\n");
}

// An executor that keeps refusing (its file replaced again and again) is tried twice, never kept.
TEST_F(PluginManagerTest, RefusingExecutorIsRetriedOnceAndNeverKept) {
    Install(collectors(), "p", "1.0.0");
    const auto starts = scratch() / "starts";
    const auto program = scratch() / "refusing-executor";
    // Refuses the first request, then ends.
    std::ofstream(program) << "#!/bin/sh\necho started >> '" << starts.string()
                           << "'\nhead -c 1 > /dev/null\nprintf '\\010\\0\\0\\0\\0\\0\\0\\0\\0'\n";
    fs::permissions(program, fs::perms::owner_all);
    PluginManager manager(collectors().c_str(), "info", program, ValidatorSettings{public_key(), false});
    auto count_starts = [&] {
        std::ifstream in(starts);
        return std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n');
    };
    for (long expected : {2, 4}) {
        EXPECT_THAT(Run(manager, "p", "1.0.0", "{}").GetError().what(), HasSubstr("exit code 8"));
        EXPECT_EQ(count_starts(), expected);
    }
}

TEST_F(PluginManagerTest, StopEndsAHangingExecutorWithinItsTimeout) {
    Install(collectors(), "hang", "3.1.0");
    auto manager = Manager();
    // The kept executor that the hanging run will get.
    const std::string hung = Run(*manager, "hang", "3.1.0", R"({"op":"pid"})").GetOutput();
    const int64_t before = platform::NowTicks() / platform::kTicksPerSecond;
    const auto ready = scratch() / "ready";
    ASSERT_EQ(::mkfifo(ready.c_str(), 0600), 0);
    const std::string input = R"({"op":"hang","ready":")" + ready.string() + R"("})";
    auto run = std::async(std::launch::async, [&] { return Run(*manager, "hang", ">=3.0.0", input); });
    {
        std::ifstream wait_until_ready(ready);  // opens once the plug-in has begun to hang
        ASSERT_EQ(wait_until_ready.get(), 'r');
    }

    PluginDescriptionResult result;
    ASSERT_FALSE(manager->GetPluginDescription("hang", "3.1.0", result, nullptr));
    ASSERT_EQ(result.state, kPluginRunning);
    // A run beside the hanging one gets an executor of its own.
    const std::string beside = Run(*manager, "hang", "3.1.0", R"({"op":"pid"})").GetOutput();
    EXPECT_NE(beside, hung);
    EXPECT_NE(beside, "");
    struct tm start {};
    ASSERT_NE(strptime(result.startTime.c_str(), "%Y-%m-%dT%H:%M:%S+00:00", &start), nullptr) << result.startTime;
    EXPECT_NEAR(static_cast<double>(timegm(&start)), static_cast<double>(before), 2.0);

    PluginTerminationState state;
    const auto stop_start = std::chrono::steady_clock::now();
    EXPECT_FALSE(manager->StopPlugin("hang", "3.1.0", 300, state));
    const auto took = std::chrono::steady_clock::now() - stop_start;
    EXPECT_GE(took, std::chrono::milliseconds(300));
    EXPECT_LT(took, std::chrono::milliseconds(2000));
    EXPECT_TRUE(state.wasRunning && state.killed && state.terminated);
    EXPECT_THAT(run.get().GetError().what(), HasSubstr("was ended by signal 9"));

    ASSERT_FALSE(manager->GetPluginDescription("hang", "3.1.0", result, nullptr));
    EXPECT_EQ(result.state, kPluginIdle);
    EXPECT_EQ(result.startTime, "");
    EXPECT_FALSE(manager->StopPlugin("hang", "3.1.0", 0, state));
    EXPECT_FALSE(state.wasRunning);

    // The stopped executor is gone; runs go on in the other one.
    EXPECT_FALSE(ProcessExists(hung));
    EXPECT_EQ(Run(*manager, "hang", "3.1.0", R"({"op":"pid"})").GetOutput(), beside);
}

// The run's stop ends an executor run in progress as a stop of the plug-in does (told, then killed
// after a grace, since the hanging plug-in ignores being told), and no executor starts after it.
TEST_F(PluginManagerTest, TheRunsStopEndsExecutorRunsInProgressAndStartsNoExecutor) {
    struct NextRun {
        ~NextRun() { foundation::BeginRun(); }
    } next_run;
    Install(collectors(), "hang", "3.1.0");
    const auto starts = scratch() / "starts";
    const auto program = scratch() / "counted-executor";
    std::ofstream(program) << "#!/bin/sh\necho started >> '" << starts.string() << "'\nexec '"
                           << ZELKO_PLUGIN_EXECUTOR << "' \"$@\"\n";
    fs::permissions(program, fs::perms::owner_all);
    auto count_starts = [&] {
        std::ifstream in(starts);
        return std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n');
    };
    PluginManager manager(collectors().c_str(), "info", program, ValidatorSettings{public_key(), false});
    const std::string hung = Run(manager, "hang", "3.1.0", R"({"op":"pid"})").GetOutput();
    const auto ready = scratch() / "ready";
    ASSERT_EQ(::mkfifo(ready.c_str(), 0600), 0);
    const std::string input = R"({"op":"hang","ready":")" + ready.string() + R"("})";
    auto run = std::async(std::launch::async, [&] { return Run(manager, "hang", "3.1.0", input); });
    {
        std::ifstream wait_until_ready(ready);
        ASSERT_EQ(wait_until_ready.get(), 'r');
    }

    const auto stop_start = std::chrono::steady_clock::now();
    foundation::TriggerRunStop();
    if (run.wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
        PluginTerminationState state;
        manager.StopPlugin("hang", "3.1.0", 0, state);
        FAIL() << "the run's stop did not end the run";
    }
    const auto took = std::chrono::steady_clock::now() - stop_start;
    EXPECT_GE(took, std::chrono::milliseconds(kRunStopGraceMs));
    EXPECT_LT(took, std::chrono::milliseconds(kRunStopGraceMs + 1000));
    EXPECT_THAT(run.get().GetError().what(), HasSubstr("was ended by signal 9"));
    EXPECT_FALSE(ProcessExists(hung));

    ASSERT_EQ(count_starts(), 1);
    EXPECT_THAT(Run(manager, "hang", "3.1.0", R"({"op":"pid"})").GetError().what(), HasSubstr("stopped"));
    EXPECT_EQ(count_starts(), 1);
    // A new run of the service runs plug-ins again.
    foundation::BeginRun();
    EXPECT_FALSE(Run(manager, "hang", "3.1.0", R"({"op":"pid"})").GetError());
    EXPECT_EQ(count_starts(), 2);
}

// A thread that cannot be created at the run's stop (the one that waits out the grace), for want of
// a thread or of memory, does not throw out of the stop: the executor is killed at once instead.
TEST_F(PluginManagerTest, TheRunsStopWithoutAThreadForTheGraceKillsTheExecutorAtOnce) {
    for (const bool no_memory : {false, true}) {
        SCOPED_TRACE(no_memory ? "no memory for the thread" : "no thread");
        ExpectTheRunsStopKillsAtOnce(no_memory);
        foundation::BeginRun();
    }
}

void PluginManagerTest::ExpectTheRunsStopKillsAtOnce(bool no_memory) {
    Install(collectors(), "hang", "3.1.0");
    auto manager = Manager();
    const std::string hung = Run(*manager, "hang", "3.1.0", R"({"op":"pid"})").GetOutput();
    const auto ready = scratch() / (no_memory ? "ready-no-memory" : "ready");
    ASSERT_EQ(::mkfifo(ready.c_str(), 0600), 0);
    const std::string input = R"({"op":"hang","ready":")" + ready.string() + R"("})";
    auto run = std::async(std::launch::async, [&] { return Run(*manager, "hang", "3.1.0", input); });
    {
        std::ifstream wait_until_ready(ready);
        ASSERT_EQ(wait_until_ready.get(), 'r');
    }

    zelko::testing::LogCapture log;
    (no_memory ? zelko::testing::FailNextThreadStates : zelko::testing::FailNextThreadCreations)(1);
    EXPECT_NO_THROW(foundation::TriggerRunStop());
    zelko::testing::FailNextThreadStates(0);
    zelko::testing::FailNextThreadCreations(0);
    EXPECT_TRUE(log.Contains(logging::warning, "PluginManager::StopAtRunStop cannot wait out the grace ("));
    if (run.wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
        PluginTerminationState state;
        manager->StopPlugin("hang", "3.1.0", 0, state);
        FAIL() << "the run's stop did not end the run";
    }
    EXPECT_THAT(run.get().GetError().what(), HasSubstr("was ended by signal 9"));
    EXPECT_FALSE(ProcessExists(hung));
    PluginDescriptionResult result;
    ASSERT_FALSE(manager->GetPluginDescription("hang", "3.1.0", result, nullptr));
    EXPECT_EQ(result.state, kPluginIdle);
}

constexpr uint64_t kMiB = 1024 * 1024;

// Resident bytes of this process.
int64_t ResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    int64_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}

// Plug-ins on one file (links to it) and on copies of it share one sealed copy of its bytes, kept
// out of this process's memory; each file is read once, and the shared copy runs in either place.
TEST_F(PluginManagerTest, PluginsOfOneContentShareOneCopyOutOfTheProcesssMemory) {
    constexpr int kLinks = 24, kCopies = 2;
    // The test plug-in with bytes after it that no loader reads, to make the file large.
    const auto original = scratch() / "shared.so";
    fs::copy_file(ZELKO_TEST_PLUGIN, original);
    std::ofstream(original, std::ios::binary | std::ios::app) << std::string(10 * kMiB, 'p');
    key_.Sign(original);
    auto place = [&](const fs::path& library, bool link) {
        fs::create_directories(library.parent_path());
        if (link) {
            fs::create_hard_link(original, library);
        } else {
            fs::copy_file(original, library);
        }
        fs::copy_file(original.string() + ".sig", library.string() + ".sig");
    };
    std::vector<std::string> names;
    for (int i = 0; i < kLinks + kCopies; ++i) {
        names.push_back("p" + std::to_string(i));
        place(collectors() / names.back() / "1.0.0" / (names.back() + ".so"), i < kLinks);
    }
    place(in_memory() / "local" / "1.0.0" / "local.so", true);
    auto manager = Manager();

    const int64_t before = ResidentBytes();
    for (const auto& name : names) {
        PluginDescriptionResult result;
        ASSERT_FALSE(manager->GetPluginDescription(name.c_str(), "1.0.0", result, nullptr));
        EXPECT_TRUE(result.isSignatureValid) << name;
    }
    for (const char* name : {"p0", "p25", "local"}) {
        EXPECT_STREQ(Run(*manager, name, "1.0.0", R"({"op":"echo","text":"ran"})").GetOutput(), "ran")
            << name;
    }
#if !defined(__SANITIZE_ADDRESS__)
    // The address sanitizer's shadow and quarantine grow the process on their own.
    EXPECT_LT(ResidentBytes() - before, static_cast<int64_t>(16 * kMiB));
#endif
    const auto held = manager->Held();
    EXPECT_EQ(held.copies, 1u);
    EXPECT_EQ(held.bytes, fs::file_size(original));
}

// Versions that run once each and are then removed, as upgrades do, leave nothing behind: each
// one's copy goes once a later run finds it gone.
TEST_F(PluginManagerTest, ARemovedVersionKeepsNoCopy) {
    constexpr int kVersions = 6;
    const auto staged = scratch() / "staged";
    for (int v = 1; v <= kVersions; ++v) {
        const auto library = staged / (std::to_string(v) + ".0.0") / "p.so";
        fs::create_directories(library.parent_path());
        fs::copy_file(ZELKO_TEST_PLUGIN, library);
        std::ofstream(library, std::ios::binary | std::ios::app)
            << std::string(10 * kMiB, static_cast<char>('a' + v));
        key_.Sign(library);
    }
    fs::create_directories(collectors() / "p");
    auto manager = Manager();

    const int64_t before = ResidentBytes();
    for (int v = 1; v <= kVersions; ++v) {
        SCOPED_TRACE("version " + std::to_string(v));
        const std::string version = std::to_string(v) + ".0.0";
        fs::rename(staged / version, collectors() / "p" / version);
        EXPECT_STREQ(Run(*manager, "p", ">=1.0.0", R"({"op":"echo","text":"ran"})").GetOutput(), "ran");
        EXPECT_EQ(manager->Held().copies, 1u);
        fs::remove_all(collectors() / "p" / version);
    }
    PluginDescriptionResult result;
    ASSERT_FALSE(manager->GetPluginDescription("p", ">=1.0.0", result, nullptr));
    EXPECT_TRUE(result.notFound);
    EXPECT_EQ(manager->Held().copies, 0u);
    EXPECT_EQ(manager->Held().bytes, 0u);
    EXPECT_LT(ResidentBytes() - before, static_cast<int64_t>(16 * kMiB));
}

TEST_F(PluginManagerTest, SignedPluginAcceptedModifiedOrUnsignedRefused) {
    Install(collectors(), "signed", "1.0.0");
    Install(in_memory(), "signed-local", "1.0.0");
    const auto modified = Install(collectors(), "modified", "1.0.0");
    std::ofstream(modified, std::ios::app) << "tampered";
    const auto modified_local = Install(in_memory(), "modified-local", "1.0.0");
    std::ofstream(modified_local, std::ios::app) << "tampered";
    Install(collectors(), "unsigned", "1.0.0", false);
    const auto other_key = Install(collectors(), "other-key", "1.0.0", false);
    SigningKey().Sign(other_key);

    struct Case {
        const char* name;
        bool valid;
        bool valid_in_development;
    } cases[] = {
        {"signed", true, true},          {"signed-local", true, true}, {"modified", false, false},
        {"modified-local", false, false}, {"unsigned", false, true},    {"other-key", false, false},
    };
    for (bool development : {false, true}) {
        auto manager = Manager(development);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (development ? " (development)" : ""));
            const bool valid = development ? c.valid_in_development : c.valid;
            PluginDescriptionResult result;
            ASSERT_FALSE(manager->GetPluginDescription(c.name, "1.0.0", result, nullptr));
            EXPECT_EQ(result.isSignatureValid, valid);
            EXPECT_EQ(result.isLoaded, valid);
            auto run = Run(*manager, c.name, "1.0.0", R"({"op":"echo","text":"ran"})");
            if (valid) {
                EXPECT_STREQ(run.GetOutput(), "ran") << run.GetError().what();
            } else {
                EXPECT_THAT(run.GetError().what(), HasSubstr("is not validly signed"));
            }
        }
    }

    // A file changed after its check is checked again.
    auto manager = Manager();
    PluginDescriptionResult result;
    ASSERT_FALSE(manager->GetPluginDescription("signed", "1.0.0", result, nullptr));
    EXPECT_TRUE(result.isSignatureValid);
    std::ofstream(result.path, std::ios::app) << "later change";
    ASSERT_FALSE(manager->GetPluginDescription("signed", "1.0.0", result, nullptr));
    EXPECT_FALSE(result.isSignatureValid);

    // So is one renamed over it with the same size and time.
    const auto swapped = Install(collectors(), "swapped", "1.0.0");
    ASSERT_FALSE(manager->GetPluginDescription("swapped", "1.0.0", result, nullptr));
    EXPECT_TRUE(result.isSignatureValid);
    auto bytes = ReadBytes(swapped);
    bytes.back() ^= 1;
    const fs::path tampered = swapped.string() + ".new";
    std::ofstream(tampered, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    fs::last_write_time(tampered, fs::last_write_time(swapped));
    fs::rename(tampered, swapped);
    ASSERT_FALSE(manager->GetPluginDescription("swapped", "1.0.0", result, nullptr));
    EXPECT_FALSE(result.isSignatureValid);
}

// The opens of files and folders under a folder and its sub-folders, as the system reports them.
class OpensUnder {
  public:
    explicit OpensUnder(const fs::path& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        EXPECT_GE(fd_, 0);
        EXPECT_GE(::inotify_add_watch(fd_, folder.c_str(), IN_OPEN), 0);
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            if (entry.is_directory()) {
                EXPECT_GE(::inotify_add_watch(fd_, entry.path().c_str(), IN_OPEN), 0);
            }
        }
        Take();  // this walk's own
    }
    ~OpensUnder() { ::close(fd_); }
    // The opens since the last call.
    int Take() {
        int opens = 0;
        alignas(inotify_event) char buffer[4096];
        for (ssize_t length; (length = ::read(fd_, buffer, sizeof buffer)) > 0;) {
            for (ssize_t at = 0; at < length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if ((event->mask & IN_OPEN) != 0) ++opens;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return opens;
    }

  private:
    int fd_;
};

// A run needs of its plug-in what was looked up at its last change: no file or folder of it is
// opened run after run. What changes is seen at the next run: a new version, a file written to
// (through another name too), a signature gone or come back.
TEST_F(PluginManagerTest, RunsLookAtThePluginsFilesOnlyWhenTheyChange) {
    Install(in_memory(), "local", "1.0.0");
    const auto remote = Install(collectors(), "remote", "1.0.0");
    auto manager = Manager();
    for (const char* name : {"local", "remote"}) {
        ASSERT_STREQ(Run(*manager, name, ">=1.0.0", R"({"op":"echo","text":"ran"})").GetOutput(), "ran");
    }
    OpensUnder local_opens(in_memory());
    OpensUnder remote_opens(collectors());
    for (int run = 0; run < 20; ++run) {
        for (const char* name : {"local", "remote"}) {
            PluginDescriptionResult result;
            ASSERT_FALSE(manager->GetPluginDescription(name, ">=1.0.0", result, nullptr));
            ASSERT_STREQ(Run(*manager, name, ">=1.0.0", R"({"op":"echo","text":"ran"})").GetOutput(), "ran");
        }
    }
    EXPECT_EQ(local_opens.Take(), 0);
    EXPECT_EQ(remote_opens.Take(), 0);

    PluginDescriptionResult result;
    Install(in_memory(), "local", "1.1.0");
    ASSERT_FALSE(manager->GetPluginDescription("local", ">=1.0.0", result, nullptr));
    EXPECT_EQ(result.version, "1.1.0");
    EXPECT_TRUE(result.isLoaded);

    const fs::path other_name = scratch() / "other-name.so";
    fs::create_hard_link(remote, other_name);
    std::ofstream(other_name, std::ios::app) << "written through another name";
    EXPECT_THAT(Run(*manager, "remote", "1.0.0", "{}").GetError().what(), HasSubstr("is not validly signed"));
    key_.Sign(remote);
    EXPECT_STREQ(Run(*manager, "remote", "1.0.0", R"({"op":"echo","text":"again"})").GetOutput(), "again");
    fs::remove(remote.string() + ".sig");
    EXPECT_THAT(Run(*manager, "remote", "1.0.0", "{}").GetError().what(), HasSubstr("is not validly signed"));
    key_.Sign(remote);
    EXPECT_STREQ(Run(*manager, "remote", "1.0.0", R"({"op":"echo","text":"back"})").GetOutput(), "back");
    fs::remove_all(collectors() / "remote");
    ASSERT_FALSE(manager->GetPluginDescription("remote", "1.0.0", result, nullptr));
    EXPECT_TRUE(result.notFound);
    Install(collectors(), "remote", "2.0.0");
    ASSERT_FALSE(manager->GetPluginDescription("remote", ">=1.0.0", result, nullptr));
    EXPECT_EQ(result.version, "2.0.0");
}

// The watches of a plug-in's folders stay on them wherever a rename above takes them: a tree swapped
// from above (copied aside with a new version, then renamed into place) is seen at the next run, at
// every level, and so are the versions added to it afterwards; the tree moved away counts no more.
TEST_F(PluginManagerTest, AFolderSwappedFromAboveRunsTheVersionsOfTheTreeNowAtItsPath) {
    const fs::path top = scratch() / "Telemetry";
    const fs::path plugins = top / "Collectors";
    const fs::path memory = top / "InMemory";
    const std::pair<const char*, fs::path> plugin_folders[] = {{"p", plugins / "p"}, {"local", memory / "local"}};
    const auto install = [&](const fs::path& plugin_folder, const char* name, const char* version) {
        Install(plugin_folder.parent_path(), plugin_folder.filename().string(), version);
        fs::rename(plugin_folder / version / (plugin_folder.filename().string() + ".so"),
                   plugin_folder / version / (std::string(name) + ".so"));
        fs::rename(plugin_folder / version / (plugin_folder.filename().string() + ".so.sig"),
                   plugin_folder / version / (std::string(name) + ".so.sig"));
    };
    for (const fs::path& swapped : {top, plugins, memory, plugins / "p", memory / "local"}) {
        SCOPED_TRACE(swapped.string());
        fs::remove_all(top);
        fs::remove_all(swapped.string() + ".old");
        Install(plugins, "p", "1.0.0");
        Install(memory, "local", "1.0.0");
        PluginManager manager(plugins.c_str(), "info", ZELKO_PLUGIN_EXECUTOR,
                              ValidatorSettings{public_key(), false});
        manager.InitializeInMemoryPlugins(memory.c_str());
        const auto expect_runs = [&](const char* name, const fs::path& folder, const char* version) {
            PluginDescriptionResult result;
            ASSERT_FALSE(manager.GetPluginDescription(name, ">=1.0.0", result, nullptr));
            EXPECT_EQ(result.version, version) << name;
            EXPECT_EQ(result.path, folder / version / (std::string(name) + ".so"));
            EXPECT_STREQ(Run(manager, name, ">=1.0.0", R"({"op":"echo","text":"ran"})").GetOutput(), "ran");
        };
        for (const auto& [name, folder] : plugin_folders) expect_runs(name, folder, "1.0.0");

        // The same folder in another tree, for the plug-ins in the swapped one.
        const auto in_tree = [&](const fs::path& tree, const fs::path& folder) -> std::optional<fs::path> {
            const auto relative = folder.lexically_relative(swapped);
            if (relative.empty() || *relative.begin() == "..") return std::nullopt;
            return (tree / relative).lexically_normal();
        };
        const fs::path aside = swapped.string() + ".new";
        fs::copy(swapped, aside, fs::copy_options::recursive);
        for (const auto& [name, folder] : plugin_folders) {
            if (const auto there = in_tree(aside, folder)) install(*there, name, "2.0.0");
        }
        fs::rename(swapped, swapped.string() + ".old");
        fs::rename(aside, swapped);
        for (const auto& [name, folder] : plugin_folders) {
            expect_runs(name, folder, in_tree(swapped, folder) ? "2.0.0" : "1.0.0");
        }

        for (const auto& [name, folder] : plugin_folders) {
            if (in_tree(swapped, folder)) install(folder, name, "3.0.0");
        }
        for (const auto& [name, folder] : plugin_folders) {
            if (const auto old = in_tree(swapped.string() + ".old", folder)) install(*old, name, "4.0.0");
        }
        for (const auto& [name, folder] : plugin_folders) {
            expect_runs(name, folder, in_tree(swapped, folder) ? "3.0.0" : "1.0.0");
        }
    }
}

// The signature is over the file's SHA-256 digest, as "openssl dgst -sha256 -sign" makes it, with an
// RSA or an EC key; the digest of the bytes read is checked against it, or against another key's.
TEST_F(PluginManagerTest, SignaturesOfRsaAndEcKeysAreCheckedAgainstTheBytesRead) {
    const SigningKey rsa(2048), ec;
    for (const SigningKey* key : {&rsa, &ec}) {
        SCOPED_TRACE(key == &rsa ? "RSA" : "EC");
        fs::remove_all(collectors());
        key->WritePublic(public_key());
        key->Sign(Install(collectors(), "p", "1.0.0", false));
        const auto tampered = Install(collectors(), "tampered", "1.0.0", false);
        key->Sign(tampered);
        std::ofstream(tampered, std::ios::app) << "x";
        (key == &rsa ? ec : rsa).Sign(Install(collectors(), "other", "1.0.0", false));
        auto manager = Manager();
        for (const auto& [name, valid] : {std::pair{"p", true}, {"tampered", false}, {"other", false}}) {
            PluginDescriptionResult result;
            ASSERT_FALSE(manager->GetPluginDescription(name, "1.0.0", result, nullptr));
            EXPECT_EQ(result.isSignatureValid, valid) << name;
        }
    }
}

// The checks take a file for what it is: a pipe at a file's or a signature's path holds nobody, a
// signature too large to be one is refused unread, and a file of many windows is checked whole.
TEST_F(PluginManagerTest, TheCheckTakesOnlyRegularFilesAndReadsThemWithABound) {
    Validator validator(ValidatorSettings{public_key(), false});
    const auto large = scratch() / "large.bin";
    {
        std::ofstream out(large, std::ios::binary);
        for (int i = 0; i < 3000; ++i) out << "line " << i << " of a file larger than one window\n";
    }
    key_.Sign(large);
    EXPECT_EQ(validator.ValidateFile(large.c_str()), kValidationOk);
    std::ofstream(large, std::ios::app) << "x";
    EXPECT_EQ(validator.ValidateFile(large.c_str()), kValidationBadSignature);

    const auto file = Install(collectors(), "p", "1.0.0");
    const auto pipe = scratch() / "pipe.so";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    EXPECT_EQ(validator.ValidateFile(pipe.c_str()), kValidationNoFile);
    const auto signature = file.string() + ".sig";
    const auto saved = ReadBytes(signature);
    fs::remove(signature);
    ASSERT_EQ(::mkfifo(signature.c_str(), 0600), 0);
    EXPECT_EQ(validator.ValidateFile(file.c_str()), kValidationBadSignature);
    fs::remove(signature);
    std::ofstream(signature, std::ios::binary) << std::string(1 << 20, 'x');
    EXPECT_EQ(validator.ValidateFile(file.c_str()), kValidationBadSignature);
    std::ofstream(signature, std::ios::binary).write(reinterpret_cast<const char*>(saved.data()), saved.size());
    EXPECT_EQ(validator.ValidateFile(file.c_str()), kValidationOk);

    // A plug-in larger than the bound is not read, so neither held nor loaded.
    const auto huge = collectors() / "huge" / "1.0.0" / "huge.so";
    fs::create_directories(huge.parent_path());
    {
        std::ofstream(huge) << "";
    }
    fs::resize_file(huge, kMaxPluginFileBytes + 1);
    auto manager = Manager();
    PluginDescriptionResult result;
    ASSERT_FALSE(manager->GetPluginDescription("huge", "1.0.0", result, nullptr));
    EXPECT_FALSE(result.isSignatureValid);
}

TEST_F(PluginManagerTest, ValidatorSettingsFileDamageKeepsTheSafeDefaults) {
    const auto folder = scratch() / "Configuration Files";
    fs::create_directories(folder);
    struct Case {
        const char* content;
        const char* key;
        bool accept_unsigned;
    } cases[] = {
        {"", kDefaultPublicKeyFileName, false},
        {"{\"public_key\": \"k.pem\", \"accept_", kDefaultPublicKeyFileName, false},
        {"not json", kDefaultPublicKeyFileName, false},
        {"[true]", kDefaultPublicKeyFileName, false},
        {R"({"public_key": 7, "accept_unsigned": "yes"})", kDefaultPublicKeyFileName, false},
        {R"({"public_key": "k.pem", "accept_unsigned": true})", "k.pem", true},
    };
    for (const auto& c : cases) {
        std::ofstream(folder / kValidatorConfigFileName) << c.content;
        auto settings = LoadValidatorSettings(folder);
        EXPECT_EQ(settings.public_key_file, folder / c.key) << c.content;
        EXPECT_EQ(settings.accept_unsigned, c.accept_unsigned) << c.content;
    }
    fs::remove(folder / kValidatorConfigFileName);
    EXPECT_FALSE(LoadValidatorSettings(folder).accept_unsigned);

    // No usable key refuses even a signed file.
    const auto file = Install(collectors(), "p", "1.0.0");
    EXPECT_EQ(Validator(ValidatorSettings{scratch() / "none.pem", false}).ValidateFile(file.c_str()),
              kValidationNoKey);
    EXPECT_EQ(Validator(ValidatorSettings{public_key(), false}).ValidateFile(file.c_str()), kValidationOk);
    EXPECT_EQ(Validator(ValidatorSettings{public_key(), false}).ValidateFile((scratch() / "none.so").c_str()),
              kValidationNoFile);
}

}  // namespace
}  // namespace zelko::shared::plugin
