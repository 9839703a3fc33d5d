/*
 * Tests how the scheduler's calendar delivers system-event types: which types run at start, how
 * intervals come from the configuration, and how saved end times are read from and written back to
 * the state file. The fixture builds a Scheduler over a scratch executable folder that holds
 * optional configuration and state texts. It runs Reinit, registration and start on the
 * scheduler's own worker through OnWorker, and records each delivered type as its number in a
 * Recorder. A fake clock is moved by Advance, and DrainAll runs whatever became due, so each test
 * steps time forward and then checks delivery counts and the saved JSON. Start, or building the
 * scheduler by hand, must come before Register and StartEvents.
 */
#include "foundation/calendar_schedule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <limits>

#include "foundation/default_configs.h"
#include "foundation/scheduler.h"
#include "foundation/tests/scheduler_test_util.h"
#include "foundation/utils_time.h"
#include "testing/log_capture.h"
#include "testing/temp_system_root.h"

namespace zelko::plenar::agent {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Drain;
using testing::LogCapture;
using testing::Recorder;

// One fake clock, one Recorder and at most one scheduler per test. Tests that loop over cases
// reset the scheduler and clear the recorder between cases, so deliveries from one case are not
// counted in the next.
class CalendarTest : public zelko::testing::SystemRootTest {
  protected:
    // TearDown runs before the fixture's members are destroyed, so the scheduler's worker is gone
    // before the clock and recorder it calls into.
    void TearDown() override { scheduler.reset(); }

    // A scheduler over its own executable folder, with the given configuration and state texts
    // (nullptr: no file), reinitialised and with the recording callback set.
    void Start(const char* config, const char* state, const std::string& folder = "bin") {
        // The folder argument lets looping tests give each case a fresh folder, so a state file
        // saved by one case is not read by the next.
        exe = scratch() / folder;
        std::filesystem::create_directories(exe / "Configuration Files");
        // The configuration goes under "Configuration Files", where the scheduler looks for it. A
        // nullptr text leaves the file absent, which is one of the cases under test.
        if (config) std::ofstream(exe / "Configuration Files" / "zelko-scheduler-config.json") << config;
        if (state) std::ofstream(exe / "zelko-plenar-schedule-state.json") << state;
        scheduler = std::make_unique<Scheduler>("", exe);
        // Each delivery is stored as the type's integer text, so checks compare strings such as
        // "1" for Minute or "51" for MockedOnStart.
        scheduler->SetSysEventCallback([this](ScheduleTypes type) { ran.Add(std::to_string(int(type))); });
        // Reinit must finish without a JSON type error; a nonzero id would be the nlohmann error
        // id.
        EXPECT_EQ(ReinitError(), 0);
    }

