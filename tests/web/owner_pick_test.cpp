// The desktop file chooser through the owner API: the page's ask and the
// states it reads through each turn of the tray's take and answer on a
// hand clock, the typed path measured without a chooser, the bodies and
// their refusals, and the grants that never reach any of it.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "daemon/chooser.hpp"
#include "web/owner_pick.hpp"
#include "web/web_fixture.hpp"

namespace tarnwick::web::owner_pick_test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::as;

// Requests run whole through serve with a token in them, so the grant check, the reading of the
// body and the route are tested together. The helpers fold status and body into one text, which
// lets a single comparison pin both.
class OwnerPick : public testing::WebTest {
protected:
    void SetUp() override {
        WebTest::SetUp();
        // Made once the base has set up, and used by each call that brings no token of its own.
        local = token_for(as(daemon::Grant::local));
    }
    // A null token means the local one. An absent body differs from an empty one: without a body
    // no Content-Type is sent either.
    Response call(std::string method, std::string target, std::optional<std::string> body = std::nullopt,
                  const std::string* token = nullptr) {
        Request r = owner(std::move(method), std::move(target), token ? *token : local);
        if (body) {
            r.body = std::move(*body);
            r.headers.emplace_back("Content-Type", "application/json");
        }
        return answer_of(serve(std::move(r)));
    }
    static std::string said(const Response& r) { return std::to_string(r.status) + " " + r.body; }
    // A refused ask is recorded as a failure but does not end the test, since a function that
    // returns a value cannot use ASSERT. The caller then goes on with an empty id.
    std::string ask(const std::string& body = "{}") {
        const Response got = call("POST", "/owner/api/pick/ask", body);
        EXPECT_EQ(got.status, 200) << got.body;
        return got.status == 200 ? json::parse(got.body)["id"].get<std::string>() : "";
    }
    // Asking by id reads a pick and leaves it where it is. The same path without an id is the
    // tray's take, which moves a waiting pick to open.
    std::string state(const std::string& id) { return said(call("GET", "/owner/api/pick/" + id)); }
    std::string answer(const std::string& id, const json& paths) {
        return said(call("POST", "/owner/api/pick", json{{"id", id}, {"paths", paths}}.dump()));
    }
    std::string local;
};

// No set_chooser call is made here, so the ask is refused while measuring, which needs no chooser,
// still works.
TEST_F(OwnerPick, WithoutAChooserTheAskIsRefusedAndATypedPathStillMeasures) {
    spill(temp() / "typed.txt", "four");
    EXPECT_EQ(said(call("POST", "/owner/api/pick/ask", "{}")),
              "400 no chooser on this machine — start Tarnwick from the tray, or type the path");
    const Response measured =
        call("POST", "/owner/api/pick/measure", json{{"path", (temp() / "typed.txt").string()}}.dump());
    // The whole text is compared, so the order of the keys counts too. The path goes in unescaped,
    // which holds as long as the temporary folder's path has nothing JSON must escape. "four"
    // gives bytes 4 and files 1.
    EXPECT_EQ(said(measured), "200 [{\"path\":\"" + (temp() / "typed.txt").string() +
                                  "\",\"name\":\"typed.txt\",\"dir\":false,\"bytes\":4,\"files\":1,\"big\":0,"
                                  "\"more\":false}]");
}

