// Frames made, changed, unpacked and rewritten in process: a library make's
// checks in their order and what it writes, a conjure session's mark, the
// agent's consent, a change of a frame kept in a space, zips adopted under
// their manifest's name (never over a folder that appeared meanwhile) and
// refused ones that leave nothing, and a rewrite that keeps a snapshot
// first, reaches the home's rows and tells "frames" only when it wrote.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "backup/backups.hpp"
#include "daemon/backups/backups.hpp"
#include "daemon/daemon.hpp"
#include "daemon/frames/frames.hpp"
#include "daemon/rows/file_rows.hpp"
#include "frames/library.hpp"
#include "frames/manifest.hpp"
#include "session_edits_fixture.hpp"

namespace tarnwick::daemon::making_test {
namespace {

using namespace testing_sessions;

// Appends the low 16 bits of v, low byte first, which is the order zip records use. Higher bits
// are dropped without notice, so a name length passed here has to stay under 65536.
void put16(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>((v >> 8) & 0xff));
}
// Two put16 calls, low half first, so 0x04034B50 comes out as the bytes 50 4B 03 04, the mark a
// zip's local record opens with.
void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xffff);
    put16(out, v >> 16);
}
// A stored zip of these entries, local records only, then an end record.
std::string zip_of(const std::vector<std::pair<std::string, std::string>>& entries, std::uint16_t method = 0) {
    std::string out;
    for (const auto& [name, data] : entries) {
        // The calls from here to the extra-field length follow the fixed order of a zip local
        // header. A field added, dropped or given another width shifts all that follow, and the
        // name would be read from the wrong place.
        put32(out, 0x04034B50);
        put16(out, 20);
        put16(out, 0);
        // Method 0 means stored. A caller who passes 8 gets a record that claims deflate while the
        // bytes stay plain, which is how the refusal table below makes an entry that does not
        // unpack.
        put16(out, method);
        put32(out, 0);
        // The CRC field is 0 whatever the data is, after the time and date in one 32-bit zero.
        put32(out, 0);
        // Packed and unpacked size are the same number, since the data is written as it is.
        put32(out, static_cast<std::uint32_t>(data.size()));
        put32(out, static_cast<std::uint32_t>(data.size()));
        put16(out, static_cast<std::uint32_t>(name.size()));
        put16(out, 0);
        out += name + data;
    }
    // The end record is this mark and 18 zero bytes, 22 bytes in all, the shortest form there is.
    // Its entry counts are therefore 0 and there is no central directory, so the files can be
    // found only by walking the local records.
    put32(out, 0x06054B50);
    return out + std::string(18, '\0');
}

// Turns either kind of failure into one string, so that a table can hold a plain refusal and a
// request for consent in the same column. The consent form carries the asked access as JSON, for
// example needs consent {"net":["*"]}.
std::string said(const FrameFailure& failure) {
    if (const auto* error = std::get_if<Error>(&failure)) return error->message;
    return "needs consent " + std::get<library::NeedsConsent>(failure).asks.to_json().dump();
}

constexpr std::string_view k_index = "<p>hello</p>";

