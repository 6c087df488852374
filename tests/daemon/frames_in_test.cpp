// Frames coming into the library and into spaces, in process: catalog
// installs from a folder catalog with their marks and refusals, adoption of
// folders of this machine, and frames held in a space's own files.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "daemon/daemon.hpp"
#include "daemon/frames/frames.hpp"
#include "daemon/spaces/spaces.hpp"
#include "common/loopback_http.hpp"
#include "common/shell.hpp"
#include "frames/library.hpp"
#include "session_edits_fixture.hpp"

namespace tarnwick::daemon::frames_in_test {
namespace {

using namespace testing_sessions;

// A failure is either an Error with its text or a demand for consent, which carries no message and
// gets a fixed one here.
std::string failure_of(const FrameFailure& failure) {
    if (const auto* error = std::get_if<Error>(&failure)) return error->message;
    return "needs consent";
}

// Installs draw only on a folder catalog holding "sketch", unless a test adds another. The helpers
// return the id on success and the message on failure, so one comparison checks either outcome.
struct FramesIn : SessionEdits {
    void SetUp() override {
        SessionEdits::SetUp();
        ASSERT_TRUE(set_catalog(*d, library::builtin_catalog(), false));
        spill(temp() / "catalog" / "sketch" / "frame.json", R"({"name":"Sketch","modified_at":"2026-01-02"})");
        spill(temp() / "catalog" / "sketch" / "public" / "index.html", "<p>");
        ASSERT_TRUE(set_catalog(*d, (temp() / "catalog").string(), true));
    }
    std::string installed(const std::string& id) {
        // Grants no permissions, so an install that succeeds through this helper is of a frame
        // that asks for none.
        auto entry = install(*d, id, library::Consent::allowed(nothing));
        return entry ? entry->id : failure_of(entry.error());
    }
    std::string adopted(const fs::path& path) {
        auto entry = adopt_tool(*d, path);
        return entry ? entry->id : entry.error().message;
    }
    manifest::Access nothing;
};

TEST_F(FramesIn, InstallsWriteTheCatalogsMarksAndNeverReplaceAFrame) {
    ASSERT_EQ(installed("sketch"), "sketch");
    // The marks are written into the installed frame.json itself, beside the catalog's own fields.
    // The version is the catalog's modified_at value.
    const json marks = json::parse(slurp(profile() / "frames" / "sketch" / "frame.json"));
    EXPECT_EQ(marks["catalog_source"], (temp() / "catalog").string());
    EXPECT_EQ(marks["catalog_item_id"], "sketch");
    EXPECT_EQ(marks["catalog_version"], "2026-01-02");
    EXPECT_TRUE(marks["installed_hash"].is_string());
    // Changes the installed page first, so that a second install which overwrote anything would
    // show in the last check.
    spill(profile() / "frames" / "sketch" / "public" / "index.html", "<p>mine");
    EXPECT_EQ(installed("sketch"), "you already have a frame called sketch: update it from its catalog");
    EXPECT_EQ(slurp(profile() / "frames" / "sketch" / "public" / "index.html"), "<p>mine");
}

TEST_F(FramesIn, TheEarlierCatalogWins) {
    // Offers the same id under another name, so the installed name tells which catalog was used.
    // It is added after the fixture's catalog and so comes later in the order.
    spill(temp() / "later" / "sketch" / "frame.json", R"({"name":"Later sketch"})");
    ASSERT_TRUE(set_catalog(*d, (temp() / "later").string(), true));
    ASSERT_EQ(installed("sketch"), "sketch");
    const json marks = json::parse(slurp(profile() / "frames" / "sketch" / "frame.json"));
    EXPECT_EQ(marks["name"], "Sketch");
    EXPECT_EQ(marks["catalog_source"], (temp() / "catalog").string());
}

// A catalog's listing is read from its cache first; an id the cache does not
// name is looked for again in a fresh listing, fetched once.
TEST_F(FramesIn, AnIdFoundOnlyInAFreshListing) {
    spill(temp() / "pkg" / "late" / "frame.json", R"({"name":"Late"})");
    spill(temp() / "pkg" / "late" / "public" / "index.html", "<p>late");
    const fs::path package = temp() / "late.tgz";
    // With -C the archive holds frame.json and public at its root, with no folder around them.
    // "packed" is printed only if tar succeeded, so the comparison also checks the packing.
    ASSERT_EQ(tarnwick::testing::shell_output("tar -C '" + (temp() / "pkg" / "late").string() + "' -czf '" +
                                              package.string() + "' frame.json public && echo packed"),
              "packed\n");
    // The digest is 64 hex characters; substr drops the newline that cut leaves after it. The
    // listing must carry the digest of exactly the bytes served.
    const std::string digest =
        tarnwick::testing::shell_output("sha256sum '" + package.string() + "' | cut -c1-64").substr(0, 64);
    tarnwick::testing::LoopbackHttp server;
    server.put("/late.tgz", {200, slurp(package)});
    // Two listings alike but for one entry: the empty one is served first, and the one naming
    // "late" replaces it once the empty one has been cached.
    const json none = {{"items", json::array()}};
    json listed = none;
    listed["items"].push_back({{"id", "late"}, {"name", "Late"}, {"modified_at", "2026-03-04"},
                               {"package_url", server.url("/late.tgz")}, {"package_sha256", digest}});
    server.put("/catalog.json", {200, none.dump()});
    // Switches the folder catalog off, so the served listing is the only place "late" can come
    // from.
    ASSERT_TRUE(set_catalog(*d, (temp() / "catalog").string(), false));
    ASSERT_TRUE(set_catalog(*d, server.url("/catalog.json"), true));

    // Nothing offers it: the cached listing, then a fresh one.
    EXPECT_EQ(installed("late"), "no catalog offers late");
    // Taken as a baseline because the first attempt may fetch more than once; the later check then
    // counts only what the second attempt adds.
    const std::size_t fetched = server.served("/catalog.json");
    ASSERT_GE(fetched, 1u);
    // The catalog lists it now; the cache, still fresh, does not.
    server.put("/catalog.json", {200, listed.dump()});
    // The cached listing is still the empty one, so this succeeds only if the miss leads to a
    // fresh fetch.
    ASSERT_EQ(installed("late"), "late");
    EXPECT_EQ(server.served("/catalog.json"), fetched + 1) << "one fresh listing, after the cache failed to name it";
    EXPECT_EQ(slurp(profile() / "frames" / "late" / "public" / "index.html"), "<p>late");
    const json marks = json::parse(slurp(profile() / "frames" / "late" / "frame.json"));
    // The source mark is the address of the listing, not that of the package, though the files
    // came from the package.
    EXPECT_EQ(marks["catalog_source"], server.url("/catalog.json"));
    EXPECT_EQ(marks["catalog_version"], "2026-03-04");
}

// A session of a frame the library lacks waits in its live space; the
// install starts it there, by the frame's folder name when the catalog's id
// is not one.
TEST_F(FramesIn, ALiveSpaceStartsItsWaitingSessionsOnceTheFrameIsInstalled) {
    // A capital letter makes "Board" no valid frame id, so the frame is installed as "board". The
    // session below already names it that way.
    spill(temp() / "catalog" / "Board" / "frame.json", R"({"name":"Board"})");
    spill(temp() / "catalog" / "Board" / "public" / "index.html", "<p>");
    // The sessions are put in the record before the space is raised, so the space comes up with
    // frames it cannot find yet.
    put_record("plain", [](space::Space& r) {
        const auto waiting = [](const char* id, const char* frame) {
            space::Session s;
            s.id = id;
            s.frame = frame;
            return s;
        };
        // One session for each install below, and one whose frame never comes. Each install must
        // start its own session and leave the others waiting.
        r.sessions = {waiting("drawing", "sketch"), waiting("pinned", "board"), waiting("elsewhere", "nowhere")};
    });
    const auto live = raise(address);
    ASSERT_FALSE(live->session("drawing")) << "no frame to run yet";
    ASSERT_EQ(installed("sketch"), "sketch");
    EXPECT_TRUE(live->session("drawing"));
    EXPECT_FALSE(live->session("pinned"));
    // Asked for by the catalog's id, answered with the folder's name; it is the second that
    // sessions are matched against.
    ASSERT_EQ(installed("Board"), "board");
    EXPECT_TRUE(live->session("pinned"));
    EXPECT_FALSE(live->session("elsewhere"));
}

TEST_F(FramesIn, ATandemFrameHeldWithoutConsentIsLeftUnstarted) {
    ASSERT_TRUE(hold_files(*d, address, "t",
                           {{"frame.json", R"({"name":"T","frame_type":"tandem"})"}, {"frame.ts", std::string(k_echo_ts)},
                            {"public/index.html", "<p>"}},
                           Replace::no));
    // The call succeeds although nothing starts: it reports the path with a null id and running
    // false, so the caller can still ask for consent. Only a real failure would come back as an
    // error.
    auto ran = run_held(*d, address, "_frames/t", false);
    ASSERT_TRUE(ran) << ran.error().message;
    EXPECT_EQ((*ran)["running"], false);
    EXPECT_TRUE((*ran)["id"].is_null());
    EXPECT_EQ((*ran)["path"], "_frames/t");
    // The record is checked as well: a frame left unstarted must not leave a session behind that
    // would start it later.
    EXPECT_TRUE(std::ranges::none_of(record().sessions, [](const space::Session& s) { return s.path == "_frames/t"; }));
}

TEST_F(FramesIn, IdsThatAreRefusedBeforeAnyCatalogIsRead) {
    // The rows before the last fail on the id alone: "poll" belongs to a bundled frame and the
    // others are not ids. Quotes, backslashes and control characters are escaped in the message.
    // "nowhere" is a proper id, so it gets as far as the catalogs and fails there.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"poll", "poll comes with Tarnwick: a catalog's frame of that name cannot replace it"},
        {"", "\"\" is not a frame's id"},
        {"..", "\"..\" is not a frame's id"},
        {"/", "\"/\" is not a frame's id"},
        {"\"\\\x01", "\"\\\"\\\\\\u0001\" is not a frame's id"},
        {"nowhere", "no catalog offers nowhere"},
    };
    for (const auto& [id, expected] : cases) EXPECT_EQ(installed(id), expected) << id;
    // The refusal of a bundled name comes before any folder is made for it.
    EXPECT_FALSE(fs::exists(profile() / "frames" / "poll"));
}

TEST_F(FramesIn, AdoptionKeepsToFoldersOutsideTheProfile) {
    // Nearly all of these folders get a valid frame.json, so their refusals can come only from
    // where they lie or what they are called. "bare" has none, and "missing" is never made.
    spill(folder / "inside" / "frame.json", "{}");
    spill(profile() / "chats" / "c" / "frame.json", "{}");
    spill(profile() / "frame.json", "{}");
    spill(temp() / "accounts" / "frame.json", "{}");
    spill(profile() / "frames" / "x" / "frame.json", "{}");
    spill(temp() / "own" / "My Notes" / "frame.json", "{}");
    spill(temp() / "own" / "plain_one" / "frame.json", R"({"name":"Plain"})");
    fs::create_directories(temp() / "own" / "bare");
    const std::string in_space = "that folder is in a space: add it to your frames from there, as a copy";
    const std::string holds = "that folder holds this profile's files: a frame cannot be kept there";
    // The refusals in three groups: inside a space, which includes a folder under the profile's
    // chats; among the profile's own files, including the accounts folder outside it; and paths
    // that are free but hold no usable frame. The suggested name is the folder's in lower case
    // with the space turned into "_".
    const std::vector<std::pair<fs::path, std::string>> cases = {
        {folder / "inside", in_space},
        {profile() / "chats" / "c", in_space},
        {profile(), holds},
        {temp() / "accounts", holds},
        {profile() / "frames" / "x", holds},
        {temp() / "own" / "missing", "nothing at " + (temp() / "own" / "missing").string()},
        {temp() / "own" / "bare", "a frame has a frame.json at its root"},
        {temp() / "own" / "My Notes",
         "a frame's id is its folder's name, 1–64 of a-z, 0-9 and _: rename My Notes (my_notes would do) and add it again"},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(adopted(path), expected) << path;
    // None of the refused folders was recorded on the way to its refusal.
    EXPECT_TRUE(library::external(profile()).empty());

    EXPECT_EQ(adopted(temp() / "own" / "plain_one"), "plain_one");
    // Adopting the same folder again gives the same id and adds no second entry, as the count
    // below shows.
    EXPECT_EQ(adopted(temp() / "own" / "plain_one"), "plain_one");
    EXPECT_EQ(library::external(profile()).size(), 1u);
}

TEST_F(FramesIn, HeldFramesAreWrittenWhereAnEditorKeepsThem) {
    // A copy held as a viewer, to set beside the home: both are refused with the same words.
    copy("seen", "viewer0address", [](space::Space& r) { r.replica->role = roles::Role::viewer; });
    const std::string refusal = "a frame is kept in a space by an editor or above, at their own copy";
    const FrameFiles files = {{"public/index.html", "<p>"}};
    for (const std::string& at : {home, std::string("viewer0address")}) {
        auto held = hold_files(*d, at, "f", files, Replace::no);
        ASSERT_FALSE(held);
        EXPECT_EQ(held.error().message, refusal);
    }
    // The refusal comes before any writing, so not even an empty _frames folder appears.
    EXPECT_FALSE(fs::exists(folder_of("home") / "_frames"));

    auto held = hold_files(*d, address, "f", {{"a.js", "1"}, {"old.js", "2"}, {"lib/deep.js", "3"}}, Replace::no);
    ASSERT_TRUE(held) << held.error().message;
    EXPECT_EQ(*held, "_frames/f");
    EXPECT_EQ(slurp(folder / "_frames" / "f" / "lib" / "deep.js"), "3");

    // From _frames/f the path "../../escape.js" would land in the space's own folder, which is
    // where the last check looks. b.js stands before it and is already written when the call
    // fails, while old.js survives: Replace::yes has removed nothing by then.
    auto climbing = hold_files(*d, address, "f", {{"b.js", "4"}, {"../../escape.js", "5"}}, Replace::yes);
    ASSERT_FALSE(climbing);
    EXPECT_EQ(climbing.error().message, "../../escape.js is no path inside the frame");
    EXPECT_EQ(slurp(folder / "_frames" / "f" / "b.js"), "4");
    EXPECT_TRUE(fs::exists(folder / "_frames" / "f" / "old.js"));
    EXPECT_FALSE(fs::exists(folder / "escape.js"));

    // Replace::no writes the given files over what is there and leaves the rest; Replace::yes with
    // the same list also removes old.js, which the list does not name.
    ASSERT_TRUE(hold_files(*d, address, "f", {{"a.js", "1"}}, Replace::no));
    EXPECT_TRUE(fs::exists(folder / "_frames" / "f" / "old.js"));
    ASSERT_TRUE(hold_files(*d, address, "f", {{"a.js", "1"}}, Replace::yes));
    EXPECT_FALSE(fs::exists(folder / "_frames" / "f" / "old.js"));
    EXPECT_TRUE(fs::exists(folder / "_frames" / "f" / "a.js"));
}

TEST_F(FramesIn, MakingAFrameInASpace) {
    const std::map<std::string, std::string> page = {{"public/index.html", "<p>"}};
    // The name is trimmed for display and put in lower case for the folder, so " Board " gives the
    // name "Board" in a generated frame.json and the path _frames/board.
    auto made = make_in_space(*d, std::nullopt, address, " Board ", page, false);
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_EQ((*made)["name"], "board");
    EXPECT_EQ((*made)["path"], "_frames/board");
    EXPECT_EQ(slurp(folder / "_frames" / "board" / "frame.json"), R"({"name":"Board"})");
    // The folder "board" is taken, so the second frame gets the next free name, board_2, and the
    // first is not overwritten.
    auto second = make_in_space(*d, std::nullopt, address, "Board", page, false);
    ASSERT_TRUE(second);
    EXPECT_EQ((*second)["name"], "board_2");

    // A name of spaces counts as empty once trimmed. index.html must lie under public/, not at the
    // root. A frame.json supplied by the caller must be a JSON object, so the array "[1]" is
    // refused.
    const std::vector<std::tuple<std::string, std::map<std::string, std::string>, std::string>> refusals = {
        {"  ", page, "a frame needs a name"},
        {"x", {{"index.html", "<p>"}}, "a frame needs public/index.html"},
        {"x", {{"public/index.html", "<p>"}, {"frame.json", "[1]"}}, "frame.json is not an object"},
    };
    for (const auto& [name, files, expected] : refusals) {
        // The agent's name fills the argument left empty above; each refusal reads just as written
        // in the table, with no mention of who asked.
        auto refused = make_in_space(*d, std::string("an agent"), address, name, files, false);
        ASSERT_FALSE(refused) << name;
        EXPECT_EQ(refused.error().message, expected);
    }
}

}  // namespace
}  // namespace tarnwick::daemon::frames_in_test
