// Opening endpoints: the server on a bound socket, and a client endpoint per
// outgoing connection.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>

#include <cerrno>
#include <cstring>

#include "net/endpoint.hpp"
#include "util/files.hpp"

namespace tarnwick::net {

namespace {

// Larger socket buffers keep bursts at loopback speed from being dropped.
void widen_buffers(int fd) {
    const int size = 8 * 1024 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

asio::ip::udp::socket adopt(asio::io_context& io, int fd) {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    asio::ip::udp::socket socket(io);
    socket.assign(local.ss_family == AF_INET6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), fd);
    return socket;
}

}  // namespace

Result<int> bind_udp(const std::string& ip, std::uint16_t port) {
    sockaddr_storage address{};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    if (inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        length = sizeof *v4;
    } else if (inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        length = sizeof *v6;
    } else {
        return fail(ErrorKind::invalid, "not an IP address: " + ip);
    }
    const int fd = ::socket(address.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::unexpected(io_error("making a UDP socket", errno));
    if (address.ss_family == AF_INET6) {
        const int off = 0;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    }
    widen_buffers(fd);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        const int err = errno;
        ::close(fd);
        return std::unexpected(io_error("binding UDP " + ip + " port " + std::to_string(port), err));
    }
    return fd;
}

Result<Server> Server::open(asio::io_context& io, int udp_socket, const TlsIdentity& identity, ServerOptions options) {
    auto tls = ServerTls::make(identity);
    if (!tls) {
        ::close(udp_socket);
        return std::unexpected(tls.error());
    }
    Server server;
    server.endpoint_ = std::make_shared<Endpoint>(io, adopt(io, udp_socket), true);
    server.endpoint_->tls = std::move(*tls);
    server.endpoint_->options = options;
    server.endpoint_->enrol();
    asio::post(server.endpoint_->strand, [e = server.endpoint_] { e->start(); });
    return server;
}

void Server::next_connection(std::function<void(Result<Incoming>)> done) {
    auto e = endpoint_;
    asio::post(e->strand, [e, done = std::move(done)]() mutable {
        if (!e->accepted.empty()) {
            auto next = e->accepted.front();
            e->accepted.pop_front();
            done(Incoming(next));
        } else if (e->closed) {
            done(fail(ErrorKind::unavailable, "the endpoint is closed"));
        } else {
            e->accept_waiter = std::move(done);
        }
    });
}

Result<void> Server::replace_identity(const TlsIdentity& identity) {
    auto tls = TRY(ServerTls::make(identity));
    auto e = endpoint_;
    asio::post(e->strand, [e, tls = std::move(tls)]() mutable { e->tls = std::move(tls); });
    return {};
}

std::uint16_t Server::local_port() const {
    const auto& local = endpoint_->local;
    return local.ss_family == AF_INET ? ntohs(reinterpret_cast<const sockaddr_in&>(local).sin_port)
                                      : ntohs(reinterpret_cast<const sockaddr_in6&>(local).sin6_port);
}

void Server::close() {
    auto e = endpoint_;
    asio::post(e->strand, [e] {
        e->close_all();
        if (e->accept_waiter) {
            auto done = std::move(e->accept_waiter);
            e->accept_waiter = nullptr;
            done(fail(ErrorKind::unavailable, "the endpoint is closed"));
        }
    });
}

namespace {

struct Url {
    std::string host;  // without brackets
    std::uint16_t port = 443;
    std::string authority;
    std::string path;
};

Result<Url> parse_url(const std::string& url) {
    constexpr std::string_view scheme = "https://";
    if (!url.starts_with(scheme)) return fail(ErrorKind::invalid, "not an https URL: " + url);
    const std::string rest = url.substr(scheme.size());
    const std::size_t slash = rest.find('/');
    Url out;
    out.authority = rest.substr(0, slash);
    out.path = slash == std::string::npos ? "/" : rest.substr(slash);
    std::string port;
    if (out.authority.starts_with('[')) {
        const std::size_t close = out.authority.find(']');
        if (close == std::string::npos) return fail(ErrorKind::invalid, "a bad address in " + url);
        out.host = out.authority.substr(1, close - 1);
        if (close + 1 < out.authority.size()) {
            if (out.authority[close + 1] != ':') return fail(ErrorKind::invalid, "a bad address in " + url);
            port = out.authority.substr(close + 2);
        }
    } else {
        const std::size_t colon = out.authority.rfind(':');
        out.host = out.authority.substr(0, colon);
        if (colon != std::string::npos) port = out.authority.substr(colon + 1);
    }
    if (!port.empty()) {
        if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos || std::stoul(port) > 65535 ||
            std::stoul(port) == 0) {
            return fail(ErrorKind::invalid, "a bad port in " + url);
        }
        out.port = static_cast<std::uint16_t>(std::stoul(port));
    }
    if (out.host.empty()) return fail(ErrorKind::invalid, "no host in " + url);
    return out;
}

void start_client(asio::io_context& io, const Url& url, const sockaddr_storage& remote, socklen_t remote_len,
                  const ClientOptions& options, std::function<void(Result<Session>)> done) {
    auto fd = bind_udp(remote.ss_family == AF_INET6 ? "::" : "0.0.0.0", 0);
    if (!fd) return done(std::unexpected(fd.error()));
    auto endpoint = std::make_shared<Endpoint>(io, adopt(io, *fd), false);
    endpoint->enrol();
    asio::post(endpoint->strand, [endpoint, url, remote, remote_len, options, done = std::move(done)]() mutable {
        auto entry = std::make_shared<ConnEntry>(endpoint);
        entry->remote = remote;
        entry->remote_len = remote_len;
        entry->ip = ip_text(remote);
        entry->timer = std::make_unique<asio::steady_timer>(endpoint->strand);
        Path path;
        path.local = endpoint->local;
        path.local_len = endpoint->local_len;
        path.remote = remote;
        path.remote_len = remote_len;
        const auto idle = static_cast<Tstamp>(std::chrono::nanoseconds(options.idle_timeout).count());
        auto conn = Conn::connect(path, url.authority, url.path, options.pin, steady_now(), endpoint->events_for(entry),
                                  idle, options.max_udp_payload);
        if (!conn) {
            for (const auto& key : entry->cids) endpoint->routes.erase(key);
            return done(std::unexpected(conn.error()));
        }
        entry->conn = std::move(*conn);
        entry->connect_waiter = std::move(done);
        endpoint->conns.insert(entry);
        endpoint->start();
        endpoint->after_io(entry);
    });
}

}  // namespace

