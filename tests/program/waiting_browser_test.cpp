// The room's waiting list, storage share and desktop shows in headless
// Chromium against the real program, with three kinds of item waiting: a
// member who joined a space without a name, a computer whose claim waits
// for the person's answer, and a copy whose files wait for room. The list opened
// is kept as a screenshot under the build folder; a stand-in xdg-open,
// first on the program's search path, records what the room asked to show.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "chromium.hpp"
#include "eventually.hpp"
#include "model/pairing_links.hpp"
#include "model/space.hpp"
#include "owner_api.hpp"
#include "peer/hello.hpp"
#include "peer/streams.hpp"
#include "program_fixture.hpp"
#include "stopped_home.hpp"
#include "store/sync_state.hpp"
#include "substrate/keys.hpp"
#include "util/encoding.hpp"

namespace tarnwick::testing::waiting_browser_test {
namespace {

namespace fs = std::filesystem;

constexpr const char* k_key = "0808080808080808080808080808080808080808080808080808080808080808";

// Fixture behind both tests. SetUp runs the program twice, reading the home's secrets from disk
// between the runs, and leaves the second run up with its web address and owner token filled in.
// Tests then act from two sides: api() speaks as the owner over HTTP, while way() and signed_in()
// reach the same program through its door.
class WaitingRoom : public ProgramTest {
protected:
    WaitingRoom() : ProgramTest(k_key) {}
    void SetUp() override {
        fs::create_directories(temp() / "bin");
        // The script appends its first argument as one line, so several shows leave their paths in
        // call order. The temporary stream closes at the end of this statement, so the script is
        // complete before its mode is changed.
        const fs::path stub = temp() / "bin" / "xdg-open";
        std::ofstream(stub) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened().string() << "'\n";
        // Without the execute bit a search of PATH would pass over the stub.
        fs::permissions(stub, fs::perms::owner_all);
        // The home's address, link key and door pin, read while stopped.
        auto first = run();
        stop(*first);
        StoppedHome read;
        read_stopped_home(folder(), read);
        home = read.address;
        cap = read.cap;
        pin = read.pin;
        // A failed ASSERT here skips the test body but still runs TearDown, with daemon not yet
        // set.
        ASSERT_TRUE(read.person);
        person = *read.person;
        daemon = run();
        peer::run_on(client.io);
        base = web_base(*daemon);
        ASSERT_FALSE(base.empty()) << daemon->out();
        // Takes what follows the last colon, so a base ending in ":8080" gives "8080". It stays
        // text for the browser script's arguments; the door test turns it into a number to
        // compare.
        port = base.substr(base.rfind(':') + 1);
        token = owner_token(base, room_env());
        ASSERT_FALSE(token.empty());
    }
    void TearDown() override {
        // Null when SetUp gave up before the second run. The program is stopped before the base
        // class tears down.
        if (daemon) stop(*daemon);
        ProgramTest::TearDown();
    }
    // The stub's folder goes first so that its xdg-open wins, with the inherited PATH kept behind
    // it; PATH must therefore be set. The bus address names a socket under the temp folder that
    // the fixture never creates, which keeps the program off the real desktop session.
    Environment room_env() const {
        Environment out = env();
        out["PATH"] = (temp() / "bin").string() + ":" + std::getenv("PATH");
        out["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (temp() / "no-bus").string();
        return out;
    }
    std::unique_ptr<Running> run() {
        auto running = std::make_unique<Running>(std::vector<std::string>{}, room_env());
        // The "lookups" line serves as the sign that the program is up. A timeout records a
        // failure but still returns the process, so the caller can print its output and stop it.
        EXPECT_TRUE(running->wait_out("\n  lookups  : ")) << running->out() << running->err();
        return running;
    }
    fs::path opened() const { return temp() / "opened"; }
    // The answer is the body, a space and the HTTP status, as in "{} 200"; callers test the ending
    // and cut at the last space. The body sits inside single quotes, so it must not contain one.
    std::string api(const std::string& how, const std::string& path, const std::string& body) {
        return curl("-X " + how + " -H 'Authorization: Bearer " + token + "' -H 'Content-Type: application/json' --data '" +
                    body + "' " + base + "/owner/api/" + path);
    }
    std::string way() const {
        return "wt://127.0.0.1:" + std::to_string(door_port()) + "/" + home + "#" + base64url_encode(pin);
    }
    // " s:<token>" of a sign-in at the home under the key.
    std::string signed_in(const hail::SigningKey& key) {
        // The result begins with a space so it can be appended straight to a request such as
        // "WAITING". If signing in fails, the failure is recorded and an empty token is returned.
        auto made = peer::sign_in(way(), home, cap, peer::Signer{"did:dht:" + key.address(), std::nullopt, key});
        EXPECT_TRUE(made) << (made ? "" : made.error().message());
        return made ? " s:" + *made : std::string(" s:");
    }
    // A computer running the program claims to be the person's, and waits
    // for their answer.
    void claim_as_computer(const hail::SigningKey& key) {
        // The claim needs two things: a session signed with the computer's own key, and the second
        // part of a pairing link the owner API has just offered. A failed ASSERT leaves only this
        // helper, and the calling test runs on.
        const std::string session = signed_in(key);
        const std::string offer = api("POST", "pair/browser", "{}");
        ASSERT_TRUE(offer.ends_with(" 200")) << offer;
        auto parts = pairing::pair_link_parts(pairing::plain_link(json::parse(offer.substr(0, offer.rfind(' '))).value("url", "")));
        ASSERT_TRUE(parts);
        auto reply = peer::wt::request(way(), home, cap, "DEVICE.CLAIM " + parts->second + session,
                                       R"({"kind":"desktop","os":"linux","daemon":true})");
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->status, 200) << reply->body;
    }

