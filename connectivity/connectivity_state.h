#pragma once

// The state of a ConnectivityModule that its locks guard, each part with its lock. The module
// derives from both privately: its code names the members as its own, nobody else reaches them.
// As bases they go after the module's own members; no destructor here uses those (the device is
// gone at the module's Shutdown, the enrollments and the valve client keep only plain pointers).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "outside/data_valve/data_valve.h"
#include "outside/enrollment/enrollment.h"
#include "outside/iot/iot_device.h"
#include "outside/iot/iot_info.h"
#include "outside/iot/iot_result.h"
#include "platform/steady_clock.h"

namespace zelko::shared::http {
class IHttpClient;
}
namespace zelko::shared::device {
class IDeviceInfo;
}

namespace zelko::plenar::agent {

// The enrollments, the credentials-ready flag and the data-valve client.
struct ConnectivityEnrollmentState {
    // Guarded by stateLock.
    std::mutex stateLock;
    std::shared_ptr<shared::enrollment::Enrollment> makerEnrollment;
    std::shared_ptr<shared::enrollment::Enrollment> enrollment1E;
    bool credentialsReady = false;
    std::shared_ptr<shared::valve::ValveControllerMetadata> valveMetadata;
    std::shared_ptr<shared::valve::Configuration> valveConfiguration;
    std::shared_ptr<shared::valve::DataValveClientBase> valveClient;
    int64_t valveClientInitTime = 0;
    std::function<std::shared_ptr<shared::valve::DataValveClientBase>(const shared::valve::Configuration&,
                                                                      shared::device::IDeviceInfo*)>
        makeValveClient;
    std::function<std::shared_ptr<shared::enrollment::Enrollment>(const shared::enrollment::Enrollment::Settings&,
                                                                  std::shared_ptr<shared::http::IHttpClient>)>
        makeEnrollment;
};

// The IoT side: the device and its connection, the idle close and its thread, the traffic counters
// not yet written. Guarded by the module's iotLock, but for the atomics and the lock of its own.
struct ConnectivityIotState {
    // Guarded by iotLock.
    std::shared_ptr<shared::iot::IotInfo> iotInfo;
    std::shared_ptr<shared::iot::IoTDevice> iotDevice;
    shared::iot::IoTResult lastIotResult;
    bool iotConnected = false;
    bool connectionOpen = false;
    bool closeArmed = false;
    int64_t closeDeadline = 0;  // steady clock, nanoseconds
    bool stopClosing = false;
    bool shutDown = false;  // Shutdown has begun: no IoT device is made any more
    nlohmann::json stats;
    // Counters counted since they were last written: due then on the steady clock (the closing
    // thread writes them), or at once where there is no closing thread (countersByGroup false).
    bool countersPending = false;
    int64_t countersDue = 0;
    std::atomic<uint64_t> countersWakeups{0};
    // Bumped under iotLock at every arming and at the stop, so the closing thread's wait (on the
    // platform's steady clock, which tests move by hand) never misses one.
    std::atomic<uint64_t> closeWakeups{0};
    platform::SteadyWaiter closeCondition;

    std::thread closingThread;
    // Orders the counters' writes; taken before iotLock, never under it.
    std::mutex countersWriteLock;
};

}  // namespace zelko::plenar::agent
