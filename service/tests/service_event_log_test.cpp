// The service's event-log subscriptions over the simulated event log (entries become module events
// 240 and 245 for the telemetry module), their close in Stopping, the control channel's "eventlog"
// request, and the performance-collector step with its executor monitor.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <tuple>

#include "foundation/cryptography.h"
#include "foundation/utils.h"
#include "platform/event_log.h"
#include "service/service.h"
#include "telemetry/performance.h"
#include "telemetry/telemetry_module.h"
#include "telemetry/windows_event_subscription.h"
#include "testing/fake_connectivity.h"
#include "testing/log_capture.h"
#include "testing/temp_system_root.h"
#include "testing/testable_service.h"
#include "testing/thread_fault/thread_fault.h"

namespace zelko::plenar::agent {
namespace {

using namespace std::chrono_literals;
using logging::debug;
using logging::error;
using logging::info;
using logging::warning;

struct Delivered {
    uint32_t control, type, channel, level;
    std::u16string xml;
    // Its record, held as a queued run holds it: one run of it, settled once every copy is let go of.
    std::shared_ptr<void> run;
};

struct RecordingTelemetry : TelemetryModule {
    void Process(const Event& event) override {
        std::lock_guard lock(mutex);
        std::u16string xml(event.dataSize / 2, u'\0');
        if (event.dataSize) std::memcpy(xml.data(), event.lpEventData, xml.size() * 2);
        std::shared_ptr<void> run;
        if (const auto hold = event.hold) {
            hold->Take(1);
            run = std::shared_ptr<void>(nullptr, [hold](void*) { hold->Settle(); });
        }
        events.push_back({event.dwControl, event.dwEventType, event.dwChannel, event.dwLevel, xml, run});
        cv.notify_all();
    }
    bool WaitFor(size_t count) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, 10s, [&] { return events.size() >= count; });
    }
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Delivered> events;
};

// The records the event log is told are safe, in order.
struct SafeRecords {
    void Told(const std::u16string& channel, uint64_t record) {
        std::lock_guard lock(mutex);
        told.emplace_back(channel, record);
        cv.notify_all();
    }
    bool WaitFor(size_t count) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, 10s, [&] { return told.size() >= count; });
    }
    std::vector<std::pair<std::u16string, uint64_t>> Told() {
        std::lock_guard lock(mutex);
        return told;
    }
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::pair<std::u16string, uint64_t>> told;
};

class TestService : public TestableService {
  public:
    ~TestService() override { EndPostedWork(); }
    explicit TestService(std::filesystem::path exe) : exe_(std::move(exe)) {}
    std::filesystem::path GetExecutablePath() override { return exe_; }

  private:
    std::filesystem::path exe_;
};

class ServiceEventLogTest : public zelko::testing::SystemRootTest {
  protected:
    void SetUp() override {
        SystemRootTest::SetUp();
        service = std::make_unique<TestService>(scratch() / "zelko-plenar-agent-service");
        service->InitBaseStates();
        service->InitializePolicies();
        service->_modules.telemetry_module = telemetry;
        service->_required_on_start_done = true;
        ServiceState processing = service->Processing;  // its control handler, not its entry work
        processing.OnEnter = [] {};
        service->SetState(processing);
    }
    void TearDown() override { service.reset(); }

    // The four entries written with levels 1 to 4 reached telemetry once each, in that order.
    void ExpectLevelsOneToFourInOrder() {
        std::lock_guard lock(telemetry->mutex);
        ASSERT_EQ(telemetry->events.size(), 4u);
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_NE(telemetry->events[i].xml.find(u"<Level>" + std::u16string(1, u'1' + i) + u"</Level>"),
                      std::u16string::npos)
                << i;
        }
    }

    zelko::testing::LogCapture log;
    std::shared_ptr<RecordingTelemetry> telemetry = std::make_shared<RecordingTelemetry>();
    std::unique_ptr<TestService> service;
};

