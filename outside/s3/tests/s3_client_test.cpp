/*
 * Drives S3Client::DownloadFile on worker threads against a gated scripted HTTP client and a
 * loopback server that never answers. It checks that a cancel by path, a cancel of all, and the
 * run's stop each end a transfer without error, leave complete false and keep the bytes that
 * arrived in the .part file, while downloads nobody cancelled finish. Each download runs on its
 * own std::thread, and its Download result is read only after the join.
 */
#include "outside/s3/s3_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "outside/http/http_client.h"
#include "outside/http/http_errors.h"
#include "outside/iot/iot_credential.h"
#include "testing/scripted_http_client.h"
#include "testing/temp_system_root.h"

namespace zelko::shared::s3 {
namespace {

using namespace std::chrono_literals;

// An object store whose transfers stop after their first ten bytes until the test opens their
// gate; a transfer the client aborts ends as a cut transfer does.
class GatedHttpClient : public zelko::testing::ScriptedHttpClient {
  public:
    // The scripted answer after the gate is 200 with an empty body, so a transfer that passes both
    // sink calls delivers exactly the twenty gated bytes.
    GatedHttpClient() : ScriptedHttpClient([](const http::HttpRequest&) { return Answer{200, "", {}}; }) {}
    using ScriptedHttpClient::Perform;

    error::Error Perform(const http::HttpRequest& request, http::IHttpResponse*& response,
                         const http::HttpBodySink& sink) override {
        const std::string url = request.GetUrl();
        // The first ten bytes go out before the gate, so a download cancelled while parked has
        // already stored them; that is why each cancelled transfer here reports size 10.
        const bool first_taken = sink("0123456789", 10);
        {
            std::unique_lock lock(mutex_);
            ++started_[url];
            changed_.notify_all();
            // Blocks this transfer until Open is called for its URL; started_ is bumped first, so
            // WaitStarted can see that the request is parked.
            changed_.wait(lock, [&] { return open_.count(url) > 0; });
        }
        // A sink that returns false is how the client refuses data after a cancel. Answering with
        // a transfer error and no response is how an aborted transfer ends, and DownloadFile must
        // treat it as cut, not failed.
        if (!first_taken || !sink("abcdefghij", 10)) {
            response = nullptr;
            return http::MakeTransferError(42, "Callback aborted");
        }
        return ScriptedHttpClient::Perform(request, response, sink);
    }
    // True once a request for url has reached the gate; false after five seconds without one.
    bool WaitStarted(const std::string& url) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 5s, [&] { return started_[url] > 0; });
    }
    // Opening is sticky: a URL opened before its request arrives passes the gate at once, which
    // the c.bin case relies on.
    void Open(const std::string& url) {
        std::lock_guard lock(mutex_);
        open_[url] = true;
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, int> started_;
    std::map<std::string, bool> open_;
};

// What one DownloadFile call returned, filled by its thread and read only after the join.
struct Download {
    error::Error error;
    uint64_t size = 0;
    bool complete = false;
};

class S3ClientTest : public zelko::testing::SystemRootTest {
  protected:
    // The thread captures out by reference, so the Download must outlive the join.
    std::thread Start(const std::string& name, Download& out) {
        return std::thread([this, name, &out] {
            out.error = s3.DownloadFile(nullptr, &credential, "s3://bucket/" + name, Path(name), out.size,
                                        out.complete);
        });
    }
    std::string Path(const std::string& name) const { return (scratch() / name).string(); }
    static std::string Url(const std::string& name) { return "http://127.0.0.1:1/objects/bucket/" + name; }

    std::shared_ptr<GatedHttpClient> http = std::make_shared<GatedHttpClient>();
    S3Client s3{http, "http://127.0.0.1:1/objects"};
    iot::IoTCredential credential{error::Error(), "id", "secret", "token", "2030-01-01T00:00:00Z"};
};

TEST_F(S3ClientTest, ACancelStopsItsOwnDownloadAlone) {
    Download a, b;
    std::thread first = Start("a.bin", a);
    ASSERT_TRUE(http->WaitStarted(Url("a.bin")));
    // a is parked after its first ten bytes, so the cancel makes the second sink call fail and a
    // stops at size 10.
    s3.CancelDownload(Path("a.bin"));
    // A download that starts after the cancel neither loses it for the first nor is cut by it.
    std::thread second = Start("b.bin", b);
    ASSERT_TRUE(http->WaitStarted(Url("b.bin")));
    http->Open(Url("a.bin"));
    http->Open(Url("b.bin"));
    first.join();
    second.join();

    EXPECT_FALSE(a.error) << a.error.what();
    EXPECT_FALSE(a.complete);
    EXPECT_EQ(a.size, 10u);
    // The incomplete download leaves no file at the target path, only the part file.
    EXPECT_FALSE(std::filesystem::exists(Path("a.bin")));
    EXPECT_TRUE(std::filesystem::exists(Path("a.bin") + ".part"));

    EXPECT_FALSE(b.error) << b.error.what();
    EXPECT_TRUE(b.complete);
    // Twenty bytes: both gated halves arrived and the part file became b.bin.
    EXPECT_EQ(b.size, 20u);
    std::ifstream in(Path("b.bin"));
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "0123456789abcdefghij");

