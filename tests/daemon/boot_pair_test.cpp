// A claim at a home over doors the test plays, on a clock that moves only
// while a door holds an ask; and the pairing of a fresh folder over a claim
// the test answers: what it leaves beside the folder.

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <map>
#include <set>
#include <sys/stat.h>

#include "daemon/boot_pair.hpp"
#include "fault_env.hpp"
#include "model/identity_mark.hpp"
#include "substrate/capability.hpp"
#include "substrate/keys.hpp"
#include "substrate/seal.hpp"
#include "temp_folder.hpp"
#include "util/encoding.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace tarnwick::boot::boot_pair_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A new address on each test run, so expected texts are built from this constant. It stands above
// k_delegation because initialisation within a file runs top to bottom.
const std::string k_person = hail::SigningKey::generate().address();
// The keys are deliberately out of byte order ("sig" before "delegation", "steward" before
// "frame"), so a claim that passed the text through unsorted would not match what
// TheLinesAtTheFirstDoorThatSignsIn expects.
const std::string k_delegation = R"({"sig":"s","delegation":{"steward":"d","frame":")" + k_person +
                                 R"(","expires":9}})";

// One ask as a door received it. Scene::lines keeps them in the order sent, over both doors, so a
// test can check who was asked, with what, and how often.
struct Line {
    std::string door;
    std::string line;
    std::string body;
    std::uint64_t secs;
};

// Plays the doors and the clock for one claim. Tests set `doors`, `down`, `no_doors` and
// `answers`, call claim(), then read `lines`. The three functions in `ways` hold a pointer to this
// object, so a Scene must stay where it was built: a copy would still script the first one.
struct Scene {
    Scene() {
        ways.doors = [this]() -> Result<std::vector<std::string>> {
            if (no_doors) return fail(ErrorKind::unavailable, "could not reach their Tarnwick (no relay holds its record)");
            return doors;
        };
        ways.hello = [this](const std::string& door) -> Result<std::string> {
            if (down.contains(door)) return fail(ErrorKind::unavailable, door + " is down");
            // The token names its door ("tb" for door b), so a line shows which sign-in it was
            // sent under.
            return "t" + door;
        };
        ways.ask = [this](const std::string& door, const std::string& line, const std::string& body,
                          std::uint64_t secs) -> Result<std::pair<int, std::string>> {
            // Recorded before the answer is chosen, so refused asks count in `lines` too.
            lines.push_back({door, line, body, secs});
            // A non-fatal failure, because a fatal assertion returns nothing and cannot stand in a
            // function that returns a value. It holds each ask to carrying a session.
            if (!line.starts_with("DEVICE.CLAIM ") || line.find(" s:") == std::string::npos) ADD_FAILURE() << line;
            // The first ask, the one with the code, takes no time on this clock; each later one
            // takes 25 s, even if its answer is a decision.
            if (lines.size() > 1) env.advance(25s);  // the door holds a waiting ask
            // Once the script runs out the person never decides, so a claim with no answers
            // planted ends only by its own time limit.
            if (answers.empty()) return std::pair<int, std::string>{200, R"({"state":"waiting"})"};
            // One queue serves both doors: the next answer goes to whichever door asks next, which
            // is how a 404 at a can be followed by a yes at b.
            auto answer = answers.front();
            answers.pop_front();
            return answer;
        };
    }
    // Seals `size` bytes of value `fill` under `label` and gives them as base64url, the form a yes
    // carries. With `to` null they are for this scene's device. The fill tells the secrets apart
    // once opened: the tests use 7 for the key and 9 for the seed.
    std::string sealed(std::uint8_t fill, std::string_view label, std::size_t size = 32,
                       const hail::SigningKey* to = nullptr) const {
        std::vector<std::uint8_t> bytes(size, fill);
        auto made = hail::delegation::seal_to((to ? *to : device).address(), bytes, as_bytes(label));
        EXPECT_TRUE(made);
        return base64url_encode(*made);
    }
    // `extra` is spliced in after the delegation and must bring its own leading comma, as in
    // `,"key":"..."`; empty gives a yes with a delegation and no keys.
    static std::string yes(const std::string& extra) {
        return R"({"state":"accepted","delegation":)" + k_delegation + extra + "}";
    }
    Result<Accepted> claim() { return claim_over("c0de", device, about, ways, env); }