// One test writes the query configuration beside the test program, so no other test process races it.
TEST_F(ServiceEventLogTest, EntriesBecomeModuleEventsUntilStoppingClosesTheSubscriptions) {
    const auto folder = Utils::GetExecutableDirectory() / "Configuration Files";
    const auto file = folder / "win-events-config.ejson";
    std::filesystem::create_directories(folder);
    const crypto::Cryptography builtin("Tq7vR2mXc9LpW4sJd0HbN6yKf3GzA8eUo1iVw5QnZtE=");

    // A missing or damaged query configuration leaves that id without a subscription, logged with
    // the file's name; the rest is made.
    const auto encrypted = [&](const nlohmann::json& document) {
        Utils::SaveEncryptedJsonFile(file, document, builtin);
        std::ifstream in(file, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    const std::string good = encrypted({{"queries_by_evnet_id", {{{"on_event", "*"}}}}});
    const std::pair<const char*, std::optional<std::string>> damaged[] = {
        {"missing", std::nullopt},
        {"empty", ""},
        {"cut", good.substr(0, good.size() - 7)},
        {"not encrypted", R"({"queries_by_evnet_id": []})"},
        {"no array", encrypted({{"queries_by_evnet_id", {{"0", 1}}}})},
        {"element of another type", encrypted({{"queries_by_evnet_id", {"text"}}})},
        {"huge", std::string(3 << 20, 'z')},
    };
    for (const auto& [what, content] : damaged) {
        std::filesystem::remove(file);
        if (content) std::ofstream(file, std::ios::binary) << *content;
        zelko::testing::LogCapture lines;
        service->EventLog().Create({{1, 134, 0}}, {0});
        EXPECT_TRUE(service->EventLog().extended().empty()) << what;
        EXPECT_TRUE(
            lines.Contains(warning, "No event-log subscription for query id 0 from " + file.string() + ": "))
            << what;
    }
    ASSERT_EQ(service->EventLog().plain().size(), std::size(damaged));
    service->EventLog().plain().clear();

    const nlohmann::json config = {
        {"queries_by_evnet_id",
         {{{"on_event",
            "<QueryList><Query Id=\"0\" Path=\"Application\"><Select Path=\"Application\">"
            "*[System[(EventID=1000)]]</Select></Query></QueryList>"}},
          {{"on_summary", "no event query"}}}}};
    Utils::SaveEncryptedJsonFile(file, config, builtin);
    service->EventLog().Create({{0, 506, 4}, {5, 3052, 2}}, {0, 1});
    std::filesystem::remove(file);
    EXPECT_TRUE(log.Contains(debug, "Subscription WindowsEventExt ID 1"));

    SafeRecords safe;
    service->EventLog().SetRecordSafe(
        [&safe](const std::u16string& channel, const std::string&, uint64_t record) { safe.Told(channel, record); });
    service->EventLog().Open();
    service->EventLog().Open();  // open ones stay as they are
    EXPECT_EQ(platform::OpenEventLogSubscriptions(), 3u);
    // Id 1 has no event query: the event log refuses it and it stays closed.
    EXPECT_EQ(log.Count(warning, "Failed to subscribe to event id 1 channel:  - GetLastError: 15001"), 2);

    ASSERT_TRUE(platform::WriteEventLogEntry(u"System", 506, 2));
    ASSERT_TRUE(telemetry->WaitFor(1));
    ASSERT_TRUE(
        platform::WriteEventLogEntry(u"Microsoft-Windows-PushNotification-Platform/Operational", 3052));
    ASSERT_TRUE(telemetry->WaitFor(2));
    ASSERT_TRUE(platform::WriteEventLogEntry(u"Application", 1000));
    ASSERT_TRUE(telemetry->WaitFor(3));
    {
        std::lock_guard lock(telemetry->mutex);
        const auto& e = telemetry->events;
        EXPECT_EQ(std::tie(e[0].control, e[0].type, e[0].channel, e[0].level),
                  std::tuple(240u, 506u, 0u, 0u));
        EXPECT_NE(e[0].xml.find(u"<EventID>506</EventID>"), std::u16string::npos);
        EXPECT_EQ(e[0].xml.back(), u'>');  // the XML's characters, without the NUL
        EXPECT_EQ(std::tie(e[1].control, e[1].type, e[1].channel), std::tuple(240u, 3052u, 5u));
        EXPECT_EQ(std::tie(e[2].control, e[2].type, e[2].channel, e[2].level),
                  std::tuple(245u, 1000u, 0u, 0u));
        EXPECT_NE(e[2].xml.find(u"<Channel>Application</Channel>"), std::u16string::npos);
    }
    EXPECT_TRUE(log.Contains(info, "WindowsEvent: dwChannel System dwEventType 506 dwLevel 0"));
    EXPECT_TRUE(log.Contains(info, "WindowsEventExt: EventType  dwEventType 1000"));
    // Each record, plain or extended, is safe once telemetry lets go of what it made of it.
    EXPECT_TRUE(safe.Told().empty());
    {
        std::lock_guard lock(telemetry->mutex);
        telemetry->events.clear();
    }
    // The last one's callback may still hold its copy for a moment after the fake took it.
    EXPECT_TRUE(safe.WaitFor(3));
    EXPECT_EQ(safe.Told(), (std::vector<std::pair<std::u16string, uint64_t>>{
                               {u"System", 1},
                               {u"Microsoft-Windows-PushNotification-Platform/Operational", 1},
                               {u"Application", 1}}));

    service->SetState(service->Stopping);
    EXPECT_EQ(platform::OpenEventLogSubscriptions(), 0u);
    for (const auto& subscription : service->EventLog().plain()) {
        EXPECT_EQ(subscription->pimpl().handle, nullptr);
    }
    // Once stopping, none is opened again.
    service->EventLog().Open();
    EXPECT_EQ(platform::OpenEventLogSubscriptions(), 0u);
}

// Entries that come while no state takes them are left to the event log: the first one holds its
// subscription, which is handed nothing more, so the close counts the subscriptions that left
// entries, not entries it never saw; the next opening hands on every one of them.
TEST_F(ServiceEventLogTest, TheCloseCountsTheSubscriptionsThatLeftEntriesToTheEventLog) {
    service->EventLog().Create({{0, 506, 0}, {0, 507, 0}}, {});
    service->EventLog().Open();
    ASSERT_EQ(platform::OpenEventLogSubscriptions(), 2u);
    ServiceState deaf = service->Processing;
    deaf.name = "Deaf";
    deaf.OnEnter = [] {};
    deaf.OnProcess = nullptr;
    service->SetState(deaf);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(platform::WriteEventLogEntry(u"System", 506));
        ASSERT_TRUE(platform::WriteEventLogEntry(u"System", 507));
    }
    ASSERT_TRUE(log.WaitFor(debug, "an entry came as its subscription closed", 2));
    service->EventLog().Close();
    EXPECT_TRUE(log.Contains(info, "Event log: entries came as 2 subscriptions closed"));
    EXPECT_FALSE(log.Contains(info, "entries came as the subscriptions closed"));

    ServiceState processing = service->Processing;
    processing.OnEnter = [] {};
    service->SetState(processing);
    service->EventLog().Open();
    EXPECT_TRUE(telemetry->WaitFor(6));
    service->EventLog().Close();
    std::lock_guard lock(telemetry->mutex);
    EXPECT_EQ(telemetry->events.size(), 6u);
}

// A delivered record is safe once nothing the agent made of it is left in memory: at once when the
// state ignores it; never while a stop drops it, which leaves it to the log for the next subscription.
TEST_F(ServiceEventLogTest, ADeliveredRecordIsSafeOnceNothingMadeOfItIsLeft) {
    SafeRecords safe;
    service->EventLog().SetRecordSafe(
        [&safe](const std::u16string& channel, const std::string&, uint64_t record) { safe.Told(channel, record); });
    ServiceState deaf = service->Onboarding;  // its handler takes no entry
    deaf.OnEnter = [] {};
    ServiceState processing = service->Processing;
    processing.OnEnter = [] {};
    const struct {
        const char* what;
        ServiceState* state;
        bool stopping;
        size_t queued;  // what telemetry holds once it came
        size_t told;    // the records told safe once it came
    } rows[] = {
        {"held by telemetry", &processing, false, 1, 0},
        {"ignored by the state", &deaf, false, 0, 1},
        {"dropped by a stop", &processing, true, 0, 0},
    };
    uint64_t record = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        {
            std::lock_guard lock(telemetry->mutex);
            telemetry->events.clear();
        }
        {
            std::lock_guard lock(safe.mutex);
            safe.told.clear();
        }
        service->SetState(*row.state);
        service->_stopping = row.stopping;
        service->EventLog().Create({{0, 506, 0}}, {});
        service->EventLog().Open();
        ASSERT_TRUE(platform::WriteEventLogEntry(u"System", 506));
        ++record;
        if (row.queued > 0) {
            ASSERT_TRUE(telemetry->WaitFor(row.queued));
        } else if (row.told > 0) {
            ASSERT_TRUE(safe.WaitFor(row.told));
        } else {
            ASSERT_TRUE(log.WaitFor(debug, "an entry came as the service stopped"));
        }
        service->EventLog().Clear();
        EXPECT_EQ(safe.Told().size(), row.told);
        if (row.told > 0) {
            EXPECT_EQ(safe.Told().back(), std::pair(std::u16string(u"System"), record));
        }
        {
            std::lock_guard lock(telemetry->mutex);
            telemetry->events.clear();
        }
        EXPECT_EQ(safe.Told().size(), row.stopping ? 0u : 1u);
    }
    EXPECT_TRUE(log.Contains(info, "Event log: entries came as 1 subscriptions closed"));
    // The record the stop dropped is handed on again, and is safe once telemetry lets go of it.
    service->_stopping = false;
    service->SetState(processing);
    service->EventLog().Create({{0, 506, 0}}, {});
    service->EventLog().Open();
    ASSERT_TRUE(telemetry->WaitFor(1));
    service->EventLog().Clear();
    {
        std::lock_guard lock(telemetry->mutex);
        telemetry->events.clear();
    }
    EXPECT_EQ(safe.Told(), (std::vector<std::pair<std::u16string, uint64_t>>{{u"System", record}}));
}

