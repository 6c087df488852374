// Taking a knock at a home that holds the most knock rows kept (200), each
// from another sender, against what it is made of: one read of those rows
// and one sealed row written, interleaved in the same run. Goal: a knock
// taken in at most 1.3x that time.
//
// Each knock comes from a new sender, so every one also pushes the oldest
// row out: the home stays at 200 rows on both sides.
//
// Then the owner's lists over the real local web server on 127.0.0.1:
// `GET /owner/api/knocks` and `GET /owner/api/following` at 200 rows each,
// one keep-alive connection asking one request after another, against the
// daemon calls they consist of (`knocks`, `following`) in this process,
// interleaved in the same run. Goal: each route at most 1.3x its call.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "daemon/daemon.hpp"
#include "daemon/owner.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/people/people.hpp"
#include "daemon/runtime.hpp"
#include "live_profile.hpp"
#include "web/server.hpp"
#include "web/site.hpp"

namespace tarnwick_bench_people {

using namespace tarnwick;
using tarnwick::bench::die;
using tarnwick::bench::Timer;

namespace {

// A listening socket on 127.0.0.1 at a port the kernel picks.
std::pair<int, std::uint16_t> listening_socket() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size) != 0)
        die("a listening socket");
    return {fd, ntohs(at.sin_port)};
}

// One keep-alive HTTP/1.1 connection, a request at a time; an answer is
// read to the end of the body its content-length gives.
class Connection {
public:
    explicit Connection(std::uint16_t port) : port_(port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int on = 1;
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) die("connecting");
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    ~Connection() { ::close(fd_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The status and the body.
    std::pair<int, std::string> ask(const std::string& method, const std::string& target, const std::string& token,
                                    const std::string& body = {}) {
        std::string wire = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n";
        if (!token.empty()) wire += "Authorization: Bearer " + token + "\r\n";
        if (!body.empty()) wire += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
        wire += "\r\n" + body;
        for (std::size_t sent = 0; sent < wire.size();) {
            const ssize_t n = ::send(fd_, wire.data() + sent, wire.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) die("sending a request");
            sent += static_cast<std::size_t>(n);
        }
        std::size_t end = std::string::npos;
        while ((end = kept_.find("\r\n\r\n")) == std::string::npos) more();
        const std::string head = kept_.substr(0, end);
        std::size_t length = 0;
        for (const char* name : {"content-length: ", "Content-Length: "})
            if (const auto at = head.find(name); at != std::string::npos) length = std::strtoull(head.c_str() + at + std::strlen(name), nullptr, 10);
        while (kept_.size() < end + 4 + length) more();
        const int status = std::atoi(head.c_str() + head.find(' ') + 1);
        std::string answer = kept_.substr(end + 4, length);
        kept_.erase(0, end + 4 + length);
        return {status, std::move(answer)};
    }

private:
    void more() {
        char buffer[65536];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) die("the server closed the connection");
        kept_.append(buffer, static_cast<std::size_t>(n));
    }
    int fd_ = -1;
    std::uint16_t port_;
    std::string kept_;
};

}  // namespace

