// The device services over HTTPS and their admin routes.
#include <httplib.h>

#include <cctype>
#include <stdexcept>

#include "cloud/device_services.h"
#include "cloud/kept_connections.h"

namespace zelko::cloud {

namespace {

using nlohmann::json;

// Dumps with error_handler_t::replace, so a string holding bytes that are not UTF-8 is written
// with replacement characters instead of making dump throw type_error.
void Send(httplib::Response& response, int status, const json& body) {
    response.status = status;
    response.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

// Header names are case-insensitive in HTTP. Lowering them here lets Handle look a header up by
// one spelling. The cast to unsigned char keeps bytes above 127 from reaching tolower as negative
// values, which it does not accept.
std::string Lower(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

// Builds the TLS server, routes every GET, POST and PUT to Handle, and binds it on 127.0.0.1. It
// serves the server on its own thread, then adds the admin routes to admin. Throws runtime_error
// when the certificate or key cannot be loaded, or when the port cannot be bound. Port 0 takes any
// free port. In the local cloud, admin is bound and served only after this returns.
void DeviceServices::Start(const std::filesystem::path& certificateFile, const std::filesystem::path& keyFile,
                           int port, httplib::Server& admin, size_t maxObjectBytes) {
    // No client certificate: these devices hold none yet.
    server_ = std::make_unique<httplib::SSLServer>(certificateFile.c_str(), keyFile.c_str());
    if (!server_->is_valid()) throw std::runtime_error("the device services cannot load their certificates");
    KeepConnections(*server_);
    // Translates between the server library and Handle. The library's request is copied into the
    // service's own Request and Handle answers it. Its Response is then mapped back, as a cut
    // stream or as a whole body.
    auto route = [this](const httplib::Request& in, httplib::Response& out) {
        Request request;
        request.method = in.method;
        request.path = in.path;
        // Every value is assigned by name, so when a query name repeats, the value met last in the
        // params' order is the one kept.
        for (const auto& [name, value] : in.params) request.query[name] = value;
        for (const auto& [name, value] : in.headers) request.headers[Lower(name)] = value;
        request.body = in.body;
        // Tells Handle that the server library slices any Range itself, so Handle returns the
        // whole body.
        request.serverAppliesRanges = true;
        const Response answer = Handle(request);
        out.status = answer.status;
        // The server cuts the range out of the whole body; the answer says that it did.
        if (!in.ranges.empty() && answer.status == 200) out.status = 206;
        // A negative cutAfter means no cut. A cut at or past the body's size is ignored too, and
        // the whole body is sent. Example: a 1000-byte body with cutAfter 400 announces 1000 bytes
        // but sends only bytes 0 to 399.
        if (answer.cutAfter >= 0 && static_cast<size_t>(answer.cutAfter) < answer.body.size()) {
            // The length of the whole body is announced; the connection drops after the cut.
            out.set_content_provider(answer.body.size(), answer.contentType,
                                     [body = answer.body, cut = static_cast<size_t>(answer.cutAfter)](
                                         size_t offset, size_t, httplib::DataSink& sink) {
                                         // The first call writes everything from offset up to the
                                         // cut at once, so the next call sees offset equal to cut.
                                         // Returning false then ends the transfer with the rest of
                                         // the announced length unsent.
                                         if (offset >= cut) return false;
                                         sink.write(body.data() + offset, cut - offset);
                                         return true;
                                     });
            // Returning here keeps the provider as the response's body instead of overwriting it
            // with set_content.
            return;
        }
        out.set_content(answer.body, answer.contentType);
    };
    // One route serves every path for these three methods. Handle tells requests apart by method
    // and path.
    server_->Get(R"(/.*)", route);
    server_->Post(R"(/.*)", route);
    server_->Put(R"(/.*)", route);
    // With port 0, bind_to_any_port returns the port it chose, or -1. A given port is kept only
    // when binding to it succeeds. Both branches listen on loopback only.
    port_ = port == 0 ? server_->bind_to_any_port("127.0.0.1") : (server_->bind_to_port("127.0.0.1", port) ? port : -1);
    if (port_ <= 0) throw std::runtime_error("the device services cannot listen");
    thread_ = ServeOnThread(*server_);

    admin.Get("/devices", [this](const httplib::Request&, httplib::Response& response) { Send(response, 200, Devices()); });
    admin.Get("/objects", [this](const httplib::Request&, httplib::Response& response) { Send(response, 200, Objects()); });
    admin.Get("/object-reads", [this](const httplib::Request&, httplib::Response& response) {
        Send(response, 200, ObjectReads());
    });
    // The body is the object's bytes, as they are. Read here, so that a chunked body (no length for
    // the server to check first) is held to the limit too.
    admin.Put(R"(/objects/([^/]+)/(.+))", [this, maxObjectBytes](const httplib::Request& request,
                                                                 httplib::Response& response,
                                                                 const httplib::ContentReader& read) {
        std::string bytes;
        bool over = false;
        const bool whole = read([&](const char* data, size_t length) {
            // A chunk is appended only when it fits, so bytes.size() never exceeds maxObjectBytes
            // and the subtraction cannot wrap. Example: a limit of 10 with 6 bytes held and a
            // 5-byte chunk gives 5 > 4, so over is set and reading stops.
            over = length > maxObjectBytes - bytes.size();
            if (!over) bytes.append(data, length);
            return !over;
        });
        // The oversize check comes first because stopping the read also makes whole false. Without
        // this order, an oversize body would be answered 400 instead of 413.
        if (over) return Send(response, 413, {{"code", 413}, {"message", TooLargeMessage(maxObjectBytes)}});
        if (!whole) return Send(response, 400, {{"code", 400}, {"message", "The body was cut short"}});
        const size_t size = bytes.size();
        // matches[1] is the first path segment after /objects/. matches[2] is everything after it
        // and may hold further slashes.
        StoreObject(request.matches[1], request.matches[2], std::move(bytes));
        Send(response, 200,
             {{"stored", std::string(request.matches[1]) + "/" + std::string(request.matches[2])},
              {"size", size}});
    });
    admin.Post("/device-faults", [this](const httplib::Request& request, httplib::Response& response) {
        // Without exceptions, text that is not JSON parses to a discarded value, and the is_object
        // check below refuses it.
        const auto body = json::parse(request.body, nullptr, false);
        try {
            if (!body.is_object() || !body.contains("endpoint") || !body["endpoint"].is_string())
                throw std::invalid_argument("Give {\"endpoint\": name, \"status\", \"count\", \"delay_ms\", \"cut_after\"}");
            Fault fault;
            // The defaults mean a fault with only an endpoint fires once, with no scripted status,
            // no delay and no cut. Anything thrown while reading these fields is answered 400 by
            // the catch below, together with the endpoint list.
            fault.status = WholeField(body, "status", 0);
            fault.remaining = WholeField(body, "count", 1);
            fault.delayMs = WholeField(body, "delay_ms", 0);
            fault.cutAfter = WholeField(body, "cut_after", -1L);
            // A status of 0 means no scripted status. Any other status must be a real HTTP code
            // from 100 to 599.
            if (fault.remaining == 0 || fault.delayMs < 0 || (fault.status != 0 && (fault.status < 100 || fault.status > 599)))
                throw std::invalid_argument("count must not be 0, delay_ms not negative, status 100 to 599");
            SetFault(body["endpoint"].get<std::string>(), fault);
        } catch (const std::exception& e) {
            return Send(response, 400, {{"message", e.what()}, {"endpoints", Endpoints()}});
        }
        // The accepted request body is echoed back as the answer.
        Send(response, 200, body);
    });
    admin.Delete("/device-faults", [this](const httplib::Request&, httplib::Response& response) {
        ClearFaults();
        Send(response, 200, {{"cleared", true}});
    });
    admin.Put("/enrollment", [this](const httplib::Request& request, httplib::Response& response) {
        const auto body = json::parse(request.body, nullptr, false);
        if (!body.is_object() || !body.contains("not_ready_polls") || !body["not_ready_polls"].is_number_integer())
            return Send(response, 400, {{"message", "Give {\"not_ready_polls\": n}"}});
        SetNotReadyPolls(body["not_ready_polls"].get<int>());
        Send(response, 200, body);
    });
    admin.Put("/onboarding", [this](const httplib::Request& request, httplib::Response& response) {
        const auto body = json::parse(request.body, nullptr, false);
        if (!body.is_object() || !body.contains("status") || !body["status"].is_number_integer())
            return Send(response, 400, {{"message", "Give {\"status\": n, \"body\": answer}"}});
        // An absent "body" member is stored as an empty JSON object.
        SetOnboardingAnswer(body["status"].get<int>(), body.value("body", json::object()));
        Send(response, 200, body);
    });
    admin.Put("/valve-rules", [this](const httplib::Request& request, httplib::Response& response) {
        const auto body = json::parse(request.body, nullptr, false);
        if (!body.is_object() || !body.contains("rules") || !body["rules"].is_array())
            return Send(response, 400, {{"message", "Give {\"rules\": [{\"gun\", \"allow\": [...]}]}"}});
        SetValveRules(body);
        Send(response, 200, body);
    });
}

// Raising faultEpoch_ under mutex_ and notifying faultsCleared_ wakes any waiter whose predicate
// watches the epoch. The server is stopped before its thread is joined, and is released only after
// the join, so the serving thread never outlives it. Every step checks its member first, so Stop
// also works after a Start that threw early or never ran.
void DeviceServices::Stop() {
    {
        std::lock_guard lock(mutex_);
        ++faultEpoch_;
    }
    faultsCleared_.notify_all();
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();
}

}  // namespace zelko::cloud
