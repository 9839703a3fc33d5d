/*
 * Tests Utils' configuration and JSON file loading: falling back to built-in documents when a file
 * is absent or unreadable, the log lines each case writes, choosing the variant of the retries
 * document, strict parsing, compact saving, and resolving the executable folder and environment
 * variables. CapturedLog attaches once to the process logger and keeps each message as "severity
 * message" text, so tests can match whole lines or prefixes. ConfigFilesTest clears that shared
 * log before each test and passes its own table of small built-in documents to LoadConfigFile, so
 * results compare against known tiny objects.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/logging.h"
#include "foundation/utils.h"
#include "testing/temp_system_root.h"

namespace zelko::plenar::agent {
namespace {

using nlohmann::json;

// Collects the message texts written through this process's logger.
class CapturedLog : public logging::IAppender {
  public:
    // A function-local static, so every test shares one appender. call_once makes sure it is added
    // to the logger only once, however many fixtures ask for it.
    static CapturedLog& Instance() {
        static CapturedLog log;
        static std::once_flag once;
        std::call_once(once, [] {
            // If a logger already exists, the appender joins it and verbosity is raised to
            // verbose; otherwise the logger is created with this appender as its sink.
            if (auto* logger = logging::get<0>()) {
                logger->addAppender(&log);
                logger->setMaxSeverity(logging::verbose);
            } else {
                logging::init<0>(logging::verbose, &log);
            }
        });
        return log;
    }

    // Can be called from any thread that logs, so every access to the lines goes through the
    // mutex.
    void write(const logging::Record& record) override {
        std::lock_guard lock(mutex_);
        // The severity is stored as its number, so expected lines are built the same way, for
        // example the "2 " prefix matched later on.
        lines_.push_back(std::to_string(record.getSeverity()) + " " + record.getMessage());
    }

    void Clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

    std::vector<std::string> Lines() {
        std::lock_guard lock(mutex_);
        // Returns a copy so callers can iterate without holding the lock.
        return lines_;
    }

    // Matches a whole line only, so the text must be the complete message.
    bool Has(logging::Severity severity, const std::string& text) {
        std::lock_guard lock(mutex_);
        const std::string wanted = std::to_string(severity) + " " + text;
        for (const auto& line : lines_) {
            if (line == wanted) return true;
        }
        return false;
    }

    // What follows `start` in the first line of that severity that begins with it, if any.
    std::optional<std::string> After(logging::Severity severity, const std::string& start) {
        std::lock_guard lock(mutex_);
        const std::string wanted = std::to_string(severity) + " " + start;
        for (const auto& line : lines_) {
            // rfind with position 0 is a prefix test: it is true only when the line starts with
            // `wanted`.
            if (line.rfind(wanted, 0) == 0) return line.substr(wanted.size());
        }
        return std::nullopt;
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

void WriteText(const std::filesystem::path& path, const std::string& text) {
    // Binary mode keeps the text's bytes exactly as given.
    std::ofstream out(path, std::ios::binary);
    out << text;
}

class ConfigFilesTest : public zelko::testing::SystemRootTest {
  protected:
    void SetUp() override {
        // The log is static and shared across tests, so it is cleared after the base SetUp to drop
        // lines from earlier tests.
        SystemRootTest::SetUp();
        log_.Clear();
    }

    // Built-in documents of this test only; the retries file has its two variants.
    const DefaultConfigTable defaults_ = {
        {"zelko-retries-config.json", R"({"set": "standard"})"},
        {"zelko-retries-config.json#sub", R"({"set": "subscription"})"},
        {"zelko-retries-config.json#fetch5mins", R"({"set": "fetch5mins"})"},
        {"zelko-scheduler-config.json", R"({"type": "scheduler"})"},
        {"telemetry-module-config.json", R"({"type": "telemetry"})"},
        {"zelko-plenar-agent-config.json", R"({"type": "agent"})"},
        {"broken-config.json", R"({"type": )"},
    };
    CapturedLog& log_ = CapturedLog::Instance();
};

// The retries and scheduler documents are optional: absent, they are their defaults without a word
// above debug; damaged, the warning names them. Every other document logs an error either way.
TEST_F(ConfigFilesTest, AbsentOrDamagedFileFallsBackToItsDefaultWithTheMatchingLog) {
    // How the file at the path is prepared: not there, empty, cut JSON, plain text, or a folder in
    // its place.
    enum Kind { kAbsent, kEmpty, kCut, kNotJson, kFolder };
    struct Case {
        std::string name;
        Kind kind;
        json expected;
        bool optional;
    } cases[] = {
        {"zelko-scheduler-config.json", kAbsent, {{"type", "scheduler"}}, true},
        {"zelko-retries-config.json", kAbsent, {{"set", "standard"}}, true},
        {"zelko-retries-config.json", kEmpty, {{"set", "standard"}}, true},
        {"zelko-retries-config.json", kCut, {{"set", "standard"}}, true},
        {"zelko-scheduler-config.json", kNotJson, {{"type", "scheduler"}}, true},
        {"zelko-retries-config.json", kFolder, {{"set", "standard"}}, true},
        {"telemetry-module-config.json", kAbsent, {{"type", "telemetry"}}, false},
        {"telemetry-module-config.json", kCut, {{"type", "telemetry"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " " + std::to_string(c.kind));
        log_.Clear();
        const auto file = scratch() / c.name;
        // Removes anything a previous case left under the same name.
        std::filesystem::remove_all(file);
        if (c.kind == kEmpty) WriteText(file, "");
        if (c.kind == kCut) WriteText(file, R"({"retry": {"delay_ms": 1)");
        if (c.kind == kNotJson) WriteText(file, "retry every minute");
        if (c.kind == kFolder) std::filesystem::create_directory(file);
        const std::string path = file.string();
        // The variant flag is false, so "sub" has no effect and each case expects the standard
        // document.
        EXPECT_EQ(Utils::LoadConfigFile(path, false, "sub", defaults_), c.expected);
        const bool damaged_optional = c.optional && c.kind != kAbsent;
        // The warning says why, as the debug lines would that the default level leaves out.
        const auto reason = log_.After(logging::warning, "Failed on misc config: " + path + ": ");
        EXPECT_EQ(reason.has_value(), damaged_optional);
        // For text cases, the logged reason is the JSON parser's error. For a folder, it only has
        // to be non-empty.
        if (reason && c.kind != kFolder) {
            EXPECT_NE(reason->find("parse error"), std::string::npos) << *reason;
        }
        if (reason && c.kind == kFolder) {
            EXPECT_FALSE(reason->empty());
        }
        // Every optional file logs a debug line when its defaults are used; every other file logs
        // an error line instead.
        EXPECT_EQ(log_.Has(logging::debug, path + " loading defaults."), c.optional);
        EXPECT_EQ(log_.Has(logging::error, "Failed to load config: " + path + " loading defaults."),
                  !c.optional);
        if (c.optional && c.kind == kAbsent) {
            // Nothing above debug, and no failure's reason: the defaults are all there is to say.
            for (const auto& line : log_.Lines()) {
                // Only debug and verbose lines are allowed, checked by the severity-number prefix
                // that CapturedLog writes.
                const bool quiet = line.rfind(std::to_string(logging::debug) + " ", 0) == 0 ||
                                   line.rfind(std::to_string(logging::verbose) + " ", 0) == 0;
                EXPECT_TRUE(quiet) << line;
                EXPECT_EQ(line.find(" due to "), std::string::npos) << line;
            }
        }
        // Cleaned up so the next case, which may use the same name, starts without a file.
        std::filesystem::remove_all(file);
    }
}

TEST_F(ConfigFilesTest, UnknownNameGivesAnEmptyObject) {
    const std::string path = (scratch() / "device-info-config.json").string();
    // The name is not in the table, so there is no default either: the result is an empty object
    // and an error is logged.
    EXPECT_EQ(Utils::LoadConfigFile(path, false, "sub", defaults_), json::object());
    EXPECT_TRUE(log_.Has(logging::error, "Failed to load default config: device-info-config.json"));
}

TEST_F(ConfigFilesTest, BrokenDefaultGivesAnEmptyObjectAndACriticalLine) {
    EXPECT_EQ(Utils::LoadConfigFile((scratch() / "broken-config.json").string(), false, "sub", defaults_),
              json::object());
    bool found = false;
    for (const auto& line : log_.Lines()) {
        // The expected line is the severity number 2, followed by the message, whose file name
        // runs straight into "exception: ".
        if (line.rfind("2 Failed to load default config, critical: broken-config.jsonexception: ", 0) == 0)
            found = true;
    }
    EXPECT_TRUE(found);
}

TEST_F(ConfigFilesTest, AReadableFileIsTakenWholeAndNeverMerged) {
    const auto path = scratch() / "telemetry-module-config.json";
    WriteText(path, "{}");
    // An empty object from the file is returned as it is, not filled in from the default.
    EXPECT_EQ(Utils::LoadConfigFile(path.string(), false, "sub", defaults_), json::object());
    WriteText(path, R"({"own": 1})");
    EXPECT_EQ(Utils::LoadConfigFile(path.string(), false, "sub", defaults_), (json{{"own", 1}}));
    EXPECT_FALSE(log_.Has(logging::error, "Failed to load config: " + path.string() + " loading defaults."));
}

TEST_F(ConfigFilesTest, TrailingTextOrACommentCountsAsUnreadable) {
    const auto path = scratch() / "telemetry-module-config.json";
    // Trailing text, a line comment, a block comment and an empty file all fail to parse, so the
    // default is returned each time.
    for (const char* text : {R"({"own": 1} x)", "{\"own\": 1} // note", "/* c */ {\"own\": 1}", ""}) {
        SCOPED_TRACE(text);
        WriteText(path, text);
        EXPECT_EQ(Utils::LoadConfigFile(path.string(), false, "sub", defaults_),
                  (json{{"type", "telemetry"}}));
    }
}

