// The viewer reaching a space on another computer: A, a real program, runs
// in a network namespace joined to this computer by a veth pair; B, a
// fresh profile's program, and Chromium run here. A makes a space and
// publishes a folder of it by link; B's /v/ opens the link and draws its
// folders, with the record relays stood in by a route answering the bytes
// A's own /r/ holds. The page must dial A's door at its namespace address,
// pinned, and never a loopback way of A's (on this computer that would be
// B, or nothing). A stranger with the link, a viewer and a collaborator
// (until pairing, the test puts a browser key and a delegation its person
// signs into the browser) each open it; only the collaborator's write lands
// on A. And the space's own origin at B, which does not keep it, is served
// by its worker from A's door.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "chromium.hpp"
#include "temp_folder.hpp"  // ahead of netns.hpp, which reads files with it
#include "netns.hpp"
#include "owner_api.hpp"
#include "program_run.hpp"
#include "substrate/delegation.hpp"
#include "util/bytes.hpp"
#include "util/encoding.hpp"

namespace tarnwick::testing::viewer_away_browser_test {
namespace {

namespace fs = std::filesystem;

constexpr const char* k_vault_key = "0505050505050505050505050505050505050505050505050505050505050505";

// A curl answer split into its body and the status curl writes last.
std::pair<std::string, std::string> split_status(std::string answer) {
    const auto blank = answer.rfind(' ');
    if (blank == std::string::npos) return {answer, ""};
    std::string status = answer.substr(blank + 1);
    answer.resize(blank);
    return {answer, status};
}

// One person with a browser of theirs: the person's key, the browser's key
// and the delegation the person signs for it, as pairing will hand it.
struct Someone {
    hail::SigningKey person = hail::SigningKey::generate();
    hail::SigningKey browser = hail::SigningKey::generate();
    std::string did() const { return "did:dht:" + person.address(); }
    // What the page puts where device.js keeps it: the browser's key as
    // WebCrypto imports it (PKCS #8 around the seed) and the delegation.
    json seat() const {
        const auto now = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
        hail::Delegation d{person.address(), browser.address(), "mine", now - 60, now + 86400};
        const auto made = d.sign(person);
        EXPECT_TRUE(made);
        Bytes der = *hex_decode("302e020100300506032b657004220420");
        const auto secret = browser.secret().view();
        der.insert(der.end(), secret.begin(), secret.end());
        return json{{"pkcs8", base64_encode(der)}, {"raw", base64_encode(browser.public_key().bytes())},
                    {"delegation", made ? json::parse(made->to_json().dump()) : json()}};
    }
};

class ViewerAway : public TempFolderTest {
protected:
    static fs::path folder(const fs::path& data) { return data / "accounts" / "default"; }
    // What A's owner API answers, asked from inside A's namespace.
    std::pair<std::string, std::string> on_a(const std::string& args, const std::string& under) {
        InsideNetns inside(ns);
        EXPECT_TRUE(inside.entered());
        return split_status(curl("-H 'Authorization: Bearer " + token_a + "' " + args + " '" + base_a + under + "'"));
    }

