// The chat routes in process, over a live home with the chat frame in the
// library: a chat started twice (and twice at once) is one chat space, named
// from the book or by the mark; the refusals of a DID, of the own identity
// and of a contact's name that names no folder; opening and muting only a
// chat, and unmuting one never muted.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <future>
#include <latch>
#include <vector>

#include "daemon/chats/chats.hpp"
#include "daemon/opening_fixture.hpp"
#include "daemon/people/people.hpp"
#include "model/identity_mark.hpp"
#include "web/site.hpp"
#include "web_fixture.hpp"

namespace tarnwick::web::owner_chats_test {
namespace {

namespace fs = std::filesystem;

// Drives the chat routes through a site built over a live home, and checks both the answers and
// what the daemon holds afterwards. SetUp writes the chat frame before it builds the router; `ask`
// then sends one request through the site, with `start` and `listed` on top of it. `chat_folders`
// counts directories on disk, so a test can tell one chat answered twice from two chats. The test
// of two starts at once goes round the routes and calls `daemon::chat_with` itself. `said` joins
// status, a space and body, so a 204 with no body reads "204 ", blank included.
std::string said(const Response& answer) { return std::to_string(answer.status) + " " + answer.body; }
// A new key on every call, so the DID is in nobody's book until a test puts it there.
std::string someone() { return "did:dht:" + hail::SigningKey::generate().address(); }

class OwnerChats : public testing::HomeTest {
protected:
    void SetUp() override {
        HomeTest::SetUp();
        home = live_home();
        testing::spill(d->dir() / "frames" / "chat_connect" / "frame.json", R"({"name":"Chat","kind":"chat"})");
        site = full_router(d, timers.after());
    }
    Response ask(std::string method, const std::string& path, std::string body = {}) {
        Request r;
        r.method = std::move(method);
        r.target = "/owner/api/" + path;
        r.body = std::move(body);
        r.peer = "127.0.0.1";
        r.headers.emplace_back("Content-Type", "application/json");
        r.principal = testing::as(daemon::Grant::local);
        // Making a space serves its door, which needs the runtime's side.
        std::promise<Response> answered;
        // The task holds `r` and `answered` by reference, so this frame has to stay until the
        // answer is in; blocking on the future does that. A callback that never ran would leave
        // the test waiting here, and one that ran twice would throw, since a promise takes one
        // value.
        auto answer = answered.get_future();
        runtime.blocking([&] { site->serve(std::move(r), [&](Response got) { answered.set_value(std::move(got)); }); });
        return answer.get();
    }
    // Parses without exceptions: a body that is not JSON comes back as a discarded value, after
    // the status check has recorded its failure. The ordered type keeps the keys in the order the
    // route wrote them, which the check on the key list depends on.
    ordered_json start(const std::string& did) {
        const Response got = ask("POST", "chats", json{{"did", did}}.dump());
        EXPECT_EQ(got.status, 200) << got.body;
        return ordered_json::parse(got.body, nullptr, false);
    }
    json listed() {
        const Response got = ask("GET", "chats");
        EXPECT_EQ(got.status, 200) << got.body;
        return json::parse(got.body, nullptr, false);
    }
    std::size_t chat_folders() {
        std::size_t n = 0;
        std::error_code ec;
        // With the error code passed in, a missing `chats` directory gives an empty walk and a
        // count of 0 instead of a throw. The refusals test needs this, as no chat has been started
        // there.
        for (const auto& entry : fs::directory_iterator(d->dir() / "chats", ec)) if (entry.is_directory()) ++n;
        return n;
    }

