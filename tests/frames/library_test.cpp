// The frames library on real folders: what a listing holds and in which
// order, an offer as JSON, the ports that name this machine, the adopted
// folders' file, where the shipped frames are found, and the path test of
// the old placement.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "common/temp_folder.hpp"
#include "frames/library.hpp"
#include "substrate/test_relay.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace tarnwick::library::library_test {
namespace {

namespace fs = std::filesystem;

using testing::ScopedEnv;
using testing::spill;

// Writes the text as the folder's frame.json. The callers hand in folders that nothing has created
// yet, so this leans on spill to make the parents.
void lib_frame(const fs::path& folder, std::string_view manifest) { spill(folder / "frame.json", manifest); }

// Gives each test a profile and a shipped root below one temporary folder. The three functions
// only work out paths and create nothing, so a test that writes straight into the profile calls
// create_directories first.
class LibraryTest : public testing::TempFolderTest {
protected:
    fs::path profile() const { return temp() / "profile"; }
    fs::path shipped() const { return temp() / "shipped"; }
    // Asked of the library code rather than spelled out, so the tests don't depend on where the
    // folder lies in relation to the profile.
    fs::path library() const { return dir(profile()); }

    // Points the listing at the test's own shipped folder, so no frames installed on the machine
    // can leak into a result. The initialiser calls temp(), so the base has to have its folder
    // ready once constructed, not first in SetUp.
    ScopedEnv frames{"TARNWICK1_FRAMES", (temp() / "shipped").c_str()};
};

// (id, source, name, type, follows) of each offer, in listing order.
using Row = std::tuple<std::string, std::string, std::string, std::string, std::string>;
// Flattens offers so that one EXPECT_EQ checks both content and order. An offer that follows
// nothing shows as "-". Fields outside the tuple, such as presents or folder, are not compared and
// need their own checks.
std::vector<Row> lib_rows(const std::vector<Offer>& offers) {
    std::vector<Row> out;
    for (const auto& o : offers) out.emplace_back(o.id, o.source, o.name, o.type, o.follows.value_or("-"));
    return out;
}

// Sets up one folder for each way to be listed, dropped or overruled. Names sort by byte, so Zebra
// (0x5A) comes before apple (0x61), and doc_editor precedes doc_editor_2 where both are named
// Docs.
TEST_F(LibraryTest, ListsLibraryControlRoomAndAdoptedFoldersFirstIdWinningSortedByNameBytes) {
    // This id is reported as shipped although it lies in the library. The next folder has the same
    // name but another id and counts as installed.
    lib_frame(library() / "doc_editor", R"({"name":"Docs"})");
    lib_frame(library() / "doc_editor_2", R"({"name":"Docs","frame_type":"tandem"})");
    // An unmodified frame with a catalog source follows it. The apple frame below names the same
    // source but is marked as modified by the user, so its row shows "-".
    lib_frame(library() / "zeta", R"({"name":"Zebra","catalog_source":"https://c.example/i.json"})");
    lib_frame(library() / "apple", R"({"name":"apple","catalog_source":"https://c.example/i.json","modified_by_user":true})");
    // An empty name falls back to the id. A name of the wrong type, as in the next folder, fails
    // the manifest and drops the folder from the listing.
    lib_frame(library() / "unnamed", R"({"name":""})");
    lib_frame(library() / "broken", R"({"name":1})");
    spill(library() / "no_manifest" / "index.html", "x");
    spill(library() / "plain_file", "x");
    fs::create_directories(library() / "as_folder" / "frame.json");  // frame.json must be a file
    lib_frame(library() / "control_room", R"({"name":"Mine"})");  // wins over the shipped one
    lib_frame(shipped() / "control_room", R"({"name":"Shipped room"})");
    // Loses to the library's own zeta, since the first offer of an id wins and adopted folders
    // come last.
    lib_frame(temp() / "elsewhere" / "zeta", R"({"name":"Adopted zeta"})");
    lib_frame(temp() / "elsewhere" / "kept", R"({"name":"Kept","frame_type":"web"})");
    // The folder gone is never created, yet it is listed as linked with the default manifest and
    // its folder name.
    ASSERT_TRUE(set_external(profile(), {temp() / "elsewhere" / "zeta", temp() / "elsewhere" / "kept",
                                         temp() / "elsewhere" / "gone"}));

    const std::vector<Row> want = {
        {"doc_editor", "shipped", "Docs", "Static", "-"},
        {"doc_editor_2", "installed", "Docs", "Tandem", "-"},
        {"kept", "linked", "Kept", "Web", "-"},
        {"control_room", "installed", "Mine", "Static", "-"},
        {"zeta", "installed", "Zebra", "Static", "https://c.example/i.json"},
        {"apple", "installed", "apple", "Static", "-"},
        {"gone", "linked", "gone", "Static", "-"},
        {"unnamed", "installed", "unnamed", "Static", "-"},
    };
    EXPECT_EQ(lib_rows(on_disk(profile())), want);
}

// Only the profile is created, because set_external writes its file there. The library folder
// stays missing, which must read as empty and not as a failure.
TEST_F(LibraryTest, AnEmptyOrMissingLibraryStillListsTheControlRoomAndAdoptedFolders) {
    fs::create_directories(profile());
    lib_frame(shipped() / "control_room", R"({"name":"Control room","kind":"admin"})");
    lib_frame(temp() / "mine", R"({"name":"Mine"})");
    ASSERT_TRUE(set_external(profile(), {temp() / "mine"}));
    const std::vector<Row> want = {
        {"control_room", "shipped", "Control room", "Static", "-"},
        {"mine", "linked", "Mine", "Static", "-"},
    };
    const auto offers = on_disk(profile());
    EXPECT_EQ(lib_rows(offers), want);
    ASSERT_EQ(offers.size(), 2u);
    EXPECT_EQ(offers[0].presents, Presents::admin);
    EXPECT_EQ(offers[0].folder, fs::path(shipped() / "control_room"));
}

TEST_F(LibraryTest, AShippedRootThatDoesNotExistListsTheControlRoomWithTheDefaultManifest) {
    // Replaces the fixture's value for this test. A local is destroyed before the fixture's
    // members, so the two settings nest.
    ScopedEnv missing{"TARNWICK1_FRAMES", (temp() / "nowhere").c_str()};
    EXPECT_EQ(shipped_root(), fs::path(temp() / "nowhere")) << "used as given, unchecked";
    const std::vector<Row> want = {{"control_room", "shipped", "control_room", "Static", "-"}};
    // The profile was not created here either, so the control room is listed with nothing at all
    // on disk.
    EXPECT_EQ(lib_rows(on_disk(profile())), want);
}

TEST_F(LibraryTest, AnOfferAsJsonKeepsTheTablesOrderAndLeavesOutWhatIsUnset) {
    lib_frame(library() / "weather",
              R"({"name":"Weather","description":"Rain or shine","frame_type":"tandem","kind":"space",)"
              R"("catalog_source":"https://c.example/i.json","tags":["sky"],"opens":["*.wx"],)"
              R"("opens_folders":["forecasts"],"icon":"ph:sun","color":"#ffcc00","modified_at":"2026-01-02",)"
              R"("permissions_backend":{"keys":{"zeta":"z","openai":"words"},)"
              R"("net":["localhost:11434","api.example.com:443","127.0.0.1:8080"]}})");
    lib_frame(library() / "bare", "{}");
    // Loads the manifest directly first. A mistake in the long text above then fails with its
    // message, where the listing would merely lack the offer.
    const auto loads = Manifest::load(library() / "weather");
    ASSERT_TRUE(loads) << loads.error().message;
    const auto offers = on_disk(profile());
    ASSERT_EQ(offers.size(), 3u) << "with the shipped root's control room";
    // A copy, because fields are filled in below, while bare stays a reference into offers.
    Offer weather = offers[0];  // "W" sorts before "b"
    const Offer& bare = offers[1];
    // Unset texts such as description, presents and follows are left out, but empty lists stay as
    // [], usage keeps its zeros and an unknown ready is written as null. The folder is pasted in
    // unescaped, which works as long as the temporary path holds nothing JSON would escape.
    EXPECT_EQ(to_compact(to_json(bare)),
              R"({"id":"bare","name":"bare","source":"installed","type":"Static","folder":")" +
                  (library() / "bare").string() +
                  R"(","instances":[],"trying":false,"tags":[],"opens":[],"opens_folders":[],)"
                  R"("usage":{"opens30":0,"total":0},"ready":null})");
    EXPECT_EQ(weather.wants_keys, (std::vector<std::string>{"openai", "zeta"})) << "in byte order";
    // Ports keep the order of the net list, and api.example.com:443 adds none because it does not
    // name this machine.
    EXPECT_EQ(weather.local_ports, (std::vector<std::uint16_t>{11434, 8080}));
    // The listing leaves these fields at their defaults, so they are filled by hand to see them
    // written. The repeated address must appear twice, as instances are not merged.
    weather.ready = true;
    weather.instances = {"addr1", "addr1"};
    weather.usage = usage::Summary{3, 9, 1700000000, 1600000000};
    EXPECT_EQ(to_compact(to_json(weather)),
              R"({"id":"weather","name":"Weather","description":"Rain or shine","source":"installed",)"
              R"("type":"Tandem","presents":"space","folder":")" +
                  (library() / "weather").string() +
                  R"(","follows":"https://c.example/i.json","instances":["addr1","addr1"],"trying":false,)"
                  R"("tags":["sky"],"opens":["*.wx"],"opens_folders":["forecasts"],)"
                  R"("usage":{"opens30":3,"total":9,"last_opened":1700000000,"first_used":1600000000},)"
                  R"("icon":"ph:sun","color":"#ffcc00","version":"2026-01-02","ready":true})");
}

