// This device's session rows worked out from the runs here and the rows it
// holds: the row's exact text, each field's rule, when `since` is taken,
// which rows go; and who is handed over or dropped by a reconciliation,
// from rows as the person's devices and others write them.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../common/temp_folder.hpp"
#include "daemon/published/session_rows.hpp"
#include "door/live_space.hpp"
#include "frames/manifest.hpp"
#include "model/row_keys.hpp"
#include "util/json.hpp"

namespace tarnwick::daemon::session_rows_test {
namespace {

const std::string k_user = "did:dht:personpersonpersonpersonpersonpersonpersonpers";
const std::string k_device = "phonephonephonephonephonephonephonephonephonephonep";
const std::string k_other = "laptoplaptoplaptoplaptoplaptoplaptoplaptoplaptoplap";

std::shared_ptr<door::FrameRun> run(const std::string& id, library::Manifest manifest = {}) {
    auto out = std::make_shared<door::FrameRun>();
    out->id = id;
    out->source = "/nowhere/" + id;
    out->parsed = std::make_shared<const library::Manifest>(std::move(manifest));
    return out;
}

library::Manifest board() {
    library::Manifest manifest;
    manifest.name = "Board";
    manifest.description = "Notes on a wall";
    manifest.color = "#aa0000";
    manifest.modified_at = "2026-01-02";
    return manifest;
}

space::Session session(const std::string& id, const std::string& title = "Our board") {
    space::Session out;
    out.id = id;
    out.frame = "board";
    out.title = title;
    return out;
}

std::string key(const std::string& id) { return space::session_key(k_user, k_device, id); }

// The one written value of the changes, parsed; fails the test when there
// is not exactly one write.
json written(const std::vector<RowChange>& changes) {
    EXPECT_EQ(changes.size(), 1u);
    if (changes.size() != 1 || !changes[0].value) return json();
    return json::parse(*changes[0].value);
}

TEST(OwnSessionRows, AFirstRowHasTheExactShapeAndNoSince) {
    space::Space record;
    record.sessions = {session("board_1")};
    record.seats["board_1"] = "seatseat";
    const auto changes = session_row_changes(record, {run("board_1", board())}, k_user, k_device, {});
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].key, "session/" + k_user + "#" + k_device + "/board_1");
    EXPECT_EQ(changes[0].value,
              R"({"id":"board_1","by":")" + k_user +
                  R"(","frame":"board","name":"Our board","seat":"seatseat","color":"#aa0000","type":"Static",)"
                  R"("description":"Notes on a wall","updated":"2026-01-02"})");
}

TEST(OwnSessionRows, EachFieldFollowsTheSessionAndItsManifest) {
    library::Manifest tandem = board();
    tandem.frame_type = library::FrameType::tandem;
    library::Manifest web = board();
    web.frame_type = library::FrameType::web;
    library::Manifest long_text = board();
    std::string six_hundred_and_one;
    for (int i = 0; i < 601; ++i) six_hundred_and_one += "é";
    long_text.description = six_hundred_and_one;

    space::Session pointed = session("s");
    pointed.path = "Site";
    pointed.runtime = space::Runtime::frame;
    pointed.open = "Notes/a.md";
    space::Session site = session("s");
    site.path = "Pages";

    struct Case {
        const char* what;
        space::Session session;
        library::Manifest manifest;
        const char* field;
        json want;  // null: the key is left out
    };
    const std::vector<Case> cases = {
        {"an empty title takes the manifest's name", session("s", ""), board(), "name", "Board"},
        {"a title stands", session("s"), board(), "name", "Our board"},
        {"no path: no path", session("s"), board(), "path", nullptr},
        {"no path: no runtime", session("s"), board(), "runtime", nullptr},
        {"a frame folder", pointed, board(), "runtime", "frame"},
        {"a static folder", site, board(), "runtime", "static"},
        {"the path", site, board(), "path", "Pages"},
        {"what it opens", pointed, board(), "open", "Notes/a.md"},
        {"no seat: the empty text", session("s"), board(), "seat", ""},
        {"tandem", session("s"), tandem, "type", "Tandem"},
        {"web", session("s"), web, "type", "Web"},
        {"static", session("s"), board(), "type", "Static"},
    };
    for (const Case& c : cases) {
        space::Space record;
        record.sessions = {c.session};
        const json row = written(session_row_changes(record, {run("s", c.manifest)}, k_user, k_device, {}));
        if (c.want.is_null())
            EXPECT_FALSE(row.contains(c.field)) << c.what;
        else
            EXPECT_EQ(row.value(c.field, json()), c.want) << c.what;
    }

    space::Space record;
    record.sessions = {session("s")};
    const json row = written(session_row_changes(record, {run("s", long_text)}, k_user, k_device, {}));
    const std::string cut = row.value("description", "");
    EXPECT_EQ(cut.size(), 1200u) << "600 two-byte characters";
    EXPECT_EQ(cut, six_hundred_and_one.substr(0, 1200));
}