// Each helper here answers with a plain value, a name, a list or a count, so the tests can run
// tables of cases against the real library folder of the profile and the real change feed.
struct Making : SessionEdits {
    void SetUp() override {
        SessionEdits::SetUp();
        // The base SetUp has to run first, as the feed belongs to its daemon. Subscribing here,
        // before a test body runs, lets frames_told count what the test itself causes.
        changes_seen.emplace(d->feed().changes.subscribe());
    }
    fs::path frames() const { return profile() / "frames"; }
    // Lists everything directly under frames, plain files included, so a stray leftover of either
    // sort shows up. The error_code form gives an empty list when the folder does not exist yet,
    // and the sort is needed because a directory is read in no fixed order.
    std::vector<std::string> library_folders() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& item : fs::directory_iterator(frames(), ec)) out.push_back(item.path().filename());
        std::ranges::sort(out);
        return out;
    }
    // Gives the new frame's id, or the refusal as text. The id is also the folder's name under
    // frames, which the callers rely on when they read the files back.
    std::string made(const Maker& maker, const std::string& name, const MadeFiles& files) {
        auto entry = make_in_library(*d, maker, name, files);
        return entry ? entry->id : said(entry.error());
    }
    // Here `allowed` is the whole of the consent: a zip whose manifest asks for more comes back as
    // a "needs consent" text instead of an id.
    std::string adopted(const std::string& zip, const manifest::Access& allowed) {
        auto entry = adopt_zip(*d, zip, library::Consent::allowed(allowed));
        return entry ? entry->id : said(entry.error());
    }
    // Empties the feed and counts the "frames" messages in it; other messages are taken out and
    // dropped. A second call therefore counts only what was told since the first, and a test can
    // call it once just to start from zero.
    int frames_told() {
        int n = 0;
        for (;;) {
            auto got = changes_seen->try_receive();
            auto* text = std::get_if<std::string>(&got);
            if (!text) return n;
            if (*text == "frames") ++n;
        }
    }
    std::optional<Broadcast<std::string>::Receiver> changes_seen;
    manifest::Access nothing;
};

// The cases run in order against one library, and the order matters: the second "My Frame" becomes
// my_frame_2 because the first is standing, and the agent's "Wide" comes before the person's, so
// that wide is still free when the person makes it.
TEST_F(Making, ALibraryMakeChecksInOrderAndWritesWhatItWasSent) {
    const MadeFiles page = {{"public/index.html", std::string(k_index)}};
    const Maker person;
    // The session id must end up in the manifest as conjured_by, over whatever the sent frame.json
    // claims: the "Conj" case sends "someone" and gets "sess_1".
    const Maker conjure{std::string("sess_1"), true};
    // The flag is set as for the conjure, but with no session, so no mark is written: "Narrow"
    // keeps its frame.json byte for byte. The same `wide` manifest that asks for consent here is
    // simply made for the default Maker.
    const Maker agent{std::nullopt, true};
    const std::string wide = R"({"name":"Wide","permissions_backend":{"net":["*"]}})";
    // One row is one call of made: who makes, the name typed, the files sent, the id or refusal
    // expected, and the exact frame.json on disk. An empty answer means the wording is not pinned,
    // and an empty frame_json means there is no folder to read.
    const struct {
        Maker maker;
        std::string name;
        MadeFiles files;
        std::string answer;
        std::string frame_json;  // what lands, when made
    } cases[] = {
        {person, "  My Frame \t", page, "my_frame", R"({"name":"My Frame"})"},
        {person, "My Frame", page, "my_frame_2", R"({"name":"My Frame"})"},
        {person, " \n ", {}, "a frame needs a name", ""},
        {person, "x", {{"Public/Index.html", "<p>"}}, "a frame needs public/index.html", ""},
        {person, "x", {{"public/index.html", "<p>"}, {"frame.json", "{not json"}}, "", ""},
        {person, "Kept", {{"public/index.html", "<p>"}, {"frame.json", "{ \"name\" : \"Kept\" }"}}, "kept",
         "{ \"name\" : \"Kept\" }"},
        {conjure, "Conj",
         {{"public/index.html", "<p>"}, {"frame.json", R"({"zeta":1,"name":"Conj","conjured_by":"someone"})"}}, "conj",
         "{\n  \"conjured_by\": \"sess_1\",\n  \"name\": \"Conj\",\n  \"zeta\": 1\n}"},
        {conjure, "Arr", {{"public/index.html", "<p>"}, {"frame.json", "[1]"}}, "frame.json is not an object", ""},
        {agent, "Wide", {{"public/index.html", "<p>"}, {"frame.json", wide}}, R"(needs consent {"net":["*"]})", ""},
        {person, "Wide", {{"public/index.html", "<p>"}, {"frame.json", wide}}, "wide", wide},
        {agent, "Narrow", {{"public/index.html", "<p>"}, {"frame.json", R"({"name":"Narrow","permissions_backend":{"net":["a.example"]}})"}},
         "narrow", R"({"name":"Narrow","permissions_backend":{"net":["a.example"]}})"},
        {person, "Big", {{"public/index.html", std::string(remix::k_write_total_max, 'x')}},
         "that is more than a page may write at once", ""},
    };
    for (const auto& c : cases) {
        const std::string answer = made(c.maker, c.name, c.files);
        if (c.answer.empty()) continue;  // the manifest's own sentence; no folder, below
        EXPECT_EQ(answer, c.answer) << c.name;
        if (c.frame_json.empty()) continue;
        // Compared as text and not as JSON, because a person's own frame.json must land untouched,
        // odd spacing included, while a conjured one is written anew with sorted keys and an
        // indent of two.
        EXPECT_EQ(slurp(frames() / answer / "frame.json"), c.frame_json) << c.name;
        EXPECT_EQ(slurp(frames() / answer / "public" / "index.html"), c.files.at("public/index.html")) << c.name;
    }
    // Twelve cases, six of them made. The refused names x, Arr and Big must be missing, and wide
    // is there once, from the person's make.
    EXPECT_EQ(library_folders(), (std::vector<std::string>{"conj", "kept", "my_frame", "my_frame_2", "narrow", "wide"}))
        << "a refused make leaves no folder, the one too big to write included";
    // One message for each frame made, none for a refusal.
    EXPECT_EQ(frames_told(), 6);
}

