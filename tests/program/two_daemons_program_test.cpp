// Two real programs keeping one space: A owns it, B keeps a copy as a
// collaborator, joined as an accepted invitation leaves it.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "owner_api.hpp"
#include "push_daemons.hpp"
#include "shell.hpp"
#include "two_daemons.hpp"
#include "substrate/signed_packet.hpp"
#include "util/encoding.hpp"

namespace tarnwick::testing::two_daemons_program_test {
namespace {

class TwoDaemonsProgram : public TwoDaemons {};

TEST_F(TwoDaemonsProgram, TheCollaboratorsCopyIsServedAndItsPersonSignsInAtTheOwnersDoor) {
    ASSERT_NO_FATAL_FAILURE(pair());
    ASSERT_EQ(address.size(), 52u);
    ASSERT_NE(a.person, b.person);  // two persons
    ASSERT_NO_FATAL_FAILURE(start(a));
    ASSERT_NO_FATAL_FAILURE(start(b));
    EXPECT_EQ(b.running->err().find("could not serve the replica"), std::string::npos) << b.running->err();
    peer::run_on(client.io);

    // B's door serves its copy (an address not served is refused at the
    // session). A served folder's space is open, so the copy answers its
    // view before any sync brought its rows.
    const std::string at_b = sign_in(b, b);
    ASSERT_FALSE(at_b.empty());
    const auto [b_status, b_body] = ask(b, "SPACE s:" + at_b);
    ASSERT_EQ(b_status, 200) << b_body;
    const json b_view = json::parse(b_body, nullptr, false);
    EXPECT_EQ(b_view["replica"], true) << b_body;
    EXPECT_EQ(b_view["tier"], "open") << b_body;

    // At A's door B's person is a member with the role given, and A's own
    // person is the owner.
    const std::string at_a = sign_in(a, b);
    ASSERT_FALSE(at_a.empty());
    const auto [status, body] = ask(a, "SPACE s:" + at_a);
    ASSERT_EQ(status, 200) << body;
    const json view = json::parse(body, nullptr, false);
    EXPECT_EQ(view["role"], "collaborator") << body;
    EXPECT_EQ(view["you"], b.person) << body;
    EXPECT_EQ(view["replica"], false) << body;

    stop(b);
    stop(a);
}

// B finds the space's record on the relay and keeps it with its copy as
// `_meta/record`: the relay's very body, once A has gone and its last
// record stands there.
TEST_F(TwoDaemonsProgram, TheCopyKeepsTheRecordTheRelayHolds) {
    // Looks every 50 ms until `done` holds; false after two minutes.
    const auto wait_for = [](const std::function<bool()>& done) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    };
    ASSERT_NO_FATAL_FAILURE(pair_and_open());
    const std::filesystem::path kept = copy / "_meta" / "record";
    ASSERT_TRUE(wait_for([&] { return !slurp(kept).empty(); })) << b.running->err();
    stop(a);
    const auto on_relay = [&] { return relay.stored("/" + address).value_or(""); };
    ASSERT_TRUE(wait_for([&] { return slurp(kept) == on_relay(); }))
        << "B: " << b.running->err();
    auto packet = hail::SignedPacket::from_relay(address, as_bytes(slurp(kept)));
    ASSERT_TRUE(packet) << "the kept file is one whole packet";
    stop(b);
}

// With a second relay that has lost the space's record, B, named as a
// door in the record it keeps, puts that very packet back there.
TEST_F(TwoDaemonsProgram, TheCopyPutsItsKeptRecordBackWhereARelayLostIt) {
    const auto wait_for = [](const std::function<bool()>& done) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(150);
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    };
    TestRelay lost;
    lost.script([](const RelayRequest& r) -> std::optional<RelayReply> {
        if (r.method == "GET") return RelayReply{404, "", {}, {}, false};
        return RelayReply{204, "", {}, {}, false};
    });
    ASSERT_NO_FATAL_FAILURE(pair());
    ASSERT_NO_FATAL_FAILURE(run_open(a));
    Environment with = env(b);
    with["TARNWICK1_TEST_MODE"] = "1";
    with["TARNWICK1_RELAYS"] = relay.url() + "," + lost.url();
    b.running = std::make_unique<Running>(b.words, with);
    ASSERT_TRUE(b.running->wait_out(" now open")) << b.running->err();
    const std::filesystem::path kept = copy / "_meta" / "record";
    const auto put_back = [&] {
        const std::string body = slurp(kept);
        if (body.empty()) return false;
        for (const auto& put : lost.puts_of(address))
            if (put == body) return true;
        return false;
    };
    ASSERT_TRUE(wait_for(put_back)) << "B: " << b.running->err() << "\nlost took " << lost.puts_of(address).size();
    for (const auto& put : lost.puts_of(address))
        EXPECT_TRUE(hail::SignedPacket::from_relay(address, as_bytes(put))) << "only packets that verify";
    stop(b);
    stop(a);
}

