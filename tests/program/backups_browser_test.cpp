// The room's Backups page in headless Chromium against the real program:
// each step the person takes on it (a look at the settings and the space
// used, a snapshot taken with a label, one opened to its files, one
// deleted behind the confirm, the days changed and refused out of range)
// checked against the owner API's answers; the page with two snapshots
// kept as a screenshot under the build folder. Its recovery section makes
// the recovery file the browser saves, which opens with its passphrase and
// brings the person back on a fresh program, and shows the key to write
// down, which brings them back on another.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "room_program.hpp"
#include "substrate/text.hpp"
#include "util/encoding.hpp"
#include "util/files.hpp"
#include "vault/recovery_seal.hpp"

namespace tarnwick::testing::backups_browser_test {
namespace {

namespace fs = std::filesystem;

class BackupsPage : public RoomProgram {};

TEST_F(BackupsPage, TakeOpenDeleteAndKeep) {
    const fs::path shots = fs::path(TARNWICK_BINARY_DIR) / "screenshots";
    fs::create_directories(shots);
    const fs::path shot = shots / "room-backups.png";
    fs::remove(shot);
    const auto ran = run_browser(source_root() / "tests/program/browser/room_backups_page.cjs", {port, code(), shot.string()});
    if (ran.skip) GTEST_SKIP() << *ran.skip;
    const json& r = ran.result;
    const std::string& output = ran.output;
    ASSERT_TRUE(r.is_object()) << output;
    ASSERT_FALSE(r.contains("error")) << output << "\n" << daemon->err();
    EXPECT_EQ(r["page_errors"], json::array()) << output;
    EXPECT_EQ(r["csp"], json::array()) << output;

    // Opened from the sidebar, drawn from the daemon's page.
    EXPECT_EQ(r["first_status"], 200);
    EXPECT_EQ(r["hash"], "#/backups");
    EXPECT_EQ(r["title"], "Backups");
    EXPECT_EQ(r["current"], "page");
    EXPECT_EQ(r["settings"]["drawn"], r["settings"]["api"]) << output;
    EXPECT_EQ(r["settings"]["api"], json::parse(R"({"on": true, "days": 30, "cap_pct": 6})")) << "a fresh profile's defaults";
    EXPECT_EQ(r["used"]["drawn"], r["used"]["expected"]) << output;
    const std::regex size(R"(\d+(\.\d)? (B|kB|MB|GB|TB)( of \d+(\.\d)? (B|kB|MB|GB|TB))?)");
    for (const char* key : {"profile", "frame", "space", "all"})
        EXPECT_TRUE(std::regex_match(r["used"]["drawn"][key].get<std::string>(), size)) << key << ": " << r["used"]["drawn"][key];
    EXPECT_EQ(r["before"], 0) << "no snapshot before the first daily check";

    // Taken with the label typed; the field emptied; newest first as listed.
    EXPECT_EQ(r["taken"], json::parse(R"({"label": "Before the move", "kind": "profile"})")) << output;
    EXPECT_EQ(r["take_said"], "Took “Before the move”.");
    EXPECT_EQ(r["label_field"], "");
    EXPECT_EQ(r["take_rows"]["drawn"], r["take_rows"]["api"]) << output;

    // Taken through the API: on the page by the notice, newest first.
    EXPECT_EQ(r["second_status"], 200);
    ASSERT_EQ(r["second_rows"]["api"].size(), 2u) << output;
    EXPECT_EQ(r["second_rows"]["drawn"], r["second_rows"]["api"]) << output;
    EXPECT_EQ(r["second_rows"]["api"][0], r["second_rows"]["second"]) << "the newer first";

    // Opened: every file the daemon lists, in its order, sized in the room's words.
    EXPECT_EQ(r["files"]["header_id"], r["take_rows"]["api"][0]["id"]);
    EXPECT_GT(r["files"]["count"].get<int>(), 0) << "a fresh profile holds its home space's files";
    EXPECT_EQ(r["files"]["drawn"], r["files"]["api"]) << output;
    EXPECT_EQ(r["expanded"], "true");
    EXPECT_TRUE(fs::exists(shot));

    // Deleted only after the confirm's yes; the other stays open.
    EXPECT_EQ(r["confirm_title"], "Delete this snapshot?");
    EXPECT_EQ(r["kept_after_no"], true);
    EXPECT_EQ(r["dropped"]["api"], json::array({r["take_rows"]["api"][0]["id"]})) << output;
    EXPECT_EQ(r["dropped"]["drawn"], r["dropped"]["api"]);
    EXPECT_EQ(r["still_open"], true);

    // The days changed, the rest as it was; out of range refused, nothing stored.
    EXPECT_EQ(r["days"], json::parse(R"({"api": 45, "cap_pct": 6, "on": true, "drawn": 45})")) << output;
    EXPECT_EQ(r["refused"]["said"], "keep backups for 1 to 3650 days") << output;
    EXPECT_EQ(r["refused"]["api_days"], 45);
    EXPECT_EQ(r["refused"]["field"], "0") << "the typed figure stays to mend";

    EXPECT_EQ(r["reloaded"], json::parse(R"({"hash": "#/backups", "title": "Backups", "rows": 1})")) << output;
}

// The identity a program notes in its profile's record.
std::string noted_did(const fs::path& data) {
    for (const auto& entry : fs::directory_iterator(data / "accounts")) {
        const json record = json::parse(slurp(entry.path() / "profile.json"), nullptr, false);
        if (record.is_object() && record.contains("did")) return record["did"];
    }
    return {};
}

class RecoveryFile : public RoomProgram {
protected:
    void SetUp() override {
        // Sealing and opening at a low cost: the format is the same.
        extra_env["TARNWICK1_SEAL_WORK_FACTOR"] = "10";
        RoomProgram::SetUp();
    }
};

TEST_F(RecoveryFile, MadeOnThePageAndTakenByFreshPrograms) {
    const fs::path shots = fs::path(TARNWICK_BINARY_DIR) / "screenshots";
    fs::create_directories(shots);
    // B takes the file, C the key: fresh programs on data roots of their own.
    TempFolder other, third;
    const Environment b_env = owner_env(other.path(), k_key), c_env = owner_env(third.path(), k_key);
    Running b(std::vector<std::string>{}, b_env), c(std::vector<std::string>{}, c_env);
    for (Running* fresh : {&b, &c}) ASSERT_TRUE(fresh->wait_out("\n  lookups  : ")) << fresh->out() << fresh->err();
    const auto port_of = [](Running& program) {
        const std::string at = web_base(program);
        return at.substr(at.rfind(':') + 1);
    };
    const std::string pass = "correct horse battery staple";
    const fs::path saved = temp() / "saved" / "from-the-browser.age";
    fs::create_directories(saved.parent_path());
    const auto ran = run_browser(source_root() / "tests/program/browser/room_recovery_file.cjs",
                                 {port, code(), port_of(b), one_time_code(b_env), port_of(c), one_time_code(c_env), pass,
                                  saved.string(), shots.string()});
    if (ran.skip) GTEST_SKIP() << *ran.skip;
    const json& r = ran.result;
    const std::string& output = ran.output;
    ASSERT_TRUE(r.is_object()) << output;
    ASSERT_FALSE(r.contains("error")) << output << "\n" << daemon->err() << b.err();
    EXPECT_EQ(r["page_errors"], json::array()) << output;
    EXPECT_EQ(r["csp"], json::array()) << output;

    // Two passphrases that differ stop on the page; a short one is the daemon's to refuse.
    EXPECT_EQ(r["differ"], (json{{"said", "The two passphrases differ: type the same one twice."}, {"asked", 0}}));
    EXPECT_EQ(r["short"], (json{{"status", 400}, {"said", "use a password of at least 12 characters"}})) << output;

    // Saved under the daemon's name, the fields emptied.
    const json& made = r["made"];
    EXPECT_EQ(made["status"], 200) << output;
    EXPECT_EQ(made["name"], "tarnwick-recovery.age");
    EXPECT_EQ(made["failure"], nullptr);
    EXPECT_EQ(made["type"], "application/octet-stream");
    EXPECT_EQ(made["disposition"], "attachment; filename=\"tarnwick-recovery.age\"");
    EXPECT_EQ(made["said"], "Your recovery file is saved as tarnwick-recovery.age. Keep it somewhere other than this computer.");
    EXPECT_EQ(made["fields"], json::array({"", ""}));
    EXPECT_EQ(made["asked"], 2) << "the short one and this one";

    // The bytes the browser saved: a seal in its form that opens with the
    // passphrase and carries A's identity and the seed of the key drawn.
    const std::string bytes = slurp(saved);
    EXPECT_TRUE(bytes.starts_with("tarnwick-seal/v1\n-----BEGIN AGE ENCRYPTED FILE-----\n")) << bytes;
    EXPECT_TRUE(bytes.ends_with("-----END AGE ENCRYPTED FILE-----\n"));
    const std::string did = noted_did(temp());
    ASSERT_TRUE(did.starts_with("did:dht:")) << did;
    auto opened = seal::open(pass, as_bytes(bytes));
    ASSERT_TRUE(opened) << opened.error().message();
    auto payload = seal::SealPayload::parse(as_text(opened->view()));
    ASSERT_TRUE(payload) << payload.error().message;
    EXPECT_EQ(payload->user_did, did);
    auto seed = hex_decode(as_text(payload->seed_hex.view()));
    ASSERT_TRUE(seed && seed->size() == 32u);
    const std::string key = hail::base32::handwritten(std::span<const std::uint8_t, 32>(seed->data(), 32));
    EXPECT_EQ(r["key"], (json{{"drawn", key}, {"api", key}, {"hidden", true}})) << output;

    // B took it on its recovery page and is A's person.
    EXPECT_EQ(r["b"]["status"], 200) << output << b.err();
    EXPECT_EQ(r["b"]["report"]["user_did"], did) << output;
    EXPECT_EQ(r["b"]["outcome"]["kind"], "good") << output;
    EXPECT_EQ(r["b"]["outcome"]["lines"][0], "Your account is back.") << output;
    EXPECT_EQ(noted_did(other.path()), did);

    // C typed the key as drawn and is A's person too, with nothing else carried.
    EXPECT_EQ(r["c"]["status"], 200) << output << c.err();
    EXPECT_EQ(r["c"]["report"], (json{{"promoted", json::array()}, {"without_files", json::array()}, {"user_did", did}}));
    EXPECT_EQ(r["c"]["outcome"], (json{{"kind", "good"},
                                       {"lines", {"Your account is back.", "No space was opened.",
                                                  "No space waits for its files."}}}));
    EXPECT_EQ(noted_did(third.path()), did);
    for (const char* shot : {"room-recovery-file.png", "room-recovery-key.png", "room-recovery-restored.png",
                             "room-recovery-by-key.png"})
        EXPECT_TRUE(fs::exists(shots / shot)) << shot;
}

}  // namespace
}  // namespace tarnwick::testing::backups_browser_test
