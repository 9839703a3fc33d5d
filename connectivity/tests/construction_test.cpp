/*
 * Tests how the connectivity module is built: which configuration document it reads, the settings
 * and device identity it takes from it, and how its two 64-bit counters persist across restarts,
 * damaged files, power cuts and destruction. Each test first prepares files at ConfigPath() and
 * StatePath(). It then builds the module through the fixture, either with Module(), which hands
 * back a reference later released by Destroy(), or with Make(), which hands back a pointer passed
 * to Destroy(module, log). Afterwards it checks fields, files on disk and captured log lines. Time
 * moves only through the fixture's fake clock, so idle closing and disconnect times are driven by
 * clock_.Advance.
 */
#include <future>
#include <limits>

#include "connectivity/onboarding.h"
#include "connectivity/tests/connectivity_fixture.h"
#include "foundation/default_configs.h"
#include "foundation/run_stop.h"

namespace zelko::plenar::agent::test {
namespace {

// About 4 MB of valid JSON that is not an object.
std::string HugeArray() {
    // Builds valid JSON that is an array, not an object. 2 << 20 is 2,097,152 "1," pairs, and with
    // the brackets and the final 1 the text is 4,194,307 characters long.
    std::string text = "[";
    // The loop bound 2 << 20 sets the size; shrinking it would make this case no longer huge.
    for (int i = 0; i < (2 << 20); ++i) text += "1,";
    return text + "1]";
}

// With no file, construction logs an error naming the path and falls back to the built-in document
// for the "prod" stack.
TEST_F(ConnectivityTest, BuiltInDocumentServesProd) {
    // Removing the file is what forces the built-in document; a leftover file from the fixture
    // would be read instead.
    std::filesystem::remove(ConfigPath());
    Options options;
    options.stack = "prod";
    auto& module = Module(options);
    EXPECT_TRUE(log_.Contains(logging::error, "Failed to load config: " + ConfigPath().string()));
    // These values come from the module's own defaults, because the built-in document carries no
    // top-level limits (checked in the next test).
    EXPECT_EQ(module.maxSentMsgs, 2400);
    EXPECT_EQ(module.maxDataTransfered, 12288000);
    EXPECT_EQ(module.switchS3UploadMaxMessageSize, 128.0);
    EXPECT_EQ(module.onboarding, nullptr);
    EXPECT_FALSE(module.softkey);
    EXPECT_EQ(module.deviceIdBy, "sn");
    EXPECT_TRUE(module.isCorvaneDevice);
    EXPECT_FALSE(module.isSubscriptionDevice);
    // The module has an attestation module but no onboarding module, since the built-in document
    // does not ask for onboarding.
    EXPECT_NE(module.attestationModule, nullptr);

    // The idle close of the built-in document is 900 seconds.
    const int64_t start = platform::SteadyNowNanos();
    // ConnectToIot returns an Error that converts to false on success, so ASSERT_FALSE means the
    // connection was made.
    ASSERT_FALSE(module.ConnectToIot());
    // Waits until the closing thread reports 900 seconds left, so the clock advance below happens
    // only after the thread is waiting on it and is not lost.
    WaitForSecondsLeft(900);
    clock_.Advance(900s);
    ASSERT_TRUE(Device()->WaitForDisconnects(1));
    // The disconnect is stamped with the fake steady clock, so it lands exactly at start plus 900
    // * kSecond, with no drift.
    EXPECT_EQ(Device()->DisconnectTimes()[0], start + 900 * kSecond);
}

// Reads the built-in document itself, without building a module, and checks the addresses in its
// single "prod" stack.
TEST(ConnectivityDefaults, BuiltInDocumentHoldsTheProdAddresses) {
    const std::string* text =
        FindDefaultConfig(DefaultConfigs(), "connectivity-module-config.json", ConfigVariant::Standard);
    // A null result would mean no built-in document with that name and variant is registered.
    ASSERT_NE(text, nullptr);
    const json document = json::parse(*text);
    // Exactly one stack, so a stack name other than "prod" is absent whenever this document is
    // used.
    EXPECT_EQ(document["cloud"]["stacks"].size(), 1u);
    // Each row pairs a JSON pointer inside the prod stack with the text its value must end with;
    // only the ending is fixed, not the host.
    const struct {
        const char* pointer;
        const char* ending;
    } rows[] = {
        {"/stackName", "prod"},
        {"/dataValve/version", "1.3.0"},
        {"/dataValve/originator/detailType", "personalComputer.version.1"},
        {"/dataValve/originator/details/version", "1.0.0"},
        {"/dataValve/endpointUrl", "/clientdatavalvecontroller"},
        {"/iot/telemetryTopic", "/"},
        {"/iot/corvaneEnrollmentTopic", "/"},
        {"/enrollment_v2/discoveryUri", "/v2/services"},
        {"/enrollment_v2/enrollmentUri", "/pciot-enrollment/v1/tpm"},
        {"/enrollment_v2/enrollmentStatusUri", "/pciot-enrollment/v1/status"},
        {"/enrollment_v2/preEnrollmentUri", "/pciot-enrollment/v1/challenge"},
        {"/enrollment_1e/preEnrollmentUri", "/pciot-attestation/v1/{deviceUniqueId}/pre"},
        {"/enrollment_1e/enrollmentUri", "/pciot-attestation/v1/{deviceUniqueId}/attestnotpm"},
        {"/attestation/attestUri", "/pciot-attestation/v1/{deviceUniqueId}/attest"},
        {"/attestation/possesionUri", "/pciot-attestation/v1/{deviceUniqueId}/pop"},
        {"/attestation/certificateUri", "/pciot-attestation/v1/{deviceUniqueId}/iak/mock_device_1"},
    };
    // Uses operator[] on a const json, which assumes both keys exist; the size check above has
    // already shown "stacks" holds one entry.
    const json& prod = document["cloud"]["stacks"]["prod"];
    for (const auto& row : rows) {
        SCOPED_TRACE(row.pointer);
        // at() with a json_pointer throws if the path is missing, and get<std::string> throws if
        // the value is not text, so a missing or wrongly typed value fails the test.
        const std::string value = prod.at(json::json_pointer(row.pointer)).get<std::string>();
        EXPECT_TRUE(value.ends_with(row.ending)) << value;
        const std::string pointer = row.pointer;
        // Every key ending in "Uri" or "Url" must also be an https address.
        if (pointer.ends_with("Uri") || pointer.ends_with("Url")) {
            EXPECT_TRUE(value.starts_with("https://")) << value;
        }
        // The IoT topics must begin with the "$aws/rules/" prefix.
        if (pointer.starts_with("/iot/")) {
            EXPECT_TRUE(value.starts_with("$aws/rules/")) << value;
        }
    }
    // The limits must not appear at the top level, so the built-in values checked in
    // BuiltInDocumentServesProd come from code defaults.
    for (const char* absent : {"max_sent_msgs", "max_data_transfered", "close_connection_after_sec"})
        EXPECT_FALSE(document.contains(absent)) << absent;
}

// A stack the configuration lacks, or one without an "iot" object, fails the construction.
TEST_F(ConnectivityTest, UnusableStackFailsWithTheJsonTypeError) {
    // Each row names a case and the file to write, or std::nullopt for no file. With no file the
    // built-in document applies, and it lacks the "dev" stack named in the row.
    const struct {
        const char* name;
        std::optional<json> file;
    } rows[] = {
        {"no file, stack dev", std::nullopt},
        {"dev without iot", json::parse(R"({"cloud": {"stacks": {"dev": {"stackName": "dev"}}}})")},
        {"dev with iot 5", json::parse(R"({"cloud": {"stacks": {"dev": {"iot": 5}}}})")},
    };
    // The config file is removed before every row so that a file written by an earlier row cannot
    // leak into the next.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove(ConfigPath());
        if (row.file) WriteConfig(*row.file);
        try {
            // Construction must throw; reaching the next line means it succeeded and the row
            // fails.
            Make();
            ADD_FAILURE() << "constructed";
        } catch (const json::type_error& e) {
            // The type error comes from calling value() on something that is not an object, that
            // is, a missing stack or a non-object "iot".
            EXPECT_NE(std::string(e.what()).find("cannot use value() with"), std::string::npos) << e.what();
        }
    }
    // No failed construction may leave a device behind.
    EXPECT_EQ(DeviceCount(), 0u);
}

// File values take precedence over built-in ones, including a data limit above the 32-bit range
// and the cloud flags.
TEST_F(ConnectivityTest, SettingsComeFromTheFile) {
    WriteConfig(DevConfig({{"max_sent_msgs", 7}, {"max_data_transfered", 5000000000LL}},
                          {{"switch_s3_upload_max_message_size", 64.5}, {"telemetryTopic", "t/"}}));
    // The file is read back and edited as JSON to add the cloud flags that DevConfig does not set.
    json document = json::parse(ReadFile(ConfigPath()));
    document["cloud"]["onboard"] = true;
    document["cloud"]["softkey"] = true;
    WriteConfig(document);
    // The onboarding module reads its own file, placed beside the connectivity configuration.
    WriteFile(ConfigPath().parent_path() / "onboarding-module-config.json",
              R"({"stacks": {"dev": {"host": "https://onboarding.local"}}})");

    auto& module = Module();
    EXPECT_EQ(module.maxSentMsgs, 7);
    EXPECT_EQ(module.maxDataTransfered, 5000000000LL);
    EXPECT_EQ(module.switchS3UploadMaxMessageSize, 64.5);
    EXPECT_TRUE(module.softkey);
    // An onboarding module exists only because "onboard" is true.
    ASSERT_NE(module.onboarding, nullptr);
    EXPECT_EQ(module.onboarding->ConfigPath(), ConfigPath().parent_path() / "onboarding-module-config.json");
}

// Chooses the identifier used for user consent: "uuid" on subscription devices and "sn" otherwise,
// unless the file gives a valid override.
TEST_F(ConnectivityTest, DeviceIdentityForConsent) {
    const struct {
        const char* name;
        bool subscription;
        // A value that is not text, such as 3, must also fall back to the default and is logged
        // under the setting's name.
        json value;  // null: absent
        const char* expected;
        const char* logged;
    } rows[] = {
        {"plain device", false, nullptr, "sn", "By default User Consent goes by sn"},
        {"subscription device", true, nullptr, "uuid", "By default User Consent goes by uuid"},
        {"override", false, "uuid", "uuid", "User Consent goes by is overriden by config to uuid"},
        {"unknown text", true, "serial", "uuid", "Wrong device id by, using default uuid"},
        {"not a text", false, 3, "sn", "Setting \"device_id_by\" of "},
    };
    // Each row builds and destroys its own module, so log lines and the file from one row stay
    // apart from the next.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        json document = DevConfig();
        // A null value leaves "device_id_by" out of the file entirely.
        if (!row.value.is_null()) document["cloud"]["device_id_by"] = row.value;
        WriteConfig(document);
        std::set<std::string> features = {"Corvane"};
        // The "ZelkoPlenarSubscription" feature alone makes the device a subscription device,
        // which moves the default from "sn" to "uuid".
        if (row.subscription) features.insert("ZelkoPlenarSubscription");
        Options options;
        options.features = features;
        auto module = Make(options);
        EXPECT_EQ(module->isSubscriptionDevice, row.subscription);
        EXPECT_EQ(module->deviceIdBy, row.expected);
        // The message may be logged at info or at warning, so both levels are searched.
        EXPECT_TRUE(log_.Contains(logging::info, row.logged) || log_.Contains(logging::warning, row.logged));
        Destroy(module);
    }
}

// A damaged configuration file is read as if it were missing (the built-in document) or, for a
// value of the wrong type, as if that value were missing; the file is named in the log.
TEST_F(ConnectivityTest, DamagedConfigurationFallsBackToDefaults) {
    // Text that fails to parse logs "Failed to load config: ", while valid JSON of the wrong shape
    // or size logs that it is not a configuration document. In every case the prod defaults apply.
    const struct {
        const char* name;
        std::string text;
        const char* logged;
    } rows[] = {
        {"empty", "", "Failed to load config: "},
        {"cut", R"({"cloud": {"stacks": {"prod": {"iot": {)", "Failed to load config: "},
        {"not json", "max_sent_msgs = 5", "Failed to load config: "},
        {"array", "[1, 2]", "is not a connectivity configuration document"},
        {"cloud not an object", R"({"cloud": 5, "max_sent_msgs": 1})",
         "is not a connectivity configuration document"},
        {"stacks not an object", R"({"cloud": {"stacks": []}})",
         "is not a connectivity configuration document"},
        {"huge", HugeArray(), "is not a connectivity configuration document"},
        {"wrong types",
         [] {
             // Every setting here has the wrong type: text, a fraction or a bool where numbers are
             // expected, and text or an int where bools are expected. Each falls back on its own
             // to its default.
             json document = json::parse(R"({"max_sent_msgs": "many", "max_data_transfered": 1.5,
                 "close_connection_after_sec": true, "cloud": {"softkey": "yes", "onboard": 1,
                 "stacks": {"prod": {"stackName": "prod", "iot": {"switch_s3_upload_max_message_size": "big"}}}}})");
             // The enrollment sections are merged into the stack so that only the wrongly typed
             // values differ from a usable stack.
             document["cloud"]["stacks"]["prod"].update(EnrollmentSections());
             return document.dump();
         }(),
         "is not "},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The raw text is written as is, so the empty and cut cases reach the parser unchanged.
        WriteFile(ConfigPath(), row.text);
        // A capture local to this row, so the search below sees only this construction's lines.
        zelko::testing::LogCapture log;
        Options options;
        options.stack = "prod";
        auto module = Make(options);
        EXPECT_EQ(module->maxSentMsgs, 2400);
        EXPECT_EQ(module->maxDataTransfered, 12288000);
        EXPECT_EQ(module->switchS3UploadMaxMessageSize, 128.0);
        EXPECT_FALSE(module->softkey);
        EXPECT_EQ(module->onboarding, nullptr);
        // Passes if at least one line names the config path together with the text expected for
        // the row.
        bool named = false;
        for (const auto& [severity, message] : log.Lines()) {
            named = named || (severity <= logging::warning &&
                              message.find(ConfigPath().string()) != std::string::npos &&
                              message.find(row.logged) != std::string::npos);
        }
        EXPECT_TRUE(named);
        // The module is destroyed while this row's capture is still alive.
        Destroy(module, log);
    }
}