// Every row of the pick's life: asked, taken, answered, answered again,
// replaced, left untaken, and the open chooser that holds off asks.
TEST_F(OwnerPick, APickGoesThroughEachStateTheTrayMovesItTo) {
    // Without this the asks below would be refused as in the test before.
    daemon::set_chooser(*d, true);
    spill(temp() / "one.txt", "1");
    spill(temp() / "two" / "a.txt", "22");

    const std::string first = ask();
    EXPECT_EQ(state(first), R"(200 {"state":"waiting"})");
    // The first pick is still waiting, so this ask takes its place and the first id is gone at
    // once, with no time passing.
    const std::string second = ask(R"({"title":"Photos","mode":"dirs"})");
    EXPECT_EQ(state(first), R"(200 {"state":"gone"})") << "a new ask replaces a waiting one";
    // One millisecond short of the three seconds an untaken ask lasts, so the take below must
    // still find it.
    clock.advance(milliseconds(2999));
    EXPECT_EQ(said(call("GET", "/owner/api/pick")),
              R"(200 {"id":")" + second + R"(","mode":"dirs","title":"Photos"})");
    EXPECT_EQ(said(call("GET", "/owner/api/pick")), "200 null") << "taken once";
    EXPECT_EQ(state(second), R"(200 {"state":"open"})");
    // An open pick refuses a new ask, where a waiting one gave way to it.
    EXPECT_EQ(said(call("POST", "/owner/api/pick/ask", "{}")), "400 a chooser is already open");

    // An answer under an id that is not the open pick's is refused and leaves that pick open.
    EXPECT_EQ(answer("0123456789abcdef", json::array()), "400 no chooser is waiting for that answer");
    EXPECT_EQ(state(second), R"(200 {"state":"open"})");
    // An empty list is a complete answer: the pick becomes done with no entries.
    EXPECT_EQ(answer(second, json::array()), R"(200 {"ok":true})");
    EXPECT_EQ(state(second), R"(200 {"state":"done","entries":[]})");
    // A done pick takes a further answer under its id, and the new entries replace the old. The
    // folder counts 2 bytes, those of the a.txt inside it.
    EXPECT_EQ(answer(second, json::array({(temp() / "two").string(), (temp() / "one.txt").string()})),
              R"(200 {"ok":true})");
    const json done = json::parse(call("GET", "/owner/api/pick/" + second).body);
    // The size must hold before the entries are read, because indexing a const json array past its
    // end is undefined.
    ASSERT_EQ(done["entries"].size(), 2u) << done.dump();
    EXPECT_EQ(done["entries"][0]["name"], "two");
    EXPECT_EQ(done["entries"][0]["dir"], true);
    EXPECT_EQ(done["entries"][0]["bytes"], 2);
    EXPECT_EQ(done["entries"][1]["name"], "one.txt") << "in the order of the answer";

    // An answered pick holds off nothing; an untaken one is gone after 3 s.
    const std::string third = ask();
    // Exactly three seconds is already too late. With the take at 2999 ms above, this fixes the
    // limit from both sides.
    clock.advance(seconds(3));
    EXPECT_EQ(state(third), R"(200 {"state":"gone"})");
    EXPECT_EQ(said(call("GET", "/owner/api/pick")), "200 null");
    // The answered pick is gone as well by now, its entries with it, so a done pick is not kept
    // for good.
    EXPECT_EQ(state(second), R"(200 {"state":"gone"})");
}

TEST_F(OwnerPick, AnOpenChooserHoldsOffAsksForTenMinutesAfterItsTake) {
    daemon::set_chooser(*d, true);
    const std::string id = ask();
    // This is the take. Left out, the pick would lapse after three seconds and the ask at 599
    // seconds would be accepted.
    ASSERT_EQ(call("GET", "/owner/api/pick").status, 200);
    clock.advance(seconds(599));
    EXPECT_EQ(said(call("POST", "/owner/api/pick/ask", "{}")), "400 a chooser is already open");
    // 599 + 1 = 600 seconds since the take: the hold ends at exactly ten minutes, and the next ask
    // replaces the pick that was open.
    clock.advance(seconds(1));
    const std::string later = ask();
    EXPECT_NE(later, id);
    EXPECT_EQ(state(id), R"(200 {"state":"gone"})");
}

