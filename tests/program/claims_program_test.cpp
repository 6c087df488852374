// Device claims and taps at the real program's home door, the claimant a
// fresh key signed in over QUIC: a browser code takes a browser at once and
// leaves a computer running the program waiting for the person's answer
// through the owner API; the yes hands a delegation and a sealed key or
// seed that open with the claimant's key; refusals add nobody; a device
// that keeps its key here taps it back, the person asked unless it said it
// was restarting, and a lapsed sign-in is asked and renewed.

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "daemon/tap.hpp"
#include "door/cert.hpp"
#include "model/pairing_links.hpp"
#include "model/space_folders.hpp"
#include "net/net_test_util.hpp"
#include "owner_api.hpp"
#include "peer/hello.hpp"
#include "peer/runtime.hpp"
#include "peer/streams.hpp"
#include "program_fixture.hpp"
#include "running.hpp"
#include "stopped_home.hpp"
#include "shell.hpp"
#include "substrate/capability.hpp"
#include "substrate/delegation.hpp"
#include "substrate/keys.hpp"
#include "substrate/seal.hpp"
#include "util/encoding.hpp"
#include "util/json.hpp"
#include "vault/boot_file.hpp"
#include "vault/vault.hpp"

namespace tarnwick::testing::claims_program_test {
namespace {

namespace fs = std::filesystem;
using Answer = std::pair<std::uint16_t, std::string>;

constexpr const char* k_key = "0707070707070707070707070707070707070707070707070707070707070707";
constexpr std::string_view k_browser = R"({"kind":"desktop","browser":"Firefox"})";
constexpr std::string_view k_computer = R"({"kind":"desktop","os":"linux","daemon":true})";

std::uint64_t now_secs() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

std::string did(const hail::SigningKey& key) { return "did:dht:" + key.address(); }

class ClaimsProgram : public ProgramTest {
protected:
    ClaimsProgram() : ProgramTest(k_key) {}

    // Reads, while the program is stopped, what the home is asked with:
    // its address, its link key, the door's pin and the person's key.
    void read_home() {
        StoppedHome read;
        read_stopped_home(folder(), read);
        ASSERT_TRUE(read.person);
        home = read.address;
        cap = read.cap;
        pin = read.pin;
        person = *read.person;
    }
    void SetUp() override {
        auto first = start();
        stop(*first);
        read_home();
        daemon = start();
        peer::run_on(client.io);
        base = web_base(*daemon);
        ASSERT_FALSE(base.empty()) << daemon->out();
        token = owner_token(base, env());
        ASSERT_FALSE(token.empty());
    }
    void TearDown() override {
        if (daemon) stop(*daemon);
        if (other) stop_program(*other, other_folder());
        ProgramTest::TearDown();
    }
    // The program again, its environment changed by `extra`.
    void restart_with(const Environment& extra) {
        stop(*daemon);
        Environment e = env();
        for (const auto& [name, value] : extra) e[name] = value;
        daemon = std::make_unique<Running>(std::vector<std::string>{}, e);
        ASSERT_TRUE(daemon->wait_out("\n  lookups  : ")) << daemon->out() << daemon->err();
        base = web_base(*daemon);
        ASSERT_FALSE(base.empty()) << daemon->out();
        token = owner_token(base, env());
        ASSERT_FALSE(token.empty());
    }
    fs::path other_folder() const { return temp() / "other" / "accounts" / "default"; }

