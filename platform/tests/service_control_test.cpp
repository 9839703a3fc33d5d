/*
 * Tests the service layer that acts as a service control manager: installing and removing a unit
 * with its failure actions, handling a damaged unit, and running a service main under
 * StartServiceCtrlDispatcher. TestService moves the service main from start pending to running to
 * stopped. A mutex and condition variable let each test choose when it reports running, and its
 * Handler logs every control the dispatcher passes on. Dispatcher tests run the dispatcher on a
 * thread and join it once the main has reported stopped. They check the notify socket, the control
 * channel and the stop record that names who asked for the stop.
 */
#include "platform/service_control.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/diagnostics.h"
#include "platform/last_error.h"
#include "platform/notifications.h"
#include "testing/notify_socket.h"
#include "testing/temp_system_root.h"

namespace zelko::platform {
namespace {

// One name serves every test as the service, its unit file, its stop record and its control
// channel.
constexpr char kName[] = "zelko-test-service";

class ServiceDatabaseTest : public testing::SystemRootTest {};

TEST_F(ServiceDatabaseTest, InstallWritesUnitWithFailureActionsAndRemoveDeletesIt) {
    ScHandle manager = OpenSCManager(nullptr, nullptr, kScManagerAllAccess);
    ASSERT_NE(manager, nullptr);
    ServiceConfig config;
    config.service_name = kName;
    config.display_name = kName;
    config.desired_access = kServiceAllAccess;
    config.binary_path_name = "\"/opt/zelko/bin/agent\"";
    ScHandle service = CreateService(manager, config);
    ASSERT_NE(service, nullptr);
    // A second create under the same name fails with kErrorServiceExists, while the first handle
    // stays usable.
    EXPECT_EQ(CreateService(manager, config), nullptr);
    EXPECT_EQ(GetLastError(), kErrorServiceExists);

    // Reset period 86400 s, then two restarts after 5000 ms and an empty third action, which reads
    // back as kScActionNone.
    ServiceFailureActions actions{86400, "", "", {{kScActionRestart, 5000}, {kScActionRestart, 5000}, {}}};
    EXPECT_TRUE(ChangeServiceFailureActions(service, actions));
    EXPECT_TRUE(ChangeServiceFailureActionsFlag(service, true));
    EXPECT_TRUE(CloseServiceHandle(service));

    auto installed = ReadInstalledService(kName);
    ASSERT_TRUE(installed);
    EXPECT_EQ(installed->config.binary_path_name, config.binary_path_name);
    // The config never sets a start type, so demand start is the default written to the unit.
    EXPECT_EQ(installed->config.start_type, kServiceDemandStart);
    EXPECT_EQ(installed->failure_actions.reset_period_seconds, 86400u);
    ASSERT_EQ(installed->failure_actions.actions.size(), 3u);
    EXPECT_EQ(installed->failure_actions.actions[1].type, kScActionRestart);
    EXPECT_EQ(installed->failure_actions.actions[1].delay_ms, 5000u);
    EXPECT_EQ(installed->failure_actions.actions[2].type, kScActionNone);
    EXPECT_TRUE(installed->failure_actions_on_non_crash_failures);

    std::ifstream unit(ServiceUnitFolder() / (std::string(kName) + ".service"));
    std::string text((std::istreambuf_iterator<char>(unit)), std::istreambuf_iterator<char>());
    // These expected lines follow from the actions: the 5000 ms delay gives RestartSec=5, three
    // actions give StartLimitBurst=3, and the reset period gives StartLimitIntervalSec=86400.
    for (const char* line : {"ExecStart=\"/opt/zelko/bin/agent\"\n", "Restart=on-failure\n", "RestartSec=5\n",
                             "StartLimitBurst=3\n", "StartLimitIntervalSec=86400\n", "Type=notify\n",
                             // The stop's sync, left running as the agent ends, is waited for.
                             "KillMode=control-group\n", "TimeoutStopSec=10\n",
                             // A hung agent is restarted.
                             "WatchdogSec=180\n"}) {
        // Each expected line ends in its newline, so for example RestartSec=50 would not pass for
        // RestartSec=5.
        EXPECT_NE(text.find(line), std::string::npos) << line;
    }

    // A query-only handle may not delete; a stopped service is reported as stopped.
    ScHandle query = OpenService(manager, kName, kServiceQueryStatus);
    ASSERT_NE(query, nullptr);
    EXPECT_FALSE(DeleteService(query));
    EXPECT_EQ(GetLastError(), kErrorAccessDenied);
    ServiceStatus status;
    ASSERT_TRUE(QueryServiceStatus(query, &status));
    EXPECT_EQ(status.dwCurrentState, kServiceStopped);
    CloseServiceHandle(query);

    ScHandle removal = OpenService(manager, kName, kServiceDelete | kServiceQueryStatus);
    ASSERT_NE(removal, nullptr);
    EXPECT_TRUE(DeleteService(removal));
    CloseServiceHandle(removal);
    EXPECT_FALSE(ReadInstalledService(kName));
    EXPECT_EQ(OpenService(manager, kName, kServiceQueryStatus), nullptr);
    EXPECT_EQ(GetLastError(), kErrorServiceDoesNotExist);
    EXPECT_TRUE(CloseServiceHandle(manager));
    // Closing a null handle returns false.
    EXPECT_FALSE(CloseServiceHandle(nullptr));
}

TEST_F(ServiceDatabaseTest, DamagedUnitIsReportedAndLeftAsItIs) {
    std::vector<std::string> reports;
    SetDiagnosticSink([&](const std::string& text) { reports.push_back(text); });
    const auto path = ServiceUnitFolder() / (std::string(kName) + ".service");
    std::filesystem::create_directories(path.parent_path());
    // An empty file, bytes that are no unit, a unit with no [Service] section, and one whose
    // ExecStart is empty.
    const std::string cases[] = {"", "garbage\x01\xff\n", "[Unit]\nDescription=x\n", "[Service]\nExecStart=\n"};
    for (const auto& content : cases) {
        SCOPED_TRACE(content);
        reports.clear();
        // Binary mode writes each case byte for byte, so the comparison after the failed changes
        // is exact.
        std::ofstream(path, std::ios::binary) << content;
        ScHandle manager = OpenSCManager(nullptr, nullptr, kScManagerAllAccess);
        ScHandle service = OpenService(manager, kName, kServiceAllAccess);
        ASSERT_NE(service, nullptr);
        // On a damaged unit the change fails with kErrorCantRead instead of rewriting the file.
        EXPECT_FALSE(ChangeServiceFailureActions(service, {86400, "", "", {{kScActionRestart, 5000}}}));
        EXPECT_EQ(GetLastError(), kErrorCantRead);
        EXPECT_FALSE(ChangeServiceFailureActionsFlag(service, true));
        std::ifstream unit(path, std::ios::binary);
        EXPECT_EQ(std::string((std::istreambuf_iterator<char>(unit)), std::istreambuf_iterator<char>()), content);
        ASSERT_FALSE(reports.empty());
        // The first diagnostic names the unit's path followed by "is damaged".
        EXPECT_NE(reports[0].find(path.string() + " is damaged"), std::string::npos) << reports[0];
        CloseServiceHandle(service);
        CloseServiceHandle(manager);
    }
    // The sink captures the local reports vector by reference, so it must be cleared before that
    // vector goes out of scope.
    SetDiagnosticSink(nullptr);
}

// A service main that reports start pending, then running once told, and stops on the stop control.
struct TestService {
    std::mutex mutex;
    std::condition_variable cv;
    bool go_running = false;
    bool running = false;
    bool stop = false;
    // Every control the handler receives, in arrival order, with a copy of its data bytes.
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> controls;
    // Set by Main before its first Report, which passes it to SetServiceStatus.
    ServiceStatusHandle handle = nullptr;

