// The viewer (/v/, viewer.js, who.js) in headless Chromium against the real
// program. The program keeps a copy of someone else's space with no record
// of its own (found through /held) and its own home (through /door, with
// its record at /r/). Record relays are stood in by a route that answers
// records written here: closed, stale, sealed. Each case of the table is a
// fresh page; what it drew, what it kept, how often it dialled and what it
// reported are checked against what the door answers and the system's own
// words.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>

#include "chromium.hpp"
#include "daemon/data_root.hpp"
#include "door_program.hpp"
#include "model/space_folders.hpp"
#include "owner_api.hpp"
#include "substrate/delegation.hpp"
#include "substrate/frame_record.hpp"
#include "util/encoding.hpp"
#include "vault/vault.hpp"

namespace tarnwick::testing::viewer_browser_test {
namespace {

namespace fs = std::filesystem;

const std::string k_markup = "<img src=x onerror=window.ran=1>.md";
const std::string k_hostile_html =
    "<!doctype html><p>hello</p><script>parent.ran = 7</script><img src=x onerror=\"parent.ran = 8\">";
const std::string k_hostile_svg =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" onload=\"parent.ran = 9\"><script>parent.ran = 10</script></svg>";
// A tandem frame whose server half serves its page and answers its API
// with markup; the page draws with framelib, puts a row in its own store,
// fetches the API and writes the answer into its own document, then tells
// the viewer what it saw.
const std::string k_frame_page =
    "<!doctype html><html><head><title>Desk</title></head><body><div id=app></div><div id=answer></div><script>\n"
    "(async () => {\n"
    "  const { html, render, frame } = window.framelib;\n"
    "  render(html`<h1 id=drawn>Desk, seated</h1>`, document.getElementById('app'));\n"
    "  const out = { drawn: document.getElementById('drawn')?.textContent ?? null, origin: self.origin };\n"
    "  try {\n"
    "    await frame.kv.put('seen/by', { from: '<b>viewer</b>' });\n"
    "    out.got = await frame.kv.get('seen/by');\n"
    "    const answer = await frame.fetch('/api/hello');\n"
    "    const text = await answer.text();\n"
    "    out.fetched = [answer.status, text];\n"
    "    document.getElementById('answer').innerHTML = text;\n"
    "  } catch (e) { out.error = String(e && e.message ? e.message : e); }\n"
    "  setTimeout(() => parent.postMessage({ seatReport: out }, '*'), 0);\n"
    "})();\n"
    "</script></body></html>";
const std::string k_frame_half =
    "const page = " + json(k_frame_page).dump() + ";\n"
    "export default {\n"
    "  async fetch(request) {\n"
    "    const url = new URL(request.url);\n"
    "    if (url.pathname.endsWith('/api/hello'))\n"
    "      return new Response(`<img src=x onerror=\"try { parent.ran = 11 } catch { parent.postMessage({ seatReport: { markup: self.origin } }, '*') }\"><b>half</b>`,\n"
    "                          { headers: { 'content-type': 'text/html' } });\n"
    "    return new Response(page, { headers: { 'content-type': 'text/html; charset=utf-8' } });\n"
    "  },\n"
    "};\n";

// A tandem frame seated at its seat's own origin (its half serves its
// pages to members only, as the space is open to anyone): the page imports the
// framelib module from its origin's chassis path (sandboxed, the viewer
// put it in ahead), puts a row in its own store through the viewer,
// fetches its server half through the viewer and, with an origin of its
// own, at that origin (the worker adds the session, and the frame is for
// members only), and tells the viewer what it saw, once per load.
const std::string k_seat_page =
    "<!doctype html><html><head><title>Post</title></head><body><div id=app></div><script type=module>\n"
    "const { html, render, frame } = window.framelib ?? await import('./lib/js/framelib.js');\n"
    "render(html`<h1 id=drawn>Post, at its seat</h1>`, document.getElementById('app'));\n"
    "const out = { drawn: document.getElementById('drawn')?.textContent ?? null, origin: self.origin,\n"
    "              path: location.pathname,\n"
    "              controlled: self.origin === 'null' ? null : navigator.serviceWorker.controller !== null };\n"
    "try {\n"
    "  const key = self.origin === 'null' ? 'seen/sandboxed' : 'seen/at';\n"
    "  await frame.kv.put(key, { path: location.pathname });\n"
    "  out.got = await frame.kv.get(key);\n"
    "  const answer = await frame.fetch('/api/hello');\n"
    "  out.fetched = [answer.status, await answer.text()];\n"
    "  if (self.origin !== 'null') {\n"
    "    const own = await fetch('/api/hello');\n"
    "    out.own = [own.status, await own.text()];\n"
    "  }\n"
    "} catch (e) { out.error = String(e && e.message ? e.message : e); }\n"
    "parent.postMessage({ seatReport: out }, '*');\n"
    "</script></body></html>";
const std::string k_seat_half =
    "const page = " + json(k_seat_page).dump() + ";\n"
    "export default {\n"
    "  async fetch(request) {\n"
    "    const url = new URL(request.url);\n"
    "    if (url.pathname.endsWith('/api/hello'))\n"
    "      return new Response('post, from its half', { headers: { 'content-type': 'text/plain' } });\n"
    "    const peer = JSON.parse(request.headers.get('x-tarnwick-peer') || '{}');\n"
    "    if (peer.is_anon !== false) return new Response('members only here', { status: 403 });\n"
    "    return new Response(page, { headers: { 'content-type': 'text/html; charset=utf-8' } });\n"
    "  },\n"
    "};\n";

// One transparent pixel.
const char* const k_png_hex =
    "89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c4890000000d49444154789c6360000002000001"
    "e221bc330000000049454e44ae426082";

std::uint64_t now_s() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

class ViewerPage : public DoorProgram {
protected:
    void SetUp() override {
        if (const auto missing = browser_missing()) GTEST_SKIP() << *missing;
        if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
        // A frame's server half runs only where an editor or above keeps the copy.
        keeper_role = roles::Role::collaborator;
        DoorProgram::SetUp();
        auto first = start();
        stop(*first);
        plant();
        spill(space_folder() / "notes" / k_markup, "markup in a name");
        spill(space_folder() / "notes" / "page.html", k_hostile_html);
        spill(space_folder() / "notes" / "pic.svg", k_hostile_svg);
        const auto png = hex_decode(k_png_hex);
        ASSERT_TRUE(png);
        spill(space_folder() / "notes" / "pic.png", std::string(png->begin(), png->end()));
        spill(folder() / "frames" / "desk" / "frame.json", R"({"name":"Desk","frame_type":"tandem"})");
        spill(folder() / "frames" / "desk" / "frame.ts", k_frame_half);
        spill(folder() / "frames" / "desk" / "public" / "index.html", k_frame_page);
        spill(folder() / "frames" / "post" / "frame.json", R"({"name":"Post","frame_type":"tandem"})");
        spill(folder() / "frames" / "post" / "frame.ts", k_seat_half);
        spill(folder() / "frames" / "post" / "public" / "about.txt", "post");  // code stays out of what visitors read
        {
            auto record = space::Space::load(space_folder());
            ASSERT_TRUE(record) << record.error().message;
            space::Session desk;
            desk.id = "desk";
            desk.frame = "desk";
            // The post sits on a seat, so it is shown at the seat's origin;
            // it is not published, so only a member's session opens it.
            space::Session post;
            post.id = "post";
            post.frame = "post";
            record->sessions = {desk, post};
            record->seats = {{"post", seat_address}};
            ASSERT_TRUE(record->save(space_folder()));
        }
        auto rows = rows_of(temp());
        ASSERT_TRUE(rows);
        ASSERT_TRUE(rows->put("owner:" + owner_did, "publish/files/notes", "open"));
        ASSERT_TRUE(rows->put("owner:" + owner_did, "publish/frames/desk", "open"));
        {
            // This browser as one of the person's devices: its key, and a
            // delegation the person's own key signs (as pairing will).
            auto kept = vault::Vault::open(folder());
            ASSERT_TRUE(kept);
            const auto person = kept->first->user_key();
            ASSERT_TRUE(person);
            person_did = "did:dht:" + person->address();
            hail::Delegation d{person->address(), browser_key.address(), "mine", now_s() - 60, now_s() + 86400};
            const auto made = d.sign(*person);
            ASSERT_TRUE(made);
            delegation = made->to_json();
            // The person writes in the copy, so a frame they open may put rows.
            ASSERT_TRUE(rows->put("owner:" + owner_did, "member/" + person_did, R"({"role":"collaborator"})"));
        }
        daemon = start();
        base = web_base(*daemon);
        ASSERT_FALSE(base.empty()) << daemon->out();
        peer::run_on(client.io);
        token = owner_token(base, env());
        ASSERT_FALSE(token.empty());
        std::string listed = curl("-H 'Authorization: Bearer " + token + "' " + base + "/owner/api/spaces");
        listed.resize(listed.rfind(' '));  // the status curl writes last
        const json spaces = json::parse(listed, nullptr, false);
        for (const auto& s : spaces.is_array() ? spaces : json::array())
            if (s.value("home", false)) home = s;
        ASSERT_TRUE(home.is_object()) << spaces;
        // A file in the home, written while the program runs: the door
        // reads the folder as it is.
        for (const auto& entry : fs::directory_iterator(folder() / "spaces"))
            if (entry.path().filename() != "Garden") spill(entry.path() / "hello.txt", "hello from home");
    }
    void TearDown() override {
        if (daemon) stop(*daemon);
        DoorProgram::TearDown();
    }

