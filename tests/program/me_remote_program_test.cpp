// The person's own door verbs asked across a network: A and B, two real
// programs as the person's two devices, each run in a network namespace of
// its own on one link (scripts/pair_netns.sh). The requests are the landed
// peer client's, its threads born inside a namespace and each call made
// from there, so that they leave from that namespace's address: from B's,
// as the person's other device does, or from A's own, as this machine.
//
// - The me view relayed by the door's OWNER verb through a home frame of
//   the person's reads `remote` true from B and false from A itself; the
//   same frame changes the person's display and no other setting.
// - WAITING from B's address says it is not local and gives no port; on
//   A's loopback it is local with the port of A's owner API; a first word
//   is answered with what A knows of that person.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "daemon/people/people.hpp"
#include "net/net_test_util.hpp"
#include "netns_daemons.hpp"
#include "peer/hello.hpp"
#include "peer/runtime.hpp"
#include "peer/streams.hpp"
#include "stopped_home.hpp"
#include "two_devices.hpp"

namespace tarnwick::testing::me_remote_program_test {
namespace {

namespace fs = std::filesystem;
using Answer = std::pair<std::uint16_t, std::string>;

constexpr const char* k_page = "own_page";          // a library frame that presents the home
constexpr const char* k_page_session = "own_page_1";  // its session in A's home

class MeRemote : public InNamespaces<TwoDevices> {
protected:
    void TearDown() override {
        // The programs, then the client threads, before the namespaces go.
        halt_both();
        peer::stop();
        here.reset();
        net.reset();
        InNamespaces<TwoDevices>::TearDown();
    }

    // The namespaces; false (and the test skipped) where they cannot be made.
    bool make_net() {
        net = std::make_unique<NetnsScript>(
            "bash '" + (source_root() / "tests/program/scripts/pair_netns.sh").string() + "'", temp() / "netns.out");
        if (!net->skipped().empty()) return false;
        EXPECT_EQ(net->names().size(), 4u) << "the script names two namespaces and their addresses";
        return net->names().size() == 4;
    }
    const std::string& ns_of(const Side& side) const override { return &side == &a ? net->names()[0] : net->names()[1]; }
    const std::string& ip_of(const Side& side) const { return &side == &a ? net->names()[2] : net->names()[3]; }

    // The person's two devices (`pair_devices`), A's home holding a session
    // of a home frame from A's library, and B's copy of the space reaching
    // A's door at A's namespace address; then both programs run in their
    // namespaces, A's doors open before B starts. `meanwhile` runs over
    // A's profile while it is stopped.
    void pair_in_namespaces(const std::function<void(daemon::Daemon&)>& meanwhile = {}) {
        ASSERT_NO_FATAL_FAILURE(pair_devices());
        if (meanwhile) on_owner(meanwhile);
        spill(a.folder() / "frames" / k_page / "frame.json", R"({"name":"Own page","kind":"home"})");
        spill(a.folder() / "frames" / k_page / "index.html", "<p>own page</p>");
        const fs::path home_dir = home_folder();
        auto record = space::Space::load(home_dir);
        ASSERT_TRUE(record);
        space::Session page;
        page.id = k_page_session;
        page.frame = k_page;
        page.title = "Own page";
        record->sessions.push_back(page);
        ASSERT_TRUE(record->save(home_dir));
        read_stopped_home(a.folder(), home);

        auto kept = space::Space::load(copy);
        ASSERT_TRUE(kept);
        kept->replica->door = "wt://" + ip_of(a) + ":" + std::to_string(door_port_in_ns(a)) + "/" + address + "#" +
                              base64url_encode(a.pin);
        ASSERT_TRUE(kept->save(copy));

        ASSERT_NO_FATAL_FAILURE(run_in_ns(a));
        ASSERT_NO_FATAL_FAILURE(run_in_ns(b));
    }

    // The peer client from now on runs on threads born in the side's
    // namespace, so its connections leave from there; the one before is
    // stopped with the connections it held.
    void ask_from(const Side& side) {
        peer::stop();
        here.reset();
        {
            InsideNetns there(ns_of(side));
            ASSERT_TRUE(there.entered()) << ns_of(side);
            here = std::make_unique<net::test::Runner>();
        }
        peer::run_on(here->io);
        client_ns = ns_of(side);
    }