// The listing's answer is written without the JSON tree; it must stay the
// tree's bytes for every text a manifest or a catalog can carry.
TEST(LibraryJson, AppendedOffersAreTheBytesOfTheirJsonTree) {
    using namespace std::string_literals;
    // Besides escapes, the list holds malformed UTF-8 of several kinds, which both writers must
    // replace in the same way. The s suffix matters on the controls entry: a plain literal would
    // end at its NUL.
    const std::string texts[] = {
        "",
        "plain words",
        "quote \" backslash \\ slash / </script>",
        "controls \x01\x1f\x7f \b\f\n\r\t and a NUL \0 inside"s,
        "caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x8C\xA7 \xE2\x80\xA8",
        "bad \xFF byte",
        "overlong \xC0\xAF slash",
        "surrogate \xED\xA0\x80 half",
        "cut short \xE2\x82",
        "last byte cut \xF0\x9F\x8C",
    };
    std::vector<Offer> offers;
    for (const auto& text : texts) {
        // The same text goes into each text field, so an escape forgotten for a single field still
        // shows.
        Offer o;
        o.id = text;
        o.name = text;
        o.description = text;
        o.source = text;
        o.type = text;
        o.follows = text;
        o.instances = {text, text};
        o.tags = {text};
        o.opens = {};
        // The empty middle entry checks that separators depend on position and not on whether
        // something was written before.
        o.opens_folders = {text, "", text};
        o.icon = o.color = o.icon_data = o.version = text;
        o.folder = fs::path("/somewhere") / text;
        offers.push_back(std::move(o));
    }
    Offer bare;
    bare.id = "bare";
    offers.push_back(bare);
    for (const auto kind : {Presents::space, Presents::home, Presents::admin, Presents::conjure, Presents::chat}) {
        Offer o = bare;
        o.presents = kind;
        // Sets ready to false for the other kinds, which must differ from the null of the bare
        // offer.
        o.ready = kind == Presents::home;
        o.trying = kind == Presents::admin;
        // The chat offer carries the largest 32-bit and 64-bit counts, and a last opening of 0,
        // which is a set value and must not be dropped like nullopt.
        o.usage = kind == Presents::chat ? usage::Summary{4294967295u, 18446744073709551615ull, 0, 1}
                                         : usage::Summary{1, 2, std::nullopt, 1700000000};
        offers.push_back(std::move(o));
    }
    for (const auto& offer : offers) {
        // Starts with a bracket already in the string, so append_json is also held to adding at
        // the end and leaving earlier text alone.
        std::string written = "[";
        library::append_json(written, offer);
        written += ']';
        EXPECT_EQ(written, "[" + to_compact(to_json(offer)) + "]") << debug_quoted(offer.id);
    }
}

