// The person's own routes in the real program, with the real Deno arbiter
// running a tandem conjure frame of the library and a static tool that
// opens `.txt`: every route of the person's page asked by curl, the door's
// TOOLS and TOOL.OPEN for the keeper at their home (a member of another
// space refused), and a tool of a space left while the program was stopped
// dropped at the next start.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "eventually.hpp"
#include "model/space.hpp"
#include "model/space_folders.hpp"
#include "owner_api.hpp"
#include "peer/hello.hpp"
#include "peer/runtime.hpp"
#include "peer/streams.hpp"
#include "program_fixture.hpp"
#include "running.hpp"
#include "shell.hpp"
#include "stopped_home.hpp"
#include "substrate/capability.hpp"
#include "substrate/keys.hpp"
#include "temp_folder.hpp"
#include "util/encoding.hpp"
#include "util/json.hpp"
#include "vault/vault.hpp"

namespace tarnwick::testing::you_program_test {
namespace {

namespace fs = std::filesystem;
using Answer = std::pair<std::uint16_t, std::string>;

constexpr const char* k_key = "0909090909090909090909090909090909090909090909090909090909090909";

// Answers POST /api/ask with the method, path, asker and the body's bytes
// as hex, as the JSON the room reads.
constexpr std::string_view k_asker_ts = R"(export default {
  async fetch(request, ctx) {
    const bytes = new Uint8Array(await request.arrayBuffer());
    const hex = Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
    const asker = request.peer && request.peer.user_id;
    const answer = request.method + " " + new URL(request.url).pathname + " " + asker + " " + hex;
    return new Response(JSON.stringify({ answer, picks: [] }), { headers: { "content-type": "application/json" } });
  },
};
)";

// The address and capability that a request to one space needs together. `ask` and `signed_in`
// take a Door, so the same helpers serve the home and the Garden copy.
struct Door {
    std::string address;
    hail::CapabilityKey cap;
};

// The calls have an order: a first start and stop leave a profile on disk, `plant` writes into it
// and reads back the home's address, capability, pin and the person's key, and a second start runs
// with all that. `ask` and `signed_in` depend on what `plant` read; `owner` depends on `base` and
// `token`, which the test sets after the second start.
class You : public ProgramTest {
protected:
    You() : ProgramTest(k_key) {}

    // While stopped: the library's two frames, and a copy of someone
    // else's space with `member` in it; then what the home is asked with.
    void plant() {
        // asker is a conjure frame whose manifest has no `opens`, so it can be the conjure default
        // but is refused as a tool. txtview is the opposite: it opens `.txt` and names no kind.
        spill(folder() / "frames" / "asker" / "frame.json",
              R"({"name":"Asker","frame_type":"tandem","kind":"conjure"})");
        spill(folder() / "frames" / "asker" / "frame.ts", k_asker_ts);
        spill(folder() / "frames" / "asker" / "public" / "index.html", "<p>asker</p>");
        spill(folder() / "frames" / "txtview" / "frame.json", R"({"name":"Text","opens":[".txt"]})");
        spill(folder() / "frames" / "txtview" / "index.html", "<p>text</p>");

        // The copy sits where the program keeps its spaces. Its replica is set before the address
        // and tier are written through it, and that address is the one `garden` is asked by later.
        const fs::path dir = folder() / "spaces" / "Garden";
        auto record = space::Space::make(41, "Garden");
        record.replica = space::Replica{};
        record.replica->address = garden.address;
        record.replica->tier = space::Tier::open;
        ASSERT_TRUE(record.save(dir));
        auto rows = store::Store::open(dir / "_meta" / "space.jsonl", "planter");
        ASSERT_TRUE(rows);
        // The scope is the address of `garden_key`, and the first row's author is the did of that
        // same key, so signature, scope and author agree. The signature covers the operation's
        // signed bytes for this scope and is stored as base64url.
        const std::string scope = garden_key.address();
        store::Signer sign = [&](const store::OpRef& op) {
            return base64url_encode(garden_key.sign(as_bytes(op.signed_bytes(scope))));
        };
        // The owner is only named, never signed in as, so its private key is not kept. The first
        // row makes this did the owner; the member row below is then written with that owner as
        // its author.
        const std::string owner = did(hail::SigningKey::generate());
        ASSERT_TRUE(rows->put_signed_as("owner:did:dht:" + scope, "settings/owner", R"({"did":")" + owner + R"("})",
                                        sign, std::nullopt));
        ASSERT_TRUE(rows->put("owner:" + owner, "member/" + did(member), R"({"role":"collaborator"})"));
        spill(dir / "notes" / "a.txt", "hello");

        // Read while the program is stopped. This replaces the keys that `keeper` and `home` were
        // built with, so the test can sign in as the very person who keeps the profile.
        StoppedHome read;
        read_stopped_home(folder(), read);
        ASSERT_TRUE(read.person);
        keeper = *read.person;
        home.address = read.address;
        home.cap = read.cap;
        pin = read.pin;
        // Stores one JSON object, from the Garden's address to its capability in hex. It is the
        // same capability `garden` holds, so later requests to that door use what the program was
        // given here.
        auto kept = vault::Vault::open(folder());
        ASSERT_TRUE(kept);
        json joined = json::object();
        joined[garden.address] = hex_encode(garden.cap.bytes().view());
        ASSERT_TRUE(kept->first->put("joined", as_bytes(joined.dump())));
    }

