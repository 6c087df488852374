// 10,000 chat messages exchanged between two homes, against the same rows
// in a table of an ordinary space both keep, moved by the row sync.
//
// B is a real `tarnwick` program on loopback with a loopback relay (test
// mode), its public profile on. A is a daemon in this process over a
// profile the program made (nothing of A runs as a program, so that its
// exchange is asked at once and timed from the calls it makes): its chat
// with B is raised live here, its copy of B's ordinary space "Shared" (the
// fixture's join, tests/common/two_profiles.hpp) served here too. Both are
// in each other's book, and both made their chat space while stopped.
//
// Each round writes 5,000 new message rows at each side (B's through its
// own door as KV.PUTs of its person, A's as this device's row writes),
// untimed. Ours times A's whole exchange of the chat (`chat_exchange_with`,
// what the sync pass and the follow-ups run): one CHAT.SYNC taking B's
// rows, their merge, and CHAT.PUT of A's rows in bodies under the door's
// limit, which B merges before it answers. The baseline times A's full
// exchange of its copy of "Shared" with B's door (`sync_space`, what
// "POST /owner/api/joined/{address}/sync" runs) after the same rows were
// written into its table "bench" at both sides. Rounds interleave; each
// ends with both sides holding every row of both (counted at A's stores
// and through B's door), else the bench ends. Figures are rows per second;
// goal: ours at least 0.8x.
//
// The shares of ours come from the bench's own clocks around the requests
// (each CHAT.SYNC and CHAT.PUT, the other home's work in them included);
// the rest of the exchange is A's own (reading the answer, the merge under
// the table's lock, the marks, the push bodies). Whether a request had to
// sign in is read from A's kept sign-ins before it goes; one sign-in's cost
// is measured apart, from the same request after the kept sign-in is
// forgotten.
//
// usage: bench_chat [--tiny] [--runs N]   (--tiny: 100 rows a side, one round)

#include <unistd.h>

#include <filesystem>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "daemon/caches.hpp"
#include "daemon/chats/chats.hpp"
#include "daemon/chats/wire.hpp"
#include "daemon/daemon.hpp"
#include "daemon/devices/identity.hpp"
#include "daemon/door_here.hpp"
#include "daemon/people/people.hpp"
#include "daemon/published/published.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/runtime.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/sync/sync.hpp"
#include "daemon/ways/ways.hpp"
#include "door/live_space.hpp"
#include "door_runs.hpp"
#include "peer/hello.hpp"
#include "peer/streams.hpp"
#include "program_door.hpp"
#include "store/shelf.hpp"
#include "substrate/test_relay.hpp"
#include "two_profiles.hpp"
#include "util/json.hpp"

