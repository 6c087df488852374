// A reflector for the program tests, on loopback (or in a namespace the test
// makes) and nothing else. It registers links, gives each a relay port of
// its own, forwards the datagrams of visitors at a relay port to the link
// as flows (announcing each new one with a flow-opened message) and the
// link's flow datagrams back to their visitors, and answers probes at a
// relay port with a door-seen message. On the test's word (lines on
// standard input) it reports chosen seen and door-seen addresses, moves
// every relay port, goes silent and speaks again, and sends wakes and
// bumps. It answers the live-slot question: 1 opens or holds the slot and
// is answered the text of the last `live` word (empty before one), 0 closes
// it and is answered empty. It also serves the bridge a wake asks for: a
// WebSocket on loopback at the port "bridge at <port>" names, where the
// device's bridge sends the wake's token back; the test's words join
// visitors to the latest bridge and send their requests, and the messages
// the device sends back are said whole. What it does is written to standard output, one line
// each, for the test to wait on.
//
// Usage: reflector <port> [<IPv4 address>]   (0: the system's choice; the
// line "reflector at <port>" says which; the address is 127.0.0.1 unless
// given, one of a namespace the test made)
// Words: seen <addr>, door-seen <addr>, move, silent, speak, wake <port>
// (the n-th wake's token is 16 bytes of n), bump, live <text>, join
// <visitor> <text>, ask <visitor> <id> <hex payload>, leave <visitor>,
// unbridge, quit.
// Said of the live slot, counted from 1 each: "live open <n>" (an open or
// a keep), "live close <n>".
// Said of the bridge: "bridge <n> at <path> woken <hex token>", "reply
// <visitor> <id> <kind> <hex payload>", "bridge <n> ended".
//
// The datagrams are served on one thread, poll() over the link socket, the
// relay sockets and standard input; the bridge on a thread of its own.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/reflect_wire.hpp"
#include "util/encoding.hpp"

namespace {

using tarnwick::Bytes;
using tarnwick::ByteView;
namespace reflect = tarnwick::net::reflect;
using reflect::Address;

std::mutex say_mutex;

void say(const std::string& line) {
    std::lock_guard lock(say_mutex);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::uint32_t read_be32(std::string_view b) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[0])) << 24 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[1])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[2])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[3]));
}

// One bridge a device opened. Frames to the device: type 1 joins a visitor
// (its id, then its opening text), type 2 says it left, type 0 is a piece of
// a message (visitor, message number, last flag, data); a message is an id,
// a kind (0 a request) and its payload.
struct BridgeSession : std::enable_shared_from_this<BridgeSession> {
    BridgeSession(tcp::socket socket, int n) : ws(std::move(socket)), n(n) {}

    websocket::stream<tcp::socket> ws;
    const int n;
    beast::flat_buffer buffer;
    beast::http::request<beast::http::empty_body> asked;
    std::deque<std::string> queue;
    bool writing = false, woken = false, open = true;
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::string> parts;  // by visitor and number
    std::uint32_t number = 1;

