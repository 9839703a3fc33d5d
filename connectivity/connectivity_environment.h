#pragma once

// How a ConnectivityModule makes what it talks through (ConnectivityModule::Environment).

#include <filesystem>
#include <functional>
#include <memory>

#include "outside/data_valve/data_valve.h"
#include "outside/enrollment/enrollment.h"
#include "outside/iot/iot_device.h"
#include "outside/iot/iot_info.h"

namespace zelko::shared::http {
class IHttpClient;
}
namespace zelko::shared::device {
class IDeviceInfo;
}

namespace zelko::plenar::agent {

// Makes the IoT client from the connection data (null when there are none).
using IoTDeviceFactory =
    std::function<std::shared_ptr<shared::iot::IoTDevice>(const shared::iot::IotInfo* info)>;

// Where the module keeps its files and how it makes its IoT client; empty members mean the
// running program's folder and the IoT library's own client.
struct ConnectivityEnvironment {
    std::filesystem::path executableFolder;
    IoTDeviceFactory makeIoTDevice;
    // Makes the maker and 1E enrollment objects (tests); empty: the enrollment library's.
    std::function<std::shared_ptr<shared::enrollment::Enrollment>(
        const shared::enrollment::Enrollment::Settings& settings,
        std::shared_ptr<shared::http::IHttpClient> httpClient)>
        makeEnrollment;
    // Makes the data-valve client (tests); empty: the data-valve library's.
    std::function<std::shared_ptr<shared::valve::DataValveClientBase>(
        const shared::valve::Configuration& configuration, shared::device::IDeviceInfo* deviceInfo)>
        makeValveClient;
};

}  // namespace zelko::plenar::agent