TEST_F(LibraryTest, FindingOneIdGivesTheListingsOfferOfIt) {
    lib_frame(library() / "doc_editor", R"({"name":"Docs"})");
    lib_frame(library() / "zeta", R"({"name":"Zebra","catalog_source":"https://c.example/i.json"})");
    lib_frame(library() / "broken", R"({"name":1})");
    spill(library() / "no_manifest" / "index.html", "x");
    spill(library() / "plain_file", "x");
    fs::create_directories(library() / "as_folder" / "frame.json");
    // Two different folder names turn into the same lossy id. Which one is met first depends on
    // the directory order, so the test compares both lookups and expects no fixed name.
    lib_frame(library() / std::string("caf\xff"), R"({"name":"First"})");
    lib_frame(library() / std::string("caf\xfe"), R"({"name":"Second"})");
    lib_frame(library() / "control_room", R"({"name":"Mine"})");
    lib_frame(shipped() / "control_room", R"({"name":"Shipped room"})");
    lib_frame(temp() / "elsewhere" / "zeta", R"({"name":"Adopted zeta"})");
    lib_frame(temp() / "elsewhere" / "broken", R"({"name":"Adopted broken"})");
    lib_frame(temp() / "elsewhere" / "kept", R"({"name":"Kept"})");
    lib_frame(temp() / "other" / "kept", R"({"name":"Kept twice"})");
    // The order matters: other/kept stands before elsewhere/kept and so wins. The last path ends
    // in a separator and has an empty file name, which is why both "" and "trailing" are among the
    // ids asked for.
    ASSERT_TRUE(set_external(profile(), {temp() / "elsewhere" / "zeta", temp() / "elsewhere" / "broken",
                                         temp() / "other" / "kept", temp() / "elsewhere" / "kept",
                                         temp() / "elsewhere" / "gone", temp() / "trailing" / ""}));
    // Compares the direct lookup with a fresh listing on each call, so it also holds after folders
    // change. An id absent from both counts as agreement. Only what the JSON shows is compared, so
    // wants_keys and local_ports are not.
    const auto same_as_listed = [&](const std::string& id) {
        const auto listed = on_disk(profile());
        const auto in_list = std::ranges::find(listed, id, &Offer::id);
        const auto found = find_on_disk(profile(), id);
        if (in_list == listed.end()) return !found;
        return found && to_compact(to_json(*found)) == to_compact(to_json(*in_list));
    };
    const std::string ids[] = {"doc_editor", "zeta",      "broken",       "no_manifest", "plain_file", "as_folder",
                               "caf\xEF\xBF\xBD", "control_room", "kept", "gone",       "missing",    "",
                               "trailing"};
    for (const auto& id : ids) EXPECT_TRUE(same_as_listed(id)) << debug_quoted(id);
    EXPECT_EQ(find_on_disk(profile(), "broken")->source, "linked") << "a manifest that does not load gives way";
    EXPECT_EQ(find_on_disk(profile(), "kept")->name, "Kept twice") << "the first adopted folder of a name";

    // With the installed copy gone, the shipped control room has to come through in both lookups.
    fs::remove_all(library() / "control_room");
    EXPECT_TRUE(same_as_listed("control_room"));
    EXPECT_EQ(find_on_disk(profile(), "control_room")->name, "Shipped room");
}

TEST_F(LibraryTest, AFolderNameThatIsNotUtf8IsListedUnderItsLossyText) {
    lib_frame(library() / std::string("caf\xff"), "{}");
    const auto offers = on_disk(profile());
    // The second offer is the control room, which sorts later because "ca" comes before "co".
    ASSERT_EQ(offers.size(), 2u);
    EXPECT_EQ(offers[0].id, "caf\xEF\xBF\xBD");
    EXPECT_EQ(offers[0].name, offers[0].id);
}

TEST(LibraryPorts, OnlyLocalhostAndLoopbackWithADecimalPortCount) {
    const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> cases = {
        {"localhost:11434", 11434},
        {"127.0.0.1:+8080", 8080},
        {"localhost:0", 0},
        {"localhost:65535", 65535},
        {"localhost:0080", 80},
        {"localhost:", std::nullopt},
        {"localhost:+", std::nullopt},
        {"localhost:99999", std::nullopt},
        {"localhost:65536", std::nullopt},
        {"localhost:++80", std::nullopt},
        {"localhost:-80", std::nullopt},
        {"localhost:80a", std::nullopt},
        {"localhost:8 0", std::nullopt},
        {"[::1]:1234", std::nullopt},
        {"LOCALHOST:80", std::nullopt},
        {"127.0.0.2:80", std::nullopt},
        {"localhost", std::nullopt},
        {"api.example.com:443", std::nullopt},
    };
    for (const auto& [entry, port] : cases) EXPECT_EQ(local_port(entry), port) << entry;
}

TEST_F(LibraryTest, FoldersUnderFollowLinksAndNeedARegularFrameJson) {
    lib_frame(temp() / "real", "{}");
    lib_frame(library() / "plain", "{}");
    fs::create_directories(library());
    // A linked folder is reported under its path in the library, not under its target. Likewise a
    // frame.json that links to a regular file counts, while a link to nothing is passed over.
    fs::create_directory_symlink(temp() / "real", library() / "linked");
    spill(temp() / "manifest.json", "{}");
    fs::create_directories(library() / "manifest_link");
    fs::create_symlink(temp() / "manifest.json", library() / "manifest_link" / "frame.json");
    fs::create_directory_symlink(temp() / "nowhere", library() / "dangling");
    auto found = folders_under(library());
    // Sorted here so that the test does not depend on the order of the directory.
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<fs::path>{library() / "linked", library() / "manifest_link", library() / "plain"}));
    EXPECT_TRUE(folders_under(temp() / "missing").empty());
}