    // A record of a fresh key, signed as the relays would hold it.
    struct Written {
        std::string address;
        std::string b64;
    };
    static Written written(const hail::FrameRecord& record, const hail::CapabilityKey* sealed_with = nullptr) {
        const hail::SigningKey key = hail::SigningKey::generate();
        auto packet = sealed_with ? record.sign_sealed(key, *sealed_with) : record.sign(key);
        EXPECT_TRUE(packet);
        return {key.address(), packet ? base64_encode(packet->body) : ""};
    }
    // An open record whose one executor is this computer's door, pinned.
    hail::FrameRecord at_this_door(std::uint64_t published_at) const {
        hail::FrameRecord r;
        r.seq = 1;
        r.published_at = published_at;
        r.open = true;
        hail::Executor door;
        door.direct_addrs = {"127.0.0.1:" + std::to_string(door_port())};
        door.cert_hash = base64url_encode(pins.at(temp()));
        r.executors = {door};
        return r;
    }

    std::unique_ptr<Running> daemon;
    std::string base;
    std::string token;
    json home;
    const hail::SigningKey browser_key = hail::SigningKey::generate();
    const std::string seat_address = hail::SigningKey::generate().address();
    std::string person_did;
    ordered_json delegation;

    // The browser's key as WebCrypto imports it: PKCS #8 around the seed.
    json seat() const {
        Bytes der = *hex_decode("302e020100300506032b657004220420");
        const auto secret = browser_key.secret().view();
        der.insert(der.end(), secret.begin(), secret.end());
        return json{{"pkcs8", base64_encode(der)}, {"raw", base64_encode(browser_key.public_key().bytes())},
                    {"delegation", json::parse(delegation.dump())}};
    }
};

json a_case(std::string name, std::string hash, json more = json::object()) {
    more["name"] = std::move(name);
    more["hash"] = std::move(hash);
    return more;
}

// Requests the page made beyond loading the viewer's own files.
std::vector<std::string> beyond_files(const json& requests) {
    std::vector<std::string> out;
    for (const auto& r : requests) {
        const std::string line = r.get<std::string>();
        if (line.starts_with("GET /v/")) continue;
        out.push_back(line);
    }
    return out;
}

TEST_F(ViewerPage, OpensAndRefuses) {
    const fs::path shots = fs::path(TARNWICK_BINARY_DIR) / "screenshots";
    fs::create_directories(shots);
    const std::string held = "#" + address + ":" + cap.to_fragment();
    const std::string own = home["link_fragment"].get<std::string>();
    const std::string own_address = home["address"].get<std::string>();
    ASSERT_TRUE(own.starts_with("#" + own_address)) << own;
    const std::string record_here = curl(base + "/r/" + own_address).ends_with(" 200") ? "200" : "404";

    hail::FrameRecord closed;
    closed.seq = 1;
    closed.published_at = now_s();
    closed.hours = "Back on <b>Monday</b>";
    const Written shut = written(closed);
    const Written stale = written(at_this_door(now_s() - 7201));
    const hail::CapabilityKey right = hail::CapabilityKey::generate();
    const hail::CapabilityKey wrong = hail::CapabilityKey::generate();
    const Written sealed = written(at_this_door(now_s()), &right);
    json relays = {{shut.address, shut.b64}, {stale.address, stale.b64}, {sealed.address, sealed.b64}};

    json cases = json::array();
    auto add = [&](json c) { cases.push_back(std::move(c)); };
    add(a_case("held_tree", held + "/notes", json{{"shot", "viewer-tree"}, {"search", "?report"}}));
    add(a_case("held_file", held + "/notes/a.md", json{{"shot", "viewer-file"}}));
    add(a_case("held_envelope", held + "/notes/a.md", json{{"noWebTransport", true}}));
    add(a_case("held_unpublished", held + "/private/p.txt"));
    add(a_case("held_html", held + "/notes/page.html"));
    add(a_case("held_svg", held + "/notes/pic.svg"));
    add(a_case("held_png", held + "/notes/pic.png"));
    add(a_case("wrong_link_key", "#" + address + ":" + wrong.to_fragment() + "/notes"));
    add(a_case("closed", "#" + shut.address, json{{"shot", "viewer-closed-record"}, {"search", "?report"}}));
    add(a_case("stale", "#" + stale.address));
    add(a_case("wrong_record_key", "#" + sealed.address + ":" + wrong.to_fragment()));
    add(a_case("not_an_address", "#not-an-address:" + cap.to_fragment()));
    add(a_case("bad_capability", "#" + address + ":short"));
    add(a_case("oversize", "#" + address + ":" + std::string(9000, 'a')));
    add(a_case("own_tree", own, json{{"seat", seat()}, {"reload", true}}));
    add(a_case("own_file", own + "/hello.txt", json{{"noWebTransport", true}}));
    add(a_case("held_frame", held + "/frames/desk", json{{"shot", "viewer-frame"}, {"frame", true}, {"seat", seat()}}));
    add(a_case("seated_without_worker", held + "/frames/post", json{{"frame", true}, {"seat", seat()}, {"reports", 1}}));
    add(a_case("seated_frame", held + "/frames/post",
               json{{"shot", "viewer-seated-frame"}, {"frame", true}, {"seat", seat()}, {"reports", 1}, {"lapse", true},
                    {"framedWorkers", true}}));
    const fs::path cases_file = temp() / "viewer_cases.json";
    std::ofstream(cases_file) << json{{"relays", relays}, {"cases", cases}}.dump();

    const auto browser = run_browser(source_root() / "tests/program/browser/viewer_page.cjs",
                                     {base, shots.string(), cases_file.string()});
    if (browser.skip) GTEST_SKIP() << *browser.skip;
    const json& r = browser.result;
    ASSERT_TRUE(r.is_object() && r.contains("cases")) << browser.output;
    EXPECT_EQ(r["errors"], json::array()) << browser.output;
    const json& c = r["cases"];
    std::ofstream(temp() / "viewer_result.json") << r.dump(1);
    for (const auto& one : cases) {
        const json& got = c[one["name"].get<std::string>()];
        EXPECT_FALSE(got.contains("error")) << one["name"] << ": " << got;
        EXPECT_EQ(got["ran"], nullptr) << one["name"] << ": a name ran as script";
        EXPECT_EQ(got["workers"], 0) << one["name"] << ": /v/ registers no worker";
    }

    // The copy kept here: /r/ has no record, /held gives this door; the
    // folder drawn as the door lists it, names as text.
    const json& tree = c["held_tree"];
    ASSERT_EQ(tree["ending"], "shown") << tree;
    EXPECT_EQ(beyond_files(tree["requests"]),
              (std::vector<std::string>{"GET /r/" + address, "GET /held/" + address, "POST /report"}))
        << tree["requests"];
    EXPECT_EQ(tree["dials"], json::array({"https://127.0.0.1:" + std::to_string(door_port()) + "/" + address}));
    EXPECT_EQ(tree["title"], "Garden");
    const json listed = ask_json("TREE notes");
    std::vector<std::string> names;
    for (const auto& e : listed) names.push_back(e["name"].get<std::string>());
    EXPECT_EQ(tree["tree"].get<std::vector<std::string>>(), names);
    EXPECT_NE(std::ranges::find(names, k_markup), names.end()) << listed;
    EXPECT_EQ(tree["elements_in_tree"], 0) << "markup in a name became elements";
    EXPECT_EQ(tree["kept"], json::object()) << "nobody keeps no line";
    EXPECT_EQ(tree["who"], "You are not signed in here: you see what the link shows anyone.");
    // ?report posts what happened, and never the fragment or its key.
    ASSERT_FALSE(tree["reports"].empty());
    for (const auto& sent : tree["reports"]) {
        const std::string body = sent.get<std::string>();
        EXPECT_EQ(body.find(cap.to_fragment()), std::string::npos) << body;
        EXPECT_EQ(body.find(address), std::string::npos) << body;
    }

    EXPECT_EQ(c["held_file"]["ending"], "shown") << c["held_file"];
    EXPECT_EQ(c["held_file"]["text"], "published");
    // Without WebTransport: the sealed envelope at this daemon's /t/.
    const json& env = c["held_envelope"];
    EXPECT_EQ(env["ending"], "shown") << env;
    EXPECT_EQ(env["text"], "published");
    EXPECT_EQ(env["dials"], json::array());
    const auto env_requests = beyond_files(env["requests"]);
    EXPECT_NE(std::ranges::find(env_requests, "POST /t/" + address), env_requests.end()) << env["requests"];

    // What a door serves never runs in this origin: HTML and SVG in a
    // frame sandboxed without scripts, a picture through <img>.
    for (const char* name : {"held_html", "held_svg"}) {
        const json& got = c[name];
        EXPECT_EQ(got["ending"], "shown") << name << ": " << got;
        EXPECT_EQ(got["sandboxed"], json::array({""})) << name;
        EXPECT_GT(got["framed"][0].get<int>(), 0) << name;
        EXPECT_EQ(got["foreign"], 0) << name;
    }
    EXPECT_EQ(c["held_png"]["ending"], "shown") << c["held_png"];
    EXPECT_EQ(c["held_png"]["picture"], "blob:");
    EXPECT_EQ(c["held_png"]["sandboxed"], json::array());

    // A frame seated sandboxed with scripts alone: it drew with framelib,
    // its put is in its own store, its fetch reached its server half, and
    // the markup it was answered ran in the frame's opaque origin only.
    const json& seated = c["held_frame"];
    ASSERT_EQ(seated["ending"], "shown") << seated;
    EXPECT_EQ(seated["sandboxed"], json::array({"allow-scripts"})) << seated;
    EXPECT_EQ(seated["waited"], "heard") << seated;
    ASSERT_TRUE(seated["seat"].is_array()) << seated;
    json report = json::object();
    for (const auto& part : seated["seat"]) report.update(part);
    EXPECT_EQ(report["drawn"], "Desk, seated") << report;
    EXPECT_EQ(report["origin"], "null") << report;
    EXPECT_FALSE(report.contains("error")) << report;
    EXPECT_EQ(report["got"], json({{"from", "<b>viewer</b>"}})) << report;
    EXPECT_EQ(ask_json("KV.GET d/seen/by f:desk")["value"], R"({"from":"<b>viewer</b>"})");
    ASSERT_TRUE(report["fetched"].is_array()) << report;
    EXPECT_EQ(report["fetched"][0], 200);
    EXPECT_NE(report["fetched"][1].get<std::string>().find("<b>half</b>"), std::string::npos) << report;
    EXPECT_EQ(report["markup"], "null") << "the answer's markup ran, and only in the frame: " << report;

    // A frame whose session has a seat: shown at the seat's own origin,
    // where the worker boot.html registered carries the viewer's session
    // (the frame is for members only), the framelib module comes from the
    // origin's chassis path, its put lands in its own store and its fetch
    // reaches its server half. A session the door no longer knows sends
    // the frame to boot.html?back=; the viewer signs in again, hands the
    // new session, and the frame returns to the path.
    // The seat the daemon seats it at: the one planted has no key here, so
    // the space's sessions are seated afresh as they are brought in line.
    const auto kept = space::Space::load(space_folder());
    ASSERT_TRUE(kept) << kept.error().message;
    const auto seat_now = kept->seat("post");
    ASSERT_TRUE(seat_now);
    const std::string seat_origin = "http://v" + *seat_now + ".localhost:" + base.substr(base.rfind(':') + 1);
    const json& post = c["seated_frame"];
    ASSERT_EQ(post["ending"], "shown") << post;
    EXPECT_EQ(post["waited"], "heard") << post;
    EXPECT_EQ(post["sandboxed"], json::array({nullptr})) << "a seated frame has an origin of its own";
    ASSERT_TRUE(post["seat"].is_array() && post["seat"].size() == 2) << post;
    for (const auto& [i, path] : {std::pair<std::size_t, std::string>{0, "/"}, {1, "/again"}}) {
        const json& seen = post["seat"][i];
        EXPECT_EQ(seen["origin"], seat_origin) << seen;
        EXPECT_EQ(seen["path"], path) << seen;
        EXPECT_EQ(seen["controlled"], true) << seen;
        EXPECT_EQ(seen["drawn"], "Post, at its seat") << seen;
        EXPECT_FALSE(seen.contains("error")) << seen;
        EXPECT_EQ(seen["got"], json({{"path", path}})) << seen;
        EXPECT_EQ(seen["fetched"], json::array({200, "post, from its half"})) << seen;
        EXPECT_EQ(seen["own"], json::array({200, "post, from its half"})) << seen;
    }
    EXPECT_EQ(ask_json("KV.GET d/seen/at f:post")["value"], R"({"path":"/again"})");
    EXPECT_EQ(ask("KV.GET d/seen/at f:desk").first, 404) << "the seated frame's row went to another frame's store";
    ASSERT_TRUE(post["navigations"].is_array()) << post;
    const auto went = post["navigations"].get<std::vector<std::string>>();
    ASSERT_FALSE(went.empty()) << post;
    EXPECT_EQ(went.front(), seat_origin + "/.tarnwick/boot.html") << post["navigations"];
    EXPECT_NE(std::ranges::find(went, seat_origin + "/.tarnwick/boot.html?back=%2Fagain"), went.end())
        << post["navigations"];
    EXPECT_EQ(went.back(), seat_origin + "/again") << post["navigations"];
    ASSERT_TRUE(post["token_before"].is_string()) << post;
    ASSERT_TRUE(post["token"].is_string()) << post;
    EXPECT_NE(post["token"], post["token_before"]) << "the lapsed session was not renewed";
    EXPECT_EQ(post["kept"].size(), 1u) << post["kept"];

    // Where the browser lets no framed origin register a worker, the seat's
    // boot.html says so, and the frame is seated sandboxed instead, its
    // page fetched with the viewer's session.
    const json& unseated = c["seated_without_worker"];
    ASSERT_EQ(unseated["ending"], "shown") << unseated;
    EXPECT_EQ(unseated["waited"], "heard") << unseated;
    EXPECT_EQ(unseated["sandboxed"], json::array({"allow-scripts"})) << unseated;
    ASSERT_EQ(unseated["seat"].size(), 1u) << unseated;
    EXPECT_EQ(unseated["seat"][0]["drawn"], "Post, at its seat") << unseated;
    EXPECT_EQ(unseated["seat"][0]["origin"], "null") << unseated;
    EXPECT_EQ(unseated["seat"][0]["got"], json({{"path", "/v/seat.html"}})) << unseated;
    EXPECT_EQ(unseated["seat"][0]["fetched"], json::array({200, "post, from its half"})) << unseated;

    // Refusals: the door's own words, nothing kept.
    const auto [unpublished_status, unpublished_words] = ask("GET /files/private/p.txt");
    EXPECT_NE(unpublished_status, 200);
    EXPECT_EQ(c["held_unpublished"]["sign"], "failed") << c["held_unpublished"];
    EXPECT_EQ(c["held_unpublished"]["said"], unpublished_words);
    EXPECT_EQ(c["wrong_link_key"]["sign"], "failed") << c["wrong_link_key"];
    EXPECT_EQ(c["wrong_link_key"]["tree"], json::array());
    EXPECT_EQ(c["wrong_link_key"]["kept"], json::object());

    // Closed and stale records: the closed sign, and no connection tried.
    for (const char* name : {"closed", "stale"}) {
        const json& got = c[name];
        EXPECT_EQ(got["ending"], "closed") << name << ": " << got;
        EXPECT_EQ(got["sign"], "closed") << name;
        EXPECT_EQ(got["dials"], json::array()) << name;
        for (const auto& req : beyond_files(got["requests"])) {
            EXPECT_FALSE(req.starts_with("POST /t/")) << name << ": " << req;
            EXPECT_NE(req, "GET /door") << name;
        }
    }
    EXPECT_EQ(c["closed"]["said"], "Back on <b>Monday</b>");
    EXPECT_EQ(c["stale"]["said"], "Closed right now. Try again later.");

    // Fragments and keys that do not open: the substrate's words; the
    // oversize one read no further than its length, so nothing was asked.
    const std::vector<std::pair<std::string, std::string>> refusals = {
        {"wrong_record_key", "decryption failed (wrong key or tampered payload)"},
        {"not_an_address", "address is not a valid z-base-32 Ed25519 public key"},
        {"bad_capability", "fragment is not valid base64url or not 32 bytes"},
        {"oversize", "a link is at most 8192 bytes"},
    };
    for (const auto& [name, words] : refusals) {
        const json& got = c[name];
        EXPECT_EQ(got["sign"], "failed") << name << ": " << got;
        EXPECT_EQ(got["said"], words) << name;
        EXPECT_EQ(got["dials"], json::array()) << name;
        EXPECT_EQ(got["kept"], json::object()) << name;
        if (name != "wrong_record_key") {
            EXPECT_EQ(beyond_files(got["requests"]), std::vector<std::string>{}) << name;
        }
    }

    // The home through /door, signed in as its person with the delegation
    // the claim handed this browser; a reload takes the kept line.
    const json& mine = c["own_tree"];
    ASSERT_EQ(mine["did"], "did:dht:" + browser_key.address()) << mine;
    ASSERT_EQ(mine["ending"], "shown") << mine;
    EXPECT_NE(std::ranges::find(mine["tree"], "hello.txt"), mine["tree"].end()) << mine["tree"];
    const auto own_requests = beyond_files(mine["requests"]);
    EXPECT_EQ(own_requests.at(0), "GET /r/" + own_address) << mine["requests"];
    if (record_here == "200") {
        EXPECT_NE(std::ranges::find(own_requests, "GET /door"), own_requests.end()) << mine["requests"];
    }
    ASSERT_EQ(mine["dials"].size(), 1u) << mine;
    EXPECT_TRUE(mine["dials"][0].get<std::string>().starts_with("https://127.0.0.1:")) << mine["dials"];
    ASSERT_TRUE(mine["token"].is_string()) << mine;
    EXPECT_EQ(mine["kept"].size(), 1u) << mine["kept"];
    EXPECT_EQ(mine["kept"].begin().value(), mine["token"]);
    EXPECT_EQ(mine["who"], "Signed in as " + person_did + ".");
    const json& again = mine["again"];
    EXPECT_EQ(again["ending"], "shown") << again;
    EXPECT_EQ(again["token"], mine["token"]) << "a reload signed in again";
    EXPECT_EQ(again["tree"], mine["tree"]);

    const json& own_file = c["own_file"];
    EXPECT_EQ(own_file["ending"], "shown") << own_file;
    EXPECT_EQ(own_file["text"], "hello from home");
    EXPECT_EQ(own_file["dials"], json::array());
}

// The relays the page asks after /r/ are the daemon's built-in list, which
// hail.js must hold word for word.
TEST(ViewerRelays, TheBrowserAsksTheDaemonsBuiltInRelays) {
    const std::string source = slurp(source_root() / "assets/web/hail.js");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(source, m, std::regex(R"(RECORD_RELAYS = \[([^\]]*)\])")));
    std::vector<std::string> listed;
    const std::string inside = m[1].str();
    const std::regex quoted("'([^']*)'");
    for (auto it = std::sregex_iterator(inside.begin(), inside.end(), quoted); it != std::sregex_iterator(); ++it)
        listed.push_back((*it)[1].str());
    EXPECT_EQ(listed, daemon::k_builtin_relays);
}

}  // namespace
}  // namespace tarnwick::testing::viewer_browser_test
