#include "cloud/local_cloud.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <charconv>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "cloud/consent_service.h"
#include "cloud/kept_connections.h"
#include "outside/iot/shadow_document.h"

namespace zelko::cloud {

namespace {

// When the list holds this many, Record drops the oldest tenth (10000) before appending. The list
// therefore never grows past 100000.
constexpr size_t kMaxMessages = 100000;
// The cloud's limit for a message and a shadow document: what the agent publishes switches to S3
// above it. The bytes are taken as they come; only JSON routes read them as JSON.
constexpr size_t kMaxPayloadBytes = 128 * 1024;

// Wall-clock milliseconds since the epoch. These stamp recorded messages, and divided by 1000 they
// give the seconds used in shadow timestamps.
int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void SendJson(httplib::Response& response, int status, const nlohmann::json& body) {
    response.status = status;
    response.set_content(body.dump(), "application/json");
}

// The body repeats the status as "code" beside the message text.
void SendError(httplib::Response& response, int status, const std::string& message) {
    SendJson(response, status, {{"code", status}, {"message", message}});
}

// Returns an empty name for a request without TLS, which is how the admin server's requests
// arrive. SSL_get1_peer_certificate hands back its own reference, which is freed once the common
// name has been read.
std::string PeerName(const httplib::Request& request) {
    if (request.ssl == nullptr) return {};
    X509* certificate = SSL_get1_peer_certificate(request.ssl);
    std::string name = CommonNameOf(certificate);
    X509_free(certificate);
    return name;
}

// The socket of a plain HTTP request, found by its two addresses among the process's descriptors
// (the server library does not hand it to handlers); -1 when none matches.
int PlainSocketOf(const httplib::Request& request) {
    std::error_code error;
    // With the error_code overload, a /proc that cannot be read gives an empty loop and so -1,
    // instead of a throw. Names that are not numbers are skipped by from_chars.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        int fd = -1;
        const std::string name = entry.path().filename().string();
        if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc()) continue;
        sockaddr_storage local{}, peer{};
        socklen_t localSize = sizeof local, peerSize = sizeof peer;
        // Listening sockets have no peer, so getpeername fails for them and they are skipped. Only
        // IPv4 is matched, as every server here binds 127.0.0.1.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0 ||
            local.ss_family != AF_INET || peer.ss_family != AF_INET)
            continue;
        const auto& mine = reinterpret_cast<const sockaddr_in&>(local);
        const auto& theirs = reinterpret_cast<const sockaddr_in&>(peer);
        // Example: a request with local_port 8080 and remote_port 51234 matches the descriptor
        // whose own port is 8080 and whose peer's port is 51234.
        if (ntohs(mine.sin_port) == request.local_port && ntohs(theirs.sin_port) == request.remote_port)
            return fd;
    }
    return -1;
}

// Shuts the request's connection both ways: the server's answer then goes nowhere, and the client
// sees the connection end without one.
void DropConnection(const httplib::Request& request) {
    // shutdown does not close the descriptor, which stays the server's to close. Its later reads
    // and writes just fail.
    const int fd = request.ssl != nullptr ? SSL_get_fd(request.ssl) : PlainSocketOf(request);
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

std::string RandomText(size_t bytes) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string text(bytes, 'A');
    std::vector<unsigned char> random(bytes);
    RAND_bytes(random.data(), static_cast<int>(random.size()));
    // Each random byte picks a letter modulo 62; the size minus one leaves out the string's
    // terminating NUL. Example: byte 200 gives 200 % 62 = 14, which is 'O'.
    for (size_t i = 0; i < bytes; ++i) text[i] = kAlphabet[random[i] % (sizeof kAlphabet - 1)];
    return text;
}

