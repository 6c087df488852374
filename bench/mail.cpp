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
//
// Then the person's mail through the owner API of an in-process daemon,
// served by the real local web server on 127.0.0.1 over one keep-alive
// connection, each against what it is made of in the same run,
// interleaved: `POST /owner/api/mail` against signing and sealing the
// mail and writing its outbox row (goal: at most 1.5x), and `GET
// /owner/api/mail` over 200 kept mails against `mail_opened` of the same
// rows (goal: at most 1.2x). `--routes` runs only these.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_util.hpp"
#include "daemon/daemon.hpp"
#include "daemon/mail/mail.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/people/people.hpp"
#include "daemon/published/published.hpp"
#include "daemon/ways/ways.hpp"
#include "door_runs.hpp"
#include "live_profile.hpp"
#include "owner_server.hpp"
#include "peer/hello.hpp"
#include "peer/streams.hpp"
#include "program_door.hpp"
#include "substrate/mail.hpp"
#include "substrate/test_relay.hpp"
#include "util/encoding.hpp"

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

// The outbox rows, once each delivery the route started has left
// `sending` when `delivered` (with no relay to find the recipient at, a
// delivery ends at once, "waiting"), so that none runs into the next
// run; removed then, so that every run starts from the same outbox.
void settle_and_clear_outbox(daemon::Daemon& d, std::size_t expected, bool delivered) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        const std::vector<json> rows = daemon::me_entries(d, daemon::mail::k_outbox_prefix);
        bool settled = rows.size() == expected;
        for (const json& row : rows) settled = settled && (!delivered || row.value("state", "") != "sending");
        if (settled) {
            for (const json& row : rows)
                if (!daemon::me_put(d, daemon::mail::k_outbox_prefix, row.value("id", ""), std::nullopt))
                    bench::die("removing an outbox row");
            return;
        }
        if (std::chrono::steady_clock::now() > until) bench::die("the deliveries did not end");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Returns once the home takes a sign-in at a door its records name, found
