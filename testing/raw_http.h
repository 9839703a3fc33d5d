#pragma once

// A request written to a loopback port as it stands, for servers tested with what ordinary clients
// send (no body, no length) or what they never send.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

namespace zelko::testing {

// The answer to the request, as far as it came within the wait (3 s unless said); one answer is
// enough, its body ending with the length announced.
inline std::string RawHttpAnswer(int port, const std::string& request, int wait_seconds = 3) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "";
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval timeout{wait_seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buffer[512];
        for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
            answer.append(buffer, static_cast<size_t>(got));
            const auto head_end = answer.find("\r\n\r\n");
            const auto length_at = answer.find("Content-Length: ");
            if (head_end != std::string::npos && length_at < head_end &&
                answer.size() >= head_end + 4 + std::stoul(answer.substr(length_at + 16)))
                break;
        }
    }
    ::close(fd);
    return answer;
}

}  // namespace zelko::testing
