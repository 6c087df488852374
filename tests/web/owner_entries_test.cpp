// A space's entries through the owner API, in process: folders made,
// folders of this disk connected in, files and folders copied in, entries
// renamed and removed, with the refusals of each (hostile sources and
// names included) changing nothing.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "daemon/data_root.hpp"
#include "daemon/editing/editing.hpp"
#include "daemon/rows/members.hpp"
#include "daemon/rows/row_writes.hpp"
#include "daemon/spaces_fixture.hpp"
#include "web/owner_entries.hpp"
#include "web_fixture.hpp"

namespace tarnwick::web::owner_entries_test {
namespace {

namespace fs = std::filesystem;
using testing::as;

// Written as status and body together, the form answer_of builds, so one comparison checks both.
// It is expected when the kind is missing or spelled otherwise ("Link"), and when a known kind
// lacks the field it needs.
constexpr std::string_view k_no_kind = "400 an entry is {kind: link|copy, path} or {kind: folder, name}";
// Expected for names in a body and for names in the target of a DELETE or PUT alike. A folder's
// name may still hold slashes ("notes/2024"), while a link's name or a new name may not.
constexpr std::string_view k_segment = "400 a name is one plain segment: no slashes, and it does not start with a dot";

// Status 400 with the body "bad name" becomes "400 bad name", so a failed comparison prints both
// halves at once.
std::string answer_of(const Response& answer) { return std::to_string(answer.status) + " " + answer.body; }

// Gives each test one space owned by this device, a router to ask, and a folder and a file that
// lie outside the space. Requests go through ask; the tests then look at the disk and the row log
// themselves, so an answer is never the only proof.
class OwnerEntries : public testing::SpacesTest {
protected:
    // The base SetUp must come first, since the router, the space and the paths all need d. The
    // fatal check stops here when d is null, and GoogleTest then skips the test body.
    void SetUp() override {
        SpacesTest::SetUp();
        ASSERT_TRUE(d);
        site = full_router(d, timers.after());
        address = own("entries", 1);
        folder = folder_of("entries");
        outside = temp() / "disk";
        // Creating the deeper folder makes both levels, which the stream needs because it creates
        // no folders. Each stream is a temporary, so its file is flushed and closed by the end of
        // its statement.
        fs::create_directories(outside / "deep");
        std::ofstream(outside / "deep" / "kept.txt") << "the person's own";
        std::ofstream(temp() / "note.txt") << "a note";
    }

    // Serves one request in process and hands back its answer. The callback writes to a local
    // variable by reference, so the answer has to arrive before serve returns. With none, the
    // check fails and a status of 0 is returned, which no expected answer matches.
    Response ask(std::string method, const std::string& target, daemon::Principal who, std::string body = {},
                 std::optional<bool> door_line = std::nullopt) {
        Request r;
        r.method = std::move(method);
        r.target = target;
        r.body = std::move(body);
        r.peer = "127.0.0.1";
        r.headers.emplace_back("Content-Type", "application/json");
        r.principal = std::move(who);
        // Left empty for a request that came over no door. The tests use true for a line of this
        // machine and false for one from elsewhere.
        r.door_line = door_line;
        std::optional<Response> answer;
        site->serve(std::move(r), [&answer](Response got) { answer = std::move(got); });
        EXPECT_TRUE(answer) << "no answer to " << target;
        return answer ? std::move(*answer) : Response{0, {}, {}};
    }
    // An empty `at` means the fixture's own space; another address aims the same body at another
    // space.
    Response add(const json& body, daemon::Principal who = as(daemon::Grant::local),
                 std::optional<bool> door_line = std::nullopt, const std::string& at = {}) {
        return ask("POST", "/owner/api/spaces/" + (at.empty() ? address : at) + "/entries", std::move(who),
                   body.dump(), door_line);
    }
    // The name goes into the target as it stands, so a test that wants a slash inside one name
    // writes it as %2F.
    std::string entry(const std::string& name) const { return "/owner/api/spaces/" + address + "/entries/" + name; }
    // What lies in the space folder but its own data, as sorted names.
    std::vector<std::string> in_space() const {
        std::vector<std::string> out;
        // The iterator is advanced by hand because the loop needs it to stop a descent. It does
        // not follow folder links by default, so a connected folder counts as one entry and its
        // contents are not walked.
        for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
            const std::string rel = fs::relative(it->path(), folder).string();
            if (rel.starts_with("_meta")) {
                // Without this the next step would descend into the bookkeeping, and a space with
                // no entries would not come out empty.
                it.disable_recursion_pending();
                continue;
            }
            out.push_back(rel);
        }
        // Directory iteration has no fixed order.
        std::sort(out.begin(), out.end());
        return out;
    }
    // Keeps three states apart: nothing when the log has no op for the key, "(deleted)" when the
    // op found carries no value, and otherwise the value. A test can thus tell a removed row from
    // one never written.
    std::optional<std::string> row(const std::string& key) const {
        const auto op = last(rows_of("entries"), key);
        if (!op) return std::nullopt;
        return op->value ? *op->value : std::string("(deleted)");
    }
    // The last argument turns exceptions off, so a body that is not JSON gives a discarded value
    // instead of throwing out of the parse.
    static json parsed(const Response& answer) { return json::parse(answer.body, nullptr, false); }

