// The network half of router port mapping: SSDP, the HTTP exchange, SOAP,
// the PCP and NAT-PMP questions, and the order in which routers are asked.
//
// Every operation is a coroutine on a strand of its own, so that the timer
// that bounds a wait and the coroutine it cuts short never run at once;
// the timer's handler holds the socket and a flag, never the frame. Every
// object with a destructor in a statement that awaits is a named local,
// moved in: g++ 12 destroys the temporaries of such a statement twice.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <mutex>
#include <utility>

#include "net/portmap.hpp"
#include "util/utf8.hpp"

namespace tarnwick::net::portmap {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;
constexpr auto k_step = std::chrono::seconds(1);
constexpr auto use = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t k_read_piece = 4096;
constexpr std::size_t k_answer_most = 65536;
constexpr std::size_t k_datagram_most = 1100;

template <class T>
using Task = asio::awaitable<T>;

// Cancels what `target` waits for once `after` has passed, unless disarmed
// first.
template <class Target>
class Bound {
public:
    Bound(asio::any_io_executor executor, std::shared_ptr<Target> target, Clock::duration after)
        : timer_(executor, after), armed_(std::make_shared<bool>(true)) {
        timer_.async_wait([armed = armed_, target = std::move(target)](boost::system::error_code error) {
            if (!error && *armed) target->cancel();
        });
    }
    ~Bound() { *armed_ = false; }
    Bound(const Bound&) = delete;
    Bound& operator=(const Bound&) = delete;

private:
    asio::steady_timer timer_;
    std::shared_ptr<bool> armed_;
};

// Runs `task` on a strand of its own and hands its value to `done`.
// Nothing inside throws on purpose; a throw (an allocation) ends as
// `on_throw`.
template <class T>
void run(asio::io_context& io, Task<T> task, Done<T> done, T on_throw = T{}) {
    asio::co_spawn(asio::make_strand(io), std::move(task),
                   [done = std::move(done), on_throw = std::move(on_throw)](std::exception_ptr failed, T value) {
                       done(failed ? std::move(on_throw) : std::move(value));
                   });
}

std::optional<udp::endpoint> endpoint_of(const Peer& peer) {
    boost::system::error_code error;
    const auto ip = asio::ip::make_address(peer.ip, error);
    if (error) return std::nullopt;
    return udp::endpoint(ip, peer.port);
}

// "a.b.c.d:port" or "[v6]:port" as host and port texts.
std::optional<std::pair<std::string, std::string>> host_and_port(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
    return std::pair{std::string(host), std::string(text.substr(colon + 1))};
}

Task<std::optional<Found>> discover_task(std::string target, bool allow_loopback) {
    auto executor = co_await asio::this_coro::executor;
    const auto parts = host_and_port(target);
    if (!parts) co_return std::nullopt;
    boost::system::error_code error;
    const auto group = asio::ip::make_address(parts->first, error);
    if (error) co_return std::nullopt;
    const auto port = std::strtoul(parts->second.c_str(), nullptr, 10);
    if (port == 0 || port > 65535) co_return std::nullopt;
    auto socket = std::make_shared<udp::socket>(executor);
    socket->open(udp::v4(), error);
    if (!error) socket->bind(udp::endpoint(udp::v4(), 0), error);
    if (error) co_return std::nullopt;
    const std::string search = search_request();
    auto [sent_error, sent] = co_await socket->async_send_to(
        asio::buffer(search), udp::endpoint(group, static_cast<std::uint16_t>(port)), use);
    if (sent_error) co_return std::nullopt;
    const auto deadline = Clock::now() + k_step;
    std::array<char, 2048> buffer{};
    for (;;) {
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) co_return std::nullopt;
        udp::endpoint sender;
        Bound bound(executor, socket, left);
        auto [got_error, got] = co_await socket->async_receive_from(asio::buffer(buffer), sender, use);
        if (got_error) co_return std::nullopt;
        const std::string text = utf8_replace_bad_runs(std::string_view(buffer.data(), got));
        const auto location = header(text, "location");
        if (!location) continue;
        const std::string ip = sender.address().to_string();
        // Another host of the LAN, or a location naming one, is passed by.
        if (!location_allowed(*location, ip, allow_loopback)) continue;
        co_return Found{Peer{ip, sender.port()}, *location};
    }
}

