/*
 * Publishes, subscribes and unsubscribes over the MQTT client, and routes incoming messages to
 * subscribers. Pub, Sub and Unsubscribe send a packet, and WaitAck then blocks on ackCv_. It waits
 * until the acknowledgement callbacks on mosquitto's thread record that packet's mid in acked_,
 * the timeout passes or the run stops. subscribers_ maps each topic filter to named subscribers:
 * only the first name on a filter subscribes at the broker, and only the last one leaving
 * unsubscribes. Each matching delivery is posted to the dispatcher, and Unsubscribe watches it
 * through delivering_.
 */
#include <algorithm>

#include "outside/iot/iot_device_impl.h"

namespace zelko::shared::iot {

using device::Failure;
using device::MqttError;
using device::StoppedError;

// A mid whose waiter already gave up is dropped here, so acked_ keeps no entry that nobody will
// erase; any other mid is marked as not refused.
void IoTDevice::Impl::OnAck(int mid) {
    std::lock_guard lock(ackMutex_);
    if (abandoned_.erase(mid) > 0) return;
    acked_[mid] = false;
    ackCv_.notify_all();
}

void IoTDevice::Impl::OnSubscribe(int mid, int count, const int* granted) {
    std::lock_guard lock(ackMutex_);
    if (abandoned_.erase(mid) > 0) return;
    // The subscription counts as refused when no grant came back or the first granted QoS is above
    // 2, which MQTT uses for a failed subscription; only the first is checked because Sub sends
    // one filter per packet.
    acked_[mid] = count < 1 || granted == nullptr || granted[0] > 2;
    ackCv_.notify_all();
}

void IoTDevice::Impl::OnMessage(const mosquitto_message* message) {
    if (message == nullptr || message->topic == nullptr) return;
    const std::string topic = message->topic;
    // A null payload gives an empty string, whatever payloadlen says.
    const std::string payload(static_cast<const char*>(message->payload),
                              message->payload != nullptr ? static_cast<size_t>(message->payloadlen) : 0);
    std::lock_guard lock(subscribersMutex_);
    // A message matching several filters, such as "a/#" and "a/+", is delivered once per filter
    // and per subscriber name.
    for (const auto& [filter, names] : subscribers_) {
        bool matches = false;
        if (mosquitto_topic_matches_sub(filter.c_str(), topic.c_str(), &matches) != MOSQ_ERR_SUCCESS || !matches)
            continue;
        for (const auto& entry : names) {
            const std::pair<std::string, std::string> key{filter, entry.first};
            // The job captures the filter and name rather than the callback, and looks them up
            // again when it runs, so a subscriber removed in the meantime gets nothing.
            Post([this, key, topic, payload] {
                Subscriber target{nullptr, nullptr};
                {
                    std::lock_guard subscribers(subscribersMutex_);
                    auto byTopic = subscribers_.find(key.first);
                    if (byTopic == subscribers_.end()) return;
                    auto byName = byTopic->second.find(key.second);
                    if (byName == byTopic->second.end()) return;
                    target = byName->second;
                    // delivering_ is set under dispatchMutex_ while subscribersMutex_ is still
                    // held, so Unsubscribe sees the key before the callback starts.
                    std::lock_guard dispatch(dispatchMutex_);
                    delivering_ = key;
                }
                // The callback runs without any lock held.
                target.first(Payload(topic, payload), target.second);
            });
        }
    }
}

bool IoTDevice::Impl::WaitAck(int mid, bool& refused) {
    const std::shared_ptr<foundation::StopToken> stop = foundation::RunStop();
    // The stop callback locks and releases ackMutex_ before notifying, so a wait about to test
    // stop->Cancelled cannot miss the wake-up.
    const foundation::StopCallback wake(stop, [this] {
        { std::lock_guard lock(ackMutex_); }
        ackCv_.notify_all();
    });
    std::unique_lock lock(ackMutex_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs.load());
    // done is true only when the mid arrived; a stop alone ends the first wait with done false.
    bool done = ackCv_.wait_until(lock, deadline, [&] { return acked_.count(mid) > 0 || stop->Cancelled(); }) &&
                acked_.count(mid) > 0;
    if (!done && stop->Cancelled()) {
        // The broker may have the message: its acknowledgement is awaited a moment longer.
        const auto grace = std::chrono::steady_clock::now() + std::chrono::nanoseconds(foundation::kAnswerGraceNanos);
        // The grace never runs past the original deadline: when less time is left than the grace,
        // the wait ends at the deadline.
        done = ackCv_.wait_until(lock, std::min(deadline, grace), [&] { return acked_.count(mid) > 0; });
    }
    if (!done) {
        // The mid goes into abandoned_ so that a late acknowledgement is dropped by OnAck or
        // OnSubscribe instead of lingering in acked_.
        abandoned_.insert(mid);
        return false;
    }
    refused = acked_[mid];
    acked_.erase(mid);
    return true;
}

IoTResult IoTDevice::Impl::Pub(const std::string& topic, const std::string& message) {
    const char* origin = "IoTDevice::Pub";
    mosquitto* client;
    {
        std::lock_guard lock(mutex_);
        // Only a Connected client publishes; Connecting, Interrupted, Closing and Idle all answer
        // "Not connected".
        if (state_ != State::Connected) return Failure(MqttError(kAwsSocketNotConnected, "Not connected", origin, MOSQ_ERR_NO_CONN));
        client = client_;
    }
    if (foundation::RunStopping()) return Failure(StoppedError(origin));
    int mid = 0;
    // QoS 1 and not retained; mosquitto fills in mid, which WaitAck then waits for. refused is
    // never true for a publish, because OnAck stores false.
    const int rc = mosquitto_publish(client, &mid, topic.c_str(), static_cast<int>(message.size()), message.data(), 1,
                                     false);
    if (rc == MOSQ_ERR_NO_CONN) return Failure(MqttError(kAwsSocketNotConnected, "Not connected", origin, rc));
    if (rc != MOSQ_ERR_SUCCESS) return Failure(MqttError(kAwsSocketClosed, std::string("Publish failed: ") + mosquitto_strerror(rc), origin, rc));
    bool refused = false;
    if (!WaitAck(mid, refused)) {
        // A timeout during the run's stop is reported as a stop rather than as silence from the
        // broker.
        if (foundation::RunStopping()) return Failure(StoppedError(origin));
        return Failure(MqttError(kAwsSocketTimeout, "No acknowledgement for the publish on " + topic, origin, 27));
    }
    return {};
}

IoTResult IoTDevice::Impl::Sub(const std::string& topic, const std::string& name, PayloadCallback callback,
                               void* context) {
    const char* origin = "IoTDevice::Sub";
    // The filter must be non-empty and valid by mosquitto's rules, where '+' and '#' are allowed,
    // and a callback is required.
    if (callback == nullptr || topic.empty() || mosquitto_sub_topic_check(topic.c_str()) != MOSQ_ERR_SUCCESS)
        return Failure(MqttError("AWS_ERROR_MQTT_INVALID_TOPIC", "Invalid subscription to '" + topic + "'", origin, MOSQ_ERR_INVAL));
    mosquitto* client;
    {
        std::lock_guard lock(mutex_);
        if (state_ != State::Connected) return Failure(MqttError(kAwsSocketNotConnected, "Not connected", origin, MOSQ_ERR_NO_CONN));
        client = client_;
    }
    bool first;
    {
        std::lock_guard lock(subscribersMutex_);
        // The subscriber is stored before the broker is asked, replacing any entry with the same
        // name on this filter. A later name on a filter that is already subscribed returns success
        // without sending a packet.
        auto& names = subscribers_[topic];
        first = names.empty();
        names[name] = {callback, context};
    }
    if (!first) return {};
    int mid = 0;
    const bool stopping = foundation::RunStopping();
    // Once the run is stopping nothing is sent; the error below is the stop, and the registration
    // is undone.
    const int rc = stopping ? MOSQ_ERR_CONN_LOST : mosquitto_subscribe(client, &mid, topic.c_str(), 1);
    bool refused = false;
    error::Error error;
    if (stopping) {
        error = StoppedError(origin);
    } else if (rc != MOSQ_ERR_SUCCESS) {
        error = MqttError(rc == MOSQ_ERR_NO_CONN ? kAwsSocketNotConnected : kAwsSocketClosed,
                          std::string("Subscribe failed: ") + mosquitto_strerror(rc), origin, rc);
    } else if (!WaitAck(mid, refused)) {
        error = foundation::RunStopping()
                    ? StoppedError(origin)
                    : MqttError(kAwsSocketTimeout, "No acknowledgement for the subscription to " + topic, origin, 27);
    } else if (refused) {
        error = MqttError("AWS_ERROR_MQTT_UNEXPECTED_HANGUP", "The broker refused the subscription to " + topic, origin, 128,
                          ConnectionFamily::MqttConnectionErrors);
    }
    // Any failure removes only this name, plus the filter when it is left empty, so a retried Sub
    // is again the first and subscribes.
    if (error) {
        std::lock_guard lock(subscribersMutex_);
        auto it = subscribers_.find(topic);
        if (it != subscribers_.end()) {
            it->second.erase(name);
            if (it->second.empty()) subscribers_.erase(it);
        }
        return Failure(error);
    }
    return {};
}

IoTResult IoTDevice::Impl::Unsubscribe(const std::string& topic, const std::string& name) {
    const char* origin = "IoTDevice::Unsubscribe";
    bool last = false;
    {
        std::lock_guard lock(subscribersMutex_);
        auto it = subscribers_.find(topic);
        // An unknown filter or name is not an error; nothing is sent.
        if (it == subscribers_.end() || it->second.erase(name) == 0) return {};
        if (it->second.empty()) {
            subscribers_.erase(it);
            last = true;
        }
    }
    // A delivery to that subscriber in flight ends before this returns.
    if (std::this_thread::get_id() != dispatcher_.get_id()) {
        std::unique_lock lock(dispatchMutex_);
        const std::pair<std::string, std::string> key{topic, name};
        // Waits until the dispatcher is delivering to some other key or is stopping.
        dispatchCv_.wait(lock, [&] { return dispatcherStop_ || delivering_ != key; });
    }
    if (!last) return {};
    mosquitto* client;
    {
        std::lock_guard lock(mutex_);
        // When not connected, the local removal is all that happens: the broker is not contacted,
        // and a later reconnect no longer subscribes to the filter again.
        if (state_ != State::Connected) return {};
        client = client_;
    }
    int mid = 0;
    const int rc = mosquitto_unsubscribe(client, &mid, topic.c_str());
    bool refused = false;
    if (rc != MOSQ_ERR_SUCCESS)
        return Failure(MqttError(kAwsSocketClosed, std::string("Unsubscribe failed: ") + mosquitto_strerror(rc), origin, rc));
    // The refused flag is not checked here, since OnAck never sets it.
    if (!WaitAck(mid, refused))
        return Failure(MqttError(kAwsSocketTimeout, "No acknowledgement for leaving " + topic, origin, 27));
    return {};
}

}  // namespace zelko::shared::iot