// The variant only applies when use_variant is true. Exactly "sub" picks the "#sub" document;
// anything else, including "" and "Sub", picks "#fetch5mins". The agent document ignores the
// variant.
TEST_F(ConfigFilesTest, VariantPicksOnlyTheRetriesDocument) {
    struct Case {
        bool use_variant;
        std::string variant;
        std::string retries_set;
        const char* info;
    } cases[] = {
        {false, "sub", "standard", nullptr},
        {false, "other", "standard", nullptr},
        {true, "sub", "subscription", "Config file Subscription"},
        {true, "fetch", "fetch5mins", "Config file Fetch5mins"},
        {true, "", "fetch5mins", "Config file Fetch5mins"},
        {true, "Sub", "fetch5mins", "Config file Fetch5mins"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.use_variant) + " '" + c.variant + "'");
        log_.Clear();
        auto retries = Utils::LoadConfigFile((scratch() / "zelko-retries-config.json").string(),
                                             c.use_variant, c.variant, defaults_);
        EXPECT_EQ(retries, (json{{"set", c.retries_set}}));
        auto agent = Utils::LoadConfigFile((scratch() / "zelko-plenar-agent-config.json").string(),
                                           c.use_variant, c.variant, defaults_);
        EXPECT_EQ(agent, (json{{"type", "agent"}}));
        if (c.info != nullptr) {
            EXPECT_TRUE(log_.Has(logging::info, c.info));
        }
    }
}