TEST_F(OwnerPick, ATypedPathIsMeasuredOnlyWhenItIsWholeAndThere) {
    const auto root = temp() / "typed";
    spill(root / "f.txt", "abc");
    std::filesystem::create_directories(root / "empty");
    // The link points to an empty folder, so 0 bytes and 0 files would fit either reading. What
    // shows that it is not followed is its dir, which is false.
    std::filesystem::create_directory_symlink(root / "empty", root / "link");
    const struct {
        std::string path;
        std::string answer;  // the refusal, or the entry's name, dir, bytes and files
    } cases[] = {
        {"typed/f.txt", "400 type the whole path, from the root: /Users/you/…"},
        {"", "400 type the whole path, from the root: /Users/you/…"},
        {(root / "absent").string(), "400 nothing at " + (root / "absent").string()},
        {(root / "f.txt").string() + std::string(1, '\0') + "x",
         "400 nothing at " + (root / "f.txt").string() + std::string(1, '\0') + "x"},
        {(root / "f.txt").string(), "f.txt false 3 1"},
        {root.string() + "/", "typed true 3 1"},
        {(root / "link").string(), "link false 0 0"},
    };
    for (const auto& c : cases) {
        // dump writes the zero byte of the fourth case as an escape, so the path arrives whole.
        // Although f.txt exists, that path must be refused and not cut short at the zero byte.
        const Response got = call("POST", "/owner/api/pick/measure", json{{"path", c.path}}.dump());
        std::string read = said(got);
        if (got.status == 200) {
            const json entry = json::parse(got.body).at(0);
            // For the root with its trailing slash this gives "typed true 3 1": the slash leaves
            // the name, f.txt brings 3 bytes and 1 file, and the empty folder and the link add
            // nothing.
            read = entry["name"].get<std::string>() + (entry["dir"].get<bool>() ? " true " : " false ") +
                   std::to_string(entry["bytes"].get<int>()) + " " + std::to_string(entry["files"].get<int>());
        }
        EXPECT_EQ(read, c.answer) << c.path;
    }
}

TEST_F(OwnerPick, AFolderOfMoreThanTwentyThousandFilesStopsCounting) {
    const auto many = temp() / "many";
    std::filesystem::create_directories(many);
    // The bound is inclusive, so f0 to f20000 make 20001 files, one above the limit.
    for (int i = 0; i <= 20000; ++i) spill(many / ("f" + std::to_string(i)), "");
    const Response got = call("POST", "/owner/api/pick/measure", json{{"path", many.string()}}.dump());
    ASSERT_EQ(got.status, 200) << got.body;
    const json entry = json::parse(got.body).at(0);
    // The count stays at the limit, and `more` tells the page that it is not the full number.
    EXPECT_EQ(entry["files"], 20000);
    EXPECT_EQ(entry["more"], true);
}

TEST_F(OwnerPick, AnAnswerOfTenThousandPathsIsKeptWhole) {
    daemon::set_chooser(*d, true);
    const std::string id = ask();
    json paths = json::array();
    // The paths lead nowhere, so no files need to be made, yet each must come back as an entry
    // named after its last part.
    for (int i = 0; i < 10000; ++i) paths.push_back((temp() / ("absent" + std::to_string(i))).string());
    ASSERT_EQ(answer(id, paths), R"(200 {"ok":true})");
    const json done = json::parse(call("GET", "/owner/api/pick/" + id).body);
    ASSERT_EQ(done["entries"].size(), 10000u);
    EXPECT_EQ(done["entries"][9999]["name"], "absent9999");
    EXPECT_EQ(done["entries"][9999]["files"], 0) << "what cannot be read counts nothing";
}