TEST_F(LibraryTest, AdoptedFoldersAreWrittenPrettyAndReadOnlyAsAnArrayOfStrings) {
    fs::create_directories(profile());
    ASSERT_TRUE(set_external(profile(), {"/a/one", "/b/two"}));
    EXPECT_EQ(slurp(profile() / "frames.json"), "[\n  \"/a/one\",\n  \"/b/two\"\n]");
    EXPECT_EQ(external(profile()), (std::vector<fs::path>{"/a/one", "/b/two"}));

    // One bad element empties the whole list: ["/a", 1] does not yield /a. The last text is given
    // its length of 7 so that the raw NUL inside the JSON string survives.
    const std::vector<std::string> unread = {"", "{}", "\"/a\"", "[\"/a\", 1]", "[\"/a\"", std::string("[\"/a\0\"]", 7)};
    for (const auto& text : unread) {
        spill(profile() / "frames.json", text);
        EXPECT_TRUE(external(profile()).empty()) << text;
    }
    fs::remove(profile() / "frames.json");
    EXPECT_TRUE(external(profile()).empty());

    spill(profile() / "frames.json", "[\"/kept\"]");
    // The good path /ok does not get through on its own. One path that is not UTF-8 refuses the
    // call before the file is touched.
    const auto refused = set_external(profile(), {"/ok", std::string("/bad\xff")});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "frames.json: /bad\xEF\xBF\xBD is not UTF-8 text");
    EXPECT_EQ(slurp(profile() / "frames.json"), "[\"/kept\"]") << "nothing written";
}

