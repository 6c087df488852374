#pragma once
// Two real `tarnwick` processes keeping one space, on two data roots of one
// machine over loopback: A, a person who owns the space (made by `tarnwick
// serve <folder>`), and B, another person who keeps a copy of it as a
// collaborator. Invitations are not there to join B, so `pair()` leaves on
// both profiles what an accepted one leaves, through the daemon's own
// writers while both programs are stopped: on A the member row for B and
// the link key re-sealed to the members; on B the copy's record (naming
// A's door as the door it joined through) and the space's key in the
// vault's list of joined spaces (the steps are tests/common/two_profiles.hpp,
// which bench/sync shares). Then both programs run. `join_by_invitation()`
// takes the real road instead: A mints a link through its owner API and B
// takes it through its own, with nothing written by the test.
//
// Test thread only; every step blocks. The two programs are separate
// processes; this process only writes their profiles while they are
// stopped (one daemon value at a time, gone before either program starts)
// and asks their doors as a client. Every program started is stopped by
// `stop` or at the end of the test.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/daemon.hpp"
#include "daemon/published/published.hpp"
#include "daemon/rows/members.hpp"
#include "daemon/ways/ways.hpp"
#include "door/cert.hpp"
#include "model/space.hpp"
#include "model/space_folders.hpp"
#include "net/net_test_util.hpp"
#include "owner_api.hpp"
#include "peer/hello.hpp"
#include "peer/runtime.hpp"
#include "peer/streams.hpp"
#include "running.hpp"
#include "substrate/capability.hpp"
#include "substrate/keys.hpp"
#include "substrate/test_relay.hpp"
#include "temp_folder.hpp"
#include "two_profiles.hpp"
#include "util/encoding.hpp"
#include "util/json.hpp"
#include "vault/vault.hpp"

namespace tarnwick::testing {

class TwoDaemons : public TempFolderTest {
protected:
    static constexpr const char* k_key = "0505050505050505050505050505050505050505050505050505050505050505";

    // One program: its data root, the process while it runs, and what is
    // read of its profile once it has run (its person and the door's pin).
    struct Side {
        std::string name;
        std::filesystem::path data;
        std::unique_ptr<Running> running;
        std::vector<std::string> words;  // the command line it runs with
        Environment more;                // settings of its own over the fixture's
        std::optional<hail::SigningKey> person_key;
        std::string person;  // "did:dht:<address>"
        net::CertHash pin{};

        std::filesystem::path folder() const { return data / "accounts" / "default"; }
    };

    void SetUp() override {
        TempFolderTest::SetUp();
        a.name = "A";
        a.data = temp() / "a";
        b.name = "B";
        b.data = temp() / "b";
        shared = temp() / "Shared";
    }
    void TearDown() override {
        for (Side* side : {&a, &b})
            if (side->running) stop(*side);
        peer::stop();
        TempFolderTest::TearDown();
    }

    Environment env(const Side& side) const {
        Environment out{{"TARNWICK1_DATA", side.data.string()},  {"TARNWICK1_VAULT_KEY", std::string(k_key)},
                {"TARNWICK1_PROFILE", std::nullopt},      {"TARNWICK1_PORT", std::nullopt},
                {"TARNWICK1_RELAYS", relay.url()},        {"TARNWICK1_REFLECTOR", ""},
                {"TARNWICK1_SERVE", std::nullopt},        {"TARNWICK1_TEST_MODE", std::nullopt},
                {"TARNWICK1_PAIR", std::nullopt},         {"TARNWICK1_SUPERVISED", std::nullopt},
                {"TARNWICK1_MANAGED", std::nullopt},      {"INVOCATION_ID", std::nullopt},
                {"NOTIFY_SOCKET", std::nullopt},          {"TARNWICK1_DOOR_PORT", std::nullopt},
                {"TARNWICK1_ALLOW_PUBLISH", std::nullopt}, {"TARNWICK1_REPUBLISH_SECS", "5"},
                {"TARNWICK1_PORTMAP", "0"},               {"TARNWICK1_TEST_BACKUP_PRIORITY", "kept"}};
        for (const auto& [name, value] : side.more) out[name] = value;
        return out;
    }