    void start() {
        auto self = shared_from_this();
        beast::http::async_read(ws.next_layer(), buffer, asked, [self](beast::error_code ec, std::size_t) {
            if (ec) return self->ended();
            self->buffer.consume(self->buffer.size());
            self->ws.async_accept(self->asked, [self](beast::error_code ec) {
                if (ec) return self->ended();
                self->ws.binary(true);
                self->read();
            });
        });
    }
    void ended() {
        if (!open) return;
        open = false;
        say("bridge " + std::to_string(n) + " ended");
    }
    void read() {
        auto self = shared_from_this();
        ws.async_read(buffer, [self](beast::error_code ec, std::size_t) {
            if (ec) return self->ended();
            const std::string frame = beast::buffers_to_string(self->buffer.data());
            self->buffer.consume(self->buffer.size());
            self->got(frame);
            self->read();
        });
    }
    void got(const std::string& frame) {
        if (!woken) {
            woken = true;
            say("bridge " + std::to_string(n) + " at " + std::string(asked.target()) + " woken " +
                tarnwick::hex_encode(tarnwick::as_bytes(frame)));
            return;
        }
        if (frame.size() < 10 || frame[0] != 0) return;
        const std::uint32_t visitor = read_be32(frame.substr(1, 4)), number = read_be32(frame.substr(5, 4));
        std::string& part = parts[{visitor, number}];
        part += frame.substr(10);
        if (frame[9] == 0) return;
        const std::string whole = std::move(part);
        parts.erase({visitor, number});
        if (whole.size() < 5) return;
        say("reply " + std::to_string(visitor) + " " + std::to_string(read_be32(whole)) + " " +
            std::to_string(static_cast<unsigned char>(whole[4])) + " " +
            tarnwick::hex_encode(tarnwick::as_bytes(std::string_view(whole).substr(5))));
    }
    void send(std::string bytes) {
        queue.push_back(std::move(bytes));
        if (!writing) write_next();
    }
    void write_next() {
        if (queue.empty() || !open) {
            writing = false;
            return;
        }
        writing = true;
        auto self = shared_from_this();
        ws.async_write(asio::buffer(queue.front()), [self](beast::error_code ec, std::size_t) {
            self->queue.pop_front();
            if (ec) {
                self->writing = false;
                return self->ended();
            }
            self->write_next();
        });
    }
    void join(std::uint32_t visitor, const std::string& text) { send('\1' + be32(visitor) + text); }
    void leave(std::uint32_t visitor) { send('\2' + be32(visitor)); }
    void ask(std::uint32_t visitor, std::uint32_t id, const std::string& payload) {
        const std::string message = be32(id) + '\0' + payload;
        const std::uint32_t this_number = number++;
        std::size_t at = 0;
        do {
            const std::size_t cut = std::min<std::size_t>(16'384, message.size() - at);
            send('\0' + be32(visitor) + be32(this_number) + static_cast<char>(at + cut == message.size() ? 1 : 0) +
                 message.substr(at, cut));
            at += cut;
        } while (at < message.size());
    }
};

// Accepts bridges on loopback, one after another as they come; the words
// act on the latest.
struct BridgeServer {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    std::shared_ptr<BridgeSession> latest;
    int count = 0;
    std::thread thread;

    BridgeServer() {
        accept();
        thread = std::thread([this] { io.run(); });
    }
    ~BridgeServer() {
        io.stop();
        thread.join();
    }
    std::uint16_t port() const { return acceptor.local_endpoint().port(); }
    void accept() {
        acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
            if (ec) return;
            latest = std::make_shared<BridgeSession>(std::move(socket), ++count);
            latest->start();
            accept();
        });
    }
    // Runs `act` on the latest bridge, on the bridge's thread.
    template <class Act>
    void on_latest(Act act) {
        asio::post(io, [this, act = std::move(act)] {
            if (latest && latest->open) act(*latest);
        });
    }
    void word(const std::string& verb, std::istringstream& in) {
        std::uint32_t visitor = 0, id = 0;
        std::string text;
        if (verb == "join") {
            in >> visitor;
            std::getline(in, text);
            if (!text.empty() && text.front() == ' ') text.erase(0, 1);
            on_latest([visitor, text](BridgeSession& b) { b.join(visitor, text); });
        } else if (verb == "ask") {
            in >> visitor >> id >> text;
            auto payload = tarnwick::hex_decode(text);
            if (!payload) return;
            on_latest([visitor, id, bytes = std::string(tarnwick::as_text(*payload))](BridgeSession& b) {
                b.ask(visitor, id, bytes);
            });
        } else if (verb == "leave") {
            in >> visitor;
            on_latest([visitor](BridgeSession& b) { b.leave(visitor); });
        } else if (verb == "unbridge") {
            on_latest([](BridgeSession& b) {
                auto self = b.shared_from_this();
                b.ws.async_close(websocket::close_code::normal, [self](beast::error_code) {});
            });
        }
    }
};