    // A cancel for a path with nothing under way is not kept for a later download to it.
    s3.CancelDownload(Path("c.bin"));
    Download c;
    // Opened before the start so the request runs straight through; a leftover cancel would show
    // up as complete being false.
    http->Open(Url("c.bin"));
    std::thread third = Start("c.bin", c);
    third.join();
    EXPECT_TRUE(c.complete);
}

TEST_F(S3ClientTest, CancellingEveryDownloadStopsAllUnderWay) {
    Download a, b;
    std::thread first = Start("a.bin", a);
    std::thread second = Start("b.bin", b);
    ASSERT_TRUE(http->WaitStarted(Url("a.bin")));
    ASSERT_TRUE(http->WaitStarted(Url("b.bin")));
    // Both transfers are parked at the gate here, so the cancel of all must reach both of their
    // tokens.
    s3.CancelDownload();
    http->Open(Url("a.bin"));
    http->Open(Url("b.bin"));
    first.join();
    second.join();
    EXPECT_FALSE(a.complete);
    EXPECT_FALSE(b.complete);
    EXPECT_EQ(a.size, 10u);
    EXPECT_EQ(b.size, 10u);
}

// A loopback server that takes one request and answers nothing: it closes the connection when the
// test ends, or after three seconds.
class SilentServer {
  public:
    // Binding port 0 on loopback lets the kernel pick a free port; getsockname reads it back for
    // the client's endpoint.
    SilentServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(listener_, 4) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            throw std::runtime_error("no loopback port");
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            // Only one connection is served; shutting down the listener makes accept fail, so the
            // thread returns without one.
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            char request[4096];
            (void)!::read(client, request, sizeof request);
            std::unique_lock lock(mutex_);
            asked_ = true;
            changed_.notify_all();
            // Holds the connection open without a reply, so only a cancel can end the client's
            // transfer; the three-second bound keeps a cancel that does not work from hanging the
            // test.
            changed_.wait_for(lock, 3s, [this] { return ending_; });
            ::close(client);
        });
    }
    ~SilentServer() {
        {
            std::lock_guard lock(mutex_);
            ending_ = true;
        }
        changed_.notify_all();
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    int port() const { return port_; }
    bool WaitAsked() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 5s, [this] { return asked_; });
    }

  private:
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool asked_ = false;
    bool ending_ = false;
};

// Through the real HTTP client: no byte arrives, so only a cancel (the download's own or the run's
// stop) can end the transfer; either keeps the resume point the part file holds and is no error.
TEST_F(S3ClientTest, ACancelOrTheRunStopEndsADownloadTheServerHoldsSilentAtOnce) {
    // Each case ends the same held transfer in a different way: the download's own cancel by path,
    // or the process-wide run stop.
    struct Case {
        const char* name;
        std::function<void(S3Client&, const std::string& path)> cancel;
    } cases[] = {
        {"own cancel", [](S3Client& client, const std::string& path) { client.CancelDownload(path); }},
        {"run stop", [](S3Client&, const std::string&) { foundation::TriggerRunStop(); }},
    };
    for (const auto& c : cases) {
        // BeginRun opens each case and also follows the loop, so the stop raised by TriggerRunStop
        // in one case is not left in force afterwards.
        foundation::BeginRun();
        SilentServer server;
        // A null HTTP client makes S3Client use its libcurl client, so the cancel has to end a
        // real socket wait.
        S3Client client(nullptr, "http://127.0.0.1:" + std::to_string(server.port()) + "/objects");
        // Five bytes already in the part file, with size 5, ask DownloadFile to resume from byte
        // 5; the server never sends more, so size and the part file must stay at 5.
        std::ofstream(Path("held.bin") + ".part", std::ios::binary) << "01234";
        Download held;
        held.size = 5;
        std::thread download([&] {
            held.error = client.DownloadFile(nullptr, &credential, "s3://bucket/held.bin", Path("held.bin"),
                                             held.size, held.complete);
        });
        ASSERT_TRUE(server.WaitAsked()) << c.name;
        const auto start = std::chrono::steady_clock::now();
        c.cancel(client, Path("held.bin"));
        download.join();
        // The one-second bound shows that the cancel ended the wait at once, rather than the
        // server closing after three seconds.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << c.name;
        EXPECT_FALSE(held.error) << c.name << ": " << held.error.what();
        EXPECT_FALSE(held.complete) << c.name;
        EXPECT_EQ(held.size, 5u) << c.name;
        EXPECT_EQ(std::filesystem::file_size(Path("held.bin") + ".part"), 5u) << c.name;
    }
    foundation::BeginRun();
}

}  // namespace
}  // namespace zelko::shared::s3