    hail::SigningKey device = hail::SigningKey::generate();
    keeper::About about = [] {
        keeper::About made;
        made.kind = "desktop";
        made.os = "linux";
        made.daemon = true;
        return made;
    }();
    std::vector<std::string> doors{"a", "b"};
    std::set<std::string> down;
    bool no_doors = false;
    std::deque<std::pair<int, std::string>> answers;
    std::vector<Line> lines;
    testing::TickEnv env;
    // The functions are assigned in the constructor's body, after the members they use have been
    // initialised.
    ClaimWays ways;
};

// Door a fails at sign-in, so no ask reaches it and both lines go to b. The first line carries the
// code and the device's description; the repeat carries neither, only the session.
TEST(Claim, TheLinesAtTheFirstDoorThatSignsIn) {
    Scene t;
    t.down = {"a"};
    t.answers = {{200, R"({"state":"waiting"})"}, {200, t.yes(R"(,"key":")" + t.sealed(7, "tarnwick/datakey/v1") + "\"")}};
    const auto got = t.claim();
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_EQ(t.lines.size(), 2u);
    EXPECT_EQ(t.lines[0].door, "b");
    EXPECT_EQ(t.lines[0].line, "DEVICE.CLAIM c0de s:tb");
    // Compared as parsed JSON, so the order of keys in the body is free.
    EXPECT_EQ(json::parse(t.lines[0].body), json::parse(to_compact(t.about.serialize())));
    EXPECT_EQ(t.lines[0].secs, 10u);
    for (std::size_t i = 1; i < t.lines.size(); ++i) {
        EXPECT_EQ(t.lines[i].line, "DEVICE.CLAIM s:tb");
        EXPECT_EQ(t.lines[i].body, "");
        EXPECT_EQ(t.lines[i].secs, 35u);
    }
    // The claim is handed no person: it takes the address from the delegation's "frame".
    EXPECT_EQ(got->person, k_person);
    // Compact, keys in byte order at every level.
    const std::string expected =
        R"({"delegation":{"expires":9,"frame":")" + k_person + R"(","steward":"d"},"sig":"s"})";
    // The delegation is kept as base64url of its compact, sorted text, so the comparison is exact
    // to the byte.
    EXPECT_EQ(got->delegation, base64url_encode(as_bytes(expected)));
    ASSERT_TRUE(got->key);
    EXPECT_EQ(got->key->data()[0], 7);
    EXPECT_FALSE(got->seed);
}