TEST_F(OwnerPick, OnlyTheLocalGrantReachesAnyRoute) {
    daemon::set_chooser(*d, true);
    // Asked under the local grant first, so that a route which let another grant through would
    // have a pick to take, answer or replace.
    const std::string id = ask();
    for (const daemon::Grant grant : {daemon::Grant::manage, daemon::Grant::home, daemon::Grant::agent}) {
        const std::string token = token_for(as(grant));
        const std::pair<std::string, std::string> routes[] = {
            {"POST", "/owner/api/pick/ask"}, {"GET", "/owner/api/pick"},        {"POST", "/owner/api/pick"},
            {"GET", "/owner/api/pick/" + id}, {"POST", "/owner/api/pick/measure"},
        };
        for (const auto& [method, path] : routes) {
            // One body carries the fields of all the POST routes, so a 403 cannot be mistaken for
            // a refusal of a missing field.
            const Response got = call(method, path, json{{"id", id}, {"paths", json::array()}, {"path", "/"}}.dump(),
                                      &token);
            EXPECT_EQ(got.status, 403) << method << " " << path << " " << got.body;
        }
    }
    // A take would have left it open, an answer done, and a new ask gone, so "waiting" rules out
    // all three.
    EXPECT_EQ(state(id), R"(200 {"state":"waiting"})") << "nobody else took or answered it";
}

TEST(OwnerPickBodies, EachBodyIsReadOrRefusedAsTheFrameworkWould) {
    // The brackets make an empty title and the kept blanks of " A " visible in the comparison.
    const auto ask_read = [](std::string_view text) {
        const auto got = pick_ask(json::parse(text));
        if (!got) return std::to_string(got.error().status);
        return "[" + got->title + "] " + std::string(pick::mode_text(got->mode));
    };
    // A missing mode means files, but a null one is refused, as is one in capitals. Unknown keys
    // are ignored.
    const std::pair<std::string_view, std::string> asks[] = {
        {R"({})", "[] files"},
        {R"({"title":" A ","mode":"any","other":1})", "[ A ] any"},
        {R"({"mode":"dirs"})", "[] dirs"},
        {R"({"mode":"DIRS"})", "422"},
        {R"({"mode":null})", "422"},
        {R"({"title":5})", "422"},
        {R"([])", "422"},
    };
    for (const auto& [text, expected] : asks) EXPECT_EQ(ask_read(text), expected) << text;

    const auto answer_read = [](std::string_view text) {
        const auto got = pick_answer(json::parse(text));
        if (!got) return std::to_string(got.error().status) + " " + got.error().body;
        return got->id + " " + std::to_string(got->paths.size());
    };
    // A null `paths` is reported like a missing one, while a wrong type inside the list has just
    // its status checked.
    const std::pair<std::string_view, std::string> answers[] = {
        {R"({"id":"ab","paths":[]})", "ab 0"},
        {R"({"id":"ab","paths":["/a","/b"]})", "ab 2"},
        {R"({"paths":[]})", "422 the body lacks the field `id`"},
        {R"({"id":"ab"})", "422 the body lacks the field `paths`"},
        {R"({"id":"ab","paths":null})", "422 the body lacks the field `paths`"},
        {R"({"id":"ab","paths":[1]})", "422"},
    };
    for (const auto& [text, expected] : answers) {
        const std::string got = answer_read(text);
        // An expectation of three characters is a bare status, so only that much of the answer is
        // compared. "ab 0" has four and is compared whole.
        EXPECT_EQ(expected.size() == 3 ? got.substr(0, 3) : got, expected) << text;
    }
    EXPECT_FALSE(measure_req(json::parse(R"({"path":7})")));
    EXPECT_EQ(measure_req(json::parse(R"({"path":" /a "})")).value(), " /a ") << "taken as sent";
}

TEST_F(OwnerPick, AKeyGivenTwiceIsRefusedBeforeAnythingIsAsked) {
    // With the chooser on, the 400 below cannot be the refusal for a missing chooser.
    daemon::set_chooser(*d, true);
    // A plain json::parse would keep the last title without complaint, so the repeated key has to
    // be caught apart from it.
    EXPECT_EQ(call("POST", "/owner/api/pick/ask", R"({"title":"a","title":"b"})").status, 400);
    EXPECT_EQ(said(call("GET", "/owner/api/pick")), "200 null") << "no pick was asked";
}

}  // namespace
}  // namespace tarnwick::web::owner_pick_test
