// Frames copied and adopted into the library, in process: a shipped frame
// copied to fresh folders with its fork marked, the copies' refusals and a
// failed copy that leaves nothing, adoption held to the caller's consent
// before anything changes, hostile paths, and a frame held in a space kept
// as a library frame. Also the catalogs' offers beside the library.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "daemon/daemon.hpp"
#include "daemon/frames/frames.hpp"
#include "frames/library.hpp"
#include "frames/manifest.hpp"
#include "session_edits_fixture.hpp"

namespace tarnwick::daemon::library_copies_test {
namespace {

using namespace testing_sessions;

// Both alternatives become text, so one string comparison can pin an ordinary error and a consent
// question alike. A consent question prints the access asked for as JSON, as in needs consent
// {"net":["*"]}.
std::string said(const FrameFailure& failure) {
    if (const auto* error = std::get_if<Error>(&failure)) return error->message;
    return "needs consent " + std::get<library::NeedsConsent>(failure).asks.to_json().dump();
}

// The helpers answer with an id on success and the failure's words otherwise, so a single
// EXPECT_EQ shows which of the two came back and a table of cases can mix both.
struct LibraryCopies : SessionEdits {
    void SetUp() override {
        SessionEdits::SetUp();
        // A shipped frame lies in the library under its own id.
        library_frame("journal", R"({"name":"Journal","modified_at":"2026-01-01"})");
        // Only the page under public may reach a copy. The other three are bait: data at the root,
        // data one folder down, and the .git folder, each looked for again in the copies.
        spill(frames() / "journal" / "public" / "index.html", "<p>journal");
        spill(frames() / "journal" / "data" / "entries.json", "[1]");
        spill(frames() / "journal" / ".git" / "HEAD", "ref");
        spill(frames() / "journal" / "sub" / "data" / "x", "deep data");
    }
    fs::path frames() const { return profile() / "frames"; }
    std::string copied(const std::string& id) {
        auto copy = copy_to_library(*d, id);
        return copy ? copy->id : copy.error().message;
    }
    std::string adopted(const AdoptAsk& ask, const library::Consent& consent) {
        auto entry = adopt(*d, ask, consent);
        return entry ? entry->id : said(entry.error());
    }
    // Names whatever lies directly under frames, so a half-made copy would show up as well.
    // Directory iteration has no fixed order, hence the sort before two snapshots are compared.
    std::vector<std::string> library_folders() const {
        std::vector<std::string> out;
        for (const auto& item : fs::directory_iterator(profile() / "frames")) out.push_back(item.path().filename());
        std::ranges::sort(out);
        return out;
    }
    // Left as constructed, it asks for no access. Consent::allowed(nothing) therefore turns down
    // even a frame that wants one named host.
    manifest::Access nothing;
};

TEST_F(LibraryCopies, AShippedFrameIsCopiedToFreshFoldersMarkedAsForks) {
    // The order of these two calls matters: journal itself holds the plain id, so the first copy
    // takes _2 and the second, finding that taken too, takes _3.
    EXPECT_EQ(copied("journal"), "journal_2");
    EXPECT_EQ(copied("  journal \t"), "journal_3") << "the id is trimmed";
    for (const std::string copy : {"journal_2", "journal_3"}) {
        const auto manifest = library::Manifest::load(frames() / copy);
        ASSERT_TRUE(manifest) << copy;
        EXPECT_EQ(manifest->forked_from, "journal");
        EXPECT_TRUE(manifest->modified_by_user);
        EXPECT_EQ(slurp(frames() / copy / "public" / "index.html"), "<p>journal");
        EXPECT_FALSE(fs::exists(frames() / copy / "data")) << "a copy starts without the frame's data";
        EXPECT_FALSE(fs::exists(frames() / copy / "sub" / "data")) << "at any depth";
        EXPECT_FALSE(fs::exists(frames() / copy / ".git"));
    }
    const auto listed = library::on_disk(profile());
    const auto copy = std::ranges::find(listed, "journal_2", &library::Offer::id);
    ASSERT_NE(copy, listed.end());
    EXPECT_EQ(copy->source, "installed");
    EXPECT_EQ(json::parse(slurp(frames() / "journal" / "frame.json"))["name"], "Journal") << "the original is untouched";
}

TEST_F(LibraryCopies, OnlyAShippedFrameIsCopiedAndAFailedCopyLeavesNothing) {
    library_frame("mine_own", R"({"name":"Mine"})");
    spill(temp() / "outside" / "linked_one" / "frame.json", R"({"name":"Linked"})");
    // Adopted by link, so its files stay outside the library. The refusal below names the
    // canonical path, which can differ from temp() when the temporary folder is itself reached
    // through a link.
    ASSERT_TRUE(adopt_tool(*d, temp() / "outside" / "linked_one"));
    // A link leading out of the frame fails the copy part way.
    library_frame("poll", R"({"name":"Poll"})");
    spill(temp() / "secret.txt", "not for a copy");
    fs::create_symlink(temp() / "secret.txt", frames() / "poll" / "zz_link");
    // Taken after all the frames are in place and before the first refusal, so any difference
    // later comes from the copy attempts alone.
    const std::vector<std::string> before = library_folders();

    // Each answer is compared whole. The empty id leaves two spaces in its message, because
    // nothing stands between "called" and "on".
    const struct {
        std::string id;
        std::string answer;
    } cases[] = {
        {"nowhere", "no frame called nowhere on this device"},
        {"", "no frame called  on this device"},
        {"mine_own", "mine_own is already yours to edit at " + (frames() / "mine_own").string()},
        {"linked_one",
         "linked_one is already yours to edit at " + fs::canonical(temp() / "outside" / "linked_one").string()},
    };
    for (const auto& c : cases) EXPECT_EQ(copied(c.id), c.answer) << c.id;
    // The wording of this failure is left open; what counts is that no id comes back and that the
    // folder list matches the snapshot, so whatever was copied before the link was met is gone
    // again.
    const std::string failed = copied("poll");
    EXPECT_NE(failed, "poll_2") << "a link out of the frame is never carried into a copy";
    EXPECT_EQ(library_folders(), before) << "no folder is left by a refused or failed copy";
}

TEST_F(LibraryCopies, AdoptionIsHeldToTheConsentBeforeAnythingChanges) {
    spill(temp() / "own" / "wide" / "frame.json", R"({"name":"Wide","permissions_backend":{"net":["*"]}})");
    spill(temp() / "own" / "narrow" / "frame.json",
          R"({"name":"Narrow","permissions_backend":{"net":["a.example"]}})");
    spill(temp() / "own" / "broken" / "frame.json", "not json");
    // The two consents differ on a named host: agent refuses only the whole network, "*", while
    // none refuses both. That is why the narrow folder is turned away under none and adopted under
    // agent.
    const auto agent = library::Consent::no_whole_network();
    const auto none = library::Consent::allowed(nothing);
    const struct {
        std::string folder;
        const library::Consent* consent;
        std::string answer;
    } cases[] = {
        {"wide", &agent, R"(needs consent {"net":["*"]})"},
        {"narrow", &none, R"(needs consent {"net":["a.example"]})"},
        {"broken", &none, "frame.json: "},
        {"narrow", &agent, "narrow"},
    };
    // Only the start of each answer is compared, cut to the length of the expected text. For the
    // broken manifest that is the 12 characters of "frame.json: ", so the JSON parser's own words
    // may change.
    for (const auto& c : cases) {
        const std::string got = adopted({(temp() / "own" / c.folder).string(), std::nullopt}, *c.consent);
        EXPECT_EQ(got.substr(0, c.answer.size()), c.answer) << c.folder;
    }
    ASSERT_EQ(library::external(profile()).size(), 1u) << "only the frame that passed is linked";
    // Adopting the linked folder again gives back the id it already has, not narrow_2.
    EXPECT_EQ(adopted({(temp() / "own" / "narrow").string(), std::nullopt}, agent), "narrow");
    EXPECT_EQ(library::external(profile()).size(), 1u) << "the same folder again is listed once";
}

TEST_F(LibraryCopies, HostilePathsFindNothingAndKeepNothing) {
    fs::create_directories(temp() / "loops");
    // The links point at each other, so resolving either one ends in an error, not at a folder.
    fs::create_symlink(temp() / "loops" / "b", temp() / "loops" / "a");
    fs::create_symlink(temp() / "loops" / "a", temp() / "loops" / "b");
    spill(temp() / "own" / "real_one" / "frame.json", "{}");
    spill(folder / "_frames" / "t" / "frame.json", "{}");
    // Cut at the NUL, as a C call would read it, this path names real_one, which does hold a
    // frame. Expecting "nothing at" proves the whole string is judged. The NUL is built with a
    // count because appending the literal "\0" would add no character.
    const std::string nul = (temp() / "own" / "real_one").string() + std::string(1, '\0') + "x";
    // With its slash this is 4097 characters, past Linux's limits for a path and for a single
    // name, so the file system answers with an error instead of a plain "not found".
    const std::string long_path = "/" + std::string(4096, 'a');
    const auto none = library::Consent::allowed(nothing);
    const struct {
        std::string path;
        std::string answer;
    } cases[] = {
        {nul, "nothing at " + nul},
        {long_path, "nothing at " + long_path},
        {(temp() / "loops" / "a").string(), "nothing at " + (temp() / "loops" / "a").string()},
        {(folder / "_frames" / ".." / "_frames" / "t").string(),
         "that folder is in a space: add it to your frames from there, as a copy"},
    };
    // A failing case prints the path's length, since the paths themselves may hold a NUL or run to
    // thousands of characters.
    for (const auto& c : cases) EXPECT_EQ(adopted({c.path, std::nullopt}, none), c.answer) << c.path.size();
    EXPECT_TRUE(library::external(profile()).empty());
}

TEST_F(LibraryCopies, AFrameHeldInASpaceIsKeptAsACopyOfItsOwn) {
    // The new id comes from this name, lowered and joined with an underscore, not from the folder
    // name t.
    spill(folder / "_frames" / "t" / "frame.json", R"({"name":"Held Tally"})");
    spill(folder / "_frames" / "t" / "public" / "index.html", "<p>held");
    spill(folder / "_frames" / "t" / "data" / "rows.json", "[]");
    // A frame outside the space, asking for the whole network.
    spill(profile() / "spaces" / "wide" / "frame.json", R"({"permissions_backend":{"net":["*"]}})");
    const auto agent = library::Consent::no_whole_network();
    const auto none = library::Consent::allowed(nothing);

    // A path with a leading slash and one without both count from the space's root: the second
    // call below finds the same frame and only gets the next free id.
    EXPECT_EQ(adopted({"/_frames/t", address}, none), "held_tally");
    const auto kept = library::Manifest::load(frames() / "held_tally");
    ASSERT_TRUE(kept);
    // For a frame kept from a space the fork mark is the space's address, where a copy of a
    // library frame records the id it was copied from.
    EXPECT_EQ(kept->forked_from, address);
    EXPECT_FALSE(fs::exists(frames() / "held_tally" / "data"));
    EXPECT_EQ(slurp(folder / "_frames" / "t" / "public" / "index.html"), "<p>held") << "the space keeps its frame";
    EXPECT_EQ(adopted({"_frames/t", address}, none), "held_tally_2");

    const auto before = library_folders();
    // The first four paths are refused for their shape, before any frame is looked at: had ../wide
    // been followed to the frame written above, agent's consent would have answered with needs
    // consent. _frames is a proper folder of the space and fails only for lack of a manifest.
    const struct {
        std::string path;
        std::string space;
        std::string answer;
    } cases[] = {
        {"../wide", address, "path: a folder of this space"},
        {"_frames/../../wide", address, "path: a folder of this space"},
        {"", address, "path: a folder of this space"},
        {".hidden/t", address, "path: a folder of this space"},
        {"_frames", address, "a frame has a frame.json at its root"},
        {"_frames/t", "nowhere0address", "this device did not join nowhere0address"},
    };
    for (const auto& c : cases) EXPECT_EQ(adopted({c.path, c.space}, agent), c.answer) << c.path;
    EXPECT_EQ(library_folders(), before) << "a refusal keeps nothing";
}

TEST_F(LibraryCopies, CatalogsOfferWhatTheLibraryLacksOncePerCatalog) {
    // Switched off so that the two folders below are the only catalogs making offers and the count
    // can be exact.
    ASSERT_TRUE(set_catalog(*d, library::builtin_catalog(), false));
    spill(temp() / "first" / "journal" / "frame.json", R"({"name":"Catalog journal"})");
    spill(temp() / "first" / "sketch" / "frame.json", R"({"name":"Sketch","tags":["draw"]})");
    spill(temp() / "second" / "sketch" / "frame.json", R"({"name":"Sketch again"})");
    ASSERT_TRUE(set_catalog(*d, (temp() / "first").string(), true));
    ASSERT_TRUE(set_catalog(*d, (temp() / "second").string(), true));

    // The frames already held are passed in, and their ids are left out of the offers. Of the
    // three catalog frames journal drops out, while sketch stays twice, once for each catalog, in
    // the order the catalogs were added.
    const auto held = library(*d);
    const auto offers = catalog_offers(*d, held);
    ASSERT_EQ(offers.size(), 2u) << "journal is the library's: never offered";
    EXPECT_EQ(offers[0].source, (temp() / "first").string());
    EXPECT_EQ(offers[1].source, (temp() / "second").string());
    // Compares the compact text, so field order and the values of absent fields are pinned too: a
    // new field in the offer has to be added here.
    EXPECT_EQ(to_compact(library::to_json(offers[0])),
              R"({"id":"sketch","name":"Sketch","source":")" + (temp() / "first").string() +
                  R"(","type":"Static","instances":[],"trying":false,"tags":["draw"],"opens":[],"opens_folders":[],)"
                  R"("usage":{"opens30":0,"total":0},"ready":null})");
}

}  // namespace
}  // namespace tarnwick::daemon::library_copies_test
