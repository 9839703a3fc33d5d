#pragma once

// Server settings shared by the local cloud's ports, so devices keep their connections and TLS
// sessions as they would with the real cloud, and the way each port takes a request's body.

#include <httplib.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace zelko::cloud {

// A kept connection holds a worker of its server until it has been idle for the keep-alive time:
// more workers than the library's one per processor, so idle clients never make others wait.
inline constexpr size_t kServerWorkers = 16;
inline constexpr size_t kRequestsPerConnection = 1000;

inline void KeepConnections(httplib::Server& server) {
    // Small answers go out at once rather than after the peer's delayed acknowledgement.
    server.set_tcp_nodelay(true);
    server.set_keep_alive_max_count(kRequestsPerConnection);
    server.new_task_queue = [] { return new httplib::ThreadPool(kServerWorkers); };
}

// Ahead of reading a body: a request without a length has none (HTTP/1.1), where the server would
// otherwise wait for the peer to close; and a body is bytes, never a form to take apart: the
// server library holds a form's body to 8 KB, and "curl --data-binary" sends the form type.
inline void PrepareBody(const httplib::Request& request) {
    auto& headers = const_cast<httplib::Headers&>(request.headers);
    if ((request.method == "POST" || request.method == "PUT" || request.method == "PATCH") &&
        !request.has_header("Content-Length") && !request.has_header("Transfer-Encoding")) {
        headers.emplace("Content-Length", "0");
    }
    if (request.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) == 0) {
        headers.erase("Content-Type");
        headers.emplace("Content-Type", "application/octet-stream");
    }
}

// Serves a bound server on a thread of its own, returned once the server's loop runs: the server
// library's stop does nothing to a server whose loop has not started yet, which then serves for
// ever and its thread is never joined. The library offers nothing to wait on, hence the polling.
inline std::thread ServeOnThread(httplib::Server& server) {
    auto ended = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([&server, ended] {
        server.listen_after_bind();
        *ended = true;
    });
    while (!server.is_running() && !*ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return thread;
}

// A session can only be resumed on a port that verifies client certificates when the port has a
// session id context; without one the resumption is refused with an internal error alert.
inline void KeepConnections(httplib::SSLServer& server) {
    KeepConnections(static_cast<httplib::Server&>(server));
    static constexpr unsigned char kContext[] = "zelko-local-cloud";
    SSL_CTX_set_session_id_context(server.ssl_context(), kContext, sizeof kContext - 1);
}

}  // namespace zelko::cloud