TEST_F(ConfigFilesTest, FileNameIsTakenAfterEitherSeparator) {
    // The name after the last backslash selects the default even where backslash is not a path
    // separator. A bare name with no folder also works.
    EXPECT_EQ(Utils::LoadConfigFile("C:\\no\\such\\Configuration Files\\telemetry-module-config.json", false,
                                    "sub", defaults_),
              (json{{"type", "telemetry"}}));
    EXPECT_EQ(Utils::LoadConfigFile("telemetry-module-config.json", false, "sub", defaults_),
              (json{{"type", "telemetry"}}));
}

TEST_F(ConfigFilesTest, BuiltInTableHoldsTheMainConfiguration) {
    // With no table argument, the program's built-in table is used.
    auto agent = Utils::LoadConfigFile((scratch() / "zelko-plenar-agent-config.json").string());
    EXPECT_EQ(agent, (json{{"type", "zelko-plenar-agent json config"}, {"cloud", {{"stack", "prod"}}}}));
    // Every built-in document parses.
    for (const auto& [name, text] : DefaultConfigs()) {
        SCOPED_TRACE(name);
        // json::accept checks that the text parses without throwing.
        EXPECT_TRUE(json::accept(text));
    }
}

TEST_F(ConfigFilesTest, JsonFilesLoadStrictlyAndSaveCompactly) {
    const auto path = scratch() / "state.json";
    EXPECT_EQ(
        [&] {
            try {
                // A missing file raises an exception whose text names the path.
                Utils::LoadJsonFile(path.string());
            } catch (const std::exception& e) {
                return std::string(e.what());
            }
            return std::string();
        }(),
        "file doesn't not exist " + path.string());

    // Keys are given out of order, and "a" holds non-ASCII UTF-8 bytes.
    json document = {{"b", 2}, {"a", "\xc3\xa9"}};
    Utils::SaveJsonFile(path.string(), document);
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The saved text has no spaces, sorted keys, and the UTF-8 bytes written as they are, not
    // escaped.
    EXPECT_EQ(text, "{\"a\":\"\xc3\xa9\",\"b\":2}");
    EXPECT_EQ(Utils::LoadJsonFile(path.string()), document);
    EXPECT_TRUE(log_.Has(logging::verbose, "Json loaded: " + text));

    WriteText(path, "{\"a\":1} trailing");
    // Text after the JSON value makes strict parsing fail with a parse_error.
    EXPECT_THROW(Utils::LoadJsonFile(path.string()), json::parse_error);
}