// as a delivery finds them: the person's record, its profile link, the
// home's record and the records of the devices it names. A program just
// started has put its own records, but a relay may still hand out what the
// last run left there for a while; a first delivery then found no door
// and went on to the mailboxes.
void wait_for_home_doors(daemon::Daemon& d, const std::string& person) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const hail::SigningKey key = hail::SigningKey::generate();
    const peer::Signer signer{"did:dht:" + key.address(), std::nullopt, key};
    std::string last = "nothing looked at";
    for (;;) {
        if (auto record = daemon::person_record_of(d, person); !record) {
            last = record.error().message;
        } else if (!record->profile) {
            last = "the person's record names no home";
        } else if (auto doors = daemon::door_of_link(d, *record->profile); !doors) {
            last = doors.error().message;
        } else {
            for (const std::string& way : doors->ways) {
                if (peer::sign_in(way, doors->address, doors->key, signer)) return;
                last = way + " took no sign-in";
            }
        }
        if (std::chrono::steady_clock::now() > until) bench::die("the recipient's doors never answered: " + last);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The outbox entry once no delivery of it is under way: one that
// `send_mail` started in the background (it does on a runtime's thread)
// holds the mail's turn, and `deliver` of the same mail returns at once
// meanwhile.
json settled_entry(daemon::Daemon& d, const std::string& id) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        const auto entry = daemon::mail_by_id(d, daemon::mail::k_outbox_prefix, id);
        if (!entry) bench::die("no outbox entry for " + id);
        if (entry->value("state", "") != "sending") return *entry;
        if (std::chrono::steady_clock::now() > until) bench::die("the delivery did not end: " + entry->dump());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The owner's mail routes through the real server against their parts.
void bench_routes(int runs, bool tiny) {
    const bench::LiveHome home("mail-routes");
    daemon::Daemon& d = *home.d;
    bench::OwnerServer server(home.d);
    const int sends = tiny ? 3 : 100;
    const int lists = tiny ? 2 : 20;
    const std::string to = "did:dht:" + hail::SigningKey::generate().address();
    const std::string body(200, 'm');

    // ---- sending ----
    const std::string request = json{{"to", to}, {"body", body}}.dump();
    const auto posting = [&] {
        bench::Timer t;
        for (int i = 0; i < sends; ++i) {
            const auto [status, answer] = server.ask("POST", "/owner/api/mail", request);
            if (status != 200) bench::die("POST /owner/api/mail: " + std::to_string(status) + " " + answer);
        }
        const double ms = t.seconds() * 1e3 / sends;
        settle_and_clear_outbox(d, static_cast<std::size_t>(sends), true);
        return ms;
    };
    const daemon::MailSigner signer = daemon::mail_signer(d);
    const auto parts = [&] {
        bench::Timer t;
        for (int i = 0; i < sends; ++i) {
            const hail::Mail mail = hail::Mail::make(signer.signer.did, to, body, daemon::secs_now(d));
            auto signed_mail = mail.sign(signer.signer.key, signer.delegation);
            if (!signed_mail) bench::die("signing: " + signed_mail.error().message());
            auto sealed = signed_mail->seal();
            if (!sealed) bench::die("sealing: " + sealed.error().message());
            const json row{{"at", daemon::secs_now(d)}, {"body", body},  {"bytes", base64url_encode(*sealed)},
                           {"id", mail.id},             {"mirrors", json::object()}, {"state", "sending"},
                           {"step", "direct"},          {"to", to}};
            if (!daemon::me_put(d, daemon::mail::k_outbox_prefix, mail.id, row)) bench::die("an outbox row");
        }
        const double ms = t.seconds() * 1e3 / sends;
        settle_and_clear_outbox(d, static_cast<std::size_t>(sends), false);
        return ms;
    };
    const bench::Pair sent = bench::interleave(runs, !tiny, posting, parts);
    bench::report("POST /owner/api/mail", "ms", sent, "sign, seal, me_put");
    std::printf("mails per run: %d of %zu body bytes on one keep-alive connection; goal: at most 1.5x\n", sends,
                body.size());
    if (!tiny) {
        // Where a send's time goes, in this thread, over an outbox filled as
        // a run fills it: the daemon's call (which starts no delivery off the
        // runtime), the signer it takes, and the one delivery each send
        // starts (here without its wait for a free thread).
        std::vector<std::string> ids;
        bench::Timer calling;
        for (int i = 0; i < sends; ++i) {
            auto id = daemon::send_mail(d, to, body);
            if (!id) bench::die("send_mail: " + id.error().message);
            ids.push_back(*id);
        }
        const double call_ms = calling.seconds() * 1e3 / sends;
        bench::Timer signing;
        for (int i = 0; i < sends; ++i) (void)daemon::mail_signer(d);
        const double signer_ms = signing.seconds() * 1e3 / sends;
        bench::Timer delivering;
        for (const std::string& id : ids) daemon::deliver(d, id);
        const double deliver_ms = delivering.seconds() * 1e3 / sends;
        settle_and_clear_outbox(d, ids.size(), true);
        std::printf("one send %.2f ms: send_mail %.2f ms (its signer %.3f ms), the rest (HTTP, the handler) "
                    "%.2f ms; beside the next request, on the other threads, the delivery it started, %.2f ms at up "
                    "to %d outbox rows\n",
                    sent.ours.median, call_ms, signer_ms, sent.ours.median - call_ms, deliver_ms, sends);
    }

    // ---- the inbox: 200 kept mails, a third from contacts, a third from
    // followers, the rest from strangers ----
    constexpr std::size_t k_kept = 200;
    const std::uint64_t now = daemon::secs_now(d);
    for (std::size_t i = 0; i < k_kept; ++i) {
        const auto sender = hail::SigningKey::generate();
        const std::string from = "did:dht:" + sender.address();
        if (i % 3 == 0 && !daemon::set_book(d, from, "Sender " + std::to_string(i))) bench::die("a contact");
        if (i % 3 == 1 &&
            !daemon::me_put(d, daemon::k_follower_prefix, from, json{{"did", from}, {"first", now}, {"last", now}}))
            bench::die("a follower");
        auto signed_mail = hail::Mail::make(from, d.user_did(), body, now - i).sign(sender, std::nullopt);
        if (!signed_mail) bench::die("signing a kept mail");
        auto sealed = signed_mail->seal();
        if (!sealed) bench::die("sealing a kept mail");
        const std::string id = hail::mail::sealed_id(*sealed);
        const json row{{"at", now - i}, {"bytes", base64url_encode(*sealed)}, {"from", from}, {"id", id}, {"via", "door"}};
        if (!daemon::me_put(d, daemon::mail::k_kept_prefix, id, row)) bench::die("a kept mail");
    }
    const std::string expected = to_compact(json(daemon::mail_list(d)));
    const auto getting = [&] {
        bench::Timer t;
        for (int i = 0; i < lists; ++i) {
            const auto [status, answer] = server.ask("GET", "/owner/api/mail");
            if (status != 200 || answer.size() != expected.size()) bench::die("GET /owner/api/mail answered otherwise");
        }
        return t.seconds() * 1e3 / lists;
    };
    const auto opening = [&] {
        bench::Timer t;
        for (int i = 0; i < lists; ++i)
            if (daemon::mail_opened(d).size() != k_kept) bench::die("another number of kept mails");
        return t.seconds() * 1e3 / lists;
    };
    const bench::Pair listed = bench::interleave(runs, !tiny, getting, opening);
    bench::report("GET /owner/api/mail, 200 mails", "ms", listed, "daemon::mail_opened");
    std::printf("listings per run: %d; goal: at most 1.2x\n", lists);
}

}  // namespace

int run(int argc, char** argv) {
    const bool tiny = bench::tiny(argc, argv);
    const int runs = bench::runs(argc, argv);
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "--routes") {
            bench_routes(runs, tiny);
            return 0;
        }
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
    {
        const bench::LiveHome looking("mail-looking", {}, Env::system(), daemon::Reaches{{relay.url()}, {}});
        wait_for_home_doors(*looking.d, home.person);
    }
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
            const json entry = settled_entry(*d, id);
            if (entry.value("state", "") != "delivered") bench::die("not delivered: " + entry.dump());
            sealed_text = entry.value("bytes", "").size();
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

    bench_routes(runs, tiny);
    return 0;
}

}  // namespace tarnwick_bench_mail

TARNWICK_BENCH_MAIN(mail)