Task<Result<std::string>> http_task(std::string host, std::string head, std::string body) {
    auto executor = co_await asio::this_coro::executor;
    const auto parts = host_and_port(host);
    if (!parts) co_return fail(ErrorKind::io, "could not resolve to any address");
    auto socket = std::make_shared<tcp::socket>(executor);
    {
        // Resolving and connecting share the one second.
        auto resolver = std::make_shared<tcp::resolver>(executor);
        Bound resolving(executor, resolver, k_step);
        const auto started = Clock::now();
        auto [resolve_error, found] = co_await resolver->async_resolve(parts->first, parts->second, use);
        if (resolve_error || found.empty()) co_return fail(ErrorKind::io, "could not resolve to any address");
        Bound connecting(executor, socket, std::max(Clock::duration::zero(), k_step - (Clock::now() - started)));
        auto [connect_error, at] = co_await asio::async_connect(*socket, found, use);
        if (connect_error) co_return fail(ErrorKind::io, "connect: " + connect_error.message());
    }
    {
        const std::string request = http_request(head, body);
        Bound writing(executor, socket, k_step);
        auto [write_error, wrote] = co_await asio::async_write(*socket, asio::buffer(request), use);
        if (write_error) co_return fail(ErrorKind::io, "write: " + write_error.message());
    }
    std::string answer;
    std::array<char, k_read_piece> buffer{};
    for (;;) {
        Bound reading(executor, socket, k_step);
        auto [read_error, got] = co_await socket->async_read_some(asio::buffer(buffer), use);
        answer.append(buffer.data(), got);
        if (read_error || answer.size() > k_answer_most) break;
        if (complete_by_length(utf8_replace_bad_runs(answer))) break;
    }
    co_return utf8_replace_bad_runs(answer);
}

Task<std::optional<std::string>> soap_task(Upnp at, std::string action, std::string args) {
    std::string host = at.host;
    std::string head = soap_head(at.host, at.path, at.service, action);
    std::string body = soap_body(action, at.service, args);
    auto answer = co_await http_task(std::move(host), std::move(head), std::move(body));
    if (!answer || !soap_accepted(*answer)) co_return std::nullopt;
    std::optional<std::string> accepted = std::move(*answer);
    co_return accepted;
}

Task<std::optional<Control>> control_task(std::string location) {
    const auto at = split_url(location);
    if (!at) co_return std::nullopt;
    std::string host = at->first;
    std::string head = description_head(at->first, at->second);
    std::string body;
    auto answer = co_await http_task(std::move(host), std::move(head), std::move(body));
    if (!answer) co_return std::nullopt;
    std::optional<Control> control = control_in(location, *answer);
    co_return control;
}

Task<std::optional<Mapped>> upnp_task(std::string location, std::string lan, std::uint16_t port) {
    std::string where = location;
    const auto control = co_await control_task(std::move(where));
    if (!control) co_return std::nullopt;
    Upnp at{control->host, control->path, control->service};
    Upnp add_at = at;
    std::string add = "AddPortMapping";
    std::string add_args = upnp_add_args(lan, port);
    const auto added = co_await soap_task(std::move(add_at), std::move(add), std::move(add_args));
    if (!added) co_return std::nullopt;
    std::optional<std::string> ip;
    Upnp ask_at = at;
    std::string ask = "GetExternalIPAddress";
    std::string no_args;
    const auto answer = co_await soap_task(std::move(ask_at), std::move(ask), std::move(no_args));
    if (answer) {
        if (auto named = tag(*answer, "NewExternalIPAddress")) {
            boost::system::error_code error;
            const auto address = asio::ip::make_address(std::string(*named), error);
            if (!error) ip = address.to_string();
        }
    }
    std::optional<Mapped> mapped = Mapped{std::move(at), "upnp", port, std::move(ip)};
    co_return mapped;
}

// A UDP socket bound to `bind_ip` (port 0) and connected to `server`.
std::shared_ptr<udp::socket> connected(asio::any_io_executor executor, const std::string& bind_ip,
                                       const Peer& server) {
    const auto to = endpoint_of(server);
    if (!to) return nullptr;
    boost::system::error_code error;
    const auto from = asio::ip::make_address(bind_ip, error);
    if (error) return nullptr;
    auto socket = std::make_shared<udp::socket>(executor);
    socket->open(to->protocol(), error);
    if (!error) socket->bind(udp::endpoint(from, 0), error);
    if (!error) socket->connect(*to, error);
    if (error) return nullptr;
    return socket;
}

Task<std::optional<std::string>> ask_on(const std::shared_ptr<udp::socket>& socket, std::vector<std::uint8_t> request,
                                        std::size_t min, std::uint8_t version) {
    auto executor = co_await asio::this_coro::executor;
    std::vector<char> buffer(k_datagram_most);
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto [send_error, sent] = co_await socket->async_send(asio::buffer(request), use);
        if (send_error) co_return std::nullopt;
        Bound waiting(executor, socket, k_step);
        auto [got_error, got] = co_await socket->async_receive(asio::buffer(buffer), use);
        if (got_error || got < min || static_cast<std::uint8_t>(buffer[0]) != version) continue;
        co_return std::string(buffer.data(), got);
    }
    co_return std::nullopt;
}