TEST_F(Making, AChangeTakesOnlyAFolderNameAndLeavesUnnamedFilesAlone) {
    raise(address);
    // The name typed is "Tide Chart", but the folder is tide_chart, and the table below shows that
    // a change answers only to the latter.
    auto made = make_in_space(*d, std::nullopt, address, "Tide Chart",
                              {{"public/index.html", "<p>1"}, {"public/app.js", "one"}}, true);
    ASSERT_TRUE(made) << made.error().message;
    ASSERT_EQ((*made)["name"], "tide_chart");
    const Maker person;
    // The first three rows name something that is not a frame's folder here, among them a path
    // that climbs out and comes back to no kept frame. The last two name the right frame but send
    // a frame.json that must not be taken, one for its kind and one because it does not parse.
    const struct {
        std::string frame;
        MadeFiles files;
        std::string refusal;
    } refused[] = {
        {"Tide Chart", {{"public/app.js", "x"}}, "Tide Chart is not a frame kept in this space's frames"},
        {"../tide_chart", {{"public/app.js", "x"}}, "../tide_chart is not a frame kept in this space's frames"},
        {"nothing_here", {{"public/app.js", "x"}}, "nothing_here is not a frame kept in this space's frames"},
        {"tide_chart", {{"frame.json", R"({"name":"T","kind":"home"})"}}, ""},
        {"tide_chart", {{"frame.json", "{"}}, ""},
    };
    for (const auto& c : refused) {
        auto changed = change_in_space(*d, person, address, c.frame, c.files);
        ASSERT_FALSE(changed) << c.frame;
        // Where no refusal text is given, it is enough that the change failed.
        if (!c.refusal.empty()) {
            EXPECT_EQ(changed.error().message, c.refusal);
        }
    }
    EXPECT_EQ(slurp(folder / "_frames" / "tide_chart" / "public" / "app.js"), "one") << "no refusal wrote";

    // Only app.js is sent. A change is laid over the files that are there, so index.html has to
    // keep its first text; were the set taken as the whole frame, the page would vanish.
    auto changed = change_in_space(*d, person, address, "tide_chart", {{"public/app.js", "two"}});
    ASSERT_TRUE(changed) << changed.error().message;
    EXPECT_EQ(slurp(folder / "_frames" / "tide_chart" / "public" / "app.js"), "two");
    EXPECT_EQ(slurp(folder / "_frames" / "tide_chart" / "public" / "index.html"), "<p>1");
    // The keys are compared as a complete list, so a field added to or lost from the answer fails
    // here.
    std::vector<std::string> keys;
    for (const auto& [key, value] : changed->items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "path", "running", "space", "updated"}));
    EXPECT_EQ((*changed)["name"], "tide_chart");
    EXPECT_EQ((*changed)["path"], "_frames/tide_chart");
    EXPECT_EQ((*changed)["updated"], true);
}

