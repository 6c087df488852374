// Invitations at a real `tarnwick` home over QUIC: INVITE.PEEK of one code
// while the home holds 1,000 open invitations, against KV.GET of one row at
// the same door over the same connection; and INVITE.REDEEM, against four
// KV.PUTs of rows the size of an invitation row (the redeem's durable
// writes: the row deleted, the spent mark, the contact), interleaved in the
// same run. Goals: a peek at least 0.5x a KV.GET, a redeem at least 0.7x
// four KV.PUTs.
//
// The invitations are planted while the program is stopped: the 1,000
// that stay open and one more per redeem, each an invitation to connect
// (no offer to mint), all redeemed by one signed-in stranger.
//
// Then the owner's list of open invitations over the real local web server
// on 127.0.0.1, in this process: `GET /owner/api/invites` with 200 open
// rows and the live badge with 50 people waiting on it, one keep-alive
// connection asking one request after another, against `open_invites` of
// the same state called here, interleaved in the same run. Goal: the route
// at most 1.3x the call.

#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "bench_util.hpp"
#include "daemon/daemon.hpp"
#include "daemon/owner.hpp"
#include "daemon/runtime.hpp"
#include "daemon/invites/invites.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "keep_alive.hpp"
#include "live_profile.hpp"
#include "peer/hello.hpp"
#include "peer/runtime.hpp"
#include "peer/streams.hpp"
#include "program_door.hpp"
#include "substrate/text.hpp"
#include "web/server.hpp"
#include "web/site.hpp"