TEST_F(ConfigFilesTest, SaveJsonFileLogsFailuresInsteadOfRaising) {
    const auto path = scratch() / "missing-folder" / "state.json";
    // An unopenable path is logged, not thrown.
    EXPECT_NO_THROW(Utils::SaveJsonFile(path.string(), json{{"a", 1}}));
    EXPECT_TRUE(log_.Has(logging::error, path.string() + " File could not be open."));
    // Invalid UTF-8 makes the JSON dump throw type_error before any file is created.
    EXPECT_THROW(Utils::SaveJsonFile((scratch() / "x.json").string(), json{{"a", std::string("\xff")}}),
                 json::type_error);
    EXPECT_FALSE(std::filesystem::exists(scratch() / "x.json"));
}

TEST_F(ConfigFilesTest, ExecutablePathAndEnvironmentExpansion) {
    auto exe = Utils::GetExecutableFilePath();
    ASSERT_FALSE(exe.empty());
    EXPECT_TRUE(std::filesystem::exists(exe));
    // The agent's folder is the program's, unless the host names another.
    EXPECT_EQ(Utils::GetExecutableDirectory(), root() / "agent");
    // The value is saved so it can be restored; other tests rely on it being set.
    const std::string named = std::getenv("ZELKO_AGENT_FOLDER");
    ::unsetenv("ZELKO_AGENT_FOLDER");
    EXPECT_EQ(Utils::GetExecutableDirectory(), exe.parent_path());
    ::setenv("ZELKO_AGENT_FOLDER", named.c_str(), 1);
    // %programdata% expands to the test root's ProgramData folder.
    EXPECT_EQ(Utils::ExpandEnvironment("%programdata%/zelko/x.txt"),
              (root() / "ProgramData").string() + "/zelko/x.txt");
}

}  // namespace
}  // namespace zelko::plenar::agent
