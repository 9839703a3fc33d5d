// The local cloud's admin side refuses what it cannot use and stays up.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>

#include "cloud/local_cloud.h"
#include "testing/local_cloud.h"
#include "testing/raw_http.h"
#include "testing/temp_system_root.h"

namespace zelko::cloud::test {
namespace {

using shared::http::HttpMethod;

std::pair<int, nlohmann::json> Raw(int port, HttpMethod method, const std::string& path, const std::string& body) {
    shared::http::HttpClient client(nullptr, nullptr);
    shared::http::HttpRequest request(method, "http://127.0.0.1:" + std::to_string(port) + path, body, 10);
    request.AddHeader("Content-Type", "application/json");
    shared::http::IHttpResponse* response = nullptr;
    const auto error = client.Perform(request, response);
    if (error) return {0, nullptr};
    std::pair<int, nlohmann::json> result{response->GetStatusCode(),
                                          nlohmann::json::parse(response->GetBody(), nullptr, false)};
    shared::http::ReleaseHttpResponse(client.GetAllocator(), response);
    return result;
}

std::pair<int, nlohmann::json> Raw(HttpMethod method, const std::string& path, const std::string& body) {
    return Raw(Cloud().admin, method, path, body);
}

TEST(LocalCloudAdminTest, DamagedRequestsAreRefusedAndChangeNothing) {
    const std::string shadow = "/shadows/" + UniqueName("admin") + "/config";
    struct Case {
        const char* name;
        HttpMethod method;
        std::string path;
        std::string body;
        int status;
    };
    const std::vector<Case> cases = {
        {"empty shadow", HttpMethod::PUT, shadow, "", 400},
        {"cut shadow", HttpMethod::PUT, shadow, R"({"state":{"desired":)", 400},
        {"shadow not JSON", HttpMethod::PUT, shadow, "level=3", 400},
        {"shadow of wrong shape", HttpMethod::PUT, shadow, "[1,2]", 400},
        {"state of wrong type", HttpMethod::PUT, shadow, R"({"state":5})", 400},
        {"unknown section", HttpMethod::PUT, shadow, R"({"state":{"wished":{}}})", 400},
        {"version of wrong type", HttpMethod::PUT, shadow, R"({"state":{"desired":{}},"version":"1"})", 400},
        {"huge nesting", HttpMethod::PUT, shadow, std::string(200000, '['), 400},
        {"fault without endpoint", HttpMethod::POST, "/faults", R"({"status":500})", 400},
        {"fault of unknown endpoint", HttpMethod::POST, "/faults", R"({"endpoint":"everything"})", 400},
        {"fault count of wrong type", HttpMethod::POST, "/faults", R"({"endpoint":"publish","count":"many"})", 400},
        {"fault status out of range", HttpMethod::POST, "/faults", R"({"endpoint":"publish","status":42})", 400},
        // No number can hold these: converting them would be undefined.
        {"fault count a huge float", HttpMethod::POST, "/faults", R"({"endpoint":"publish","count":1e20})", 400},
        {"device fault count a huge float", HttpMethod::POST, "/device-faults", R"({"endpoint":"enroll","count":-1e30})",
         400},
        {"certificate without thing", HttpMethod::POST, "/certificates", R"({"thing":""})", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Raw(c.method, c.path, c.body).first, c.status);
    }
    EXPECT_EQ(Raw(HttpMethod::GET, shadow, "").first, 404);
    EXPECT_EQ(Raw(HttpMethod::GET, "/status", "").second.value("broker_running", false), true);
    // The refused requests recorded nothing.
    EXPECT_EQ(Raw(HttpMethod::GET, "/messages?topic=nothing-here", "").second, nlohmann::json::array());
}

// The answer to a request written as it stands, as far as it came within the wait (3 s unless said).
std::string RawAnswer(const std::string& request, int port = Cloud().admin, int wait_seconds = 3) {
    return zelko::testing::RawHttpAnswer(port, request, wait_seconds);
}

// The answer's status line to a request written as it stands, or "" when none comes in 3 s.
std::string RawStatusLine(const std::string& request) {
    const std::string answer = RawAnswer(request);
    return answer.substr(0, answer.find("\r\n"));
}

// A POST with no body at all (no length given, as "curl -X POST" sends it) is answered at once.
TEST(LocalCloudAdminTest, PostWithoutABodyIsAnswered) {
    for (const char* path : {"/broker/stop", "/broker/start"}) {
        SCOPED_TRACE(path);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(RawStatusLine(std::string("POST ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"),
                  "HTTP/1.1 200 OK");
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    }
    EXPECT_EQ(Raw(HttpMethod::GET, "/status", "").second.value("broker_running", false), true);
}

// An object is its bytes whatever type the sender gave ("curl --data-binary" sends the form type),
// up to the admin side's limit of 64 MiB; a body announced past it is refused unread, with the limit.
TEST(LocalCloudAdminTest, ObjectsOfAnyTypeAreTakenUpToTheLimitAndRefusedPastIt) {
    const std::string bucket = UniqueName("admin-objects");
    const std::string installer = "#!/bin/sh\n" + std::string(100000, '#') + "\necho a=b&c=d\n";
    for (const char* type :
         {"application/x-www-form-urlencoded", "application/octet-stream", "text/x-shellscript"}) {
        SCOPED_TRACE(type);
        shared::http::HttpClient client(nullptr, nullptr);
        shared::http::HttpRequest request(
            HttpMethod::PUT,
            "http://127.0.0.1:" + std::to_string(Cloud().admin) + "/objects/" + bucket + "/setup.sh",
            installer, 10);
        request.AddHeader("Content-Type", type);
        shared::http::IHttpResponse* response = nullptr;
        ASSERT_FALSE(client.Perform(request, response));
        EXPECT_EQ(response->GetStatusCode(), 200);
        shared::http::ReleaseHttpResponse(client.GetAllocator(), response);
        bool listed = false;
        for (const auto& object : Raw(HttpMethod::GET, "/objects", "").second)
            if (object["object"] == bucket + "/setup.sh") listed = object["size"] == installer.size();
        EXPECT_TRUE(listed);
    }

    const std::string past = RawAnswer("PUT /objects/" + bucket +
                                       "/huge.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                       "Content-Type: application/x-www-form-urlencoded\r\n"
                                       "Content-Length: 67108865\r\n\r\n" +
                                       std::string(1000, 'x'));
    EXPECT_EQ(past.substr(0, past.find("\r\n")), "HTTP/1.1 413 Payload Too Large");
    EXPECT_NE(past.find("Payload exceeds the maximum size of 67108864 bytes"), std::string::npos) << past;
    for (const auto& object : Raw(HttpMethod::GET, "/objects", "").second)
        EXPECT_NE(object["object"], bucket + "/huge.bin");
}

// A chunked body announces no length: it is held to the limit as it comes. A cloud of its own with
// a small limit, so that going past it is cheap.
TEST(LocalCloudAdminTest, AChunkedObjectIsHeldToTheLimit) {
    testing::TempSystemRoot root;
    LocalCloud::Settings settings;
    settings.folder = root.path() / "cloud";
    settings.maxAdminBodyBytes = 64 * 1024;
    LocalCloud cloud(settings);
    cloud.Start();
    const int port = cloud.AdminPort();
    // A cloud just started under a sanitizer on a busy machine can take seconds to answer its first
    // requests: both are answered, so a long wait costs nothing when all is well.
    auto put = [&](const std::string& key, const std::string& chunks) {
        return RawAnswer("PUT /objects/installers/" + key +
                             " HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks,
                         port, 20);
    };
    const std::string at_limit =
        put("whole.bin", "10000\r\n" + std::string(64 * 1024, 'x') + "\r\n0\r\n\r\n");
    EXPECT_EQ(at_limit.substr(0, at_limit.find("\r\n")), "HTTP/1.1 200 OK");
    // The rest of the last chunk is not sent: the refusal leaves nothing unread that would reset
    // the connection before its answer is read.
    const std::string past = put("huge.bin", "10000\r\n" + std::string(64 * 1024, 'x') + "\r\n10\r\nx");
    EXPECT_EQ(past.substr(0, past.find("\r\n")), "HTTP/1.1 413 Payload Too Large");
    EXPECT_NE(past.find("Payload exceeds the maximum size of 65536 bytes"), std::string::npos) << past;
    EXPECT_EQ(Raw(port, HttpMethod::GET, "/objects", "").second,
              nlohmann::json::parse(R"([{"object": "installers/whole.bin", "size": 65536}])"));
    cloud.Stop();
}

// A cloud stopped right after its start ends: none of its servers may have begun to serve yet.
TEST(LocalCloudAdminTest, ACloudStoppedRightAfterItsStartEnds) {
    for (int round = 0; round < 5; ++round) {
        testing::TempSystemRoot root;
        LocalCloud::Settings settings;
        settings.folder = root.path() / "cloud";
        auto cloud = std::make_unique<LocalCloud>(settings);
        cloud->Start();
        auto stopped = std::async(std::launch::async, [&cloud] { cloud->Stop(); });
        if (stopped.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "round " << round << ": the cloud's stop did not end";
            std::fflush(stdout);
            std::_Exit(1);  // the stop's thread can never be joined
        }
    }
}

// What admin requests stored is forgotten in place, and the stopped broker runs again: a long
// fuzzing run resets the cloud so, without ending its threads.
TEST(LocalCloudAdminTest, ClearStoresForgetsWhatRequestsStoredAndTheCloudServesOn) {
    testing::TempSystemRoot root;
    LocalCloud::Settings settings;
    settings.folder = root.path() / "cloud";
    LocalCloud cloud(settings);
    cloud.Start();
    const int port = cloud.AdminPort();
    ASSERT_EQ(Raw(port, HttpMethod::PUT, "/shadows/box/config", R"({"state":{"desired":{"level":3}}})").first, 200);
    ASSERT_EQ(Raw(port, HttpMethod::PUT, "/consents/box", R"([{"purposeId":"p1","state":"granted"}])").first, 200);
    ASSERT_EQ(Raw(port, HttpMethod::PUT, "/objects/bucket/key", "bytes").first, 200);
    ASSERT_EQ(Raw(port, HttpMethod::POST, "/broker/stop", "").first, 200);

    cloud.ClearStores();

    EXPECT_EQ(Raw(port, HttpMethod::GET, "/shadows/box/config", "").first, 404);
    EXPECT_EQ(Raw(port, HttpMethod::GET, "/consents/box", "").first, 404);
    EXPECT_EQ(Raw(port, HttpMethod::GET, "/objects", "").second, nlohmann::json::array());
    EXPECT_EQ(Raw(port, HttpMethod::GET, "/messages", "").second, nlohmann::json::array());
    EXPECT_EQ(Raw(port, HttpMethod::GET, "/status", "").second.value("broker_running", false), true);
    EXPECT_EQ(Raw(port, HttpMethod::PUT, "/shadows/box/config", R"({"state":{"desired":{"level":4}}})").first, 200);
    cloud.Stop();
}

}  // namespace
}  // namespace zelko::cloud::test
