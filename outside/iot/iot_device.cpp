/*
 * Implements the device facade: each public call forwards to a private implementation, and when
 * there is none (the protected default constructor leaves it null) the call returns a
 * no-connection-data failure. The implementation's constructor starts a dispatcher thread that
 * runs posted work items one at a time from a queue guarded by dispatchMutex_. One condition
 * variable signals new work, stop and idle to both the dispatcher and waiters. Destruction clears
 * callbacks, subscribers and queued work, waits for the running item, tears down, then stops the
 * thread. Helpers split endpoints into host and port, wipe secret text and build error results.
 */
#include "outside/iot/iot_device.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <new>
#include <system_error>

#include "outside/iot/iot_device_impl.h"

namespace zelko::shared::iot {

namespace device {

// OPENSSL_cleanse overwrites the bytes before clear(), because clear() alone only sets the size to
// zero and leaves the old characters in the buffer.
void Wipe(std::string& text) {
    OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

// Falls back to the whole text and defaultPort. For example, "[::1]:8883" gives "::1" and 8883,
// and "host:443" gives "host" and 443. "a:b:c" has more than one colon and no brackets, so it
// stays whole as a bare IPv6 host with the default port.
void SplitHostPort(const std::string& text, int defaultPort, std::string& host, int& port) {
    host = text;
    port = defaultPort;
    std::string rest;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close != std::string::npos) {
            host = text.substr(1, close - 1);
            // After ']' only a ':' introduces a port. Anything else after the bracket is ignored,
            // and an unclosed '[' keeps the whole text as host.
            if (close + 1 < text.size() && text[close + 1] == ':') rest = text.substr(close + 2);
        }
    } else if (const auto colon = text.rfind(':'); colon != std::string::npos && text.find(':') == colon) {
        host = text.substr(0, colon);
        rest = text.substr(colon + 1);
    }
    if (!rest.empty()) {
        try {
            size_t used = 0;
            const int value = std::stoi(rest, &used);
            // The port is taken only if stoi consumed all of rest and the value lies in 1..65535.
            // So "88x", "0" or "70000" keep the default, and stoi's exceptions are swallowed to
            // the same end.
            if (used == rest.size() && value > 0 && value < 65536) port = value;
        } catch (...) {
        }
    }
}

IoTResult Failure(error::Error error, int32_t httpCode) {
    IoTResult result;
    result.httpCode = httpCode;
    result.error = std::move(error);
    return result;
}

error::Error MqttError(std::string_view awsName, const std::string& detail, const char* origin,
                       int64_t code, ConnectionFamily family) {
    return MakeConnectionError(family, code, awsName, detail, origin);
}

// Reports a deliberate stop as a closed socket with the connection-lost code.
error::Error StoppedError(const char* origin) {
    return MqttError(kAwsSocketClosed, "The run is stopping (cancelled)", origin, MOSQ_ERR_CONN_LOST);
}

}  // namespace device

using device::Failure;
using device::kDefaultMqttPort;
using device::SplitHostPort;
using device::Wipe;

namespace {

// The dispatcher's thread, or an error that says it could not be had: the bare system code would
// leave the caller's log without the cause.
template <typename Run>
std::thread StartDispatcher(Run run) {
    const std::string what =
        "Cannot start the connection's dispatcher thread: " + std::string(kNoThreadCreated);
    try {
        return std::thread(std::move(run));
    } catch (const std::system_error& e) {
        // Keeps the original error code but replaces the message with one that names the
        // dispatcher.
        throw std::system_error(e.code(), what);
    } catch (const std::bad_alloc&) {
        throw std::system_error(std::make_error_code(std::errc::not_enough_memory), what);
    }
}

}  // namespace

IoTDevice::Impl::Impl(const IotInfo& info)
    : thing_(info.GetThingName()),
      credentialEndpoint_(info.GetCredentialEndpoint()),
      credentialPath_(info.GetCredentialPath()),
      dispatcher_(StartDispatcher([this] { RunDispatcher(); })) {
    static std::once_flag once;
    // The call_once flag is static, so the library is initialised once per process however many
    // devices are made.
    std::call_once(once, [] { mosquitto_lib_init(); });
    SplitHostPort(info.GetEndpoint(), kDefaultMqttPort, mqttHost_, mqttPort_);
    dataBase_ = HttpsBase();
    LoadMaterial(info);
}

IoTDevice::Impl::~Impl() {
    // Whoever destroys the device may be half gone already: none of its callbacks runs any more.
    {
        // Callbacks are cleared first so that no work still running or queued can call back into
        // the owner.
        std::lock_guard lock(mutex_);
        onSuccess_ = nullptr;
        onResume_ = nullptr;
        onDisconnect_ = nullptr;
        onInterrupt_ = nullptr;
    }
    {
        std::lock_guard lock(subscribersMutex_);
        subscribers_.clear();
    }
    {
        std::lock_guard lock(dispatchMutex_);
        // Queued work is dropped before waiting, so the wait covers only the item already running.
        queue_.clear();
    }
    WaitDispatcherIdle();
    Teardown();
    {
        std::lock_guard lock(dispatchMutex_);
        dispatcherStop_ = true;
        // Once stopped, Post refuses new work, and this clears anything posted during Teardown.
        queue_.clear();
    }
    dispatchCv_.notify_all();
    // When the last reference dies inside a dispatched item, join on the own thread would throw
    // std::system_error, so the thread is detached instead.
    if (dispatcher_.get_id() == std::this_thread::get_id()) {
        dispatcher_.detach();
    } else {
        dispatcher_.join();
    }
    Wipe(keyPem_);
}