    std::string way() const {
        return "wt://127.0.0.1:" + std::to_string(door_port()) + "/" + home + "#" + base64url_encode(pin);
    }
    Answer ask(const std::string& line, std::string_view body = "") {
        auto reply = peer::wt::request(way(), home, cap, line, std::string(body));
        if (!reply) return {0, "no answer"};
        return {reply->status, reply->body};
    }
    json ask_json(const std::string& line, std::string_view body = "") {
        const auto [status, text] = ask(line, body);
        EXPECT_EQ(status, 200) << line << ": " << text << daemon->err();
        return json::parse(text, nullptr, false);
    }
    // " s:<token>" of a sign-in at the home under the key alone.
    std::string signed_in(const hail::SigningKey& key) {
        auto made = peer::sign_in(way(), home, cap, peer::Signer{did(key), std::nullopt, key});
        EXPECT_TRUE(made) << (made ? "" : made.error().message());
        return made ? " s:" + *made : std::string(" s:");
    }
    // The owner API: "<body> <status>".
    std::string owner(const std::string& method, const std::string& path, const std::string& body = "") {
        std::string args = "-X " + method + " -H 'Authorization: Bearer " + token + "'";
        if (!body.empty()) args += " -H 'Content-Type: application/json' --data '" + body + "'";
        return curl(args + " " + base + "/owner/api/" + path);
    }
    json owner_json(const std::string& method, const std::string& path, const std::string& body = "") {
        const std::string answer = owner(method, path, body);
        EXPECT_TRUE(answer.ends_with(" 200")) << path << ": " << answer;
        return json::parse(answer.substr(0, answer.rfind(' ')), nullptr, false);
    }
    // A fresh browser-pairing code from the owner API.
    std::string browser_code() {
        const json offer = owner_json("POST", "pair/browser");
        auto parts = pairing::pair_link_parts(pairing::plain_link(offer.value("url", "")));
        EXPECT_TRUE(parts) << offer.dump();
        return parts ? parts->second : std::string("none");
    }
    bool on_roster(const std::string& who) {
        const json roster = owner_json("GET", "roster");
        return std::ranges::find(roster, json(who)) != roster.end();
    }
    // Waits (on the program's answers, not the clock) for the pending
    // claim of `who`, and answers it.
    void answer_when_shown(const std::string& who, const std::string& decision, bool tap = false) {
        for (int i = 0; i < 2000; ++i) {
            const json shown = owner_json("GET", "claim");
            if (shown.is_object() && shown["did"] == who) {
                EXPECT_EQ(shown["tap"], tap) << shown.dump();
                EXPECT_EQ(owner_json("POST", "claim", decision)["did"], who);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "the claim of " << who << " was never shown";
    }
    // The 32 bytes sealed to `key` under the label, or none.
    static std::optional<Bytes> opened(const hail::SigningKey& key, const json& sealed, std::string_view label) {
        if (!sealed.is_string()) return std::nullopt;
        const auto blob = base64url_decode(sealed.get<std::string>());
        if (!blob) return std::nullopt;
        auto plain = hail::delegation::open_with(key, *blob, as_bytes(label));
        if (!plain) return std::nullopt;
        return Bytes(plain->begin(), plain->end());
    }
    // Whether the answer's delegation vouches for `key` as the person's.
    bool vouched(const json& delegation, const hail::SigningKey& key) const {
        auto read = hail::SignedDelegation::from_json(delegation);
        return read && read->delegation.frame == person.address() && read->verify(key.address(), now_secs()).has_value();
    }

    // Nothing of pairing reaches a reflector on the internet.
    ScopedEnv no_reflector{"TARNWICK1_PAIR_REFLECTOR", ""};
    std::unique_ptr<Running> daemon;
    std::unique_ptr<Running> other;  // another person's program, when a test starts one
    std::string base, token, home;
    hail::CapabilityKey cap = hail::CapabilityKey::generate();
    hail::SigningKey person = hail::SigningKey::generate();
    net::CertHash pin{};
};

TEST_F(ClaimsProgram, BrowserCodesTheOwnersAnswerAndTheRefusals) {
    // A browser with a browser code: accepted at once, never shown.
    const auto browser = hail::SigningKey::generate();
    const std::string code = browser_code();
    const json taken = ask_json("DEVICE.CLAIM " + code + signed_in(browser), k_browser);
    EXPECT_EQ(taken["state"], "accepted") << taken.dump();
    EXPECT_TRUE(vouched(taken["delegation"], browser)) << taken.dump();
    EXPECT_TRUE(taken["key"].is_null() && taken["seed"].is_null()) << taken.dump();
    EXPECT_TRUE(on_roster(did(browser)));
    EXPECT_EQ(owner("GET", "claim"), "null 200");
    // Spent by that claim.
    const auto late = hail::SigningKey::generate();
    EXPECT_EQ(ask("DEVICE.CLAIM " + code + signed_in(late), k_browser), Answer(403, "that is not a live pairing code"));

    // A computer running the program with the same kind of code waits for
    // the person to compare its mark; the person says yes, as shared.
    const auto shared = hail::SigningKey::generate();
    const std::string as_shared = signed_in(shared);
    const json waiting = ask_json("DEVICE.CLAIM " + browser_code() + as_shared, k_computer);
    EXPECT_EQ(waiting["state"], "waiting") << waiting.dump();
    EXPECT_FALSE(on_roster(did(shared)));
    const json shown = owner_json("GET", "claim");
    EXPECT_EQ(shown["did"], did(shared));
    EXPECT_EQ(shown["mark"], waiting["mark"]);
    EXPECT_EQ(shown["daemon"], true);
    EXPECT_EQ(shown["about"]["os"], "linux");

    // Meanwhile another claimant is refused, its description checked
    // first; nobody is added.
    const auto second = hail::SigningKey::generate();
    const std::string as_second = signed_in(second);
    EXPECT_EQ(ask("DEVICE.CLAIM " + browser_code() + as_second, k_computer),
              Answer(403, "another device is being confirmed right now"));
    EXPECT_EQ(ask("DEVICE.CLAIM " + browser_code() + as_second, R"({"kind":"toaster"})"),
              Answer(400, "unknown device kind: toaster"));
    EXPECT_EQ(ask("DEVICE.CLAIM 000000" + as_second), Answer(403, "that is not a live pairing code"));
    EXPECT_FALSE(on_roster(did(second)));

    EXPECT_EQ(owner_json("POST", "claim", R"({"accept":true})")["did"], did(shared));
    const json yes = ask_json("DEVICE.CLAIM" + as_shared);
    EXPECT_EQ(yes["state"], "accepted") << yes.dump();
    EXPECT_TRUE(vouched(yes["delegation"], shared)) << yes.dump();
    const auto key = opened(shared, yes["key"], "tarnwick/datakey/v1");
    ASSERT_TRUE(key) << yes.dump();
    EXPECT_EQ(key->size(), 32u);
    EXPECT_TRUE(yes["seed"].is_null());
    EXPECT_TRUE(on_roster(did(shared)));
    const std::string devices = owner("GET", "devices");
    EXPECT_NE(devices.find(did(shared)), std::string::npos) << devices;

    // Yes as the person's own: the seed, no data key.
    const auto own = hail::SigningKey::generate();
    const std::string as_own = signed_in(own);
    EXPECT_EQ(ask_json("DEVICE.CLAIM " + browser_code() + as_own, k_computer)["state"], "waiting");
    EXPECT_EQ(owner_json("POST", "claim", R"({"accept":true,"mine":true})")["did"], did(own));
    const json mine = ask_json("DEVICE.CLAIM" + as_own);
    EXPECT_EQ(mine["state"], "accepted") << mine.dump();
    EXPECT_TRUE(vouched(mine["delegation"], own)) << mine.dump();
    EXPECT_TRUE(mine["key"].is_null());
    EXPECT_TRUE(opened(own, mine["seed"], "tarnwick/seed/v1")) << mine.dump();

    // No: declined, nobody added, and nothing is pending any more.
    const auto refused = hail::SigningKey::generate();
    const std::string as_refused = signed_in(refused);
    EXPECT_EQ(ask_json("DEVICE.CLAIM " + browser_code() + as_refused, k_computer)["state"], "waiting");
    EXPECT_EQ(owner_json("POST", "claim", R"({"accept":false})")["did"], did(refused));
    EXPECT_EQ(ask_json("DEVICE.CLAIM" + as_refused)["state"], "declined");
    EXPECT_FALSE(on_roster(did(refused)));
    EXPECT_EQ(owner("POST", "claim", R"({"accept":true})"), R"({"did":null} 200)");
    EXPECT_EQ(owner("POST", "claim", R"({"always":true})"), "the body lacks the field `accept` 422");

    // Many wrong codes from one place: even a right one is refused then.
    // Two wrong ones came from here above (the spent code and "000000").
    const auto guesser = hail::SigningKey::generate();
    const std::string as_guesser = signed_in(guesser);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(ask("DEVICE.CLAIM 11111" + std::to_string(i) + as_guesser),
                  Answer(403, "that is not a live pairing code"));
    EXPECT_EQ(ask("DEVICE.CLAIM " + browser_code() + as_guesser, k_browser),
              Answer(403, "too many codes tried; wait a minute"));
    EXPECT_FALSE(on_roster(did(guesser)));
}

// Codes that were never this home's to take: one whose life has passed
// (the life shortened by the test-mode setting, so the wait is a second)
// and one that another person's program minted. Each is refused with the
// same sentence and adds nobody.
TEST_F(ClaimsProgram, ExpiredAndForeignCodesAreRefused) {
    restart_with({{"TARNWICK1_TEST_MODE", "1"}, {"TARNWICK1_TEST_CODE_SECS", "1"}});
    const json browser_offer = owner_json("POST", "pair/browser");
    const auto browser_minted = std::chrono::steady_clock::now();
    const json remote_offer = owner_json("POST", "remote-pair");
    const auto remote_minted = std::chrono::steady_clock::now();
    EXPECT_EQ(browser_offer["expires_in"], 1) << browser_offer.dump();
    EXPECT_EQ(remote_offer["expires_in"], 1) << remote_offer.dump();
    // Each code was put before its answer came: a second after the answer
    // it has lived its whole life.
    std::this_thread::sleep_until(std::max(browser_minted, remote_minted) + std::chrono::milliseconds(1100));
    struct Case {
        std::string kind;
        json offer;
        std::string_view about;
    };
    for (const auto& c : std::vector<Case>{{"browser code", browser_offer, k_browser},
                                           {"remote code", remote_offer, k_computer}}) {
        const auto parts = pairing::pair_link_parts(pairing::plain_link(c.offer.value("url", "")));
        ASSERT_TRUE(parts) << c.offer.dump();
        const auto late = hail::SigningKey::generate();
        EXPECT_EQ(ask("DEVICE.CLAIM " + parts->second + signed_in(late), c.about),
                  Answer(403, "that is not a live pairing code"))
            << c.kind;
        EXPECT_FALSE(on_roster(did(late))) << c.kind;
    }
    EXPECT_EQ(owner("GET", "claim"), "null 200");

    // Another person's program, with a home and codes of its own.
    const Environment theirs =
        program_env(temp() / "other", "0808080808080808080808080808080808080808080808080808080808080808", relay.url());
    other = std::make_unique<Running>(std::vector<std::string>{}, theirs);
    ASSERT_TRUE(other->wait_out("\n  lookups  : ")) << other->out() << other->err();
    const std::string their_base = web_base(*other);
    const std::string their_token = owner_token(their_base, theirs);
    ASSERT_FALSE(their_token.empty());
    const std::string answer =
        curl("-X POST -H 'Authorization: Bearer " + their_token + "' " + their_base + "/owner/api/pair/browser");
    ASSERT_TRUE(answer.ends_with(" 200")) << answer;
    const auto parts = pairing::pair_link_parts(
        pairing::plain_link(json::parse(answer.substr(0, answer.rfind(' ')), nullptr, false).value("url", "")));
    ASSERT_TRUE(parts) << answer;
    const auto stranger = hail::SigningKey::generate();
    EXPECT_EQ(ask("DEVICE.CLAIM " + parts->second + signed_in(stranger), k_browser),
              Answer(403, "that is not a live pairing code"));
    EXPECT_FALSE(on_roster(did(stranger)));
    EXPECT_EQ(owner("GET", "claim"), "null 200");
}

TEST_F(ClaimsProgram, ADeviceTapsItsKeyBack) {
    // A shared computer paired through the person's yes.
    const auto device = hail::SigningKey::generate();
    const std::string as_device = signed_in(device);
    EXPECT_EQ(ask_json("DEVICE.CLAIM " + browser_code() + as_device, k_computer)["state"], "waiting");
    EXPECT_EQ(owner_json("POST", "claim", R"({"accept":true})")["did"], did(device));
    const json yes = ask_json("DEVICE.CLAIM" + as_device);
    const auto key = opened(device, yes["key"], "tarnwick/datakey/v1");
    ASSERT_TRUE(key) << yes.dump();

    // Its boot file, as the accepted answer gives it.
    const fs::path profile = temp() / "device";
    boot::Boot file;
    file.person = person.address();
    file.device_key = SecretBytes(as_bytes(hex_encode(device.secret().view())));
    file.home = home;
    file.home_link = "#" + home + ":" + cap.to_fragment();
    auto keep = [&](const hail::SignedDelegation& delegation) {
        file.delegation = delegation.to_base64url();
        ASSERT_TRUE(file.save(profile));
    };
    auto handed = hail::SignedDelegation::from_json(yes["delegation"]);
    ASSERT_TRUE(handed);
    keep(*handed);
    const std::string door = way();
    auto tap = [&] {
        return boot::fetch_key_over(
            profile,
            [door](const boot::Boot& b) { return boot::peer_ways(b, [door] { return std::vector<std::string>{door}; }); },
            boot::Wait::quiet());
    };
    auto same_key = [&](const Result<SecretArray<32>>& got) {
        return got && Bytes(got->view().begin(), got->view().end()) == *key;
    };

    // The person is asked, and says yes through the claim route.
    std::thread person_asked([&] { answer_when_shown(did(device), R"({"accept":true})", true); });
    const auto first = tap();
    person_asked.join();
    EXPECT_TRUE(same_key(first)) << (first ? "another key" : first.error().message);

    // After a restart it announced, nobody is asked.
    const std::string signed_device =
        " s:" + *peer::sign_in(door, home, cap,
                               peer::Signer{"did:dht:" + person.address() + "#" + device.address(),
                                            file.delegation, device});
    EXPECT_EQ(ask("KEY.RESTARTING" + signed_device), Answer(200, R"({"noted":true})"));
    const auto second = tap();
    EXPECT_TRUE(same_key(second)) << (second ? "another key" : second.error().message);
    EXPECT_EQ(owner("GET", "claim"), "null 200");

    // A delegation that lapsed: asked whatever else, and renewed.
    const hail::Delegation old{person.address(), device.address(), "device", now_secs() - 40 * 86'400,
                               now_secs() - 10 * 86'400};
    keep(*old.sign(person));
    EXPECT_EQ(ask("KEY.RESTARTING" + signed_device), Answer(200, R"({"noted":true})"));
    std::thread person_again([&] { answer_when_shown(did(device), R"({"accept":true})", true); });
    const auto third = tap();
    person_again.join();
    EXPECT_TRUE(same_key(third)) << (third ? "another key" : third.error().message);
    const auto renewed = boot::Boot::load(profile);
    ASSERT_TRUE(renewed);
    EXPECT_NE(renewed->delegation, file.delegation) << "the lapsed delegation was kept";
    auto fresh = hail::SignedDelegation::from_base64url(renewed->delegation);
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(fresh->verify(device.address(), now_secs()));
}

}  // namespace
}  // namespace tarnwick::testing::claims_program_test