TEST(OwnSessionRows, SinceIsTakenAtTheFirstChangeAndKeptAfter) {
    space::Space record;
    record.sessions = {session("s")};
    const Runs first = {run("s", board())};
    const std::string first_text = *session_row_changes(record, first, k_user, k_device, {}).at(0).value;

    // Unchanged: nothing to write.
    EXPECT_TRUE(session_row_changes(record, first, k_user, k_device, {{key("s"), {first_text, 700}}}).empty());

    // The frame changed: the row now starts at the first row's op.
    library::Manifest newer = board();
    newer.modified_at = "2026-02-03";
    const Runs second = {run("s", newer)};
    const json dated = written(session_row_changes(record, second, k_user, k_device, {{key("s"), {first_text, 700}}}));
    EXPECT_EQ(dated.value("since", 0u), 700u);
    EXPECT_EQ(dated.value("updated", ""), "2026-02-03");

    // A further change keeps it, whatever op wrote the second version.
    const std::string second_text = dated.dump();
    library::Manifest newest = board();
    newest.modified_at = "2026-03-04";
    const json kept = written(
        session_row_changes(record, {run("s", newest)}, k_user, k_device, {{key("s"), {second_text, 900}}}));
    EXPECT_EQ(kept.value("since", 0u), 700u);

    // A previous value that is no session row counts as none.
    const json fresh =
        written(session_row_changes(record, second, k_user, k_device, {{key("s"), {"{not a row", 700}}}));
    EXPECT_FALSE(fresh.contains("since"));
}