// A mocked module logs that it skips enrollment and starts no closing thread, so idle closing
// never fires.
TEST_F(ConnectivityTest, MockedModuleHasNoClosingThread) {
    // Closes after one idle second, so the ten-second advance below would disconnect if a closing
    // thread existed.
    WriteConfig(DevConfig({{"close_connection_after_sec", 1}}));
    Options options;
    options.mocked = true;
    auto& module = Module(options);
    EXPECT_TRUE(
        log_.Contains(logging::info, "Connectivity module is mocked and not performing enrollement."));
    ASSERT_FALSE(module.ConnectToIot());
    clock_.Advance(10s);
    Destroy();  // does not wait for a closing thread
    // No disconnect, and no stop message for the thread, show that no closing thread ever ran.
    EXPECT_EQ(Device()->DisconnectTimes().size(), 0u);
    EXPECT_FALSE(log_.Contains(logging::info, "Stopping the connection closing thread."));
}

// --- The counters file ---

TEST_F(ConnectivityTest, CountersFileIsCreatedAtStart) {
    Module();
    // A missing counters file is written at start with both counters at 0.
    EXPECT_EQ(json::parse(ReadFile(StatePath())), json::parse(R"({"data_transfered": 0, "sent_msgs": 0})"));
    // The file is written with an indentation of 4 spaces.
    EXPECT_NE(ReadFile(StatePath()).find("\n    \"sent_msgs\": 0"), std::string::npos) << "indented by 4";
}