    // Starts the side's program and waits for its banner.
    void start(Side& side) {
        side.running = std::make_unique<Running>(side.words, env(side));
        ASSERT_TRUE(side.running->wait_out("\n  lookups  : "))
            << side.name << ": " << side.running->out() << side.running->err();
    }
    // Stops the side's program and waits for the signoff child it leaves
    // to push its closed records, so that no process is left running.
    // `meanwhile` runs once the program is told to stop, before it is
    // waited for: what it does on its way out can be watched there.
    void stop(Side& side, const std::function<void()>& meanwhile = {}) {
        if (!side.running) return;
        const std::filesystem::path log = side.folder() / "signoff.log";
        std::error_code ignored;
        std::filesystem::remove(log, ignored);
        side.running->signal(SIGTERM);
        if (meanwhile) meanwhile();
        EXPECT_EQ(side.running->wait_exit(), 0) << side.name << ": " << side.running->err();
        const auto until = std::chrono::steady_clock::now() + k_patience;
        while (slurp(log).find("reached a relay") == std::string::npos && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        side.running.reset();
    }
    // The side's door port as its program recorded it; 0 before it has.
    static std::uint16_t door_port(const Side& side) {
        std::smatch m;
        const std::string instance = slurp(side.folder() / "instance.json");
        if (!std::regex_search(instance, m, std::regex("\"door\":([0-9]+)"))) return 0;
        return static_cast<std::uint16_t>(std::stoi(m[1]));
    }
    // The way to the space at the side's door.
    std::string way(const Side& side) const {
        return "wt://127.0.0.1:" + std::to_string(door_port(side)) + "/" + address + "#" + base64url_encode(side.pin);
    }
    // The side's copy or own folder of the space.
    std::filesystem::path folder_of(const Side& side) const { return &side == &a ? shared : copy; }

    // Makes A's profile and its space, A stopped at the end: the space's
    // address, key and tier and A's person and pin are known after.
    // `serve <folder>` makes a space each time it runs, so A runs as a
    // plain daemon from then on: a second space of the same folder, made in
    // the same second as the first, would leave either to be found first.
    void own() {
        std::filesystem::create_directories(shared);
        a.words = {"serve", shared.string()};
        ASSERT_NO_FATAL_FAILURE(start(a));
        stop(a);
        a.words.clear();
        ASSERT_NO_FATAL_FAILURE(read_side(a));
        on_owner([&](daemon::Daemon& d) {
            auto at = daemon::address_of_index(d, a_index);
            ASSERT_TRUE(at) << at.error().message;
            address = *at;
        });
    }
    // Makes both profiles and joins B to A's space in that role, both
    // programs stopped at the end; `start(a)`, `start(b)` then run them.
    void pair(roles::Role role = roles::Role::collaborator) {
        ASSERT_NO_FATAL_FAILURE(own());
        ASSERT_NO_FATAL_FAILURE(start(b));
        stop(b);
        ASSERT_NO_FATAL_FAILURE(read_side(b));
        ASSERT_NO_FATAL_FAILURE(invite_on_owner(role));
        ASSERT_NO_FATAL_FAILURE(join_on_collaborator(role));
    }
    // The real road, no fixture: both profiles made with their public
    // profiles switched on by the program's own writer while stopped, both
    // programs running open; A mints a link to the space for `role`
    // through `POST /owner/api/spaces/{address}/invite`, and B takes it
    // through `POST /owner/api/join`. `link` is the link minted, `copy`
    // B's folder of its copy; the take's answer (null on a failure, which
    // is recorded). Needs curl.
    json join_by_invitation(roles::Role role = roles::Role::collaborator) {
        EXPECT_NO_FATAL_FAILURE(own());
        if (::testing::Test::HasFatalFailure()) return json();
        EXPECT_NO_FATAL_FAILURE(start(b));
        stop(b);
        EXPECT_NO_FATAL_FAILURE(read_side(b));
        for (Side* side : {&a, &b}) {
            auto d = daemon::Daemon::make(side->folder(), daemon::ListenAddress{}, daemon::Reaches{{relay.url()}, {}});
            EXPECT_TRUE(d) << side->name << ": " << d.error().message;
            if (!d) return json();
            const auto on = daemon::set_public_profile(**d, true);
            EXPECT_TRUE(on) << side->name << ": " << (on ? "" : on.error().message);
        }
        EXPECT_NO_FATAL_FAILURE(run_open(a));
        EXPECT_NO_FATAL_FAILURE(run_open(b));
        if (::testing::Test::HasFailure()) return json();

        const auto [minted, minted_status] =
            owner_post(a, "spaces/" + address + "/invite", json{{"role", roles::to_string(role)}}.dump());
        EXPECT_EQ(minted_status, 200) << minted << a.running->err();
        if (minted_status != 200) return json();
        link = json::parse(minted, nullptr, false).value("link", "");
        EXPECT_FALSE(link.empty()) << minted;

        const auto [taken, taken_status] = owner_post(b, "join", json{{"link", link}}.dump());
        EXPECT_EQ(taken_status, 200) << taken << "\nB: " << b.running->err() << "\nA: " << a.running->err();
        if (taken_status != 200) return json();
        copy = copy_on(b);
        EXPECT_FALSE(copy.empty()) << "B keeps no copy of " << address << " after " << taken;
        return json::parse(taken, nullptr, false);
    }
    // The folder of the side's copy of the space; empty while it has none.
    std::filesystem::path copy_on(const Side& side) const {
        for (const auto& [found, record] : space::every(side.folder(), Env::system()))
            if (record.replica && record.replica->address == address) return found;
        return {};
    }
    // One request to the owner API of a running side, signed in once per
    // program run: the body and the status (0 when curl got no answer).
    std::pair<std::string, int> owner_ask(Side& side, const std::string& method, const std::string& route,
                                          const std::string& body = {}) {
        const std::string web = web_base(*side.running);
        EXPECT_FALSE(web.empty()) << side.running->out();
        std::string& token = owner_tokens[side.name + web];
        if (token.empty()) token = owner_token(web, env(side));
        const std::string sent = body.empty() ? "" : " -H 'Content-Type: application/json' --data '" + body + "'";
        const std::string said =
            curl("-H 'Authorization: Bearer " + token + "' -X " + method + sent + " '" + web + "/owner/api/" + route + "'");
        const auto space = said.rfind(' ');
        if (space == std::string::npos) return {said, 0};
        return {said.substr(0, space), std::atoi(said.c_str() + space + 1)};
    }
    // What both running programs wrote to standard error, for a failure's
    // message.
    std::string logs() const {
        std::string out;
        for (const Side* side : {&a, &b})
            if (side->running) out += "\n--- " + side->name + " ---\n" + side->running->err();
        return out;
    }
    std::pair<std::string, int> owner_post(Side& side, const std::string& route, const std::string& body) {
        return owner_ask(side, "POST", route, body);
    }
    // Starts `side` on its fresh root with the pairing link, in `with`; the
    // mark it shows before it claims, or empty.
    static std::string start_pairing(Side& side, std::string_view link, const Environment& with) {
        side.words = {"--pair", std::string(link)};
        side.running = std::make_unique<Running>(side.words, with);
        static const std::string k_shows = "  pairing  : this device shows ";
        if (!side.running->wait_out(". Accept it where")) return {};
        const std::string said = side.running->out();
        const auto at = said.find(k_shows);
        if (at == std::string::npos) return {};
        const auto from = at + k_shows.size();
        return said.substr(from, said.find(". Accept", from) - from);
    }
    // Signs `as` in at `at`'s door once the space there lets that person
    // in (a copy learns its roster from its first exchange); the session
    // token, empty when it never did.
    std::string signed_in_once_let(const Side& at, const Side& as, std::chrono::seconds patience) {
        const auto until = std::chrono::steady_clock::now() + patience;
        while (std::chrono::steady_clock::now() < until) {
            auto token = peer::sign_in(way(at), address, *cap, peer::Signer{as.person, std::nullopt, *as.person_key});
            if (token && ask(at, "SPACE s:" + *token).first == 200) return *token;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        return {};
    }

    // Runs the side's program in test mode, so that a door row of the other
    // person leading to this machine is taken, and waits until its doors
    // are open.
    void run_open(Side& side) {
        ASSERT_NO_FATAL_FAILURE(start_testing(side));
        ASSERT_TRUE(side.running->wait_out(" now open")) << side.name << ": " << side.running->out() << side.running->err();
    }
    // The side's program in test mode, waited for until its banner.
    void start_testing(Side& side) {
        Environment environment = env(side);
        environment["TARNWICK1_TEST_MODE"] = "1";
        side.running = std::make_unique<Running>(side.words, environment);
        ASSERT_TRUE(side.running->wait_out("\n  lookups  : "))
            << side.name << ": " << side.running->out() << side.running->err();
    }
    // `pair()`, then both programs run as `run_open` runs them. A's doors
    // open before B starts: a door hailed for a space it has not opened
    // yet answers that it does not serve it, and B would then leave that
    // way alone for ten minutes.
    void pair_and_open() {
        ASSERT_NO_FATAL_FAILURE(pair());
        ASSERT_FALSE(owned_folder().empty());
        ASSERT_NO_FATAL_FAILURE(run_open(a));
        ASSERT_NO_FATAL_FAILURE(run_open(b));
    }
    // A's folder of the space: the space's own folder (the served folder
    // is a link in it), which is the one kept equal with B's copy.
    std::filesystem::path owned_folder() const {
        for (const auto& [found, record] : space::all(a.folder(), Env::system()))
            if (record.index == a_index) return found;
        return {};
    }

    // Runs `work` with A's daemon over its profile while A's program is
    // stopped, as the program itself would write (the value is gone after).
    void on_owner(const std::function<void(daemon::Daemon&)>& work) {
        ASSERT_FALSE(a.running) << "A's profile is written only while A is stopped";
        auto d = daemon::Daemon::make(a.folder(), daemon::ListenAddress{}, daemon::Reaches{{relay.url()}, {}});
        ASSERT_TRUE(d) << d.error().message;
        work(**d);
    }

    // The same over B's profile while B's program is stopped.
    void on_device(const std::function<void(daemon::Daemon&)>& work) {
        ASSERT_FALSE(b.running) << "B's profile is written only while B is stopped";
        auto d = daemon::Daemon::make(b.folder(), daemon::ListenAddress{}, daemon::Reaches{{relay.url()}, {}});
        ASSERT_TRUE(d) << d.error().message;
        work(**d);
    }

    // Signs in at the side's door as a person; the session token.
    std::string sign_in(const Side& at, const Side& as) {
        auto token = peer::sign_in(way(at), address, *cap, peer::Signer{as.person, std::nullopt, *as.person_key});
        EXPECT_TRUE(token) << (token ? "" : token.error().message()) << at.name << ": "
                           << (at.running ? at.running->err() : "");
        return token ? *token : std::string();
    }
    // One request to the side's door; the status and body.
    std::pair<std::uint16_t, std::string> ask(const Side& at, const std::string& line, std::string_view body = {}) {
        auto reply = peer::wt::request(way(at), address, *cap, line, body);
        if (!reply) return {0, reply.error().message()};
        return {reply->status, reply->body};
    }

    TestRelay relay;
    ScopedEnv key{"TARNWICK1_VAULT_KEY", k_key};
    net::test::Runner client;  // peer::run_on(client.io) before asking a door
    Side a, b;
    std::filesystem::path shared;  // A's folder of the space
    std::filesystem::path copy;    // B's folder of its copy
    std::string address;           // the space's
    std::optional<hail::CapabilityKey> cap;
    std::string link;              // the invitation `join_by_invitation` minted
    std::map<std::string, std::string> owner_tokens;  // by side and web address
    std::uint64_t a_index = 0;     // the space's index on A
    space::Tier tier = space::Tier::members;

    // What is read of a side's profile once its program has run (stopped).
    void read_side(Side& side) {
        two_profiles::Profile read;
        const bool owner = &side == &a;
        ASSERT_EQ(two_profiles::read_profile(side.folder(), owner, read), "") << side.name;
        side.person_key = read.person_key;
        side.person = read.person;
        side.pin = read.pin;
        if (!owner) return;
        a_index = read.index;
        tier = read.tier;
        cap = read.cap;
    }

private:
    // A's daemon, not running, writes what inviting B leaves on A.
    void invite_on_owner(roles::Role role) {
        ASSERT_FALSE(a.running) << "A's profile is written only while A is stopped";
        ASSERT_EQ(two_profiles::invite(a.folder(), daemon::Reaches{{relay.url()}, {}}, address, b.person, "B", role),
                  "");
    }

    // B's copy: its record, naming A's door as the one it joined through,
    // and the space's key in the vault's list of joined spaces.
    void join_on_collaborator(roles::Role role) {
        ASSERT_EQ(two_profiles::join(b.folder(), address, way(a), tier, *cap, "Shared", copy, role), "");
    }
};

}  // namespace tarnwick::testing
