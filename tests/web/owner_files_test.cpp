// A space's files through the owner API, in process: files read, written,
// moved and removed with their refusals (hostile paths included), an agent kept out
// of linked-in folders, one folder level listed, and the raw rows under a
// prefix.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <variant>
#include <fstream>
#include <string>
#include <vector>

#include "daemon/editing/editing.hpp"
#include "daemon/rows/members.hpp"
#include "daemon/spaces_fixture.hpp"
#include "web/owner_files.hpp"
#include "web/path_rules.hpp"
#include "web_fixture.hpp"

namespace tarnwick::web::owner_files_test {
namespace {

namespace fs = std::filesystem;
using testing::agent_named;
using testing::as;

// The body alone; the tests put "400 " before it where they compare whole answers.
constexpr std::string_view k_bad_path = "bad path";
// Expected in an ordinary space only. In a space marked as home the same path is written and
// removed.
constexpr std::string_view k_library = "_library is a name home keeps for the library";

// Sends requests to the router in process and checks what they leave behind in three places: the
// answer, the files on disk and the log of file rows.
class OwnerFiles : public testing::SpacesTest {
protected:
    void SetUp() override {
        SpacesTest::SetUp();
        ASSERT_TRUE(d);
        site = full_router(d, timers.after());
        address = own("files", 1);
        folder = folder_of("files");
        // The writer expected on every file row, whichever grant sent the request.
        me = "owner:" + d->user_did();
    }