    // Turns a key into the did form used in rows, sign-ins and expected answers.
    static std::string did(const hail::SigningKey& key) { return "did:dht:" + key.address(); }
    std::string way(const Door& door) const {
        return "wt://127.0.0.1:" + std::to_string(door_port()) + "/" + door.address + "#" + base64url_encode(pin);
    }
    // A request without any reply becomes status 0, which matches no expected status, so the
    // caller's check fails with "no answer" instead of reading an empty result.
    Answer ask(const Door& door, const std::string& line) {
        auto reply = peer::wt::request(way(door), door.address, door.cap, line, "");
        if (!reply) return {0, "no answer"};
        return {reply->status, reply->body};
    }
    // The result starts with a blank so that it can be joined straight to a line: "TOOLS" becomes
    // "TOOLS s:<token>". A failed sign-in is recorded and gives a bare " s:", so the caller still
    // gets a string to send.
    std::string signed_in(const Door& door, const hail::SigningKey& key) {
        auto token = peer::sign_in(way(door), door.address, door.cap, peer::Signer{did(key), std::nullopt, key});
        EXPECT_TRUE(token) << (token ? "" : token.error().message());
        return token ? " s:" + *token : std::string(" s:");
    }
    // curl's "<body> <status>" for one owner request.
    std::string owner(const std::string& method, const std::string& path, const std::string& data = {},
                      const std::string& type = "application/json") {
        // The body travels through a file because it may hold quotes, a zero byte or half a
        // megabyte, none of which suit a shell command; `--data-binary` sends it unchanged. With
        // empty data neither a body nor a Content-Type is given.
        std::string args = "-X " + method + " -H 'Authorization: Bearer " + token + "'";
        if (!data.empty()) {
            const fs::path body = temp() / "body";
            spill(body, data);
            args += " -H 'Content-Type: " + type + "' --data-binary @" + body.string();
        }
        return curl(args + " '" + base + "/owner/api/" + path + "'");
    }
    // Reads the spaces from disk on each call, so a caller that polls sees what the program has
    // saved since the last look.
    space::Space home_record() const {
        for (const auto& [dir, record] : space::all(folder()))
            if (record.home) return record;
        return {};
    }

    // Must stay above `garden`: members are initialized in the order they are declared, and
    // `garden` takes its address from this key.
    const hail::SigningKey garden_key = hail::SigningKey::generate();
    Door garden{garden_key.address(), hail::CapabilityKey::generate()};
    // The values given here to `home` and `keeper` last only until `plant` overwrites them with
    // those of the real home.
    Door home{"", hail::CapabilityKey::generate()};
    hail::SigningKey keeper = hail::SigningKey::generate();
    const hail::SigningKey member = hail::SigningKey::generate();
    net::CertHash pin{};
    std::string base, token;
};