    static uint32_t Handler(uint32_t control, uint32_t event_type, void* data, void* context) {
        auto* self = static_cast<TestService*>(context);
        std::lock_guard lock(self->mutex);
        std::vector<uint8_t> bytes;
        if (data != nullptr)
            bytes.assign(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + event_type);
        self->controls.emplace_back(control, bytes);
        // Main waits for this flag before it reports stopped.
        if (control == kServiceControlStop) self->stop = true;
        self->cv.notify_all();
        // Every control is accepted here, so each refusal the tests see comes from the dispatcher,
        // not the handler.
        return kNoError;
    }

    void Report(uint32_t state, uint32_t accepted) {
        ServiceStatus status;
        status.dwServiceType = kServiceWin32OwnProcess;
        status.dwCurrentState = state;
        status.dwControlsAccepted = accepted;
        // The hint is sent only while start pending, which is where the notify status shows "wait
        // hint 5000 ms".
        status.dwWaitHint = state == kServiceStartPending ? 5000 : 0;
        SetServiceStatus(handle, status);
    }

    void Main() {
        handle = RegisterServiceCtrlHandlerEx(kName, &TestService::Handler, this);
        Report(kServiceStartPending, 0);
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return go_running; });
        // The lock is dropped around each Report so that the mutex Handler also takes is not held
        // while the status is sent.
        lock.unlock();
        // Stop is accepted only from here on. While start pending nothing is accepted, which the
        // dispatcher test relies on.
        Report(kServiceRunning, kServiceAcceptStop);
        lock.lock();
        // Set only after the running status was reported, so WaitRunning returns once a query
        // would show running.
        running = true;
        cv.notify_all();
        cv.wait(lock, [&] { return stop; });
        lock.unlock();
        Report(kServiceStopped, 0);
    }