// The owner's lists through the real server against the calls they answer.
void bench_routes(daemon::Daemon& d, const std::shared_ptr<daemon::Daemon>& held, int runs, bool tiny) {
    const int per_run = tiny ? 5 : 200;
    for (std::size_t i = 0; i < 200; ++i) {
        const std::string did = "did:dht:" + hail::SigningKey::generate().address();
        if (!daemon::me_put(d, daemon::k_follow_prefix, did, json{{"did", did}, {"name", "Someone"}, {"since", 1000 + i}}))
            die("a follow row");
    }
    if (daemon::knocks(d).size() != people::k_knocks_kept || daemon::following(d).size() != 200)
        die("the lists are not 200 rows each");

    daemon::Runtime runtime(2, 2);
    auto site = web::full_router(held, web::runtime_after(runtime), web::runtime_blocking(runtime));
    const auto [fd, port] = listening_socket();
    auto started = web::start_server(runtime, site, fd, web::Listener::loopback);
    if (!started) die("starting the web server: " + started.error().message);
    {
        Connection connection(port);
        const std::string code = daemon::mint_bootstrap_for(d, daemon::Principal{});
        const auto [signed_in, session] = connection.ask("POST", "/owner/api/session", "", json{{"code", code}}.dump());
        const json parsed = json::parse(session, nullptr, false);
        if (signed_in != 200 || !parsed.contains("token")) die("signing in: " + session);
        const std::string token = parsed["token"].get<std::string>();

        const auto route = [&](const char* target, const std::string& expected) {
            return [&connection, &token, target, expected, per_run] {
                Timer t;
                for (int i = 0; i < per_run; ++i) {
                    const auto [status, body] = connection.ask("GET", target, token);
                    if (status != 200 || body.size() != expected.size()) die(std::string(target) + " answered otherwise");
                }
                return t.seconds() * 1e3 / per_run;
            };
        };
        const auto call = [&](auto list) {
            return [&d, list, per_run] {
                Timer t;
                for (int i = 0; i < per_run; ++i)
                    if (list(d).size() != 200) die("a list of another length");
                return t.seconds() * 1e3 / per_run;
            };
        };
        const bench::Pair knocks = bench::interleave(runs, !tiny, route("/owner/api/knocks", to_compact(daemon::knocks(d))),
                                                     call([](daemon::Daemon& on) { return daemon::knocks(on); }));
        bench::report("GET /owner/api/knocks, 200 rows", "ms", knocks, "daemon::knocks");
        const bench::Pair following =
            bench::interleave(runs, !tiny, route("/owner/api/following", to_compact(daemon::following(d))),
                              call([](daemon::Daemon& on) { return daemon::following(on); }));
        bench::report("GET /owner/api/following, 200 rows", "ms", following, "daemon::following");
        std::printf("requests per run: %d on one keep-alive connection; goal: at most 1.3x\n", per_run);
    }
    (*started)->stop();
    (void)(*started)->drained(std::chrono::steady_clock::now() + std::chrono::seconds(10));
}

int run(int argc, char** argv) {
    const bool tiny = bench::tiny(argc, argv);
    const int runs = bench::runs(argc, argv);
    const int per_run = tiny ? 2 : 40;
    const bench::LiveHome home("people");
    daemon::Daemon& d = *home.d;

    std::vector<std::string> senders;
    for (std::size_t i = 0; i < people::k_knocks_kept; ++i) {
        senders.push_back("did:dht:" + hail::SigningKey::generate().address());
        const json row{{"at", 1000 + i}, {"count", 1}, {"from", senders.back()}, {"text", "knock knock"}};
        if (!daemon::me_put(d, daemon::k_knock_prefix, senders.back(), row)) die("a knock row");
    }
    std::uint64_t next = 0;
    const auto knocking = [&] {
        std::vector<std::string> fresh;
        for (int i = 0; i < per_run; ++i) fresh.push_back("did:dht:" + hail::SigningKey::generate().address());
        Timer t;
        for (const std::string& sender : fresh)
            if (!daemon::take_knock(d, sender, "  may I come in? ").ok()) die("a knock was refused");
        return t.seconds() * 1e3 / per_run;
    };
    const auto read_and_write = [&] {
        Timer t;
        for (int i = 0; i < per_run; ++i) {
            const std::vector<json> rows = daemon::me_entries(d, daemon::k_knock_prefix);
            if (rows.size() != people::k_knocks_kept) die("the home holds another number of knocks");
            json row = rows[next++ % rows.size()];
            row["text"] = "may I come in?";
            if (!daemon::me_put(d, daemon::k_knock_prefix, row["from"].get<std::string>(), row)) die("a row");
        }
        return t.seconds() * 1e3 / per_run;
    };
    const bench::Pair times = bench::interleave(runs, !tiny, knocking, read_and_write);
    bench::report(tiny ? "a knock taken, tiny" : "a knock taken at 200 rows", "ms", times, "one read and one write");
    std::printf("knocks per run: %d; goal: at most 1.3x\n", per_run);

    // Where the time goes: the read of the rows and one sealed write, apart.
    const auto reading = [&] {
        Timer t;
        for (int i = 0; i < per_run; ++i)
            if (daemon::me_entries(d, daemon::k_knock_prefix).size() != people::k_knocks_kept) die("the rows");
        return t.seconds() * 1e3 / per_run;
    };
    const auto writing = [&] {
        Timer t;
        for (int i = 0; i < per_run; ++i) {
            const std::string& from = senders[next++ % senders.size()];
            if (!daemon::me_put(d, "me/bench/", from, json{{"from", from}, {"text", "x"}})) die("a row");
        }
        return t.seconds() * 1e3 / per_run;
    };
    const bench::Pair parts = bench::interleave(runs, !tiny, reading, writing);
    bench::report("the parts: reading 200 knock rows", "ms", parts, "one sealed row written");

    bench_routes(d, home.d, runs, tiny);
    return 0;
}

}  // namespace tarnwick_bench_people

TARNWICK_BENCH_MAIN(people)