void connect(asio::io_context& io, const std::string& url_text, const ClientOptions& options,
             std::function<void(Result<Session>)> done) {
    auto url = parse_url(url_text);
    if (!url) {
        asio::post(io, [done = std::move(done), error = url.error()] { done(std::unexpected(error)); });
        return;
    }
    sockaddr_storage remote{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&remote);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&remote);
    if (inet_pton(AF_INET, url->host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(url->port);
        return start_client(io, *url, remote, sizeof *v4, options, std::move(done));
    }
    if (inet_pton(AF_INET6, url->host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(url->port);
        return start_client(io, *url, remote, sizeof *v6, options, std::move(done));
    }
    auto resolver = std::make_shared<asio::ip::udp::resolver>(io);
    resolver->async_resolve(
        url->host, std::to_string(url->port),
        [&io, resolver, url = *url, options, done = std::move(done)](const boost::system::error_code& ec,
                                                                     asio::ip::udp::resolver::results_type found) mutable {
            if (ec || found.empty()) return done(fail(ErrorKind::unavailable, "cannot resolve " + url.host));
            const auto endpoint = found.begin()->endpoint();
            sockaddr_storage remote{};
            std::memcpy(&remote, endpoint.data(), endpoint.size());
            start_client(io, url, remote, static_cast<socklen_t>(endpoint.size()), options, std::move(done));
        });
}

}  // namespace tarnwick::net