// Each case plants answers in a new Scene and states either the exact refusal or which secrets
// came out. A secret that cannot be opened does not fail the claim: it is accepted with that field
// empty, and the refusal of a yes without any key comes later, in pair_with.
TEST(Claim, Answers) {
    struct Case {
        const char* name;
        std::function<void(Scene&)> plant;
        std::string error;  // empty: accepted
        bool key = false;
        bool seed = false;
    };
    // Declared before the cases because two of their functions hold a reference to it.
    const hail::SigningKey other = hail::SigningKey::generate();
    const std::vector<Case> cases{
        {"a late decision after five waits",
         [](Scene& t) {
             // Six asks: the first is free and the other five take 25 s each, so the yes arrives
             // at 125 s, within the three minutes.
             t.answers.assign(5, {200, R"({"state":"waiting"})"});
             t.answers.push_back({200, t.yes(R"(,"seed":")" + t.sealed(9, "tarnwick/seed/v1") + "\"")});
         },
         "", false, true},
        {"none within three minutes", [](Scene&) {}, "the person did not accept this device (waiting)"},
        {"a yes with seed and key",
         [](Scene& t) {
             t.answers = {{200, t.yes(R"(,"seed":")" + t.sealed(9, "tarnwick/seed/v1") + R"(","key":")" +
                                      t.sealed(7, "tarnwick/datakey/v1") + "\"")}};
         },
         "", true, true},
        {"keys sealed to another device",
         [&other](Scene& t) {
             // Sealed properly but to the wrong device: neither opens, and the yes still stands
             // without them.
             t.answers = {{200, t.yes(R"(,"seed":")" + t.sealed(9, "tarnwick/seed/v1", 32, &other) + R"(","key":")" +
                                      t.sealed(7, "tarnwick/datakey/v1", 32, &other) + "\"")}};
         },
         ""},
        {"keys under each other's label, or too short",
         [](Scene& t) {
             // The seed fails on its label alone, the key on its length alone: its label is right
             // but it has 31 bytes where 32 are needed.
             t.answers = {{200, t.yes(R"(,"seed":")" + t.sealed(9, "tarnwick/datakey/v1") + R"(","key":")" +
                                      t.sealed(7, "tarnwick/datakey/v1", 31) + "\"")}};
         },
         ""},
        {"keys that are no base64url",
         [](Scene& t) { t.answers = {{200, t.yes(R"(,"seed":"!!","key":7)")}}; }, ""},
        {"a yes without a delegation", [](Scene& t) { t.answers = {{200, R"({"state":"accepted"})"}}; },
         "the yes carried no delegation"},
        {"a delegation naming no person",
         [](Scene& t) { t.answers = {{200, R"({"state":"accepted","delegation":{"delegation":{"frame":5}}})"}}; },
         "the yes carried no delegation"},
        {"declined", [](Scene& t) { t.answers = {{200, R"({"state":"declined"})"}}; },
         "the person did not accept this device (declined)"},
        {"no state", [](Scene& t) { t.answers = {{200, "{}"}}; }, "the person did not accept this device (no answer)"},
        {"the door refuses the code",
         [](Scene& t) { t.answers = {{403, "too many codes tried; wait a minute"}}; },
         "too many codes tried; wait a minute"},
        {"the door refuses a later ask",
         [](Scene& t) { t.answers = {{200, R"({"state":"waiting"})"}, {409, "no pairing is waiting\xff"}}; },
         "no pairing is waiting\xEF\xBF\xBD"},
        {"the first door keeps a copy of the home and enrols nobody",
         [](Scene& t) { t.answers = {{404, "this space does not enrol devices"}, {200, t.yes("")}}; }, ""},
        {"no door enrols",
         [](Scene& t) {
             // A 404 sends the claim on to the next door, and its text becomes the error only when
             // no door is left. Other refusals, such as the 403 above, end the claim at once.
             t.answers = {{404, "this space does not enrol devices"}, {404, "this space does not enrol devices"}};
         },
         "this space does not enrol devices"},
        {"no door signs in", [](Scene& t) { t.down = {"a", "b"}; }, "could not reach their Tarnwick (b is down)"},
        {"the record names no door", [](Scene& t) { t.doors.clear(); },
         "could not reach their Tarnwick (its record names no door)"},
        {"no relay holds the record", [](Scene& t) { t.no_doors = true; },
         "could not reach their Tarnwick (no relay holds its record)"},
    };
    for (const auto& c : cases) {
        Scene t;
        c.plant(t);
        const auto got = t.claim();
        if (!c.error.empty()) {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error().message, c.error) << c.name;
            continue;
        }
        ASSERT_TRUE(got) << c.name << ": " << got.error().message;
        EXPECT_EQ(got->key.has_value(), c.key) << c.name;
        EXPECT_EQ(got->seed.has_value(), c.seed) << c.name;
        if (c.key) {
            // The last of the 32 bytes, so a key filled only in part would show.
            EXPECT_EQ(got->key->data()[31], 7) << c.name;
        }
        if (c.seed) {
            EXPECT_EQ(got->seed->data()[31], 9) << c.name;
        }
    }
}

// Whatever bytes the door answers, the refusal the person reads is text.
TEST(Claim, RefusalsAreText) {
    // A state with stray continuation bytes, a body that is no JSON, and a refusal that breaks off
    // inside a two-byte character. The three reach the error text by different ways, and each must
    // come out as valid UTF-8.
    for (const std::pair<int, std::string>& answer :
         {std::pair<int, std::string>{200, "{\"state\":\"w\x9f\x9fting\"}"}, {200, "[\xff"}, {403, "no\xc3"}}) {
        Scene t;
        t.answers = {answer};
        const auto got = t.claim();
        ASSERT_FALSE(got) << answer.second;
        EXPECT_TRUE(utf8_valid(got.error().message)) << got.error().message;
    }
}

// With nothing planted each answer is "waiting". After the free first ask, held asks go out at 0,
// 25, 50 and so on to 175 s, which makes eight; the clock then reads 200 s and no ninth is sent.
TEST(Claim, WaitsNoLongerThanThreeMinutes) {
    Scene t;
    const auto got = t.claim();
    ASSERT_FALSE(got);
    // 25 s per held ask: the asks sent before 180 s had passed.
    EXPECT_EQ(t.lines.size(), 1u + 8u);
}

TEST(Claim, ALinkWithoutACode) {
    const hail::SigningKey device = hail::SigningKey::generate();
    // A link's code follows a '+', and this one has none, so the claim is refused before any door
    // matters.
    const auto got = claim_at("#abc:def", {}, device, keeper::About{}, std::nullopt);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "that is not a pairing link: it carries no code");
}