    // The calendar calls run on the scheduler's worker, as in the service. Exceptions stay on the
    // worker: f reports them itself.
    void OnWorker(std::function<void()> f) {
        // The promise is shared because the lambda is copied into the scheduler's queue rather
        // than run here.
        auto done = std::make_shared<std::promise<void>>();
        auto result = done->get_future();
        // A zero delay queues f on the worker to run as soon as the worker reaches it.
        scheduler->In(0s, [f, done] {
            // If f throws, set_value is never reached and the wait below times out, which is why
            // callers catch what they expect inside f.
            f();
            done->set_value();
        });
        // In gtest, an ASSERT inside a void helper returns only from the helper; the calling test
        // continues after recording the failure.
        ASSERT_EQ(result.wait_for(testing::kWaitLimit), std::future_status::ready);
    }
    // The id of the JSON type error that Reinit raises, 0 when none.
    int ReinitError() {
        int id = 0;
        // Only json::type_error is caught, because that is what Reinit raises on a badly typed
        // configuration. Any other exception ends in the OnWorker timeout.
        OnWorker([&] {
            try {
                scheduler->Reinit();
            } catch (const json::type_error& e) {
                id = e.id;
            }
        });
        return id;
    }
    bool Register(ScheduleTypes type) {
        bool added = false;
        OnWorker([&] { added = scheduler->RegisterSysEventSchedule(type); });
        return added;
    }
    void StartEvents() {
        OnWorker([this] { scheduler->StartScheduledEvents(); });
    }
    // Runs the timed scheduler's work that is due at the fake clock's current time; tests assert
    // it succeeds.
    bool DrainAll() { return Drain(*scheduler->timedScheduler); }
    // Only moves the fake clock. Nothing runs until the next DrainAll or a wait on the recorder.
    void Advance(Duration d) { clock.Advance(d.count()); }
    // The ISO-8601 UTC text of the fake time `ago` before now, in the form the state file stores,
    // so Text(0s) is "now" as saved.
    std::string Text(Duration ago) const { return FormatUtcIso8601(clock.Now() - ago.count()); }
    json State() const {
        std::ifstream in(exe / "zelko-plenar-schedule-state.json");
        return json::parse(in);
    }
    std::vector<std::string> Sorted() const {
        // Sorted so the comparison does not depend on the order in which types that are due
        // together are delivered.
        auto items = ran.Items();
        std::sort(items.begin(), items.end());
        return items;
    }
    size_t CountOf(ScheduleTypes type) const {
        auto items = ran.Items();
        return std::count(items.begin(), items.end(), std::to_string(int(type)));
    }