TEST_F(ConnectivityTest, CountersAreReadBack) {
    // A key missing from the file reads as 0, as data_transfered does here, while sent_msgs keeps
    // its value.
    WriteFile(StatePath(), R"({"sent_msgs": 5})");
    auto& module = Module();
    EXPECT_EQ(module.sentMsgs, 5);
    EXPECT_EQ(module.dataTransfered, 0u);
}

// Both counters are 64-bit: a count beyond 2^31 - 1 survives a restart.
TEST_F(ConnectivityTest, LargeCountersSurviveARestart) {
    // Both values are above 2^31 - 1, and 5,000,000,000 is also above 2^32.
    WriteFile(StatePath(), R"({"data_transfered": 5000000000, "sent_msgs": 3000000000})");
    {
        auto& module = Module();
        EXPECT_EQ(module.dataTransfered, 5000000000u);
        EXPECT_EQ(module.sentMsgs, 3000000000);
        // Credentials are fetched first, so the HTTP publish below can succeed and be counted.
        ASSERT_FALSE(module.GetCredentials(false));
        // Publishing the 5-byte body "12345" adds 5 to data and 1 to messages.
        ASSERT_FALSE(module.PubByHttp("t", "12345").error);
        // Destroy saves the counters, and the next Module() reads them back.
        Destroy();
    }
    auto& module = Module();
    // 5,000,000,000 + 5 = 5,000,000,005 and 3,000,000,000 + 1 = 3,000,000,001, so neither counter
    // was cut to 32 bits.
    EXPECT_EQ(module.dataTransfered, 5000000005u);
    EXPECT_EQ(module.sentMsgs, 3000000001);
}

