// Frames coming into the library and tried in the real program, with two
// catalogs of its own: a folder of this computer and a loopback HTTP
// catalog whose packages are downloaded and checked. The install and
// preview routes as curl sees them, a program killed during a preview
// starting again without the trial space or the frame it fetched, and the
// room's Frames page in headless Chromium trying a frame in a new tab.

#include <gtest/gtest.h>

#include <signal.h>

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "eventually.hpp"
#include "frames/fingerprint.hpp"
#include "loopback_http.hpp"
#include "room_program.hpp"
#include "shell.hpp"
#include "util/bytes.hpp"
#include "util/json.hpp"
#include "vault/vault.hpp"

namespace tarnwick::testing::frames_browser_test {
namespace {

namespace fs = std::filesystem;

std::string in_quotes(const fs::path& p) { return "'" + p.string() + "'"; }

// A page that shows the first file of its session's folder, where a
// preview over a copy puts what it copied, as "<name>: <text>".
constexpr std::string_view k_reader_page =
    "<!doctype html><html><body><p>reader</p><pre id=shown></pre><script>\n"
    "(async () => {\n"
    "  const shown = document.getElementById('shown');\n"
    "  try {\n"
    "    const t = await window.tarnwick.ready;\n"
    "    const file = (await t.files.tree(t.id)).find(entry => !entry.dir);\n"
    "    if (!file) { shown.textContent = 'nothing copied'; return; }\n"
    "    const read = await t.files.read(t.id + '/' + file.name);\n"
    "    shown.textContent = file.name + ': ' + (await read.text());\n"
    "  } catch (e) { shown.textContent = 'refused: ' + String(e && e.message ? e.message : e); }\n"
    "})();\n"
    "</script></body></html>";

class FramesProgram : public RoomProgram {
protected:
    void SetUp() override {
        if (const auto missing = browser_missing()) GTEST_SKIP() << *missing;
        // The folder catalog: "sketch", and "reader" below.
        spill(catalog() / "sketch" / "frame.json", R"({"name":"Sketch","modified_at":"2026-01-02","opens_folders":["*"]})");
        spill(catalog() / "sketch" / "public" / "index.html", "<p>sketch</p>");
        // "reader", which reads the space's files, and so asks first.
        spill(catalog() / "reader" / "frame.json", R"({"name":"Reader","opens":[".txt"],"data":"read"})");
        spill(catalog() / "reader" / "public" / "index.html", k_reader_page);
        // The loopback catalog: "pad", and "forged" whose digest is not its
        // package's.
        spill(temp() / "pkg" / "pad" / "frame.json", R"({"name":"Pad","opens":[".txt"],"opens_folders":["*"]})");
        spill(temp() / "pkg" / "pad" / "public" / "index.html", "<p>pad</p>");
        ASSERT_EQ(shell_output("tar -C " + in_quotes(temp() / "pkg" / "pad") + " -czf " + in_quotes(temp() / "pad.tgz") +
                               " frame.json public && echo packed"),
                  "packed\n");
        const std::string package = slurp(temp() / "pad.tgz");
        const std::string digest = shell_output("sha256sum " + in_quotes(temp() / "pad.tgz") + " | cut -c1-64");
        server.put("/pad.tgz", {200, package});
        json index = {{"items", json::array()}};
        index["items"].push_back({{"id", "pad"}, {"name", "Pad"}, {"modified_at", "2026-02-03"},
                                  {"package_url", server.url("/pad.tgz")}, {"package_sha256", digest.substr(0, 64)}});
        index["items"].push_back({{"id", "forged"}, {"name", "Forged"}, {"modified_at", "2026-02-03"},
                                  {"package_url", server.url("/pad.tgz")}, {"package_sha256", std::string(64, '0')}});
        server.put("/catalog.json", {200, index.dump()});

        start();
        daemon.reset();
        // The person's catalogs, written into the stopped profile's vault.
        std::array<std::uint8_t, 32> raw{};
        raw.fill(0x04);
        auto vault = vault::Vault::open_with_key(profile(), vault::VaultKey(raw));
        ASSERT_TRUE(vault) << vault.error().message;
        const std::string sources = json::array({catalog().string(), server.url("/catalog.json")}).dump();
        ASSERT_TRUE((*vault)->put("catalogs", as_bytes(sources)));
        (*vault)->close();
        start();
        token = owner_token(base, env());
        ASSERT_FALSE(token.empty());
    }
    fs::path catalog() const { return temp() / "catalog"; }
    // The one profile under the data root.
    fs::path profile() const {
        for (const auto& entry : fs::directory_iterator(temp() / "accounts"))
            if (entry.is_directory()) return entry.path();
        return {};
    }
    std::string api(const std::string& method, const std::string& path, const std::string& body = "") {
        std::string args = "-X " + method + " -H 'Authorization: Bearer " + token + "' ";
        if (!body.empty()) {
            spill(temp() / "body.json", body);
            args += "-H 'Content-Type: application/json' --data-binary @" + in_quotes(temp() / "body.json") + " ";
        }
        return curl(args + base + "/owner/api/" + path);
    }
    static json body_of(const std::string& answer) {
        auto parsed = parse_json(answer.substr(0, answer.size() - 4));
        return parsed ? *parsed : json();
    }

