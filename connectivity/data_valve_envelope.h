#pragma once

// The data valve's side of the module without its state: the stack and key a stack name chooses,
// the consent test by features, and the telemetry envelope of a filtered tree.

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "outside/data_valve/data_valve.h"

namespace zelko::shared::device {
class IDeviceInfo;
}

namespace zelko::plenar::agent {

// Whether the device has a feature of that name.
using FeatureCheck = std::function<bool(const std::string& name)>;

// The data-valve stack and API key of a stack name ("prod", "stage", "dev"; anything else is "pie").
struct ValveStackChoice {
    shared::valve::Stack stack;
    std::string apiKey;
};
ValveStackChoice ChooseValveStack(const std::string& stackName);

// The consent test of a device without the subscription feature, over its feature names.
bool IsValidTransactionalConsent(const FeatureCheck& hasFeature);

// The telemetry envelope of a filtered data tree. Raises std::invalid_argument for a gun of fewer
// than nine pieces, the JSON errors for a tree that is not JSON or a "dataValve" or "originator"
// that is not an object.
nlohmann::json BuildTelemetryEnvelope(const std::string& gun, const std::string& filteredData,
                                      const nlohmann::json& stackConfig, shared::device::IDeviceInfo& device,
                                      const std::string& timestamp, const std::string& agentVersion);

// BuildTelemetryEnvelope's dump, in three parts, without a document of the detail: a large upload
// costs its text, not its document.
struct EnvelopeText {
    std::string before;
    std::string detail;
    std::string after;
};
EnvelopeText TelemetryEnvelopeText(const std::string& gun, const std::string& filteredData,
                                   const nlohmann::json& stackConfig, shared::device::IDeviceInfo& device,
                                   const std::string& timestamp, const std::string& agentVersion);

}  // namespace zelko::plenar::agent