    // Every test starts at the same fake moment, so the logged and saved times below are fixed
    // texts.
    platform::ScopedFakeClock clock{testing::kStartTicks};
    Recorder ran;
    std::filesystem::path exe;
    std::unique_ptr<Scheduler> scheduler;
};

TEST_F(CalendarTest, FirstStartDeliversDateBasedTypesAtOnceAndSavesTheirEnd) {
    LogCapture log;
    // No configuration and no state file: Reinit only warns about the missing state file and still
    // succeeds.
    Start(nullptr, nullptr);
    EXPECT_TRUE(log.Contains(logging::warning, "Cannot open the state config file - GetLastError: "));
    ASSERT_TRUE(Register(ScheduleTypes::Daily));
    // Registration alone queues nothing for delivery; only StartEvents does.
    ASSERT_TRUE(DrainAll());
    EXPECT_EQ(ran.Size(), 0u) << "nothing is posted before the events start";
    StartEvents();
    // With no saved time, the date-based Daily type is due at once.
    ASSERT_TRUE(ran.WaitForSize(1));
    ASSERT_TRUE(DrainAll());
    // After delivery, the saved end is the current fake time, and it becomes the base for the next
    // run.
    EXPECT_EQ(State(), json({{"Daily", Text(0s)}}));
    std::ifstream in(exe / "zelko-plenar-schedule-state.json");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // The key on its own line after four spaces shows the state file is written indented rather
    // than compact.
    EXPECT_NE(text.find("\n    \"Daily\": "), std::string::npos) << text;
    EXPECT_TRUE(
        log.Contains(logging::debug, "Queueing Date Based event: Daily on 2024-03-05T12:00:00+00:00"));
    // The next run is one day after the delivery shown in the previous log line.
    EXPECT_TRUE(
        log.Contains(logging::debug, "Will rerun scheduled event: Daily on 2024-03-06T12:00:00+00:00"));
}

TEST_F(CalendarTest, AfterARestartEachTypeComesAtItsOffsetAndUnknownKeysAreKept) {
    // Daily ended 3h ago, Weekly 200h ago (more than a week of 168h), Monthly has an empty time,
    // Hourly has an impossible month, and "custom" is not a schedule key.
    const std::string state = json({{"Daily", Text(3h)},
                                    {"Weekly", Text(200h)},
                                    {"Monthly", ""},
                                    {"Hourly", "2024-13-01T00:00:00+00:00"},
                                    {"custom", {{"keep", true}}}})
                                  .dump();
    Start(nullptr, state.c_str());
    for (auto type :
         {ScheduleTypes::Minute, ScheduleTypes::Hourly, ScheduleTypes::Daily, ScheduleTypes::Weekly,
          ScheduleTypes::Monthly, ScheduleTypes::OnStart, ScheduleTypes::MockedOnStart}) {
        ASSERT_TRUE(Register(type));
    }
    StartEvents();
    // Seven registrations, six deliveries at once: every type except Daily, whose day is not yet
    // over.
    ASSERT_TRUE(ran.WaitForSize(6));
    ASSERT_TRUE(DrainAll());
    // Weekly is more than a week old and Monthly has no time: both at once; Daily waits.
    EXPECT_EQ(Sorted(), (std::vector<std::string>{"1", "10", "30", "40", "50", "51"}));

    // Daily ended 3h before start, so it is due 24h - 3h = 21h after start; one second earlier,
    // nothing runs.
    Advance(21h - 1s);
    ASSERT_TRUE(DrainAll());
    EXPECT_EQ(CountOf(ScheduleTypes::Daily), 0u);
    Advance(1s);
    ASSERT_TRUE(DrainAll());
    // A second drain runs the work that the first drain's delivery queued.
    ASSERT_TRUE(DrainAll());
    EXPECT_EQ(CountOf(ScheduleTypes::Daily), 1u);
    // Time passing does not repeat OnStart; it comes once per start.
    EXPECT_EQ(CountOf(ScheduleTypes::OnStart), 1u);

    const json saved = State();
    EXPECT_EQ(saved["Daily"], Text(0s));
    // Weekly was delivered at start and saved then, which is 21h before the advanced clock.
    EXPECT_EQ(saved["Weekly"], Text(21h));
    EXPECT_EQ(saved["custom"], json({{"keep", true}}));
    EXPECT_EQ(saved["Hourly"], "2024-13-01T00:00:00+00:00") << "Hourly is not date-based by default";
}

TEST_F(CalendarTest, IntervalsFollowTheConfiguration) {
    struct Case {
        const char* config;  // nullptr: no file
        ScheduleTypes type;
        int minutes;
        bool saved;
    } cases[] = {
        {nullptr, ScheduleTypes::Hourly, 60, false},
        {"not json", ScheduleTypes::Hourly, 60, false},
        {R"({"hourly_fake_min": 1})", ScheduleTypes::Hourly, 1, true},
        {R"({"hourly_fake_min": 1})", ScheduleTypes::Daily, 24, true},
        {R"({"hourly_fake_min": 1})", ScheduleTypes::Weekly, 168, true},
        {R"({"hourly_fake_min": 1})", ScheduleTypes::Monthly, 720, true},
        {R"({"hourly_fake_min": 1})", ScheduleTypes::Minute, 1, false},
        {R"({"hourly_fake_min": 2.7, "hourly_is_date_based": true})", ScheduleTypes::Hourly, 2, true},
        {R"({"hourly_fake_min": 0.9})", ScheduleTypes::Daily, 24 * 60, true},
        {R"({"hourly_fake_min": 0, "hourly_is_date_based": false})", ScheduleTypes::Hourly, 60, false},
        {R"({"hourly_fake_min": -5})", ScheduleTypes::Daily, 24 * 60, true},
    };
    int n = 0;
    // Each case uses its own folder and a fresh scheduler, and expects one delivery at start and
    // the next one exactly `minutes` later. For example, hourly_fake_min 1 gives Hourly 1 minute,
    // Daily 24, Weekly 168 and Monthly 720 (30 days of 24 hours).
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.config ? c.config : "no file") + " type " + std::to_string(int(c.type)));
        LogCapture log;
        Start(c.config, nullptr, "case" + std::to_string(n++));
        const std::string config = c.config ? c.config : "";
        // The warning is expected only for texts containing `"hourly_fake_min": 0` or -5. That
        // covers 0, 0.9 (a whole part of 0) and -5, the cases that fall back to the 60-minute
        // hour; 2.7 is cut to 2 without a warning.
        EXPECT_EQ(
            log.Contains(logging::warning, "Setting \"hourly_fake_min\" of zelko-scheduler-config.json"),
            config.find("\"hourly_fake_min\": 0") != std::string::npos ||
                config.find("-5") != std::string::npos);
        ASSERT_TRUE(Register(c.type));
        StartEvents();
        ASSERT_TRUE(ran.WaitForSize(1));
        ASSERT_TRUE(DrainAll());
        // One second short of the interval, so the second delivery must not have happened yet.
        Advance(std::chrono::minutes(c.minutes) - 1s);
        ASSERT_TRUE(DrainAll());
        EXPECT_EQ(ran.Size(), 1u);
        Advance(1s);
        ASSERT_TRUE(ran.WaitForSize(2));
        ASSERT_TRUE(DrainAll());
        // A state file exists only for the cases where the type is treated as date-based; Minute
        // and the built-in Hourly never save one.
        EXPECT_EQ(std::filesystem::exists(exe / "zelko-plenar-schedule-state.json"), c.saved);
        // Reset before the next case so the old worker cannot deliver into the cleared recorder.
        scheduler.reset();
        ran.Clear();
    }
}

