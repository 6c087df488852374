// The session routes of a space in process, over a daemon with a frame
// library: the body forms of adding (the frame's two names, blanks, the
// runtime words, a folder), keeping a copy or falling back to an ordinary
// session, pointing the newest session at a file, renaming with its cut
// and its refusal in a copy, the logs of a session that is not there; the
// actions' path word, who may host, the device a body names, pins and the
// refusals of offering and listing hosts, with nothing written on a
// refusal.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/devices/identity.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/rows/row_writes.hpp"
#include "daemon/session_edits_fixture.hpp"
#include "frames/fingerprint.hpp"
#include "model/keeper.hpp"
#include "rows/multihost.hpp"
#include "web/session_bodies.hpp"
#include "web/site.hpp"
#include "web_fixture.hpp"

namespace tarnwick::web::owner_sessions_test {
namespace {

using daemon::testing_sessions::SessionEdits;
using testing::spill;

// Status and body are joined by one blank so that a single comparison covers both. An empty body
// leaves the blank standing, which is why expectations further down read "204 " and "404 " with a
// trailing space.
std::string said(const Response& answer) { return std::to_string(answer.status) + " " + answer.body; }

// ---- the bodies, without a daemon ----

std::string read_frame(std::string_view text) {
    // Two layers can refuse a repeated name. The strict parser stops a key written twice, so
    // {"frame":"a","frame":"b"} ends here with the parser's bare message and the 400 added by this
    // helper. The pair {"id":"a","frame":"b"} parses, and is refused by frame_req with a status
    // and text of its own.
    auto parsed = parse_json_strict(text);
    if (!parsed) return "400 " + parsed.error().message;
    const auto got = frame_req(*parsed);
    if (!got) return std::to_string(got.error().status) + " " + got.error().body;
    // Brackets make blanks visible and keep an absent key apart from an empty one. The frame is
    // printed even when missing, as "[]"; path, runtime and open appear when they hold a value,
    // and title, a plain string, when it is not empty.
    std::string out = "[" + got->frame + "]";
    if (got->path) out += " path[" + *got->path + "]";
    if (got->runtime) out += " runtime[" + *got->runtime + "]";
    if (!got->title.empty()) out += " title[" + got->title + "]";
    if (got->open) out += " open[" + *got->open + "]";
    if (got->keep) out += " keep";
    return out;
}

TEST(SessionBodies, AFrameReqReadsEachKeyByName) {
    // Reading does not trim: "  notes " keeps its blanks and " site " too, so trimming belongs to
    // a later step. Null counts as absent for path, runtime and open but is refused for id, and an
    // unknown key such as other is passed over whatever its type.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({})", "[]"},
        {R"({"frame":"notes"})", "[notes]"},
        {R"({"id":"notes"})", "[notes]"},
        {R"({"frame":"  notes "})", "[  notes ]"},
        {R"({"frame":"notes","id":"notes"})", "400 the body is not valid JSON: duplicate field `frame`"},
        {R"({"id":"a","frame":"b"})", "400 the body is not valid JSON: duplicate field `frame`"},
        {R"({"frame":"a","frame":"b"})", "400 duplicate field `frame`"},
        {R"({"path":"a","path":"b"})", "400 duplicate field `path`"},
        {R"({"path":" site ","runtime":null,"open":null,"other":[1]})", "[] path[ site ]"},
        {R"({"frame":"n","title":" T ","open":"a.txt","keep":true})", "[n] title[ T ] open[a.txt] keep"},
        {R"({"frame":7})", "422 the field `frame` must be text"},
        {R"({"id":null})", "422 the field `id` must be text"},
        {R"({"keep":"yes"})", "422 the field `keep` must be true or false"},
        {R"({"path":3})", "422 the field `path` must be text or null"},
        {R"([])", "422 the body must be a JSON object"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(read_frame(text), expected) << text;
}

TEST(SessionBodies, TheRuntimeWordsOfAFolder) {
    // No word and an empty word both mean a static site. Blanks and tabs around a word are dropped
    // before it is compared, but its case counts, so " frame " is taken and "Frame" is refused.
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
        {std::nullopt, "site"}, {"", "site"}, {"static", "site"}, {" static\t", "site"}, {"frame", "frame"},
        {" frame ", "frame"}, {"Frame", "400 a runtime is: static, frame"}, {"tandem", "400 a runtime is: static, frame"},
    };
    for (const auto& [word, expected] : cases) {
        // The result has two levels: whether the word was accepted, then the accepted yes or no.
        // Testing just the inner value would read a refusal's missing value, and testing just the
        // outer one would take a static site for a frame.
        const auto got = runs_as_frame(word);
        EXPECT_EQ(got ? (*got ? "frame" : "site") : said(got.error()), expected) << word.value_or("(none)");
    }
}

TEST(SessionBodies, AnActionsDeviceIsTextInAnObjectOrNone) {
    // Whatever is not one clean object with a text device yields none instead of an error. The
    // length 17 is given by hand: 14 characters of object, the NUL, the x and the literal's own
    // terminator. Without it the string would end at the first NUL and become a valid body naming
    // a, and the case of trailing bytes would be lost.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"", std::nullopt},
        {"null", std::nullopt},
        {"not json", std::nullopt},
        {R"(["x"])", std::nullopt},
        {R"({"device":5})", std::nullopt},
        {R"({"device":null})", std::nullopt},
        {R"({"other":"x"})", std::nullopt},
        {R"({"device":"a","device":"b"})", std::nullopt},
        {std::string("{\"device\":\"a\"}\0x", 17), std::nullopt},
        {R"({"device":""})", ""},
        {R"({"device":" abc ","x":1})", " abc "},
    };
    // The comparison is between optionals, so an empty device text differs from no device:
    // {"device":""} must come back as a held empty string, and " abc " with its blanks intact.
    for (const auto& [body, expected] : cases) EXPECT_EQ(action_device(body), expected) << body;
}

// ---- the routes over a daemon ----

class OwnerSessions : public SessionEdits {
protected:
    void SetUp() override {
        // The base fixture goes first, because the router is built over its daemon and the files
        // below are written under its folder.
        SessionEdits::SetUp();
        site = full_router(d, timers.after());
        // The two library frames differ in kind: notes is a space frame that opens .txt files,
        // chatty is a chat frame, which a space may not keep. The tests on keeping and pointing
        // rest on this difference.
        library_frame("notes", R"({"name":"Notes","kind":"space","opens":[".txt"]})");
        library_frame("chatty", R"({"name":"Chatty","kind":"chat"})");
        // Two folder shapes are laid out: site holds a bare index.html, app a frame.json with its
        // page under public. They serve as the static and the frame runtime of a folder session.
        spill(folder / "site" / "index.html", "<p>site</p>");
        spill(folder / "app" / "frame.json", R"({"name":"App"})");
        spill(folder / "app" / "public" / "index.html", "<p>app</p>");
        spill(folder / "a.txt", "a");
    }
    // Defaults describe the person at the device sending JSON. With json_type false the
    // Content-Type header is left out altogether, which the adding route answers with 415 and the
    // action routes accept.
    Response ask(std::string method, const std::string& path, std::string body = {},
                 daemon::Grant grant = daemon::Grant::local, bool json_type = true) {
        Request r;
        r.method = std::move(method);
        r.target = "/owner/api/" + path;
        r.body = std::move(body);
        r.peer = "127.0.0.1";
        if (json_type) r.headers.emplace_back("Content-Type", "application/json");
        r.principal = testing::as(grant);
        // The callback writes into this local by reference, so the router has to answer before
        // serve returns. If it has not, the expectation fails and a Response with status 0 goes
        // back, which keeps the caller from reading an empty optional.
        std::optional<Response> answer;
        site->serve(std::move(r), [&answer](Response got) { answer = std::move(got); });
        EXPECT_TRUE(answer) << "no answer to " << path;
        return answer ? std::move(*answer) : Response{0, {}, {}};
    }
    // An empty at stands for the fixture's own space, so a test names an address just when it
    // means another one.
    Response add(const std::string& body, const std::string& at = {}) {
        return ask("POST", "spaces/" + (at.empty() ? address : at) + "/sessions", body);
    }
    Response act(const std::string& id, const std::string& action, std::string body = {},
                 daemon::Grant grant = daemon::Grant::local, const std::string& at = {}) {
        // Actions go out without a Content-Type, even when they carry a body. This is what lets
        // "not json" or an empty body reach the action's own reading of the device.
        return ask("POST", "spaces/" + (at.empty() ? address : at) + "/sessions/" + id + "/" + action,
                   std::move(body), grant, false);
    }
    // Each session of the record as frame|title|path|runtime|open.
    std::vector<std::string> sessions(const std::string& name = "plain") {
        // The runtime is shown where the session has a path and left blank otherwise. A library
        // session titled One therefore reads notes|One|||, and a folder run as a static site ends
        // in |site|static|.
        std::vector<std::string> out;
        for (const auto& s : record(name).sessions)
            out.push_back(s.frame + "|" + s.title + "|" + s.path.value_or("") + "|" +
                          (!s.path ? "" : s.runtime == space::Runtime::frame ? "frame" : "static") + "|" +
                          s.open.value_or(""));
        return out;
    }
    // The checked at(0) throws when the space has no session, so a test that failed to add one
    // stops here instead of reading past the end.
    std::string first_id(const std::string& name = "plain") { return record(name).sessions.at(0).id; }
    void know_device(const std::string& key, const std::string& name) {
        // A fatal assertion returns from this helper alone, which is why it returns void. The
        // calling test goes on and would fail at its first use of the device.
        ASSERT_TRUE(daemon::edit_keeper(*d, [&](keeper::Keeper& k) {
            keeper::Device device;
            device.id = key;
            device.name = name;
            k.hardware.push_back(device);
        }));
    }