    std::unique_ptr<Running> daemon;
    std::string base, port, token, home;
    // The generated keys only fill the members until SetUp overwrites them with the home's own.
    hail::CapabilityKey cap = hail::CapabilityKey::generate();
    hail::SigningKey person = hail::SigningKey::generate();
    net::CertHash pin{};
};

// Cuts the status off at the last space. Text that isn't JSON becomes a discarded value instead of
// throwing, so the checks that follow report it.
json body_of(const std::string& answer) { return json::parse(answer.substr(0, answer.rfind(' ')), nullptr, false); }

// A pending claim is one "device" item whose time holds from call to call,
// in the owner API and in the door's WAITING for the person's identity;
// the device status carries the storage figures.
TEST_F(WaitingRoom, APendingClaimIsOneDeviceItemAtTheDoorToo) {
    const hail::SigningKey computer = hail::SigningKey::generate();
    claim_as_computer(computer);
    const auto devices = [](const json& list) {
        std::vector<json> out;
        for (const json& item : list["items"])
            if (item["kind"] == "device") out.push_back(item);
        return out;
    };
    const json first = body_of(api("GET", "waiting", ""));
    const auto claimed = devices(first);
    ASSERT_EQ(claimed.size(), 1u) << first.dump();
    EXPECT_EQ(claimed[0]["did"], "did:dht:" + computer.address());
    EXPECT_EQ(claimed[0]["daemon"], true);
    EXPECT_TRUE(claimed[0]["when"].is_number_unsigned());

    const std::string as_person = signed_in(person);
    auto door = peer::wt::request(way(), home, cap, "WAITING" + as_person, "");
    ASSERT_TRUE(door);
    ASSERT_EQ(door->status, 200) << door->body;
    const json at_door = json::parse(door->body, nullptr, false);
    ASSERT_EQ(devices(at_door).size(), 1u) << door->body;
    EXPECT_EQ(devices(at_door)[0]["when"], claimed[0]["when"]) << "the same first-noticed time";
    ASSERT_TRUE(at_door["local"].is_boolean()) << door->body;
    // Either answer is accepted, but the port must appear exactly when the door calls the asker
    // local.
    if (at_door["local"] == true) EXPECT_EQ(at_door["port"], std::stoi(port)) << door->body;
    else EXPECT_FALSE(at_door.contains("port")) << door->body;
    EXPECT_FALSE(at_door.contains("known"));

    // Naming an identity after WAITING adds "known" to the answer, which the plain request above
    // must lack. Only its presence is checked, not its value.
    const std::string stranger = "did:dht:" + hail::SigningKey::generate().address();
    auto asked = peer::wt::request(way(), home, cap, "WAITING " + stranger + as_person, "");
    ASSERT_TRUE(asked);
    ASSERT_EQ(asked->status, 200) << asked->body;
    EXPECT_TRUE(json::parse(asked->body, nullptr, false).contains("known")) << asked->body;

    // The computer can sign in with its own key, but while its claim is pending it may not read
    // the person's list.
    auto refused = peer::wt::request(way(), home, cap, "WAITING" + signed_in(computer), "");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403) << refused->body;