template <std::size_t N>
std::vector<std::uint8_t> bytes_of(const std::array<std::uint8_t, N>& a) {
    return std::vector<std::uint8_t>(a.begin(), a.end());
}

Task<std::optional<Mapped>> pcp_task(Peer gateway, std::string lan, std::uint16_t port, Nonce nonce) {
    auto executor = co_await asio::this_coro::executor;
    auto socket = connected(executor, lan, gateway);
    if (!socket) co_return std::nullopt;
    auto request = bytes_of(pcp_request(nonce, lan, port, k_lease));
    const auto answer = co_await ask_on(socket, std::move(request), 60, 2);
    if (!answer) co_return std::nullopt;
    auto granted = pcp_granted(*answer, nonce, port);
    if (!granted) co_return std::nullopt;
    std::optional<Mapped> mapped =
        Mapped{Pcp{std::move(gateway), std::move(lan), nonce}, "pcp", granted->first, std::move(granted->second)};
    co_return mapped;
}

Task<std::optional<Mapped>> natpmp_task(Peer gateway, std::uint16_t port) {
    auto executor = co_await asio::this_coro::executor;
    auto socket = connected(executor, "0.0.0.0", gateway);
    if (!socket) co_return std::nullopt;
    auto request = bytes_of(natpmp_request(port, port, k_lease));
    const auto answer = co_await ask_on(socket, std::move(request), 16, 0);
    if (!answer) co_return std::nullopt;
    const auto external = natpmp_granted(*answer);
    if (!external) co_return std::nullopt;
    std::optional<std::string> ip;
    std::vector<std::uint8_t> public_address(2, 0);  // version 0, opcode 0
    const auto address = co_await ask_on(socket, std::move(public_address), 12, 0);
    if (address) ip = natpmp_address(*address);
    std::optional<Mapped> mapped = Mapped{NatPmp{std::move(gateway)}, "nat-pmp", *external, std::move(ip)};
    co_return mapped;
}

// The LAN address with its last byte 1; none when that is the address.
std::optional<std::string> guessed_gateway(const std::string& lan) {
    boost::system::error_code error;
    const auto v4 = asio::ip::make_address_v4(lan, error);
    if (error) return std::nullopt;
    auto bytes = v4.to_bytes();
    bytes[3] = 1;
    const asio::ip::address_v4 gateway(bytes);
    if (gateway == v4) return std::nullopt;
    return gateway.to_string();
}

Task<std::optional<Mapped>> map_task(std::string lan, std::uint16_t port, Where where, std::shared_ptr<Stop> stop) {
    auto nonce = [&where] { return where.nonce ? where.nonce() : Nonce{}; };
    auto stopped = [&stop] { return stop && stop->stopped.load(); };
    std::string target = where.ssdp;
    const auto found = co_await discover_task(std::move(target), where.allow_loopback);
    if (found && !stopped()) {
        std::string location = found->location;
        std::string upnp_lan = lan;
        auto upnp = co_await upnp_task(std::move(location), std::move(upnp_lan), port);
        if (upnp) co_return upnp;
        if (stopped()) co_return std::nullopt;
        Peer at{found->sender.ip, where.server_port};
        Peer pcp_at = at;
        std::string pcp_lan = lan;
        auto pcp = co_await pcp_task(std::move(pcp_at), std::move(pcp_lan), port, nonce());
        if (pcp) co_return pcp;
        if (stopped()) co_return std::nullopt;
        auto natpmp = co_await natpmp_task(std::move(at), port);
        if (natpmp) co_return natpmp;
    }
    const auto gateway = guessed_gateway(lan);
    if (!gateway || stopped()) co_return std::nullopt;
    Peer at{*gateway, where.server_port};
    Peer pcp_at = at;
    std::string pcp_lan = lan;
    auto pcp = co_await pcp_task(std::move(pcp_at), std::move(pcp_lan), port, nonce());
    if (pcp) co_return pcp;
    if (stopped()) co_return std::nullopt;
    auto natpmp = co_await natpmp_task(std::move(at), port);
    co_return natpmp;
}