    // Declared before site and therefore destroyed after it: the router was given a scheduler
    // taken from these timers and must not outlive them.
    testing::HandTimers timers;
    std::shared_ptr<Site> site;
};

TEST_F(OwnerSessions, ALibraryFrameByEitherNameTrimmedWithItsTitle) {
    for (const std::string body : {R"({"frame":" notes\t","title":"  One "})", R"({"id":"notes"})"}) {
        const Response got = add(body);
        EXPECT_EQ(got.status, 200) << got.body;
        EXPECT_EQ(header(got.headers, "content-type"), "application/json");
    }
    // The stored values are trimmed although the body reader keeps blanks: " notes\t" became notes
    // and "  One " became One. The second body, with id and no title, leaves the title empty.
    EXPECT_EQ(sessions(), (std::vector<std::string>{"notes|One|||", "notes||||"}));
    // Naming the frame by both keys is refused even when the two agree, so no rule is needed for
    // which of them wins.
    EXPECT_EQ(said(add(R"({"id":"notes","frame":"notes"})")), "400 the body is not valid JSON: duplicate field `frame`");
    EXPECT_EQ(add(R"({"frame":"notes"})", std::string(52, 'y')).status, 400);
    // The same body that was accepted above is sent without its content type, so the 415 can come
    // from nothing but the missing header.
    EXPECT_EQ(ask("POST", "spaces/" + address + "/sessions", R"({"frame":"notes"})", daemon::Grant::local, false).status,
              415);
    EXPECT_EQ(sessions().size(), 2u) << "nothing added by a refusal";
}

TEST_F(OwnerSessions, AFolderRunsByItsRuntimeAndIgnoresTheFrameKeys) {
    struct Case {
        std::string body;
        std::string answer;  // the status, or the refusal
    };
    // The first body mixes a path with every frame key; the path decides the road and the others
    // are dropped without a refusal. The last two show the two kinds of runtime refusal: a text
    // that is no runtime is a 400, a value that is no text a 422.
    const std::vector<Case> cases = {
        {R"({"path":"site","frame":"notes","title":"T","open":"a.txt","keep":true})", "200"},
        {R"({"path":"app","runtime":" frame "})", "200"},
        {R"({"path":"site","runtime":"Frame"})", "400 a runtime is: static, frame"},
        {R"({"path":"site","runtime":7})", "422 the field `runtime` must be text or null"},
    };
    for (const auto& c : cases) {
        const Response got = add(c.body);
        // An expectation of three characters is a bare status, and then the body is not compared.
        // A refusal is longer, since it holds the status, a blank and its text, so the length
        // tells the two apart.
        EXPECT_EQ(c.answer.size() == 3 ? std::to_string(got.status) : said(got), c.answer) << c.body << ": " << got.body;
    }
    const auto listed = sessions();
    // Fatal, because the checks below index both entries. Two sessions out of four bodies also
    // shows that neither refusal added one.
    ASSERT_EQ(listed.size(), 2u);
    // The match starts at the path, leaving the frame and title before it open. Nothing follows
    // the last bar, so the a.txt sent as open was not taken over either.
    EXPECT_TRUE(listed[0].ends_with("|site|static|")) << listed[0];
    EXPECT_TRUE(listed[1].ends_with("|app|frame|")) << listed[1];
    EXPECT_EQ(listed[0].find("notes"), std::string::npos) << "the frame's keys are not used on the folder road";
}

TEST_F(OwnerSessions, KeepingCopiesAFrameOrFallsBackToAnOrdinarySession) {
    // A chat frame may not be kept in a space: the ordinary add answers,
    // here with that add's own refusal, never keeping's.
    const Response refused = add(R"({"frame":"chatty","keep":true})");
    const Response plain_add = add(R"({"frame":"chatty"})");
    // The two answers are compared with each other instead of with a fixed text: what matters is
    // that asking to keep ends on the same road as not asking.
    EXPECT_EQ(said(refused), said(plain_add));
    // The refused keep leaves no half-made copy behind in the space's folder.
    EXPECT_FALSE(std::filesystem::exists(folder / "_frames" / "chatty"));

    const Response kept = add(R"({"frame":"notes","keep":true,"title":"unused"})");
    ASSERT_EQ(kept.status, 200) << kept.body;
    EXPECT_TRUE(std::filesystem::exists(folder / "_frames" / "notes" / "frame.json"));
    auto listed = sessions();
    ASSERT_EQ(listed.size(), 1u);
    // The text before the first bar is the frame's name, which this test does not pin down, so it
    // is cut away. The empty second field shows that the title "unused" was dropped, and the path
    // that the session runs from the copy.
    EXPECT_EQ(listed[0].substr(listed[0].find('|')), "||_frames/notes|frame|");
    // A kept copy is a folder session, which the pointing refuses: that
    // refusal is the answer, and the copy stays kept.
    spill(folder_of("mine") / "a.txt", "a");
    // The file does exist in this space, so the refusal can only concern the session and not a
    // missing a.txt.
    const Response pointed = add(R"({"frame":"notes","keep":true,"open":"a.txt"})", mine);
    // The 400 does not mean that nothing happened. Copying and adding came first and are not
    // undone, so the id in the message is that of a session now on record.
    EXPECT_EQ(said(pointed), "400 no frame " + first_id("mine") + " in this space");
    listed = sessions("mine");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].substr(listed[0].find('|')), "||_frames/notes|frame|");
    // A frame not in the library cannot be kept either: the ordinary add refuses.
    EXPECT_EQ(said(add(R"({"frame":"gone","keep":true})")), said(add(R"({"frame":"gone"})")));
}