namespace tarnwick_bench_chat {

using namespace tarnwick;
namespace fs = std::filesystem;

namespace {

const std::string k_vault_key(64, '9');
constexpr std::string_view k_table = "bench";  // the ordinary space's table

void check(const std::string& failed, const std::string& what) {
    if (!failed.empty()) bench::die(what + ": " + failed);
}

// Runs `work` over a stopped profile on a runtime's blocking thread, as
// the program makes spaces: a space made is opened at a door, withdrawn
// after.
void on_runtime(const fs::path& profile, const daemon::Reaches& reaches,
                const std::function<std::string(daemon::Daemon&)>& work) {
    check(tarnwick::testing::two_profiles::on_profile(profile, reaches,
                                            [&](daemon::Daemon& d) {
                                                daemon::Runtime runtime{2, 2};
                                                std::promise<std::string> done;
                                                runtime.blocking([&] {
                                                    std::string failed = work(d);
                                                    daemon::withdraw_door(d);
                                                    done.set_value(std::move(failed));
                                                });
                                                return done.get_future().get();
                                            }),
          profile.string());
}

// The chat with that id on a stopped profile: its address and door key.
struct Chat {
    std::string address;
    std::optional<hail::CapabilityKey> cap;
    fs::path folder;
};
Chat chat_of(const fs::path& profile, const daemon::Reaches& reaches, const std::string& id) {
    Chat chat;
    check(tarnwick::testing::two_profiles::on_profile(profile, reaches,
                                            [&](daemon::Daemon& d) -> std::string {
                                                const auto found = daemon::chat_by_id(d, id);
                                                if (!found) return "no chat " + id;
                                                chat.address = found->address;
                                                chat.folder = found->folder;
                                                auto cap = daemon::capability_of(d, found->record.index);
                                                if (!cap) return cap.error().message;
                                                chat.cap.emplace(*cap);
                                                return {};
                                            }),
          "the chat");
    return chat;
}

// A message row's value, alike at both sides and in both kinds.
std::string message(std::uint64_t at, std::size_t n) {
    return json{{"at", at}, {"kind", "message"}, {"text", "message number " + std::to_string(n) + " of the bench"}}
        .dump();
}

// The rows under a prefix of a live space's table in this process.
std::size_t held_here(door::LiveSpace& live, std::string_view table, const std::string& prefix) {
    auto store = live.shelf(door::Shelf{door::Shelf::Table{std::string(table)}});
    if (!store) bench::die("the table " + std::string(table) + ": " + store.error().message);
    return (*store)->lock()->list(prefix).size();
}

}  // namespace

int run(int argc, char** argv) {
    const bool tiny = bench::tiny(argc, argv);
    const int runs = bench::runs(argc, argv);
    const std::size_t per_side = tiny ? 100 : 5000;
    const fs::path root = bench::fresh_root("chat");
    setenv("TARNWICK1_VAULT_KEY", k_vault_key.c_str(), 1);
    // A home on this machine is reached through the way its record names
    // only in test mode, here and in the program.
    setenv("TARNWICK1_TEST_MODE", "1", 1);
    tarnwick::testing::TestRelay relay;
    const daemon::Reaches reaches{{relay.url()}, {}};
    const tarnwick::testing::Environment on_relay{{"TARNWICK1_RELAYS", relay.url()}, {"TARNWICK1_TEST_MODE", "1"}};

    // B: its home and its space "Shared"; A: its home. Both stopped.
    const fs::path b_root = root / "b", a_root = root / "a";
    fs::create_directories(root / "Shared");
    {
        tarnwick::testing::Environment serving = bench::env_of(b_root, k_vault_key);
        for (const auto& [name, value] : on_relay) serving[name] = value;
        tarnwick::testing::Running first({"serve", (root / "Shared").string()}, serving);
        if (!first.wait_out("\n  lookups  : ")) bench::die("B did not start: " + first.err());
        bench::stop(first);
    }
    bench::stop(*bench::start(a_root, k_vault_key, on_relay));
    const fs::path b_profile = bench::profile_of(b_root), a_profile = bench::profile_of(a_root);
    const bench::Home b_home = bench::read_home(b_profile);
    tarnwick::testing::two_profiles::Profile b, a;
    check(tarnwick::testing::two_profiles::read_profile(b_profile, true, b), "B");
    check(tarnwick::testing::two_profiles::read_profile(a_profile, false, a), "A");
    std::string shared;
    check(tarnwick::testing::two_profiles::address_of(b_profile, reaches, b.index, shared), "B's space");

    // Each in the other's book, B's home public, both chats made, A's copy
    // of "Shared".
    check(tarnwick::testing::two_profiles::on_profile(b_profile, reaches,
                                            [&](daemon::Daemon& d) -> std::string {
                                                if (auto put = daemon::set_book(d, a.person, "Ann"); !put)
                                                    return put.error().message;
                                                auto on = daemon::set_public_profile(d, true);
                                                return on ? "" : on.error().message;
                                            }),
          "B's book");
    check(tarnwick::testing::two_profiles::on_profile(a_profile, reaches,
                                            [&](daemon::Daemon& d) -> std::string {
                                                auto put = daemon::set_book(d, b.person, "Bea");
                                                return put ? "" : put.error().message;
                                            }),
          "A's book");
    const std::string id = chats::chat_id(a.person, b.person);
    const auto make_chat = [&](const fs::path& profile, const std::string& name, const std::string& with) {
        on_runtime(profile, reaches, [&](daemon::Daemon& d) -> std::string {
            auto made = daemon::create_space_as(d, name, daemon::ChatPart{id, {with}});
            return made ? "" : made.error().message;
        });
    };
    make_chat(a_profile, "Bea", b.person);
    make_chat(b_profile, "Ann", a.person);
    const Chat a_chat = chat_of(a_profile, reaches, id), b_chat = chat_of(b_profile, reaches, id);
    check(tarnwick::testing::two_profiles::invite(b_profile, reaches, shared, a.person, "Ann"), "invite");
    const std::uint16_t b_port = bench::door_port(b_profile);
    const auto way_at_b = [&](const std::string& address) {
        return "wt://127.0.0.1:" + std::to_string(b_port) + "/" + address + "#" + base64url_encode(b.pin);
    };
    fs::path copy;
    check(tarnwick::testing::two_profiles::join(a_profile, shared, way_at_b(shared), b.tier, *b.cap, "Shared", copy), "join");

    // B running, its person record naming its home and the home's record
    // out.
    const std::size_t person_puts = relay.puts_of(b_home.person_key->address()).size();
    const std::size_t home_puts = relay.puts_of(b_home.address).size();
    auto program = bench::start(b_root, k_vault_key, on_relay);
    if (!program->wait_out(" now open")) bench::die("B's doors did not open: " + program->err());
    if (!relay.wait_puts(b_home.person_key->address(), person_puts + 1, std::chrono::seconds(60),
                         std::chrono::milliseconds(20)) ||
        !relay.wait_puts(b_home.address, home_puts + 1, std::chrono::seconds(60), std::chrono::milliseconds(20)))
        bench::die("B's records were not published");

    // A in this process, without a runtime: no follow-up of its writes
    // starts an exchange of its own.
    bench::PeerThread peer_thread;
    auto made = daemon::Daemon::make(a_profile, daemon::ListenAddress{}, reaches);
    if (!made) bench::die("A: " + made.error().message);
    const std::shared_ptr<daemon::Daemon> d = std::move(*made);
    {
        const auto kept = daemon::space(*d, a_chat.address);
        if (!kept) bench::die("A's chat: " + kept.error().message);
        auto raised = daemon::raise(*d, a_chat.address, kept->folder, kept->record, *a_chat.cap, kept->record.tier,
                                    daemon::Mine::yes);
        if (!raised) bench::die("A's chat: " + raised.error().message);
        if (auto opened = daemon::open_replica(*d, shared); !opened) bench::die("A's copy: " + opened.error().message);
    }
    auto a_chat_live = daemon::live_space(*d, a_chat.address);
    auto a_copy_live = daemon::live_space(*d, shared);
    if (!a_chat_live || !a_copy_live) bench::die("A serves its chat or its copy not");

    // B's person at B's door, for B's rows and the counts there.
    const auto sign_in_b = [&](const std::string& address, const hail::CapabilityKey& cap) {
        auto token = peer::sign_in(way_at_b(address), address, cap, peer::Signer{b.person, std::nullopt, *b.person_key});
        if (!token) bench::die("B's sign-in: " + token.error().message());
        return *token;
    };
    const std::string at_b_chat = sign_in_b(b_chat.address, *b_chat.cap);
    const std::string at_b_shared = sign_in_b(shared, *b.cap);
    const auto ask_b = [&](const std::string& address, const hail::CapabilityKey& cap, const std::string& line,
                           std::string_view body = {}) {
        auto reply = peer::wt::request(way_at_b(address), address, cap, line, body);
        if (!reply) bench::die(line + ": " + reply.error().message());
        if (reply->status != 200) bench::die(line + ": " + std::to_string(reply->status) + " " + reply->body);
        return reply->body;
    };
    const auto listed_at_b = [&](const std::string& address, const hail::CapabilityKey& cap, const std::string& token,
                                 const std::string& prefix) {
        const json rows = json::parse(ask_b(address, cap, "KV.LIST " + prefix + " s:" + token), nullptr, false);
        if (!rows.is_array()) bench::die("KV.LIST " + prefix + " answered no list");
        return rows.size();
    };

    const std::string a_addr(chats::address_of(a.person)), b_addr(chats::address_of(b.person));
    const std::string chat_table = std::string(chats::k_table);
    std::uint64_t clock_ms = 1'800'000'000'000;
    int round = 0;
    // One round's rows at both sides: B's through its door, A's here.
    const auto write_round = [&](const std::string& b_address, const hail::CapabilityKey& b_cap,
                                 const std::string& b_token, const std::string& a_address, const std::string& table,
                                 const std::string& b_rows, const std::string& a_rows) {
        for (std::size_t n = 0; n < per_side; ++n)
            ask_b(b_address, b_cap, "KV.PUT t/" + table + "/" + b_rows + std::to_string(n) + " s:" + b_token,
                  message(++clock_ms, n));
        for (std::size_t n = 0; n < per_side; ++n)
            if (auto put = daemon::write_row_as(*d, a_address, "t/" + table + "/" + a_rows + std::to_string(n),
                                                message(++clock_ms, n), std::nullopt);
                !put)
                bench::die("A's row: " + put.error().message);
    };
    // Both sides hold every row of the round, else the bench ends.
    const auto level = [&](const char* what, door::LiveSpace& here, const std::string& b_address,
                           const hail::CapabilityKey& b_cap, const std::string& b_token, const std::string& table,
                           const std::string& b_rows, const std::string& a_rows) {
        const std::size_t counts[] = {held_here(here, table, b_rows), held_here(here, table, a_rows),
                                      listed_at_b(b_address, b_cap, b_token, "t/" + table + "/" + b_rows),
                                      listed_at_b(b_address, b_cap, b_token, "t/" + table + "/" + a_rows)};
        for (const std::size_t n : counts)
            if (n != per_side)
                bench::die(std::string(what) + ": a round did not come level (A holds " + std::to_string(counts[0]) +
                           " of B's rows and " + std::to_string(counts[1]) + " of its own, B " +
                           std::to_string(counts[2]) + " and " + std::to_string(counts[3]) + " of A's, of " +
                           std::to_string(per_side) + " each)\nB: " + program->err());
    };

    // The exchange's requests, timed and with their sign-ins told.
    const daemon::ChatAsk at_home = daemon::chat_ask_at_home(*d);
    const std::string signer = daemon::signer(*d).did;
    double sync_s = 0, put_s = 0;
    std::size_t syncs = 0, puts = 0, signed_in = 0;
    std::string sync_body;  // the round's CHAT.SYNC answer, read again apart
    const daemon::ChatAsk timed = [&](std::string_view did, const std::string& line,
                                      std::string_view body) -> Result<std::string> {
        if (const auto home = daemon::home_doors_of(*d, did)) {
            bool kept = false;
            for (const auto& way : home->ways) kept = kept || d->caches().sign_ins.find(home->address, way, signer, home->key);
            if (!kept) ++signed_in;
        }
        const bench::Timer t;
        auto answer = at_home(did, line, body);
        (line.starts_with("CHAT.SYNC") ? sync_s : put_s) += t.seconds();
        if (answer && line.starts_with("CHAT.SYNC")) sync_body = *answer;
        ++(line.starts_with("CHAT.SYNC") ? syncs : puts);
        return answer;
    };
    // The first exchanges of both, untimed: the chat said, the copy filled.
    if (auto first = daemon::chat_exchange_with(*d, a_chat.address, at_home); !first)
        bench::die("the first chat exchange: " + first.error().message);
    if (auto first = daemon::sync_space(*d, shared); !first) bench::die("the first sync: " + first.error().message);

    std::vector<double> whole_s, timed_sync_s, timed_put_s;
    std::vector<double> timed_sign_ins, timed_puts, read_s, build_s;
    const auto ours = [&] {
        const std::string rows = "r" + std::to_string(++round) + "/";
        write_round(b_chat.address, *b_chat.cap, at_b_chat, a_chat.address, chat_table, b_addr + "/" + rows,
                    a_addr + "/" + rows);
        sync_s = put_s = 0;
        syncs = puts = signed_in = 0;
        const bench::Timer t;
        auto taken = daemon::chat_exchange_with(*d, a_chat.address, timed);
        const double seconds = t.seconds();
        if (!taken) bench::die("the chat exchange: " + taken.error().message + "\nB: " + program->err());
        level("the chat", *a_chat_live, b_chat.address, *b_chat.cap, at_b_chat, chat_table, b_addr + "/" + rows,
              a_addr + "/" + rows);
        whole_s.push_back(seconds);
        timed_sync_s.push_back(sync_s);
        timed_put_s.push_back(put_s);
        timed_sign_ins.push_back(static_cast<double>(signed_in));
        timed_puts.push_back(static_cast<double>(puts));
        // Two parts of A's own work timed again apart: reading B's answer,
        // and building the push bodies of A's rows; the rest is the merge
        // and the marks.
        const bench::Timer reading;
        const auto read = chats::read_sync(sync_body);
        read_s.push_back(reading.seconds());
        if (!read || read->ops.size() < per_side) bench::die("the round's CHAT.SYNC answer reads short");
        auto table = a_chat_live->shelf(door::Shelf{door::Shelf::Table{chat_table}});
        if (!table) bench::die("A's chat table");
        {
            auto held = (*table)->lock();
            const bench::Timer building;
            std::vector<store::OpRef> mine;
            for (const store::OpRef op : held->since(0))
                if (chats::authored_by(op.key, a_addr) && op.key.starts_with(a_addr + "/" + rows)) mine.push_back(op);
            const auto bodies = chats::push_batches(mine);
            build_s.push_back(building.seconds());
            if (bodies.empty()) bench::die("no push bodies built");
        }
        return static_cast<double>(2 * per_side) / seconds;
    };
    const auto synced = [&] {
        const std::string rows = "r" + std::to_string(++round) + "/";
        write_round(shared, *b.cap, at_b_shared, shared, std::string(k_table), "b/" + rows, "a/" + rows);
        const bench::Timer t;
        auto status = daemon::sync_space(*d, shared);
        const double seconds = t.seconds();
        if (!status) bench::die("the sync: " + status.error().message + "\nB: " + program->err());
        level("the space", *a_copy_live, shared, *b.cap, at_b_shared, std::string(k_table), "b/" + rows, "a/" + rows);
        return static_cast<double>(2 * per_side) / seconds;
    };
    const bench::Pair p = bench::interleave(runs, !tiny, ours, synced);
    bench::report(tiny ? "chat exchange, tiny" : "chat exchange, 2 x 5,000 rows", "rows/s", p,
                  "row sync of a space");
    std::printf("goal: ours at least 0.8x the row sync of the same rows; %zu rows written at each side a round\n",
                per_side);

    // Where ours goes, in the timed rounds (warm-up left out).
    const auto share = [&](const std::vector<double>& part) {
        const double whole = bench::spread_of(whole_s).median;
        return whole > 0 ? 100 * bench::spread_of(part).median / whole : 0.0;
    };
    std::vector<double> merge_s;
    for (std::size_t i = 0; i < whole_s.size(); ++i)
        merge_s.push_back(whole_s[i] - timed_sync_s[i] - timed_put_s[i] - read_s[i] - build_s[i]);
    const auto part = [&](const std::vector<double>& v) { return bench::shown(bench::spread_of(v).median * 1000); };
    std::printf("of one chat exchange (median %s ms): CHAT.SYNC with B's answer %s ms (%.0f%%); CHAT.PUT in %s "
                "bodies with B's merge %s ms (%.0f%%); at A, reading the answer %s ms (%.0f%%), the merge of B's rows "
                "with the marks %s ms (%.0f%%), the push bodies %s ms (%.0f%%); sign-ins a round: %s\n",
                part(whole_s).c_str(), part(timed_sync_s).c_str(), share(timed_sync_s),
                bench::shown(bench::spread_of(timed_puts).median).c_str(), part(timed_put_s).c_str(),
                share(timed_put_s), part(read_s).c_str(), share(read_s), part(merge_s).c_str(), share(merge_s),
                part(build_s).c_str(), share(build_s), bench::shown(bench::spread_of(timed_sign_ins).median).c_str());
    // B finds the chat by id for every CHAT.SYNC and CHAT.PUT; where two
    // copies share the id it counts the lines of each table's file.
    {
        std::vector<double> counting;
        std::uint64_t lines = 0;
        for (int i = 0; i < 5; ++i) {
            const bench::Timer t;
            lines = daemon::table_lines(b_chat.folder);
            counting.push_back(t.seconds());
        }
        std::printf("the count of a chat table's %llu lines, paid by a request only where two copies share the id: %s ms\n",
                    static_cast<unsigned long long>(lines), part(counting).c_str());
    }

    // One sign-in: an empty CHAT.SYNC (at B's last mark) with the kept
    // sign-in, against the same after it is forgotten.
    {
        const auto home = daemon::home_doors_of(*d, b.person);
        if (!home) bench::die("B's home: " + home.error().message);
        std::uint64_t mark = 0;
        {
            auto store = a_chat_live->shelf(door::Shelf{door::Shelf::Table{chat_table}});
            if (!store) bench::die("A's chat table");
            const auto& peers = (*store)->lock()->meta().peers;
            if (const auto found = peers.find("chat:" + b.person); found != peers.end()) mark = found->second;
        }
        const std::string line = "CHAT.SYNC " + id + " " + std::to_string(mark);
        const auto once = [&](bool forget) {
            if (forget)
                for (const auto& way : home->ways) d->caches().sign_ins.forget(home->address, way, signer);
            const bench::Timer t;
            if (auto answer = at_home(b.person, line, ""); !answer) bench::die("CHAT.SYNC: " + answer.error().message);
            return t.seconds() * 1000;
        };
        const int tries = tiny ? 1 : 5;
        const bench::Pair sign_in = bench::interleave(tries, false, [&] { return once(true); },
                                                      [&] { return once(false); });
        std::printf("an empty CHAT.SYNC signing in %s ms, with the kept sign-in %s ms: one sign-in %s ms, %.1f%% of "
                    "one chat exchange\n",
                    bench::shown(sign_in.ours.median).c_str(), bench::shown(sign_in.base.median).c_str(),
                    bench::shown(sign_in.ours.median - sign_in.base.median).c_str(),
                    100 * (sign_in.ours.median - sign_in.base.median) / 1000 /
                        std::max(1e-9, bench::spread_of(whole_s).median));
    }

    a_chat_live.reset();
    a_copy_live.reset();
    bench::stop(*program);
    fs::remove_all(root);
    return 0;
}

}  // namespace tarnwick_bench_chat

TARNWICK_BENCH_MAIN(chat)