void IoTDevice::Impl::Post(std::function<void()> work) {
    {
        std::lock_guard lock(dispatchMutex_);
        // After stop, work is silently discarded.
        if (dispatcherStop_) return;
        queue_.push_back(std::move(work));
    }
    // notify_all, not notify_one, because idle waiters share this condition variable with the
    // dispatcher.
    dispatchCv_.notify_all();
}

void IoTDevice::Impl::RunDispatcher() {
    std::unique_lock lock(dispatchMutex_);
    while (true) {
        dispatchCv_.wait(lock, [this] { return dispatcherStop_ || !queue_.empty(); });
        // Stop is checked before the queue, so leftover items never run.
        if (dispatcherStop_) return;
        auto work = std::move(queue_.front());
        queue_.pop_front();
        dispatching_ = true;
        // The lock is released while work runs so that Post and waiters are not blocked by a long
        // item.
        lock.unlock();
        work();
        lock.lock();
        dispatching_ = false;
        delivering_ = {};
        dispatchCv_.notify_all();
    }
}

void IoTDevice::Impl::WaitDispatcherIdle() {
    // On the dispatcher thread the running item is the caller itself, so waiting would never end.
    if (std::this_thread::get_id() == dispatcher_.get_id()) return;
    std::unique_lock lock(dispatchMutex_);
    dispatchCv_.wait(lock, [this] { return dispatcherStop_ || (queue_.empty() && !dispatching_); });
}

// The device.

IoTDevice::IoTDevice() = default;

IoTDevice::IoTDevice(const IotInfo* info, http::IHttpClient* httpClient)
    : impl_(std::make_unique<Impl>(info != nullptr ? *info : IotInfo("", "", "", "", "", "", "", "", "", "", "", ""))) {}

IoTDevice::~IoTDevice() = default;

namespace {
IoTResult NoDevice(const char* origin) {
    return Failure(MakeConnectionError(ConnectionFamily::AwsConnectionConfigBuilderErrors, 1, kAwsFileValidationFailure,
                                       "The device has no connection data", origin));
}
}  // namespace

IoTResult IoTDevice::Connect(ConnectionSuccessCallback onSuccess, ConnectionResumeCallback onResume,
                             DisconnectCallback onDisconnect, InterruptCallback onInterrupt, void* context) {
    if (!impl_) return NoDevice("IoTDevice::Connect");
    return impl_->Connect(onSuccess, onResume, onDisconnect, onInterrupt, context);
}
// Without an implementation, Disconnect returns a default IoTResult rather than an error.
IoTResult IoTDevice::Disconnect() { return impl_ ? impl_->Disconnect() : IoTResult(); }
IoTResult IoTDevice::Pub(const std::string& topic, const std::string& message) {
    return impl_ ? impl_->Pub(topic, message) : NoDevice("IoTDevice::Pub");
}
IoTResult IoTDevice::PublishByHttp(const std::string& topic, const std::string& message) {
    return impl_ ? impl_->PublishByHttp(topic, message) : NoDevice("IoTDevice::PublishByHttp");
}
IoTResult IoTDevice::Sub(const std::string& topic, const std::string& subscriberName, PayloadCallback callback,
                         void* context) {
    return impl_ ? impl_->Sub(topic, subscriberName, callback, context) : NoDevice("IoTDevice::Sub");
}
IoTResult IoTDevice::Unsubscribe(const std::string& topic, const std::string& subscriberName) {
    return impl_ ? impl_->Unsubscribe(topic, subscriberName) : NoDevice("IoTDevice::Unsubscribe");
}
IoTResult IoTDevice::GetShadow(const std::string& shadowName) {
    return impl_ ? impl_->GetShadow(shadowName) : NoDevice("IoTDevice::GetShadow");
}
IoTResult IoTDevice::UpdateShadow(const std::string& shadowName, const std::string& document) {
    return impl_ ? impl_->UpdateShadow(shadowName, document) : NoDevice("IoTDevice::UpdateShadow");
}
IoTResult IoTDevice::DeleteShadow(const std::string& shadowName) {
    return impl_ ? impl_->DeleteShadow(shadowName) : NoDevice("IoTDevice::DeleteShadow");
}
std::shared_ptr<IoTCredential> IoTDevice::GetCredentials() { return impl_ ? impl_->GetCredentials() : nullptr; }

void IoTDevice::SetOperationTimeout(std::chrono::milliseconds timeout) {
    // Clamped to at least 1 ms, so 0 becomes 1.
    if (impl_) impl_->timeoutMs = std::max<int64_t>(1, timeout.count());
}

void IoTDevice::SetReconnectDelay(std::chrono::seconds min, std::chrono::seconds max) {
    if (!impl_) return;
    impl_->reconnectMin = static_cast<int>(std::max<int64_t>(1, min.count()));
    // min is at least 1 s and max at least min. For example, (0, 0) gives 1 and 1, and (5, 2)
    // gives 5 and 5.
    impl_->reconnectMax = static_cast<int>(std::max<int64_t>(impl_->reconnectMin.load(), max.count()));
}

}  // namespace zelko::shared::iot