// Formats UTC time as YYYY-MM-DDTHH:MM:SSZ, 20 characters, so 32 bytes is enough. gmtime_r fills
// the local tm instead of shared static storage, since handlers run on several workers.
std::string IsoTime(int64_t secondsFromNow) {
    const std::time_t when = std::time(nullptr) + secondsFromNow;
    std::tm utc{};
    gmtime_r(&when, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// The self pointer is the this given to mosquitto_new. Every callback runs on the client loop's
// thread, inside mosquitto_loop. Only an accepted connection (rc 0) triggers the subscriptions.
void OnConnect(mosquitto*, void* self, int rc, int, const mosquitto_property*) {
    if (rc == 0) static_cast<LocalCloud*>(self)->OnClientConnected();
}

void OnSubscribe(mosquitto*, void* self, int, int, const int*, const mosquitto_property*) {
    static_cast<LocalCloud*>(self)->OnClientSubscribed();
}

void OnDisconnect(mosquitto*, void* self, int, const mosquitto_property*) {
    static_cast<LocalCloud*>(self)->OnClientDisconnected();
}

void OnMessage(mosquitto*, void* self, const mosquitto_message* message, const mosquitto_property*) {
    // A message with no topic is recorded under an empty topic. The payload is copied by its
    // length, so zero bytes inside it are kept.
    static_cast<LocalCloud*>(self)->OnClientMessage(
        message->topic != nullptr ? message->topic : "",
        std::string(static_cast<const char*>(message->payload), static_cast<size_t>(message->payloadlen)));
}

// Standard base64 with '=' padding, three bytes to four digits. Example: "Ma" (0x4D 0x61) forms
// the group 0x4D6100. That gives indices 19, 22 and 4, then a pad, so the output is "TWE=".
std::string Base64(const std::string& bytes) {
    static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t group = static_cast<uint8_t>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) group |= static_cast<uint8_t>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) group |= static_cast<uint8_t>(bytes[i + 2]);
        text += kDigits[(group >> 18) & 63];
        text += kDigits[(group >> 12) & 63];
        text += i + 1 < bytes.size() ? kDigits[(group >> 6) & 63] : '=';
        text += i + 2 < bytes.size() ? kDigits[group & 63] : '=';
    }
    return text;
}

bool IsUtf8(const std::string& bytes) {
    try {
        (void)nlohmann::json(bytes).dump();
        return true;
    } catch (const nlohmann::json::type_error&) {
        return false;
    }
}

// A payload is bytes: one that is not UTF-8 text is listed with its bytes in base64 beside a
// readable form of it.
nlohmann::json MessageJson(const LocalCloud::Message& message) {
    nlohmann::json json = {{"topic", message.topic}, {"via", message.via}, {"thing", message.thing},
                           {"time", message.time}};
    if (IsUtf8(message.payload)) {
        json["payload"] = message.payload;
    } else {
        // The readable form is the dump of a JSON string, so it carries its own quotes and
        // escapes, with replacement characters for the invalid bytes.
        json["payload"] = nlohmann::json(message.payload).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        json["payload_base64"] = Base64(message.payload);
    }
    // A topic that is not UTF-8 is shown as base64 in the same field, with no marker beside it.
    if (!IsUtf8(message.topic)) json["topic"] = Base64(message.topic);
    return json;
}

// A body announced larger than limit is refused before it is read, with the limit in the answer.
bool RefuseLargerBody(const httplib::Request& request, httplib::Response& response, size_t limit) {
    const std::string length = request.get_header_value("Content-Length");
    uint64_t bytes = 0;
    // A missing or non-numeric Content-Length fails to parse and is not refused here; the server's
    // own payload limit handles that body. from_chars stops at the first non-digit. Example: with
    // the 131072-byte limit, "131073" is refused and "131072" passes.
    const auto parsed = std::from_chars(length.data(), length.data() + length.size(), bytes);
    // A length too large even for uint64_t is refused as well, since it is surely over any limit.
    if (parsed.ec == std::errc::result_out_of_range || (parsed.ec == std::errc() && bytes > limit)) {
        SendError(response, 413, TooLargeMessage(limit));
        return true;
    }
    return false;
}

// What the cloud's shadow service adds when a device reads a shadow: the desired members that the
// reported state does not hold (yet), under "state"."delta".
nlohmann::json ShadowDelta(const nlohmann::json& desired, const nlohmann::json& reported) {
    nlohmann::json delta = nlohmann::json::object();
    for (auto it = desired.begin(); it != desired.end(); ++it) {
        const auto found = reported.is_object() ? reported.find(it.key()) : reported.end();
        if (reported.is_object() && found != reported.end()) {
            if (it.value().is_object() && found->is_object()) {
                auto inner = ShadowDelta(it.value(), *found);
                if (!inner.empty()) delta[it.key()] = std::move(inner);
                continue;
            }
            if (*found == it.value()) continue;
        }
        delta[it.key()] = it.value();
    }
    return delta;
}

// Works on a copy, so the stored shadow never gains a delta. An absent "reported" counts as an
// empty object. A "delta" member is added only when something differs.
nlohmann::json WithDelta(nlohmann::json shadow) {
    if (!shadow.is_object() || !shadow.contains("state") || !shadow["state"].is_object()) return shadow;
    auto& state = shadow["state"];
    if (!state.contains("desired") || !state["desired"].is_object()) return shadow;
    auto delta = ShadowDelta(state["desired"], state.value("reported", nlohmann::json::object()));
    if (!delta.empty()) state["delta"] = std::move(delta);
    return shadow;
}

}  // namespace

// /faults refuses any other name. The first five are the names this file's device routes pass to
// ApplyFault.
const std::vector<std::string>& LocalCloud::Endpoints() {
    static const std::vector<std::string> kEndpoints = {"shadow-get", "shadow-update", "shadow-delete", "publish",
                                                        "credentials", "consent-query", "consent-update"};
    return kEndpoints;
}