    void LetRun() {
        std::lock_guard lock(mutex);
        go_running = true;
        cv.notify_all();
    }

    // Waits until the service has reported running.
    void WaitRunning() {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return running; });
    }
};

class DispatcherTest : public testing::SystemRootTest {};

// The stop record's one line; empty when there is none.
std::string StopRecord() {
    // With no record file, getline fails and the line stays empty.
    std::ifstream in(ServiceStopRecordPath(kName));
    std::string line;
    std::getline(in, line);
    return line;
}

// How this process appears in a stop record as the one that asked.
std::string ThisProcess() {
    std::ifstream comm("/proc/self/comm");
    std::string name;
    std::getline(comm, name);
    // For pid 1234 with comm "svc_test" this gives "from process 1234 (svc_test)".
    return "from process " + std::to_string(::getpid()) + " (" + name + ")";
}

TEST_F(DispatcherTest, SignalStopWaitsUntilAcceptedAndControlsReachTheHandler) {
    // With no dispatcher running, registration fails with kErrorFailedServiceControllerConnect.
    EXPECT_EQ(RegisterServiceCtrlHandlerEx(kName, &TestService::Handler, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), kErrorFailedServiceControllerConnect);

    // Notifications the dispatcher sends arrive here and are read in order with Next.
    testing::NotifySocket notify(root() / "notify");
    TestService service;
    bool dispatched = false;
    std::thread dispatcher([&] { dispatched = StartServiceCtrlDispatcher(kName, [&] { service.Main(); }); });

    EXPECT_NE(notify.Next().find("STATUS=Start pending (state 2, checkpoint 0, wait hint 5000 ms"),
              std::string::npos);
    // Start pending accepts nothing: a control from a tool is refused, a stop signal waits.
    EXPECT_FALSE(ControlService(kName, kServiceControlStop));
    EXPECT_EQ(GetLastError(), kErrorServiceCannotAcceptCtrl);
    // A second dispatcher for the same name is refused while the first runs.
    EXPECT_FALSE(StartServiceCtrlDispatcher(kName, [] {}));
    EXPECT_EQ(GetLastError(), kErrorServiceAlreadyRunning);
    EXPECT_EQ(StopRecord(), "");
    ::kill(::getpid(), SIGTERM);
    // The SIGTERM came while nothing was accepted. Its stop reaches the handler only after Main
    // reports running.
    service.LetRun();
    EXPECT_NE(notify.Next().find("READY=1"), std::string::npos);

    // The join returns once Main has reported stopped and StartServiceCtrlDispatcher has come
    // back.
    dispatcher.join();
    EXPECT_TRUE(dispatched);
    // A stop asked again after the service ended (a second Ctrl-C) does not kill the ending process.
    ::kill(::getpid(), SIGINT);
    EXPECT_NE(notify.Next().find("STATUS=Stopped"), std::string::npos);
    // Only the SIGTERM's stop was delivered. The later SIGINT adds no control.
    ASSERT_EQ(service.controls.size(), 1u);
    EXPECT_EQ(service.controls[0].first, kServiceControlStop);
    // A signal's stop is recorded as "<pid> signal TERM" followed by the asking process.
    EXPECT_EQ(StopRecord(), std::to_string(::getpid()) + " signal TERM " + ThisProcess());
    // The channel is gone once the dispatcher returns, so a control then fails with
    // kErrorServiceNotActive.
    EXPECT_FALSE(std::filesystem::exists(ServiceControlChannelPath(kName)));
    EXPECT_FALSE(ControlService(kName, 211));
    EXPECT_EQ(GetLastError(), kErrorServiceNotActive);
}

