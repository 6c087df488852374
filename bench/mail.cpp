// Whole mail deliveries to a real `tarnwick` home over QUIC, from a sender
// daemon in this process: the outbox entry written, the delivery (the
// recipient's record resolved at a loopback relay, the home's doors found,
// MAIL.LEAVE at the door) and the mail kept there, as many a round as the
// door keeps unread from one sender, each round from a fresh sender;
// against as many KV.PUTs of rows the size of a kept mail into a table of
// that home over the same transport in the same round. Goal: at least 0.5x.
//
// Senders are made before anything is timed (one profile each, its own
// program run once); the recipient's public profile is switched on while
// its program is stopped, so that its record names its home.

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "daemon/daemon.hpp"
#include "daemon/mail/mail.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/published/published.hpp"
#include "daemon/ways/ways.hpp"
#include "door_runs.hpp"
#include "live_profile.hpp"
#include "peer/hello.hpp"
#include "peer/streams.hpp"
#include "program_door.hpp"
#include "substrate/test_relay.hpp"

namespace tarnwick_bench_mail {

using namespace tarnwick;
namespace fs = std::filesystem;

namespace {

const std::string k_vault_key(64, '7');

std::shared_ptr<daemon::Daemon> daemon_on(const fs::path& root, const std::string& relay) {
    auto d = daemon::Daemon::make(bench::profile_of(root), daemon::ListenAddress{}, daemon::Reaches{{relay}, {}});
    if (!d) bench::die("daemon: " + d.error().message);
    return std::move(*d);
}

}  // namespace

int run(int argc, char** argv) {
    const bool tiny = bench::tiny(argc, argv);
    const int runs = bench::runs(argc, argv);
    const std::size_t per_round = daemon::mail::k_unread_per_sender;
    // Every round's mail stays unread at the door, which keeps so many from
    // strangers in all.
    const std::size_t rounds = static_cast<std::size_t>(runs) + (tiny ? 0 : 1);
    if (rounds * per_round > daemon::mail::k_unread_outside_book)
        bench::die("at most " + std::to_string(daemon::mail::k_unread_outside_book / per_round - 1) + " runs");
    const fs::path root = bench::fresh_root("mail");
    setenv("TARNWICK1_VAULT_KEY", k_vault_key.c_str(), 1);
    // A home on this machine is reached through the way its record names
    // only in test mode, on the sender's side and the recipient's.
    setenv("TARNWICK1_TEST_MODE", "1", 1);
    tarnwick::testing::TestRelay relay;
    const tarnwick::testing::Environment on_relay{{"TARNWICK1_RELAYS", relay.url()}, {"TARNWICK1_TEST_MODE", "1"}};

    // The recipient, its public profile on.
    const fs::path home_root = root / "home";
    const bench::Home home = [&] {
        bench::stop(*bench::start(home_root, k_vault_key, on_relay));
        return bench::read_home(bench::profile_of(home_root));
    }();
    {
        const auto d = daemon_on(home_root, relay.url());
        if (auto on = daemon::set_public_profile(*d, true); !on) bench::die("public profile: " + on.error().message);
    }
    // The senders' profiles, when they are stopped programs' (--stopped):
    // each write then opens the home's rows anew, as no home is live.
    bool stopped = false;
    for (int i = 1; i < argc; ++i) stopped = stopped || std::string_view(argv[i]) == "--stopped";
    std::vector<fs::path> senders;
    if (stopped) {
        for (std::size_t i = 0; i < rounds + 1; ++i) {
            senders.push_back(root / ("sender" + std::to_string(i)));
            bench::stop(*bench::start(senders.back(), k_vault_key, on_relay));
        }
    }
    const std::size_t person_puts = relay.puts_of(home.person_key->address()).size();
    const std::size_t home_puts = relay.puts_of(home.address).size();
    auto program = bench::start(home_root, k_vault_key, on_relay);
    // Its person record, now naming the home, and the home's own record.
    if (!relay.wait_puts(home.person_key->address(), person_puts + 1, std::chrono::seconds(60),
                         std::chrono::milliseconds(20)) ||
        !relay.wait_puts(home.address, home_puts + 1, std::chrono::seconds(60), std::chrono::milliseconds(20)))
        bench::die("the recipient's records were not published");

    bench::PeerThread peer_thread;
    const std::string way = bench::way_to(bench::profile_of(home_root), home);
    auto owner = peer::sign_in(way, home.address, *home.cap, peer::Signer{home.person, std::nullopt, *home.person_key});
    if (!owner) bench::die("sign-in: " + owner.error().message());
    const auto ask = [&](const std::string& line, std::string_view body) {
        auto reply = peer::wt::request(way, home.address, *home.cap, line, body);
        if (!reply) bench::die(line + ": " + reply.error().message());
        if (reply->status != 200) bench::die(line + ": " + std::to_string(reply->status) + " " + reply->body);
    };

    // A body of a typical short mail; the baseline's rows are as long as
    // the row the door keeps of it.
    const std::string body(200, 'm');
    std::size_t sealed_text = 0;
    std::size_t next_sender = 0;
    std::size_t put = 0;
    // A fresh sender: a live home in this process, else a stopped profile.
    const auto sender = [&]() -> std::pair<std::unique_ptr<bench::LiveHome>, std::shared_ptr<daemon::Daemon>> {
        const std::size_t i = next_sender++;
        if (stopped) return {nullptr, daemon_on(senders.at(i), relay.url())};
        auto live = std::make_unique<bench::LiveHome>("mail-sender", "-" + std::to_string(i), Env::system(),
                                                      daemon::Reaches{{relay.url()}, {}});
        auto d = live->d;
        return {std::move(live), std::move(d)};
    };
    const auto delivering = [&] {
        const auto [live, d] = sender();
        std::vector<std::string> ids;
        bench::Timer t;
        for (std::size_t i = 0; i < per_round; ++i) {
            auto id = daemon::send_mail(*d, home.person, body);
            if (!id) bench::die("send: " + id.error().message);
            daemon::deliver(*d, *id);
            ids.push_back(*id);
        }
        const double rate = static_cast<double>(per_round) / t.seconds();
        for (const std::string& id : ids) {
            const auto entry = daemon::mail_by_id(*d, daemon::mail::k_outbox_prefix, id);
            if (!entry || entry->value("state", "") != "delivered")
                bench::die("not delivered: " + (entry ? entry->dump() : std::string("no entry")));
            sealed_text = entry->value("bytes", "").size();
        }
        return rate;
    };
    const auto putting = [&] {
        // The kept row: the sealed text and the few members around it.
        const std::string value = "\"" + std::string(sealed_text + 160, 'x') + "\"";
        bench::Timer t;
        for (std::size_t i = 0; i < per_round; ++i)
            ask("KV.PUT t/bench/m" + std::to_string(put++ % 1000) + " s:" + *owner, value);
        return static_cast<double>(per_round) / t.seconds();
    };
    const bench::Pair p = bench::interleave(runs, !tiny, delivering, putting);
    bench::report(tiny       ? "whole mail delivery, tiny"
                  : stopped ? "whole mail delivery, stopped sender"
                            : "whole mail delivery",
                  "mail/s", p, "KV.PUT of a kept row");

    // Where one delivery's time goes, from one more sender's view: its
    // lookups at the relay, apart from the rest (the entry's writes, the
    // sign-in once a round, MAIL.LEAVE and the row kept at the home).
    if (!tiny) {
        const auto [live, d] = sender();
        constexpr int k_lookups = 20;
        bench::Timer person;
        for (int i = 0; i < k_lookups; ++i)
            if (!daemon::person_packet_of(*d, home.person)) bench::die("no record");
        const double person_ms = person.seconds() * 1000 / k_lookups;
        const auto record = daemon::person_record_of(*d, home.person);
        if (!record || !record->profile) bench::die("no profile in the record");
        bench::Timer doors;
        for (int i = 0; i < k_lookups; ++i)
            if (!daemon::door_of_link(*d, *record->profile)) bench::die("no doors");
        const double doors_ms = doors.seconds() * 1000 / k_lookups;
        // The sender's own writes: the entry, and one edit of it (a delivery
        // to the door makes two).
        std::vector<std::string> ids;
        bench::Timer sending;
        for (int i = 0; i < k_lookups; ++i) {
            auto id = daemon::send_mail(*d, home.person, body);
            if (!id) bench::die("send: " + id.error().message);
            ids.push_back(*id);
        }
        const double send_ms = sending.seconds() * 1000 / k_lookups;
        bench::Timer editing;
        for (const std::string& id : ids) daemon::set_sent(*d, id, [](json& e) { e["step"] = "direct"; });
        const double edit_ms = editing.seconds() * 1000 / k_lookups;
        const double whole_ms = 1000 / p.ours.median;
        std::printf("one delivery %.2f ms: the entry written %.2f ms, two edits of it %.2f ms, the person's record "
                    "%.2f ms, the home's doors %.2f ms, MAIL.LEAVE with the row kept there and the round's sign-in "
                    "%.2f ms; one KV.PUT %.2f ms\n",
                    whole_ms, send_ms, 2 * edit_ms, person_ms, doors_ms,
                    whole_ms - send_ms - 2 * edit_ms - person_ms - doors_ms, 1000 / p.base.median);
    }
    std::printf("deliveries per round and side: %zu, each round from a fresh sender; goal: at least 0.5x\n", per_round);

    bench::stop(*program);
    fs::remove_all(root);
    return 0;
}

}  // namespace tarnwick_bench_mail

TARNWICK_BENCH_MAIN(mail)