    auto status = peer::wt::request(way(), home, cap, "DEVICE.STATUS" + as_person, "");
    ASSERT_TRUE(status);
    ASSERT_EQ(status->status, 200) << status->body;
    const json figures = json::parse(status->body, nullptr, false)["storage"];
    EXPECT_TRUE(figures["used"].is_number_unsigned()) << status->body;
    EXPECT_TRUE(figures["limit"].is_number_unsigned()) << status->body;
    EXPECT_GT(figures["limit"].get<std::uint64_t>(), 0u);
}

TEST_F(WaitingRoom, TheListItsBadgeTheShareAndTheShows) {
    if (const auto missing = browser_missing()) GTEST_SKIP() << *missing;
    // A space with a member who joined without a name.
    const std::string made = api("POST", "spaces", R"({"name":"Garden"})");
    ASSERT_TRUE(made.ends_with(" 200")) << made;
    const json garden = json::parse(made.substr(0, made.rfind(' ')));
    const std::string address = garden["address"];
    const std::string stranger = "did:dht:" + hail::SigningKey::generate().address();
    const std::string member = api("POST", "spaces/" + address + "/members", R"({"did":")" + stranger + R"(","role":"viewer"})");
    ASSERT_TRUE(member.ends_with(" 200")) << member;
    // A computer that asks to be one of the person's devices.
    const hail::SigningKey computer = hail::SigningKey::generate();
    claim_as_computer(computer);
    // A copy of someone else's space whose files wait for room.
    const fs::path profile = fs::path(garden["dir"].get<std::string>()).parent_path().parent_path();
    const fs::path kept = profile / "spaces" / "Kept";
    auto record = space::Space::make(900, "Kept", Env::system());
    // Having a replica record is what marks the space as a copy; its address is expected back in
    // the storage list.
    record.replica = space::Replica{};
    record.replica->address = hail::SigningKey::generate().address();
    ASSERT_TRUE(record.save(kept, Env::system()));
    // Two paths with their sizes, which the room must count as "2 files wait for room on this
    // computer".
    ASSERT_TRUE(store::sync::update_state(kept, [](store::sync::State& s) { s.over = {{"photos/a.jpg", 3000}, {"photos/b.jpg", 4000}}; }));
    std::ofstream(profile / "tarnwick.log") << "a line\n";

    const fs::path shots = fs::path(TARNWICK_BINARY_DIR) / "screenshots";
    fs::create_directories(shots);
    const fs::path shot = shots / "room-waiting.png";
    // A picture left by an earlier run would otherwise satisfy the exists check below.
    fs::remove(shot);
    const auto ran = run_browser(source_root() / "tests/program/browser/room_waiting.cjs",
                                {port, one_time_code(room_env()), shot.string(), address});
    if (ran.skip) GTEST_SKIP() << *ran.skip;
    const json& r = ran.result;
    const std::string& output = ran.output;
    ASSERT_TRUE(r.is_object()) << output;
    ASSERT_FALSE(r.contains("error")) << output << "\n" << daemon->err();
    EXPECT_EQ(r["page_errors"], json::array()) << output;
    EXPECT_EQ(r["csp"], json::array()) << output;

    EXPECT_EQ(r["before"]["kinds"], json::parse(R"(["joined","device","storage"])")) << output;
    // The badge is text and the count a number, hence the conversion: 3 unseen items must show as
    // "3".
    EXPECT_EQ(r["badge"], std::to_string(r["before"]["unseen"].get<int>())) << output;
    EXPECT_EQ(r["drawn"], json::parse(R"([
        {"kind":"joined","said":"Someone joined Garden without a name","unseen":true},
        {"kind":"device","said":"A device is asking to sign in","unseen":true},
        {"kind":"storage","said":"2 files wait for room on this computer","unseen":true}])")) << output;
    EXPECT_EQ(r["after"]["unseen"], 0) << output;
    EXPECT_EQ(r["after"]["seen_moved"], true) << output;
    EXPECT_EQ(r["closed"], true);
    EXPECT_TRUE(fs::exists(shot));

    // Garden must not appear here, since only Kept is a copy.
    EXPECT_EQ(r["storage"]["copies"], json::array({record.replica->address})) << output;
    EXPECT_EQ(r["storage"]["pct"], "4");
    EXPECT_EQ(r["storage"]["set"], 12);
    EXPECT_EQ(r["storage"]["refused"], "a share is 1 to 90 percent");

    // Waits for a second newline, so both shows have been written in full. For "/a\n" the first
    // newline is at 2 and the search from 3 finds nothing, so it polls again. With no newline at
    // all, npos + 1 wraps to 0 and the search fails as well.
    ASSERT_TRUE(eventually([&] { return fs::exists(opened()) && slurp(opened()).find('\n', slurp(opened()).find('\n') + 1) != std::string::npos; },
                           std::chrono::seconds(20)))
        << (fs::exists(opened()) ? slurp(opened()) : "nothing opened");
    // Exact equality fixes the order, Garden's folder and then the profile, and rules out a third
    // show. The expected paths are canonical, so symlinks are resolved in them.
    EXPECT_EQ(slurp(opened()), fs::canonical(garden["dir"].get<std::string>()).string() + "\n" + fs::canonical(profile).string() + "\n");
}

}  // namespace
}  // namespace tarnwick::testing::waiting_browser_test
