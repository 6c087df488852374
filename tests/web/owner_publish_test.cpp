// Publishing through the owner API, in process: the reach rows written,
// kept or rotated by the body, each refusal writing nothing, the frame
// route taking only the space's own sessions, and the space's view showing
// each published thing's link.

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "daemon/feed.hpp"
#include "daemon/published/things.hpp"
#include "daemon/rows/members.hpp"
#include "daemon/rows/row_writes.hpp"
#include "daemon/spaces_fixture.hpp"
#include "model/row_values.hpp"
#include "web/owner_publish.hpp"
#include "web_fixture.hpp"

namespace tarnwick::web::owner_publish_test {
namespace {

using testing::as;

// Status and body are joined by one space, so an answer with an empty body still ends in that
// space: a bare 204 compares as "204 ".
std::string status_body(const Response& answer) { return std::to_string(answer.status) + " " + answer.body; }

class OwnerPublish : public testing::SpacesTest {
protected:
    // The base fixture has to run first, because it makes the daemon `d` that the router and the
    // space are built on. The space gets one session, `s1`, which is the only frame name the tests
    // below can publish.
    void SetUp() override {
        SpacesTest::SetUp();
        ASSERT_TRUE(d);
        site = full_router(d, timers.after());
        address = own("pub", 1, [](space::Space& record) {
            space::Session session;
            session.id = "s1";
            session.frame = "notes";
            record.sessions.push_back(session);
        });
    }
    // `under` starts with its own slash and is put straight after "/published", so "/files" alone
    // names the space folder and "/files/a.txt" a file in it. An empty `at` means the fixture's
    // own space.
    Response ask(std::string method, const std::string& under, std::string body = {},
                 const std::string& at = {}) {
        return ask_at(std::move(method), "/owner/api/spaces/" + (at.empty() ? address : at) + "/published" + under,
                      std::move(body));
    }
    // The callback writes into a local by reference, so the answer has to come before `serve`
    // returns. If none came, the test is marked failed and gets a response with status 0, which no
    // expectation here matches, instead of reading an empty optional. `target` is copied into the
    // request because the failure message still needs it.
    Response ask_at(std::string method, std::string target, std::string body = {}) {
        Request r;
        r.method = std::move(method);
        r.target = target;
        r.body = std::move(body);
        r.peer = "127.0.0.1";
        r.principal = as(daemon::Grant::local);
        std::optional<Response> answer;
        site->serve(std::move(r), [&answer](Response got) { answer = std::move(got); });
        EXPECT_TRUE(answer) << "no answer to " << target;
        return answer ? std::move(*answer) : Response{0, {}, {}};
    }
    // The row's value, "(deleted)" for a deletion, none when never written.
    std::optional<std::string> row(const std::string& key) const {
        // There are two levels of absence here: no entry for the key at all, and an entry that
        // holds no value, which is a deletion. Keeping them apart lets a test tell "unpublished"
        // from "never published".
        const auto op = last(rows_of("pub"), key);
        if (!op) return std::nullopt;
        return op->value ? *op->value : std::string("(deleted)");
    }
    // Taken before and after a request to prove that nothing was written: `row()` alone cannot
    // tell a second write of the same value from no write.
    std::size_t row_count() const { return rows_of("pub").size(); }