// The way a local link names, only where its host is on the local network
// or this machine as seen from here.
TEST(Claim, TheDoorOfALocalLink) {
    // The home part of a link is the person's address, a colon and a capability; the code comes
    // after the '+'.
    const std::string home = k_person + ":" + hail::CapabilityKey::generate().to_fragment();
    const std::string tail = "/v/#" + home + "+c0de";
    const std::optional<std::string> here = "192.168.1.9";
    struct Case {
        std::string link;
        std::optional<std::string> door;
    };
    const std::vector<Case> cases = {
        {"https://192.168.1.5:8443" + tail, "https://192.168.1.5:8443/t/" + k_person},
        {"https://10.0.0.5:8443" + tail, "https://10.0.0.5:8443/t/" + k_person},
        {"https://192.168.1.9:8443" + tail, "https://192.168.1.9:8443/t/" + k_person},
        {"http://127.0.0.1:4100" + tail, "http://127.0.0.1:4100/t/" + k_person},
        // A public address, a name, or a link of no server of ours: the relays.
        {"https://203.0.113.5:8443" + tail, std::nullopt},
        {"https://home.example.org" + tail, std::nullopt},
        {"https://localhost:8443" + tail, std::nullopt},
        {"https://" + k_person + ".tarnwick.link/#cap+c0de", std::nullopt},
        {"#" + home + "+c0de", std::nullopt},
        // A home part that is no link.
        {"https://192.168.1.5:8443/v/#nothing+c0de", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(lan_door_of(c.link, here), c.door) << c.link;
}

// A fresh folder beside others, one of whose names holds a dot.
struct Fresh {
    // Must be declared before `folder`, which is built from its path.
    testing::TempFolder root;
    fs::path folder = root.path() / "accounts" / "work.v2";
    // The key the claim was given; still empty if pair_with refused before claiming.
    std::optional<hail::SigningKey> claimed;
    // To be set before pair() wherever the claim is reached: calling an empty std::function
    // throws.
    std::function<Result<Accepted>(const hail::SigningKey&)> answer;

    // Runs the real pair_with, with only the claim replaced. The link carries a code, so tests can
    // check that the code is gone from the home link kept afterwards.
    Result<Paired> pair() {
        const std::string link = "#" + k_person + ":" + cap() + "+c0de";
        return pair_with(folder, link, [this](std::string_view, const hail::SigningKey& device, const keeper::About&) {
            claimed = device;
            return answer(device);
        });
    }
    static std::string cap() { return hail::CapabilityKey::generate().to_fragment(); }
    static Accepted yes(const hail::SigningKey&, bool seed, bool key) {
        Accepted out;
        out.person = std::string(k_person);
        out.delegation = "ZGVsZWdhdGlvbg";
        if (seed) out.seed.emplace();
        if (key) out.key.emplace();
        // A marker byte, by which the test recognises this key in the Device it gets back.
        if (key) out.key->data()[0] = 5;
        return out;
    }
};

TEST(FreshPairing, TheMarkShownIsTheKeyThatClaims) {
    Fresh f;
    const auto mark = mark_of_fresh_device(f.folder);
    ASSERT_TRUE(mark) << mark.error().message;
    // The suffix is added to the whole folder name. Replacing what follows the dot would give
    // work.device.key, which work.v1 and work.v2 would share.
    const fs::path key_file = f.root.path() / "accounts" / "work.v2.device.key";
    ASSERT_TRUE(fs::exists(key_file));
    struct stat info {};
    ASSERT_EQ(::stat(key_file.c_str(), &info), 0);
    // The file holds a private key, so only its owner may read or write it.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(mark_of_fresh_device(f.folder).value(), *mark);  // the same key until it pairs
    // Another folder that differs after the dot has its own key.
    EXPECT_FALSE(fs::exists(f.root.path() / "accounts" / "work.device.key"));

    f.answer = [](const hail::SigningKey& d) -> Result<Accepted> { return Fresh::yes(d, false, true); };
    const auto paired = f.pair();
    ASSERT_TRUE(paired) << paired.error().message;
    ASSERT_TRUE(f.claimed);
    // The mark a person compared before pairing has to belong to the key that then claims, or the
    // comparison would prove nothing.
    EXPECT_EQ(mark::of_did("did:dht:" + f.claimed->address()), *mark);
    EXPECT_FALSE(fs::exists(key_file));
}

// A seed makes the folder the person's own (Mine) and writes no boot file; a key alone makes it a
// shared device (Device) with one. An error can come from the claim itself (`fails`) or from
// pair_with turning down a yes it cannot use.
TEST(FreshPairing, Outcomes) {
    struct Case {
        const char* name;
        bool seed, key;
        bool fails;  // the claim fails
        std::string error;
        bool boot_file;
    };
    const std::vector<Case> cases{
        {"as the person's own", true, false, false, "", false},
        {"a seed and a key: the seed wins", true, true, false, "", false},
        {"as a shared device", false, true, false, "", true},
        {"a yes without a key", false, false, false, "the yes carried no key: pair at a computer on this build", false},
        {"declined", false, false, true,
         "the person did not accept this device (declined): they said no on the computer that made the link, so "
         "this one was not paired and nothing on it changed. To try again, make a new link there.",
         false},
    };
    for (const auto& c : cases) {
        Fresh f;
        // Makes the key file first, so that its absence after pairing shows it was removed, on
        // refusals as well as on success.
        ASSERT_TRUE(mark_of_fresh_device(f.folder));
        f.answer = [&c](const hail::SigningKey& d) -> Result<Accepted> {
            // The short text the claim gives; pair_with puts the longer explanation in `error`
            // after it.
            if (c.fails) return fail(ErrorKind::forbidden, "the person did not accept this device (declined)");
            return Fresh::yes(d, c.seed, c.key);
        };
        const auto paired = f.pair();
        EXPECT_FALSE(fs::exists(fresh_key_path(f.folder))) << c.name;
        EXPECT_EQ(Boot::load(f.folder).has_value(), c.boot_file) << c.name;
        // Pairing as the person's own writes no vault either: what is needed for one is handed
        // back in Mine.
        EXPECT_FALSE(fs::exists(f.folder / "vault.sealed")) << c.name;
        if (!c.error.empty()) {
            ASSERT_FALSE(paired) << c.name;
            EXPECT_EQ(paired.error().message, c.error) << c.name;
            continue;
        }
        ASSERT_TRUE(paired) << c.name << ": " << paired.error().message;
        if (c.seed) {
            const auto* mine = std::get_if<Mine>(&*paired);
            ASSERT_TRUE(mine) << c.name;
            EXPECT_EQ(mine->home, k_person);
            // The key file is gone by now, so the returned value has to carry the key that
            // claimed.
            EXPECT_EQ(hail::SigningKey(mine->device.view()).address(), f.claimed->address()) << c.name;
            EXPECT_EQ(mine->home_link.find('+'), std::string::npos) << c.name;
            continue;
        }
        const auto* device = std::get_if<Device>(&*paired);
        ASSERT_TRUE(device) << c.name;
        EXPECT_EQ(device->key.data()[0], 5);
        // Read back from disk: the folder alone must be enough to act as this device again, with
        // the same signing key and the home link without its spent code.
        const auto boot = Boot::load(f.folder);
        EXPECT_EQ(boot->person, k_person);
        EXPECT_EQ(boot->home, k_person);
        EXPECT_EQ(boot->delegation, "ZGVsZWdhdGlvbg");
        EXPECT_EQ(boot->signing_key()->address(), f.claimed->address());
        EXPECT_FALSE(boot->home_link.ends_with("+c0de"));
        struct stat info {};
        ASSERT_EQ(::stat(boot_path(f.folder).c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
}

// The planted answer would accept, so a refusal here can only come from what the folder already
// holds.
TEST(FreshPairing, RefusesAFolderThatIsSomebody) {
    Fresh f;
    f.answer = [](const hail::SigningKey& d) -> Result<Accepted> { return Fresh::yes(d, true, false); };
    fs::create_directories(f.folder);
    { std::ofstream(f.folder / "vault.sealed") << "x"; }
    auto paired = f.pair();
    ASSERT_FALSE(paired);
    EXPECT_EQ(paired.error().message, "this profile is somebody already; pair a fresh one");
    // Taken away so that the second refusal rests on the boot file alone.
    fs::remove(f.folder / "vault.sealed");
    Boot boot;
    boot.person = "p";
    ASSERT_TRUE(boot.save(f.folder));
    paired = f.pair();
    ASSERT_FALSE(paired);
    EXPECT_EQ(paired.error().message, "this profile is a device already");
    // Covers both attempts: the folder is checked before the claim, so a refused pairing does not
    // use up the link's code.
    EXPECT_FALSE(f.claimed);
}

}  // namespace
}  // namespace tarnwick::boot::boot_pair_test