TEST_F(Making, AZipLandsUnderItsManifestsNameAndRefusalsLeaveNothing) {
    const std::string tide = zip_of({{"frame.json", R"({"name":"Tide Chart"})"}, {"public/index.html", "<p>"}});
    EXPECT_EQ(adopted(tide, nothing), "tide_chart");
    // A folder of that name already there is never replaced.
    fs::create_directories(frames() / "tide_chart_2");
    // This folder has no frame.json and is no frame, yet it still takes the name. With tide_chart
    // also taken, the next free name is tide_chart_3.
    spill(frames() / "tide_chart_2" / "keep.txt", "mine");
    EXPECT_EQ(adopted(tide, nothing), "tide_chart_3");
    EXPECT_EQ(slurp(frames() / "tide_chart_2" / "keep.txt"), "mine");
    auto manifest = library::Manifest::load(frames() / "tide_chart_3");
    ASSERT_TRUE(manifest);
    // The zip's manifest says nothing of this, so the mark comes from the adopting.
    EXPECT_TRUE(manifest->modified_by_user) << "marked the person's own";

    EXPECT_EQ(adopted(zip_of({{"inner/frame.json", R"({"name":"Deep"})"}}), nothing), "the copy did not take")
        << "a frame.json a folder down: kept as unpacked, no manifest read, and no frame to list";
    EXPECT_TRUE(fs::exists(frames() / "incoming" / "inner" / "frame.json"));

    // Consent for exactly the one host the asking zip names; the same zip is tried first without
    // it, in the table, and then with it at the end.
    manifest::Access net;
    net.net = {"a.example"};
    const std::string asking = zip_of({{"frame.json", R"({"name":"Asker","permissions_backend":{"net":["a.example"]}})"}});
    // Taken after the adoption that left the incoming folder behind, so that folder is part of the
    // list and is not mistaken for something a refusal left.
    const auto before = library_folders();
    // The rows cover a zip with no files, one with only a folder entry, an ask without consent, a
    // manifest that does not parse, a method that does not match the data, a name that climbs out,
    // a name with a zero byte in it, and bytes that are no zip.
    const struct {
        std::string zip;
        std::string answer;
    } refused[] = {
        {zip_of({}), "the zip holds no files"},
        {zip_of({{"only/", ""}}), "the zip holds no files"},
        {asking, R"(needs consent {"net":["a.example"]})"},
        {zip_of({{"frame.json", "{"}}), ""},
        {zip_of({{"frame.json", R"({"name":"C"})"}}, 8), ""},
        {zip_of({{"../up.txt", "x"}}), ""},
        {zip_of({{std::string("a\0b", 3), "x"}}), ""},
        {"not a zip at all", ""},
    };
    for (const auto& c : refused) {
        const std::string answer = adopted(c.zip, nothing);
        if (!c.answer.empty()) {
            EXPECT_EQ(answer, c.answer);
        }
        EXPECT_EQ(library_folders(), before) << "nothing left by " << answer;
    }
    // From a folder directly under frames, "../up.txt" would land in frames, where the list above
    // would show it. This looks one level higher.
    EXPECT_FALSE(fs::exists(frames().parent_path() / "up.txt"));
    EXPECT_EQ(adopted(asking, net), "asker") << "the consent that covers the ask";
}