namespace tarnwick_bench_invites {

using namespace tarnwick;
namespace fs = std::filesystem;

namespace {

const std::string k_vault_key(64, '6');
constexpr std::size_t k_open = 1000;

// Open invitations to connect under fresh codes; the codes.
std::vector<std::string> plant(const fs::path& root, std::size_t count) {
    auto d = daemon::Daemon::make(bench::profile_of(root), daemon::ListenAddress{}, daemon::Reaches{});
    if (!d) bench::die("daemon: " + d.error().message);
    const std::uint64_t now = (*d)->env().now_ms() / 1000;
    std::vector<std::string> codes;
    for (std::size_t i = 0; i < count; ++i) {
        codes.push_back(hail::random_hex(daemon::k_code_bytes));
        const daemon::Invite invite{true, "", "", "", roles::Role::viewer, now, now + daemon::k_invite_life_s};
        if (auto put = daemon::put_invite(**d, daemon::invite_hash(codes.back()), invite); !put)
            bench::die("an invitation: " + put.error().message);
    }
    return codes;
}

// The open list through the real server against the call it answers.
void bench_open_list(int runs, bool tiny) {
    const int per_run = tiny ? 5 : 200;
    const bench::LiveHome home("invites-list");
    daemon::Daemon& d = *home.d;
    const std::uint64_t now = d.env().now_ms() / 1000;
    for (std::uint64_t i = 0; i < 200; ++i) {
        const daemon::Invite invite{true, "", "", i % 3 ? "" : "did:dht:someone", roles::Role::viewer, now - i,
                                    now + daemon::k_invite_life_s};
        if (!daemon::put_invite(d, daemon::invite_hash(hail::random_hex(daemon::k_code_bytes)), invite))
            bench::die("an invitation row");
    }
    auto minted = daemon::mint_live(d);
    if (!minted) bench::die("the badge: " + minted.error().message);
    const std::string badge = (*minted)["id"];
    const std::string code = *daemon::invite_code((*minted)["link"].get<std::string>());
    for (int i = 0; i < 50; ++i)
        if (!daemon::live_redeem(d, code, "did:dht:" + hail::SigningKey::generate().address(), ""))
            bench::die("a visitor's ask");
    const std::string expected = to_compact(json(daemon::open_invites(d)));
    if (daemon::open_invites(d).size() != 201 || daemon::open_invites(d)[0]["asks"].size() != 50)
        bench::die("the list is not the badge with 50 asks and 200 rows");

    daemon::Runtime runtime(2, 2);
    auto site = web::full_router(home.d, web::runtime_after(runtime), web::runtime_blocking(runtime));
    const auto [fd, port] = bench::loopback_listener();
    auto started = web::start_server(runtime, site, fd, web::Listener::loopback);
    if (!started) bench::die("starting the web server: " + started.error().message);
    {
        bench::KeptConnection connection(port);
        const std::string sign_in = daemon::mint_bootstrap_for(d, daemon::Principal{});
        const auto [signed_in, session] =
            connection.ask("POST", "/owner/api/session", "", json{{"code", sign_in}}.dump());
        const json parsed = json::parse(session, nullptr, false);
        if (signed_in != 200 || !parsed.contains("token")) bench::die("signing in: " + session);
        const std::string token = parsed["token"].get<std::string>();

        // The badge lapses a minute after it was last shown: each side
        // shows it before its timed requests, as the room does.
        const auto route = [&] {
            if (!daemon::live_keep_shown(d, badge)) bench::die("the badge lapsed");
            bench::Timer t;
            for (int i = 0; i < per_run; ++i) {
                const auto [status, body] = connection.ask("GET", "/owner/api/invites", token);
                if (status != 200 || body.size() != expected.size()) bench::die("GET invites answered otherwise");
            }
            return t.seconds() * 1e3 / per_run;
        };
        const auto call = [&] {
            if (!daemon::live_keep_shown(d, badge)) bench::die("the badge lapsed");
            bench::Timer t;
            for (int i = 0; i < per_run; ++i)
                if (to_compact(json(daemon::open_invites(d))).size() != expected.size())
                    bench::die("open_invites gave another list");
            return t.seconds() * 1e3 / per_run;
        };
        const bench::Pair list = bench::interleave(runs, !tiny, route, call);
        bench::report("GET /owner/api/invites, 200+1", "ms", list, "open_invites, written");
        std::printf("requests per run: %d on one keep-alive connection; goal: at most 1.3x\n", per_run);
    }
    (*started)->stop();
    (void)(*started)->drained(std::chrono::steady_clock::now() + std::chrono::seconds(10));
}

}  // namespace

int run(int argc, char** argv) {
    const bool tiny = bench::tiny(argc, argv);
    const int runs = bench::runs(argc, argv);
    const std::size_t per_run = tiny ? 2 : 40;
    const fs::path root = fs::temp_directory_path() / ("tarnwick-bench-invites-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    setenv("TARNWICK1_VAULT_KEY", k_vault_key.c_str(), 1);

    const bench::Home home = bench::made_home(root, k_vault_key);
    const std::size_t redeems = per_run * static_cast<std::size_t>(runs + 1);
    const std::vector<std::string> codes = plant(root, (tiny ? 10 : k_open) + redeems);
    auto program = bench::start(root, k_vault_key);

    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    peer::run_on(io);
    const std::string way = bench::way_to(bench::profile_of(root), home);
    const auto token_of = [&](const peer::Signer& signer) {
        auto token = peer::sign_in(way, home.address, *home.cap, signer);
        if (!token) bench::die("sign-in: " + token.error().message());
        return *token;
    };
    const std::string owner = token_of(peer::Signer{home.person, std::nullopt, *home.person_key});
    const hail::SigningKey stranger_key = hail::SigningKey::generate();
    const std::string stranger =
        token_of(peer::Signer{"did:dht:" + stranger_key.address(), std::nullopt, stranger_key});
    const auto ask = [&](const std::string& line, std::string_view body = {}) {
        auto reply = peer::wt::request(way, home.address, *home.cap, line, body);
        if (!reply) bench::die(line + ": " + reply.error().message());
        if (reply->status != 200) bench::die(line + ": " + std::to_string(reply->status) + " " + reply->body);
    };
    // A row the size of a sealed invitation row.
    const std::string value = "\"" + std::string(220, 'x') + "\"";
    ask("KV.PUT t/bench/one s:" + owner, value);

    const std::string peeked = codes.back();
    const auto peeking = [&] {
        bench::Timer t;
        for (std::size_t i = 0; i < per_run; ++i) ask("INVITE.PEEK " + peeked);
        return static_cast<double>(per_run) / t.seconds();
    };
    const auto getting = [&] {
        bench::Timer t;
        for (std::size_t i = 0; i < per_run; ++i) ask("KV.GET t/bench/one s:" + owner);
        return static_cast<double>(per_run) / t.seconds();
    };
    const bench::Pair peeks = bench::interleave(runs, !tiny, peeking, getting);
    bench::report(tiny ? "INVITE.PEEK, tiny" : "INVITE.PEEK at 1,000 open", "req/s", peeks, "KV.GET of one row");

    std::size_t next = 0;
    std::size_t put = 0;
    const auto redeeming = [&] {
        bench::Timer t;
        for (std::size_t i = 0; i < per_run; ++i) ask("INVITE.REDEEM " + codes.at(next++) + " s:" + stranger);
        return static_cast<double>(per_run) / t.seconds();
    };
    const auto putting = [&] {
        bench::Timer t;
        for (std::size_t i = 0; i < per_run; ++i)
            for (int w = 0; w < 4; ++w) ask("KV.PUT t/bench/r" + std::to_string(put++ % 1000) + " s:" + owner, value);
        return static_cast<double>(per_run) / t.seconds();
    };
    const bench::Pair spends = bench::interleave(runs, !tiny, redeeming, putting);
    bench::report(tiny ? "INVITE.REDEEM, tiny" : "INVITE.REDEEM", "req/s", spends, "four KV.PUTs");
    std::printf("requests per run and side: %zu; goals: a peek at least 0.5x, a redeem at least 0.7x\n", per_run);

    peer::stop();
    work.reset();
    io.stop();
    runner.join();
    bench::stop(*program);
    fs::remove_all(root);

    bench_open_list(runs, tiny);
    return 0;
}

}  // namespace tarnwick_bench_invites

TARNWICK_BENCH_MAIN(invites)