TEST(OwnSessionRows, RowsNoRunWantsAreDeletedAndDeletedRowsWrittenAgain) {
    space::Space record;
    space::Session tool = session("tool");
    tool.for_ = "someaddress";
    record.sessions = {session("s"), tool};
    const std::string text = *session_row_changes(record, {run("s", board())}, k_user, k_device, {}).at(0).value;

    struct Case {
        const char* what;
        Runs runs;
        std::map<std::string, HeldRow> held;
        std::vector<RowChange> want;
    };
    const std::vector<Case> cases = {
        {"nothing runs here: every held row with a value goes",
         {},
         {{key("s"), {text, 1}}, {key("gone"), {"{}", 2}}, {key("old"), {std::nullopt, 3}}},
         {{key("gone"), std::nullopt}, {key("s"), std::nullopt}}},
        {"a run whose session the record lacks, or one kept for another space",
         {run("stray", board()), run("tool", board())},
         {{key("stray"), {text, 1}}, {key("tool"), {text, 2}}},
         {{key("stray"), std::nullopt}, {key("tool"), std::nullopt}}},
        {"a row another device deleted while the session still runs here",
         {run("s", board())},
         {{key("s"), {std::nullopt, 5}}},
         {{key("s"), text}}},
        {"nothing changed", {run("s", board())}, {{key("s"), {text, 5}}}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(session_row_changes(record, c.runs, k_user, k_device, c.held), c.want) << c.what;
}

// The texts kept from the last rewrite are taken only while every input
// of a row stands: after each change the kept texts give what a rewrite
// without them gives, and that is a change.
TEST(OwnSessionRows, KeptTextsStandOnlyWhileTheirInputsDo) {
    const testing::TempFolder folder;
    struct State {
        space::Space record;
        Runs runs;
        std::map<std::string, HeldRow> held;
        std::string user = k_user;
    };
    const auto base = [&] {
        State state;
        state.record.sessions = {session("s")};
        state.record.seats["s"] = "seatseat";
        state.runs = {run("s", board())};
        state.runs[0]->source = folder.path().string();
        const auto first = session_row_changes(state.record, state.runs, k_user, k_device, {});
        state.held = {{key("s"), {*first.at(0).value, 700}}};
        return state;
    };
    struct Case {
        const char* what;
        std::function<void(State&)> change;
    };
    const std::vector<Case> cases = {
        {"the title", [](State& s) { s.record.sessions[0].title = "Renamed"; }},
        {"the seat", [](State& s) { s.record.seats["s"] = "elsewhere"; }},
        {"the manifest",
         [](State& s) {
             library::Manifest changed = board();
             changed.modified_at = "2026-03-04";
             s.runs[0]->parsed = std::make_shared<const library::Manifest>(changed);
         }},
        {"an icon put in the frame's folder", [&](State&) { testing::spill(folder.path() / "frameicon.svg", "<svg/>"); }},
        {"the held row deleted by another device", [](State& s) { s.held[key("s")].value.reset(); }},
        {"the held row not a row", [](State& s) { s.held[key("s")].value = "{not a row"; }},
        {"another person on this device", [](State& s) { s.user = "did:dht:someoneelsesomeoneelsesomeoneelsesomeo"; }},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(folder.path() / "frameicon.svg");
        State state = base();
        BuiltRows built;
        EXPECT_TRUE(session_row_changes(state.record, state.runs, k_user, k_device, state.held, &built).empty());
        EXPECT_TRUE(session_row_changes(state.record, state.runs, k_user, k_device, state.held, &built).empty())
            << c.what << ": the kept texts, unchanged";
        c.change(state);
        const auto fresh = session_row_changes(state.record, state.runs, state.user, k_device, state.held);
        EXPECT_FALSE(fresh.empty()) << c.what;
        EXPECT_EQ(session_row_changes(state.record, state.runs, state.user, k_device, state.held, &built), fresh)
            << c.what;
    }
}

space::SessionRow row_of(const std::string& id, const std::string& by, const std::string& device,
                         std::uint64_t since, std::uint64_t written) {
    space::SessionRow row;
    row.id = id;
    row.by = by;
    row.device = device;
    row.since = since;
    row.written = written;
    return row;
}

TEST(HandOver, OnlyAStrictlyNewerRowOfThePersonsOtherDeviceTakesARun) {
    library::Manifest admin;
    admin.kind = library::Presents::admin;
    const std::string stranger = "did:dht:strangerstrangerstrangerstrangerstrangerstran";
    struct Case {
        const char* what;
        Runs runs;
        std::vector<space::SessionRow> rows;
        std::set<std::string, std::less<>> multi;
        std::vector<std::string> want;
    };
    const std::vector<Case> cases = {
        {"a later since on another device", {run("s")},
         {row_of("s", k_user, k_device, 10, 1), row_of("s", k_user, k_other, 20, 1)}, {}, {"s"}},
        {"equal start times", {run("s")},
         {row_of("s", k_user, k_device, 10, 1), row_of("s", k_user, k_other, 10, 99)}, {}, {}},
        {"an earlier one", {run("s")},
         {row_of("s", k_user, k_device, 10, 1), row_of("s", k_user, k_other, 9, 99)}, {}, {}},
        {"another person's row", {run("s")},
         {row_of("s", k_user, k_device, 10, 1), row_of("s", stranger, k_other, 20, 1)}, {}, {}},
        {"an admin frame", {run("s", admin)},
         {row_of("s", k_user, k_device, 10, 1), row_of("s", k_user, k_other, 20, 1)}, {}, {}},
        {"a multi-host session", {run("s")},
         {row_of("s", k_user, k_device, 10, 1), row_of("s", k_user, k_other, 20, 1)}, {"s"}, {}},
        {"no own row yet", {run("s")}, {row_of("s", k_user, k_other, 20, 1)}, {}, {}},
        {"no since on either: the ops' times", {run("s")},
         {row_of("s", k_user, k_device, 0, 5), row_of("s", k_user, k_other, 0, 6)}, {}, {"s"}},
        {"only the first own row counts", {run("s")},
         {row_of("s", k_user, k_device, 30, 1), row_of("s", k_user, k_device, 5, 1), row_of("s", k_user, k_other, 20, 1)},
         {}, {}},
        {"in the order of the runs", {run("b"), run("a")},
         {row_of("a", k_user, k_device, 1, 1), row_of("a", k_user, k_other, 2, 1), row_of("b", k_user, k_device, 1, 1),
          row_of("b", k_user, k_other, 2, 1)},
         {}, {"b", "a"}},
    };
    for (const Case& c : cases) EXPECT_EQ(handed_over(c.runs, c.rows, c.multi, k_user, k_device), c.want) << c.what;
}

TEST(Drops, TheFirstSessionADropRowReachesIsDropped) {
    const std::string stranger = "did:dht:strangerstrangerstrangerstrangerstrangerstran";
    space::Session old = session("old");
    old.since = 100;
    space::Session later = session("later");
    later.since = 500;
    space::Session tool = session("tool");
    tool.for_ = "elsewhere";
    space::Session conjure = session("cauldron");
    conjure.frame = "conjure_cauldron";
    space::Session second_conjure = session("cauldron_2");
    second_conjure.frame = "conjure_cauldron";

    space::Space plain;
    plain.sessions = {tool, later, old};
    space::Space home;
    home.home = true;
    home.sessions = {conjure};
    space::Space home_with_two = home;
    home_with_two.sessions.push_back(second_conjure);

    using Dropped = std::map<std::string, std::pair<std::string, std::uint64_t>>;
    struct Case {
        const char* what;
        space::Space record;
        Dropped dropped;
        bool allow_any;
        std::optional<std::string> want;
    };
    const std::vector<Case> cases = {
        {"by the person, after its since", plain, {{"old", {k_user, 200}}}, false, "old"},
        {"by someone else without the allow row", plain, {{"old", {stranger, 200}}}, false, std::nullopt},
        {"by someone else with it", plain, {{"old", {stranger, 200}}}, true, "old"},
        {"a drop older than the session's since", plain, {{"later", {k_user, 400}}}, false, std::nullopt},
        {"a drop at the same time", plain, {{"later", {k_user, 500}}}, false, std::nullopt},
        {"a session for another space", plain, {{"tool", {k_user, 900}}}, false, std::nullopt},
        {"two match: the first in the record", plain, {{"old", {k_user, 900}}, {"later", {k_user, 900}}}, false,
         "later"},
        {"the home's only conjure session stays", home, {{"cauldron", {k_user, 900}}}, false, std::nullopt},
        {"one of two conjure sessions goes", home_with_two, {{"cauldron", {k_user, 900}}}, false, "cauldron"},
    };
    for (const Case& c : cases) EXPECT_EQ(to_drop(c.record, c.dropped, k_user, c.allow_any), c.want) << c.what;
}

}  // namespace
}  // namespace tarnwick::daemon::session_rows_test