    // A's home at A's door, dialled at `host`.
    std::string home_way(const std::string& host) const {
        return "wt://" + host + ":" + std::to_string(door_port_in_ns(a)) + "/" + home.address + "#" +
               base64url_encode(home.pin);
    }
    // " s:<token>" of a sign-in at A's home under `key` as `did`.
    std::string signed_in(const std::string& host, const std::string& did, const hail::SigningKey& key) {
        const InsideNetns there(client_ns);
        auto token = peer::sign_in(home_way(host), home.address, home.cap, peer::Signer{did, std::nullopt, key});
        EXPECT_TRUE(token) << (token ? "" : token.error().message()) << logs();
        return token ? " s:" + *token : std::string(" s:");
    }
    Answer ask_home(const std::string& host, const std::string& line, const std::string& body = "") {
        const InsideNetns there(client_ns);
        auto reply = peer::wt::request(home_way(host), home.address, home.cap, line, body);
        if (!reply) return {0, reply.error().message()};
        return {reply->status, reply->body};
    }

    std::unique_ptr<NetnsScript> net;
    std::unique_ptr<net::test::Runner> here;  // the peer client's threads
    std::string client_ns;                    // where they were born
    StoppedHome home;                         // A's home
};

// GET /owner/api/me through the home frame's OWNER line: asked by the
// person's other device from its own address it is remote; the same line
// said on A's own machine, at loopback and at A's namespace address, is not.
TEST_F(MeRemote, TheMeViewRelayedFromTheOtherDeviceIsRemote) {
    if (!make_net()) GTEST_SKIP() << net->skipped();
    ASSERT_NO_FATAL_FAILURE(pair_in_namespaces());
    const std::string line = std::string("OWNER GET /me f:") + k_page_session;

    struct Case {
        const char* name;
        const Side* from;
        std::string host;
        bool remote;
    };
    const std::vector<Case> cases = {
        {"the other device", &b, ip_of(a), true},
        {"this machine at loopback", &a, "127.0.0.1", false},
        {"this machine at its own address", &a, ip_of(a), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(ask_from(*c.from));
        const Answer relayed = ask_home(c.host, line + signed_in(c.host, device_did(), *device_key));
        ASSERT_EQ(relayed.first, 200) << relayed.second << logs();
        const json me = json::parse(relayed.second, nullptr, false);
        ASSERT_TRUE(me.is_object()) << relayed.second;
        EXPECT_EQ(me["remote"], c.remote) << relayed.second;
        EXPECT_EQ(me["grant"], "home") << "a home frame asks with the home's grant";
    }

    // Someone who is not the person is refused at A's home before the line.
    ASSERT_NO_FATAL_FAILURE(ask_from(b));
    const hail::SigningKey stranger = hail::SigningKey::generate();
    EXPECT_EQ(ask_home(ip_of(a), line + signed_in(ip_of(a), "did:dht:" + stranger.address(), stranger)),
              Answer(403, "this space belongs to whoever keeps this device"));
}

// A home frame's session, relayed from the other device, reads the
// person's settings and changes only their display: every other setting is
// refused in the principal's words before its handler runs, and nothing of
// it is stored.
TEST_F(MeRemote, AHomeFrameReadsTheSettingsAndChangesOnlyTheDisplay) {
    if (!make_net()) GTEST_SKIP() << net->skipped();
    ASSERT_NO_FATAL_FAILURE(pair_in_namespaces());
    ASSERT_NO_FATAL_FAILURE(ask_from(b));
    const std::string as_page = std::string(" f:") + k_page_session + signed_in(ip_of(a), device_did(), *device_key);
    const std::string person_before = slurp(a.folder() / "person.json");
    const std::string profile_before = slurp(a.folder() / "profile.json");

    const std::string refused = "this surface may read that, but not change it — the control room can";
    struct Case {
        const char* line;
        const char* body;
        std::uint16_t status;
        std::string answer;  // empty: not compared
    };
    const std::vector<Case> cases = {
        {"OWNER PUT /mode", R"({"mode":"night"})", 403, refused},
        {"OWNER PUT /presence", R"({"on":false})", 403, refused},
        {"OWNER PUT /chat_sound", R"({"on":false})", 403, refused},
        {"OWNER PUT /public_profile", R"({"on":true})", 403, refused},
        {"OWNER PUT /ai_work", R"({"on":true})", 403, refused},
        {"OWNER PUT /os_notify", R"({"on":true})", 403, refused},
        {"OWNER GET /presence", "", 200, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const Answer answer = ask_home(ip_of(a), c.line + as_page, c.body);
        EXPECT_EQ(answer.first, c.status) << answer.second << logs();
        if (!c.answer.empty()) {
            EXPECT_EQ(answer.second, c.answer);
        }
    }
    EXPECT_EQ(slurp(a.folder() / "person.json"), person_before) << "nothing refused was stored";
    EXPECT_EQ(slurp(a.folder() / "profile.json"), profile_before) << "nothing refused was stored";

    // The display is the one setting such a page may change.
    const Answer named = ask_home(ip_of(a), "OWNER PUT /display" + as_page, R"({"name":"Ada from afar"})");
    EXPECT_EQ(named.first, 200) << named.second << logs();
    const Answer me = ask_home(ip_of(a), "OWNER GET /me" + as_page);
    ASSERT_EQ(me.first, 200) << me.second;
    EXPECT_NE(me.second.find("Ada from afar"), std::string::npos) << me.second;
}

// WAITING for the person's identity: from B's address not local and no
// port; from A's loopback local, with the port of A's owner API; a first
// word answered with what A knows of that person, a contact of the book by
// name and a stranger by none.
TEST_F(MeRemote, WaitingFromANamespaceAddressIsNotLocal) {
    if (!make_net()) GTEST_SKIP() << net->skipped();
    const hail::SigningKey friend_key = hail::SigningKey::generate();
    const std::string friend_did = "did:dht:" + friend_key.address();
    const std::string stranger = "did:dht:" + hail::SigningKey::generate().address();
    ASSERT_NO_FATAL_FAILURE(
        pair_in_namespaces([&](daemon::Daemon& d) { ASSERT_TRUE(daemon::set_book(d, friend_did, "Bea")); }));

    struct Case {
        const char* name;
        const Side* from;
        std::string host;
        std::string word;
        bool local;
        json known;  // null: no `known` key
    };
    const std::vector<Case> cases = {
        {"other device", &b, ip_of(a), "", false, nullptr},
        {"other device, a contact", &b, ip_of(a), friend_did, false, {{"contact", "Bea"}, {"follows", false}}},
        {"other device, a stranger", &b, ip_of(a), stranger, false, {{"contact", nullptr}, {"follows", false}}},
        {"this machine at loopback", &a, "127.0.0.1", friend_did, true, {{"contact", "Bea"}, {"follows", false}}},
    };
    const Side* client_at = nullptr;
    std::string as_person;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (client_at != c.from) {
            ASSERT_NO_FATAL_FAILURE(ask_from(*c.from));
            client_at = c.from;
            as_person = signed_in(c.host, a.person, *a.person_key);
        }
        const std::string word = c.word.empty() ? "" : " " + c.word;
        const Answer waiting = ask_home(c.host, "WAITING" + word + as_person);
        ASSERT_EQ(waiting.first, 200) << waiting.second << logs();
        const json got = json::parse(waiting.second, nullptr, false);
        ASSERT_TRUE(got.is_object()) << waiting.second;
        EXPECT_TRUE(got["items"].is_array()) << waiting.second;
        EXPECT_EQ(got["local"], c.local) << waiting.second;
        if (c.local) EXPECT_EQ(got["port"], http_port(a)) << waiting.second;
        else EXPECT_FALSE(got.contains("port")) << waiting.second;
        if (c.known.is_null()) EXPECT_FALSE(got.contains("known")) << waiting.second;
        else EXPECT_EQ(got["known"], c.known) << waiting.second;
    }
}

}  // namespace
}  // namespace tarnwick::testing::me_remote_program_test