TEST_F(ServiceEventLogTest, ASubscriptionThatCannotBeOpenedIsTriedAgainLater) {
    service->EventLog().SetRetryDelay(20ms);
    // A file where the Setup channel's folder should be.
    const auto blocked = root() / "EventLog" / "Setup";
    std::filesystem::create_directories(blocked.parent_path());
    std::ofstream(blocked) << "in the way";
    service->EventLog().Create({{3, 1001, 0}}, {});
    service->EventLog().Open();
    EXPECT_EQ(platform::OpenEventLogSubscriptions(), 0u);
    EXPECT_TRUE(log.Contains(warning, "Failed to subscribe to event id 1001 channel: Setup - GetLastError: "));
    EXPECT_TRUE(log.Contains(warning, blocked.string()));
    EXPECT_TRUE(log.Contains(warning, "tried again later"));

    std::filesystem::remove(blocked);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (platform::OpenEventLogSubscriptions() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(platform::OpenEventLogSubscriptions(), 1u);
    ASSERT_TRUE(platform::WriteEventLogEntry(u"Setup", 1001));
    ASSERT_TRUE(telemetry->WaitFor(1));
    service->EventLog().Close();
    EXPECT_EQ(platform::OpenEventLogSubscriptions(), 0u);
}

// The log's thread cannot be had: at the first try and at the retry, or once while a file that is no
// record is written over and over in the channel's folder. Each open returns its failure, the retries come
// within seconds, each later than the last, and once one opens the entries written meanwhile are
// handed on, oldest first, each once.
TEST_F(ServiceEventLogTest, EntriesWrittenWhileTheWatchCouldNotOpenAreHandedOnAtTheRetry) {
    const struct {
        const char* purpose;
        int failures;
        bool noise;
        std::chrono::seconds earliest, latest;  // when the retry opens it
    } cases[] = {
        {"Subscription::Open", 2, false, 3s, 6s},
        {"Subscription::Open", 1, true, 1s, 3s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.purpose);
        log.Clear();
        {
            std::lock_guard lock(telemetry->mutex);
            telemetry->events.clear();
        }
        service->EventLog().Create({{0, 506, 0}}, {});
        const auto noise = root() / "EventLog" / "System" / "noise.tmp";
        std::filesystem::create_directories(noise.parent_path());
        std::atomic<bool> quiet{!c.noise};
        std::thread writer([&] {
            while (!quiet) std::ofstream{noise};
        });
        zelko::testing::FailNextThreadCreationsFor(c.purpose, c.failures);
        const auto start = std::chrono::steady_clock::now();
        std::promise<void> returned;
        std::thread opener([&] {
            service->EventLog().Open();
            returned.set_value();
        });
        const bool open_returned = returned.get_future().wait_for(5s) == std::future_status::ready;
        quiet = true;
        writer.join();
        if (!open_returned) {
            // The open holds the event log's lock for good: nothing after it could end.
            std::fprintf(stderr, "the subscription's open never returned\n");
            std::_Exit(1);
        }
        opener.join();
        EXPECT_TRUE(
            log.Contains(warning, "Failed to subscribe to event id 506 channel: System - GetLastError: "));
        EXPECT_TRUE(log.Contains(warning, "no thread: Resource temporarily unavailable - tried again later"));
        for (uint8_t level : {1, 2, 3}) ASSERT_TRUE(platform::WriteEventLogEntry(u"System", 506, level));

        const auto deadline = start + 10s;
        while (platform::OpenEventLogSubscriptions() == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        const auto opened = std::chrono::steady_clock::now() - start;
        ASSERT_EQ(platform::OpenEventLogSubscriptions(), 1u);
        EXPECT_GE(opened, c.earliest);
        EXPECT_LT(opened, c.latest);
        EXPECT_EQ(log.Count(warning, "Failed to subscribe to event id 506 channel: System"), c.failures);
        ASSERT_TRUE(platform::WriteEventLogEntry(u"System", 506, 4));
        ASSERT_TRUE(telemetry->WaitFor(4));
        service->EventLog().Clear();
        ExpectLevelsOneToFourInOrder();
    }
}

// No memory for the watch thread's state: said as such, and tried again as any other failure.
TEST_F(ServiceEventLogTest, AWatchThreadWithoutMemoryForItsStateIsTriedAgain) {
    service->EventLog().Create({{0, 506, 0}}, {});
    zelko::testing::FailNextThreadStates(1);
    service->EventLog().Open();
    EXPECT_TRUE(log.Contains(warning, "no thread: Cannot allocate memory - tried again later"));
    ASSERT_TRUE(platform::WriteEventLogEntry(u"System", 506, 1));
    ASSERT_TRUE(telemetry->WaitFor(1));
    service->EventLog().Close();
}

// FailureState holds the watch and the modules are built again: the new set's subscriptions go on
// where the old ones stopped.
TEST_F(ServiceEventLogTest, RebuiltSubscriptionsGoOnWhereTheOldOnesStopped) {
    service->EventLog().Create({{0, 506, 0}}, {});
    service->EventLog().Open();
    ASSERT_TRUE(platform::WriteEventLogEntry(u"System", 506, 1));
    ASSERT_TRUE(telemetry->WaitFor(1));

    service->EventLog().Hold();
    EXPECT_EQ(platform::OpenEventLogSubscriptions(), 0u);
    for (uint8_t level : {2, 3}) ASSERT_TRUE(platform::WriteEventLogEntry(u"System", 506, level));
    service->EventLog().Clear();
    service->EventLog().Create({{0, 506, 0}}, {});
    service->EventLog().Open();
    ASSERT_TRUE(telemetry->WaitFor(3));
    ASSERT_TRUE(platform::WriteEventLogEntry(u"System", 506, 4));
    ASSERT_TRUE(telemetry->WaitFor(4));
    service->EventLog().Close();
    ExpectLevelsOneToFourInOrder();
}

// A first start that fails before any set is made: what is written as soon as the change to
// FailureState is said (here: from inside that very log line) reaches the set built next.
TEST_F(ServiceEventLogTest, WhatIsWrittenOnceFailureStateIsSaidReachesTheNextSet) {
    service->_config_folder = scratch() / "config";
    std::filesystem::create_directories(service->_config_folder);
    std::ofstream(service->_config_folder / "telemetry-module-config.json")
        << R"({"collectors": [{"events": [{"dwControl": 240, "dwChannel": 0, "dwEventType": 506}]}]})";
    struct WriteOnTheLine : zelko::testing::LogCapture {
        void write(const logging::Record& record) override {
            LogCapture::write(record);
            if (std::string(record.getMessage()) == "Service state changed to FailureState")
                written = platform::WriteEventLogEntry(u"System", 506, 1).has_value();
        }
        std::atomic<bool> written{false};
    } capture;
    service->SetState(service->FailureState);
    ASSERT_TRUE(capture.written.load());
    ServiceState processing = service->Processing;
    processing.OnEnter = [] {};
    service->SetState(processing);
    service->EventLog().Create({{0, 506, 0}}, {});
    service->EventLog().Open();
    EXPECT_TRUE(telemetry->WaitFor(1));
    service->EventLog().Close();
}

// A stop's Close while the modules' build makes the subscriptions (a control during Initializing):
// the lists are walked and grown under one lock, and every subscription made is there once.
TEST_F(ServiceEventLogTest, ACloseWhileTheSubscriptionsAreMadeWalksWholeLists) {
    std::vector<EventLogSubscriptionKey> keys(200, EventLogSubscriptionKey{0, 506, 0});
    std::atomic<bool> made{false};
    std::thread closer([&] {
        while (!made.load()) service->EventLog().Close();
    });
    service->EventLog().Create(keys, {});
    made = true;
    closer.join();
    EXPECT_EQ(service->EventLog().plain().size(), keys.size());
    service->EventLog().Clear();
}

// The scheduler's worker held (a request the cloud keeps silent): entries still reach the
// telemetry queue, which a stop keeps, rather than waiting where a stop drops them.
TEST_F(ServiceEventLogTest, EntriesReachTelemetryWhileTheSchedulerIsHeld) {
    std::promise<void> held;
    std::promise<void> release;
    auto released = release.get_future().share();
    service->_scheduler.In(Duration::zero(), [&held, released] {
        held.set_value();
        released.wait();
    });
    held.get_future().wait();
    service->EventLog().Create({{0, 506, 0}}, {});
    service->EventLog().Open();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(platform::WriteEventLogEntry(u"System", 506, 2));
    EXPECT_TRUE(telemetry->WaitFor(3));
    release.set_value();
    service->EventLog().Close();
}

TEST_F(ServiceEventLogTest, ControlChannelRaisesAnEntry) {
    const std::string answer = HandleEventLogRequest({"raise", "System", "506"});
    ASSERT_EQ(answer.rfind("ok ", 0), 0u) << answer;
    const std::filesystem::path file = answer.substr(3);
    EXPECT_EQ(file.parent_path(), root() / "EventLog" / "System");
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_TRUE(log.Contains(info, "Event log entry raised through the control channel: " + file.string()));
    EXPECT_EQ(HandleEventLogRequest({"raise", "System"}).rfind("error usage: raise <channel> <event id>", 0),
              0u);
    EXPECT_EQ(HandleEventLogRequest({"raise", "System", "x"}).rfind("error event id is not a number", 0), 0u);
}

TEST_F(ServiceEventLogTest, PerformanceCollectorStepAndTheExecutorMonitor) {
    service->_modules.conn_module = std::make_shared<zelko::testing::FakeConnectivity>();
    // Off by default, also for a value of another type: no collector, the callables do nothing.
    for (const nlohmann::json& config : {nlohmann::json::object(), nlohmann::json{{"collect_perf", "yes"}}}) {
        service->_agent_config = config;
        service->InitPerformanceCollector("$aws/rules/metrics/SNR");
        EXPECT_FALSE(service->_collect_perf);
        EXPECT_EQ(service->_modules.performance_collector, nullptr);
        service->StartExecutorMonitor();
        service->StopExecutorMonitor();
    }
    EXPECT_FALSE(log.Contains(info, "Loading performance collector..."));

    service->_agent_config = {{"collect_perf", true}};
    service->InitPerformanceCollector("$aws/rules/metrics/SNR");
    EXPECT_TRUE(log.Contains(info, "Loading performance collector..."));
    ASSERT_NE(service->_modules.performance_collector, nullptr);
    EXPECT_NE(service->_modules.performance_collector->GetPerformanceMonitor("zelko-plenar-agent-service"), nullptr);
    EXPECT_NE(service->_modules.performance_collector->GetPerformanceMonitor("zelko-plugin-executor"), nullptr);
    EXPECT_EQ(log.Count(debug, "ProcessPerformanceMonitor: Starting..."), 1);  // the service's own

    service->StartExecutorMonitor();
    EXPECT_EQ(log.Count(debug, "ProcessPerformanceMonitor: Starting..."), 2);
    service->StopExecutorMonitor();
    EXPECT_EQ(log.Count(debug, "ProcessPerformanceMonitor: Stop event signaled"), 1);

    // Released while a plug-in callable may run: it then finds no collector.
    std::thread plugin([&] {
        for (int i = 0; i < 20; ++i) {
            service->StartExecutorMonitor();
            service->StopExecutorMonitor();
        }
    });
    service->_modules.StorePerformanceCollector(nullptr);
    plugin.join();
}

// A monitor whose thread cannot be had costs the run its measurement, never the run: the start
// callable does not throw, and the next run is measured again.
TEST_F(ServiceEventLogTest, TheExecutorMonitorWithoutAThreadLetsTheRunGoOn) {
    service->_modules.conn_module = std::make_shared<zelko::testing::FakeConnectivity>();
    service->_agent_config = {{"collect_perf", true}};
    service->InitPerformanceCollector("$aws/rules/metrics/SNR");
    ASSERT_NE(service->_modules.performance_collector, nullptr);

    // Counted from here: the count is the process's, across repeated runs of the test.
    const int failed_before = zelko::testing::FailedThreadCreations();
    zelko::testing::FailNextThreadCreations(1);
    EXPECT_NO_THROW(service->StartExecutorMonitor());
    EXPECT_EQ(zelko::testing::FailedThreadCreations() - failed_before, 1);
    EXPECT_TRUE(log.Contains(error, "Service::StartExecutorMonitor: the executor monitor did not start"));
    service->StopExecutorMonitor();

    service->StartExecutorMonitor();
    service->StopExecutorMonitor();
    EXPECT_EQ(log.Count(debug, "ProcessPerformanceMonitor: Stop event signaled"), 1);
}

}  // namespace
}  // namespace zelko::plenar::agent
