// The control socket's server side: the claim of the socket file and one
// task per connection on the daemon's runtime.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <cerrno>
#include <cstring>

#include "app/control.hpp"
#include "daemon/asio.hpp"
#include "daemon/daemon.hpp"
#include "util/env.hpp"

namespace tarnwick::control {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

Listener::~Listener() {
    if (fd_ >= 0) ::close(fd_);
}

Result<Listener> claim(const std::filesystem::path& folder) {
    const std::filesystem::path path = folder / "control.sock";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof addr.sun_path) return fail(ErrorKind::invalid, "the path " + text + " is too long for a socket");
    std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
    (void)::unlink(text.c_str());  // a stale file left by a daemon that is gone
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(io_error("socket", errno));
    Listener held(fd);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        return std::unexpected(io_error("binding " + text, errno));
    // 0600 before listening: until `listen` nobody can connect, so nobody
    // gets in while the mode is still the umask's.
    if (::chmod(text.c_str(), 0600) != 0) return std::unexpected(io_error("chmod " + text, errno));
    if (::listen(fd, 64) != 0) return std::unexpected(io_error("listening on " + text, errno));
    return held;
}

namespace {

bool same_user(Socket& socket) {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return false;
    return peer.uid == ::geteuid();
}

// Reads one line of at most k_max_line bytes within the time-out; none when
// it is too long or too slow.
daemon::asio::awaitable<std::optional<std::string>> read_line(Socket& socket, std::chrono::steady_clock::duration time_out) {
    asio::steady_timer timer(co_await asio::this_coro::executor, time_out);
    timer.async_wait([&socket](const boost::system::error_code& ec) {
        if (!ec) socket.cancel();
    });
    std::string buffer;
    boost::system::error_code ec;
    const std::size_t n = co_await asio::async_read_until(
        socket, asio::dynamic_buffer(buffer, k_max_line + 1), '\n',
        asio::redirect_error(asio::use_awaitable, ec));
    timer.cancel();
    // A peer that ends its input without a line feed has still said its
    // line, unless it said too much.
    if (ec == asio::error::eof && buffer.size() <= k_max_line) co_return buffer;
    if (ec) co_return std::nullopt;
    buffer.resize(n - 1);
    co_return buffer;
}

daemon::asio::awaitable<void> answer_one(Socket socket, std::shared_ptr<daemon::Daemon> d,
                                         std::chrono::steady_clock::duration time_out) {
    if (!same_user(socket)) co_return;  // closed unanswered
    const auto line = co_await read_line(socket, time_out);
    std::string reply = line ? answer(*d, *line) : std::string(k_help);
    reply += '\n';
    boost::system::error_code ec;
    co_await asio::async_write(socket, asio::buffer(reply), asio::redirect_error(asio::use_awaitable, ec));
    socket.shutdown(Socket::shutdown_both, ec);
}

daemon::asio::awaitable<void> accept_loop(asio::local::stream_protocol::acceptor acceptor,
                                          std::shared_ptr<daemon::Daemon> d, std::chrono::steady_clock::duration time_out) {
    auto& io = static_cast<asio::io_context&>(acceptor.get_executor().context());
    while (true) {
        boost::system::error_code ec;
        // Each connection's task runs on a strand of its own, so that its
        // time-out and its read never run at once.
        Socket socket(asio::make_strand(io));
        co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            if (ec == asio::error::operation_aborted) co_return;
            co_await daemon::co_sleep(std::chrono::milliseconds(100));
            continue;
        }
        auto executor = socket.get_executor();
        asio::co_spawn(executor, answer_one(std::move(socket), d, time_out), asio::detached);
    }
}

}  // namespace

void serve_claimed(Listener listener, std::shared_ptr<daemon::Daemon> d, std::chrono::steady_clock::duration time_out) {
    daemon::Runtime* runtime = daemon::Runtime::current();
    if (runtime == nullptr) return;
    auto& io = daemon::io_of(*runtime);
    asio::local::stream_protocol::acceptor acceptor(io);
    boost::system::error_code ec;
    acceptor.assign(asio::local::stream_protocol(), listener.release(), ec);
    if (ec) return;
    asio::co_spawn(io, accept_loop(std::move(acceptor), std::move(d), time_out), asio::detached);
}

}  // namespace tarnwick::control