TEST_F(CalendarTest, AConfigurationOfTheWrongShapeIsReplacedByTheBuiltInOneWithAWarning) {
    const struct {
        const char* config;
        std::string warning;
    } cases[] = {
        {"[1, 2]", "is not of the expected shape, using the built-in one"},
        {"null", "is not of the expected shape, using the built-in one"},
        {"\"text\"", "is not of the expected shape, using the built-in one"},
        // One damaged value: that value's default, and a warning naming it.
        {R"({"hourly_is_date_based": "yes", "hourly_fake_min": 60})",
         "Setting \"hourly_is_date_based\" of zelko-scheduler-config.json is not a boolean"},
        {R"({"hourly_fake_min": "x", "hourly_is_date_based": false})",
         "Setting \"hourly_fake_min\" of zelko-scheduler-config.json is not a whole number"},
    };
    // Every case reuses the "bin" folder, so Start overwrites the previous case's configuration.
    for (const auto& [config, warning] : cases) {
        SCOPED_TRACE(config);
        zelko::testing::LogCapture log;
        Start(config, nullptr);  // Reinit raises nothing
        EXPECT_TRUE(log.Contains(logging::warning, warning));
        // The built-in hour is 60 minutes and not date based: no hourly run after a minute.
        ASSERT_TRUE(Register(ScheduleTypes::Hourly));
        StartEvents();
        ASSERT_TRUE(ran.WaitForSize(1));
        ASSERT_TRUE(DrainAll());
        // One minute is far short of the built-in 60-minute hour, so a second Hourly run would
        // mean the damaged value had been used.
        Advance(1min);
        ASSERT_TRUE(DrainAll());
        EXPECT_EQ(ran.Size(), 1u);
        scheduler.reset();
        ran.Clear();
    }
}

TEST_F(CalendarTest, AStateFileWithoutAnObjectOrWithANonTextTimeMeansNoSavedTime) {
    struct Case {
        const char* state;
        const char* warning;
    } cases[] = {
        {"[1, 2]", "The state config file holds no JSON object"},
        {"\"2024-03-05T09:00:00+00:00\"", "The state config file holds no JSON object"},
        {R"({"Daily": 5, "other": 1})", "The saved time of Daily is not a text"},
        {"{broken", "Cannot load the state config file - GetLastError: "},
    };
    // A separate folder per case, because each case saves a state file that the next case must not
    // read.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        LogCapture log;
        Start(nullptr, c.state, "case" + std::to_string(n++));
        ASSERT_TRUE(Register(ScheduleTypes::Daily));
        // The warning is logged during Start or registration, before StartEvents.
        EXPECT_TRUE(log.Contains(logging::warning, c.warning));
        StartEvents();
        ASSERT_TRUE(ran.WaitForSize(1)) << "delivered at once";
        ASSERT_TRUE(DrainAll());
        const json saved = State();
        // Whatever shape the file held before, the save writes a JSON object holding the new Daily
        // time.
        ASSERT_TRUE(saved.is_object());
        EXPECT_EQ(saved["Daily"], Text(0s));
        scheduler.reset();
        ran.Clear();
    }
}