LocalCloud::LocalCloud(Settings settings) : settings_(std::move(settings)) {}

// Stop checks each member before using it, so destroying a cloud whose Start threw partway still
// stops whatever did start.
LocalCloud::~LocalCloud() { Stop(); }

// Both ports read 0 until Start has created the service or broker.
int LocalCloud::ConsentPort() const { return consent_ ? consent_->Port() : 0; }

int LocalCloud::MqttPort() const { return broker_ ? broker_->Port() : 0; }

// Calls after a successful start return at once. The broker and its client come up first, so the
// publish route has a client to forward through. The device services add their admin routes before
// admin_ is bound. If anything throws, started_ stays false, and the destructor's Stop tears down
// what exists.
void LocalCloud::Start() {
    if (started_) return;
    std::filesystem::create_directories(settings_.folder);
    ca_ = std::make_unique<LocalCa>(settings_.folder / "ca");
    const auto tls = settings_.folder / "tls";
    std::filesystem::create_directories(tls);
    {
        // The server certificate covers both localhost and 127.0.0.1. The client certificate is
        // the one the cloud's own MQTT client presents to the broker.
        IssuedCertificate server = ca_->IssueServer({"localhost", "127.0.0.1"});
        WritePrivateFile(tls / "server.pem", server.certificate);
        WritePrivateFile(tls / "server-key.pem", server.privateKey);
        IssuedCertificate client = ca_->IssueDevice("zelko-local-cloud");
        WritePrivateFile(tls / "cloud-client.pem", client.certificate);
        WritePrivateFile(tls / "cloud-client-key.pem", client.privateKey);
    }

    Broker::Settings brokerSettings;
    brokerSettings.folder = settings_.folder;
    brokerSettings.caFile = ca_->CertificateFile();
    brokerSettings.certificateFile = tls / "server.pem";
    brokerSettings.keyFile = tls / "server-key.pem";
    brokerSettings.port = settings_.mqttPort;
    broker_ = std::make_unique<Broker>(brokerSettings);
    broker_->Start();
    ConnectClient();

    // The CA file makes the server verify client certificates against the local CA. PeerName reads
    // each device's name from them.
    https_ = std::make_unique<httplib::SSLServer>((tls / "server.pem").c_str(), (tls / "server-key.pem").c_str(),
                                                  ca_->CertificateFile().c_str());
    if (!https_->is_valid()) throw std::runtime_error("the HTTPS server cannot load its certificates");
    admin_ = std::make_unique<httplib::Server>();
    admin_->set_payload_max_length(settings_.maxAdminBodyBytes);
    // Small answers go out at once rather than after the peer's delayed acknowledgement.
    KeepConnections(*https_);
    KeepConnections(*admin_);
    // Past the limit the cloud answers itself (413); the server's own backstop catches a chunked body.
    https_->set_payload_max_length(kMaxPayloadBytes * 4);
    // Pre-routing handlers run before the body is read. A body announced over the limit is
    // therefore answered 413 without being read or reaching a route.
    https_->set_pre_routing_handler([](const httplib::Request& request, httplib::Response& response) {
        PrepareBody(request);
        return RefuseLargerBody(request, response, kMaxPayloadBytes)
                   ? httplib::Server::HandlerResponse::Handled
                   : httplib::Server::HandlerResponse::Unhandled;
    });
    admin_->set_pre_routing_handler(
        [limit = settings_.maxAdminBodyBytes](const httplib::Request& request, httplib::Response& response) {
            PrepareBody(request);
            return RefuseLargerBody(request, response, limit) ? httplib::Server::HandlerResponse::Handled
                                                              : httplib::Server::HandlerResponse::Unhandled;
        });
    SetUpDeviceRoutes();
    SetUpAdminRoutes();
    // The consent service is given ApplyFault, so faults scripted on this cloud reach its requests
    // too. Its Start adds its routes to admin_.
    consent_ = std::make_unique<ConsentService>(
        [this](auto& endpoint, auto& request, auto& response) { return ApplyFault(endpoint, request, response); });
    consent_->Start(settings_.consentPort, *admin_);
    // The MQTT address is computed on each call from the broker's current port. Consent purposes
    // are read from the consent service per device at the time of the call.
    services_ = std::make_unique<DeviceServices>(
        *ca_, [this] { return "127.0.0.1:" + std::to_string(MqttPort()); },
        [this](const std::string& device) { return consent_->Purposes(device); });
    services_->Start(tls / "server.pem", tls / "server-key.pem", settings_.servicesPort, *admin_,
                     settings_.maxAdminBodyBytes);
    httpsPort_ = settings_.httpsPort == 0 ? https_->bind_to_any_port("127.0.0.1")
                                          : (https_->bind_to_port("127.0.0.1", settings_.httpsPort) ? settings_.httpsPort : -1);
    adminPort_ = settings_.adminPort == 0 ? admin_->bind_to_any_port("127.0.0.1")
                                          : (admin_->bind_to_port("127.0.0.1", settings_.adminPort) ? settings_.adminPort : -1);
    if (httpsPort_ <= 0 || adminPort_ <= 0) throw std::runtime_error("cannot listen on the HTTPS or admin port");
    // The threads start only after every route exists, and each one returns once its server's loop
    // is running.
    httpsThread_ = ServeOnThread(*https_);
    adminThread_ = ServeOnThread(*admin_);
    started_ = true;
}