TEST_F(DispatcherTest, ChannelDeliversUserControlsWithDataAndRefusesUnacceptedOnes) {
    // An earlier instance's record goes when the dispatcher starts.
    std::filesystem::create_directories(ServiceStopRecordPath(kName).parent_path());
    // A stale record is written here. It must read back empty below, after the dispatcher has
    // started.
    std::ofstream(ServiceStopRecordPath(kName)) << "1 control 1\n";
    TestService service;
    std::thread dispatcher([&] { StartServiceCtrlDispatcher(kName, [&] { service.Main(); }); });
    service.LetRun();
    service.WaitRunning();
    ScHandle manager = OpenSCManager(nullptr, nullptr, kScManagerAllAccess);
    ServiceConfig config;
    config.service_name = kName;
    config.desired_access = kServiceAllAccess;
    config.binary_path_name = "x";
    // The created unit gives a handle through which the running dispatcher's status is queried.
    ScHandle unit = CreateService(manager, config);
    ServiceStatus status;
    ASSERT_TRUE(QueryServiceStatus(unit, &status));
    EXPECT_EQ(status.dwCurrentState, kServiceRunning);
    EXPECT_EQ(status.dwControlsAccepted, kServiceAcceptStop);

    EXPECT_TRUE(ControlService(kName, 211));
    // Numbers are decimal (a leading zero is no octal) or hexadecimal after "0x".
    EXPECT_EQ(SendServiceRequest(kName, "control 0211"), "ok 0");
    EXPECT_EQ(SendServiceRequest(kName, "control 0xd3"), "ok 0");
    // A bare "0x" with no digits, and a negative number, are both refused.
    EXPECT_EQ(SendServiceRequest(kName, "control 0x"), "error 87");
    EXPECT_EQ(SendServiceRequest(kName, "control -45"), "error 87");
    // The test handler reads the event type as the data length.
    const RecordBytes volume = MakeDeviceBroadcastHeader(kDbtDevtypVolume);
    // The record's size is passed as the event type, which the test handler uses to copy every
    // byte.
    EXPECT_TRUE(ControlService(kName, kServiceControlDeviceEvent, volume.size(), volume));
    // A device record is read as far as its own size says: shorter data never reaches the handler.
    RecordBytes claims_more = volume;
    // Raising the header's size makes the record claim more than the data holds.
    claims_more[0] = 64;
    EXPECT_FALSE(ControlService(kName, kServiceControlDeviceEvent, 0x8000, claims_more));
    EXPECT_EQ(GetLastError(), kErrorInvalidParameter);
    // The same kind of short device record, sent as a raw request, is refused as well.
    EXPECT_EQ(SendServiceRequest(kName, "control 11 32768 0100"), "error 87");
    // Shutdown and pause are refused because only stop is accepted.
    EXPECT_FALSE(ControlService(kName, kServiceControlShutdown));
    EXPECT_EQ(GetLastError(), kErrorInvalidServiceControl);
    EXPECT_FALSE(ControlService(kName, 2));  // pause
    EXPECT_EQ(SendServiceRequest(kName, "control 211 zz"), "error 87");
    // An unknown verb gets a reply that begins with "error 87".
    EXPECT_EQ(SendServiceRequest(kName, "nonsense")->rfind("error 87", 0), 0u);

    SetServiceRequestHandler("echo",
                             [](const std::vector<std::string>& words) { return "echo " + words.at(0); });
    EXPECT_EQ(SendServiceRequest(kName, "echo hello"), "echo hello");
    // Passing null removes the handler.
    SetServiceRequestHandler("echo", nullptr);
    // Controls refused or other than a stop leave no stop record.
    EXPECT_EQ(StopRecord(), "");

    EXPECT_TRUE(ControlService(kName, kServiceControlStop));
    // A stop sent through the channel is recorded with its control number and the asking process.
    EXPECT_EQ(StopRecord(), std::to_string(::getpid()) + " control 1 " + ThisProcess());
    dispatcher.join();
    // Three 211s, the device event and the stop. None of the refused controls reached the handler.
    ASSERT_EQ(service.controls.size(), 5u);
    EXPECT_EQ(service.controls[0].first, 211u);
    EXPECT_EQ(service.controls[1].first, 211u);
    EXPECT_EQ(service.controls[2].first, 211u);
    EXPECT_EQ(service.controls[3].first, kServiceControlDeviceEvent);
    EXPECT_EQ(service.controls[3].second, volume);
    EXPECT_EQ(service.controls[4].first, kServiceControlStop);
    CloseServiceHandle(unit);
    CloseServiceHandle(manager);
}