    LoopbackHttp server;
    std::string token;
};

TEST_F(FramesProgram, InstallsAndTheirMarks) {
    const std::vector<std::pair<std::string, std::string>> refused = {
        {R"({"id":"poll"})", "poll comes with Tarnwick: a catalog's frame of that name cannot replace it 400"},
        {R"({"id":"../etc"})", "no catalog offers ../etc 400"},
        {R"({"id":"a/b"})", "no catalog offers a/b 400"},
        {R"({"id":"\"\u0001"})", "\"\\\"\\u0001\" is not a frame's id 400"},
        {R"({"id":"nowhere"})", "no catalog offers nowhere 400"},
        {R"({})", "the body lacks the field `id` 422"},
    };
    for (const auto& [body, expected] : refused) EXPECT_EQ(api("POST", "frames/install", body), expected) << body;

    const std::string forged = api("POST", "frames/install", R"({"id":"forged"})");
    EXPECT_TRUE(forged.ends_with(" 400")) << forged;
    EXPECT_FALSE(fs::exists(profile() / "frames" / "forged"));

    for (const auto& [id, source, version] :
         std::vector<std::tuple<std::string, std::string, std::string>>{{"sketch", catalog().string(), "2026-01-02"},
                                                                        {"pad", server.url("/catalog.json"), "2026-02-03"}}) {
        const std::string answer = api("POST", "frames/install", R"({"id":" )" + id + R"( "})");
        ASSERT_TRUE(answer.ends_with(" 200")) << answer;
        EXPECT_EQ(body_of(answer)["id"], id);
        const json marks = json::parse(slurp(profile() / "frames" / id / "frame.json"));
        EXPECT_EQ(marks["catalog_source"], source) << id;
        EXPECT_EQ(marks["catalog_version"], version) << id;
        // The marks leave the fingerprint as it was installed.
        EXPECT_EQ(marks["installed_hash"], updates::fingerprint(profile() / "frames" / id)) << marks;
    }
    EXPECT_EQ(api("POST", "frames/install", R"({"id":"pad"})"),
              "you already have a frame called pad: update it from its catalog 400");

    // Offered once its catalog holds a newer copy.
    EXPECT_EQ(api("GET", "updates"), "[] 200");
    spill(catalog() / "sketch" / "frame.json", R"({"name":"Sketch","modified_at":"2026-05-06","opens_folders":["*"]})");
    const json offers = body_of(api("GET", "updates"));
    ASSERT_TRUE(offers.is_array() && offers.size() == 1) << offers;
    EXPECT_EQ(offers[0]["id"], "sketch");
    EXPECT_EQ(offers[0]["have"], "2026-01-02");
    EXPECT_EQ(offers[0]["offered"], "2026-05-06");
}

TEST_F(FramesProgram, APreviewComesAndGoes) {
    const std::string answer = api("POST", "frames/preview", R"({"id":" pad ","minutes":600})");
    ASSERT_TRUE(answer.ends_with(" 200")) << answer;
    const json started = body_of(answer);
    EXPECT_EQ(started["minutes"], 60);
    const std::string session = started["session"];
    EXPECT_TRUE(fs::exists(profile() / "spaces" / "_try" / "_meta" / "space.json"));
    EXPECT_TRUE(fs::exists(profile() / "frames" / "pad" / "frame.json"));

    EXPECT_EQ(api("DELETE", "frames/preview/" + session), " 204");
    EXPECT_EQ(api("DELETE", "frames/preview/" + session), session + " is not a preview of this device 409");
    // The trial spaces' folder goes once the last of them has ended, just
    // after the space stops being listed.
    EXPECT_TRUE(eventually([&] { return !fs::exists(profile() / "spaces" / "_try"); }, std::chrono::seconds(60)));
    EXPECT_FALSE(fs::exists(profile() / "frames" / "pad"));

    const std::vector<std::pair<std::string, std::string>> refused = {
        {R"({"id":"pad","with":{"space":"x"}})", "the field `with`: missing field `path` 422"},
        {R"({"id":"pad","minutes":-3})", "the field `minutes` must be a whole number 422"},
        {R"({"id":"pad","with":["nobody","docs"]})", "this device did not join nobody 400"},
    };
    for (const auto& [body, expected] : refused) EXPECT_EQ(api("POST", "frames/preview", body), expected) << body;
    // The trial spaces' folder goes once the last of them has ended, just
    // after the space stops being listed.
    EXPECT_TRUE(eventually([&] { return !fs::exists(profile() / "spaces" / "_try"); }, std::chrono::seconds(60)));
}