TEST_F(OwnerSessions, OpenPointsTheNewestSessionOfTheFrame) {
    ASSERT_EQ(add(R"({"frame":"notes","title":"first"})").status, 200);
    ASSERT_EQ(add(R"({"frame":"notes","title":"second"})").status, 200);
    const Response got = add(R"({"frame":"notes","title":"third","open":"a.txt"})");
    ASSERT_EQ(got.status, 200) << got.body;
    // New sessions go to the end of the record, and three share one frame here. Only the last gets
    // a.txt, which shows that pointing picks the newest and not the first match by frame name.
    EXPECT_EQ(sessions(), (std::vector<std::string>{"notes|first|||", "notes|second|||", "notes|third|||a.txt"}));
    EXPECT_NE(got.body.find(R"("open":"a.txt")"), std::string::npos) << "the view is read after the pointing";
    // A file the space lacks is the pointing's refusal; the session stays.
    EXPECT_EQ(add(R"({"frame":"notes","open":"nowhere.txt"})").status, 400);
    // Three sessions from above and one whose pointing was refused make four: the add is not
    // rolled back when the file is missing.
    EXPECT_EQ(sessions().size(), 4u);
}

TEST_F(OwnerSessions, RenamingCutsTrimsAndStaysInOwnSpaces) {
    ASSERT_EQ(add(R"({"frame":"notes"})").status, 200);
    const std::string id = first_id();
    const std::string long_title(100, 'x');
    (void)spaces_told();
    struct Case {
        std::string body;
        std::string title;
    };
    // Titles are trimmed first and cut to 96 characters afterwards. The third body is a blank, ü
    // and 99 e, so 100 characters after trimming; the cut leaves ü and 95 e. Cutting by bytes
    // would leave 94 e, as ü takes two bytes in UTF-8, and cutting before trimming would leave 94
    // as well. A title of blanks becomes empty and is no refusal.
    for (const Case& c : std::vector<Case>{{R"({"title":")" + long_title + R"("})", std::string(96, 'x')},
                                           {R"({"title":" \t "})", ""},
                                           {R"({"title":" ü)" + std::string(99, 'e') + R"("})",
                                            "ü" + std::string(95, 'e')}}) {
        const Response got = ask("PUT", "spaces/" + address + "/sessions/" + id, c.body);
        ASSERT_EQ(got.status, 200) << got.body;
        EXPECT_EQ(record().sessions.at(0).title, c.title);
    }
    // Three renames with two notices each make 6. The count was read once before the loop, so that
    // the notices of adding the session do not enter it.
    EXPECT_EQ(spaces_told(), 6) << "told by the rename and again by announce";
    EXPECT_EQ(said(ask("PUT", "spaces/" + address + "/sessions/nope", R"({"title":"x"})")),
              "400 nope is not in this space");
    // An empty object is refused because the title is required here; clearing a title takes an
    // explicit empty or blank text.
    EXPECT_EQ(ask("PUT", "spaces/" + address + "/sessions/" + id, "{}").status, 422);

    // A copy kept here is not renamed, even where its record lists the session.
    const std::string theirs = hail::SigningKey::generate().address();
    // The session is put into the copy's record so that the refusal cannot be blamed on an unknown
    // session id.
    copy("theirs", theirs, [&](space::Space& r) {
        space::Session s;
        s.id = "s1";
        s.frame = "notes";
        r.sessions.push_back(s);
    });
    const Response copy_rename = ask("PUT", "spaces/" + theirs + "/sessions/s1", R"({"title":"x"})");
    EXPECT_EQ(said(copy_rename), "400 no space at " + theirs + " on this device");
}

