/*
 * Opens and closes the MQTT connection to the broker over TLS, and turns the library's answers
 * into the device's states and errors. Connect builds the client and registers trampolines that
 * forward each mosquitto callback to this Impl. It then sets state_ to Connecting and blocks on
 * cv_ until OnConnect, OnDisconnect or OnLog records an answer, the timeout passes or the run's
 * stop fires. Those callbacks run on mosquitto's thread, change state_ under mutex_ and hand the
 * caller's callbacks to Post instead of calling them. Teardown serves both a failed Connect and
 * Disconnect: it stops the network thread, drains the dispatcher, and only then clears the
 * callbacks and destroys the client.
 */
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "outside/iot/iot_device_impl.h"

namespace zelko::shared::iot {

using device::Failure;
using device::kKeepAliveSeconds;
using device::MqttError;
using device::StoppedError;

// Returns an empty error for MOSQ_ERR_SUCCESS. Otherwise it picks the AWS name from the result: a
// DNS failure; a TLS failure when the library gave an errno together with a TLS log line or
// EPROTO; a socket error named after errno; a TLS error; or a generic closed socket carrying
// mosquitto's own text.
error::Error IoTDevice::Impl::ConnectFailure(int rc, int connectErrno, const char* origin) {
    error::Error error;
    if (rc == MOSQ_ERR_EAI) {
        error = MqttError(kAwsDnsQueryFailed, "Cannot resolve " + mqttHost_, origin, rc);
    } else if (rc == MOSQ_ERR_ERRNO && (HasTlsLog() || connectErrno == EPROTO)) {
        // The library reports a failed handshake as EPROTO, with or without OpenSSL's words.
        std::lock_guard lock(mutex_);
        error = MqttError(kAwsTlsNegotiationFailure,
                          "TLS handshake failed (" +
                              (lastTlsLog_.empty() ? std::string("protocol error") : lastTlsLog_) + ")",
                          origin, rc);
    } else if (rc == MOSQ_ERR_ERRNO) {
        const int code = connectErrno;
        // Any errno not matched below, such as ECONNRESET, keeps the closed-socket name; the
        // checks test distinct codes, so at most one of them applies.
        std::string_view name = kAwsSocketClosed;
        if (code == ECONNREFUSED) name = kAwsSocketConnectionRefused;
        if (code == ETIMEDOUT || code == EAGAIN) name = kAwsSocketTimeout;
        if (code == ENETUNREACH || code == ENETDOWN) name = kAwsSocketNetworkDown;
        if (code == EHOSTUNREACH) name = "AWS_IO_SOCKET_NO_ROUTE_TO_HOST";
        // For a refused connection the detail reads "Cannot connect to <host>:<port> (...)" with
        // strerror's text, and the code carried is errno rather than rc.
        error = MqttError(name,
                          "Cannot connect to " + mqttHost_ + ":" + std::to_string(mqttPort_) + " (" +
                              std::strerror(code) + ")",
                          origin, code);
    } else if (rc == MOSQ_ERR_TLS) {
        std::lock_guard lock(mutex_);
        error = MqttError(kAwsTlsNegotiationFailure,
                          "TLS handshake failed" + (lastTlsLog_.empty() ? "" : " (" + lastTlsLog_ + ")"),
                          origin, rc);
    } else if (rc != MOSQ_ERR_SUCCESS) {
        error =
            MqttError(kAwsSocketClosed, std::string("Cannot connect: ") + mosquitto_strerror(rc), origin, rc);
    }
    return error;
}

IoTResult IoTDevice::Impl::Connect(ConnectionSuccessCallback onSuccess, ConnectionResumeCallback onResume,
                                   DisconnectCallback onDisconnect, InterruptCallback onInterrupt, void* context) {
    const char* origin = "IoTDevice::Connect";
    // connectMutex_ is held for the whole call, so a Disconnect or a second Connect waits until
    // this one has either succeeded or torn its client down.
    std::lock_guard connectLock(connectMutex_);
    if (materialError_) return Failure(materialError_);
    if (foundation::RunStopping()) return Failure(StoppedError(origin));
    {
        std::lock_guard lock(mutex_);
        // A live or reconnecting connection is kept and reported as success; the new callbacks are
        // not installed in that case.
        if (state_ == State::Connected || state_ == State::Interrupted) return {};
    }
    std::string failure;
    // On failure MakeTlsContext writes the reason into failure, which becomes the error's detail.
    SSL_CTX* tls = MakeTlsContext(failure);
    if (tls == nullptr) {
        return Failure(MqttError(kAwsTlsContextError, failure, origin, 1,
                                 ConnectionFamily::AwsConnectionConfigBuilderErrors));
    }
    // A clean session is requested, and this Impl is the user data that each trampoline below
    // casts back.
    mosquitto* client = mosquitto_new(thing_.c_str(), true, this);
    if (client == nullptr) {
        SSL_CTX_free(tls);
        return Failure(MqttError(kAwsSocketClosed, std::string("mosquitto_new: ") + std::strerror(errno), origin, 1));
    }
    mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    // With this option off, the library uses the supplied context as it is rather than applying
    // its own TLS defaults to it.
    mosquitto_int_option(client, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
    // Each publish waits for its acknowledgement: Nagle's delay would add to every one.
    mosquitto_int_option(client, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_void_option(client, MOSQ_OPT_SSL_CTX, tls);
    SSL_CTX_free(tls);  // mosquitto holds its own reference
    // Automatic reconnects wait between reconnectMin and reconnectMax seconds, the delay growing
    // between the two bounds because of the true flag.
    mosquitto_reconnect_delay_set(client, static_cast<unsigned>(reconnectMin.load()),
                                  static_cast<unsigned>(reconnectMax.load()), true);
    // The trampolines are captureless lambdas, so they convert to the C function pointers the
    // library expects; self is the this passed to mosquitto_new.
    mosquitto_connect_with_flags_callback_set(client, [](mosquitto*, void* self, int rc, int flags) {
        static_cast<Impl*>(self)->OnConnect(rc, flags);
    });
    mosquitto_disconnect_callback_set(client, [](mosquitto*, void* self, int rc) { static_cast<Impl*>(self)->OnDisconnect(rc); });
    // Publish and unsubscribe acknowledgements both only mark their mid, so they share OnAck.
    mosquitto_publish_callback_set(client, [](mosquitto*, void* self, int mid) { static_cast<Impl*>(self)->OnAck(mid); });
    mosquitto_unsubscribe_callback_set(client, [](mosquitto*, void* self, int mid) { static_cast<Impl*>(self)->OnAck(mid); });
    mosquitto_subscribe_callback_set(client, [](mosquitto*, void* self, int mid, int count, const int* granted) {
        static_cast<Impl*>(self)->OnSubscribe(mid, count, granted);
    });
    mosquitto_message_callback_set(client, [](mosquitto*, void* self, const mosquitto_message* message) {
        static_cast<Impl*>(self)->OnMessage(message);
    });
    mosquitto_log_callback_set(client, [](mosquitto*, void* self, int level, const char* text) {
        static_cast<Impl*>(self)->OnLog(level, text);
    });
    {
        // The fields are reset before mosquitto_connect, so callbacks arriving from the network
        // thread already find Connecting, and no answer left from an earlier attempt is read as
        // this one's.
        std::lock_guard lock(mutex_);
        client_ = client;
        state_ = State::Connecting;
        connackRc_ = -1;
        connectFailed_ = false;
        disconnectRc_ = 0;
        lastTlsLog_.clear();
        onSuccess_ = onSuccess;
        onResume_ = onResume;
        onDisconnect_ = onDisconnect;
        onInterrupt_ = onInterrupt;
        context_ = context;
    }

    // errno is cleared so that ConnectFailure does not read a value left by an earlier call when
    // the library fails without setting it.
    errno = 0;
    const int rc = mosquitto_connect(client, mqttHost_.c_str(), mqttPort_, kKeepAliveSeconds);
    error::Error error = ConnectFailure(rc, errno, origin);
    // The network thread is started only after a successful connect; a failed connect keeps its
    // error and skips the thread.
    if (const int loopRc = error ? MOSQ_ERR_SUCCESS : mosquitto_loop_start(client);
        loopRc != MOSQ_ERR_SUCCESS) {
        // Without its thread nothing reads the broker's answer: failing now says why, where waiting
        // out the timeout would blame the broker.
        error = MqttError(
            kAwsSocketClosed,
            std::string("Cannot start the connection's network thread: ") +
                (loopRc == MOSQ_ERR_ERRNO ? std::string(kNoThreadCreated) : mosquitto_strerror(loopRc)),
            origin, loopRc);
    } else if (!error) {
        const std::shared_ptr<foundation::StopToken> stop = foundation::RunStop();
        // A broker that takes the connection and never answers must not hold the run's stop.
        const foundation::StopCallback wake(stop, [this] {
            { std::lock_guard lock(mutex_); }
            // Taking and releasing mutex_ before notifying means the waiter is either still before
            // its predicate check, and will see Cancelled, or already asleep and gets the notify,
            // so the wake-up is not lost.
            cv_.notify_all();
        });
        std::unique_lock lock(mutex_);
        // Wakes on a CONNACK (connackRc_ set by OnConnect), on a failure flagged by OnDisconnect
        // or OnLog, or on the stop; with timeoutMs at 10000 it gives up after ten seconds.
        const bool answered = cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs.load()), [&] {
            return connackRc_ >= 0 || connectFailed_ || stop->Cancelled();
        });
        // Only here does Connect return with the client kept running and the callbacks installed;
        // every other path below reaches Teardown.
        if (answered && connackRc_ == 0) return {};
        // A stop counts only when no answer arrived; an answer that came together with the stop is
        // reported as that answer.
        if (stop->Cancelled() && connackRc_ < 0 && !connectFailed_) {
            error = StoppedError(origin);
        } else if (!answered) {
            error = MqttError(kAwsSocketTimeout, "No answer from the broker at " + mqttHost_ + ":" + std::to_string(mqttPort_), origin, 27);
        } else if (connackRc_ > 0) {
            // A positive CONNACK code is the broker's refusal, described by
            // mosquitto_connack_string.
            error = MqttError("AWS_ERROR_MQTT_UNEXPECTED_HANGUP",
                              std::string("The broker refused the connection: ") + mosquitto_connack_string(connackRc_),
                              origin, connackRc_, ConnectionFamily::MqttConnectionErrors);
        } else {
            // Closed after the handshake and before the broker's answer: with TLS 1.3 that is how
            // a refused client certificate shows when the alert itself is lost.
            error = MqttError(kAwsTlsAlertReceived,
                              "TLS: the broker ended the connection before accepting it (" +
                                  (lastTlsLog_.empty() ? std::string(mosquitto_strerror(disconnectRc_)) : lastTlsLog_) +
                                  ")",
                              origin, disconnectRc_);
        }
    }
    // Reached on every failure, including one before the thread started, so the client is
    // destroyed and the callbacks just stored are dropped.
    Teardown();
    return Failure(error);
}

IoTResult IoTDevice::Impl::Disconnect() {
    // Disconnect always reports success, also when nothing is connected, since Teardown returns
    // early without a client.
    std::lock_guard connectLock(connectMutex_);
    Teardown();
    return {};
}

// Ends the connection, lets the disconnect callback run, and forgets the caller's callbacks.
void IoTDevice::Impl::Teardown() {
    mosquitto* client;
    bool wasUp;
    {
        std::lock_guard lock(mutex_);
        client = client_;
        // Only a connection that reached Connected or Interrupted gets the caller's disconnect
        // callback below.
        wasUp = state_ == State::Connected || state_ == State::Interrupted;
        if (client == nullptr) return;
        // Closing makes OnConnect and OnDisconnect ignore whatever the network thread still
        // reports while the client is shut down.
        state_ = State::Closing;
    }
    mosquitto_disconnect(client);
    // A connection that never came up (a handshake that hangs) cannot carry the disconnect: cut it,
    // so the loop sees the failure at once instead of at the keep-alive.
    if (!wasUp) {
        const int fd = mosquitto_socket(client);
        if (fd >= 0) shutdown(fd, SHUT_RDWR);
    }
    // Without force the loop ends by itself once the disconnect went out (or at once when there is
    // no connection), so no callback is cut off half way.
    mosquitto_loop_stop(client, false);
    {
        std::lock_guard lock(mutex_);
        if (wasUp && onDisconnect_ != nullptr) {
            DisconnectCallback callback = onDisconnect_;
            void* context = context_;
            Post([callback, context] { callback(context); });
        }
    }
    // Waiting for the dispatcher to go idle lets the disconnect callback, and any callback posted
    // earlier, finish before the callbacks and context are cleared.
    WaitDispatcherIdle();
    {
        std::lock_guard lock(mutex_);
        onSuccess_ = nullptr;
        onResume_ = nullptr;
        onDisconnect_ = nullptr;
        onInterrupt_ = nullptr;
        context_ = nullptr;
        client_ = nullptr;
        state_ = State::Idle;
    }
    // client_ was cleared under mutex_ first, so a later Pub, Sub or Unsubscribe sees Idle instead
    // of this pointer.
    mosquitto_destroy(client);
    {
        // Pending acknowledgements and abandoned mids belong to the destroyed client; the entries
        // are cleared, and the notify wakes any WaitAck still waiting so it rechecks its
        // condition.
        std::lock_guard lock(ackMutex_);
        acked_.clear();
        abandoned_.clear();
    }
    ackCv_.notify_all();
}

void IoTDevice::Impl::OnConnect(int rc, int flags) {
    // Bit 0 of the CONNACK flags is MQTT's session-present flag, which is passed on to the success
    // and resume callbacks.
    const bool sessionPresent = (flags & 1) != 0;
    std::unique_lock lock(mutex_);
    // The first CONNACK of a Connect call, refused or not, is recorded for the waiting Connect.
    if (state_ == State::Connecting) {
        connackRc_ = rc;
        // Connected from here on, so a loss before Connect returns is an interruption, not a failure.
        if (rc == 0) state_ = State::Connected;
        cv_.notify_all();
        if (rc == 0 && onSuccess_ != nullptr) {
            auto callback = onSuccess_;
            void* context = context_;
            // The callback is posted while mutex_ is held, so it is queued before any interrupt
            // that OnDisconnect could post next.
            Post([callback, sessionPresent, context] { callback(sessionPresent, context); });
        }
        return;
    }
    // A later CONNACK counts only as the library's automatic reconnect after an interruption; a
    // refused reconnect leaves the state Interrupted.
    if (state_ != State::Interrupted || rc != 0) return;
    state_ = State::Connected;
    auto callback = onResume_;
    void* context = context_;
    lock.unlock();
    // A clean session forgets the subscriptions: make them again.
    {
        std::lock_guard subscribers(subscribersMutex_);
        for (const auto& [topic, names] : subscribers_) {
            // Each topic filter that still has a subscriber is subscribed again at QoS 1 with no
            // mid, so no WaitAck waits on it.
            if (!names.empty()) mosquitto_subscribe(client_, nullptr, topic.c_str(), 1);
        }
    }
    if (callback != nullptr) Post([callback, sessionPresent, context] { callback(sessionPresent, context); });
}

void IoTDevice::Impl::OnDisconnect(int rc) {
    std::lock_guard lock(mutex_);
    // During Connect any disconnect is the attempt's failure, whatever rc is; it wakes the waiting
    // Connect, and disconnectRc_ feeds the error message.
    if (state_ == State::Connecting) {
        connectFailed_ = true;
        disconnectRc_ = rc;
        cv_.notify_all();
        return;
    }
    // rc 0 is a disconnect the client asked for. Only an unexpected loss moves Connected to
    // Interrupted, where the library's reconnect may bring it back through OnConnect.
    if (state_ == State::Connected && rc != 0) {
        state_ = State::Interrupted;
        if (onInterrupt_ != nullptr) {
            auto callback = onInterrupt_;
            void* context = context_;
            Post([callback, context] { callback(context); });
        }
    }
}

void IoTDevice::Impl::OnLog(int level, const char* text) {
    // Only error and warning lines count, and only those mentioning SSL, TLS, OpenSSL or a
    // certificate, so unrelated messages never fail a connect.
    if (text == nullptr || (level & (MOSQ_LOG_ERR | MOSQ_LOG_WARNING)) == 0) return;
    if (std::strstr(text, "SSL") == nullptr && std::strstr(text, "TLS") == nullptr &&
        std::strstr(text, "OpenSSL") == nullptr && std::strstr(text, "certificate") == nullptr)
        return;
    std::lock_guard lock(mutex_);
    // Lines are joined with "; " only while Connecting. The size test stops appending once about
    // 1000 characters are held, so the last line added may take it past that.
    if (state_ == State::Connecting && lastTlsLog_.size() < 1000) {
        if (!lastTlsLog_.empty()) lastTlsLog_ += "; ";
        lastTlsLog_ += text;
        // The library goes on retrying a failed handshake without a disconnect: this is the failure.
        connectFailed_ = true;
        cv_.notify_all();
    }
}

}  // namespace zelko::shared::iot