TEST_F(FramesProgram, StoppedDuringAPreview) {
    const std::string answer = api("POST", "frames/preview", R"({"id":"pad"})");
    ASSERT_TRUE(answer.ends_with(" 200")) << answer;
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->wait_exit(), 0) << daemon->err();
    // The stop ended the preview: nothing of it waits for the next start.
    // The trial spaces' folder goes once the last of them has ended, just
    // after the space stops being listed.
    EXPECT_TRUE(eventually([&] { return !fs::exists(profile() / "spaces" / "_try"); }, std::chrono::seconds(60)));
    EXPECT_FALSE(fs::exists(profile() / "frames" / "pad"));
    daemon.reset();
}

TEST_F(FramesProgram, KilledDuringAPreview) {
    const std::string answer = api("POST", "frames/preview", R"({"id":"pad"})");
    ASSERT_TRUE(answer.ends_with(" 200")) << answer;
    ASSERT_TRUE(fs::exists(profile() / "spaces" / "_try"));
    daemon->signal(SIGKILL);
    (void)daemon->wait_exit();
    daemon.reset();
    start();
    // The trial spaces' folder goes once the last of them has ended, just
    // after the space stops being listed.
    EXPECT_TRUE(eventually([&] { return !fs::exists(profile() / "spaces" / "_try"); }, std::chrono::seconds(60)));
    EXPECT_FALSE(fs::exists(profile() / "frames" / "pad"));
}

TEST_F(FramesProgram, TheRoomTriesAFrame) {
    const fs::path shots = fs::path(TARNWICK_BINARY_DIR) / "screenshots";
    fs::create_directories(shots);
    const fs::path shot = shots / "room-frames-trying.png";
    fs::remove(shot);
    const auto ran = run_browser(source_root() / "tests/program/browser/room_frames.cjs", {port, code(), shot.string()});
    if (ran.skip) GTEST_SKIP() << *ran.skip;
    const json& r = ran.result;
    ASSERT_TRUE(r.is_object()) << ran.output;
    ASSERT_FALSE(r.contains("error")) << ran.output << daemon->err();
    EXPECT_EQ(r["page_errors"], json::array()) << ran.output;
    EXPECT_EQ(r["csp"], json::array()) << ran.output;
    EXPECT_EQ(r["hash"], "#/frames") << ran.output;
    EXPECT_EQ(r["installed"], "Sketch is in your frames now.") << ran.output;
    EXPECT_TRUE(r["tab"].get<std::string>().find("/v/#") != std::string::npos) << ran.output;
    EXPECT_EQ(r["listed"], 1) << ran.output;
    EXPECT_EQ(r["running_before"], 1) << ran.output;
    EXPECT_EQ(r["running_after"], 0) << ran.output;
    EXPECT_TRUE(fs::exists(shot));
    EXPECT_TRUE(fs::exists(r["level_shot"].get<std::string>())) << ran.output;

    // The copy the second preview ran over, then the room closed with a
    // third running: it ended too.
    EXPECT_EQ(r["look_shown"], "On a copy of week.txt, so the frame never changes the original. Not on a copy") << ran.output;
    EXPECT_EQ(r["copy_text"], "notes for the week\n") << ran.output;
    EXPECT_EQ(r["copy_end"], 204) << ran.output;
    // The frame asked to read the space's files first; allowed, its page in
    // the preview's tab, signed in with the delegation the room gave this
    // browser, showed the copy.
    EXPECT_EQ(r["consent_asked"], "Reader asks for your data (read).") << ran.output;
    EXPECT_EQ(r["frame_shown"], "week.txt: notes for the week\n") << ran.output << daemon->err();
    EXPECT_TRUE(fs::exists(r["look_shot"].get<std::string>())) << ran.output;
    EXPECT_EQ(r["gone_on_close"], true) << ran.output;
    // The trial spaces' folder goes once the last of them has ended, just
    // after the space stops being listed.
    EXPECT_TRUE(eventually([&] { return !fs::exists(profile() / "spaces" / "_try"); }, std::chrono::seconds(60)));
}

}  // namespace
}  // namespace tarnwick::testing::frames_browser_test