// The epoch is raised first, so workers sleeping in a fault delay wake and the servers' stops can
// finish. The MQTT client goes before the broker it is connected to. The broker goes last.
void LocalCloud::Stop() {
    {
        std::lock_guard lock(mutex_);
        ++faultEpoch_;
    }
    faultsCleared_.notify_all();
    if (https_) https_->stop();
    if (admin_) admin_->stop();
    if (consent_) consent_->Stop();
    if (httpsThread_.joinable()) httpsThread_.join();
    if (adminThread_.joinable()) adminThread_.join();
    if (services_) services_->Stop();
    if (client_ != nullptr) {
        // The loop ends by itself; cancelling it could cut it off inside the TLS library.
        {
            std::lock_guard lock(clientMutex_);
            // Clearing the flag under clientMutex_ and notifying wakes a RunClientLoop that is
            // waiting out its reconnect pause.
            clientRunning_ = false;
        }
        clientChanged_.notify_all();
        // Disconnecting makes mosquitto_loop return. The join must come before mosquitto_destroy,
        // because the loop thread still uses client_.
        mosquitto_disconnect(client_);
        if (clientThread_.joinable()) clientThread_.join();
        mosquitto_destroy(client_);
        client_ = nullptr;
    }
    if (broker_) broker_->Stop();
    started_ = false;
}

void LocalCloud::ConnectClient() {
    static std::once_flag once;
    // mosquitto_lib_init runs once per process, guarded by a function-level once_flag shared by
    // all clouds.
    std::call_once(once, [] { mosquitto_lib_init(); });
    // Asks for a clean session, so the broker keeps no subscriptions across connections.
    // OnClientConnected therefore subscribes again on every connect. The userdata is this, which
    // the callbacks cast back.
    client_ = mosquitto_new("zelko-local-cloud", true, this);
    if (client_ == nullptr) throw std::runtime_error("mosquitto_new failed");
    // MQTT v5 is needed for the no-local subscription option used in OnClientConnected.
    mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    const auto tls = settings_.folder / "tls";
    if (mosquitto_tls_set(client_, ca_->CertificateFile().c_str(), nullptr, (tls / "cloud-client.pem").c_str(),
                          (tls / "cloud-client-key.pem").c_str(), nullptr) != MOSQ_ERR_SUCCESS)
        throw std::runtime_error("the cloud's broker client cannot load its certificates");
    mosquitto_connect_v5_callback_set(client_, OnConnect);
    mosquitto_message_v5_callback_set(client_, OnMessage);
    mosquitto_subscribe_v5_callback_set(client_, OnSubscribe);
    mosquitto_disconnect_v5_callback_set(client_, OnDisconnect);
    const int rc = mosquitto_connect(client_, "127.0.0.1", broker_->Port(), 30);
    if (rc != MOSQ_ERR_SUCCESS)
        throw std::runtime_error(std::string("the cloud cannot connect to its broker: ") + mosquitto_strerror(rc));
    // The loop is ours, on a thread of ours: the thread releases the TLS library's per-thread state
    // before it ends (left to the thread's exit, that state was now and then lost), and a restarted
    // broker is reconnected to at once rather than after the library's reconnect delay, during
    // which devices' messages would go unrecorded.
    mosquitto_threaded_set(client_, true);
    {
        // The flags are reset before the loop thread exists, so WaitForSubscriptions counts only
        // the acknowledgements of this connection.
        std::lock_guard lock(clientMutex_);
        clientRunning_ = true;
        reconnectNow_ = false;
        subscriptions_ = 0;
    }
    clientThread_ = std::thread([this] { RunClientLoop(); });
    // Waits at most five seconds. Start carries on even if the subscriptions were not acknowledged
    // by then.
    WaitForSubscriptions();
}

