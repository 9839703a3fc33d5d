/*
 * Tests VevEModule through a fixture that builds it over a scratch system root, with shared files
 * under exe/RemoteConfigs, an optional configuration file under config, and a ConfigService the
 * tests register documents into. Each test sends events by code through Process, then checks the
 * shared JSON files, the named event of each file, and the captured log lines. A forked helper
 * process holds the grants named mutex so the tests can reach the timeout and abandoned-mutex
 * paths. Table tests loop with SCOPED_TRACE and reset the service, event or file between cases so
 * each case starts clean.
 */
#include "jobs/vev_e_module.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "config/config_service.h"
#include "testing/log_capture.h"
#include "testing/temp_system_root.h"

namespace zelko::plenar::agent {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using zelko::logging::error;
using zelko::logging::info;

// The grants mutex name is used in two ways: as the expected name, and by MutexHolder to contend
// with the module for the same lock.
constexpr const char* kGrantsMutex = "kvrt_RemoteConfigs_corvane-grants_mutex";

// Reads in binary mode so the bytes are compared exactly as written, with no newline translation.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Creates the parent folders first, because tests write into RemoteConfigs or config before the
// module has made them.
void WriteFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Another process that takes a named mutex and keeps it until it is killed (which abandons it).
class MutexHolder {
  public:
    // A pipe carries a one-byte ready signal, so the constructor returns only once the child holds
    // the mutex. Without it the test could send its event before the mutex is taken.
    explicit MutexHolder(const char* name) {
        int ready[2];
        EXPECT_EQ(::pipe(ready), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            auto mutex = platform::NamedMutex::Create(name);
            // On failure the child exits without writing. With both write ends closed, the
            // parent's read sees end of file and the expectation fails instead of blocking.
            if (!mutex || mutex->Wait(5000ms) != platform::MutexWait::Acquired) ::_exit(1);
            char byte = 'r';
            (void)!::write(ready[1], &byte, 1);
            while (true) ::pause();
        }
        ::close(ready[1]);
        // The parent closed its write end just above. That is what makes a dead child produce a
        // zero-byte read here rather than a hang.
        char byte = 0;
        EXPECT_EQ(::read(ready[0], &byte, 1), 1);
        ::close(ready[0]);
    }
    // SIGKILL ends the child without releasing the mutex, so the mutex is left abandoned. waitpid
    // reaps the child before the next Wait runs. Setting pid_ to -1 turns a later call, including
    // the one from the destructor, into a no-op.
    void Kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    ~MutexHolder() { Kill(); }

  private:
    pid_t pid_ = -1;
};

// Paths are built from scratch(). For example, Shared("corvane-grants") gives
// scratch()/exe/RemoteConfigs/corvane-grants-config.json, the file the module is expected to
// write.
class VevEModuleTest : public zelko::testing::SystemRootTest {
  protected:
    fs::path Folder() const { return scratch() / "exe"; }
    fs::path Shared(const std::string& name) const { return Folder() / "RemoteConfigs" / (name + "-config.json"); }
    fs::path ConfigPath() const { return scratch() / "config" / "vev-e-module-config.json"; }
    Json Grants() const { return Json::parse(ReadFile(Shared("corvane-grants"))); }

    // Tests call this again for a name already registered and expect the module's next event to
    // see the newer document.
    void Register(const std::string& name, const char* document) {
        auto config = std::make_shared<config::BaseConfig>(name, nlohmann::ordered_json::parse(document),
                                                           scratch() / "store", "RemoteConfigs");
        configs_->RegisterConfig(name, config);
    }

    // Hands the module the fixture's service pointer and the four document names: shared grants,
    // primary grants, shared policies, primary policies. Tests shorten the mutex timeout to keep
    // the wait short.
    std::unique_ptr<VevEModule> Make(std::chrono::milliseconds timeout = VevEModule::kMutexTimeout) {
        return std::make_unique<VevEModule>(ConfigPath(), Folder(), "RemoteConfigs", "corvane-grants",
                                            "primary-corvane-grants", "corvane-policies", "primary-corvane-policies",
                                            configs_, timeout);
    }

    static void Send(VevEModule& module, uint32_t code, const std::string& data = "") {
        // Non-empty data is sent with its terminating zero, so "x" goes out with size 2. Empty
        // data becomes a null pointer and size 0.
        Event event(code, 0, data.empty() ? nullptr : data.c_str(), data.empty() ? 0 : data.size() + 1);
        module.Process(event);
    }

