// The entrance (/owner/enter) and the recovery page (/owner/recovery) of
// the real program in headless Chromium: a code from `tarnwick code`
// signs the browser in, the browser claims itself with its own key, and
// the page hands over; the refusals in the page's words, and the recovery
// page restoring an account for real from a recovery file and from the
// written-down key. Answers the program cannot be brought to give are
// stood in by the scripts (page.route).
// Screenshots land in enter_screens/ beside the test's output.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <regex>

#include "chromium.hpp"
#include "room_program.hpp"
#include "owner_api.hpp"
#include "running.hpp"
#include "substrate/capability.hpp"
#include "substrate/text.hpp"
#include "util/encoding.hpp"
#include "util/files.hpp"
#include "vault/recovery_seal.hpp"
#include "temp_folder.hpp"

namespace tarnwick::testing::enter_browser_test {
namespace {

namespace fs = std::filesystem;

class Entrance : public RoomProgram {
protected:
    static fs::path shots() {
        const fs::path dir = fs::current_path() / "enter_screens";
        fs::create_directories(dir);
        return dir;
    }
    // Runs a script of tests/program/browser/ and answers its result, or
    // an empty object after recording why it could not.
    json browse(const std::string& script, std::vector<std::string> args,
                const std::function<void(std::string_view)>& on_line = {}) {
        const auto browser = run_browser(source_root() / "tests/program/browser" / script, args, on_line);
        if (browser.skip) {
            skipped = *browser.skip;
            return json::object();
        }
        EXPECT_TRUE(browser.result.is_object()) << browser.output;
        EXPECT_FALSE(browser.result.contains("error")) << browser.output;
        output = browser.output;
        return browser.result.is_object() ? browser.result : json::object();
    }
    std::optional<std::string> skipped;
    std::string output;
};

const std::regex k_did("did:dht:[ybndrfg8ejkmcpqxot1uwisza345h769]{52}");
const std::regex k_token("[0-9a-f]{64}");

std::string path_of(const json& c) {
    const std::string url = c.value("url", std::string());
    const auto from = url.find('/', url.find("//") + 2);
    return from == std::string::npos ? url : url.substr(from);
}

// The requests of one case to one owner API path.
std::vector<json> requests_to(const json& c, std::string_view api) {
    std::vector<json> out;
    for (const auto& r : c.value("requests", json::array()))
        if (r.value("path", std::string()) == "/owner/api/" + std::string(api)) out.push_back(r);
    return out;
}

TEST_F(Entrance, SignsInClaimsAndHandsOver) {
    json codes = json::object();
    for (const char* name : {"main", "qr", "open", "closed", "claim_refused", "missing", "fresh", "settings",
                             "renamed_alone", "renamed_took"})
        codes[name] = code();
    json r = browse("enter_page.cjs", {port, shots().string(), codes.dump()});
    if (skipped) GTEST_SKIP() << *skipped;
    json cases = r.value("cases", json::object());
    for (const auto& [name, c] : cases.items()) {
        EXPECT_FALSE(c.contains("error")) << name << ": " << c.dump();
        // The fragment leaves the address before the first request goes out.
        for (const auto& f : c.value("fetches", json::array()))
            EXPECT_EQ(f.value("href", std::string()).find('#'), std::string::npos) << name << ": " << f.dump();
    }

    // The main road: signed in, claimed with the browser's own key, handed
    // to the room with the token in the tab, the invitation and `add` kept.
    json main = cases.value("main", json::object());
    // The room may already have put its own place there: the kept
    // invitation opens its take page. Never a code.
    // The program's fresh profile has no name yet: the room welcomes.
    EXPECT_TRUE(std::regex_match(path_of(main), std::regex(R"(/owner/\?welcome&add=did%3Adht%3Aabc(#/take)?)")))
        << main.dump();
    EXPECT_TRUE(std::regex_match(main.value("token", std::string()), k_token)) << main.dump();
    EXPECT_EQ(main.value("spaces_status", 0), 200) << "the token works";
    EXPECT_EQ(main["invite"],
              "ybndrfg8ejkmcpqxot1uwisza345h769ybndrfg8ejkmcpqxot1u:somecapability+0123456789abcdef");
    EXPECT_EQ(main.value("fetches", json::array()).size(), requests_to(main, "session").size() +
                                                               requests_to(main, "roster").size() +
                                                               requests_to(main, "me").size());
    const auto session = requests_to(main, "session");
    ASSERT_EQ(session.size(), 1u) << main.dump();
    EXPECT_EQ(json::parse(session[0].value("body", "null")), (json{{"code", codes["main"]}}));
    const auto claims = requests_to(main, "roster");
    ASSERT_EQ(claims.size(), 1u) << main.dump();
    EXPECT_EQ(claims[0]["method"], "POST");
    EXPECT_EQ(claims[0]["auth"], "Bearer " + main.value("token", std::string()));
    json claim = json::parse(claims[0].value("body", "null"));
    ASSERT_TRUE(claim.is_object()) << claims[0].dump();
    const std::string did = claim.value("did", std::string());
    EXPECT_TRUE(std::regex_match(did, k_did)) << did;
    EXPECT_EQ(did, main["did"]) << "the claim names the key kept in the browser";
    EXPECT_EQ(main["again"], main["did"]) << "the key is made once";
    // Spelt as the daemon spells a key: z-base-32 of the 32 public bytes.
    const auto public_key = hail::hex_decode(main.value("public_hex", std::string()));
    ASSERT_TRUE(public_key && public_key->size() == 32) << main.dump();
    EXPECT_EQ(did, "did:dht:" + hail::z32::encode(*public_key));
    EXPECT_EQ(main["private_extractable"], false);
    EXPECT_EQ(main["private_type"], "private");
    EXPECT_EQ(claim["mine"], true);
    ASSERT_TRUE(claim["about"].is_object()) << claim.dump();
    EXPECT_EQ(claim["about"]["kind"], "desktop");
    EXPECT_EQ(claim["about"]["os"], "Linux");
    for (const char* key : {"browser", "timezone", "language"})
        EXPECT_FALSE(claim["about"].value(key, std::string()).empty()) << key << ": " << claim.dump();
    EXPECT_EQ(requests_to(main, "me").size(), 1u);

    // Refusals, in the page's words.
    const std::pair<const char*, const char*> stops[] = {
        {"again", "This link no longer works"},  {"malformed", "This link is not a way in"},
        {"short", "This link is not a way in"},  {"expired", "This link expired"},
        {"too_many", "Too many tries"},          {"other", "That did not work"},
        {"closed", "Your home is closed"},       {"missing", "No home here"},
        {"claim_refused", "That did not work"},
    };
    for (const auto& [name, sentence] : stops) {
        json c = cases.value(name, json::object());
        EXPECT_EQ(c["said"], sentence) << name << ": " << c.dump();
        EXPECT_EQ(c["token"], nullptr) << name << ": no token is kept on a refusal";
    }
    EXPECT_EQ(cases["other"]["hint"], "the daemon is busy") << "another failure shows the daemon's words";
    EXPECT_EQ(cases["claim_refused"]["hint"], "that did is not a browser key");
    EXPECT_EQ(requests_to(cases["claim_refused"], "me").size(), 0u) << "a refused claim stops the page";
    for (const char* name : {"malformed", "short"})
        EXPECT_EQ(cases[name].value("requests", json::array()), json::array()) << name << ": nothing is sent";
    for (const char* name : {"again", "expired", "too_many", "other"})
        EXPECT_EQ(requests_to(cases[name], "roster").size(), 0u) << name << ": no claim without a token";

    // A name known: the home space, open, is where the page goes.
    json open = cases.value("open", json::object());
    EXPECT_EQ(path_of(open), "/v/#hhhh:cap") << open.dump();
    EXPECT_EQ(open["token"], nullptr) << "the token stays out of the viewer's tab";
    ASSERT_EQ(requests_to(open, "roster").size(), 1u);
    EXPECT_EQ(json::parse(requests_to(open, "roster")[0].value("body", "null"))["did"], did);
    EXPECT_EQ(open["delegation"], (json{{"by", "did:dht:person"}, {"sig", "abcd"}})) << "the claim's delegation is kept";
    EXPECT_EQ(requests_to(cases["closed"], "spaces").size(), 1u) << "a 403 on the claim lets the page go on";

    // A fresh profile gets the welcome; `go=settings` goes to the room
    // whatever the name, with the room's own deep link; a string that is
    // not a link is not kept as an invitation.
    EXPECT_EQ(path_of(cases["fresh"]), "/owner/?welcome&add=did%3Adht%3Aabc") << cases["fresh"].dump();
    EXPECT_EQ(cases["fresh"]["invite"], nullptr);
    EXPECT_TRUE(std::regex_match(cases["fresh"].value("token", std::string()), k_token));
    EXPECT_EQ(path_of(cases["settings"]), "/owner/?at=devices") << cases["settings"].dump();
    EXPECT_TRUE(std::regex_match(cases["settings"].value("token", std::string()), k_token));

    // The pairing picture is drawn as an image: nothing in it ran, nothing
    // of it entered the page.
    json qr = cases.value("qr", json::object());
    EXPECT_EQ(qr["qr_src"], "data:image/svg+xml;charset=utf-8") << qr.dump();
    EXPECT_EQ(qr["pwned"], nullptr);
    EXPECT_EQ(qr["inserted_svg"], 0);
    EXPECT_EQ(qr["pair_url"], "http://192.168.1.20:8443/owner/enter#pairing");
    EXPECT_EQ(qr["lan"], "Your other device can use it on this local network.");
    const auto pair = requests_to(qr, "pair");
    ASSERT_EQ(pair.size(), 1u) << qr.dump();
    EXPECT_EQ(pair[0]["method"], "POST");
    EXPECT_EQ(pair[0]["query"], "?go=home");
    EXPECT_EQ(requests_to(qr, "me").size(), 0u) << "the pairing link replaces the hand-over";

    // After a rename restart: with no room tab waiting the entrance goes on;
    // with one that takes the token, the entrance closes itself.
    EXPECT_EQ(path_of(cases["renamed_alone"]), "/owner/?welcome") << cases["renamed_alone"].dump();
    json took = cases.value("renamed_took", json::object());
    EXPECT_EQ(took["closed"], true) << took.dump();
    ASSERT_EQ(took.value("offered", json::array()).size(), 1u) << took.dump();
    EXPECT_TRUE(std::regex_match(took["offered"][0].value("token", std::string()), k_token)) << took.dump();
    EXPECT_EQ(requests_to(took, "roster").size(), 0u) << "a closing entrance claims nothing";

    for (const char* shot : {"enter-failure.png", "enter-qr.png"})
        EXPECT_TRUE(fs::exists(shots() / shot)) << shot;
}

TEST_F(Entrance, RecoveryRestoresInThePagesWords) {
    // A recovery file made by the sealer for an identity of its own; this
    // fresh program takes it, then the written-down key of the same one.
    const hail::Seed seed = hail::Seed::generate();
    const std::string did = "did:dht:" + seed.user_key().address();
    seal::SealPayload payload;
    payload.user_did = did;
    payload.created = 1'700'000'000;
    payload.seed_hex = SecretBytes(as_bytes(hex_encode(seed.bytes().view())));
    payload.vault.emplace("keys/carried", SecretBytes(as_bytes(hex_encode(as_bytes("carried")))));
    const std::string passphrase = "correct horse battery staple";
    auto sealed = seal::seal_with(passphrase, payload.to_json().view(), std::uint8_t{10});
    ASSERT_TRUE(sealed);
    const fs::path file = temp() / "tarnwick-recovery.age";
    ASSERT_TRUE(write_whole(file, as_text(*sealed)));
    const std::string first = code();
    json r = browse("recovery_page.cjs", {port, shots().string(), first, file.string(), passphrase,
                                          hail::base32::handwritten(seed.bytes().view())});
    if (skipped) GTEST_SKIP() << *skipped;

    // Signed in by the fragment, which left the address first.
    json signed_in = r.value("signed", json::object());
    EXPECT_EQ(signed_in.value("url", std::string()).find('#'), std::string::npos) << signed_in.dump();
    for (const auto& f : signed_in.value("fetches", json::array()))
        EXPECT_EQ(f.value("href", std::string()).find('#'), std::string::npos) << f.dump();
    const std::string token = signed_in.value("token", std::string());
    EXPECT_TRUE(std::regex_match(token, k_token)) << signed_in.dump();
    EXPECT_EQ(signed_in["note"], "Signed in on this computer.");
    const auto session = requests_to(signed_in, "session");
    ASSERT_EQ(session.size(), 1u) << signed_in.dump();
    EXPECT_EQ(json::parse(session[0].value("body", "null")), (json{{"code", first}}));

    // The two ways of the form, each under the token: what is no recovery
    // file and no key refused in the page's words, then the real ones.
    const auto restores = requests_to(signed_in, "restore");
    ASSERT_EQ(restores.size(), 4u) << signed_in.dump();
    for (const auto& restore : restores) EXPECT_EQ(restore["auth"], "Bearer " + token);
    EXPECT_EQ(json::parse(restores[0].value("body", "null")),
              (json{{"passphrase", "correct horse battery staple"},
                    {"seal", "-----BEGIN TARNWICK RECOVERY SEAL-----\nc2VhbGVkIGJ5dGVz\n-----END TARNWICK RECOVERY SEAL-----\n"}}));
    EXPECT_EQ(json::parse(restores[1].value("body", "null")), (json{{"handwritten", "0123 4567 89AB | CDEF"}}));
    EXPECT_EQ(signed_in["by_file"],
              (json{{"kind", "bad"},
                    {"lines", {"This file is not a recovery file. Choose the file Tarnwick saved when you made your "
                               "recovery file."}}}));
    EXPECT_EQ(signed_in["by_hand"],
              (json{{"kind", "bad"},
                    {"lines", {"that is not a key as Tarnwick writes one down: check each character against the "
                               "card"}}}));
    EXPECT_EQ(json::parse(restores[2].value("body", "null")),
              (json{{"passphrase", passphrase}, {"seal", std::string(as_text(*sealed))}}));
    for (const char* way : {"real_file", "real_key"}) {
        const json& done = signed_in[way];
        EXPECT_EQ(done.value("kind", std::string()), "good") << done.dump();
        ASSERT_EQ(done["answer"].value("status", 0), 200) << done.dump();
        const json report = json::parse(done["answer"].value("body", std::string("null")));
        EXPECT_EQ(report["user_did"], did) << way;
        EXPECT_EQ(done["lines"][0], "Your account is back.") << way;
        EXPECT_EQ(done["lines"][1], report["promoted"].empty() ? "No space was opened." : "1 space opened.") << way;
    }
    EXPECT_EQ(json::parse(signed_in["real_key"]["answer"].value("body", std::string("null"))),
              (json{{"promoted", json::array()}, {"without_files", json::array()}, {"user_did", did}}));
    EXPECT_EQ(signed_in["hand_hidden"], true) << "one way at a time";
    EXPECT_EQ(signed_in["file_hidden"], true);

    // The restore's answers stood in: three refusals in the page's words,
    // another as the daemon said it, and the counts of a success.
    json stood = r.value("stood", json::object());
    EXPECT_EQ(stood["empty"], (json{{"kind", "bad"}, {"lines", {"Type the ID you wrote down."}}}));
    EXPECT_EQ(requests_to(stood, "restore").size(), 6u) << "an empty form sends nothing";
    EXPECT_EQ(requests_to(stood, "session").size(), 0u);
    json said = stood.value("answers", json::array());
    ASSERT_EQ(said.size(), 6u) << stood.dump();
    const auto lines = [&](std::size_t i) { return said[i]["lines"]; };
    EXPECT_EQ(lines(0), json::array({"That passphrase does not open this file, or the file is damaged. Check the "
                                     "passphrase and try again."}));
    EXPECT_EQ(lines(1), json::array({"This file is not a recovery file. Choose the file Tarnwick saved when you made "
                                     "your recovery file."}));
    EXPECT_EQ(lines(2), json::array({"This computer already has spaces of its own. An account comes back only on a "
                                     "computer that has none yet."}));
    EXPECT_EQ(lines(3), json::array({"seal format v3 is not supported"}));
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(said[i]["kind"], "bad") << i;
    EXPECT_EQ(said[4], (json{{"kind", "good"},
                             {"lines", {"Your account is back.", "2 spaces opened.", "1 space waits for its files."}}}));
    EXPECT_EQ(lines(5), json::array({"Your account is back.", "1 space opened.", "No space waits for its files."}));

    json odd = r.value("odd", json::object());
    EXPECT_EQ(odd.value("note", std::string()).rfind("This link is not a way in", 0), 0u) << odd.dump();
    EXPECT_EQ(odd.value("requests", json::array()), json::array());
    EXPECT_EQ(odd.value("url", std::string()).find('#'), std::string::npos);

    for (const char* shot : {"recovery-form.png", "recovery-not-a-key.png", "recovery-real-file.png",
                             "recovery-real-key.png", "recovery-done.png"})
        EXPECT_TRUE(fs::exists(shots() / shot)) << shot;
}

// The two cases below meet the control room, which another change brings;
// until it is in, /owner/ answers 501 and they fail.

TEST_F(Entrance, LandsInALiveRoom) {
    json r = browse("enter_room.cjs", {port, "land", code()});
    if (skipped) GTEST_SKIP() << *skipped;
    json room = r.value("room", json::object());
    EXPECT_EQ(room.value("ready", json()), "1") << output;
    EXPECT_EQ(room.value("stream", json()), "live") << output;
    EXPECT_FALSE(room.value("spaces", json::array()).empty()) << output;
    EXPECT_TRUE(std::regex_match(room.value("token", std::string()), k_token)) << output;
    json frames = r.value("frames", json::array());
    ASSERT_FALSE(frames.empty()) << output;
    EXPECT_EQ(frames[0], "*") << output;
}

TEST_F(Entrance, RoomTakesTheTokenAfterARestart) {
    const fs::path next = temp() / "next-code";
    const std::string first_port = port;
    json r = browse("enter_room.cjs", {port, "restart", code(), next.string()}, [&](std::string_view line) {
        if (line != "live") return;
        daemon->signal(SIGTERM);
        EXPECT_EQ(daemon->wait_exit(), 0) << daemon->err();
        start();
        EXPECT_EQ(port, first_port) << "the restarted daemon keeps its port";
        spill(next, code() + "\n");
    });
    if (skipped) GTEST_SKIP() << *skipped;
    json before = r.value("before", json::object());
    json after = r.value("after", json::object());
    const json given = r.value("entrance_token", json());
    const std::string token = given.is_string() ? given.get<std::string>() : "";
    EXPECT_TRUE(std::regex_match(token, k_token)) << output;
    EXPECT_NE(before.value("token", json()), token) << output;
    EXPECT_EQ(after.value("token", json()), token) << "the waiting room took the offered token: " << output;
    EXPECT_EQ(after.value("stream", json()), "live") << output;
    // The room's own asks may come between; the offer comes before the answer.
    json heard = r.value("heard", json::array());
    const auto offer = std::find(heard.begin(), heard.end(), "token");
    EXPECT_NE(offer, heard.end()) << output;
    EXPECT_NE(std::find(offer, heard.end(), "took"), heard.end()) << output;
}

}  // namespace
}  // namespace tarnwick::testing::enter_browser_test