    // A content type is sent only when one is given. The file requests go without, and move passes
    // JSON.
    Response ask(std::string method, const std::string& target, daemon::Principal who, std::string body = {},
                 std::optional<std::string> type = std::nullopt) {
        Request r;
        r.method = std::move(method);
        r.target = target;
        r.body = std::move(body);
        if (type) r.headers.emplace_back("content-type", *type);
        r.peer = "127.0.0.1";
        r.principal = std::move(who);
        std::optional<Response> answer;
        // The callback fills a local variable, so serve has to answer before it returns. Without
        // an answer the check fails and the caller gets status 0 instead of an empty optional.
        site->serve(std::move(r), [&answer](Response got) { answer = std::move(got); });
        EXPECT_TRUE(answer) << "no answer to " << target;
        return answer ? std::move(*answer) : Response{0, {}, {}};
    }
    // The path is not escaped here, which lets the tests send raw and hostile spellings as they
    // are.
    std::string files(const std::string& path, const std::string& at = {}) const {
        return "/owner/api/spaces/" + (at.empty() ? address : at) + "/files/" + path;
    }
    // An empty path leaves out the slash as well, so the root is asked for as ".../level" and a
    // folder as ".../level/sub".
    std::string level(const std::string& path = {}, const std::string& at = {}) const {
        return "/owner/api/spaces/" + (at.empty() ? address : at) + "/level" + (path.empty() ? "" : "/" + path);
    }
    Response move(const json& body, const std::string& at = {}) {
        return ask("POST", "/owner/api/spaces/" + (at.empty() ? address : at) + "/move", as(daemon::Grant::local),
                   body.dump(), "application/json");
    }
    // The query comes with its own question mark and escapes.
    std::string kv(const std::string& query = {}, const std::string& at = {}) const {
        return "/owner/api/spaces/" + (at.empty() ? address : at) + "/kv" + query;
    }
    // Reads the table from disk on each call, so two sizes taken before and after a request show
    // whether anything was logged.
    std::vector<store::Op> file_rows() const { return ops_in(folder / "_meta" / "tables" / "_files.table.jsonl"); }
    // Opened as binary so that the bytes compare exactly. A file that cannot be opened reads as
    // the empty string.
    std::string read(const fs::path& file) const {
        std::ifstream in(file, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // Every file below the temporary root, as paths relative to it.
    std::vector<std::string> every_file() const {
        std::vector<std::string> out;
        // The walk starts above the space, so a file that got out through ".." would show up as
        // well. Only names are compared, not contents, and a longer row log keeps its name; that
        // is why the tests also compare the number of file rows.
        for (const auto& entry : fs::recursive_directory_iterator(temp()))
            if (entry.is_regular_file()) out.push_back(fs::relative(entry.path(), temp()).string());
        std::sort(out.begin(), out.end());
        return out;
    }
    // A folder of this disk linked into the space as `name`, with its row.
    fs::path link_in(const std::string& name) {
        // The target gets a different name from the link, "disk-Photos" for "Photos", so a test
        // cannot mistake one for the other. The link and its row are made directly, without the
        // API, and the target is returned for checks on the far side.
        const fs::path target = temp() / ("disk-" + name);
        fs::create_directories(target);
        std::ofstream(target / "inside.txt") << "kept elsewhere";
        fs::create_directory_symlink(target, folder / name);
        // The first two values are what a listing later shows as `dir` and `bytes`.
        EXPECT_TRUE(daemon::note_link(*d, address, name, space::Link{true, 0, "", ""}));
        return target;
    }
    static json parsed(const Response& answer) { return json::parse(answer.body, nullptr, false); }

    testing::HandTimers timers;
    std::shared_ptr<Site> site;
    std::string address;
    fs::path folder;
    std::string me;
};

// Whole seconds, the unit in which a listing gives `modified`. The struct starts zeroed, so a
// failed stat is reported and then yields 0.
std::uint64_t modified_of(const fs::path& file) {
    struct stat info {};
    EXPECT_EQ(::stat(file.c_str(), &info), 0) << file;
    return static_cast<std::uint64_t>(info.st_mtime);
}

// Joins status and body so that one comparison covers both, as in "200 []".
std::string said(const Response& answer) { return std::to_string(answer.status) + " " + answer.body; }

// The bytes of an answer, its streamed body read to its end.
std::string bytes_of(const Response& answer) {
    // An answer is either held whole in its body or streamed, and the tests need not know which.
    if (!answer.streamed) return answer.body;
    std::string out;
    for (;;) {
        // Pieces are added until the stream reports its end. Any other state means that nothing is
        // ready, and the mark "<waiting>" then makes the comparison fail where looping on could
        // hang the test.
        auto next = answer.streamed->try_next();
        if (auto* piece = std::get_if<std::string>(&next)) out += *piece;
        else if (std::holds_alternative<StreamedBody::Ended>(next)) return out;
        else return out + "<waiting>";
    }
}

TEST_F(OwnerFiles, APutWritesTheFileAsTheOwnerAndAnswersItsSafePath) {
    struct Case {
        std::string raw;
        std::string body;
        std::string answer;
        std::string on_disk;  // the file the bytes land in
    };
    // The answer gives the cleaned path, not the one sent: "a/./b.txt" comes back as "a/b.txt".
    // The second case overwrites the first, and "_Library" passes because only the lower-case
    // spelling is kept back.
    const std::vector<Case> cases = {
        {"notes/today.md", "hello", R"(200 {"bytes":5,"path":"notes/today.md"})", "notes/today.md"},
        {"notes/today.md", "other bytes", R"(200 {"bytes":11,"path":"notes/today.md"})", "notes/today.md"},
        {"a/./b.txt", "x", R"(200 {"bytes":1,"path":"a/b.txt"})", "a/b.txt"},
        // An escaped slash is a slash once the path is decoded.
        {"c%2Fd.txt", "", R"(200 {"bytes":0,"path":"c/d.txt"})", "c/d.txt"},
        {"%E2%9C%93%20x.txt", "y", R"(200 {"bytes":1,"path":"✓ x.txt"})", "✓ x.txt"},
        {"_Library/x", "z", R"(200 {"bytes":1,"path":"_Library/x"})", "_Library/x"},
    };
    for (const auto& c : cases) {
        const Response answer = ask("PUT", files(c.raw), as(daemon::Grant::local), c.body);
        EXPECT_EQ(said(answer), c.answer) << c.raw;
        EXPECT_EQ(header(answer.headers, "content-type"), k_json) << c.raw;
        EXPECT_EQ(read(folder / c.on_disk), c.body) << c.raw;
    }
    // Every row is the person's, whoever asked.
    ASSERT_EQ(said(ask("PUT", files("by-agent.txt"), agent_named("helper"), "a")),
              R"(200 {"bytes":1,"path":"by-agent.txt"})");
    ASSERT_EQ(said(ask("PUT", files("by-home.txt"), as(daemon::Grant::home), "h")),
              R"(200 {"bytes":1,"path":"by-home.txt"})");
    const auto rows = file_rows();
    // Six cases and two more writes make eight. The overwrite of notes/today.md counts too, since
    // every write logs a row of its own even for a path already there.
    ASSERT_EQ(rows.size(), 8u);
    for (const auto& row : rows) EXPECT_EQ(row.writer, me) << row.key;
}

// What no caller may write or remove: the answer is exact, nothing lands
// anywhere on disk, and no file row is logged.
TEST_F(OwnerFiles, UnsafeAndRefusedPathsChangeNothing) {
    // One accepted write first, so the comparisons at the end have a file and a row that must
    // survive.
    ASSERT_EQ(ask("PUT", files("kept.txt"), as(daemon::Grant::local), "k").status, 200);
    const auto before = every_file();
    const auto rows = file_rows().size();
    const std::string bad_escape = "400 " + std::string(k_bad_escape);
    // Two answers for each path, because the space itself (".") is refused in different words for
    // writing and for removing.
    struct Case {
        std::string raw;
        std::string put;
        std::string drop;
    };
    const std::string bad = "400 " + std::string(k_bad_path);
    // Paths are judged after decoding: "%2E%2E%2Foutside.txt" is "../outside.txt". Names that
    // differ from _meta only in case or in dots and blanks at the end are treated as _meta, so
    // "%5Fmeta. .%20/x" is refused too. An escape fails when it is no hex pair, is cut short, or,
    // like %C3%28, decodes to bytes that are not UTF-8.
    const std::vector<Case> cases = {
        {"../outside.txt", bad, bad},
        {"a/../../outside.txt", bad, bad},
        {"%2e%2e/outside.txt", bad, bad},
        {"%2E%2E%2Foutside.txt", bad, bad},
        {"a%2F..%2F..%2Foutside.txt", bad, bad},
        {"x%00y.txt", bad, bad},
        {"_meta/space.json", bad, bad},
        {"_META./space.json", bad, bad},
        {"_Meta%20/x", bad, bad},
        {"%5Fmeta. .%20/x", bad, bad},
        {"_meta", bad, bad},
        {"%ZZ.txt", bad_escape, bad_escape},
        {"a%2", bad_escape, bad_escape},
        {"%C3%28.txt", bad_escape, bad_escape},
        {".", "400 a file has a name", "400 the space itself is not a file"},
        {"./.", "400 a file has a name", "400 the space itself is not a file"},
        {"_library", "400 " + std::string(k_library), "400 " + std::string(k_library)},
        {"_library/frame/x.js", "400 " + std::string(k_library), "400 " + std::string(k_library)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(said(ask("PUT", files(c.raw), as(daemon::Grant::local), "evil")), c.put) << c.raw;
        EXPECT_EQ(said(ask("DELETE", files(c.raw), as(daemon::Grant::local))), c.drop) << c.raw;
    }
    // Compared once after all the cases, so a difference here says that something landed but not
    // which path caused it.
    EXPECT_EQ(every_file(), before);
    EXPECT_EQ(file_rows().size(), rows);

    // A proper path with nothing behind it. The answer names the full place on disk, and no
    // deletion is logged for a file that never was.
    const Response missing = ask("DELETE", files("never/was.txt"), as(daemon::Grant::local));
    EXPECT_EQ(said(missing), "400 nothing at " + (folder / "never" / "was.txt").string());
    EXPECT_EQ(file_rows().size(), rows);
}

// A file read back is the bytes written, always as a download, never a
// page; what is not one file here is refused in words.
TEST_F(OwnerFiles, AGetReadsTheFileBackAsADownload) {
    std::string bytes = "<html><script>x</script>";
    // The length is given because a string built from the bare literal would stop at the zero byte
    // and come out empty.
    bytes += std::string("\0\xff\x01", 3);
    bytes += std::string(20000, 'z');  // more than one piece of the stream
    ASSERT_EQ(ask("PUT", files("notes/a%20page.html"), as(daemon::Grant::local), bytes).status, 200);
    const Response got = ask("GET", files("notes/a%20page.html"), as(daemon::Grant::local));
    ASSERT_EQ(got.status, 200) << got.body;
    // The name ends in .html and the bytes look like a page, yet the type stays generic, so
    // neither the name nor the content decides it.
    EXPECT_EQ(header(got.headers, "content-type"), "application/octet-stream");
    // Only the last part of the path is offered as the name, decoded, without "notes/".
    EXPECT_EQ(header(got.headers, "content-disposition"), "attachment; filename=\"a page.html\"");
    // The length covers the whole file and not one piece: 24 bytes of markup, 3 raw bytes and
    // 20000 letters make 20027.
    EXPECT_EQ(header(got.headers, "content-length"), std::to_string(bytes.size()));
    EXPECT_EQ(bytes_of(got), bytes);

    const std::string nobody(52, 'y');
    const std::string bad = "400 " + std::string(k_bad_path);
    // A missing file, a folder and the space itself each have their own words, and an address this
    // device never joined is refused too.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {files("never.txt"), "400 nothing called never.txt here"},
        {files("notes"), "400 notes is a folder, not a file"},
        {files("."), "400 the space itself is not a file"},
        {files("../outside.txt"), bad},
        {files("%2e%2e/outside.txt"), bad},
        {files("_meta/space.json"), bad},
        {files("a.txt", nobody), "400 this device did not join " + nobody},
    };
    for (const auto& [target, answer] : refused)
        EXPECT_EQ(said(ask("GET", target, as(daemon::Grant::local))), answer) << target;
}

// A move renames on disk and logs the file again at its new path as the
// person; each refusal leaves the space as it was.
TEST_F(OwnerFiles, AMoveCarriesAFileAndItsRowsOrChangesNothing) {
    // The second write also creates the folder "box", which the move needs because a move does not
    // make its target folder.
    ASSERT_EQ(ask("PUT", files("a.txt"), as(daemon::Grant::local), "aaa").status, 200);
    ASSERT_EQ(ask("PUT", files("box/keep.txt"), as(daemon::Grant::local), "k").status, 200);
    EXPECT_EQ(said(move({{"from", "a.txt"}, {"to", "box/a.txt"}})), R"(200 {"from":"a.txt","to":"box/a.txt"})");
    EXPECT_FALSE(fs::exists(folder / "a.txt"));
    EXPECT_EQ(read(folder / "box" / "a.txt"), "aaa");
    // Renamed where it lies.
    EXPECT_EQ(said(move({{"from", "box/a.txt"}, {"to", "box/b.txt"}})), R"(200 {"from":"box/a.txt","to":"box/b.txt"})");
    EXPECT_EQ(read(folder / "box" / "b.txt"), "aaa");
    const auto rows = file_rows();
    // Fatal, because the next lines index the last two rows from the end.
    ASSERT_GE(rows.size(), 4u);
    const auto& last = rows[rows.size() - 1];
    const auto& before_last = rows[rows.size() - 2];
    // A move ends in a fixed order: first the old path marked as deleted, then the new path as a
    // live row. Someone who reads the log from the start thus ends with the file at its new place
    // only.
    EXPECT_EQ(before_last.key, "box/a.txt");
    ASSERT_TRUE(before_last.value);
    EXPECT_NE(before_last.value->find(R"("del":true)"), std::string::npos) << *before_last.value;
    EXPECT_EQ(last.key, "box/b.txt");
    ASSERT_TRUE(last.value);
    EXPECT_EQ(last.value->find(R"("del":true)"), std::string::npos) << *last.value;
    for (const auto* row : {&last, &before_last}) EXPECT_EQ(row->writer, me) << row->key;

    const auto files_before = every_file();
    const auto rows_before = file_rows().size();
    const std::string bad = "400 " + std::string(k_bad_path);
    // Both ends of a move are checked, so a bad path is refused as `from` and as `to`. A file
    // already at the target is never overwritten, and "box" into "box/inner" is refused because
    // the folder would have to contain itself. A missing field answers 422, unlike the refusals of
    // the move itself.
    const std::vector<std::pair<json, std::string>> refused = {
        {{{"from", "box/b.txt"}, {"to", "box/b.txt"}}, "400 that is where it already is"},
        {{{"from", "box/b.txt"}, {"to", "box/keep.txt"}}, "400 there is already something called box/keep.txt"},
        {{{"from", "box"}, {"to", "box/inner"}}, "400 a folder cannot move into itself"},
        {{{"from", "box/b.txt"}, {"to", "nowhere/b.txt"}}, "400 no folder to move it into"},
        {{{"from", "gone.txt"}, {"to", "here.txt"}}, "400 nothing called gone.txt"},
        {{{"from", "box/b.txt"}, {"to", "../b.txt"}}, bad},
        {{{"from", "../../etc/passwd"}, {"to", "p.txt"}}, bad},
        {{{"from", "_meta/space.json"}, {"to", "s.json"}}, bad},
        {{{"from", "box/b.txt"}, {"to", "_meta/b.txt"}}, bad},
        {{{"from", "box/b.txt"}}, "422 the body lacks the field `to`"},
    };
    // The state is compared only after all cases, which works because none of them may change it.
    for (const auto& [body, answer] : refused) EXPECT_EQ(said(move(body)), answer) << body.dump();
    EXPECT_EQ(every_file(), files_before);
    EXPECT_EQ(file_rows().size(), rows_before);
}

// One request removes a single file or a whole tree, and the answer gives the cleaned path:
// "./solo.txt" comes back as "solo.txt".
TEST_F(OwnerFiles, ADeleteRemovesAFileOrAFolderTree) {
    ASSERT_EQ(ask("PUT", files("docs/a/b.txt"), as(daemon::Grant::local), "b").status, 200);
    ASSERT_EQ(ask("PUT", files("solo.txt"), as(daemon::Grant::local), "s").status, 200);
    EXPECT_EQ(said(ask("DELETE", files("./solo.txt"), as(daemon::Grant::local))),
              R"(200 {"dropped":true,"path":"solo.txt"})");
    EXPECT_FALSE(fs::exists(folder / "solo.txt"));
    EXPECT_EQ(said(ask("DELETE", files("docs"), as(daemon::Grant::home))), R"(200 {"dropped":true,"path":"docs"})");
    EXPECT_FALSE(fs::exists(folder / "docs"));
    const auto rows = file_rows();
    ASSERT_FALSE(rows.empty());
    ASSERT_TRUE(rows.back().value);
    EXPECT_NE(rows.back().value->find(R"("del":true)"), std::string::npos) << *rows.back().value;
    // The last row carries the key of the folder itself, not of the file that lay deep inside it.
    EXPECT_EQ(rows.back().key, "docs");
    EXPECT_EQ(rows.back().writer, me);
}

TEST_F(OwnerFiles, SpacesThisDeviceDoesNotWriteOrKeep) {
    // An address no space here has. Every route must name it in its refusal and not answer with an
    // empty list, which would read as a space with nothing in it.
    const std::string nobody(52, 'y');
    const std::string not_joined = "400 this device did not join " + nobody;
    EXPECT_EQ(said(ask("PUT", files("a.txt", nobody), as(daemon::Grant::local), "a")), not_joined);
    EXPECT_EQ(said(ask("DELETE", files("a.txt", nobody), as(daemon::Grant::local))), not_joined);
    EXPECT_EQ(said(ask("GET", level("", nobody), as(daemon::Grant::local))), not_joined);
    EXPECT_EQ(said(ask("GET", level("a", nobody), as(daemon::Grant::local))), not_joined);
    EXPECT_EQ(said(ask("GET", kv("", nobody), as(daemon::Grant::local))), not_joined);

    const std::string read_only(52, 'r');
    copy("Their notes", read_only, [](space::Space& record) { record.replica->role = roles::Role::viewer; });
    EXPECT_EQ(said(ask("PUT", files("a.txt", read_only), as(daemon::Grant::local), "a")),
              "400 you only read Their notes, nothing of yours goes there");
    EXPECT_FALSE(fs::exists(folder_of("Their notes") / "a.txt"));
    // Written straight to disk so that the source of the move exists. The refusal then comes from
    // the role and not from a missing file.
    std::ofstream(folder_of("Their notes") / "theirs.txt") << "t";
    EXPECT_EQ(said(move({{"from", "theirs.txt"}, {"to", "mine.txt"}}, read_only)),
              "400 you only read Their notes, nothing of yours goes there");
    EXPECT_TRUE(fs::exists(folder_of("Their notes") / "theirs.txt"));
}

// In the home the path "_library/notes.txt" stands for a file in the profile's frames folder. The
// answer keeps the path that was asked for, and the space's own folder never gets a "_library".
TEST_F(OwnerFiles, TheHomeKeepsLibraryForItsFrames) {
    const std::string home = own("home", 0, [](space::Space& record) { record.home = true; });
    EXPECT_EQ(said(ask("PUT", files("_library/notes.txt", home), as(daemon::Grant::local), "n")),
              R"(200 {"bytes":1,"path":"_library/notes.txt"})");
    EXPECT_EQ(read(profile() / "frames" / "notes.txt"), "n");
    EXPECT_FALSE(fs::exists(folder_of("home") / "_library"));
    EXPECT_EQ(said(ask("DELETE", files("_library/notes.txt", home), as(daemon::Grant::local))),
              R"(200 {"dropped":true,"path":"_library/notes.txt"})");
    EXPECT_FALSE(fs::exists(profile() / "frames" / "notes.txt"));
}

// An agent is kept out of what a linked-in folder holds, both ways it can
// be known (its row, or only a symbolic link on disk); the person is not.
TEST_F(OwnerFiles, AnAgentStaysOutOfLinkedFolders) {
    // "Photos" has a link on disk and a row, "Loose" only the link, so both ways of recognising a
    // connection are exercised.
    const fs::path photos = link_in("Photos");
    const fs::path on_disk = temp() / "disk-Loose";
    fs::create_directories(on_disk);
    fs::create_directory_symlink(on_disk, folder / "Loose");
    const std::string write_here = " is connected storage, the person's own files kept elsewhere: write into the space itself";
    const std::string not_yours =
        " is connected storage, the person's own files kept elsewhere: the files inside are not an agent's to remove";
    struct Case {
        std::string method;
        std::string raw;
        std::string answer;
    };
    // The rule covers the link and whatever lies below it, whether or not it exists, and the
    // answer names the link instead of the path asked for. "Photosx" only shares its first letters
    // and stays open to the agent, which may also remove it again.
    const std::vector<Case> cases = {
        {"PUT", "Photos/new.txt", "403 Photos" + write_here},
        {"PUT", "Photos/deep/er.txt", "403 Photos" + write_here},
        {"PUT", "Photos", "403 Photos" + write_here},
        {"PUT", "./Photos/x", "403 Photos" + write_here},
        {"PUT", "Loose/x.txt", "403 Loose" + write_here},
        {"DELETE", "Photos/inside.txt", "403 Photos" + not_yours},
        {"DELETE", "Loose/nothing", "403 Loose" + not_yours},
        {"PUT", "Photosx/beside.txt", R"(200 {"bytes":1,"path":"Photosx/beside.txt"})"},
        {"DELETE", "Photosx", R"(200 {"dropped":true,"path":"Photosx"})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(said(ask(c.method, files(c.raw), agent_named("helper"), "b")), c.answer) << c.method << " " << c.raw;
    // Checked before the person writes below, while any change in the folder could only be the
    // agent's.
    EXPECT_EQ(read(photos / "inside.txt"), "kept elsewhere");
    EXPECT_FALSE(fs::exists(photos / "new.txt"));

    // The person writes through their own link; an agent may take the link
    // itself out of the space, which leaves the folder on the disk.
    EXPECT_EQ(said(ask("PUT", files("Photos/mine.txt"), as(daemon::Grant::local), "m")),
              R"(200 {"bytes":1,"path":"Photos/mine.txt"})");
    EXPECT_EQ(read(photos / "mine.txt"), "m");
    EXPECT_EQ(said(ask("DELETE", files("Photos"), agent_named("helper"))), R"(200 {"dropped":true,"path":"Photos"})");
    // The link itself is examined, since following it would not tell a removed link from one whose
    // target is missing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "Photos")));
    EXPECT_EQ(read(photos / "inside.txt"), "kept elsewhere");
    // The row has to go together with the link, or the space would go on listing "Photos" as a
    // connection kept on another device.
    EXPECT_FALSE(daemon::links_of(*d, address).contains("Photos"));
}

// The result is the connection that covers a path, or nothing, and the agent refusals name that
// same root.
TEST_F(OwnerFiles, LinkedAtNamesTheRootARowOrTheDiskGives) {
    link_in("Photos");
    fs::create_directories(temp() / "disk-Loose");
    fs::create_directory_symlink(temp() / "disk-Loose", folder / "Loose");
    // A row for a folder whose link is on another device.
    ASSERT_TRUE(daemon::note_link(*d, address, "far/Away", space::Link{true, 4, "", ""}));
    struct Case {
        std::string path;
        std::optional<std::string> root;
    };
    // A connection may lie more than one level down: "far/Away/y" gives "far/Away", while its
    // parent "far" is not connected. Names are compared by whole segments, so "Photosx" does not
    // match "Photos".
    const std::vector<Case> cases = {
        {"Photos", "Photos"},   {"Photos/a/b", "Photos"}, {"Loose/x", "Loose"}, {"far/Away/y", "far/Away"},
        {"far", std::nullopt},  {"Photosx", std::nullopt}, {"", std::nullopt},  {"plain/file.txt", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(daemon::linked_at(*d, address, c.path), c.root) << c.path;
    // An address without a space gives no root, even for a name that is connected elsewhere.
    EXPECT_EQ(daemon::linked_at(*d, std::string(52, 'n'), "Photos"), std::nullopt);
}

// The entries of one level: the keys that tell them apart, in order.
std::vector<std::string> names_of(const json& list) {
    std::vector<std::string> out;
    // An answer that is not a list gives no names, so it fails against a non-empty expectation
    // without throwing here.
    if (!list.is_array()) return out;
    for (const auto& entry : list) out.push_back(entry.value("name", "?"));
    return out;
}

TEST_F(OwnerFiles, ALevelListsFoldersFirstAndHidesWhatIsNotShown) {
    // Names that begin with a dot are hidden, and so are "_library" and any spelling that counts
    // as _meta, here "_META.". "_Library" is shown because only the lower-case name is kept back.
    for (const char* dir : {"b", "A", ".git", "_META.", "_library", "_Library", "sub/inner"})
        fs::create_directories(folder / dir);
    for (const char* file : {"c.txt", "B.md", ".env", "sub/inner/deep.txt", "sub/top.txt"})
        std::ofstream(folder / file) << "12345";
    // Folders come first and files after them, each group sorted without regard to case: "A"
    // before "b", then "B.md" before "c.txt". Sorting all names together would put "B.md" between
    // the folders.
    const Response root = ask("GET", level(), as(daemon::Grant::agent));
    ASSERT_EQ(root.status, 200) << root.body;
    EXPECT_EQ(header(root.headers, "content-type"), k_json);
    // _meta itself (the space's bookkeeping) is never listed either.
    EXPECT_EQ(names_of(parsed(root)), (std::vector<std::string>{"_Library", "A", "b", "sub", "B.md", "c.txt"}));

    const json sub = parsed(ask("GET", level("sub"), as(daemon::Grant::local)));
    EXPECT_EQ(names_of(sub), (std::vector<std::string>{"inner", "top.txt"}));
    // Fatal, because the entries are then read by position: the folder "inner" at 0 and the file
    // at 1.
    ASSERT_EQ(sub.size(), 2u);
    EXPECT_EQ(sub[1]["kind"], "own");
    EXPECT_EQ(sub[1]["dir"], false);
    EXPECT_EQ(sub[1]["bytes"], 5);
    EXPECT_EQ(sub[1]["published"], false);
    EXPECT_TRUE(sub[1].contains("modified"));
    EXPECT_FALSE(sub[1].contains("device_name"));
    EXPECT_EQ(sub[0]["dir"], true);
    // The keys in the record's order.
    std::vector<std::string> keys;
    // Parsed again with the ordered type, since the plain one sorts the keys and would lose the
    // order being checked.
    const ordered_json in_order = ordered_json::parse(ask("GET", level("sub"), as(daemon::Grant::local)).body);
    for (const auto& [key, value] : in_order[1].items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "kind", "dir", "bytes", "missing", "published", "modified"}));

    struct Case {
        std::string raw;
        std::string answer;
    };
    // A folder that does not exist and a path that is a file both list as empty and are not
    // refused. Different spellings of one folder have to give the same answer, so they are
    // compared with the answer for the plain path.
    const std::vector<Case> cases = {
        {"sub/inner", "200 [" + std::string(R"({"name":"deep.txt","kind":"own","dir":false,"bytes":5,"missing":false,"published":false,"modified":)") + std::to_string(modified_of(folder / "sub/inner/deep.txt")) + "}]"},
        {"sub/./inner", said(ask("GET", level("sub/inner"), as(daemon::Grant::local)))},
        {"sub%2Finner", said(ask("GET", level("sub/inner"), as(daemon::Grant::local)))},
        {"nowhere", "200 []"},
        {"c.txt", "200 []"},
        {"a/../b", "400 bad path"},
        {"%2e%2e", "400 bad path"},
        {"_META./x", "400 bad path"},
        {"x%00", "400 bad path"},
        {"%ZZ", "400 " + std::string(k_bad_escape)},
    };
    for (const auto& c : cases) EXPECT_EQ(said(ask("GET", level(c.raw), as(daemon::Grant::home))), c.answer) << c.raw;
}

TEST_F(OwnerFiles, ALevelShowsLinksDanglingAwayAndWhatIsPublished) {
    // The target must exist only until the link is made; removing it afterwards leaves a link that
    // leads nowhere.
    const fs::path gone = temp() / "gone";
    fs::create_directories(gone);
    fs::create_directory_symlink(gone, folder / "Dangling");
    fs::remove(gone);
    link_in("Photos");
    // A row with no link on this disk, which is how a folder connected on another device looks
    // from here.
    ASSERT_TRUE(daemon::note_link(*d, address, "Remote", space::Link{true, 77, "", ""}));
    fs::create_directories(folder / "docs" / "inner");
    std::ofstream(folder / "docs" / "a.txt") << "a";
    std::ofstream(folder / "plain.txt") << "p";
    ASSERT_TRUE(daemon::write_row(*d, address, "publish/files/docs", "link:1"));

    const json root = parsed(ask("GET", level(), as(daemon::Grant::local)));
    // "Dangling" stands among the files, because a link whose target is gone cannot be known as a
    // folder and is listed with `dir` false.
    EXPECT_EQ(names_of(root), (std::vector<std::string>{"docs", "Photos", "Remote", "Dangling", "plain.txt"}));
    // Looks an entry up by name, so the checks below do not depend on its position in the list.
    const auto entry = [&](const json& list, const std::string& name) {
        for (const auto& e : list)
            if (e.value("name", "") == name) return e;
        return json();
    };
    const json dangling = entry(root, "Dangling");
    EXPECT_EQ(dangling["kind"], "link");
    EXPECT_EQ(dangling["missing"], true);
    EXPECT_EQ(dangling["dir"], false);
    EXPECT_EQ(dangling["bytes"], 0);
    // The target is still told when nothing is there, as the link itself holds it.
    EXPECT_EQ(dangling["path"], gone.string());
    const json remote = entry(root, "Remote");
    EXPECT_EQ(remote["kind"], "link");
    EXPECT_EQ(remote["away"], true);
    EXPECT_EQ(remote["dir"], true);
    // The size comes from the row, since there is nothing on this disk to measure.
    EXPECT_EQ(remote["bytes"], 77);
    EXPECT_EQ(remote["by"], d->user_did());
    const json photos = entry(root, "Photos");
    EXPECT_EQ(photos["kind"], "link");
    EXPECT_EQ(photos["by"], d->user_did());
    // Its link is on this disk, so the row adds who connected it but does not mark it as away.
    EXPECT_FALSE(photos.contains("away"));
    EXPECT_EQ(entry(root, "docs")["published"], true);
    // The row's value is "link:1", and the listing gives the part before the colon.
    EXPECT_EQ(entry(root, "docs")["reach"], "link");
    EXPECT_EQ(entry(root, "plain.txt")["published"], false);
    EXPECT_FALSE(entry(root, "plain.txt").contains("reach"));

    // A file under a published folder takes the folder's reach.
    const json docs = parsed(ask("GET", level("docs"), as(daemon::Grant::local)));
    EXPECT_EQ(names_of(docs), (std::vector<std::string>{"inner", "a.txt"}));
    for (const auto& e : docs) {
        EXPECT_EQ(e["published"], true) << e.dump();
        EXPECT_EQ(e["reach"], "link") << e.dump();
    }
    // The linked folder is listed through its link; an away one is empty.
    EXPECT_EQ(names_of(parsed(ask("GET", level("Photos"), as(daemon::Grant::local)))),
              std::vector<std::string>{"inside.txt"});
    // A folder that is away has nothing to read here, and that is an empty list and not a refusal.
    EXPECT_EQ(said(ask("GET", level("Remote"), as(daemon::Grant::local))), "200 []");
}

// A space served here is read through its live row log, one kept only on
// disk through the log opened from its folder: the same answers.
TEST_F(OwnerFiles, ALiveSpaceAnswersAsOneOnDisk) {
    fs::create_directories(folder / "docs");
    std::ofstream(folder / "docs" / "a.txt") << "a";
    ASSERT_TRUE(daemon::note_link(*d, address, "Remote", space::Link{true, 3, "", ""}));
    ASSERT_TRUE(daemon::write_row(*d, address, "publish/files/docs", "members:2"));
    // Two listings and two row queries, so that both kinds of reading are compared.
    const std::vector<std::string> asked = {level(), level("docs"), kv(), kv("?prefix=link/")};
    std::vector<std::string> on_disk;
    // These answers have to be collected before the space is raised, or both rounds would go
    // through the live log and the comparison would prove nothing.
    for (const auto& target : asked) on_disk.push_back(said(ask("GET", target, as(daemon::Grant::local))));
    // Checks that the first round really holds the connection and the reach; two equal but empty
    // answers would otherwise pass.
    EXPECT_NE(on_disk[0].find(R"("name":"Remote","kind":"link","dir":true,"bytes":3)"), std::string::npos) << on_disk[0];
    EXPECT_NE(on_disk[1].find(R"("published":true,"reach":"members")"), std::string::npos) << on_disk[1];
    const auto live = raise(address);
    ASSERT_TRUE(live);
    for (std::size_t i = 0; i < asked.size(); ++i)
        EXPECT_EQ(said(ask("GET", asked[i], as(daemon::Grant::local))), on_disk[i]) << asked[i];
}

TEST_F(OwnerFiles, ALevelListsAtMost4096EntriesBeforeLinksAreLaidOver) {
    fs::create_directories(folder / "big");
    // 5000 is above the cap of 4096. Each stream closes at the end of its round, so the loop never
    // holds more than one file open.
    for (int i = 0; i < 5000; ++i) std::ofstream(folder / "big" / ("f" + std::to_string(i)));
    const json big = parsed(ask("GET", level("big"), as(daemon::Grant::local)));
    ASSERT_TRUE(big.is_array());
    EXPECT_EQ(big.size(), 4096u);
    // A link row at that level comes on top of the cap.
    ASSERT_TRUE(daemon::note_link(*d, address, "big/Remote", space::Link{true, 0, "", ""}));
    const json with_link = parsed(ask("GET", level("big"), as(daemon::Grant::local)));
    ASSERT_TRUE(with_link.is_array());
    // 4096 files from the disk and one connection. It stands first because it is a folder among
    // files.
    EXPECT_EQ(with_link.size(), 4097u);
    EXPECT_EQ(with_link[0]["name"], "Remote");
}

// Covers which rows a query returns, in which order, and how a table's name is written inside a
// key.
TEST_F(OwnerFiles, CellsComeFromTheOneStoreThePrefixNames) {
    ASSERT_TRUE(daemon::write_row(*d, address, "member/did:dht:ann", R"({"name":"Ann","role":"viewer"})"));
    ASSERT_TRUE(daemon::write_row(*d, address, "member/did:dht:bob", R"({"name":"Bob","role":"viewer"})"));
    ASSERT_TRUE(daemon::write_row(*d, address, "member/did:dht:bob", std::nullopt));
    ASSERT_TRUE(daemon::write_row(*d, address, "settings/name", R"("Files")"));
    // The table is called "lists/books". Its slash is escaped within the key so that the key still
    // splits into "t", the table and the row.
    ASSERT_TRUE(daemon::write_row(*d, address, "t/lists%2Fbooks/7", R"({"title":"a"})"));
    ASSERT_TRUE(daemon::write_row(*d, address, "t/lists%2Fbooks/2", R"({"title":"b"})"));
    ASSERT_TRUE(daemon::write_row(*d, address, "t/lists%2Fbooks/2", R"({"title":"c"})"));
    ASSERT_TRUE(daemon::write_row(*d, address, "t/lists%2Fbooks/3", R"({"title":"gone"})"));
    ASSERT_TRUE(daemon::write_row(*d, address, "t/lists%2Fbooks/3", std::nullopt));
    ASSERT_TRUE(daemon::write_row(*d, address, "t/lists%2Fbooks/5", R"({"title":"old"})"));
    ASSERT_TRUE(daemon::write_row(*d, address, "t/lists%2Fbooks/5", std::nullopt));
    ASSERT_TRUE(daemon::write_row(*d, address, "t/lists%2Fbooks/5", R"({"title":"again"})"));

    // Reduces an answer to "key=value" lines in the order received. An answer that is not a list
    // shows its body in the result, so the failure explains itself.
    const auto keys = [](const Response& answer) {
        std::vector<std::string> out;
        const json list = json::parse(answer.body, nullptr, false);
        if (!list.is_array()) return std::vector<std::string>{"not a list: " + answer.body};
        for (const auto& op : list) out.push_back(op.value("key", "?") + "=" + op.value("value", "-"));
        return out;
    };
    const Response all = ask("GET", kv(), as(daemon::Grant::agent));
    ASSERT_EQ(all.status, 200) << all.body;
    EXPECT_EQ(header(all.headers, "content-type"), k_json);
    // Without a prefix the members and settings come back, but not the rows of tables. Bob's last
    // op is a deletion, so he is left out.
    EXPECT_EQ(keys(all), (std::vector<std::string>{R"(member/did:dht:ann={"name":"Ann","role":"viewer"})",
                                                  R"(settings/name="Files")"}));
    EXPECT_EQ(keys(ask("GET", kv("?prefix="), as(daemon::Grant::local))), keys(all));
    // Other parameters may repeat freely; only a second `prefix` is refused, as shown further
    // down.
    EXPECT_EQ(keys(ask("GET", kv("?prefix=member%2F&other=1&other=2"), as(daemon::Grant::local))),
              std::vector<std::string>{R"(member/did:dht:ann={"name":"Ann","role":"viewer"})"});
    // The query is decoded once, so %252F becomes the %2F that the key contains. The rows come in
    // key order although 7 was written first. Row 2 shows its later value, 3 is gone, and 5 is
    // back because it was written again after its deletion.
    EXPECT_EQ(keys(ask("GET", kv("?prefix=t/lists%252Fbooks/"), as(daemon::Grant::local))),
              (std::vector<std::string>{R"(t/lists%2Fbooks/2={"title":"c"})", R"(t/lists%2Fbooks/5={"title":"again"})",
                                        R"(t/lists%2Fbooks/7={"title":"a"})"}));
    EXPECT_EQ(said(ask("GET", kv("?prefix=t/lists%252Fnever/"), as(daemon::Grant::local))), "200 []");
    // Asking about a table must not create it, so no file may appear for the name.
    EXPECT_FALSE(fs::exists(folder / "_meta" / "tables" / "lists" / "never.table.jsonl"));
    EXPECT_EQ(said(ask("GET", kv("?prefix=member/&prefix=t/"), as(daemon::Grant::local))),
              "400 the query gives `prefix` more than once");

    // An op in the log's own form, its fields in the log's order.
    const ordered_json one = ordered_json::parse(ask("GET", kv("?prefix=settings/"), as(daemon::Grant::local)).body);
    ASSERT_EQ(one.size(), 1u);
    std::vector<std::string> fields;
    for (const auto& [key, value] : one[0].items()) fields.push_back(key);
    // Seven fields are needed for the slice below. More may follow them, and only the first seven
    // are held to an order.
    ASSERT_GE(fields.size(), 7u);
    EXPECT_EQ(std::vector<std::string>(fields.begin(), fields.begin() + 7),
              (std::vector<std::string>{"seq", "hlc", "writer", "key", "value", "by", "oseq"}));
    EXPECT_EQ(one[0]["writer"], me);
}

}  // namespace
}  // namespace tarnwick::web::owner_files_test