// Opens a raw connection to the channel, as a client that then stalls would.
int RawConnect(const std::filesystem::path& channel) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = channel.string();
    // The path and its terminating NUL must fit in sun_path.
    if (path.size() >= sizeof(addr.sun_path)) return -1;
    // The copy includes the NUL.
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST_F(DispatcherTest, StalledClientsDelayNeitherOtherClientsNorAStopSignal) {
    TestService service;
    std::thread dispatcher([&] { StartServiceCtrlDispatcher(kName, [&] { service.Main(); }); });
    service.LetRun();
    service.WaitRunning();
    // More stalled clients than are served side by side, each with part of a line.
    std::vector<int> stalled;
    // Each client sends one byte with no newline, so its request never completes.
    for (int i = 0; i < 80; ++i) {
        int fd = RawConnect(ServiceControlChannelPath(kName));
        ASSERT_GE(fd, 0) << "connection " << i;
        // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE in the test.
        ASSERT_EQ(::send(fd, "c", 1, MSG_NOSIGNAL), 1);
        stalled.push_back(fd);
    }
    using Clock = std::chrono::steady_clock;
    auto started = Clock::now();
    EXPECT_TRUE(ControlService(kName, 211));
    EXPECT_TRUE(ControlService(kName, 212));
    // Both controls must be served within 500 ms while the 80 stalled clients stay connected.
    EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(500));

    started = Clock::now();
    ::kill(::getpid(), SIGTERM);
    dispatcher.join();
    // The stop signal must also end the dispatcher within 500 ms despite the stalled clients.
    EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(500));
    for (int fd : stalled) ::close(fd);
    // The handler received 211, 212 and the stop, and nothing from the stalled clients.
    ASSERT_EQ(service.controls.size(), 3u);
    EXPECT_EQ(service.controls[2].first, kServiceControlStop);
}

}  // namespace
}  // namespace zelko::platform