// A damaged counters file is said once at the default level, naming the file and what the agent
// does (counts from 0), and is written anew, so the next start reads it whole and says nothing.
TEST_F(ConnectivityTest, DamagedCountersFileCountsFromZero) {
    // data and sent are the counts expected after start. Each counter is kept or reset to 0 on its
    // own, so "text count" keeps data 12 and "negative" keeps sent 4.
    const struct {
        const char* name;
        std::string text;
        uint64_t data;
        int64_t sent;
    } rows[] = {
        {"empty", "", 0, 0},
        {"cut", R"({"data_transfered": 12, "sent_)", 0, 0},
        {"not json", "sent_msgs=5", 0, 0},
        {"array", "[5, 6]", 0, 0},
        {"text count", R"({"data_transfered": 12, "sent_msgs": "5"})", 12, 0},
        {"negative", R"({"data_transfered": -12, "sent_msgs": 4})", 0, 4},
        {"beyond 64 bits", R"({"data_transfered": 1e30, "sent_msgs": 2})", 0, 2},
        {"both wrong", R"({"data_transfered": null, "sent_msgs": [1]})", 0, 0},
        {"huge and cut", "{\"sent_msgs\": 3, \"x\": \"" + std::string(4 << 20, 'a'), 0, 0},
        {"huge and whole", "{\"sent_msgs\": 3, \"x\": \"" + std::string(4 << 20, 'a') + "\"}", 0, 0},
        {"nested deep", "{\"sent_msgs\": 3, \"x\": " + std::string(500, '[') + std::string(500, ']') + "}", 0, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        WriteFile(StatePath(), row.text);
        {
            zelko::testing::LogCapture log;
            auto module = Make();
            EXPECT_EQ(module->dataTransfered, row.data);
            EXPECT_EQ(module->sentMsgs, row.sent);
            int named = 0;
            for (const auto& [severity, message] : log.Lines()) {
                // Only lines naming the counters file are counted; exactly one must appear, at
                // warning, saying the file is damaged and that counting starts from 0.
                if (message.find(StatePath().string()) != std::string::npos) {
                    ++named;
                    EXPECT_EQ(severity, logging::warning) << message;
                    EXPECT_NE(message.find("is damaged"), std::string::npos) << message;
                    EXPECT_NE(message.find("from 0"), std::string::npos) << message;
                }
            }
            EXPECT_EQ(named, 1);
            // The file is rewritten at once with the values actually used.
            EXPECT_EQ(json::parse(ReadFile(StatePath()))["sent_msgs"], row.sent);
            EXPECT_EQ(json::parse(ReadFile(StatePath()))["data_transfered"], row.data);
            Destroy(module, log);
        }
        // A second start, with a fresh capture, must read the rewritten file without a single
        // warning.
        zelko::testing::LogCapture log;
        auto module = Make();
        EXPECT_EQ(module->sentMsgs, row.sent);
        EXPECT_EQ(log.Count(logging::warning, StatePath().string()), 0) << "said again";
        Destroy(module, log);
    }
}

// The stop's write is swapped in unsynced, the synced counters it replaced kept beside: a power cut
// that cuts it costs the stop's increments only, never the lifetime counts. The next synced write
// drops what was kept.
TEST_F(ConnectivityTest, CountersCutByAPowerCutAfterAStopAreReadFromThoseItReplaced) {
    // The counters that the stop's unsynced write replaced are kept under this name.
    const auto previous = StatePath().string() + ".previous";
    WriteFile(StatePath(), R"({"data_transfered": 40, "sent_msgs": 4})");
    {
        auto module = Make();
        ASSERT_FALSE(module->GetCredentials(false));
        // The publish adds 1 message and 5 bytes on top of the file's 4 and 40.
        ASSERT_FALSE(module->PubByHttp("t", "12345").error);  // its counts wait for their group's write
        // Marks the run as stopped, so the destruction writes the counters the way a stop does.
        foundation::TriggerRunStop();
        Destroy(module, log_);
    }
    // Starts a new run for the constructions below.
    foundation::BeginRun();
    // After the stop the main file holds 5 messages, and the previous file still holds the synced
    // 4.
    EXPECT_EQ(json::parse(ReadFile(StatePath()))["sent_msgs"], 5);
    EXPECT_EQ(json::parse(ReadFile(previous))["sent_msgs"], 4);
    // Both cuts, an empty file and a half-written one, must be recovered from the previous file
    // rather than counted from 0.
    for (const char* cut : {"", R"({"data_transfered": 45, "sent_)"}) {
        SCOPED_TRACE(cut);
        WriteFile(StatePath(), cut);
        WriteFile(previous, R"({"data_transfered": 40, "sent_msgs": 4})");
        zelko::testing::LogCapture log;
        auto module = Make();
        EXPECT_EQ(module->sentMsgs, 4);
        EXPECT_EQ(module->dataTransfered, 40u);
        EXPECT_TRUE(log.Contains(logging::warning, "The connectivity counters file (" + StatePath().string() +
                                                       ") is damaged"));
        EXPECT_TRUE(log.Contains(logging::warning, "are read from " + previous));
        // The recovered counts are written back to the main file, and the previous file is
        // removed.
        EXPECT_EQ(json::parse(ReadFile(StatePath()))["sent_msgs"], 4);
        EXPECT_FALSE(std::filesystem::exists(previous));
        Destroy(module, log);
    }
}

// The destruction waits for its closing thread to end, no fixed time: it ends with the steady clock
// standing still, and saves the counters.
TEST_F(ConnectivityTest, DestructionEndsWithItsThreadAndSavesTheCounters) {
    // The counters file is removed after construction, so its return can only come from the
    // destruction.
    auto module = Make();
    std::filesystem::remove(StatePath());
    std::promise<void> done;
    // Destruction runs on its own thread, so a destruction that never ends cannot block the test
    // thread.
    std::thread destroyer([&] {
        module.reset();
        done.set_value();
    });
    // Waits up to five seconds of real time, which does not move the fake clock.
    const bool ended = done.get_future().wait_for(5s) == std::future_status::ready;
    // If destruction is stuck waiting on the fake clock, advancing it one hour releases it, so
    // join() below returns and the failure shows in EXPECT_TRUE(ended) instead of a hang.
    if (!ended) clock_.Advance(1h);  // lets a destruction that waits on the clock end
    destroyer.join();
    EXPECT_TRUE(ended);
    EXPECT_TRUE(log_.Contains(logging::info, "Stopping the connection closing thread."));
    EXPECT_TRUE(std::filesystem::exists(StatePath()));
}

// Without the executable folder the counters stay in memory at 0, and no counters file is written.
TEST_F(ConnectivityTest, MissingExecutableFolderLeavesCountersInMemory) {
    // Removing everything under scratch() takes away the folder the counters file would be written
    // to.
    std::filesystem::remove_all(scratch());
    Options options;
    options.stack = "prod";
    auto& module = Module(options);
    EXPECT_TRUE(log_.Contains(logging::error, "Cannot get the folder path - GetLastError: "));
    EXPECT_EQ(module.sentMsgs, 0);
    EXPECT_FALSE(std::filesystem::exists(StatePath()));
}

}  // namespace
}  // namespace zelko::plenar::agent::test