TEST_F(Making, ARewriteKeepsHistoryFirstReachesTheHomeAndTellsOnlyWhenItWrote) {
    raise(home);
    // The frame is put on disk by hand, not made, so nothing has been told and no snapshot of it
    // has been kept when the counting begins.
    spill(frames() / "counter" / "frame.json", R"({"name":"Counter"})");
    spill(frames() / "counter" / "public" / "index.html", "<p>one</p>");
    // Counts the kept snapshots of this one frame, asking for the list afresh at each call.
    const auto snapshots = [&] {
        std::size_t n = 0;
        for (const auto& s : backups_of(*d).list())
            if (s.kind == backup::Kind::frame && s.of == "counter") ++n;
        return n;
    };
    // The paths of the home's file rows as they stand now. Rows that mark a deletion are left out,
    // so a file taken away would lower the count.
    const auto home_files = [&] {
        std::vector<std::string> out;
        for (const auto& row : file_rows(*d, home, folder_of("home")))
            if (!row.op.del) out.push_back(row.path);
        return out;
    };
    const auto home_rows = home_files().size();
    // Called for its effect: it drops whatever raising the home has told, so the 0 expected after
    // the refusals speaks of them alone.
    frames_told();

    const remix::WriteSet wide = {{"frame.json", R"({"name":"Counter","permissions_backend":{"net":["*"]}})"}};
    // In a write set a value of nullopt asks for the file to be taken out, which is refused for
    // frame.json. The "Data/x" row has a capital D, so the frame's own data folder is guarded
    // whatever the case of its letters.
    const struct {
        remix::WriteSet files;
        std::string refusal;
    } refused[] = {
        {wide, R"(needs consent {"net":["*"]})"},
        {{{"frame.json", "{"}}, ""},
        {{{"frame.json", std::nullopt}}, "a frame needs frame.json; it cannot be taken out"},
        {{{"Data/x", "1"}}, "\"Data/x\" is the frame's own data, which a page never writes"},
    };
    for (const auto& c : refused) {
        auto written = set_tool_files(*d, "counter", c.files, library::Consent::no_whole_network(), "an agent");
        ASSERT_FALSE(written);
        if (!c.refusal.empty()) {
            EXPECT_EQ(said(written.error()), c.refusal);
        }
    }
    EXPECT_EQ(frames_told(), 0) << "no refusal tells";
    EXPECT_EQ(home_files().size(), home_rows);

    // Two files in one set are told as one "frames", not two. With the unchecked consent no access
    // is weighed, so what is left to see is the writing itself.
    auto written = set_tool_files(*d, "counter", {{"public/index.html", "<p>two</p>"}, {"public/new.js", "1"}},
                                  library::Consent::unchecked(), "you");
    ASSERT_TRUE(written) << said(written.error());
    EXPECT_EQ(slurp(frames() / "counter" / "public" / "index.html"), "<p>two</p>");
    EXPECT_EQ(frames_told(), 1);
    EXPECT_EQ(snapshots(), 1u) << "kept by the first refusal that got past the manifest; the same state is not kept twice";
    // Read again after the write, since the helper returns a copy. A library frame shows up in the
    // home under _library/ and its folder name.
    const auto rows = home_files();
    EXPECT_NE(std::ranges::find(rows, "_library/counter/public/new.js"), rows.end())
        << "the rewrite became file rows of the home: " << ::testing::PrintToString(rows);

    // The frame now holds the second page and new.js, a state not kept so far, so even a set that
    // changes nothing raises the snapshots from 1 to 2.
    ASSERT_TRUE(set_tool_files(*d, "counter", {}, library::Consent::unchecked(), "you"));
    EXPECT_EQ(frames_told(), 1) << "an empty set still tells";
    EXPECT_EQ(snapshots(), 2u) << "and keeps the state before it";
    // Refused with nothing to write and with unchecked consent, so it is the frame named that
    // decides, not the files.
    EXPECT_FALSE(set_tool_files(*d, "home_cards", {}, library::Consent::unchecked(), "you")) << "a shipped frame";
}

}  // namespace
}  // namespace tarnwick::daemon::making_test