TEST_F(You, RoutesToolsAndSweep) {
    if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
    // This run is there to leave a profile behind. It is stopped before `plant` touches the
    // folder, so the files are not changed under a running program.
    auto first = start();
    stop(*first);
    plant();
    auto daemon = start();
    peer::run_on(client.io);
    base = web_base(*daemon);
    ASSERT_FALSE(base.empty()) << daemon->out();
    token = owner_token(base, env());
    ASSERT_FALSE(token.empty());

    // One byte more than 512 KiB (524,288). With the braces around it, the body sent is 524,291
    // bytes.
    const std::string big(524'289, ' ');
    // The length is given because the literal starts with a zero byte and would otherwise end
    // there: 2 bytes, 16 of JSON and the final 0xff make 19. The whole is not valid JSON, so it
    // shows whether the question is passed on unparsed.
    const std::string binary("\x00\x01{\"question\":\"q\"}\xff", 19);
    // `answer` is the whole "<body> <status>" that `owner` returns. Left empty, it means that only
    // the status is looked at.
    struct Case {
        std::string method, path, body, answer;
        std::string type = "application/json";
    };
    // The order matters, since accepted requests leave state behind. The name Ada, the conjure
    // default asker and the tool txtview are all set here and read again further down, and the
    // refusals after them must not undo them. The three entries "txtview", " txtview" and "" come
    // back as one tool. The question is asked after the default is set, and its first answer is a
    // 409 because asker is only then starting.
    const std::vector<Case> cases = {
        {"PUT", "display", R"({"name":"  Ada  "})", R"({"name":"Ada"} 200)"},
        {"PUT", "display", "{" + big + "}", ""},
        {"PUT", "display", R"({"face":{"text":"abc"}})", "a face is at most two characters 400"},
        {"PUT", "defaults", R"({"kind":"conjure","frame":" asker "})", R"({"frame":" asker ","kind":"conjure"} 200)"},
        {"PUT", "defaults", R"({"frame":"asker"})", "the body lacks the field `kind` 422"},
        {"PUT", "defaults", R"({"kind":"chat","frame":"asker"})", "no chat frame called asker in the library 400"},
        {"PUT", "tools", R"({"frames":["txtview"," txtview",""]})",
         R"({"tools":[{"id":"txtview","name":"Text","opens":[".txt"],"opens_folders":[]}]} 200)"},
        {"PUT", "tools", R"({"frames":["asker"]})", "asker says nothing about what it opens, so it cannot be a tool 400"},
        {"PUT", "tools", "[not json", ""},
        {"POST", "spaces/" + garden.address + "/tool", R"({"tool":"asker"})", "asker is not one of your tools 400"},
        {"POST", "ask", binary, "Asker is starting in your home — ask again in a moment 409",
         "application/octet-stream"},
        {"DELETE", "frames/nothing", "", "no frame called nothing on this device 404"},
        {"DELETE", "frames/%2E%2E", "", "no frame called .. on this device 404"},
    };
    for (const auto& c : cases) {
        const std::string got = owner(c.method, c.path, c.body, c.type);
        // These refusals carry no fixed sentence, so either status will do. The oversized body is
        // held to exactly 413 after the loop.
        if (c.answer.empty()) {
            EXPECT_TRUE(got.ends_with(" 413") || got.ends_with(" 400")) << c.path << ": " << got.substr(0, 200);
        } else {
            EXPECT_EQ(got, c.answer) << c.method << " " << c.path;
        }
    }
    EXPECT_TRUE(owner("PUT", "display", "{" + big + "}").ends_with(" 413"));

    // The question reaches the frame's server half, byte for byte, as the person.
    std::string asked;
    // The frame needs time to start, so the question is repeated every 100 ms for up to 30
    // seconds. `asked` lives outside the lambda to keep the last answer for the message and the
    // comparison below.
    ASSERT_TRUE(eventually(
        [&] {
            asked = owner("POST", "ask", binary, "application/octet-stream");
            return asked.ends_with(" 200");
        },
        std::chrono::seconds(30), std::chrono::milliseconds(100)))
        << asked << daemon->err();
    // The hex begins with 0001 and ends with ff, the bytes around the JSON, so nothing was dropped
    // or re-encoded. The asker is the keeper's did, although the request carried only the owner
    // token.
    EXPECT_EQ(asked, R"({"answer":"POST /api/ask )" + did(keeper) + R"( 0001)" +
                         hex_encode(as_bytes(std::string_view("{\"question\":\"q\"}"))) + R"(ff","picks":[]} 200)");

    // Opening the copy with the tool, through the route and the door.
    const std::string opened = owner("POST", "spaces/" + garden.address + "/tool", R"({"tool":"txtview"})");
    ASSERT_TRUE(opened.ends_with(" 200")) << opened;
    // The status follows the last blank, so cutting there leaves the JSON whole even when it
    // contains blanks itself.
    const json view = json::parse(opened.substr(0, opened.rfind(' ')));
    EXPECT_EQ(view["home"], home.address);
    const std::string as_keeper = signed_in(home, keeper);
    const auto tools = ask(home, "TOOLS" + as_keeper);
    ASSERT_EQ(tools.first, 200) << tools.second;
    // An ordered parse keeps the keys as they were sent; the plain `json` type would sort them to
    // "conjure fragment home tools" and hide their order.
    const ordered_json listed = ordered_json::parse(tools.second);
    std::string keys;
    for (const auto& [key, value] : listed.items()) keys += key + " ";
    EXPECT_EQ(keys, "home fragment tools conjure ");
    EXPECT_EQ(listed["home"], home.address);
    EXPECT_EQ(listed["fragment"], view["fragment"]);
    EXPECT_EQ(listed["tools"].size(), 1u);
    EXPECT_EQ(listed["conjure"], "asker");
    const auto again = ask(home, "TOOL.OPEN txtview " + garden.address + as_keeper);
    ASSERT_EQ(again.first, 200) << again.second;
    EXPECT_EQ(json::parse(again.second)["id"], view["id"]) << "the tool's session is reused";
    EXPECT_EQ(ask(home, "TOOL.OPEN asker " + garden.address + as_keeper).first, 400);
    // The member signs in at the Garden's own door with its own capability.
    EXPECT_EQ(ask(garden, "TOOLS" + signed_in(garden, member)), Answer(404, "no tools here"));
    // The home's capability is presented but no session, and that alone is not enough.
    EXPECT_EQ(ask(home, "TOOLS"), Answer(403, "this space belongs to whoever keeps this device"));

    // The me view through the keeper's own frame at their door, on this
    // machine: not remote.
    std::string asker;
    // asker has a session in the home because the question above started it there. Its id goes
    // into the `f:` part of the line, which makes the request come from that frame.
    for (const auto& s : home_record().sessions)
        if (s.frame == "asker") asker = s.id;
    const auto relayed = ask(home, "OWNER GET /me f:" + asker + as_keeper);
    ASSERT_EQ(relayed.first, 200) << relayed.second;
    const json me = json::parse(relayed.second);
    EXPECT_EQ(me["remote"], false);
    EXPECT_EQ(me["display"]["name"], "Ada");
    EXPECT_EQ(me["tools"].size(), 1u);
    EXPECT_EQ(me["defaults"]["conjure"], "asker");
    // The same view asked for with the owner token directly, to set its grant beside the one the
    // frame gets.
    const std::string straight = owner("GET", "me");
    ASSERT_TRUE(straight.ends_with(" 200")) << straight;
    EXPECT_EQ(json::parse(straight.substr(0, straight.rfind(' ')))["grant"], "local");
    EXPECT_EQ(me["grant"], "agent") << "a conjure frame asks as an agent";

    // The tool runs in the home, so its frame stays in the library.
    EXPECT_EQ(owner("DELETE", "frames/txtview"), "It runs in 1 space. Take it out of that space first. 409");

    // Left while stopped, added long ago and never opened: gone at the start.
    stop(*daemon);
    // Removing the folder stands for leaving the space. The home's sessions that have `for_` set
    // are then given an old `since`; the others keep theirs.
    fs::remove_all(folder() / "spaces" / "Garden");
    for (const auto& [dir, record] : space::all(folder())) {
        if (!record.home) continue;
        auto changed = record;
        for (auto& s : changed.sessions)
            if (s.for_) s.since = 1'000;
        ASSERT_TRUE(changed.save(dir));
    }
    auto later = start();
    // The sweep need not be done when `start` returns, so the saved record is polled until no
    // session with `for_` is left.
    EXPECT_TRUE(eventually(
        [&] {
            for (const auto& s : home_record().sessions)
                if (s.for_) return false;
            return true;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(100)))
        << later->err();
    // asker's session has no `for_`, so it has to outlive the sweep that dropped the tool's.
    bool conjure_stays = false;
    for (const auto& s : home_record().sessions) conjure_stays = conjure_stays || s.frame == "asker";
    EXPECT_TRUE(conjure_stays);
    stop(*later);
}

}  // namespace
}  // namespace tarnwick::testing::you_program_test