// The address every socket of the reflector is bound to.
Address g_at = Address::v4(127, 0, 0, 1, 0);

int bound_socket(std::uint16_t port, std::uint16_t& got) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_storage s{};
    Address at = g_at;
    at.port = port;
    const auto len = at.to_sockaddr(s);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&s), len) != 0) return -1;
    socklen_t l = sizeof s;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&s), &l);
    got = Address::from_sockaddr(s)->port;
    return fd;
}

void send_to(int fd, ByteView bytes, const Address& to) {
    sockaddr_storage s{};
    const auto len = to.to_sockaddr(s);
    (void)::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&s), len);
}

void put16(Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}

void put_address(Bytes& b, const Address& a) {
    b.push_back(a.v6 ? 16 : 4);
    b.insert(b.end(), a.ip.begin(), a.ip.begin() + (a.v6 ? 16 : 4));
    put16(b, a.port);
}

struct Link {
    Address at;  // the device's link socket
    int relay = -1;
    std::uint16_t relay_port = 0;
    std::map<std::string, std::uint32_t> flows;  // by visitor address text
    std::map<std::uint32_t, Address> visitors;
    std::uint32_t next_flow = 1;
};

struct Reflector {
    int control = -1;
    std::vector<std::unique_ptr<Link>> links;
    std::optional<Address> seen;
    std::optional<Address> door_seen;
    std::string live_text;
    int live_opens = 0, live_closes = 0;
    bool silent = false;
    std::uint8_t wakes = 0;
    BridgeServer* bridge = nullptr;

    Link* link_at(const Address& a) {
        for (auto& l : links)
            if (l->at == a) return l.get();
        return nullptr;
    }

    Bytes allocated(const Link& link) const {
        Bytes b = {0, 0, 0, 0, 2};
        put16(b, link.relay_port);
        put_address(b, seen.value_or(link.at));
        b.push_back(0);
        for (std::uint64_t counter : {1ull, 2ull, 3ull, 4ull})
            for (int i = 7; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(counter >> (8 * i)));
        return b;
    }

    void open_relay(Link& link) {
        if (link.relay >= 0) ::close(link.relay);
        link.relay = bound_socket(0, link.relay_port);
        say("link " + link.at.text() + " relay " + std::to_string(link.relay_port));
    }

    void from_device(ByteView d, const Address& from) {
        if (d.size() < 4) return;
        const std::uint32_t flow = (std::uint32_t{d[0]} << 24) | (std::uint32_t{d[1]} << 16) | (std::uint32_t{d[2]} << 8) | d[3];
        Link* link = link_at(from);
        if (flow != 0) {
            if (!link) return;
            if (auto it = link->visitors.find(flow); it != link->visitors.end())
                send_to(link->relay, d.subspan(4), it->second);
            return;
        }
        if (d.size() < 5 || silent) return;
        if (d[4] == 1 && d.size() == 5) {
            if (!link) {
                links.push_back(std::make_unique<Link>());
                link = links.back().get();
                link->at = from;
                open_relay(*link);
            }
            send_to(control, allocated(*link), from);
        } else if (d[4] == 4 && d.size() == 6 && link) {
            // Said before it is answered: a device that waits on the answer
            // has been seen asking by then.
            if (d[5] == 1) say("live open " + std::to_string(++live_opens));
            else if (d[5] == 0) say("live close " + std::to_string(++live_closes));
            Bytes b = {0, 0, 0, 0, 5};
            if (d[5] == 1) b.insert(b.end(), live_text.begin(), live_text.end());
            send_to(control, b, from);
        }
    }