void LocalCloud::RunClientLoop() {
    std::unique_lock lock(clientMutex_);
    while (clientRunning_) {
        // clientMutex_ is released around each libmosquitto call because the callbacks, which run
        // inside it, lock clientMutex_ themselves.
        lock.unlock();
        // Waits up to 100 ms for network activity, so a cleared clientRunning_ is seen within
        // about that long.
        const int rc = mosquitto_loop(client_, 100, 1);
        lock.lock();
        if (rc == MOSQ_ERR_SUCCESS || !clientRunning_) continue;
        // Lost or refused: again within a second, at once when the broker is started again.
        clientChanged_.wait_for(lock, std::chrono::seconds(1), [this] { return !clientRunning_ || reconnectNow_; });
        // A reconnect request is used up here, so a single StartBroker causes a single early
        // reconnect.
        reconnectNow_ = false;
        if (!clientRunning_) break;
        lock.unlock();
        mosquitto_reconnect(client_);
        lock.lock();
    }
    lock.unlock();
    OPENSSL_thread_stop();
}

void LocalCloud::WaitForSubscriptions() {
    std::unique_lock lock(clientMutex_);
    clientChanged_.wait_for(lock, std::chrono::seconds(5),
                            [this] { return subscriptions_ >= kClientSubscriptions || !clientRunning_; });
}

// A new connection starts with no acknowledged subscriptions.
void LocalCloud::OnClientConnected() {
    {
        std::lock_guard lock(clientMutex_);
        subscriptions_ = 0;
    }
    // No local: what the cloud publishes itself is not a device's message.
    const int options = MQTT_SUB_OPT_NO_LOCAL;
    mosquitto_subscribe_v5(client_, nullptr, "#", 1, options, nullptr);
    // In MQTT, "#" does not match topics that begin with '$', so those topics need a subscription
    // of their own. Two subscribe calls mean two acknowledgements to count.
    mosquitto_subscribe_v5(client_, nullptr, "$aws/#", 1, options, nullptr);
}

void LocalCloud::OnClientSubscribed() {
    {
        std::lock_guard lock(clientMutex_);
        ++subscriptions_;
    }
    clientChanged_.notify_all();
}

// Clearing the count makes a later StartBroker see too few subscriptions and ask for an immediate
// reconnect.
void LocalCloud::OnClientDisconnected() {
    std::lock_guard lock(clientMutex_);
    subscriptions_ = 0;
}

void LocalCloud::OnClientMessage(const std::string& topic, const std::string& payload) {
    // A message that arrives over MQTT has no peer certificate here, so its thing is left empty.
    Record({topic, payload, "mqtt", "", NowMs()});
}

void LocalCloud::Record(Message message) {
    std::lock_guard lock(mutex_);
    // Example: at 100000 messages the first 10000 are erased, leaving 90000. The new one makes
    // 90001.
    if (messages_.size() >= kMaxMessages) messages_.erase(messages_.begin(), messages_.begin() + kMaxMessages / 10);
    messages_.push_back(std::move(message));
}

void LocalCloud::Publish(const std::string& topic, const std::string& payload) {
    if (client_ == nullptr) return;
    // Publishes at QoS 1, not retained. The client subscribed with no-local, so the broker does
    // not hand these back to be recorded a second time.
    mosquitto_publish_v5(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, false,
                         nullptr);
}

nlohmann::json LocalCloud::GetShadow(const std::string& thing, const std::string& name) const {
    std::lock_guard lock(mutex_);
    auto it = shadows_.find({thing, name});
    // A missing shadow comes back as JSON null. The routes turn that into a 404.
    return it == shadows_.end() ? nlohmann::json() : it->second;
}

nlohmann::json LocalCloud::UpdateShadow(const std::string& thing, const std::string& name,
                                        const nlohmann::json& update) {
    nlohmann::json accepted;
    {
        std::lock_guard lock(mutex_);
        nlohmann::json stored;
        auto it = shadows_.find({thing, name});
        if (it != shadows_.end()) stored = it->second;
        // stored is null for a new shadow. Whatever it holds after ApplyShadowUpdate is written
        // back. If the call throws, the map is left as it was and the lock is released.
        accepted = shared::iot::ApplyShadowUpdate(stored, update, NowMs() / 1000);
        shadows_[{thing, name}] = std::move(stored);
    }
    // Published after the lock is released, so mutex_ is not held during the broker call.
    Publish(shared::iot::ShadowTopic(thing, name, "update/accepted"), accepted.dump());
    return accepted;
}

bool LocalCloud::DeleteShadow(const std::string& thing, const std::string& name) {
    nlohmann::json deleted;
    {
        std::lock_guard lock(mutex_);
        auto it = shadows_.find({thing, name});
        if (it == shadows_.end()) return false;
        // The deleted document's version is kept, or 0 when it had none. The timestamp is in
        // seconds.
        deleted = {{"version", it->second.value("version", 0)}, {"timestamp", NowMs() / 1000}};
        shadows_.erase(it);
    }
    Publish(shared::iot::ShadowTopic(thing, name, "delete/accepted"), deleted.dump());
    return true;
}