    std::string ns;
    std::string base_a;
    std::string token_a;
};

TEST_F(ViewerAway, OpensAFolderPublishedOnAnotherComputer) {
    if (const auto missing = browser_missing()) GTEST_SKIP() << *missing;
    if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
    NetnsScript net("bash '" + (source_root() / "tests/program/scripts/viewer_netns.sh").string() + "'",
                    temp() / "netns.out");
    if (!net.skipped().empty()) GTEST_SKIP() << net.skipped();
    ns = net.ns_a();
    const std::string a_ip = net.ns_b();

    const fs::path data_a = temp() / "a";
    const fs::path data_b = temp() / "b";
    const Environment env_a = owner_env(data_a, k_vault_key);
    const Environment env_b = owner_env(data_b, k_vault_key);
    std::unique_ptr<Running> a;
    {
        InsideNetns inside(ns);
        ASSERT_TRUE(inside.entered());
        a = std::make_unique<Running>(std::vector<std::string>{}, env_a);
    }
    ASSERT_TRUE(a->wait_out("\n  lookups  : ")) << a->out() << a->err();
    base_a = web_base(*a);
    ASSERT_FALSE(base_a.empty()) << a->out();
    {
        InsideNetns inside(ns);
        token_a = owner_token(base_a, env_a);
    }
    ASSERT_FALSE(token_a.empty());

    // A space of A's with members of its own (a home has none but its keeper).
    const auto [made, made_status] = on_a("-X POST -H 'Content-Type: application/json' --data '{\"name\":\"Garden\"}'",
                                          "/owner/api/spaces");
    ASSERT_EQ(made_status, "200") << made;
    const auto [listed, listed_status] = on_a("", "/owner/api/spaces");
    ASSERT_EQ(listed_status, "200") << listed;
    std::string address;
    std::string members_link;
    for (const auto& s : json::parse(listed, nullptr, false))
        if (s.value("name", "") == "Garden") {
            address = s.value("address", "");
            members_link = s.value("link_fragment", "");
        }
    ASSERT_TRUE(members_link.starts_with("#" + address + ":")) << listed;
    ASSERT_FALSE(address.empty()) << listed;
    const std::string space = "/owner/api/spaces/" + address;
    ASSERT_EQ(on_a("-X PUT --data-binary 'from the other computer'", space + "/files/notes/a.md").second, "200");
    ASSERT_EQ(on_a("-X PUT --data-binary 'second'", space + "/files/notes/b.md").second, "200");
    ASSERT_EQ(on_a("-X PUT --data-binary 'not published'", space + "/files/private.md").second, "200");
    ASSERT_EQ(on_a("-X PUT --data '{\"reach\":\"link\"}'", space + "/published/files/notes").second, "204");
    const auto [view, view_status] = on_a("", space);
    ASSERT_EQ(view_status, "200") << view;
    const json shown = json::parse(view, nullptr, false);
    ASSERT_TRUE(shown.contains("published") && shown["published"].contains("files/notes")) << view;
    const std::string key = shown["published"]["files/notes"].value("key", "");
    ASSERT_FALSE(key.empty()) << view;

    // The record as A holds it, once it names A's door.
    const fs::path record_file = temp() / "record.bin";
    std::string record_status;
    for (const auto until = std::chrono::steady_clock::now() + k_patience;
         record_status != "200" && std::chrono::steady_clock::now() < until;) {
        InsideNetns inside(ns);
        record_status = shell_output("curl -s -o '" + record_file.string() + "' -w '%{http_code}' '" + base_a + "/r/" +
                                     address + "'");
        if (record_status != "200") std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(record_status, "200") << a->err();
    const std::string record = slurp(record_file);
    ASSERT_FALSE(record.empty());
    const std::uint16_t door_a = door_port_of(folder(data_a));
    ASSERT_NE(door_a, 0);

    auto b = std::make_unique<Running>(std::vector<std::string>{}, env_b);
    ASSERT_TRUE(b->wait_out("\n  lookups  : ")) << b->out() << b->err();
    const std::string base_b = web_base(*b);
    ASSERT_FALSE(base_b.empty()) << b->out();

    // A's door as A tells its own pages: the hash its certificate is pinned by.
    const auto [facts, facts_status] = on_a("", "/door");
    ASSERT_EQ(facts_status, "200") << facts;
    const std::string cert = json::parse(facts, nullptr, false)["executor"].value("cert_hash", "");
    ASSERT_FALSE(cert.empty()) << facts;

    // A viewer and a collaborator of the space, each with a browser of theirs.
    const Someone viewer;
    const Someone collaborator;
    for (const auto& [who, role] : {std::pair{&viewer, "viewer"}, std::pair{&collaborator, "collaborator"}}) {
        const auto [roster, roster_status] =
            on_a("-X POST -H 'Content-Type: application/json' --data '" + json{{"did", who->did()}, {"role", role}}.dump() +
                     "'",
                 space + "/members");
        ASSERT_EQ(roster_status, "200") << roster;
    }

    const std::string link = "#" + address + ":" + key;
    const std::string dial = "https://" + a_ip + ":" + std::to_string(door_a) + "/" + address;
    const std::string space_origin = "http://v" + address + ".localhost:" + base_b.substr(base_b.rfind(':') + 1);
    const std::string other_origin = "http://v" + std::string(52, 'y') + ".localhost:" + base_b.substr(base_b.rfind(':') + 1);
    const json cases = json::array({
        json{{"name", "tree"}, {"hash", link + "/notes"}},
        json{{"name", "top"}, {"hash", link}},
        json{{"name", "file"}, {"hash", link + "/notes/a.md"}, {"space", true},
             {"write", {{"path", "/files/notes/s.md"}, {"body", "from a stranger"}}}},
        // Members open the space's own link (its capability reaches them
        // sealed; a published link's visitors are the link's, whoever they are).
        json{{"name", "as_viewer"}, {"hash", members_link + "/notes"}, {"seat", viewer.seat()}, {"space", true},
             {"write", {{"path", "/files/notes/v.md"}, {"body", "from the viewer"}}}},
        json{{"name", "as_collaborator"}, {"hash", members_link + "/notes"}, {"seat", collaborator.seat()}, {"space", true},
             {"write", {{"path", "/files/notes/c.md"}, {"body", "from the collaborator"}}}},
        // Another seat's page frames the origin's boot.html and hands it the
        // same way in: boot.html takes sessions from the room alone. First,
        // before the room hands the origin's worker a way of its own.
        json{{"name", "origin_from_another_seat"},
             {"porter", {{"origin", space_origin}, {"hash", link}, {"dial", dial}, {"cert", cert},
                         {"path", "/files/notes/a.md"}, {"from", other_origin}}},
             {"framedWorkers", true}},
        // A's space at its own origin on B, which keeps nothing of it: the
        // origin's worker dials A's door with the way it was handed.
        json{{"name", "origin_file"},
             {"porter", {{"origin", space_origin}, {"hash", link}, {"dial", dial}, {"cert", cert},
                         {"path", "/files/notes/a.md"}}},
             {"framedWorkers", true}},
        json{{"name", "origin_unpublished"},
             {"porter", {{"origin", space_origin}, {"hash", link}, {"dial", dial}, {"cert", cert},
                         {"path", "/files/private.md"}}},
             {"framedWorkers", true}},
    });
    const json relays = {{address, base64_encode(as_bytes(record))}};
    const fs::path cases_file = temp() / "away_cases.json";
    std::ofstream(cases_file) << json{{"relays", relays}, {"cases", cases}}.dump();
    const fs::path shots = fs::path(TARNWICK_BINARY_DIR) / "screenshots";
    fs::create_directories(shots);
    const auto browser = run_browser(source_root() / "tests/program/browser/viewer_page.cjs",
                                     {base_b, shots.string(), cases_file.string()});
    if (browser.skip) GTEST_SKIP() << *browser.skip;
    const json& r = browser.result;
    ASSERT_TRUE(r.is_object() && r.contains("cases")) << browser.output;
    EXPECT_EQ(r["errors"], json::array()) << browser.output;

    // One dial each, at A's namespace address: A's record names its
    // loopback way too, which on this computer would lead to B or nowhere.
    const json dialled = json::array({"https://" + a_ip + ":" + std::to_string(door_a) + "/" + address});
    const json& tree = r["cases"]["tree"];
    ASSERT_EQ(tree["ending"], "shown") << tree << "\n" << a->err();
    EXPECT_EQ(tree["dials"], dialled);
    EXPECT_EQ(tree["tree"], json::array({"a.md", "b.md"}));
    const json& top = r["cases"]["top"];
    ASSERT_EQ(top["ending"], "shown") << top;
    EXPECT_EQ(top["dials"], dialled);
    EXPECT_EQ(top["tree"], json::array({"notes"})) << "the link shows only what it publishes";
    const json& file = r["cases"]["file"];
    ASSERT_EQ(file["ending"], "shown") << file;
    EXPECT_EQ(file["dials"], dialled);
    EXPECT_EQ(file["text"], "from the other computer");
    for (const json* got : {&tree, &top, &file})
        for (const auto& req : (*got)["requests"]) {
            const std::string line = req.get<std::string>();
            EXPECT_FALSE(line.starts_with("POST /t/")) << line << ": the envelope was taken";
        }

    // Three identities at A's door through B's viewer. Each page drew the
    // folder; the stranger is told none of the keys A's door keeps for
    // members, the two members are; the stranger's and the viewer's writes
    // get the door's refusal, the collaborator's file lands on A.
    fs::path garden;
    for (const auto& entry : fs::directory_iterator(folder(data_a) / "spaces"))
        if (fs::exists(entry.path() / "notes" / "a.md")) garden = entry.path();
    ASSERT_FALSE(garden.empty());
    const json& stranger = file;
    ASSERT_TRUE(stranger["spaceKeys"].is_array()) << stranger;
    for (const char* members_only : {"people", "you", "this_device", "hosting"})
        EXPECT_EQ(std::ranges::count(stranger["spaceKeys"], members_only), 0) << members_only << stranger["spaceKeys"];
    const std::vector<std::pair<std::string, std::string>> signed_in = {{"as_viewer", viewer.did()},
                                                                        {"as_collaborator", collaborator.did()}};
    for (const auto& [name, did] : signed_in) {
        const json& got = r["cases"][name];
        ASSERT_EQ(got["ending"], "shown") << name << ": " << got;
        EXPECT_EQ(got["dials"], dialled) << name;
        EXPECT_EQ(got["who"], "Signed in as " + did + ".") << name;
        EXPECT_EQ(got["tree"], json::array({"a.md", "b.md"})) << name;
        ASSERT_TRUE(got["spaceKeys"].is_array()) << name << ": " << got;
        for (const char* members_only : {"people", "you", "this_device", "hosting"})
            EXPECT_EQ(std::ranges::count(got["spaceKeys"], members_only), 1) << name << ": " << members_only;
    }
    EXPECT_EQ(stranger["wrote"], json::array({403, "a published link reaches only what was published"}));
    EXPECT_FALSE(fs::exists(garden / "notes" / "s.md"));
    const json& viewer_wrote = r["cases"]["as_viewer"]["wrote"];
    ASSERT_TRUE(viewer_wrote.is_array()) << r["cases"]["as_viewer"];
    EXPECT_EQ(viewer_wrote[0], 403) << viewer_wrote;
    EXPECT_EQ(viewer_wrote[1], "changing what this space holds takes the editor role") << viewer_wrote;
    EXPECT_FALSE(fs::exists(garden / "notes" / "v.md"));
    EXPECT_EQ(r["cases"]["as_collaborator"]["wrote"], json::array({200, R"({"bytes":21,"path":"notes/c.md"})"}))
        << r["cases"]["as_collaborator"];
    EXPECT_EQ(slurp(garden / "notes" / "c.md"), "from the collaborator");

    // v<A>.localhost at B: B's daemon says it does not run the address, so
    // the worker answered from A's door, pinned, with the link's proof; the
    // door's refusal of a path the link does not publish passes through.
    const json& at_origin = r["cases"]["origin_file"];
    EXPECT_FALSE(at_origin.contains("error")) << at_origin;
    EXPECT_EQ(at_origin["status"], 200) << at_origin;
    EXPECT_EQ(at_origin["fromWorker"], true) << at_origin;
    EXPECT_EQ(at_origin["text"], "from the other computer") << at_origin;
    EXPECT_EQ(curl("-H 'Host: v" + address + ".localhost' " + base_b + "/.tarnwick/here"), "{\"runs\":false} 200");
    const json& refused = r["cases"]["origin_unpublished"];
    EXPECT_FALSE(refused.contains("error")) << refused;
    EXPECT_EQ(refused["fromWorker"], true) << refused;
    EXPECT_GE(refused["status"].get<int>(), 400) << refused;
    EXPECT_EQ(refused["text"].get<std::string>().find("not published"), std::string::npos) << refused;

    // Handed from another seat's page, the way is not taken: the origin's
    // worker has no way to A's door, and A's file does not come.
    const json& from_another = r["cases"]["origin_from_another_seat"];
    EXPECT_FALSE(from_another.contains("error")) << from_another;
    EXPECT_NE(from_another["status"], 200) << from_another;
    EXPECT_EQ(from_another["text"].get<std::string>().find("from the other computer"), std::string::npos) << from_another;

    // With no relays there is no signoff child to wait for.
    for (Running* one : {b.get(), a.get()}) {
        one->signal(SIGTERM);
        EXPECT_EQ(one->wait_exit(), 0) << one->err();
    }
}

}  // namespace
}  // namespace tarnwick::testing::viewer_away_browser_test