Task<bool> unmap_task(Mapped mapped, std::uint16_t port) {
    auto executor = co_await asio::this_coro::executor;
    if (const auto* upnp = std::get_if<Upnp>(&mapped.via)) {
        Upnp at = *upnp;
        std::string action = "DeletePortMapping";
        std::string args = upnp_delete_args(mapped.port);
        const auto answer = co_await soap_task(std::move(at), std::move(action), std::move(args));
        co_return answer.has_value();
    }
    if (const auto* pcp = std::get_if<Pcp>(&mapped.via)) {
        auto socket = connected(executor, pcp->client, pcp->server);
        if (!socket) co_return false;
        auto request = bytes_of(pcp_request(pcp->nonce, pcp->client, port, 0));
        const auto answer = co_await ask_on(socket, std::move(request), 60, 2);
        co_return answer && pcp_removed(*answer);
    }
    const auto& natpmp = std::get<NatPmp>(mapped.via);
    auto socket = connected(executor, "0.0.0.0", natpmp.server);
    if (!socket) co_return false;
    auto request = bytes_of(natpmp_request(port, 0, 0));
    const auto answer = co_await ask_on(socket, std::move(request), 16, 0);
    co_return answer && natpmp_removed(*answer);
}

}  // namespace

void discover(asio::io_context& io, std::string target, bool allow_loopback, Done<std::optional<Found>> done) {
    run(io, discover_task(std::move(target), allow_loopback), std::move(done));
}

void http(asio::io_context& io, std::string host, std::string head, std::string body, Done<Result<std::string>> done) {
    run<Result<std::string>>(io, http_task(std::move(host), std::move(head), std::move(body)), std::move(done),
                             fail(ErrorKind::io, "the exchange failed"));
}

void soap(asio::io_context& io, Upnp at, std::string action, std::string args, Done<std::optional<std::string>> done) {
    run(io, soap_task(std::move(at), std::move(action), std::move(args)), std::move(done));
}

void control_of(asio::io_context& io, std::string location, Done<std::optional<Control>> done) {
    run(io, control_task(std::move(location)), std::move(done));
}

void upnp_map(asio::io_context& io, std::string location, std::string lan, std::uint16_t port,
              Done<std::optional<Mapped>> done) {
    run(io, upnp_task(std::move(location), std::move(lan), port), std::move(done));
}

void ask_version(asio::io_context& io, std::string bind_ip, Peer server, std::vector<std::uint8_t> request,
                 std::size_t min, std::uint8_t version, Done<std::optional<std::string>> done) {
    auto task = [](std::string bind_ip, Peer server, std::vector<std::uint8_t> request, std::size_t min,
                   std::uint8_t version) -> Task<std::optional<std::string>> {
        auto executor = co_await asio::this_coro::executor;
        auto socket = connected(executor, bind_ip, server);
        if (!socket) co_return std::nullopt;
        auto answer = co_await ask_on(socket, std::move(request), min, version);
        co_return answer;
    };
    run(io, task(std::move(bind_ip), std::move(server), std::move(request), min, version), std::move(done));
}

void pcp_map(asio::io_context& io, Peer gateway, std::string lan, std::uint16_t port, Nonce nonce,
             Done<std::optional<Mapped>> done) {
    run(io, pcp_task(std::move(gateway), std::move(lan), port, nonce), std::move(done));
}

void natpmp_map(asio::io_context& io, Peer gateway, std::uint16_t port, Done<std::optional<Mapped>> done) {
    run(io, natpmp_task(std::move(gateway), port), std::move(done));
}

void map(asio::io_context& io, std::string lan, std::uint16_t port, Where where, std::shared_ptr<Stop> stop,
         Done<std::optional<Mapped>> done) {
    run(io, map_task(std::move(lan), port, std::move(where), std::move(stop)), std::move(done));
}

void unmap(asio::io_context& io, Mapped mapped, std::uint16_t port, Done<bool> done) {
    run(io, unmap_task(std::move(mapped), port), std::move(done));
}

void map_within(asio::io_context& io, std::string lan, std::uint16_t port, Where where, Clock::duration limit,
                Done<std::optional<Mapped>> done) {
    // Whichever of the answer and the limit comes first calls `done`.
    struct Race {
        std::mutex mutex;
        Done<std::optional<Mapped>> done;
        asio::steady_timer timer;
        explicit Race(asio::io_context& io) : timer(io) {}
        void finish(std::optional<Mapped> mapped) {
            Done<std::optional<Mapped>> then;
            {
                std::lock_guard lock(mutex);
                then = std::exchange(done, nullptr);
                timer.cancel();
            }
            if (then) then(std::move(mapped));
        }
    };
    auto race = std::make_shared<Race>(io);
    race->done = std::move(done);
    auto stop = std::make_shared<Stop>();
    race->timer.expires_after(limit);
    race->timer.async_wait([race, stop](boost::system::error_code error) {
        if (error) return;
        stop->stopped = true;
        race->finish(std::nullopt);
    });
    map(io, std::move(lan), port, std::move(where), stop, [race](std::optional<Mapped> mapped) {
        race->finish(std::move(mapped));
    });
}

}  // namespace tarnwick::net::portmap