std::vector<LocalCloud::Message> LocalCloud::Messages(const std::string& topicPrefix) const {
    std::lock_guard lock(mutex_);
    std::vector<Message> result;
    for (const auto& message : messages_) {
        // rfind from position 0 tests for a prefix, and an empty prefix matches every message.
        if (message.topic.rfind(topicPrefix, 0) == 0) result.push_back(message);
    }
    return result;
}

std::vector<LocalCloud::Message> LocalCloud::TakeMessages(const std::string& topicPrefix) {
    std::lock_guard lock(mutex_);
    std::vector<Message> taken;
    std::vector<Message> kept;
    // Each message goes to the taken or kept list in its original order.
    for (auto& message : messages_) {
        (message.topic.rfind(topicPrefix, 0) == 0 ? taken : kept).push_back(std::move(message));
    }
    messages_ = std::move(kept);
    return taken;
}

void LocalCloud::ClearMessages() {
    std::lock_guard lock(mutex_);
    messages_.clear();
}

void LocalCloud::SetFault(const std::string& endpoint, Fault fault) {
    std::lock_guard lock(mutex_);
    // A new fault for an endpoint replaces the old one, along with its remaining count.
    faults_[endpoint] = fault;
}

void LocalCloud::ClearFaults() {
    {
        std::lock_guard lock(mutex_);
        faults_.clear();
        ++faultEpoch_;
    }
    faultsCleared_.notify_all();
}

// Also starts the broker again if an admin stop left it down. services_ and consent_ are used
// without a check, so this needs a completed Start.
void LocalCloud::ClearStores() {
    {
        std::lock_guard lock(mutex_);
        shadows_.clear();
        messages_.clear();
        faults_.clear();
        ++faultEpoch_;
    }
    faultsCleared_.notify_all();
    services_->Clear();
    consent_->ClearPurposes();
    if (!BrokerRunning()) StartBroker();
}

void LocalCloud::StopBroker() {
    broker_->Stop();
    std::lock_guard lock(clientMutex_);
    // Clearing the count makes the next StartBroker force a reconnect. Until then the client loop
    // keeps failing and retrying each second.
    subscriptions_ = 0;
}

// When the client still holds all its subscriptions, no reconnect is forced and the wait returns
// at once. Otherwise the loop's one-second pause is cut short, and this waits up to five seconds
// for the new subscriptions.
void LocalCloud::StartBroker() {
    broker_->Start();
    if (client_ == nullptr) return;
    {
        std::lock_guard lock(clientMutex_);
        if (subscriptions_ < kClientSubscriptions) reconnectNow_ = true;
    }
    clientChanged_.notify_all();
    WaitForSubscriptions();
}

bool LocalCloud::BrokerRunning() const { return broker_ && broker_->Running(); }

// Returns true when it has answered, and the route must then return. The copy is taken before the
// count drops. A count above zero counts down, and the fault is erased when it reaches zero. A
// negative count never reaches zero, so it fires on every request. Example: count 2 fires twice
// and is then gone.
bool LocalCloud::ApplyFault(const std::string& endpoint, const httplib::Request& request,
                            httplib::Response& response) {
    Fault fault;
    {
        std::lock_guard lock(mutex_);
        auto it = faults_.find(endpoint);
        if (it == faults_.end()) return false;
        fault = it->second;
        if (it->second.remaining > 0 && --it->second.remaining == 0) faults_.erase(it);
    }
    if (fault.delayMs > 0) {
        // Clearing the faults or stopping ends the delay: a fault that never answers holds a server
        // worker only until then.
        std::unique_lock lock(mutex_);
        const uint64_t epoch = faultEpoch_;
        faultsCleared_.wait_for(lock, std::chrono::milliseconds(fault.delayMs),
                                [&] { return faultEpoch_ != epoch; });
    }
    // The 500 never reaches the client, because the socket is already shut both ways.
    if (fault.close) {
        DropConnection(request);
        response.status = 500;
        return true;
    }
    // A fault with only a delay falls through here, so the route then answers normally, just late.
    if (fault.status == 0) return false;
    // A scripted body is sent exactly as given, labelled as JSON, with the scripted status.
    if (!fault.body.empty()) {
        response.status = fault.status;
        response.set_content(fault.body, "application/json");
        return true;
    }
    SendError(response, fault.status, "Scripted failure of " + endpoint);
    return true;
}

