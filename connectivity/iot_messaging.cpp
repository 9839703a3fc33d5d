/*
 * Connects to, publishes through, subscribes with and reads, updates and deletes named shadows on
 * the cloud IoT device for the connectivity module. Each request first checks the run's stop.
 * Connect, Pub, Sub and Unsub hold iotLock for the whole call; PubByHttp and the shadow calls take
 * it only to copy the device pointer, so their HTTPS requests run without it. A successful publish
 * feeds CountSent, which either asks the caller to save the counters at once or leaves the save to
 * the closing thread after a grouping delay. When keepConnection is false, connect and publish arm
 * the idle close, and publish failures go through repeated-failure keys rather than one error line
 * per call.
 */
#include <string>
#include <utility>

#include "connectivity/connectivity_module.h"
#include "foundation/error_conversion.h"
#include "foundation/json_text.h"
#include "foundation/logging.h"
#include "foundation/repeated_failures.h"
#include "foundation/run_stop.h"
#include "outside/http/http_errors.h"

namespace zelko::plenar::agent {

using shared::error::Error;
using shared::error::ErrorCategory;
using shared::iot::IoTResult;

namespace {

// Origin stamped on the errors ConnectToIot builds from a failed connect.
constexpr char kOrigin[] = "zelko-plenar-agent-service.exe";
// A cloud that refuses refuses every publish: one repeated failure for each way of publishing.
constexpr char kPubFailureKey[] = "ConnectivityModule Pub";
constexpr char kPubByHttpFailureKey[] = "ConnectivityModule PubByHttp";

// Success for the persistent-connection calls means every field at zero, so an HTTP 200 from
// Connect, Pub, Sub or Unsub counts as a failure here.
bool IsClean(const IoTResult& result) { return result.httpCode == 0 && result.iotCode == 0 && !result.error; }

// Shadow calls need exactly 200: a 0 or a 204 fails.
bool IsHttpSuccess(const IoTResult& result) {
    return result.httpCode == 200 && result.iotCode == 0 && !result.error;
}

// Callers prefix "HttpCode: ", giving for httpCode 403 and iotCode 0 "HttpCode: 403 IoTCode: 0
// Error: " followed by the error text.
std::string Codes(const IoTResult& result) {
    return std::to_string(result.httpCode) + " IoTCode: " + std::to_string(result.iotCode) +
           " Error: " + error::ErrorToString(result.error);
}

// Only the error is set, so a local refusal differs from a cloud answer by the error it carries.
IoTResult Refused(Error error) {
    IoTResult result;
    result.error = std::move(error);
    return result;
}

// Every shadow failure shares category, code 14 and type "int"; the HTTP and IoT codes reach only
// the text.
Error ShadowFailure(const IoTResult& result) {
    return Error(ErrorCategory::EC_Component, 14,
                 MakeIotFailureText(result.httpCode, result.iotCode, result.error), "int");
}

Error NotInitialized() {
    return MakeIotDeviceError(IotDeviceErrors::NotInitialized, "IoT device is not initialized.");
}
Error EmptyTopic() { return MakeIotDeviceError(IotDeviceErrors::EmptyTopic, "topic is empty."); }

// After the run's stop no request starts; callers take this for what the stop interrupted.
Error Stopping(const char* origin) {
    // Uses the NotInitialized code, so a caller testing the code alone cannot tell a stop from a
    // missing device; only the text and origin differ.
    return MakeIotDeviceError(IotDeviceErrors::NotInitialized, "The run is stopping (cancelled)", origin);
}

}  // namespace

Error ConnectivityModule::ConnectToIot() {
    // On any other device this clears iotConnected and succeeds, so callers need no device check
    // of their own.
    if (!isCorvaneDevice) {
        LOG_INFO << "Not an Corvane device. Skipping IoT connection";
        std::lock_guard lock(iotLock);
        iotConnected = false;
        return {};
    }
    // Checked before taking iotLock, so a stopping run returns without making or connecting the
    // device.
    if (foundation::RunStopping()) return Stopping("ConnectToIot");
    std::lock_guard lock(iotLock);
    try {
        // Made once and kept; a later connect reuses the same device.
        if (!iotDevice) iotDevice = MakeIoTDevice();
        if (!iotDevice) throw std::runtime_error("The IoT device could not be made.");
        lastIotResult = iotDevice->Connect(connectSuccessCallback, resumeCallback, disconnectCallback,
                                           interruptCallback, callbackContext);
        if (lastIotResult.error) {
            // An HTTP code wins over an IoT code; an error with neither is returned as the device
            // gave it, and then iotConnected and connectionOpen keep their previous values.
            if (lastIotResult.httpCode != 0) {
                iotConnected = false;
                connectionOpen = false;
                return Error(ErrorCategory::EC_Component, lastIotResult.httpCode, "ConnectToIot Http error ",
                             std::string(shared::http::kHttpStatusCodeType), kOrigin);
            }
            if (lastIotResult.iotCode != 0) {
                iotConnected = false;
                connectionOpen = false;
                return Error(ErrorCategory::EC_Component, lastIotResult.iotCode, "ConnectToIot IoT error",
                             "int", kOrigin);
            }
            return lastIotResult.error;
        }
        // Success here rests on the error alone, so nonzero codes without an error still count as
        // connected, whereas Pub's reconnect needs IsClean.
        LOG_INFO << "Iot suceeded http code: " << lastIotResult.httpCode
                 << " and iot code: " << lastIotResult.iotCode;
        iotConnected = true;
        connectionOpen = true;
        if (!keepConnection) {
            LOG_DEBUG << "Request to close connection in " << closeConnectionAfterSec << " seconds.";
            ArmClose(IdleDeadline());
        }
        return {};
    } catch (...) {
        LOG_ERROR << "Iot Connect failed with unknown exception.";
        iotConnected = false;
        connectionOpen = false;
        return error::ErrorFromException(std::current_exception(), "ConnectToIot");
    }
}

IoTResult ConnectivityModule::Pub(const std::string& topic, const std::string& message) {
    LOG_INFO << "Publishing to iot";
    if (foundation::RunStopping()) return Refused(Stopping("Pub"));
    // Held across the MQTT calls, whose waits end at the run's stop; the HTTPS calls below take it
    // only to read the device.
    std::unique_lock lock(iotLock);
    // Checked again because the wait for iotLock may span the start of the stop.
    if (foundation::RunStopping()) return Refused(Stopping("Pub"));

    Error refusal;
    // Refusals are tried in this order: limits, device, topic, payload. A limit refuses only once
    // a counter exceeds its maximum: with sentMsgs equal to maxSentMsgs one more publish is sent,
    // and the one after is refused. cmp_greater compares the mixed-sign values without conversion
    // surprises.
    if (std::cmp_greater(sentMsgs, maxSentMsgs) || std::cmp_greater(dataTransfered, maxDataTransfered)) {
        refusal = MakeIotDeviceError(IotDeviceErrors::DataLimitReached, "Data limit reached.");
    } else if (!iotDevice) {
        refusal = NotInitialized();
    } else if (topic.empty()) {
        refusal = EmptyTopic();
    } else if (!ValidatePayloadContents(message)) {
        refusal = MakeIotDeviceError(IotDeviceErrors::InvalidContent,
                                     "Payload contents are not in valid format (json).");
    }
    if (refusal) {
        LOG_ERROR << error::ErrorToString(refusal);
        return Refused(std::move(refusal));
    }

    // Reopens with the same callbacks as ConnectToIot whenever connectionOpen is false; a failed
    // reopen is reported under the publish key and its result returned as is.
    if (!connectionOpen) {
        lastIotResult = iotDevice->Connect(connectSuccessCallback, resumeCallback, disconnectCallback,
                                           interruptCallback, callbackContext);
        if (!IsClean(lastIotResult)) {
            iotConnected = false;
            SayFailure(kPubFailureKey, logging::error,
                       "Connection failed: HttpCode: " + Codes(lastIotResult));
            return lastIotResult;
        }
        connectionOpen = true;
    }

    IoTResult result = iotDevice->Pub(topic, message);
    LOG_DEBUG << "Pub(): topic: " << topic << "\n"
              << " message: " << message;
    bool writeCounters = false;
    if (IsClean(result)) {
        SayFailureEnded(kPubFailureKey, "Publishing to iot succeeds again");
        writeCounters = CountSent(message);
        if (!keepConnection) {
            LOG_DEBUG << "Request to close connection in " << closeConnectionAfterSec << " seconds.";
            ArmClose(IdleDeadline());
        }
    } else if (foundation::RunStopping()) {
        LOG_INFO << "Publishing ended by the stop.";
    } else {
        SayFailure(kPubFailureKey, logging::error, "Publishing failed: HttpCode: " + Codes(result));
        iotConnected = false;
        // Drop the broken connection now; the next publish connects afresh.
        if (!keepConnection) ArmClose(platform::SteadyNowNanos());
    }
    // The save runs after unlocking, so the file write happens without iotLock held.
    if (writeCounters) {
        lock.unlock();
        SavePersistedSate();
    }
    return result;
}

// The returned copy keeps the device alive for the whole request even if iotDevice is replaced
// meanwhile.
std::shared_ptr<shared::iot::IoTDevice> ConnectivityModule::DeviceForRequest() {
    std::lock_guard lock(iotLock);
    return iotDevice;
}

// Unlike Pub it checks neither the data limits nor the JSON, never opens a connection and never
// arms the idle close.
IoTResult ConnectivityModule::PubByHttp(const std::string& topic, const std::string& message) {
    // Its outcome is said at info: one line a publish.
    LOG_DEBUG << "PubByHttp to iot";
    if (foundation::RunStopping()) return Refused(Stopping("PubByHttp"));
    const auto device = DeviceForRequest();
    if (!device) {
        LOG_ERROR << "PubByHttp failed: IoT device is not initialized.";
        return Refused(NotInitialized());
    }
    if (topic.empty()) {
        LOG_ERROR << "PubByHttp failed: topic is empty.";
        return Refused(EmptyTopic());
    }
    IoTResult result = device->PublishByHttp(topic, message);
    LOG_DEBUG << "PubByHttp(): topic: " << topic;
    LOG_DEBUG << "PubByHttp(): message: " << message;
    // Accepts HTTP 0 or 200, where Pub needs 0 and the shadow calls need 200.
    if ((result.httpCode == 0 || result.httpCode == 200) && result.iotCode == 0 && !result.error) {
        LOG_INFO << "PubByHttp succeeded: HttpCode: " << Codes(result) << "\n";
        SayFailureEnded(kPubByHttpFailureKey, "PubByHttp publishes again");
        bool writeCounters = false;
        {
            // The counters are shared with Pub, so CountSent runs under iotLock even though the
            // request did not.
            std::lock_guard lock(iotLock);
            writeCounters = CountSent(message);
        }
        if (writeCounters) SavePersistedSate();
    } else if (foundation::RunStopping()) {
        LOG_INFO << "PubByHttp ended by the stop.";
    } else {
        // A cloud that refuses refuses every publish: said as it starts, once an interval and at its end.
        SayFailure(kPubByHttpFailureKey, logging::error, "PubByHttp failed: HttpCode: " + Codes(result));
    }
    return result;
}

// Callers hold iotLock. Returns true when the caller must save now; otherwise the first count arms
// a save due kCountersGroupNanos later and wakes the closing thread, and later counts return false
// while that save is pending, so they ride on it.
bool ConnectivityModule::CountSent(const std::string& message) {
    dataTransfered += message.size();
    ++sentMsgs;
    stats["data_transfered"] = dataTransfered;
    stats["sent_msgs"] = sentMsgs;
    // Without a closing thread to write them by group (a mocked module), or after it ended, at once.
    if (!countersByGroup || stopClosing) return true;
    if (countersPending) return false;
    countersPending = true;
    countersDue = platform::SteadyNowNanos() + kCountersGroupNanos;
    ++countersWakeups;
    closeCondition.NotifyAll();
    return false;
}

// Unlike Pub it neither reopens a closed connection nor arms the idle close; the callback and
// context go straight to the device.
IoTResult ConnectivityModule::Sub(const std::string& topic, const std::string& subscriberName,
                                  shared::iot::PayloadCallback callback, void* context) {
    LOG_INFO << "Subscribing to iot";
    if (foundation::RunStopping()) return Refused(Stopping("Sub"));
    std::lock_guard lock(iotLock);
    if (!iotDevice) {
        LOG_ERROR << "Subscribing failed: IoT device is not initialized.";
        return Refused(NotInitialized());
    }
    if (topic.empty()) {
        LOG_ERROR << "Subscribing failed: topic is empty.";
        return Refused(EmptyTopic());
    }
    IoTResult result = iotDevice->Sub(topic, subscriberName, callback, context);
    LOG_DEBUG << "Sub(): topic: " << topic;
    if (!IsClean(result)) {
        LOG_ERROR << "Subscribing failed: HttpCode: " << Codes(result);
    }
    return result;
}

// The run's stop is not checked here, so unsubscribing still reaches the device during the stop.
IoTResult ConnectivityModule::Unsub(const std::string& topic, const std::string& subscriberName) {
    LOG_INFO << "UnSubscribing to topic :" << topic << " for subscriber : " << subscriberName;
    std::lock_guard lock(iotLock);
    if (!iotDevice) {
        LOG_ERROR << "UnSubscribing failed: IoT device is not initialized.";
        return Refused(NotInitialized());
    }
    if (topic.empty()) {
        LOG_ERROR << "UnSubscribing failed: topic is empty.";
        return Refused(EmptyTopic());
    }
    IoTResult result = iotDevice->Unsubscribe(topic, subscriberName);
    if (!IsClean(result)) {
        LOG_ERROR << "UnSubscribing failed: HttpCode: " << Codes(result);
    }
    return result;
}

// content changes only on success; a 200 without content fails as InvalidContent, and no failure
// here is logged.
Error ConnectivityModule::GetShadow(const std::string& shadowName, std::string& content) {
    if (foundation::RunStopping()) return Stopping("GetShadow");
    const auto device = DeviceForRequest();
    if (!device) return NotInitialized();
    IoTResult result = device->GetShadow(shadowName);
    if (!IsHttpSuccess(result)) return ShadowFailure(result);
    if (!result.content) return MakeIotDeviceError(IotDeviceErrors::InvalidContent, "The shadow is null.");
    content = *result.content;
    LOG_DEBUG << "GetShadow: \n"
              << " shadow: " << shadowName << " content: " << content;
    return {};
}

Error ConnectivityModule::UpdateShadow(const std::string& shadowName, const std::string& document) {
    if (foundation::RunStopping()) return Stopping("UpdateShadow");
    const auto device = DeviceForRequest();
    if (!device) return NotInitialized();
    IoTResult result = device->UpdateShadow(shadowName, document);
    LOG_DEBUG << "UpdateShadow(): \n"
              << " shadow: " << shadowName << " content: " << document;
    if (IsHttpSuccess(result)) return {};
    if (foundation::RunStopping()) {
        LOG_INFO << "UpdateShadow ended by the stop.";
    } else {
        LOG_ERROR << "UpdateShadow failed: HttpCode: " << Codes(result) << "\n";
    }
    return ShadowFailure(result);
}

Error ConnectivityModule::DeleteShadow(const std::string& shadowName) {
    if (foundation::RunStopping()) return Stopping("DeleteShadow");
    const auto device = DeviceForRequest();
    if (!device) return NotInitialized();
    IoTResult result = device->DeleteShadow(shadowName);
    LOG_DEBUG << "DeleteShadow(): \n"
              << " shadow: " << shadowName;
    if (IsHttpSuccess(result)) return {};
    if (foundation::RunStopping()) {
        LOG_INFO << "DeleteShadow ended by the stop.";
    } else {
        LOG_ERROR << "DeleteShadow failed: HttpCode: " << Codes(result) << "\n";
    }
    return ShadowFailure(result);
}

// Only a std::exception from the check means invalid; other exception types pass to the caller.
bool ConnectivityModule::ValidatePayloadContents(const std::string& message) {
    try {
        // Only whether it is JSON: a document of a large message costs many times its size.
        json_text::Check(message);
        return true;
    } catch (const std::exception& e) {
        LOG_ERROR << "Ivalid Payload Contents " << e.what();
        return false;
    }
}

bool ConnectivityModule::IsConnected() {
    std::lock_guard lock(iotLock);
    return iotConnected;
}

// Empty until iotInfo is set; otherwise the prefix followed by the thing name, such as the prefix
// then "SNR-0042".
std::string ConnectivityModule::GetTelemetryTopic() {
    std::lock_guard lock(iotLock);
    if (!iotInfo) return {};
    return telemetryTopicPrefix + iotInfo->GetThingName();
}

}  // namespace zelko::plenar::agent
