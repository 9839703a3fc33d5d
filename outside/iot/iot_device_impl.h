#pragma once

// What the files of the IoT device share. Where each part lives:
//   iot_device.cpp             the device, the connection's life and the dispatcher of callbacks
//   iot_device_tls.cpp         the device's certificate, key and root CA, and the TLS context of a connection
//   iot_device_connection.cpp  connecting to the broker, its answers and the teardown
//   iot_device_messages.cpp    publishing, subscribing and handing messages to subscribers
//   iot_device_https.cpp       the HTTPS side: shadows, publishing by HTTP and temporary credentials

#include <mosquitto.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "outside/http/http_client.h"
#include "outside/iot/iot_device.h"
#include "outside/iot/iot_errors.h"

namespace zelko::shared::iot {

namespace device {

constexpr int kKeepAliveSeconds = 30;
constexpr int kDefaultMqttPort = 8883;
constexpr int kDefaultDataPort = 8443;

void Wipe(std::string& text);
// "host", "host:port" or "[v6]:port".
void SplitHostPort(const std::string& text, int defaultPort, std::string& host, int& port);
IoTResult Failure(error::Error error, int32_t httpCode = 0);
error::Error MqttError(std::string_view awsName, const std::string& detail, const char* origin,
                       int64_t code = 0, ConnectionFamily family = ConnectionFamily::MqttClientAwsErrors);
// What a call that the run's stop ended (or that came after it) answers: never a failure of the cloud.
error::Error StoppedError(const char* origin);

}  // namespace device

class IoTDevice::Impl {
  public:
    Impl(const IotInfo& info);
    ~Impl();

    IoTResult Connect(ConnectionSuccessCallback onSuccess, ConnectionResumeCallback onResume,
                      DisconnectCallback onDisconnect, InterruptCallback onInterrupt, void* context);
    IoTResult Disconnect();
    IoTResult Pub(const std::string& topic, const std::string& message);
    IoTResult Sub(const std::string& topic, const std::string& name, PayloadCallback callback, void* context);
    IoTResult Unsubscribe(const std::string& topic, const std::string& name);
    IoTResult Https(http::HttpMethod method, const std::string& url, const std::string& body, const char* origin,
                    bool keepContent);
    IoTResult GetShadow(const std::string& name);
    IoTResult UpdateShadow(const std::string& name, const std::string& document);
    IoTResult DeleteShadow(const std::string& name);
    IoTResult PublishByHttp(const std::string& topic, const std::string& message);
    std::shared_ptr<IoTCredential> GetCredentials();

    std::atomic<int64_t> timeoutMs{10000};
    std::atomic<int> reconnectMin{1};
    std::atomic<int> reconnectMax{32};

    // mosquitto's thread.
    void OnConnect(int rc, int flags);
    void OnDisconnect(int rc);
    void OnAck(int mid);
    void OnSubscribe(int mid, int count, const int* granted);
    void OnMessage(const mosquitto_message* message);
    void OnLog(int level, const char* text);

  private:
    enum class State { Idle, Connecting, Connected, Interrupted, Closing };
    using Subscriber = std::pair<PayloadCallback, void*>;

    void LoadMaterial(const IotInfo& info);
    SSL_CTX* MakeTlsContext(std::string& failure);
    std::string HttpsBase() const;
    void Post(std::function<void()> work);
    void RunDispatcher();
    void WaitDispatcherIdle();
    // Waits for the acknowledgement of mid (publish, subscribe, unsubscribe); false on time-out.
    bool WaitAck(int mid, bool& refused);
    void Teardown();
    // The failure of mosquitto_connect's result (`connectErrno`, errno right after it); none for success.
    error::Error ConnectFailure(int rc, int connectErrno, const char* origin);
    bool HasTlsLog() {
        std::lock_guard lock(mutex_);
        return !lastTlsLog_.empty();
    }

    std::string thing_;
    std::string mqttHost_;
    int mqttPort_ = device::kDefaultMqttPort;
    std::string credentialEndpoint_;
    std::string credentialPath_;
    std::string dataBase_;
    std::string certificatePem_;
    std::string keyPem_;
    std::string caPem_;
    error::Error materialError_;

    // Connection, guarded by connectMutex_ (one Connect or Disconnect at a time) and mutex_.
    std::mutex connectMutex_;
    std::mutex mutex_;
    std::condition_variable cv_;
    mosquitto* client_ = nullptr;
    State state_ = State::Idle;
    int connackRc_ = -1;
    bool connectFailed_ = false;
    int disconnectRc_ = 0;
    std::string lastTlsLog_;
    ConnectionSuccessCallback onSuccess_ = nullptr;
    ConnectionResumeCallback onResume_ = nullptr;
    DisconnectCallback onDisconnect_ = nullptr;
    InterruptCallback onInterrupt_ = nullptr;
    void* context_ = nullptr;

    // Acknowledgements, guarded by ackMutex_ only (mosquitto calls in with its own locks held).
    std::mutex ackMutex_;
    std::condition_variable ackCv_;
    std::map<int, bool> acked_;  // mid -> refused
    std::set<int> abandoned_;

    // Subscribers by topic filter, guarded by subscribersMutex_.
    std::mutex subscribersMutex_;
    std::map<std::string, std::map<std::string, Subscriber>> subscribers_;

    // The dispatcher: runs every callback of the caller in order, off mosquitto's thread.
    std::mutex dispatchMutex_;
    std::condition_variable dispatchCv_;
    std::deque<std::function<void()>> queue_;
    bool dispatching_ = false;
    bool dispatcherStop_ = false;
    std::pair<std::string, std::string> delivering_;
    std::thread dispatcher_;

    http::HttpClient http_{nullptr, nullptr};
    std::mutex credentialMutex_;
    std::shared_ptr<IoTCredential> credential_;
    int64_t credentialExpiry_ = 0;
};

}  // namespace zelko::shared::iot