void LocalCloud::SetUpDeviceRoutes() {
    // The thing a request names must be the one its certificate names.
    auto authorised = [](const httplib::Request& request, httplib::Response& response, const std::string& thing) {
        // The path's ([^/]+) match is never empty, so a request without a certificate, whose
        // PeerName is empty, is always refused.
        if (PeerName(request) == thing) return true;
        SendError(response, 403, "The certificate does not belong to thing " + thing);
        return false;
    };

    https_->Get(R"(/things/([^/]+)/shadow)", [this, authorised](const httplib::Request& request,
                                                                   httplib::Response& response) {
        const std::string thing = request.matches[1];
        // The certificate is checked before the fault, so only authorised requests use up a
        // fault's count.
        if (!authorised(request, response, thing) || ApplyFault("shadow-get", request, response)) return;
        // An absent name parameter gives an empty name, and that shadow is stored under the pair
        // (thing, "").
        const std::string name = request.get_param_value("name");
        const nlohmann::json shadow = GetShadow(thing, name);
        if (shadow.is_null()) return SendError(response, 404, "No shadow exists with name: '" + name + "'");
        SendJson(response, 200, WithDelta(shadow));
    });
    https_->Post(R"(/things/([^/]+)/shadow)", [this, authorised](const httplib::Request& request,
                                                                    httplib::Response& response) {
        const std::string thing = request.matches[1];
        if (!authorised(request, response, thing) || ApplyFault("shadow-update", request, response)) return;
        const auto update = nlohmann::json::parse(request.body, nullptr, false);
        if (update.is_discarded()) return SendError(response, 400, "Payload contains invalid json");
        try {
            SendJson(response, 200, UpdateShadow(thing, request.get_param_value("name"), update));
        } catch (const shared::iot::ShadowUpdateError& e) {
            SendError(response, e.status(), e.what());
        }
    });
    https_->Delete(R"(/things/([^/]+)/shadow)", [this, authorised](const httplib::Request& request,
                                                                      httplib::Response& response) {
        const std::string thing = request.matches[1];
        if (!authorised(request, response, thing) || ApplyFault("shadow-delete", request, response)) return;
        const std::string name = request.get_param_value("name");
        if (!DeleteShadow(thing, name)) return SendError(response, 404, "No shadow exists with name: '" + name + "'");
        SendJson(response, 200, {{"timestamp", NowMs() / 1000}});
    });
    // This route checks no certificate against the topic. It records the payload with the sender's
    // certificate name, then forwards it over MQTT.
    https_->Post(R"(/topics/(.+))", [this](const httplib::Request& request, httplib::Response& response) {
        if (ApplyFault("publish", request, response)) return;
        const std::string topic = request.matches[1];
        // Only what is accepted is listed: a refused publish is the device's to send again.
        if (!BrokerRunning()) return SendError(response, 503, "The broker is not running");
        Record({topic, request.body, "http", PeerName(request), NowMs()});
        Publish(topic, request.body);
        SendJson(response, 200, {{"message", "OK"}, {"traceId", RandomText(16)}});
    });
    https_->Get(R"(/role-aliases/([^/]+)/credentials)", [this](const httplib::Request& request,
                                                               httplib::Response& response) {
        const std::string peer = PeerName(request);
        const std::string thing = request.get_header_value("x-amzn-iot-thingname");
        // The thing-name header is optional, but when present it must equal the certificate's
        // common name.
        if (!thing.empty() && thing != peer)
            return SendError(response, 403, "The certificate does not belong to thing " + thing);
        if (ApplyFault("credentials", request, response)) return;
        {
            std::lock_guard lock(mutex_);
            ++credentialSerial_;
        }
        // Every call returns fresh random strings with an expiry one hour ahead.
        SendJson(response, 200,
                 {{"credentials",
                   {{"accessKeyId", "ASIA" + RandomText(16)},
                    {"secretAccessKey", RandomText(40)},
                    {"sessionToken", RandomText(64)},
                    {"expiration", IsoTime(3600)}}}});
    });
    // Any exception a device route does not catch becomes a 500 with a fixed message, such as an
    // update error that is not a ShadowUpdateError.
    https_->set_exception_handler([](const httplib::Request&, httplib::Response& response, std::exception_ptr) {
        SendError(response, 500, "Internal error");
    });
}