    testing::HandTimers timers;
    std::shared_ptr<Site> site;
    std::string address;
};

// The generation and key of a link or members row.
std::pair<std::string, std::string> mark_of(const std::optional<std::string>& row) {
    // For a row "link:2:" followed by a 43-character key, the result is {"link:2", key}. Any other
    // row, or none, gives a first part starting "no mark: " that carries the row's text, so a
    // failed comparison shows what was really there.
    std::smatch m;
    static const std::regex form("^(link|members):([0-9]+):([A-Za-z0-9_-]{43})$");
    if (!row || !std::regex_match(*row, m, form)) return {"no mark: " + row.value_or("none"), ""};
    return {m[1].str() + ":" + m[2].str(), m[3].str()};
}

TEST_F(OwnerPublish, LinkKeepsItsKeyUntilRotatedAndMembersKeepsTheGeneration) {
    EXPECT_EQ(status_body(ask("PUT", "/files/doc.txt", R"({"reach":"link"})")), "204 ");
    const auto [first, k1] = mark_of(row("publish/files/doc.txt"));
    EXPECT_EQ(first, "link:1");
    // Asking for the same reach again must leave both the number of rows and the key alone, or
    // links already handed out would stop matching.
    const std::size_t written = row_count();
    EXPECT_EQ(ask("PUT", "/files/doc.txt", R"({"reach":"link"})").status, 204);
    EXPECT_EQ(row_count(), written);
    EXPECT_EQ(mark_of(row("publish/files/doc.txt")).second, k1);

    // Rotation raises the generation from 1 to 2 and draws a new key under the same reach.
    EXPECT_EQ(ask("PUT", "/files/doc.txt", R"({"reach":"link","rotate":true})").status, 204);
    const auto [second, k2] = mark_of(row("publish/files/doc.txt"));
    EXPECT_EQ(second, "link:2");
    EXPECT_NE(k2, k1);
    // A change of reach without `rotate` also draws a new key, but the generation stays at 2. A
    // link key therefore never carries over to the members reach.
    EXPECT_EQ(ask("PUT", "/files/doc.txt", R"({"reach":"members"})").status, 204);
    const auto [third, k3] = mark_of(row("publish/files/doc.txt"));
    EXPECT_EQ(third, "members:2");
    EXPECT_NE(k3, k2);

    // The body of a DELETE is not parsed, so text that would get a PUT refused does no harm here.
    EXPECT_EQ(ask("DELETE", "/files/doc.txt", "not even JSON").status, 204);
    EXPECT_EQ(row("publish/files/doc.txt"), "(deleted)");
}

// The feed hears of every publish that succeeds, also of one that writes
// nothing: a page that asked is told to read again either way.
TEST_F(OwnerPublish, EverySuccessfulPublishTellsTheFeedChangedOrNot) {
    // Reads the feed's change counter. The tests only ask whether it grew, not by how much.
    const auto seq = [this] { return d->feed().change_seq.load(); };
    // Sets up the link that the first case repeats. It is written before `written` is taken, so
    // the count covers only the two calls that change nothing.
    ASSERT_TRUE(daemon::put_published(*d, address, "publish/files/doc.txt", "link", false));
    const std::size_t written = row_count();
    const struct {
        const char* name;
        const char* key;
        std::optional<std::string_view> reach;
    } unchanged[] = {
        {"the same link again", "publish/files/doc.txt", "link"},
        {"unpublishing what has no row", "publish/files/none.txt", std::nullopt},
    };
    for (const auto& c : unchanged) {
        const auto before = seq();
        ASSERT_TRUE(daemon::put_published(*d, address, c.key, c.reach, false)) << c.name;
        EXPECT_GT(seq(), before) << c.name;
    }
    EXPECT_EQ(row_count(), written) << "nothing written by either";
    // The counter is read again here because the loop has moved it on; an older value would make
    // the refusal look as if it had told the feed.
    const auto before = seq();
    EXPECT_FALSE(daemon::put_published(*d, address, "publish/files/doc.txt", "everyone", false));
    EXPECT_EQ(seq(), before) << "a refusal tells nothing";
}

TEST_F(OwnerPublish, BodiesThatMeanOpen) {
    struct Case {
        std::string under;
        std::string body;
    };
    // An empty body, an empty object and a null reach all mean open. The third case also asks for
    // a rotation, and the row must still be the plain word "open", without generation or key.
    const std::vector<Case> cases = {
        {"/files/a.txt", ""}, {"/files/b.txt", "{}"}, {"/files/c.txt", R"({"reach":null,"rotate":true})"},
        {"/files", ""},  // the space folder itself
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ask("PUT", c.under, c.body).status, 204) << c.under;
        // "/files/" is seven characters, so "/files/a.txt" gives "publish/files/a.txt". The bare
        // "/files" has only six, and `substr(7)` on it would throw, so the folder's key
        // "publish/files/" is chosen separately.
        const std::string key = "publish/files/" + (c.under == "/files" ? "" : c.under.substr(7));
        EXPECT_EQ(row(key), "open") << c.under;
    }
    // Open asked of open writes nothing, with or without a rotation.
    const std::size_t written = row_count();
    EXPECT_EQ(ask("PUT", "/files/a.txt", R"({"rotate":true})").status, 204);
    EXPECT_EQ(row_count(), written);
}

TEST_F(OwnerPublish, RefusalsWriteNothing) {
    // An address for which this device holds no space.
    const std::string nobody(52, 'y');
    struct Case {
        std::string method;
        std::string under;
        std::string body;
        std::string at;
        std::string answer;
    };
    // An empty `at` asks the fixture's space. An empty `answer` means that only the start of the
    // sentence is compared, since the rest is the JSON reader's own wording. The reach is matched
    // by case, so "Link" is refused, and the dots of a path are refused in plain and in
    // percent-encoded form.
    const std::vector<Case> cases = {
        {"PUT", "/files/doc.txt", R"({"reach":"everyone"})", "",
         R"(400 a published thing reaches open, link or members, not "everyone")"},
        {"PUT", "/files/doc.txt", R"({"reach":"Link"})", "",
         R"(400 a published thing reaches open, link or members, not "Link")"},
        {"PUT", "/files/doc.txt", "  ", "", ""},  // the reader's own sentence
        {"PUT", "/files/doc.txt", "[]", "", "400 the body must be a JSON object"},
        {"PUT", "/files/doc.txt", R"({"reach":1})", "", "400 the field `reach` must be text or null"},
        {"PUT", "/files/doc.txt", R"({"rotate":"yes"})", "", "400 the field `rotate` must be true or false"},
        // A bad body is told before a space that is not here.
        {"PUT", "/files/doc.txt", "[]", nobody, "400 the body must be a JSON object"},
        {"PUT", "/files/a/../b", "", "", "400 bad path"},
        {"PUT", "/files/%2e%2e/b", "", "", "400 bad path"},
        {"PUT", "/frames/unknown", R"({"reach":"link"})", "", "400 unknown is not in this space"},
        {"DELETE", "/frames/unknown", "", "", "400 unknown is not in this space"},
        {"PUT", "/frames/s1", "", nobody, "400 this device did not join " + nobody},
    };
    const std::size_t before = row_count();
    for (const auto& c : cases) {
        const Response answer = ask(c.method, c.under, c.body, c.at);
        if (c.answer.empty()) {
            EXPECT_EQ(answer.status, 400) << c.under << " " << c.body;
            EXPECT_TRUE(answer.body.starts_with("the body is not valid JSON: ")) << answer.body;
        } else {
            EXPECT_EQ(status_body(answer), c.answer) << c.method << " " << c.under << " " << c.body;
        }
    }
    // Unpublishing what was never published is no refusal, but it must not write a deletion
    // either, so it falls under the same count.
    EXPECT_EQ(ask("DELETE", "/files/never.txt").status, 204);
    EXPECT_EQ(row_count(), before);
}

TEST_F(OwnerPublish, TheFrameRouteTakesTheSpacesSessions) {
    // `s1` is the session added in `SetUp`. Its first publish starts at generation 1, as a file's
    // does.
    EXPECT_EQ(ask("PUT", "/frames/s1", R"({"reach":"members"})").status, 204);
    EXPECT_EQ(mark_of(row("publish/frames/s1")).first, "members:1");
    EXPECT_EQ(ask("DELETE", "/frames/s1").status, 204);
    EXPECT_EQ(row("publish/frames/s1"), "(deleted)");
}

TEST_F(OwnerPublish, InsideAnotherPersonsConnectionNothingIsPublished) {
    // Writes the row of a folder linked in under the name Theirs, with another member as its
    // author. A path below that name then belongs to that member, and the owner of the space
    // cannot publish it.
    ASSERT_TRUE(daemon::put_row(*d, address, "link/Theirs", R"({"dir":true,"bytes":0})", "member:did:dht:someone",
                                std::nullopt));
    EXPECT_EQ(status_body(ask("PUT", "/files/Theirs/x.txt")), "400 only the person who linked Theirs/x.txt in publishes it");
    EXPECT_FALSE(row("publish/files/Theirs/x.txt"));
}

TEST_F(OwnerPublish, TheViewShowsEachLinksAddressAndKey) {
    // The record row has to exist before the view is read, because its key is the first half of
    // every link key compared below.
    ASSERT_TRUE(daemon::ensure_record_row(*d, address));
    const auto record_key = space::RecordKey::parse(row("publish/record").value_or(""));
    ASSERT_TRUE(record_key);
    // Asks for the view anew on each call, so each expectation sees the state after the latest
    // publish.
    const auto published = [this] {
        const Response view = ask_at("GET", "/owner/api/spaces/" + address);
        EXPECT_EQ(view.status, 200) << view.body;
        return json::parse(view.body, nullptr, false).value("published", json());
    };
    ASSERT_EQ(ask("PUT", "/files/doc.txt", R"({"reach":"link"})").status, 204);
    ASSERT_EQ(ask("PUT", "/files", "").status, 204);
    // This publish succeeds, yet the frame is absent from the expected view below. Comparing the
    // whole object, and not single entries, is what proves that.
    ASSERT_EQ(ask("PUT", "/frames/s1", R"({"reach":"link"})").status, 204);
    const std::string k1 = mark_of(row("publish/files/doc.txt")).second;
    // The session runs nowhere yet: without a seat it has no link.
    EXPECT_EQ(published(), json::parse(R"({"files/":{"address":")" + address +
                                       R"(","generation":0,"reach":"open"},"files/doc.txt":{"address":")" + address +
                                       R"(","generation":1,"key":")" + record_key->key + "." + k1 +
                                       R"(","reach":"link"}})"));
    // The view must follow the rotation: the generation becomes 2 and only the part after the dot
    // changes, while the record key before it stays.
    ASSERT_EQ(ask("PUT", "/files/doc.txt", R"({"reach":"link","rotate":true})").status, 204);
    const std::string k2 = mark_of(row("publish/files/doc.txt")).second;
    EXPECT_EQ(published()["files/doc.txt"]["generation"], 2);
    EXPECT_EQ(published()["files/doc.txt"]["key"], record_key->key + "." + k2);
    ASSERT_EQ(ask("DELETE", "/files/doc.txt").status, 204);
    EXPECT_FALSE(published().contains("files/doc.txt"));
}

}  // namespace
}  // namespace tarnwick::web::owner_publish_test