    void at_relay(Link& link, ByteView d, const Address& from) {
        static constexpr std::uint8_t probe_head[8] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
        if (d.size() == 20 && std::memcmp(d.data(), probe_head, 8) == 0) {
            Bytes b = {0, 0, 0, 0, 7};
            b.insert(b.end(), d.begin() + 8, d.end());
            put_address(b, door_seen.value_or(from));
            if (!silent) send_to(control, b, link.at);
            say("probe from " + from.text());
            return;
        }
        if (d.size() == 4 && d[0] == 0x40) return;  // a punch
        const std::string key = from.text();
        auto it = link.flows.find(key);
        if (it == link.flows.end()) {
            const std::uint32_t id = link.next_flow++;
            it = link.flows.emplace(key, id).first;
            link.visitors[id] = from;
            Bytes opened = {0, 0, 0, 0, 8};
            const Bytes idb = reflect::frame(id, {});
            opened.insert(opened.end(), idb.begin(), idb.end());
            put_address(opened, from);
            send_to(control, opened, link.at);
            say("flow " + std::to_string(id) + " from " + key);
        }
        const Bytes framed = reflect::frame(it->second, d);
        send_to(control, framed, link.at);
    }

    void to_every_link(const Bytes& b) {
        for (auto& l : links) send_to(control, b, l->at);
    }

    bool word(const std::string& line) {
        std::istringstream in(line);
        std::string verb, rest;
        in >> verb;
        if (verb == "join" || verb == "ask" || verb == "leave" || verb == "unbridge") {
            bridge->word(verb, in);
            say("done " + verb);
            return true;
        }
        std::getline(in, rest);
        if (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
        if (verb == "quit") return false;
        if (verb == "seen") seen = Address::parse(rest);
        if (verb == "door-seen") door_seen = Address::parse(rest);
        if (verb == "silent") silent = true;
        if (verb == "speak") silent = false;
        if (verb == "live") live_text = rest;
        if (verb == "move")
            for (auto& l : links) {
                open_relay(*l);
                send_to(control, allocated(*l), l->at);
            }
        if (verb == "bump") to_every_link(Bytes{0, 0, 0, 0, 6});
        if (verb == "wake") {
            Bytes b = {0, 0, 0, 0, 3};
            b.insert(b.end(), 16, ++wakes);
            put16(b, static_cast<std::uint16_t>(std::stoul(rest)));
            to_every_link(b);
        }
        say("done " + verb);
        return true;
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: reflector <port> [<IPv4 address>]\n");
        return 2;
    }
    if (argc == 3) {
        const auto at = Address::parse(std::string(argv[2]) + ":0");
        if (!at || at->v6) {
            std::fprintf(stderr, "reflector: %s is no IPv4 address\n", argv[2]);
            return 2;
        }
        g_at = *at;
    }
    Reflector r;
    std::uint16_t port = 0;
    r.control = bound_socket(static_cast<std::uint16_t>(std::stoul(argv[1])), port);
    if (r.control < 0) {
        std::fprintf(stderr, "reflector: cannot bind\n");
        return 1;
    }
    say("reflector at " + std::to_string(port));
    BridgeServer bridge;
    r.bridge = &bridge;
    say("bridge at " + std::to_string(bridge.port()));
    std::vector<std::uint8_t> buffer(65536);
    std::string pending;
    for (;;) {
        std::vector<pollfd> fds = {{0, POLLIN, 0}, {r.control, POLLIN, 0}};
        for (auto& l : r.links) fds.push_back({l->relay, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0) continue;
        if (fds[0].revents & (POLLIN | POLLHUP)) {
            char chunk[512];
            const auto n = ::read(0, chunk, sizeof chunk);
            if (n <= 0) return 0;
            pending.append(chunk, static_cast<std::size_t>(n));
            for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
                const std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                if (!r.word(line)) return 0;
            }
        }
        for (std::size_t i = 1; i < fds.size(); ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            sockaddr_storage from{};
            socklen_t from_len = sizeof from;
            const auto n = ::recvfrom(fds[i].fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
            if (n < 0) continue;
            const ByteView d(buffer.data(), static_cast<std::size_t>(n));
            const auto sender = Address::from_sockaddr(from);
            if (!sender) continue;
            if (i == 1) {
                r.from_device(d, *sender);
                continue;
            }
            for (auto& l : r.links)
                if (l->relay == fds[i].fd) r.at_relay(*l, d, *sender);
        }
    }
}