void LocalCloud::SetUpAdminRoutes() {
    admin_->Get("/status", [this](const httplib::Request&, httplib::Response& response) {
        SendJson(response, 200,
                 {{"https_port", httpsPort_}, {"mqtt_port", MqttPort()}, {"admin_port", adminPort_},
                  {"broker_running", BrokerRunning()}, {"ca_file", ca_->CertificateFile().string()},
                  {"folder", settings_.folder.string()}});
    });
    admin_->Get(R"(/shadows/([^/]+)/([^/]+))", [this](const httplib::Request& request, httplib::Response& response) {
        // Returns the stored document as it is, without the delta that the device GET adds.
        const nlohmann::json shadow = GetShadow(request.matches[1], request.matches[2]);
        if (shadow.is_null()) return SendError(response, 404, "No such shadow");
        SendJson(response, 200, shadow);
    });
    admin_->Put(R"(/shadows/([^/]+)/([^/]+))", [this](const httplib::Request& request, httplib::Response& response) {
        const auto update = nlohmann::json::parse(request.body, nullptr, false);
        if (update.is_discarded()) return SendError(response, 400, "The body is not JSON");
        try {
            SendJson(response, 200, UpdateShadow(request.matches[1], request.matches[2], update));
        } catch (const shared::iot::ShadowUpdateError& e) {
            SendError(response, e.status(), e.what());
        }
    });
    admin_->Delete(R"(/shadows/([^/]+)/([^/]+))", [this](const httplib::Request& request,
                                                        httplib::Response& response) {
        if (!DeleteShadow(request.matches[1], request.matches[2])) return SendError(response, 404, "No such shadow");
        SendJson(response, 200, {{"deleted", true}});
    });
    admin_->Get("/messages", [this](const httplib::Request& request, httplib::Response& response) {
        nlohmann::json list = nlohmann::json::array();
        // The topic parameter is a prefix, and leaving it out lists every message.
        for (const auto& message : Messages(request.get_param_value("topic"))) list.push_back(MessageJson(message));
        SendJson(response, 200, list);
    });
    admin_->Delete("/messages", [this](const httplib::Request&, httplib::Response& response) {
        ClearMessages();
        SendJson(response, 200, {{"cleared", true}});
    });
    admin_->Post("/faults", [this](const httplib::Request& request, httplib::Response& response) {
        const auto body = nlohmann::json::parse(request.body, nullptr, false);
        if (!body.is_object() || !body.contains("endpoint") || !body["endpoint"].is_string())
            return SendError(response, 400, "Give {\"endpoint\": name, \"status\", \"count\", \"delay_ms\", \"close\", \"body\"}");
        const std::string endpoint = body["endpoint"];
        const auto& names = Endpoints();
        if (std::find(names.begin(), names.end(), endpoint) == names.end())
            return SendError(response, 400, "Unknown endpoint " + endpoint);
        Fault fault;
        try {
            fault.status = WholeField(body, "status", 0);
            fault.remaining = WholeField(body, "count", 1);
            fault.delayMs = WholeField(body, "delay_ms", 0);
            // value throws type_error when "close" or "body" has the wrong JSON type, and the
            // catch answers that with 400.
            fault.close = body.value("close", false);
            fault.body = body.value("body", std::string());
        } catch (const std::exception& e) {
            return SendError(response, 400, e.what());
        }
        // A negative count passes this check and makes a fault that never expires.
        if (fault.remaining == 0 || fault.delayMs < 0 || (fault.status != 0 && (fault.status < 100 || fault.status > 599)))
            return SendError(response, 400, "count must not be 0, delay_ms not negative, status 100 to 599");
        SetFault(endpoint, fault);
        SendJson(response, 200, body);
    });
    admin_->Delete("/faults", [this](const httplib::Request&, httplib::Response& response) {
        ClearFaults();
        SendJson(response, 200, {{"cleared", true}});
    });
    admin_->Post("/broker/stop", [this](const httplib::Request&, httplib::Response& response) {
        StopBroker();
        SendJson(response, 200, {{"broker_running", false}});
    });
    admin_->Post("/broker/start", [this](const httplib::Request&, httplib::Response& response) {
        try {
            // The broker's Start can throw, and that is answered 500 with its message.
            StartBroker();
        } catch (const std::exception& e) {
            return SendError(response, 500, e.what());
        }
        SendJson(response, 200, {{"broker_running", true}});
    });
    admin_->Post("/certificates", [this](const httplib::Request& request, httplib::Response& response) {
        const auto body = nlohmann::json::parse(request.body, nullptr, false);
        if (!body.is_object() || !body.contains("thing") || !body["thing"].is_string() ||
            body["thing"].get<std::string>().empty())
            return SendError(response, 400, "Give {\"thing\": name}");
        // Issues a certificate for any non-empty name. The private key is returned in the answer
        // with the CA's certificate.
        IssuedCertificate issued = ca_->IssueDevice(body["thing"]);
        SendJson(response, 200,
                 {{"certificate", issued.certificate}, {"privateKey", issued.privateKey}, {"ca", ca_->CertificatePem()}});
    });
    admin_->set_exception_handler([](const httplib::Request&, httplib::Response& response, std::exception_ptr) {
        SendError(response, 500, "Internal error");
    });
}

}  // namespace zelko::cloud