TEST_F(OwnerSessions, LogsNeverFailAndDropAnswersTheView) {
    // Both a space held here and an address that is none are asked, since a reader of logs gets
    // the same empty answer in either case and has no error to handle.
    for (const std::string& at : {address, std::string(52, 'y')}) {
        const Response got = ask("GET", "spaces/" + at + "/sessions/nothing/logs");
        EXPECT_EQ(said(got), R"(200 {"lines":[],"running":false})");
        // The word logs sent as an action gives the very answer of the GET route.
        EXPECT_EQ(said(act("nothing", "logs", "", daemon::Grant::local, at)), R"(200 {"lines":[],"running":false})");
    }
    ASSERT_EQ(add(R"({"frame":"notes"})").status, 200);
    const Response dropped = ask("DELETE", "spaces/" + address + "/sessions/" + first_id());
    EXPECT_EQ(dropped.status, 200) << dropped.body;
    EXPECT_TRUE(sessions().empty());
}

TEST_F(OwnerSessions, TheActionWordIsExactAndHostingIsThePersons) {
    ASSERT_EQ(add(R"({"frame":"notes"})").status, 200);
    const std::string id = first_id();
    // This row count is the baseline for the whole test: it is compared after the refusals, and
    // then marks where the rows of the one accepted action begin.
    const std::size_t rows_before = rows_of("plain").size();
    struct Case {
        std::string action;
        std::string body;
        daemon::Grant grant;
        std::string answer;
    };
    // Words must match exactly after decoding: "pin%2F" becomes "pin/" and "pi%6E%2Fx" becomes
    // "pin/x", and neither may pass as pin. The agent cases show the order of checks. An agent's
    // list without a device gets the 403 and not the 400 for the missing device, so who asks is
    // settled before what is asked.
    const std::vector<Case> cases = {
        {"Pin", "", daemon::Grant::local, "404 "},
        {"pin%2F", "", daemon::Grant::local, "404 "},
        {"pi%6E%2Fx", "", daemon::Grant::local, "404 "},
        {"stop", "", daemon::Grant::local, "404 "},
        {"host", "", daemon::Grant::agent, "403 hosting is the person's to decide"},
        {"list", "", daemon::Grant::agent, "403 hosting is the person's to decide"},
        {"unlist", R"({"device":"x"})", daemon::Grant::agent, "403 hosting is the person's to decide"},
        {"list", "", daemon::Grant::local, "400 device: the device to list"},
        {"list", "not json", daemon::Grant::local, "400 device: the device to list"},
        {"unlist", R"({"device":5})", daemon::Grant::local, "400 device: the device to list"},
        {"list", R"({"device":"did:dht:x#y"})", daemon::Grant::local, "400 that device has not been offered for " + id},
        {"host", "", daemon::Grant::local, "400 " + id + " is not a frame several devices host in this space"},
        {"pin", "", daemon::Grant::local, "400 nope is not in this space"},
    };
    for (const auto& c : cases) {
        // The session to act on follows from the expected answer: the one case that ends in "nope
        // is not in this space" is sent to an id that does not exist, the others to the real
        // session.
        const std::string on = c.answer.ends_with("nope is not in this space") ? "nope" : id;
        const Response got = act(on, c.action, c.body, c.grant);
        EXPECT_EQ(said(got), c.answer) << c.action << " " << c.body;
        if (got.status == 404) {
            EXPECT_TRUE(got.body.empty());
        }
    }
    // Bodies at the route's limit are read as no device; one byte more is
    // the router's refusal.
    const std::string at_limit(2 * 1024 * 1024, '{');
    // The body is 2 * 1024 * 1024 = 2097152 open braces. That size still reaches the action, where
    // the text fails to parse and so names no device. With one more, 2097153, the router answers
    // 413 and the action does not see it.
    EXPECT_EQ(said(act(id, "list", at_limit)), "400 device: the device to list");
    EXPECT_EQ(act(id, "list", at_limit + "{").status, 413);
    // Checked before the unhost below, which does write a row.
    EXPECT_EQ(rows_of("plain").size(), rows_before) << "nothing written by a refusal";
    // An agent may withdraw this device's offer: a deletion whether or not it stood.
    EXPECT_EQ(said(act(id, "unhost", "", daemon::Grant::agent)), "204 ");
    // A deletion is listed with a leading minus. The row is written although no offer was made in
    // this test, so withdrawing does not depend on an earlier offer.
    EXPECT_EQ(written_since("plain", rows_before),
              std::vector<std::string>{"-" + multihost::offer_key(id, daemon::device_name(*d))});
}

TEST_F(OwnerSessions, PinWritesEachTimeAndUnpinDeletesAnyway) {
    ASSERT_EQ(add(R"({"frame":"notes"})").status, 200);
    const std::string id = first_id();
    const std::size_t before = rows_of("plain").size();
    (void)spaces_told();
    for (const std::string action : {"pin", "pin", "unpin"}) EXPECT_EQ(said(act(id, action)), "204 ") << action;
    const std::string key = "settings/pin/" + id;
    // Pinning does not look whether the pin already stands: two pins leave two rows of the same
    // key, and the unpin adds a deletion after them.
    EXPECT_EQ(written_since("plain", before), (std::vector<std::string>{key, key, "-" + key}));
    // The old row count is also the index of the first new row, so this reads the value written by
    // the first pin.
    EXPECT_EQ(*rows_of("plain")[before].value, "1");
    // Three actions with two notices each make 6, counted from the reading just before the loop.
    EXPECT_EQ(spaces_told(), 6) << "each pin tells, and announce tells again";
    EXPECT_EQ(said(act(id, "unpin")), "204 ") << "an unpinned session unpins";
}

TEST_F(OwnerSessions, RunReadsItsDeviceFromTheBody) {
    ASSERT_EQ(add(R"({"frame":"notes"})").status, 200);
    const std::string id = first_id();
    const std::string mine_device = daemon::device_key(*d).address();
    // The device's own address is recorded as well, since a device named in a body has to be among
    // the person's devices.
    know_device(mine_device, "This one");
    const std::string other = hail::SigningKey::generate().address();
    know_device(other, "Laptop");
    // No device: this device takes the session over from another, which
    // it runs already.
    const std::string here_already = "400 " + id + " runs on this device already";
    for (const std::string body : {"", "null", R"({"device":5})", "[]"}) {
        const Response got = act(id, "run", body);
        EXPECT_EQ(got.status, 400) << body;
        // A body without a usable device must fall back to this device. If {"device":5} were read
        // as some name, the refusal would be about an unknown device, so the absence of that text
        // is what is tested.
        EXPECT_EQ(got.body.find("is not a device of yours"), std::string::npos) << body << ": " << got.body;
    }
    EXPECT_EQ(said(act(id, "run", R"({"device":"stranger"})")), "400 stranger is not a device of yours");
    // This device's own address takes the road of running here.
    EXPECT_EQ(act(id, "run", R"({"device":")" + mine_device + R"("})").body, act(id, "run").body);
    // The laptop is known but out of reach, and still the answer is about the session: the session
    // is looked up before any attempt to reach the device. With a real id the next request gets as
    // far as the 503.
    EXPECT_EQ(said(act("absent", "run", R"({"device":")" + other + R"("})")),
              "400 no frame absent of yours runs in this space");
    // No door of the laptop is known: it cannot be reached.
    EXPECT_EQ(said(act(id, "run", R"({"device":")" + other + R"("})")), "503 Laptop can't be reached right now");
}

class OwnerHosts : public OwnerSessions {
protected:
    void SetUp() override {
        OwnerSessions::SetUp();
        // Both frames get a seat row marked multi, but only board's manifest says multihost. That
        // leaves solo as the case where the space's rows and the folder's own manifest disagree.
        spill(folder / "apps" / "board" / "frame.json", R"({"name":"Board","multihost":true})");
        spill(folder / "apps" / "board" / "public" / "index.html", "<p>board</p>");
        spill(folder / "apps" / "solo" / "frame.json", R"({"name":"Solo"})");
        spill(folder / "apps" / "solo" / "public" / "index.html", "<p>solo</p>");
        // Taken after the files of board are written, because the fingerprint is of that folder's
        // contents. A file added to it later would make fp differ from what the daemon computes.
        fp = updates::fingerprint(folder / "apps" / "board");
        multi("board");
        multi("solo");
    }
    void multi(const std::string& id) {
        ASSERT_TRUE(daemon::write_row(*d, address, "seat/" + id, R"({"address":"seataddress","by":"did:dht:x","multi":true})"));
    }
    // Writes the offer row straight into the space, standing in for another device, so a test can
    // choose any path and fingerprint without a second daemon.
    void offer(const std::string& id, const std::string& device, const std::string& path, const std::string& print) {
        ASSERT_TRUE(daemon::write_row(*d, address, multihost::offer_key(id, device), multihost::OfferRow{path, print}.to_text()));
    }
    // Reads the last row of a key. A key that was not written and a key whose last row is a
    // deletion both give none, so a test that must tell them apart has to look at the rows
    // themselves.
    std::optional<std::string> row(const std::string& key) {
        const auto found = last(rows_of("plain"), key);
        return found ? found->value : std::nullopt;
    }
    std::string fp;
    const std::string other = "did:dht:someone#otherdevice";
};

TEST_F(OwnerHosts, AnOfferNamesThePathAndThisDevicesFingerprint) {
    // All three offers come from the other device, and each meets another state here: board has a
    // matching folder, solo a folder whose manifest lacks multihost, and late no folder at all.
    offer("board", other, "apps/board", fp);
    offer("solo", other, "apps/solo", "F");
    offer("late", other, "apps/late", "F");
    multi("late");
    EXPECT_EQ(said(act("solo", "host")), "400 apps/solo no longer says several devices may host it");
    const Response late = act("late", "host");
    // Only the start is compared, as the text after the colon is not fixed by this test.
    EXPECT_TRUE(said(late).starts_with("400 apps/late is not on this device yet, it arrives with the space's files: "))
        << said(late);
    EXPECT_EQ(said(act("board", "host")), "204 ");
    // The fingerprint in the row equals fp, computed in the set-up over the same folder, so the
    // offer speaks for the bytes this device holds.
    EXPECT_EQ(row(multihost::offer_key("board", daemon::device_name(*d))),
              R"({"path":"apps/board","fp":")" + fp + R"("})");
    EXPECT_EQ(said(act("board", "unhost")), "204 ");
    EXPECT_EQ(row(multihost::offer_key("board", daemon::device_name(*d))), std::nullopt);
}

TEST_F(OwnerHosts, ListingNeedsAnOfferOfTheSameBytes) {
    // The offer exists but its fingerprint is not fp, so this refusal differs from that for a
    // device that made no offer.
    offer("board", other, "apps/board", "other bytes");
    const std::string body = R"({"device":")" + other + R"("})";
    EXPECT_EQ(said(act("board", "list", body)),
              "400 that device offered other bytes than this device holds: it offers again once the folder is the "
              "same on both");
    EXPECT_EQ(row(multihost::host_key("board", other)), std::nullopt);
    // Written under the same key as the first offer, this one replaces it. The identical request
    // then passes, so the fingerprint alone decided.
    offer("board", other, "apps/board", fp);
    EXPECT_EQ(said(act("board", "list", body)), "204 ");
    // The host row records who listed the device, by the person's identifier.
    EXPECT_EQ(row(multihost::host_key("board", other)), R"({"by":")" + d->user_did() + R"("})");
    EXPECT_EQ(said(act("board", "unlist", body)), "204 ");
    EXPECT_EQ(row(multihost::host_key("board", other)), std::nullopt);
}

TEST_F(OwnerHosts, RefusalsOfCopiesAndHostileDevicesWriteNothing) {
    const std::string theirs = hail::SigningKey::generate().address();
    copy("viewer", theirs, [](space::Space& r) { r.replica->role = roles::Role::viewer; });
    EXPECT_EQ(said(act("board", "host", "", daemon::Grant::local, theirs)),
              "400 an Editor or above offers a device to host a frame");
    // A device is named in the body so that the missing-device refusal cannot answer in place of
    // the role check.
    EXPECT_EQ(said(act("board", "list", R"({"device":"x"})", daemon::Grant::local, theirs)),
              "400 only an Owner lists a device as a host");

    const std::size_t before = rows_of("plain").size();
    // A key the row writer refuses (too long, control characters) is never
    // written; neither is a listing of a device that made no offer.
    for (const std::string& device : {std::string(4096, 'd'), std::string("a\nb"), std::string("a\x01"),
                                      std::string("a/b"), std::string("a#b#c")}) {
        // The name goes through the JSON writer, which escapes the newline and the control
        // character. Pasted in raw they would make the body invalid, the device would read as
        // none, and the row key would not be put to the test.
        const std::string body = "{\"device\":" + json(device).dump() + "}";
        EXPECT_EQ(act("board", "list", body).status, 400) << device.substr(0, 8);
        // Names with a slash or hash are left out of the unlist check because they are acceptable
        // there: as shown below, such an unlist answers 204 and writes a deletion, which would
        // upset the count of no rows.
        if (device.find_first_of("/#") == std::string::npos) {
            EXPECT_EQ(act("board", "unlist", body).status, 400) << device.substr(0, 8);
        }
    }
    EXPECT_EQ(written_since("plain", before), std::vector<std::string>{});
    // A device as sent, slash or hash in it, names only its own host row.
    EXPECT_EQ(said(act("board", "unlist", R"({"device":"a/b#c"})")), "204 ");
    // The whole name, slash and hash included, ends up in one host key for board, and a single
    // deletion is the only row written.
    EXPECT_EQ(written_since("plain", before), std::vector<std::string>{"-" + multihost::host_key("board", "a/b#c")});
}

}  // namespace
}  // namespace tarnwick::web::owner_sessions_test
