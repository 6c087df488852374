#pragma once
// A plain HTTP/1.1 client for the benches that ask a program's loopback
// server: no process started per request, so that what is timed is the
// request. Blocking; any thread.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <regex>
#include <string>
#include <utility>

namespace tarnwick::bench {

// One HTTP/1.1 request to 127.0.0.1:port, closed after the answer: the
// status and the body.
inline std::pair<int, std::string> http(std::uint16_t port, const std::string& method, const std::string& target,
                                        const std::string& token, const std::string& body = {}) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (fd >= 0) ::close(fd);
        return {0, "no connection"};
    }
    std::string ask = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n";
    if (!token.empty()) ask += "Authorization: Bearer " + token + "\r\n";
    ask += "\r\n" + body;
    for (std::size_t sent = 0; sent < ask.size();) {
        const ssize_t n = ::send(fd, ask.data() + sent, ask.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    std::string got;
    char buf[16384];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    std::smatch m;
    if (!std::regex_search(got, m, std::regex("^HTTP/1\\.1 ([0-9]{3})"))) return {0, got};
    const auto head_end = got.find("\r\n\r\n");
    std::string rest = head_end == std::string::npos ? std::string() : got.substr(head_end + 4);
    if (got.substr(0, head_end).find("chunked") != std::string::npos) {
        // De-chunk: size line, bytes, CRLF, until a zero size.
        std::string plain;
        for (std::size_t at = 0;;) {
            const auto eol = rest.find("\r\n", at);
            if (eol == std::string::npos) break;
            const std::size_t n = std::stoul(rest.substr(at, eol - at), nullptr, 16);
            if (n == 0) break;
            plain += rest.substr(eol + 2, n);
            at = eol + 2 + n + 2;
        }
        rest = std::move(plain);
    }
    return {std::stoi(m[1]), rest};
}

}  // namespace tarnwick::bench
