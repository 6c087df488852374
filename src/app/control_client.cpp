// The control socket's client side: blocking, one request and one answer.

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/control.hpp"
#include "util/env.hpp"
#include "util/utf8.hpp"

namespace tarnwick::control {
namespace {

// Far above any answer the daemon gives, so that a broken daemon cannot
// make the client hold without bound.
constexpr std::size_t k_max_answer = std::size_t(16) << 20;

// Closes the descriptor on each return path of `ask`. A copy would close it twice, so keep it a
// plain local.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

Result<std::string> ask(const std::filesystem::path& folder, std::string_view request) {
    Fd socket{TRY(connect(folder))};
    timeval time_out{};
    // The limit holds for each `recv` call, so an answer that arrives in pieces gets a new 10
    // seconds for every piece.
    time_out.tv_sec = k_time_out.count();
    ::setsockopt(socket.fd, SOL_SOCKET, SO_RCVTIMEO, &time_out, sizeof time_out);
    const std::string line = std::string(request) + "\n";
    std::size_t sent = 0;
    // `send` may take only part of the line; `sent` marks where the next call goes on.
    while (sent < line.size()) {
        // With MSG_NOSIGNAL a daemon that has closed the socket gives an EPIPE error instead of a
        // SIGPIPE that would end the process.
        const ssize_t n = ::send(socket.fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(io_error("writing to the control socket", errno));
        }
        sent += static_cast<std::size_t>(n);
    }
    std::string answer;
    char buffer[8192];
    // Stops at the first line feed or at the size bound. A 100 KB answer needs at least 13 rounds
    // of this 8192-byte buffer.
    while (answer.find('\n') == std::string::npos && answer.size() < k_max_answer) {
        const ssize_t n = ::recv(socket.fd, buffer, sizeof buffer, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return fail(ErrorKind::unavailable, "the daemon did not answer within 10 seconds");
            return std::unexpected(io_error("reading the control socket", errno));
        }
        // The daemon closed the connection: what has arrived so far counts as the answer, and may
        // be empty.
        if (n == 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    if (const auto end = answer.find('\n'); end != std::string::npos) answer.resize(end + 1);
    // Checked on the whole answer, since one character's bytes may be split between two reads.
    if (!utf8_valid(answer)) return fail(ErrorKind::corrupt, "stream did not contain valid UTF-8");
    return std::string(trim_unicode_space(answer));
}

Result<std::string> request_code(const std::filesystem::path& folder) { return ask(folder, "code"); }

Result<std::string> request_usage(const std::filesystem::path& folder, std::uint64_t since) {
    return ask(folder, "usage " + std::to_string(since));
}

Result<std::string> request_version(const std::filesystem::path& folder) { return ask(folder, "version"); }

Result<void> say_checked(const std::filesystem::path& folder) {
    TRY(ask(folder, "checked"));
    return {};
}

Result<void> request_stop(const std::filesystem::path& folder) {
    TRY(ask(folder, "stop"));
    return {};
}

Result<void> say_restarting(const std::filesystem::path& folder) {
    TRY(ask(folder, "restarting"));
    return {};
}

Result<std::optional<std::string>> request_agent_code(const std::filesystem::path& folder, std::string_view agent) {
    std::string answer = TRY(ask(folder, "agent " + std::string(agent)));
    // 9 is the length of "refused: ", so the error carries only the daemon's reason.
    if (answer.starts_with("refused: ")) return fail(ErrorKind::forbidden, answer.substr(9));
    // An empty answer must be caught before the last line, which would pass it on as a code.
    if (answer.empty()) return fail(ErrorKind::unavailable, "the daemon closed the socket");
    if (answer == "pending") return std::optional<std::string>();
    return std::optional<std::string>(std::move(answer));
}

}  // namespace tarnwick::control