// A turns B from collaborator into viewer through its owner API: the
// roster answered says so, and A's door admits B's person as a viewer at
// once, the live roster following the written row.
TEST_F(TwoDaemonsProgram, OwnerApiMakesAViewer) {
    if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
    ASSERT_NO_FATAL_FAILURE(pair());
    ASSERT_NO_FATAL_FAILURE(start(a));
    ASSERT_NO_FATAL_FAILURE(start(b));
    peer::run_on(client.io);
    const std::string web = web_base(*a.running);
    ASSERT_FALSE(web.empty()) << a.running->out();
    const std::string token = owner_token(web, env(a));
    ASSERT_FALSE(token.empty());
    const std::string answer =
        curl("-H 'Authorization: Bearer " + token + "' -X POST -H 'Content-Type: application/json' --data '" +
             json{{"did", b.person}, {"role", "viewer"}}.dump() + "' '" + web + "/owner/api/spaces/" + address +
             "/members'");
    const auto space = answer.rfind(' ');
    ASSERT_NE(space, std::string::npos) << answer;
    EXPECT_EQ(answer.substr(space + 1), "200") << answer;
    EXPECT_NE(answer.find(R"({"did":")" + b.person + R"(","role":"viewer")"), std::string::npos) << answer;

    const std::string at_a = sign_in(a, b);
    ASSERT_FALSE(at_a.empty());
    const auto [status, body] = ask(a, "SPACE s:" + at_a);
    ASSERT_EQ(status, 200) << body;
    EXPECT_EQ(json::parse(body, nullptr, false)["role"], "viewer") << body;

    stop(b);
    stop(a);
}

// B's side of the same change: A pushes the new member row and nudges B's
// door, B's exchange with A's door takes the viewer's role into its copy,
// and B's owner API then writes nothing into it. Both programs run in test
// mode, so that A's pushes find B's door.
class ViewerCopy : public PushDaemons {
protected:
    // "<body> <status>" of one owner API request to the side's program,
    // about the space or a way `under` it.
    std::string owner_api(Side& side, const std::string& token, const std::string& args,
                          const std::string& under = "") {
        return curl("-H 'Authorization: Bearer " + token + "' " + args + " '" + base_of(side) + "/owner/api/spaces/" +
                    address + (under.empty() ? "" : "/" + under) + "'");
    }
    // B's own view of the space through its owner API (null on a failure).
    json b_view(const std::string& token) {
        const std::string answer = owner_api(b, token, "");
        if (!answer.ends_with(" 200")) return json();
        return json::parse(answer.substr(0, answer.size() - 4), nullptr, false);
    }
};

TEST_F(ViewerCopy, ReadsOnlyAfterThePush) {
    if (!has_curl()) GTEST_SKIP() << "curl is not installed";
    ASSERT_NO_FATAL_FAILURE(pair());
    ASSERT_NO_FATAL_FAILURE(run(a));
    ASSERT_NO_FATAL_FAILURE(run(b));
    peer::run_on(client.io);
    const std::string b_owner = owner_token(b);
    ASSERT_FALSE(b_owner.empty()) << b.running->out();
    const std::string synced = sync_now(b, b_owner);
    ASSERT_TRUE(synced.ends_with(" 200")) << synced << b.running->err();
    // A pushes to the doors whose rows it holds: B's comes with B's exchange.
    const std::string at_a = sign_in(a, b);
    ASSERT_FALSE(at_a.empty());
    ASSERT_TRUE(wait_rows(a, b, at_a, {}));
    ASSERT_TRUE(row_like(a, b, at_a, "door/" + b.person + "#")) << "B's door row did not reach A\n" << b.running->err();

    // A collaborator writes into the copy.
    const json before = b_view(b_owner);
    ASSERT_EQ(before["role"], "collaborator") << before.dump();
    const std::string put = "-X PUT --data-binary ";
    EXPECT_TRUE(owner_api(b, b_owner, put + "one", "files/x").ends_with(" 200"));

    const std::string a_owner = owner_token(a);
    ASSERT_FALSE(a_owner.empty()) << a.running->out();
    const std::string made = owner_api(a, a_owner,
                                       "-X POST -H 'Content-Type: application/json' --data '" +
                                           json{{"did", b.person}, {"role", "viewer"}}.dump() + "'",
                                       "members");
    ASSERT_TRUE(made.ends_with(" 200")) << made;

    // The role changes on B once its exchange with A's door has run; the
    // patience only bounds a loaded machine.
    const auto until = std::chrono::steady_clock::now() + k_patience;
    json view = b_view(b_owner);
    while (view["role"] != "viewer" && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        view = b_view(b_owner);
    }
    ASSERT_EQ(view["role"], "viewer") << view.dump() << a.running->err() << b.running->err();
    ASSERT_TRUE(view["name"].is_string()) << view.dump();
    EXPECT_EQ(owner_api(b, b_owner, put + "two", "files/x"),
              "you only read " + view["name"].get<std::string>() + ", nothing of yours goes there 400");
    EXPECT_EQ(slurp(folder_of(b) / "x"), "one");

    stop(b);
    stop(a);
}

}  // namespace
}  // namespace tarnwick::testing::two_daemons_program_test