// A saved end after now (a clock set back) counts as now and is saved so: the type comes one
// interval on, not the jump later.
TEST_F(CalendarTest, ASavedEndInTheFutureCountsAsNow) {
    // The saved Daily end is 48h ahead of the fake clock.
    const std::string state = json({{"Daily", FormatUtcIso8601(clock.Now() + Duration(48h).count())}}).dump();
    Start(nullptr, state.c_str());
    ASSERT_TRUE(Register(ScheduleTypes::Daily));
    // The state file is rewritten with the current time before StartEvents, so the clamp happens
    // during Start or registration.
    EXPECT_EQ(State()["Daily"], Text(0s));
    StartEvents();
    // Counted from the clamped end, Daily is due 24h later, not at start and not 48h later.
    Advance(24h - 1s);
    ASSERT_TRUE(DrainAll());
    EXPECT_EQ(ran.Size(), 0u);
    Advance(1s);
    ASSERT_TRUE(ran.WaitForSize(1));
}

TEST_F(CalendarTest, RegistrationRules) {
    exe = scratch() / "bin";
    std::filesystem::create_directories(exe);
    // Built without Start: no callback and no Reinit yet, so registration can be checked in that
    // state.
    scheduler = std::make_unique<Scheduler>("", exe);
    EXPECT_FALSE(Register(ScheduleTypes::OnStart)) << "no callback yet";
    scheduler->SetSysEventCallback([this](ScheduleTypes type) { ran.Add(std::to_string(int(type))); });
    OnWorker([this] { scheduler->Reinit(); });
    // Values 2 and 0 are not registrable types and are refused.
    EXPECT_FALSE(Register(ScheduleTypes(2)));
    EXPECT_FALSE(Register(ScheduleTypes(0)));
    EXPECT_TRUE(Register(ScheduleTypes::MockedOnStart));
    EXPECT_TRUE(Register(ScheduleTypes::Minute));
    EXPECT_TRUE(Register(ScheduleTypes::Minute));  // two registrations, two deliveries
    StartEvents();
    StartEvents();  // does nothing
    ASSERT_TRUE(ran.WaitForSize(3));
    ASSERT_TRUE(DrainAll());
    // Minute was registered twice and is delivered twice ("1", "1"); MockedOnStart is delivered
    // once ("51").
    EXPECT_EQ(Sorted(), (std::vector<std::string>{"1", "1", "51"}));
    // Both the free function and the static member are called; an unknown value gives an empty
    // name.
    EXPECT_EQ(ScheduleTypeName(ScheduleTypes(2)), "");
    EXPECT_EQ(Scheduler::ScheduleTypeName(ScheduleTypes::MockedOnStart), "MockedOnStart");

    EXPECT_TRUE(Register(ScheduleTypes::OnStart));  // after the start: waits for the next start
    ASSERT_TRUE(DrainAll());
    EXPECT_EQ(CountOf(ScheduleTypes::OnStart), 0u);
    // A second Reinit and start deliver the late OnStart registration once, and MockedOnStart for
    // a second time.
    OnWorker([this] {
        scheduler->Reinit();
        scheduler->StartScheduledEvents();
    });
    ASSERT_TRUE(DrainAll());
    EXPECT_EQ(CountOf(ScheduleTypes::OnStart), 1u);
    EXPECT_EQ(CountOf(ScheduleTypes::MockedOnStart), 2u);
}