TEST(LibraryPlacement, InLibraryIsTheOldFolderOrBelowIt) {
    // The first path segment must match whole, so neither a longer name nor a later segment
    // counts.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"_library", true}, {"_library/a", true},   {"_library/a/b", true},
        {"_libraryx", false}, {"x/_library", false}, {"", false}, {"library", false},
    };
    for (const auto& [path, inside] : cases) EXPECT_EQ(in_library(path), inside) << path;
}

TEST_F(LibraryTest, TheShippedRootIsTheVariableElseTheFirstResourceFolderCanonicalised) {
    fs::create_directories(temp() / "app" / "frames");
    fs::create_directories(temp() / "res" / "frames");
    spill(temp() / "plain" / "frames", "a file is no shipped root");
    // The way through bin/.. makes the path non-canonical, so the results below show that it is
    // resolved. The folder bin must exist for that, hence the next line.
    const fs::path app = temp() / "app" / "bin" / ".." ;
    fs::create_directories(temp() / "app" / "bin");
    // Tried in order: none is missing, plain holds a file called frames, and app is the first with
    // a real folder, so res is never reached.
    const std::vector<fs::path> resources = {temp() / "none", temp() / "plain", app, temp() / "res"};

    // A value given by the variable is returned even though nothing exists there. Only the
    // resource folders are checked on disk.
    EXPECT_EQ(shipped_root_in("/not/there", resources), fs::path("/not/there"));
    EXPECT_EQ(shipped_root_in(std::string("/bad\xff"), resources), fs::canonical(temp() / "app" / "frames"))
        << "a value that is not text is passed over";
    EXPECT_EQ(shipped_root_in(std::nullopt, resources), fs::canonical(temp() / "app" / "frames"));
    EXPECT_EQ(shipped_root_in(std::nullopt, {temp() / "res"}), fs::canonical(temp() / "res" / "frames"));
    EXPECT_EQ(shipped_root_in(std::nullopt, {temp() / "none", temp() / "plain"}), std::nullopt);
}

}  // namespace
}  // namespace tarnwick::library::library_test