    // Declared before the site that is built on it, so it is destroyed after the fixture lets go
    // of the site.
    testing::HandTimers timers;
    std::shared_ptr<Site> site;
    std::string address;
    fs::path folder;
    fs::path outside;
};

// The steps share one space and each entry stays, so every later addition needs a name of its own
// unless the clash is the point.
TEST_F(OwnerEntries, EachKindMakesItsEntryAndAnswersTheSpacesView) {
    // One request makes both levels, "notes" and "2024" inside it. Asking again clashes on the
    // whole name.
    Response made = add({{"kind", "folder"}, {"name", "notes/2024"}});
    ASSERT_EQ(made.status, 200) << made.body;
    EXPECT_EQ(parsed(made).value("address", ""), address);
    EXPECT_TRUE(fs::is_directory(folder / "notes" / "2024"));
    EXPECT_EQ(answer_of(add({{"kind", "folder"}, {"name", "notes/2024"}})), "400 there is already something called notes/2024");

    // With no name given the entry takes the last part of the path, here "disk". The target is
    // compared in canonical form because the temporary root may itself be reached through a link.
    ASSERT_EQ(add({{"kind", "link"}, {"path", outside.string()}}).status, 200);
    EXPECT_TRUE(fs::is_symlink(folder / "disk"));
    EXPECT_EQ(fs::read_symlink(folder / "disk"), fs::canonical(outside));
    EXPECT_EQ(row("link/disk"), R"({"dir":true,"bytes":0})");
    // The same folder may be connected twice, since only names clash. The blanks around "
    // Elsewhere " are trimmed before the name is used.
    ASSERT_EQ(add({{"kind", "link"}, {"path", outside.string()}, {"name", "  Elsewhere "}}).status, 200);
    EXPECT_EQ(fs::read_symlink(folder / "Elsewhere"), fs::canonical(outside));
    EXPECT_EQ(row("link/Elsewhere"), R"({"dir":true,"bytes":0})");

    ASSERT_EQ(add({{"kind", "copy"}, {"path", (temp() / "note.txt").string()}, {"name", nullptr}}).status, 200)
        << "a null name is no name";
    EXPECT_EQ(testing::slurp(folder / "note.txt"), "a note");
    // Both requests take the name from the path, so the second meets the note.txt that the first
    // one made.
    EXPECT_EQ(answer_of(add({{"kind", "copy"}, {"path", (temp() / "note.txt").string()}})),
              "400 there is already something called note.txt");
    // A copied folder brings its whole tree as real files. It must be neither a symbolic link nor
    // have a link row, or it would pass for connected storage.
    ASSERT_EQ(add({{"kind", "copy"}, {"path", outside.string()}, {"name", "Copied"}}).status, 200);
    EXPECT_EQ(testing::slurp(folder / "Copied" / "deep" / "kept.txt"), "the person's own");
    EXPECT_FALSE(fs::is_symlink(folder / "Copied"));
    EXPECT_FALSE(row("link/Copied"));
}

// All cases run against one space, so each must leave it empty for the next to prove anything.
TEST_F(OwnerEntries, RefusedAdditionsAnswerExactlyAndChangeNothing) {
    // A symbolic link may point at a path that does not exist yet, which lets the first be made
    // before the second. Resolving either one then never reaches a folder, and the answer is the
    // same as for a missing path.
    fs::create_directory_symlink(temp() / "loop-b", temp() / "loop-a");
    fs::create_directory_symlink(temp() / "loop-a", temp() / "loop-b");
    // This folder is not the profile's data but contains it, so it has a refusal of its own,
    // different from the one for the profile folder itself.
    const std::string data_parent = fs::canonical(daemon::own_data_of(d->dir())).parent_path().string();
    const std::string disk = outside.string();
    // A local caller except for its frame mark. Its case is a folder, which needs no path; the
    // stray path alone brings the refusal.
    daemon::Principal frame = as(daemon::Grant::local);
    frame.frame = "conjure";
    struct Case {
        const char* what;
        json body;
        daemon::Principal who;
        std::optional<bool> door_line;
        std::string answer;
    };
    // This caller may add from the disk, so the cases that use it fail on their body alone.
    const auto local = as(daemon::Grant::local);
    // The grant and the door line count together. Manage is refused with a line from elsewhere
    // (false) and accepted at the end with one of this machine (true); an agent is refused over a
    // door (true) and accepted with no door line. The name of 129 characters is one over the limit
    // of 128.
    const std::vector<Case> cases = {
        {"frame with a path, any kind", {{"kind", "folder"}, {"name", "x"}, {"path", disk}}, frame, {},
         "403 a frame cannot add from this computer's disk"},
        {"home names this disk", {{"kind", "link"}, {"path", disk}}, as(daemon::Grant::home), {},
         "403 only this computer's own control room adds from its disk"},
        {"agent relayed by a door", {{"kind", "copy"}, {"path", disk}}, as(daemon::Grant::agent), true,
         "403 only this computer's own control room adds from its disk"},
        {"manage relayed from elsewhere", {{"kind", "link"}, {"path", disk}}, as(daemon::Grant::manage), false,
         "403 only this computer's own control room adds from its disk"},
        {"capital kind", {{"kind", "Link"}, {"path", disk}}, local, {}, std::string(k_no_kind)},
        {"no kind", {{"path", disk}}, local, {}, std::string(k_no_kind)},
        {"folder without name", {{"kind", "folder"}}, local, {}, std::string(k_no_kind)},
        {"copy without path", {{"kind", "copy"}, {"name", "x"}}, local, {}, std::string(k_no_kind)},
        {"dot-dot segment", {{"kind", "folder"}, {"name", "a/../b"}}, local, {}, "400 bad name"},
        {"a single dot", {{"kind", "folder"}, {"name", "."}}, local, {}, "400 bad name"},
        {"first segment hidden", {{"kind", "folder"}, {"name", ".hidden/x"}}, local, {}, std::string(k_segment)},
        {"backslash", {{"kind", "folder"}, {"name", "a\\b"}}, local, {}, std::string(k_segment)},
        {"control character", {{"kind", "folder"}, {"name", "a\x01z"}}, local, {}, std::string(k_segment)},
        {"link name with a slash", {{"kind", "link"}, {"path", disk}, {"name", "a/b"}}, local, {},
         std::string(k_segment)},
        {"too long", {{"kind", "folder"}, {"name", std::string(129, 'n')}}, local, {},
         "400 a name is 1..128 characters"},
        {"relative path", {{"kind", "link"}, {"path", "disk"}}, local, {}, "400 a path on this machine is absolute"},
        {"missing path", {{"kind", "link"}, {"path", disk + "/none"}}, local, {}, "400 nothing at " + disk + "/none"},
        {"a file connected", {{"kind", "link"}, {"path", (temp() / "note.txt").string()}}, local, {},
         "400 only a folder can be connected; copy a file in"},
        {"the profile itself", {{"kind", "link"}, {"path", d->dir().string()}}, local, {},
         "400 that is this profile's own data"},
        {"the data root's parent linked", {{"kind", "link"}, {"path", data_parent}}, local, {},
         "400 that folder holds this profile's own data"},
        {"the data root's parent copied", {{"kind", "copy"}, {"path", data_parent}}, local, {},
         "400 that folder holds this profile's own data"},
        {"a folder holding the space copied", {{"kind", "copy"}, {"path", folder.parent_path().string()}}, local, {},
         "400 that is this profile's own data"},
        {"a symbolic-link loop", {{"kind", "link"}, {"path", (temp() / "loop-a").string()}}, local, {},
         "400 nothing at " + (temp() / "loop-a").string()},
    };
    // The row check is needed beside the look at the folder: in_space skips the bookkeeping, so a
    // link row logged before a refusal would not show there. "disk" is the name these links would
    // take by default.
    for (const auto& c : cases) {
        EXPECT_EQ(answer_of(add(c.body, c.who, c.door_line)), c.answer) << c.what;
        EXPECT_TRUE(in_space().empty()) << c.what;
        EXPECT_FALSE(row("link/disk")) << c.what;
    }
    // The same path from this computer's control room, also over a door
    // line of this machine, is taken; so is a copy asked for by an agent
    // admitted here, straight to this computer's owner API.
    EXPECT_EQ(add({{"kind", "link"}, {"path", disk}}, as(daemon::Grant::manage), true).status, 200);
    // The copy needs its own name, because the link made just before already holds "disk".
    EXPECT_EQ(add({{"kind", "copy"}, {"path", disk}, {"name", "From an agent"}}, as(daemon::Grant::agent)).status, 200);
    EXPECT_TRUE(fs::exists(folder / "From an agent"));
}

// The role refuses all three kinds in the same words, and an address this device never joined is
// refused in others.
TEST_F(OwnerEntries, ACopyThisDeviceOnlyReadsGetsNothingOfOurs) {
    const std::string read_only(52, 'r');
    copy("Their notes", read_only, [](space::Space& record) { record.replica->role = roles::Role::viewer; });
    const std::string refused = "400 you only read Their notes, nothing of yours goes there";
    // Each inner list is a pair that starts with a string, so the json type builds an object from
    // it and not an array.
    for (const json& body : {json{{"kind", "folder"}, {"name", "mine"}}, json{{"kind", "link"}, {"path", outside}},
                             json{{"kind", "copy"}, {"path", outside}}})
        EXPECT_EQ(answer_of(add(body, as(daemon::Grant::local), std::nullopt, read_only)), refused) << body.dump();
    // Listed by hand because in_space looks only into the fixture's own space.
    std::vector<std::string> there;
    for (const auto& item : fs::directory_iterator(folder_of("Their notes")))
        if (item.path().filename() != "_meta") there.push_back(item.path().filename().string());
    EXPECT_TRUE(there.empty());
    EXPECT_EQ(answer_of(add({{"kind", "folder"}, {"name", "x"}}, as(daemon::Grant::local), std::nullopt,
                       std::string(52, 'y'))),
              "400 this device did not join " + std::string(52, 'y'));
}

// A folder made through the link would land on the person's disk and not in the space, so the
// agent is refused by the name of the link, "disk".
TEST_F(OwnerEntries, AnAgentMakesNoFolderInsideConnectedStorage) {
    ASSERT_EQ(add({{"kind", "link"}, {"path", outside.string()}}).status, 200);
    EXPECT_EQ(answer_of(add({{"kind", "folder"}, {"name", "disk/new"}}, as(daemon::Grant::agent))),
              "403 disk is connected storage, the person's own files kept elsewhere: make the folder in the space "
              "itself");
    EXPECT_FALSE(fs::exists(outside / "new"));
    // The same grant and again a name of two parts, but no link on the way, so the refusal above
    // came from the link.
    EXPECT_EQ(add({{"kind", "folder"}, {"name", "own/new"}}, as(daemon::Grant::agent)).status, 200);
}

TEST_F(OwnerEntries, DroppingAConnectionLeavesTheFolderOnDisk) {
    ASSERT_EQ(add({{"kind", "link"}, {"path", outside.string()}}).status, 200);
    // Only the first row lies under the connection. "diskette" merely begins with the same
    // letters, and a match on "disk" without the slash would delete its row too.
    ASSERT_TRUE(daemon::write_row(*d, address, "publish/files/disk/deep", "open"));
    ASSERT_TRUE(daemon::write_row(*d, address, "publish/files/diskette", "open"));
    const Response dropped = ask("DELETE", entry("disk"), as(daemon::Grant::local));
    ASSERT_EQ(dropped.status, 200) << dropped.body;
    EXPECT_EQ(parsed(dropped).value("address", ""), address);
    // The link itself is examined, not what it points to; following it would report a link with a
    // missing target as gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "disk")));
    EXPECT_EQ(row("link/disk"), "(deleted)");
    EXPECT_EQ(row("publish/files/disk/deep"), "(deleted)");
    EXPECT_EQ(row("publish/files/diskette"), "open");
    EXPECT_EQ(testing::slurp(outside / "deep" / "kept.txt"), "the person's own");

    // A second removal finds nothing, and the answer names the full path on disk.
    EXPECT_EQ(answer_of(ask("DELETE", entry("disk"), as(daemon::Grant::local))), "400 nothing at " + (folder / "disk").string());
    // The name decodes to "../x", which is refused as a name before anything is looked up.
    EXPECT_EQ(answer_of(ask("DELETE", entry("..%2Fx"), as(daemon::Grant::local))), std::string(k_segment));

    // Link and row are laid down by hand, so the row can carry another writer while the link
    // exists here. The refusal then rests on who wrote the row, and the link must stay.
    fs::create_directory_symlink(outside, folder / "Theirs");
    ASSERT_TRUE(daemon::put_row(*d, address, "link/Theirs", R"({"dir":true,"bytes":0})", "member:did:dht:someone",
                                std::nullopt));
    EXPECT_EQ(answer_of(ask("DELETE", entry("Theirs"), as(daemon::Grant::local))),
              "400 only the person who linked this in changes it");
    EXPECT_TRUE(fs::is_symlink(folder / "Theirs"));
}

// A rename is seen as a deletion under each old key and the same value under the new one, with the
// rest of a publish key kept: "disk/deep" becomes "Moved/deep".
TEST_F(OwnerEntries, RenamingMovesTheLinkItsRowAndItsPublishRows) {
    ASSERT_EQ(add({{"kind", "link"}, {"path", outside.string()}}).status, 200);
    ASSERT_TRUE(daemon::write_row(*d, address, "publish/files/disk/deep", "link:1"));
    // The new name is trimmed like the name of an addition, so " Moved " becomes "Moved".
    const Response moved = ask("PUT", entry("disk"), as(daemon::Grant::local), R"({"name":" Moved "})");
    ASSERT_EQ(moved.status, 200) << moved.body;
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "disk")));
    EXPECT_EQ(fs::read_symlink(folder / "Moved"), fs::canonical(outside));
    EXPECT_EQ(row("link/disk"), "(deleted)");
    EXPECT_EQ(row("link/Moved"), R"({"dir":true,"bytes":0})");
    EXPECT_EQ(row("publish/files/disk/deep"), "(deleted)");
    EXPECT_EQ(row("publish/files/Moved/deep"), "link:1");
    // Only the link is renamed; the folder it points to keeps its place and contents.
    EXPECT_TRUE(fs::is_regular_file(outside / "deep" / "kept.txt"));

    // The source for most of the refused renames below, and for the one at the end that succeeds.
    ASSERT_EQ(add({{"kind", "folder"}, {"name", "plain"}}).status, 200);
    // A file the log holds but this device does not keep still takes its name.
    ASSERT_TRUE(daemon::keep_file(*d, address, "logged.txt", "x", "owner:local"));
    // Removed directly from the disk, so no deletion is logged and only the row can still claim
    // the name.
    fs::remove(folder / "logged.txt");
    struct Case {
        std::string from;
        std::string body;
        std::string answer;
    };
    // A name counts as taken even by the entry itself, as "Moved" to "Moved" shows. The last case
    // has a good new name and a bad old one, so both names are held to the one-segment rule.
    const std::vector<Case> cases = {
        {"Moved", R"({"name":"Moved"})", "400 there is already something called Moved"},
        {"plain", R"({"name":"Moved"})", "400 there is already something called Moved"},
        {"plain", R"({"name":"logged.txt"})", "400 there is already something called logged.txt"},
        {"absent", R"({"name":"new"})", "400 nothing called absent"},
        {"plain", R"({"name":"a/b"})", std::string(k_segment)},
        {"plain", R"({"name":".."})", std::string(k_segment)},
        {"plain", R"({"name":""})", "400 a name is 1..128 characters"},
        {"..", R"({"name":"new"})", std::string(k_segment)},
    };
    // "plain" must survive every round because later cases start from it, and "new" is the name
    // that would appear if the missing or the bad source were let through.
    for (const auto& c : cases) {
        EXPECT_EQ(answer_of(ask("PUT", entry(c.from), as(daemon::Grant::local), c.body)), c.answer) << c.from << c.body;
        EXPECT_TRUE(fs::is_directory(folder / "plain"));
        EXPECT_FALSE(fs::exists(folder / "new"));
    }
    EXPECT_EQ(ask("PUT", entry("plain"), as(daemon::Grant::local), R"({"name":"renamed"})").status, 200);
    EXPECT_TRUE(fs::is_directory(folder / "renamed"));
}

}  // namespace
}  // namespace tarnwick::web::owner_entries_test
