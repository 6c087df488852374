// The frame runtime: the framelib module's text at a frame origin, and in
// Chromium a seated tandem page using it against a harness that answers
// its messages as the viewer will, a sandboxed page given its chassis by
// chassis.js (held against the daemon's answers), marks and faces.

#include <set>

#include "frame_origins_fixture.hpp"

namespace tarnwick::web::origins::framelib_test {
namespace {

// The framelib module: avatar.js, tile.js and the runtime as /v/ serves
// them, each on its own lines, then the 30 export lines, under the page's
// policy.
TEST_F(FrameOrigins, TheFramelibModulesText) {
    // Sources are read from the tree when the test runs, so an edit to avatar.js or tile.js moves
    // the expected text along with the served one. The runtime comes from the build tree instead,
    // because framelib.js is generated there.
    const auto source = [](const char* name) { return testing::slurp(testing::source_root() / "assets/web" / name); };
    const std::string avatar = source("avatar.js");
    const std::string tile = source("tile.js");
    const std::string runtime = testing::slurp(fs::path(TARNWICK_BINARY_DIR) / "generated/assets/framelib.js");
    // An empty source would let the prefix check below pass while proving less than it says, so
    // the test stops here first.
    ASSERT_FALSE(avatar.empty());
    ASSERT_FALSE(runtime.empty());
    const std::string text = testing::curl("-H 'Host: " + origin() + "' " + at() + "/lib/js/framelib.js");
    ASSERT_TRUE(text.ends_with(" 200")) << text.substr(0, 200);
    // The fetched text ends with a space and the three status digits. Cutting those 4 characters
    // leaves the body alone, which the size sum further down needs exact.
    const std::string module = text.substr(0, text.size() - 4);
    EXPECT_TRUE(module.starts_with(avatar + "\n" + tile + "\n" + runtime)) << "the three sources, in order";
    const std::vector<std::string> names = {
        "h", "Component", "Fragment", "render", "hydrate", "cloneElement", "createContext", "createElement",
        "createRef", "toChildArray", "isValidElement", "useState", "useEffect", "useLayoutEffect", "useReducer",
        "useRef", "useMemo", "useCallback", "useContext", "useDebugValue", "useErrorBoundary", "useId",
        "useImperativeHandle", "html", "frame", "useFramePush", "Editable", "Overlay", "Modal", "applyChannel"};
    // The expected tail is rebuilt from the list, giving lines such as "export const h = __f.h;".
    // Order counts as well as content: two names swapped in the module would fail the ends_with
    // check.
    std::string tail = "const __f = window.framelib;\n";
    for (const auto& name : names) tail += "export const " + name + " = __f." + name + ";\n";
    // A failure prints at most the last 400 bytes; the min keeps the offset from wrapping below
    // zero when the module is shorter than that.
    EXPECT_TRUE(module.ends_with(tail)) << module.substr(module.size() - std::min<std::size_t>(module.size(), 400));
    ASSERT_TRUE(runtime.ends_with('\n')) << "the bundle ends its last line";
    // The 2 stands for the newlines that join avatar.js to tile.js and tile.js to the runtime.
    // With the head and the tail already matched, an equal total leaves no room for a stray byte
    // between them and no overlap.
    EXPECT_EQ(module.size(), avatar.size() + tile.size() + runtime.size() + 2 + tail.size()) << "nothing else in it";
    const std::string headers = head_of(at() + "/lib/js/framelib.js");
    EXPECT_TRUE(has(headers, "content-type: text/javascript; charset=utf-8")) << headers;
    EXPECT_TRUE(has(headers, "cache-control: no-cache")) << headers;
    // The value is matched as a pattern, hence the escaped parentheses. All four lists are empty
    // at this origin, while the seat in the next test declares the camera and gets camera=* in the
    // same header.
    EXPECT_TRUE(has(headers, "permissions-policy: camera=\\(\\), microphone=\\(\\), display-capture=\\(\\), "
                             "fullscreen=\\(\\)"))
        << headers;
    EXPECT_TRUE(has(headers, "content-security-policy: default-src 'self';.*")) << headers;
}

// A tandem session's page at its seat's origin, served by its server
// half: it imports ./lib/js/framelib.js, draws with html, and its frame
// calls reach the harness parent (the viewer's stand-in) as messages whose
// answers come back; a forged answer from another window is ignored.
// Sandboxed, a page gets chassis.js's answers, which equal the daemon's at
// the seat for a table of paths. Marks and faces are the same in both
// realms for a table of ids, and a name's markup stays text.
TEST_F(FrameOrigins, FramelibInChromium) {
    if (const auto missing = testing::browser_missing()) GTEST_SKIP() << *missing;
    const fs::path code = temp() / "seated";
    // Both grants are checked at the end of the test in the headers of the seat's framelib.js: the
    // camera in permissions-policy, the media host in the media-src of the content policy.
    testing::spill(code / "frame.json", R"({"name":"seated","frame_type":"tandem",)"
                                        R"("permissions_frontend":["camera"],"permissions_media":["https://media.example"]})");
    // The page gathers what it sees in window.results and sets done last. A throw inside its try
    // block is kept as failed with its stack, so a broken step can be told from a wrong value. Its
    // until helper looks once an animation frame and has no time limit of its own, so a condition
    // that never holds leaves done unset.
    const std::string page = R"PAGE(<!doctype html><meta charset="utf-8"><title>seated</title>
<link rel="stylesheet" href="/dyn/frame-prefs.css">
<div id="app"></div><div id="parts" style="padding:0 12px 8px"></div><div id="tiles" style="display:flex;gap:12px;padding:0 12px;align-items:flex-start"></div>
<script type="module">
import { html, render, frame, useState, useEffect, useFramePush, applyChannel, Editable, Modal, tileElement, faceUrl, faceFor } from './lib/js/framelib.js';
import { markOf } from './v/mark.js';
const out = {};
window.results = out;
window.marksHere = (ids) => ids.map((id) => ({ mark: markOf(id), face: faceFor(id, '') }));
const until = (test) => new Promise((resolve) => {
  const look = () => (test() ? resolve() : requestAnimationFrame(look));
  look();
});
try {
  await frame.ready;
  out.id = frame.id;
  out.me = { ...frame.me };
  await frame.kv.put('greeting', { hello: 'world' });
  out.got = await frame.kv.get('greeting');
  const answer = await frame.fetch('/api', { method: 'post', body: '{"n":21}' });
  out.fetched = { ok: answer.ok, status: answer.status, json: await answer.json() };
  try { await frame.owner('SPACES'); out.owner = 'allowed'; } catch (e) { out.owner = e.message; }
  const notes = frame.table('notes');
  const seen = [];
  const stop = notes.watch((rows) => seen.push(rows.length));
  await notes.upsert({ id: 'a', text: 'one' });
  await notes.upsert({ id: 'b', text: 'two' });
  out.all = await notes.all();
  await until(() => seen.length >= 2);
  stop();
  out.watched = seen;
  out.applied = applyChannel(applyChannel(out.all, { put: { id: 'a', text: 'uno' } }), { del: 'b' });
  function App() {
    const [pushes, setPushes] = useState([]);
    useFramePush((data) => setPushes((p) => [...p, data.changed]));
    // Effects run in order: once this one has, the push listener stands.
    useEffect(() => { window.listening = true; }, []);
    return html`<main style="padding:4px 12px"><h1 id="who" style="font-size:18px">${frame.me.name}</h1>
      <p id="pushes">${pushes.join(',')}</p></main>`;
  }
  render(html`<${App} />`, document.getElementById('app'));
  await until(() => window.listening);
  await frame.call('push-me');
  await until(() => document.getElementById('pushes').textContent === 'notes');
  out.who = document.getElementById('who').textContent;
  // The components: a modal that Escape closes, then text edited in place.
  let saved = [];
  let closed = 0;
  function Parts() {
    const [open, setOpen] = useState(true);
    return html`<div><${Modal} open=${open} title="Asked" onClose=${() => { closed++; setOpen(false); }}><p>inside</p><//>
      <${Editable} value="first" label="title" onSave=${(v) => saved.push(v)} /></div>`;
  }
  const parts = document.getElementById('parts');
  render(html`<${Parts} />`, parts);
  out.modal = parts.querySelector('[role=dialog] h2').textContent;
  // Preact runs effects after the next frame: its listener stands then.
  await new Promise((r) => requestAnimationFrame(() => setTimeout(r)));
  window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
  await until(() => !parts.querySelector('[role=dialog]'));
  const edit = async (text, key) => {
    parts.querySelector('.tarnwick-editable').click();
    await until(() => parts.querySelector('input.tarnwick-editable-field'));
    const input = parts.querySelector('input.tarnwick-editable-field');
    input.value = text;
    input.dispatchEvent(new Event('input', { bubbles: true }));
    await new Promise((r) => setTimeout(r));
    input.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true }));
    await until(() => !parts.querySelector('input.tarnwick-editable-field'));
  };
  await edit('second', 'Enter');
  await edit('third', 'Escape');
  await edit('first', 'Enter');
  out.parts = { closed, saved, shown: parts.querySelector('.tarnwick-editable').textContent };
  out.appImages = document.querySelectorAll('#app img').length;
  const tiles = document.getElementById('tiles');
  tiles.append(tileElement(document, { kind: 'space', name: frame.space.name, about: 'A space, its face drawn from its address',
                                       picture: faceUrl(frame.space.address, 'Hedge Row'), mark: markOf(frame.me.did).text }));
  tiles.append(tileElement(document, { kind: 'frame', name: 'Poll', about: 'Ask a question. Everyone with the link votes.',
                                       icon: 'chart-bar', color: '#b45309' }));
  const face = new Image();
  face.src = faceUrl(frame.me.did, 'Ann Lee', 96);
  tiles.append(face);
  await until(() => [...document.images].every((i) => i.complete));
  out.tileName = tiles.querySelector('.tarnwick-tile-name').textContent;
  out.markup = document.querySelectorAll('b, [onerror]').length;
  out.ran = window.__ran === 1;
  // A second copy of the runtime changes nothing.
  const again = await (await fetch('./lib/js/framelib.js')).text();
  const second = await import(URL.createObjectURL(new Blob([again], { type: 'text/javascript' })));
  out.loadedOnce = second.frame === frame && window.framelib.frame === frame && window.tarnwick === frame;
  out.done = true;
} catch (e) {
  out.failed = String(e.stack || e);
}
</script>)PAGE";
    // The page is dumped as a JSON string, which is also a valid JavaScript string literal. It
    // holds backticks and ${...} of its own, so pasting it into a template literal would end the
    // string early or evaluate its parts.
    testing::spill(code / "frame.ts", "const PAGE = " + json(page).dump() + R"(;
export default {
  async fetch(request) {
    return new Response(PAGE, { headers: { "content-type": "text/html; charset=utf-8" } });
  },
};
)");
    // A person's own sheet: both sides must serve it in place of the program's.
    testing::spill(d->dir() / "prefs" / "frame-prefs.css", ":root { --accent: #7c3aed; }\n");
    // The seat becomes one host label with "v" before it, as the origin check below spells out: 1
    // + 52 characters, within the 63 that DNS allows a label.
    const std::string seat = "t1uwisza345h769ybndrfg8ejkmcpqxot1uybndrfg8ejkmcpqxo";
    // A fatal assertion inside a helper returns only from the helper. This wrapper ends the test
    // too, so the browser is never started against a seat that failed to come up.
    ASSERT_NO_FATAL_FAILURE(seat_tandem(code, "t1", seat));
    const fs::path shots = fs::path(TARNWICK_BINARY_DIR) / "screenshots";
    fs::create_directories(shots);

    const auto run = testing::run_browser(testing::source_root() / "tests/web/browser/framelib_page.cjs",
                                          {std::to_string(port), seat, shots.string()});
    // The run itself can also find a reason to skip, beyond what browser_missing saw at the start,
    // so both are asked.
    if (run.skip) GTEST_SKIP() << *run.skip;
    const json& r = run.result;
    // The type is settled before any key is read; when it is wrong, the failure shows the raw
    // output of the run.
    ASSERT_TRUE(r.is_object()) << run.output;
    ASSERT_FALSE(r.contains("failed")) << run.output;
    const json& seated = r["seated"];
    ASSERT_FALSE(seated.contains("failed")) << seated.dump();
    // This text is expected back as both the member's and the space's name. Parsed as markup it
    // would leave a b element, an image and, once the image failed to load, window.__ran set to 1.
    // The checks below look for each of those traces.
    const std::string hostile = "<b>Ann</b> <img src=x onerror=\"window.__ran=1\">";
    EXPECT_EQ(seated["id"], "t1");
    EXPECT_EQ(seated["me"]["role"], "collaborator");
    EXPECT_EQ(seated["got"], json({{"hello", "world"}})) << "the harness's answer, not the forged one";
    // The page asked with a lower-case "post" and the answer names "POST". The body is a string
    // holding JSON, so it must come back as text and not as an object.
    EXPECT_EQ(seated["fetched"], json({{"ok", true}, {"status", 200},
                                       {"json", {{"path", "/api"}, {"method", "POST"}, {"body", "{\"n\":21}"}}}}));
    EXPECT_EQ(seated["owner"], "this frame does not hold the owner tier") << "a refusal's sentence reaches the page";
    EXPECT_EQ(seated["all"].size(), 2u);
    // The page notes the row count at each news: 1 after the first upsert, 2 after the second. A
    // call for the still empty table would put a 0 in front and fail this.
    EXPECT_EQ(seated["watched"], json::array({1, 2})) << "each upsert's news reached the watch";
    // The put for "a" replaces its row and the del drops "b", so two rows become one. The page
    // works this out from rows it already holds, and no message for it stands in the log below.
    EXPECT_EQ(seated["applied"], json::array({{{"id", "a"}, {"text", "uno"}}}));
    EXPECT_EQ(seated["who"], hostile) << "a name is drawn as text";
    EXPECT_EQ(seated["appImages"], 0);
    EXPECT_EQ(seated["modal"], "Asked");
    // Three edits lead to one save. "second" with Enter is saved, "third" is dropped by Escape,
    // and "first" equals the value prop, which the page's onSave never changes, so it is not
    // saved. For the same reason the text shown at the end is still "first".
    EXPECT_EQ(seated["parts"], json({{"closed", 1}, {"saved", {"second"}}, {"shown", "first"}}))
        << "Escape closes the modal once and puts an edit back; an unchanged value is not saved";
    EXPECT_EQ(seated["tileName"], hostile);
    EXPECT_EQ(seated["markup"], 0) << "no element made of a name";
    EXPECT_EQ(seated["ran"], false);
    // The second copy is imported from a blob address, so the browser treats it as a new module
    // and runs it again. It must still hand out the same frame object, or one page would have two.
    EXPECT_EQ(seated["loadedOnce"], true);
    std::vector<std::string> ops;
    for (const auto& m : r["log"]) {
        ops.push_back(m["op"]);
        EXPECT_EQ(m["origin"], "http://v" + seat + ".localhost:" + std::to_string(port)) << "from the seat's origin";
    }
    // The whole list is compared, so an extra message fails as surely as a lost one. The refused
    // "owner" call is in it, which shows that the request did reach the parent, and "unwatch" is
    // what stop() sent.
    EXPECT_EQ(ops, (std::vector<std::string>{"hello", "kv.put", "kv.get", "fetch", "owner", "table.watch",
                                             "table.upsert", "table.upsert", "table.all", "unwatch", "push-me"}));

    const json& boxed = r["sandboxed"];
    EXPECT_EQ(boxed["said"], "in the box") << boxed.dump();
    EXPECT_EQ(boxed["sameFrame"], true);
    EXPECT_EQ(boxed["origin"], "null") << "the sandbox has no origin of its own";
    // A lower bound and not an exact count, since the module also exports names from avatar.js and
    // tile.js, such as tileElement and faceUrl, on top of the 30 in its tail.
    EXPECT_GE(boxed["exports"].get<int>(), 30);

    // The same marks and faces in the seat's realm and the web client's.
    ASSERT_EQ(r["seatMarks"].size(), r["viewerMarks"].size());
    // Sets count distinct values. Emoji may repeat between ids, so only a spread of 4 is asked,
    // but faces must not: as many distinct faces as there are ids.
    std::set<std::string> emoji;
    std::set<std::string> faces;
    for (std::size_t i = 0; i < r["seatMarks"].size(); ++i) {
        EXPECT_EQ(r["seatMarks"][i], r["viewerMarks"][i]) << i;
        emoji.insert(r["viewerMarks"][i]["mark"]["emoji"].get<std::string>());
        faces.insert(r["viewerMarks"][i]["face"].get<std::string>());
    }
    // Marks are compared across devices and builds: these must never move.
    EXPECT_EQ(r["viewerMarks"][0]["mark"]["text"], "\U0001F438 ot1u");
    EXPECT_EQ(r["viewerMarks"][3]["mark"]["text"], "\U0001F428 2doK");
    EXPECT_EQ(r["viewerMarks"][5]["mark"]["text"], "\u26A1 a");
    EXPECT_GE(emoji.size(), 4u) << "ids spread over the table";
    EXPECT_EQ(faces.size(), r["viewerMarks"].size()) << "every id its own face";
    const std::string face = r["hostileFace"];
    EXPECT_EQ(face.find("<b>"), std::string::npos) << face;
    EXPECT_EQ(face.find("<img"), std::string::npos) << face;

    // Sandboxed chassis against the daemon's answers at the seat.
    struct Want {
        std::string path;
        int status;
        // Whether the answer carries a permissions-policy header at all; its value is checked only
        // for framelib.js.
        bool policy;
    };
    // Rows stand in the order in which the browser script reports its paths. The two paths with
    // ".." would lead to files that are served with 200 by their plain names, so a 404 shows the
    // dots are not resolved. The header on such a 404 follows the prefix as written: present under
    // /v/fonts/, absent under /v/prefs/.
    const std::vector<Want> wants = {
        {"/lib/js/framelib.js", 200, true},   {"/v/tile.js", 200, true},      {"/v/avatar.js", 200, true},
        {"/v/mark.js", 200, true},            {"/v/live.js", 501, true},      {"/dyn/frame-prefs.css", 200, true},
        {"/v/prefs/os-prefs.css", 200, true}, {"/v/prefs/frame-prefs.css", 200, true},
        {"/v/prefs/nope.css", 404, false},    {"/v/prefs/os-prefs.css?x", 404, false},
        {"/v/fonts/InterVariable.woff2", 200, true}, {"/v/fonts/nope.woff2", 404, true},
        {"/v/h/unzip.js", 501, true},
        {"/v/fonts/../prefs/os-prefs.css", 404, true},
        {"/v/prefs/../fonts/InterVariable.woff2", 404, false},
    };
    ASSERT_EQ(r["paths"].size(), wants.size()) << run.output;
    for (std::size_t i = 0; i < wants.size(); ++i) {
        const json& row = r["paths"][i];
        const Want& want = wants[i];
        // Guards the pairing by index: if the script's table and this one drift apart, the path
        // fails by name before the statuses confuse anyone.
        EXPECT_EQ(row["path"], want.path);
        EXPECT_EQ(row["daemon"]["status"], want.status) << want.path;
        // The two answers are compared whole, so anything recorded for one side and not the other
        // fails, not just a differing status.
        EXPECT_EQ(row["chassis"], row["daemon"]) << want.path;
        EXPECT_EQ(row["daemon"]["headers"].contains("permissions-policy"), want.policy) << want.path;
    }
    EXPECT_EQ(r["door"], json::array({nullptr, nullptr, nullptr, nullptr, nullptr})) << "a query or another name is the door's";
    const json& framelib = r["paths"][0]["daemon"]["headers"];
    // Only the declared camera is opened; the other three features keep their empty lists.
    EXPECT_EQ(framelib["permissions-policy"], "camera=*, microphone=(), display-capture=(), fullscreen=()");
    EXPECT_NE(framelib["content-security-policy"].get<std::string>().find(
                  "media-src 'self' data: blob: https://media.example;"),
              std::string::npos);
    EXPECT_TRUE(fs::exists(shots / "frame_tile_and_face.png"));
}

}  // namespace
}  // namespace tarnwick::web::origins::framelib_test