    zelko::testing::LogCapture log_;
    std::shared_ptr<config::ConfigService> configs_ = std::make_shared<config::ConfigService>();
};

// Index 0 is the grants file and index 1 the policy file. Building the module must not set the
// grants event.
TEST_F(VevEModuleTest, NamesOfTheSharedFilesAndTheirObjects) {
    auto module = Make();
    EXPECT_EQ(module->file(0).name, "Grants");
    EXPECT_EQ(module->file(0).path, Shared("corvane-grants"));
    EXPECT_EQ(module->file(0).mutex_name, kGrantsMutex);
    EXPECT_EQ(module->file(0).event_name, "corvane-grants_kvrt_event_");
    EXPECT_EQ(module->file(1).name, "Policy");
    EXPECT_EQ(module->file(1).path, Shared("corvane-policies"));
    EXPECT_EQ(module->file(1).mutex_name, "kvrt_RemoteConfigs_corvane-policies_mutex");
    EXPECT_EQ(module->file(1).event_name, "corvane-policies_kvrt_event_");
    EXPECT_FALSE(module->file(0).event->IsSet());
}

// Code 510 enables and 511 disables. Without a registered document, 510 writes the default enable
// list. 510 over a list removes bkc and appends it, so bkc ends last. 511 removes only the first
// matching entry. Keys outside data.grants are kept.
TEST_F(VevEModuleTest, GrantEventsEditTheGrantsList) {
    struct Case {
        const char* label;
        const char* registered;  // null: no grants configuration
        uint32_t code;
        const char* expected;
    } cases[] = {
        {"510 without configuration", nullptr, 510, R"({"data":{"grants":["zelko.com/corvane","zelko.com/bkc"]}})"},
        {"511 without configuration", nullptr, 511, R"({"data":{"grants":[]}})"},
        {"510 moves bkc to the end", R"({"data":{"grants":["zelko.com/bkc","third","zelko.com/corvane"]}})", 510,
         R"({"data":{"grants":["third","zelko.com/corvane","zelko.com/bkc"]}})"},
        {"511 keeps all but bkc", R"({"data":{"grants":["zelko.com/bkc","third","zelko.com/corvane"]}})", 511,
         R"({"data":{"grants":["third","zelko.com/corvane"]}})"},
        {"511 removes only the first of two", R"({"data":{"grants":["zelko.com/bkc","zelko.com/bkc"]}})", 511,
         R"({"data":{"grants":["zelko.com/bkc"]}})"},
        {"510 over null grants", R"({"data":{"grants":null},"other":1})", 510,
         R"({"data":{"grants":["zelko.com/corvane","zelko.com/bkc"]},"other":1})"},
        {"510 over no data", R"({"x":true})", 510, R"({"data":{"grants":["zelko.com/corvane","zelko.com/bkc"]},"x":true})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh service per case keeps a document registered in one case out of the next.
        configs_ = std::make_shared<config::ConfigService>();
        if (c.registered) Register("corvane-grants", c.registered);
        auto module = Make();
        Send(*module, c.code);
        EXPECT_EQ(Grants(), Json::parse(c.expected));
        EXPECT_TRUE(module->file(0).event->IsSet());
        EXPECT_FALSE(module->file(1).event->IsSet());
        // The event is reset so the next case's IsSet check reflects only that case's save.
        module->file(0).event->Reset();
    }
    // Four cases send 510 and three send 511, so each log line is counted once per case.
    EXPECT_EQ(log_.Count(info, "VevEModule: GrantEnableVevEBkcEvent"), 4);
    EXPECT_EQ(log_.Count(info, "VevEModule: GrantDisableVevEBkcEvent"), 3);
    EXPECT_TRUE(log_.Contains(info, "VevEModule: Grants: saving config to file: " + Shared("corvane-grants").string()));
}

// A missing, empty or truncated file gives the default lists with no error line. A bad
// feature_overrides gives two error lines, one per list. A bad single list replaces only that list
// with its default and logs one line. An empty array is kept as given.
TEST_F(VevEModuleTest, ConfigurationFileSetsTheListsOrDefaultsWithAnErrorLine) {
    struct Case {
        const char* label;
        const char* content;  // null: no file
        std::vector<std::string> enable, disable;
        int error_lines;
    } cases[] = {
        {"missing file", nullptr, {kCorvaneGrant, kBkcGrant}, {kBkcGrant}, 0},
        {"empty", "", {kCorvaneGrant, kBkcGrant}, {kBkcGrant}, 0},
        {"cut", R"({"feature_overrides": {"bkc": )", {kCorvaneGrant, kBkcGrant}, {kBkcGrant}, 0},
        {"given lists", R"({"feature_overrides":{"bkc":{"enable_grants":["a"],"disable_grants":["b","c"]}}})",
         {"a"}, {"b", "c"}, 0},
        {"empty enable list", R"({"feature_overrides":{"bkc":{"enable_grants":[],"disable_grants":["b"]}}})",
         {}, {"b"}, 0},
        {"no feature_overrides", R"({"type":"x"})", {kCorvaneGrant, kBkcGrant}, {kBkcGrant}, 2},
        {"not an object", R"({"feature_overrides":[1]})", {kCorvaneGrant, kBkcGrant}, {kBkcGrant}, 2},
        {"element not a text", R"({"feature_overrides":{"bkc":{"enable_grants":["a",1],"disable_grants":["b"]}}})",
         {kCorvaneGrant, kBkcGrant}, {"b"}, 1},
        {"list not an array", R"({"feature_overrides":{"bkc":{"enable_grants":["a"],"disable_grants":"b"}}})",
         {"a"}, {kBkcGrant}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove(ConfigPath());
        if (c.content) WriteFile(ConfigPath(), c.content);
        // A capture per case, so the error count covers only this construction.
        zelko::testing::LogCapture log;
        auto module = Make();
        EXPECT_EQ(module->enable_grants(), c.enable);
        EXPECT_EQ(module->disable_grants(), c.disable);
        EXPECT_EQ(log.Count(error, "VevEModule: Invalid config file: "), c.error_lines);
        if (c.error_lines == 2) {
            // The lists written in the error lines are the defaults in use.
            EXPECT_TRUE(log.Contains(error, " Use default grants to enable BKC: [zelko.com/corvane, zelko.com/bkc]"));
            EXPECT_TRUE(log.Contains(error, " Use default grants to disable BKC: [zelko.com/bkc]"));
        }
    }
}

// With an empty enable list, enabling only removes the disable grants: ["zelko.com/bkc","x"]
// becomes ["x"].
TEST_F(VevEModuleTest, EmptyEnableListOnlyTakesOutTheDisableGrants) {
    WriteFile(ConfigPath(), R"({"feature_overrides":{"bkc":{"enable_grants":[],"disable_grants":["zelko.com/bkc"]}}})");
    Register("corvane-grants", R"({"data":{"grants":["zelko.com/bkc","x"]}})");
    auto module = Make();
    Send(*module, VevEBkcEnable);
    EXPECT_EQ(Grants(), Json::parse(R"({"data":{"grants":["x"]}})"));
}

// The event data is logged but never written. Without a registered document the file gets exactly
// {"data":{"preferenceInfo":{}}}. With one, the registered document is written whole. The grants
// file is never touched.
TEST_F(VevEModuleTest, PolicyEventWritesThePoliciesDocumentWhole) {
    auto module = Make();
    Send(*module, VevEPolicies, R"({"p":1})");
    EXPECT_EQ(ReadFile(Shared("corvane-policies")), R"({"data":{"preferenceInfo":{}}})");
    EXPECT_TRUE(log_.Contains(info, R"(VevEModule: Updating policy {"p":1})"));
    EXPECT_TRUE(module->file(1).event->IsSet());

    Register("corvane-policies", R"({"data":{"preferenceInfo":{"k":"v"}},"version":3})");
    Send(*module, VevEPolicies, "ignored");
    EXPECT_EQ(Json::parse(ReadFile(Shared("corvane-policies"))),
              Json::parse(R"({"data":{"preferenceInfo":{"k":"v"}},"version":3})"));
    EXPECT_FALSE(fs::exists(Shared("corvane-grants")));
}

TEST_F(VevEModuleTest, OtherCodesDoNothingAndLogNothing) {
    auto module = Make();
    const size_t before = log_.Lines().size();
    // Codes next to the handled ones and the extremes of the range, each sent with data, must
    // produce no log line, no file and no event.
    for (uint32_t code : {0u, 430u, 509u, 513u, 0xFFFFFFFFu}) Send(*module, code, "x");
    EXPECT_EQ(log_.Lines().size(), before);
    EXPECT_FALSE(fs::exists(Folder() / "RemoteConfigs" / "corvane-grants-config.json"));
    EXPECT_FALSE(module->file(0).event->IsSet());
}

// A grants value that is not a list, or a data value that is not an object, ends only that event:
// no file is written and no event is set. The last block shows a later valid document still saves.
TEST_F(VevEModuleTest, DocumentOfTheWrongShapeEndsOnlyThatEvent) {
    Register("corvane-grants", R"({"data":{"grants":"not a list"}})");
    auto module = Make();
    Send(*module, VevEBkcEnable);
    EXPECT_FALSE(fs::exists(Shared("corvane-grants")));
    EXPECT_FALSE(module->file(0).event->IsSet());

    Register("corvane-grants", R"({"data":["x"]})");
    Send(*module, VevEBkcEnable);
    EXPECT_FALSE(fs::exists(Shared("corvane-grants")));

    Register("corvane-grants", R"({"data":{"grants":[]}})");
    Send(*module, VevEBkcDisable);
    EXPECT_EQ(Grants(), Json::parse(R"({"data":{"grants":[]}})"));
}

TEST_F(VevEModuleTest, GrantsOfTheWrongShapeLeaveTheSharedFileAsItWas) {
    const char* good = R"({"data":{"grants":["zelko.com/corvane"]}})";
    const char* shapes[] = {
        R"({"data":{"grants":"zelko.com/bkc"}})",
        R"({"data":{"grants":7}})",
        R"({"data":{"grants":{"a":1}}})",
        R"({"data":{"grants":true}})",
        R"({"data":"grants"})",
        R"({"data":["zelko.com/bkc"]})",
        R"({"data":3.5})",
        R"({"data":false})",
    };
    auto module = Make();
    // Both codes are tried over every shape, so each shape is checked for enable and for disable.
    for (uint32_t code : {uint32_t{VevEBkcEnable}, uint32_t{VevEBkcDisable}}) {
        for (const char* shape : shapes) {
            SCOPED_TRACE(std::to_string(code) + " over " + shape);
            Register("corvane-grants", good);
            // The good list holds no bkc, so disabling leaves it unchanged and the file equals the
            // good document. That file becomes the baseline to compare against.
            Send(*module, VevEBkcDisable);
            const std::string last_good = ReadFile(Shared("corvane-grants"));
            ASSERT_EQ(Json::parse(last_good), Json::parse(good));
            module->file(0).event->Reset();

            Register("corvane-grants", shape);
            zelko::testing::LogCapture log;
            Send(*module, code);
            // The file must match the last good save byte for byte, and an error line must name
            // the failing code.
            EXPECT_EQ(ReadFile(Shared("corvane-grants")), last_good);
            EXPECT_FALSE(module->file(0).event->IsSet());
            EXPECT_TRUE(log.Contains(error, "VevEModule: event " + std::to_string(code) + " failed: "));
        }
    }
}

// After the fixture drops its pointer, the module's disable yields an empty list rather than the
// registered ["x"]. The test expects the fallback and not the stale document.
TEST_F(VevEModuleTest, ConfigServiceGoneUsesTheFallback) {
    Register("corvane-grants", R"({"data":{"grants":["x"]}})");
    auto module = Make();
    configs_.reset();
    Send(*module, VevEBkcDisable);
    EXPECT_EQ(Grants(), Json::parse(R"({"data":{"grants":[]}})"));
}

TEST_F(VevEModuleTest, MutexHeldByAnotherProcessTimesOutAndAbandonedOneWritesNothingOnce) {
    WriteFile(Shared("corvane-grants"), "old");
    // A primary grants file already exists, so construction does not copy "old" to it, as the
    // first-time copy test shows.
    WriteFile(Folder() / "RemoteConfigs" / "primary-corvane-grants-config.json", "{}");
    auto module = Make(200ms);
    MutexHolder holder(kGrantsMutex);

    const auto start = std::chrono::steady_clock::now();
    Send(*module, VevEBkcEnable);
    // The send must block for at least the 200 ms timeout before it gives up.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
    EXPECT_TRUE(log_.Contains(error, std::string("VevEModule: Failed saving Grants: timed out mutex: ") + kGrantsMutex));
    EXPECT_EQ(ReadFile(Shared("corvane-grants")), "old");
    EXPECT_FALSE(module->file(0).event->IsSet());

    // Once the holder dies, the next acquisition reports the mutex abandoned and writes nothing.
    // The send after that succeeds.
    holder.Kill();
    Send(*module, VevEBkcEnable);
    EXPECT_TRUE(log_.Contains(error, std::string("VevEModule: Failed saving Grants: abandoned mutex: ") + kGrantsMutex));
    EXPECT_EQ(ReadFile(Shared("corvane-grants")), "old");
    EXPECT_FALSE(module->file(0).event->IsSet());

    Send(*module, VevEBkcEnable);
    EXPECT_EQ(Grants(), Json::parse(R"({"data":{"grants":["zelko.com/corvane","zelko.com/bkc"]}})"));
    EXPECT_TRUE(module->file(0).event->IsSet());
    // No handle is kept between saves: another claimant gets the mutex at once.
    auto mutex = platform::NamedMutex::Create(kGrantsMutex);
    ASSERT_NE(mutex, nullptr);
    // A zero wait succeeding shows the module released the mutex after saving.
    EXPECT_EQ(mutex->Wait(0ms), platform::MutexWait::Acquired);
    EXPECT_TRUE(mutex->Release());
}

// The event is opened by name before the module exists. Setting it from the module must wake this
// earlier handle.
TEST_F(VevEModuleTest, EventCreatedEarlierByAnotherHandleIsTheOneSet) {
    auto earlier = platform::NamedEvent::Create("corvane-grants_kvrt_event_", false);
    ASSERT_NE(earlier, nullptr);
    auto module = Make();
    Send(*module, VevEBkcDisable);
    EXPECT_TRUE(earlier->Wait(1s));
}

// Two threads wait on the same event name. Each save must release exactly one of them, so the
// second save is needed to release the other.
TEST_F(VevEModuleTest, EachWriteReleasesOneWaiterOfTheEvent) {
    auto module = Make();
    std::mutex mutex;
    std::condition_variable changed;
    int released = 0;
    // Waiters as another reader would be: the event opened by its name alone.
    auto waiter = [&] {
        auto event = platform::NamedEvent::Create("corvane-grants_kvrt_event_", false);
        const bool woke = event && event->Wait(10s);
        std::lock_guard lock(mutex);
        released += woke ? 1 : 0;
        changed.notify_all();
    };
    auto released_at_least = [&](int count) {
        std::unique_lock lock(mutex);
        // wait_for with a predicate returns false if the count is not reached within 5 s, which
        // makes the expectation fail instead of hanging.
        return changed.wait_for(lock, 5s, [&] { return released >= count; });
    };
    std::thread first(waiter);
    std::thread second(waiter);

    Send(*module, VevEBkcDisable);
    EXPECT_TRUE(released_at_least(1));
    // The released waiter took the signal: nothing is left to release the other.
    EXPECT_FALSE(module->file(0).event->IsSet());
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(released, 1);
    }

    Send(*module, VevEBkcDisable);
    EXPECT_TRUE(released_at_least(2));
    // Both threads are joined before the final count, so no late release can change it afterwards.
    first.join();
    second.join();
    EXPECT_EQ(released, 2);
}

// A shared file whose primary is missing is copied to the primary, and the shared file stays as it
// was. An existing primary is left alone. With the folder removed, no primary file is created.
TEST_F(VevEModuleTest, FirstTimeCopyToThePrimaryFiles) {
    const fs::path dir = Folder() / "RemoteConfigs";
    WriteFile(Shared("corvane-grants"), R"({"data":{"grants":["s"]}})");
    WriteFile(Shared("corvane-policies"), "policies");
    WriteFile(dir / "primary-corvane-policies-config.json", "primary");
    Make();
    EXPECT_EQ(ReadFile(dir / "primary-corvane-grants-config.json"), R"({"data":{"grants":["s"]}})");
    EXPECT_EQ(ReadFile(Shared("corvane-grants")), R"({"data":{"grants":["s"]}})");
    EXPECT_EQ(ReadFile(dir / "primary-corvane-policies-config.json"), "primary");

    fs::remove_all(dir);
    Make();
    EXPECT_FALSE(fs::exists(dir / "primary-corvane-grants-config.json"));
    EXPECT_FALSE(fs::exists(dir / "primary-corvane-policies-config.json"));
}

// With the named-object folder replaced by a file, construction must throw std::system_error.
// rfind with position 0 checks that the message starts with the event name prefix.
TEST_F(VevEModuleTest, EventThatCannotBeCreatedFailsTheConstruction) {
    // The named objects' folder is a file: no event can be made.
    fs::remove_all(platform::NamedObjectPath("x").parent_path());
    WriteFile(platform::NamedObjectPath("x").parent_path(), "blocked");
    try {
        Make();
        FAIL() << "no error";
    } catch (const std::system_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Failed CreateEvent for:corvane-grants_kvrt_event_", 0), 0u) << e.what();
    }
}

}  // namespace
}  // namespace zelko::plenar::agent