    std::string home;
    testing::HandTimers timers;
    // Declared after `timers`, so this reference is dropped before the timers go: the router was
    // built with `timers.after()`.
    std::shared_ptr<Site> site;
};

TEST_F(OwnerChats, AChatStartedTwiceIsOneChatWithItsSeat) {
    const std::string ann = someone();
    // Has to come before the first start: the book entry is what names this chat "Ann", while the
    // stranger below has none and falls back to the mark made from the DID.
    ASSERT_TRUE(daemon::set_book(*d, ann, "Ann"));
    const ordered_json first = start(ann);
    const ordered_json again = start(ann);
    std::string keys;
    // Joins the keys in answer order, each followed by a blank, so one comparison catches a
    // missing key, an extra one and a changed order.
    for (const auto& [key, value] : first.items()) keys += key + " ";
    EXPECT_EQ(keys, "address fragment from home id path ");
    EXPECT_EQ(first["address"], again["address"]);
    EXPECT_EQ(first["id"], again["id"]);
    EXPECT_EQ(first["home"], home);
    EXPECT_EQ(first["path"], "messages.chat.table.jsonl");
    EXPECT_EQ(chat_folders(), 1u);

    const std::string stranger = someone();
    start(stranger);
    const json chats = listed();
    ASSERT_EQ(chats.size(), 2u) << chats.dump();
    std::map<std::string, std::string> names;
    // Keyed by the other person's DID, so the checks do not depend on the order of the list. A
    // chat that is missing yields an empty name below and fails the comparison.
    for (const auto& chat : chats) names[chat["with"][0]["did"]] = chat["name"];
    EXPECT_EQ(names[ann], "Ann");
    EXPECT_EQ(names[stranger], mark::of_did(stranger));
    EXPECT_EQ(said(ask("POST", "chats/" + first["address"].get<std::string>() + "/open")).substr(0, 3), "200");
}

TEST_F(OwnerChats, TwoStartsAtOnceMakeOneSpace) {
    const std::string bob = someone();
    // Sized up front: each task writes its own element through a reference, so the two need no
    // lock and the vector must not grow while they run.
    std::vector<Result<ordered_json>> got(2);
    std::latch both(2);
    for (auto& one : got)
        runtime.blocking([&] {
            one = daemon::chat_with(*d, bob);
            both.count_down();
        });
    // Returns once both tasks have stored their results, which also orders those writes before the
    // reads below.
    both.wait();
    ASSERT_TRUE(got[0]) << got[0].error().message;
    ASSERT_TRUE(got[1]) << got[1].error().message;
    EXPECT_EQ((*got[0])["address"], (*got[1])["address"]);
    EXPECT_EQ(chat_folders(), 1u);
}

TEST_F(OwnerChats, RefusalsWriteNothing) {
    // One key serves several refusals: bare, with a device fragment, and with a leading blank. It
    // also stands for an address where there is no space.
    const std::string key = hail::SigningKey::generate().address();
    const std::string slashed = someone();
    ASSERT_TRUE(daemon::set_book(*d, slashed, "a/b"));
    // A space that exists but is no chat, so "no chat at" is tested against a real space as well
    // as an unknown address.
    const std::string plain = own("Plain", 31);
    struct Case {
        std::string method, path, body, answer;
    };
    // Refused DIDs are echoed as sent: " did:dht:..." keeps its blank, hence the two blanks after
    // the colon in that answer. Turning quiet off at an unknown address is refused too, unlike
    // turning it off for a chat that was never muted.
    const std::vector<Case> cases = {
        {"POST", "chats", json{{"did", key}}.dump(), "400 not a did:dht DID: " + key},
        {"POST", "chats", json{{"did", "did:dht:" + key + "#dev"}}.dump(), "400 not a did:dht DID: did:dht:" + key + "#dev"},
        {"POST", "chats", json{{"did", " did:dht:" + key}}.dump(), "400 not a did:dht DID:  did:dht:" + key},
        {"POST", "chats", json{{"did", d->user_did()}}.dump(), "400 that is your own ID"},
        {"POST", "chats", json{{"did", slashed}}.dump(),
         "400 a name is one plain segment: no slashes, and it does not start with a dot"},
        {"POST", "chats", "{}", "422 the body lacks the field `did`"},
        {"POST", "chats/" + plain + "/open", "", "400 no chat at " + plain},
        {"PUT", "chats/" + plain + "/quiet", R"({"on":true})", "400 no chat at " + plain},
        {"PUT", "chats/" + key + "/quiet", R"({"on":false})", "400 no chat at " + key},
        {"PUT", "chats/" + plain + "/quiet", "{}", "422"},
    };
    for (const auto& c : cases) {
        const std::string got = said(ask(c.method, c.path, c.body));
        // An expected answer of three characters is a bare status: "422" is compared with the
        // first three characters only, leaving the wording open. Longer ones must match whole.
        EXPECT_EQ(c.answer.size() == 3 ? got.substr(0, 3) : got, c.answer) << c.method << " " << c.path << " " << c.body;
    }
    // Checked once after the whole table, since no row may leave a trace. The book entry and the
    // plain space made above do not count here.
    EXPECT_EQ(chat_folders(), 0u);
    EXPECT_TRUE(daemon::quiet_chats(*d).empty());
}

TEST_F(OwnerChats, MutingAndUnmuting) {
    const std::string address = start(someone())["address"];
    const std::string quiet = "chats/" + address + "/quiet";
    EXPECT_EQ(said(ask("PUT", quiet, R"({"on":false})")), "204 ") << "a chat never muted unmutes";
    EXPECT_EQ(listed()[0]["quiet"], false);
    EXPECT_EQ(said(ask("PUT", quiet, R"({"on":true})")), "204 ");
    EXPECT_EQ(listed()[0]["quiet"], true);
    // Looks behind the route at the stored rows: muting leaves exactly one, with two members, `at`
    // and `chat`.
    const auto rows = daemon::me_entries(*d, daemon::k_quiet_prefix);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].size(), 2u);
    EXPECT_TRUE(rows[0]["at"].is_number_unsigned());
    // The row names the chat by the `chat` value of the space's record, not by the address used in
    // the route.
    EXPECT_EQ(rows[0]["chat"], *daemon::space_any(*d, address)->record.chat);
    EXPECT_EQ(said(ask("PUT", quiet, R"({"on":false})")), "204 ");
    EXPECT_EQ(listed()[0]["quiet"], false);
    // The listed flag alone is not enough: the daemon's own set of quiet chats must be empty again
    // as well.
    EXPECT_TRUE(daemon::quiet_chats(*d).empty());
}

}  // namespace
}  // namespace tarnwick::web::owner_chats_test
