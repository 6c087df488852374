// Bad input on every verb: each gets a status and a sentence, nothing
// crashes, and the space goes on serving.

#include <gtest/gtest.h>

#include "door/dispatch.hpp"
#include "fake_daemon.hpp"
#include "model/verbs.hpp"
#include "temp_folder.hpp"
#include "writes_fixture.hpp"

namespace tarnwick::door::hostile_test {
namespace {

// Runs malformed request lines and bodies through the door's dispatcher and checks the shape of
// each byte reply: a status from 200 to 599, and some text when it is 400 or more. The first test
// builds a LiveSpace by hand and crosses the verb names with ten word strings and three session
// tokens. The second takes its space and sessions from a fixture, sends write-shaped lines and
// compares the row count before and after. Both end with an honest request to the same space, so a
// line that left it unable to serve fails the test.
TEST(Hostile, EveryVerbAnswersBadInputWithAStatus) {
    tarnwick::testing::TempFolder temp;
    auto daemon = std::make_shared<testing::FakeDaemon>();
    std::filesystem::create_directories(temp.path() / "_meta");
    auto rows = store::Store::open(temp.path() / "_meta" / "space.jsonl", "door");
    // A hard stop, because *rows is dereferenced below and a store that did not open has nothing
    // to move.
    ASSERT_TRUE(rows);
    std::array<std::uint8_t, 32> bytes{};
    bytes.fill(3);
    hail::CapabilityKey key(bytes);
    auto access = std::make_unique<Access>(space::Tier::open,
                                           roles::MemberList{{roles::Member{"did:dht:person", roles::Role::owner, ""}}},
                                           key);
    LiveSpace live("space", "door", "did:dht:person", temp.path(), space::Space{},
                   std::make_shared<RowStore>(std::move(*rows)), std::move(access), daemon, key);
    live.access->owners.set({"did:dht:person"});
    live.runs.set({std::make_shared<FrameRun>(FrameRun{"run", "", ""})});
    const std::string owner = live.access->new_device_session("did:dht:person", "did:dht:person", std::nullopt);
    // ctx carries only the visit's id, so the visit itself stays in held until the test ends.
    auto held = daemon->registry->open("space", Wire::door, false);
    const Ctx ctx = Ctx::wire(true, std::nullopt, std::nullopt, std::make_shared<const std::string>("hash"), true, true,
                              VisitOf::registered(held->id()));

    // These are glued straight onto the verb, hence the leading space in each; the empty entry
    // sends the bare verb.
    const std::vector<std::string> words = {
        "",
        " \xff\xfe%%%zz",
        " t/%2F%2f/../x",
        " /frames/../../etc/passwd",
        " /files/../../x?y",
        " " + std::string(5000, 'k'),
        " d/x f:run",
        " o:../x t:a/b/c/d/e/f/g/h/i",
        " -1 +99999999999999999999999",
        " member/did:dht:x\tsettings/owner",
    };
    // The second argument gives the three-byte body its length, since a plain literal would end at
    // its leading zero byte.
    const std::vector<std::string> bodies = {"", "{", std::string("\x00\x01\xff", 3), R"({"where":[],"limit":-1})",
                                             std::string(70'000, '{')};
    std::size_t asked = 0;
    for (const auto verb : policy::k_verb_names) {
        for (std::size_t i = 0; i < words.size(); ++i) {
            for (const std::string& token : {std::string(" s:") + owner, std::string(" s:nonsense"), std::string()}) {
                const std::string line = std::string(verb) + words[i] + token;
                // With ten words and three tokens the index comes to (4 * i + token position) % 5
                // for each verb: word 0 gets bodies 0, 1, 2 and word 1 gets 4, 0, 1. A word meets
                // three bodies, and over the ten words each token meets all five. Changing the
                // number of words changes this spread.
                const std::string& body = bodies[(i + asked) % bodies.size()];
                Reply reply = dispatch(live, line, body, ctx);
                ++asked;
                // Replies in another form are counted in asked but not checked further.
                if (const auto* b = std::get_if<Reply::Bytes>(&reply.form)) {
                    EXPECT_GE(b->status, 200) << line;
                    EXPECT_LT(b->status, 600) << line;
                    // PRESENCE's refusal is a bare 404: it does not tell strangers there is presence.
                    if (b->status >= 400 && verb != "PRESENCE") {
                        EXPECT_FALSE(b->body.empty()) << line;
                    }
                }
            }
        }
    }
    // The loop walks k_verb_names while this product uses k_count, so the two falling out of step
    // shows up here.
    EXPECT_EQ(asked, policy::Verb::k_count * words.size() * 3);
    // Still serving.
    Reply me = dispatch(live, "ME s:" + owner, "", ctx);
    EXPECT_EQ(std::get<Reply::Bytes>(me.form).status, 200);
}

// The write verbs' own words and bodies: author words that do not read or
// do not verify, marks, shelf words, op lines and counters out of shape.
// Each is answered with a status and a sentence, none writes a row, and the
// space serves an honest write after them.
using HostileWrites = testing::WritesFixture;

TEST_F(HostileWrites, TheirWordsAndBodiesAreAnsweredAndWriteNothing) {
    const std::string at = " at:" + std::to_string(now());
    // Balanced brackets, so this is well-formed JSON whose only difficulty is its depth of 5000.
    const std::string deep = std::string(5000, '[') + std::string(5000, ']');
    const std::string huge_key(300, 'k');
    store::Op far_ahead;
    far_ahead.writer = "member:" + editor.did;
    far_ahead.key = "t/notes/x";
    far_ahead.value = "v";
    // The largest 64-bit value: a clock that took it over and added one would wrap to 0.
    far_ahead.hlc = UINT64_MAX;
    far_ahead.by = "x";
    far_ahead.oseq = 1;
    struct Case {
        std::string line;
        std::string body;
    };
    // The loop adds the s: word, so no line here carries a session of its own.
    const Case cases[] = {
        {"KV.PUT settings/name at:abc sig:!!!", "x"},
        {"KV.PUT settings/name at:99999999999999999999999 sig:x", "x"},
        {"KV.PUT settings/name at: sig:", "x"},
        {"KV.PUT settings/name at:+ sig:==", "x"},
        {"KV.PUT settings/name" + at + " sig:" + std::string(5000, 'A'), "x"},
        {"KV.PUT settings/name" + at + " sig:%%%\xef\xbf\xbd", "x"},
        {"KV.PUT settings/name" + at + " at:1 sig:x sig:y", "x"},
        {"KV.DEL member/did:dht:x" + at + " sig:" + std::string(86, 'A'), ""},
        {"KV.DEL member/" + at + " sig:x", ""},
        {"KV.ADD member/x", "1"},
        {"KV.ADD t/notes/n", "99999999999999999999999"},
        {"KV.ADD t/notes/n", std::string(1, '\0')},
        {"KV.ADD t/notes/n", "1 2"},
        {"KV.ADD t/notes/n", deep},
        {"KV.PUT t/x.signed/" + editor.address() + "/1" + at + " sig:x", "{}"},
        {"KV.PUT t/notes/" + huge_key, "x"},
        {"KV.PUT t/notes/a", std::string(70'000, 'x')},
        {"KV.PUT t/%2F/x", "x"},
        {"KV.PUT t/../x", "x"},
        {"KV.PUT t/talk.chat/" + editor.address() + "/1 sig:x", "x"},
        {"SYNC -1 t:../..", ""},
        {"SYNC 1 o:", ""},
        {"SYNC 1 o:a/b/c", ""},
        {"SYNC 18446744073709551615 d:Z", ""},
        {"SYNC 0 d:", ""},
        {"SYNC 0", "{\"seq\":1}\n[1,2]\n" + deep + "\n\xff\xfe\n"},
        {"SYNC 0 t:notes", far_ahead.to_json_text() + "\n" + std::string(10'000, '{')},
        {"PUSH ~here at:1 sig:x", std::string(20'000, 'p')},
        {"PUSH ~here" + at + " sig:x", "\xff"},
        {"PUSH t/" + at + " sig:x", "x"},
        {"PUSH t/%00/x" + at + " sig:x", "x"},
        {"PUSH ~here" + at + " sig:" + std::string(5000, '_'), "x"},
        {"KV.QUERY t/notes/", R"({"where":{"a":{"$gt":1}},"limit":1e308,"offset":-0})"},
        {"KV.QUERY t/notes/", deep},
    };
    // The inner block gives the lock back before the loop, whose lines work on the same rows.
    std::size_t rows_before = 0;
    {
        auto held = live->rows->lock();
        rows_before = held->ops().size();
    }
    for (const auto& c : cases) {
        for (const std::string name : {"editor", "viewer", "owner"}) {
            const testing::Said got = ask(c.line + " s:" + token[name], c.body);
            EXPECT_GE(got.first, 200) << c.line;
            EXPECT_LT(got.first, 600) << c.line;
            // A success status passes here; that such a line wrote nothing is shown by the row
            // count below.
            if (got.first >= 400) {
                EXPECT_FALSE(got.second.empty()) << c.line;
            }
        }
    }
    {
        auto held = live->rows->lock();
        // One comparison for the whole table: it tells that some line wrote a row, not which one.
        EXPECT_EQ(held->ops().size(), rows_before);
    }
    // Looks for the far_ahead op by its key within the shelf, x rather than t/notes/x. The first
    // half keeps the lookup from running on a shelf that did not open.
    EXPECT_FALSE(live->shelf_open(Shelf{Shelf::Table{"notes"}}) &&
                 live->shelf_open(Shelf{Shelf::Table{"notes"}})->lock()->get("x"));
    // Comes after the row count is compared, because this write is meant to succeed.
    EXPECT_EQ(put(editor, "editor", "settings/name", "Still here").first, 200);
}

}  // namespace
}  // namespace tarnwick::door::hostile_test