TEST_F(CalendarTest, AfterDestroyNothingIsDeliveredOrSaved) {
    // With hourly_fake_min 1, Daily's interval is 24 minutes.
    Start(R"({"hourly_fake_min": 1})", nullptr);
    ASSERT_TRUE(Register(ScheduleTypes::Daily));
    StartEvents();
    ASSERT_TRUE(ran.WaitForSize(1));
    ASSERT_TRUE(DrainAll());
    const json before = State();
    scheduler->Destroy();
    // One full Daily interval passes after Destroy.
    Advance(24min);
    // These calls are made straight from the test thread; after Destroy, they neither register nor
    // deliver.
    EXPECT_FALSE(scheduler->RegisterSysEventSchedule(ScheduleTypes::Minute));
    scheduler->StartScheduledEvents();
    EXPECT_EQ(ran.Size(), 1u);
    // The state file is byte-for-byte the same JSON as before Destroy.
    EXPECT_EQ(State(), before);
}

TEST_F(CalendarTest, AThrowingDateBasedCallbackIsNotDeliveredAgainAndSavesNothing) {
    Start(R"({"hourly_fake_min": 1})", nullptr);
    // The callback replaces the fixture's recording one; it records the call and then throws.
    scheduler->SetSysEventCallback([this](ScheduleTypes type) {
        ran.Add("called");
        throw std::runtime_error("collector failed");
    });
    ASSERT_TRUE(Register(ScheduleTypes::Daily));
    StartEvents();
    ASSERT_TRUE(ran.WaitForSize(1));
    // 48 minutes is two Daily intervals at hourly_fake_min 1, yet no further call is expected.
    Advance(48min);
    ASSERT_TRUE(DrainAll());
    EXPECT_EQ(ran.Size(), 1u);
    // The failed delivery saves no end time, so no state file is ever created.
    EXPECT_FALSE(std::filesystem::exists(exe / "zelko-plenar-schedule-state.json"));
}

}  // namespace
// Every numeric and boolean key of the built-in scheduler document, damaged five ways: the
// scheduler is built, delivers once at start and then not before its hour, and stops at once.
TEST_F(CalendarTest, EveryBuiltInSettingDamagedFiveWays) {
    // The built-in standard scheduler document, the same one used when the file is absent or
    // damaged.
    const json base = json::parse(
        *FindDefaultConfig(DefaultConfigs(), "zelko-scheduler-config.json", ConfigVariant::Standard));
    // Five replacements: a text, null, zero, minus one and the largest int64.
    const json damaged[] = {"text", nullptr, 0, -1, std::numeric_limits<int64_t>::max()};
    int n = 0;
    for (const auto& [key, original] : base.items()) {
        // Only numeric and boolean settings are damaged; other values keep their built-in text.
        if (!original.is_number() && !original.is_boolean()) continue;
        for (const json& value : damaged) {
            SCOPED_TRACE(key + " = " + value.dump());
            json document = base;
            document[key] = value;
            LogCapture log;
            Start(document.dump().c_str(), nullptr, "damaged" + std::to_string(n++));
            ASSERT_TRUE(Register(ScheduleTypes::Hourly));
            StartEvents();
            ASSERT_TRUE(ran.WaitForSize(1));
            ASSERT_TRUE(DrainAll());
            // 59 minutes is still short of the built-in hour, so any second delivery shows a
            // damaged value took effect.
            Advance(59min);
            ASSERT_TRUE(DrainAll());
            EXPECT_EQ(ran.Size(), 1u);  // no run before the hour: a zero interval would run again and again
            // Each damaged value, including a number given to a boolean key, must produce a
            // warning naming its key.
            EXPECT_TRUE(log.Contains(logging::warning, "Setting \"" + key + "\" of zelko-scheduler-config.json"));
            // The scheduler's destruction is timed so that a huge interval, such as int64 max,
            // cannot keep shutdown waiting.
            const auto before = std::chrono::steady_clock::now();
            scheduler.reset();
            EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
            ran.Clear();
        }
    }
    // Ten runs means five damaged values for each of exactly two numeric-or-boolean keys in the
    // built-in document.
    EXPECT_EQ(n, 10);
}

}  // namespace zelko::plenar::agent
