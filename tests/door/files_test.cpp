/*
 * Sends request lines for the file verbs to a space raised over a temporary folder and compares
 * status, body, disk contents and daemon calls. A fake daemon works on that same folder and notes
 * its calls, so a test can tell a refusal made before the daemon was asked from one the daemon
 * gave. The same fake plays the other devices: scripted tables decide which way answers with
 * bytes, which says it has nothing and which stays silent. The query, route and path helpers are
 * also called directly. Nearly every comparison is of exact text, so wording and JSON key order
 * count as behaviour here.
 */
#include "door/files.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "door/forward.hpp"
#include "store/staged_room.hpp"
#include "store/staging.hpp"
#include "store/sync_state.hpp"
#include "util/blake3.hpp"
#include "util/bytes.hpp"
#include "verbs_fixture.hpp"

namespace tarnwick::door {
namespace {

namespace fs = std::filesystem;
using testing::Answer;

// The daemon's file operations done on the disk the way the daemon does
// them, each call noted.
struct FilesDaemon : testing::FakeDaemon {
    // The folder the fake writes into. SetUp makes it the fixture's own temporary folder, so what
    // a request writes through the daemon can be read back by the test, and a file the test writes
    // is seen by the daemon.
    fs::path folder;
    std::vector<std::string> calls;
    // What each frame session may do with the space's files, keyed by session name, such as reader
    // to read. A session with no entry is not an error: frame_grant then falls back to the base
    // class.
    std::map<std::string, std::string> grants;
    std::string refusal;  // what keep_file fails with, when set

    Result<void> name_free(std::string_view, std::string_view path) override {
        calls.push_back("name_free " + std::string(path));
        // A folder of that name counts as taken just as a file does. The conflict's sentence
        // reaches the client unchanged as the body of a 409, so tests compare it word for word.
        if (fs::exists(folder / std::string(path)))
            return fail(ErrorKind::conflict, "there is already something called " + std::string(path));
        return {};
    }
    // The call is noted first, then the scripted refusal is tried, then the folder check, then the
    // write. A refused write therefore still shows in calls, which is how tests tell a daemon's
    // refusal from one made earlier.
    Result<ordered_json> keep_file(std::string_view, std::string_view path, std::string_view bytes,
                           std::string_view writer) override {
        calls.push_back("keep_file " + std::string(path) + " " + std::string(writer));
        if (!refusal.empty()) return fail(ErrorKind::invalid, refusal);
        if (fs::is_directory(folder / std::string(path)))
            return fail(ErrorKind::conflict, std::string(path) + " holds files here that have not been deleted yet");
        TRY(store::sync::write_file(folder, path, as_bytes(bytes)));
        // The object keeps insertion order and clients get it as text, so bytes comes before path
        // here while keep_staged puts path first. Tests compare both bodies exactly; swapping the
        // keys would fail them.
        return ordered_json{{"bytes", bytes.size()}, {"path", std::string(path)}};
    }
    // Puts an already assembled staging file at its path rather than writing bytes. The size in
    // the answer is the number passed in, not one measured on the disk, and the unnamed argument
    // before it is ignored.
    Result<ordered_json> keep_staged(std::string_view, std::string_view path, const fs::path& staged, std::string_view,
                             std::uint64_t n, std::string_view writer) override {
        calls.push_back("keep_staged " + std::string(path) + " " + std::string(writer));
        TRY(store::sync::place_file(folder, path, staged));
        return ordered_json{{"path", std::string(path)}, {"bytes", n}};
    }
    Result<ordered_json> drop_file(std::string_view, std::string_view path, std::string_view writer) override {
        calls.push_back("drop_file " + std::string(path) + " " + std::string(writer));
        std::error_code ec;
        // symlink_status looks at the link itself, so a link whose target is gone still counts as
        // something to drop. With the error code it reports a path below a plain file, such as
        // f/below where f is a file, as not found instead of throwing.
        if (!fs::exists(fs::symlink_status(folder / std::string(path), ec)))
            return fail(ErrorKind::not_found, "nothing at " + (folder / std::string(path)).string());
        // Takes a folder with everything in it. Nothing in this fake guards against that, so a
        // DELETE that names a file's hash has to be refused before it gets here when a folder
        // stands at the path.
        fs::remove_all(folder / std::string(path));
        return ordered_json{{"dropped", true}, {"path", std::string(path)}};
    }
    Result<void> make_folder(std::string_view, std::string_view path) override {
        calls.push_back("make_folder " + std::string(path));
        fs::create_directories(folder / std::string(path));
        return {};
    }
    Result<std::string> frame_grant(std::string_view, std::string_view session) override {
        auto found = grants.find(std::string(session));
        // Tests list only the frames that are granted something; the others get the base class's
        // answer, asked with an empty first argument.
        if (found == grants.end()) return DaemonLink::frame_grant("", session);
        return found->second;
    }

    // Other doors: each device's first way answers bytes, none (not there)
    // or nothing at all (an error).
    std::vector<std::vector<std::string>> devices;
    // Three outcomes are told apart: a string is the bytes, nullopt is a device that answered it
    // has no such file, and a missing key is a device that does not answer. Erasing a key is thus
    // how a test silences a device, and setting nullopt is how it makes one say no.
    std::map<std::string, std::optional<std::string>> answers;
    std::vector<std::string> asked;
    std::vector<std::string> linker_asks;
    std::vector<std::string> linker_way_list;
    std::vector<std::pair<std::string, std::string>> kept;
    std::vector<std::string> opened;

    Result<std::vector<std::vector<std::string>>> doors_by_device(std::string_view) override { return devices; }
    Result<std::vector<std::string>> linker_ways(std::string_view, std::string_view did,
                                                 std::string_view device) override {
        linker_asks.push_back(std::string(did) + "#" + std::string(device));
        return linker_way_list;
    }
    // Only the first way of the list is looked up, so a script names each device by that one. The
    // list must hold at least one way, because front of an empty vector is undefined. The ask is
    // noted before the lookup, so silent devices appear in asked too.
    Result<std::optional<std::string>> from_door_ways(std::vector<std::string> ways, std::string_view,
                                                      std::string_view path, bool listing) override {
        asked.push_back(ways.front() + (listing ? " TREE " : " GET ") + std::string(path));
        auto found = answers.find(ways.front());
        if (found == answers.end()) return fail(ErrorKind::unavailable, "no answer");
        return found->second;
    }
    // Only notes the bytes and puts nothing on the disk, so a second read of the same path finds
    // no local file and has to go out to the other devices again.
    void keep_fetched(std::string_view, std::string_view path, std::string bytes) override {
        kept.emplace_back(path, std::move(bytes));
    }
    void note_opened(std::string_view, std::string_view path) override { opened.emplace_back(path); }

    // The keeping device of large tables.
    std::optional<std::pair<std::uint16_t, std::string>> keeper;
    std::vector<std::pair<std::string, std::string>> keeper_asks;
    // Notes the line and body it was handed, then gives the scripted reply whatever was asked. A
    // keeper left at nullopt stands for no keeping device answering.
    Result<std::optional<std::pair<std::uint16_t, std::string>>> at_keeper(std::string_view, std::string_view line,
                                                                          std::string_view body) override {
        keeper_asks.emplace_back(line, body);
        return keeper;
    }
};

struct FilesTest : testing::VerbsFixture {
    std::shared_ptr<FilesDaemon> files;

    // The folder is set and the fake is handed to the fixture before raise is called. From then on
    // files and daemon are two owners of one object, so a test that wants the daemon gone has to
    // reset both.
    void SetUp() override {
        files = std::make_shared<FilesDaemon>();
        files->folder = temp.path();
        daemon = files;
        raise();
    }
    // Changes the disk directly, past the request path and the daemon: no call is noted and no log
    // row is made. An existing file is replaced, and parent folders are made as needed.
    void write(const std::string& path, const std::string& text) {
        fs::create_directories((temp.path() / path).parent_path());
        std::ofstream(temp.path() / path, std::ios::binary) << text;
    }
    // A missing file reads as empty text, the same as an empty file. Comparing with non-empty text
    // therefore also proves the file is there, while an empty file needs a separate check that it
    // exists.
    std::string read(const std::string& path) {
        std::ifstream in(temp.path() / path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // Puts a row straight into the space's rows under a chosen writer. For link rows the writer
    // matters: it decides whose link it is, and so who may change what lies below it.
    void row(const std::string& key, const std::string& value, const std::string& writer = "owner:did:dht:person") {
        ASSERT_TRUE(live->rows->lock()->put(writer, key, value));
    }
    // Adds a file row without touching the disk, so a test can make the log and the folder
    // disagree on purpose. The third field of the operation marks a deletion.
    void logged(const std::string& path, const store::sync::FileOp& op) {
        auto store = live->shelf(Shelf{Shelf::Table{"_files"}});
        ASSERT_TRUE(store);
        ASSERT_TRUE((*store)->lock()->put("owner:did:dht:person", path, op.to_text()));
    }
    // A whole-file reply as (path below the space, length, download name).
    std::tuple<std::string, std::uint64_t, std::string> file(const std::string& line) {
        Reply reply = ask(line);
        const auto* f = std::get_if<Reply::File>(&reply.form);
        // A reply of another form becomes a tuple no test expects, so a mismatch shows as a
        // readable failure rather than an exception from the variant.
        if (!f) return {"not a file reply", 0, ""};
        // A dash stands for a reply without a download name, which keeps it apart from one whose
        // name is empty. The path is made relative by text alone, so links on the way are not
        // resolved.
        return {f->path.lexically_relative(temp.path()).string(), f->length, f->download_name.value_or("-")};
    }
};

std::string hash_of(std::string_view text) { return blake3_hex(as_bytes(text)); }

// Status 0 is no HTTP status, so a file or watch reply can never be mistaken for an expected
// answer.
Answer said(const Reply& reply) {
    const auto* b = std::get_if<Reply::Bytes>(&reply.form);
    if (!b) return {0, "not a bytes reply"};
    return {b->status, b->body};
}

TEST(FileQuery, Words) {
    struct Case {
        std::string target;
        std::optional<PartQuery> part;
        bool staged;
    };
    const std::string h(64, 'a');
    // A part read needs both at and len, a staged upload needs at, n and h. One leading plus is
    // allowed, a minus or a second plus is not. 18446744073709551615 is the largest 64-bit value
    // and passes; one more does not fit and gives no query instead of wrapping. Numbers are not
    // percent-decoded, so %35 is not a 5. A hash is exactly 64 hex digits, in either case at this
    // stage. Names match whole, so xat is not at.
    const Case cases[] = {
        {"/files/a?at=5&len=10", PartQuery{5, 10}, false},
        {"/files/a?at=+5&len=4", PartQuery{5, 4}, false},
        {"/files/a?at=-5&len=4", std::nullopt, false},
        {"/files/a?at=5", std::nullopt, false},
        {"/files/a?at=++5&len=4", std::nullopt, false},
        {"/files/a?at=18446744073709551615&len=1", PartQuery{18446744073709551615ull, 1}, false},
        {"/files/a?at=18446744073709551616&len=1", std::nullopt, false},
        {"/files/a?at=%35&len=1", std::nullopt, false},
        {"/files/a?at=0&n=3&h=" + h, std::nullopt, true},
        {"/files/a?at=0&n=3&h=" + std::string(64, 'F'), std::nullopt, true},
        {"/files/a?at=0&n=3&h=" + std::string(63, 'a'), std::nullopt, false},
        {"/files/a?at=0&n=3&h=" + std::string(65, 'a'), std::nullopt, false},
        {"/files/a?at=0&n=3&h=" + std::string(63, 'a') + "g", std::nullopt, false},
        {"/files/a?at=0&h=" + h, std::nullopt, false},
        {"/files/a?xat=0&at=1&len=2", PartQuery{1, 2}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(part_query(c.target), c.part) << c.target;
        EXPECT_EQ(staged_query(c.target).has_value(), c.staged) << c.target;
    }
    // A name must match completely, so lenx finds nothing although len is there. The value comes
    // back as it was sent: a%20b keeps its escape, and decoding is left to the caller.
    EXPECT_EQ(query_of("/files/a?at=5&len=10", "len"), "10");
    EXPECT_EQ(query_of("/files/a?at=5&len=10", "lenx"), std::nullopt);
    EXPECT_EQ(query_of("/files/a", "at"), std::nullopt);
    EXPECT_EQ(query_of("/files/a?base=a%20b", "base"), "a%20b");
    // The whole piece between separators has to be equal. A prefix match would take new=10 for
    // new=1, and dl=1x for dl=1.
    EXPECT_TRUE(query_piece("/files/a?x=1&new=1", "new=1"));
    EXPECT_FALSE(query_piece("/files/a?new=10", "new=1"));
    EXPECT_FALSE(query_piece("/files/a?dl=1x", "dl=1"));
}

TEST(FileQuery, HostingRoutes) {
    // The route is the base, then sessions, then exactly one non-empty name, then host or unlist
    // in lower case and nothing more. An empty name, a second name, a trailing part or another
    // base makes it an ordinary path.
    const std::pair<std::string, bool> cases[] = {
        {"/base/sessions/abc/host", true},     {"/base/sessions/abc/unlist", true},
        {"/base/sessions/abc/host/x", false},  {"/base/sessions//host", false},
        {"/base/sessions/abc/Host", false},    {"/base/sessions/a/b/host", false},
        {"/other/sessions/abc/host", false},   {"/base/sessions/abc/hosts", false},
    };
    for (const auto& [path, want] : cases) EXPECT_EQ(hosting_route(path, "/base"), want) << path;
}

TEST(FileQuery, KeeperLineLeavesOutTheVisitorsWords) {
    // Words beginning with s: or f: are dropped, even a bare s:, so the visitor's session and
    // frame do not travel on. A lone f and the word ss:y stay, since the test is on the start of a
    // word, and the gap left by the double space closes to one.
    EXPECT_EQ(keeper_line("KV.GET t/big.large/a s:token  f:run s: f x ss:y"), "KV.GET t/big.large/a f x ss:y");
}

TEST_F(FilesTest, ReadsWholeAndInParts) {
    write("a.txt", "0123456789abc");
    write("docs/index.html", "<p>");
    write("index.html", "root");
    EXPECT_EQ(file("GET /files/a.txt s:" + owner), std::make_tuple("a.txt", 13u, "-"));
    // Only the exact piece dl=1 gives the reply a download name, taken from the file's own name.
    // The next line shows dl=10 being ignored, not refused.
    EXPECT_EQ(file("GET /files/a.txt?dl=1 s:" + owner), std::make_tuple("a.txt", 13u, "a.txt"));
    EXPECT_EQ(file("GET /files/a.txt?dl=10 s:" + owner), std::make_tuple("a.txt", 13u, "-"));
    // A folder answers with the index.html inside it, and the root does the same. Once the root's
    // page is removed below, the root is a 404; it is not turned into a listing.
    EXPECT_EQ(file("GET /files/docs s:" + viewer), std::make_tuple("docs/index.html", 3u, "-"));
    EXPECT_EQ(file("GET /files/ s:" + viewer), std::make_tuple("index.html", 4u, "-"));
    EXPECT_EQ(file("GET /files//a.txt s:" + viewer), std::make_tuple("a.txt", 13u, "-"));
    // A part query that does not parse is treated as no part query, so the whole file of 13 bytes
    // is served. Both a negative offset and a missing len end up here.
    EXPECT_EQ(file("GET /files/a.txt?at=-5&len=4 s:" + viewer), std::make_tuple("a.txt", 13u, "-"));
    EXPECT_EQ(file("GET /files/a.txt?at=5 s:" + viewer), std::make_tuple("a.txt", 13u, "-"));
    EXPECT_EQ(bytes("GET /files/a.txt?at=+5&len=4 s:" + viewer), Answer(200, "5678"));
    // A part is cut to what the file holds: from offset 10 of 13 bytes only 3 remain, so a request
    // for 100 gives abc. Starting past the end is still a 200, with an empty body.
    EXPECT_EQ(bytes("GET /files/a.txt?at=10&len=100 s:" + viewer), Answer(200, "abc"));
    EXPECT_EQ(bytes("GET /files/a.txt?at=100&len=4 s:" + viewer), Answer(200, ""));
    fs::remove(temp.path() / "index.html");
    EXPECT_EQ(bytes("GET /files/ s:" + viewer), Answer(404, "not found"));
    EXPECT_EQ(bytes("GET /files/missing s:" + viewer), Answer(404, "not found"));
}

TEST_F(FilesTest, UnsafePathsAreRefused) {
    write("a", "x");
    // Names that cannot be decoded are 400: none at all, a broken escape, or a byte that is not
    // UTF-8. Names that decode but lead somewhere forbidden are 403. The _meta folder is matched
    // without regard to case and with a trailing dot or space ignored, and %2e%2e shows that the
    // check runs on the decoded path.
    const std::pair<std::string, Answer> cases[] = {
        {"/files?at=1", {400, "bad name"}},
        {"/files/%zz", {400, "bad name"}},
        {"/files/%ff", {400, "bad name"}},
        {"/files/_meta/space.json", {403, "forbidden"}},
        {"/files/_META/space.json", {403, "forbidden"}},
        {"/files/_meta./space.json", {403, "forbidden"}},
        {"/files/_meta%20/space.json", {403, "forbidden"}},
        {"/files/../a", {403, "forbidden"}},
        {"/files/x/%2e%2e/a", {403, "forbidden"}},
        {"/files/a%00b", {403, "forbidden"}},
    };
    for (const auto& [target, want] : cases) {
        EXPECT_EQ(bytes("GET " + target + " s:" + owner), want) << target;
        EXPECT_EQ(bytes("PUT " + target + " s:" + owner, "new"), want) << target;
    }
    // Every PUT above was turned down before the daemon heard of it, so the path check does not
    // depend on what the daemon would do with such a name.
    EXPECT_TRUE(files->calls.empty());
}

TEST_F(FilesTest, StrangersReadOnlyWhatIsPublishedOpen) {
    write("pub/a.txt", "open");
    write("mem/a.txt", "members");
    write("lnk/a.txt", "link");
    write("none.txt", "none");
    row("publish/files/pub", "open");
    row("publish/files/mem", "members:1");
    row("publish/files/lnk", "link:1");
    // A session for someone who holds no role in this space, which is a different case from a
    // request with no session at all. Both are tried below.
    const auto stranger = live->access->new_device_session("did:dht:who", "did:dht:who", std::nullopt);
    EXPECT_EQ(std::get<0>(file("GET /files/pub/a.txt s:" + stranger)), "pub/a.txt");
    // The refusal is the same 404 as for a file that does not exist, so the answer does not tell a
    // stranger that the members' file is there. The viewer reads the same path at the end.
    EXPECT_EQ(bytes("GET /files/mem/a.txt s:" + stranger), Answer(404, "not found"));
    EXPECT_EQ(bytes("GET /files/none.txt s:" + stranger), Answer(404, "not found"));
    // A visitor without a role in an open space finds link reaches opened.
    EXPECT_EQ(std::get<0>(file("GET /files/lnk/a.txt s:" + stranger)), "lnk/a.txt");
    EXPECT_EQ(std::get<0>(file("GET /files/lnk/a.txt")), "lnk/a.txt");
    EXPECT_EQ(bytes("GET /files/mem/a.txt"), Answer(404, "not found"));
    EXPECT_EQ(std::get<0>(file("GET /files/mem/a.txt s:" + viewer)), "mem/a.txt");
}

TEST_F(FilesTest, WritesInTheirOrder) {
    write("a.txt", "old");
    const std::string stale = hash_of("other"), current = hash_of("old");
    // The two PATCH cases show the order of checks: with a stale base the answer is 409, and only
    // with the current base does the unsupported verb show as 405. The short hash is 63 digits, so
    // the upload is refused as malformed. The last case stages 3 of 6 bytes and leaves the file
    // alone.
    const std::pair<std::string, Answer> cases[] = {
        {"PUT /files/a.txt?new=1", {409, "there is already something called a.txt"}},
        {"PUT /files/a.txt?base=" + stale, {409, "that file changed here since you last synced"}},
        {"PATCH /files/a.txt?base=" + stale, {409, "that file changed here since you last synced"}},
        {"PATCH /files/a.txt?base=" + current, {405, "files take GET, PUT, POST and DELETE"}},
        {"DELETE /files/a.txt?base=" + stale, {409, "that file changed here since you last synced"}},
        {"PUT.PART /files/a.txt?at=0&n=3&h=" + std::string(63, 'a'), {400, "PUT.PART /files/<path>?at=&n=&h="}},
        {"PUT.PART /files/a.txt?at=0&n=6&h=" + hash_of("newnew"), {202, R"({"have":3})"}},
    };
    for (const auto& [line, want] : cases) EXPECT_EQ(bytes(line + " s:" + editor, "new"), want) << line;
    // Of all these requests only the one with new=1 reached the daemon, and only to ask whether
    // the name is free. A stale base is settled against the disk without any daemon call.
    EXPECT_EQ(files->calls, std::vector<std::string>{"name_free a.txt"});
    EXPECT_EQ(read("a.txt"), "old");

    EXPECT_EQ(bytes("PUT /files/a.txt?base=" + current + " s:" + editor, "new"),
              Answer(200, R"({"bytes":3,"path":"a.txt"})"));
    // The writer handed to the daemon comes from the session: an editor is member: followed by
    // their did, while the owner's session further down gives the owner's form.
    EXPECT_EQ(files->calls.back(), "keep_file a.txt member:" + ed.did);
    EXPECT_EQ(read("a.txt"), "new");
    // A missing file never conflicts; an empty new file is a file.
    EXPECT_EQ(bytes("PUT /files/b.txt?new=1&base=" + stale + " s:" + owner).first, 200);
    EXPECT_EQ(files->calls.back(), "keep_file b.txt owner:did:dht:person");
    EXPECT_TRUE(fs::exists(temp.path() / "b.txt"));
    EXPECT_EQ(bytes("POST /files/new/deeper s:" + owner), Answer(200, R"({"path":"new/deeper","dir":true})"));
    EXPECT_TRUE(fs::is_directory(temp.path() / "new" / "deeper"));
    EXPECT_EQ(bytes("DELETE /files/b.txt s:" + owner), Answer(200, R"({"dropped":true,"path":"b.txt"})"));
    EXPECT_FALSE(fs::exists(temp.path() / "b.txt"));
}

// Where a file and a folder of one name meet, a write that knew a file is
// refused rather than taking the folder with it, the daemon's refusal of a
// file in a folder's place is a conflict, and a deletion of nothing (a
// file above the path too) finds nothing.
TEST_F(FilesTest, AFolderWhereAFileWasIsNeitherDeletedNorOverwritten) {
    write("x/y.txt", "in the folder");
    write("f", "a file");
    const std::string known = hash_of("the file x was");
    const std::string changed = "that file changed here since you last synced";
    // A base can never match a folder, so the first two stop at 409 before the daemon is asked.
    // Without a base the PUT goes on, and the daemon's own conflict comes back with its sentence.
    // Where nothing is at the path the base check passes, and the daemon's not found, which names
    // a full local path, is answered as a plain not found.
    const std::pair<std::string, Answer> cases[] = {
        {"DELETE /files/x?base=" + known, {409, changed}},
        {"PUT /files/x?base=" + known, {409, changed}},
        {"PUT /files/x", {409, "x holds files here that have not been deleted yet"}},
        {"DELETE /files/gone?base=" + known, {404, "not found"}},
        {"DELETE /files/f/below?base=" + known, {404, "not found"}},
    };
    for (const auto& [line, want] : cases) EXPECT_EQ(bytes(line + " s:" + editor, "new"), want) << line;
    EXPECT_EQ(read("x/y.txt"), "in the folder");
    EXPECT_EQ(read("f"), "a file");
    // The exact list matters: there is no entry for the first DELETE or the first PUT of x, which
    // proves that neither could have removed the folder.
    EXPECT_EQ(files->calls, (std::vector<std::string>{"keep_file x member:" + ed.did, "drop_file gone member:" + ed.did,
                                                      "drop_file f/below member:" + ed.did}));
}

TEST_F(FilesTest, AnUploadInPartsChecksItsBaseWhereItStartsAndWhereItIsPlaced) {
    write("a.txt", "old");
    const std::string changed = "that file changed here since you last synced";
    // Sends three bytes of a nine-byte upload at the given offset. The target hash stays the same
    // from call to call while the base may change, so all calls add to one staged upload.
    const auto part = [&](const std::string& base, int at) {
        return bytes("PUT.PART /files/a.txt?n=9&h=" + hash_of("newnewnew") + "&base=" + base +
                         "&at=" + std::to_string(at) + " s:" + editor,
                     "new");
    };
    EXPECT_EQ(part(hash_of("other"), 0), Answer(409, changed));
    EXPECT_EQ(part(hash_of("old"), 0), Answer(202, R"({"have":3})"));
    // Changed here meanwhile: a part in between goes on without hashing
    // the file again, the part that would place it is refused, and the
    // file stays as it was changed.
    write("a.txt", "changed");
    EXPECT_EQ(part(hash_of("old"), 3), Answer(202, R"({"have":6})"));
    EXPECT_EQ(part(hash_of("old"), 6), Answer(409, changed));
    EXPECT_EQ(read("a.txt"), "changed");
    // On the base it now names, the last part places the file.
    EXPECT_EQ(part(hash_of("changed"), 6).first, 200);
    EXPECT_EQ(read("a.txt"), "newnewnew");
}

TEST_F(FilesTest, TheLogDecidesOnlyForMarkedSessions) {
    write("a.txt", "here");
    // The log says one content while the disk holds another, so the tests below can show which of
    // the two a write is measured against.
    logged("a.txt", {hash_of("logged"), 6, false, false});
    logged("gone.txt", {hash_of("x"), 0, true, false});
    const std::string changed = "that file changed here since you last synced";
    // Not marked: the log is not consulted.
    EXPECT_EQ(bytes("PUT /files/a.txt s:" + editor, "new").first, 200);
    // Marks the editor's session as one that syncs. The same PUT that passed a moment ago is now
    // measured against the log row.
    live->access->note_synced(editor);
    // The unmarked PUT above left new in the file, so the earlier content is put back before the
    // marked write is tried.
    write("a.txt", "here");
    EXPECT_EQ(bytes("PUT /files/a.txt s:" + editor, "new"), Answer(409, changed));
    EXPECT_EQ(bytes("PUT.PART /files/a.txt?at=0&n=3&h=" + hash_of("new") + " s:" + editor, "new"), Answer(409, changed));
    // The logged content itself, or a base naming the logged hash, passes.
    EXPECT_EQ(bytes("PUT /files/a.txt s:" + editor, "logged").first, 200);
    write("a.txt", "logged");
    // The base equals both the logged hash and what is on the disk, so new content may replace it.
    // The body itself matches neither.
    EXPECT_EQ(bytes("PUT /files/a.txt?base=" + hash_of("logged") + " s:" + editor, "newer").first, 200);
    // A deleted row, or no row, passes.
    EXPECT_EQ(bytes("PUT /files/gone.txt s:" + editor, "new").first, 200);
    EXPECT_EQ(bytes("PUT /files/never.txt s:" + editor, "new").first, 200);
}

// A file here that no row describes yet (made since the last scan, or
// made again after its deletion was logged) is not overwritten by another
// device's write that names no version of it; the same bytes, a write that
// names a version, and a person's page (not marked) still pass.
TEST_F(FilesTest, ASyncWriteKeepsAFileHereThatIsNotLoggedYet) {
    logged("again.txt", {hash_of("x"), 0, true, false});
    live->access->note_synced(editor);
    const std::string changed = "that file changed here since you last synced";
    struct Case {
        std::string path;
        std::optional<std::string> here;  // on disk before the write
        std::string line;                 // after "<verb> /files/<path>"
        std::string body;
        Answer want;
    };
    // The verdict turns on three things: whether a file is here, whether the sent bytes equal it,
    // and whether a base names it. For the upload in parts the declared hash stands in for the
    // bytes, so it is refused at its first three bytes of six. A logged deletion, as for
    // again.txt, protects the new file no less than having no row.
    const Case cases[] = {
        {"fresh.txt", "mine", "PUT /files/fresh.txt", "theirs", {409, changed}},
        {"fresh.txt", "mine", "PUT.PART /files/fresh.txt?at=0&n=6&h=" + hash_of("theirs"), "the", {409, changed}},
        {"again.txt", "made again", "PUT /files/again.txt", "theirs", {409, changed}},
        {"same.txt", "theirs", "PUT /files/same.txt", "theirs", {200, R"({"bytes":6,"path":"same.txt"})"}},
        {"based.txt", "mine", "PUT /files/based.txt?base=" + hash_of("mine"), "theirs",
         {200, R"({"bytes":6,"path":"based.txt"})"}},
        {"never.txt", std::nullopt, "PUT /files/never.txt", "theirs", {200, R"({"bytes":6,"path":"never.txt"})"}},
    };
    for (const auto& c : cases) {
        if (c.here) write(c.path, *c.here);
        EXPECT_EQ(bytes(c.line + " s:" + editor, c.body), c.want) << c.line;
        // Only a refused case reads the optional here, so every case that expects a refusal must
        // set it. The never.txt case has none and is only valid because it expects a 200.
        const bool written = c.want.first == 200;
        EXPECT_EQ(read(c.path), written ? c.body : *c.here) << c.line;
    }
    // A staging file is found by its writer and the hash of the whole. The refused part of
    // fresh.txt would have left one under this name had it been staged before the check.
    EXPECT_FALSE(fs::exists(*store::sync::writer_staging(temp.path(), "member:" + ed.did, hash_of("theirs"))));
    // A person's page writes as before: it is not a sync.
    write("page.txt", "mine");
    EXPECT_EQ(bytes("PUT /files/page.txt s:" + owner, "theirs").first, 200);
    EXPECT_EQ(read("page.txt"), "theirs");
}

TEST_F(FilesTest, StagedUploads) {
    const std::string whole = "hello, parts";
    const std::string h = hash_of(whole);
    // Ends in an open at= so each call adds its offset. The twelve bytes are sent as hello at 0 to
    // 5, then rts at 9 to 12, and last the four bytes between them at 5 to 9.
    const std::string at = "PUT.PART /files/up.txt?n=12&h=" + h + "&at=";
    EXPECT_EQ(bytes(at + "0 s:" + editor, "hello"), Answer(202, R"({"have":5})"));
    EXPECT_EQ(bytes(at + "0 s:" + editor, "hello"), Answer(202, R"({"have":5})"));  // sent twice
    // have counts the unbroken run from the start, so it stays at 5 while the later piece is
    // listed in held as a start and an end, the end not included.
    EXPECT_EQ(bytes(at + "9 s:" + editor, "rts"), Answer(202, R"({"have":5,"held":[[9,12]]})"));  // out of order
    EXPECT_EQ(bytes(at + "5 s:" + editor, ""), Answer(202, R"({"have":5,"held":[[9,12]]})"));     // empty
    // Filling the gap from 5 to 9 joins both pieces, and the upload completes although this was
    // not the part with the highest offset. Completion depends on the bytes held, not on which
    // part comes last.
    EXPECT_EQ(bytes(at + "5 s:" + editor, ", pa"), Answer(200, R"({"path":"up.txt","bytes":12})"));
    EXPECT_EQ(read("up.txt"), whole);
    EXPECT_EQ(files->calls.back(), "keep_staged up.txt member:" + ed.did);

    // A last part that does not make the file: the staging file goes, and
    // the next upload starts again.
    const std::string wrong = "PUT.PART /files/w.txt?n=4&h=" + h + "&at=";
    // The declared hash belongs to a different, twelve-byte text, so the four bytes abcd cannot
    // match it. That is found only when the second part completes the size, which is why the first
    // part is accepted.
    EXPECT_EQ(bytes(wrong + "0 s:" + editor, "ab"), Answer(202, R"({"have":2})"));
    EXPECT_EQ(bytes(wrong + "2 s:" + editor, "cd"), Answer(400, "the parts did not make the file named"));
    EXPECT_FALSE(fs::exists(*store::sync::writer_staging(temp.path(), "member:" + ed.did, h)));
    // Past `n`: nothing is staged.
    EXPECT_EQ(bytes(wrong + "3 s:" + editor, "ab"), Answer(400, "a part ends past the size of its file"));
    // The end of the part is what counts, offset plus length. Above, 3 plus 2 is 5 with a size of
    // 4; here 0 plus 2 is past a size of 1 already in the first part.
    EXPECT_EQ(bytes("PUT.PART /files/w.txt?n=1&h=" + h + "&at=0 s:" + editor, "ab"),
              Answer(400, "a part ends past the size of its file"));
    EXPECT_FALSE(fs::exists(*store::sync::writer_staging(temp.path(), "member:" + ed.did, h)));
    EXPECT_FALSE(fs::exists(temp.path() / "w.txt"));
}

// A write whose name holds a control character is refused with a sentence
// before the daemon is asked; the writes of other names go on.
TEST_F(FilesTest, WritesOfNamesWithControlCharactersAreRefused) {
    const Answer refused{400, "a file name may not hold a control character"};
    const std::string h = hash_of("abc");
    // Covers both ends of the low control range, DEL, and two characters from U+0080 to U+009F,
    // which take two bytes in UTF-8. The last name has the tab in a folder, so each name on the
    // path is checked and not just the final one.
    for (const std::string name : {"%01", "tab%09x", "nl%0A", "cr%0D", "esc%1B", "x%1F", "del%7F", "nel%C2%85",
                                   "apc%C2%9F", "dir%09/inside.txt"}) {
        EXPECT_EQ(bytes("PUT /files/" + name + " s:" + editor, "abc"), refused) << name;
        EXPECT_EQ(bytes("PUT.PART /files/" + name + "?at=0&n=3&h=" + h + " s:" + editor, "abc"), refused) << name;
        EXPECT_EQ(bytes("POST /files/" + name + " s:" + owner), refused) << name;
        EXPECT_EQ(bytes("DELETE /files/" + name + " s:" + owner), refused) << name;
    }
    EXPECT_TRUE(files->calls.empty());
    // Refused uploads in parts leave no staging folder behind either, so the name is checked
    // before any room is made for the bytes.
    EXPECT_FALSE(fs::exists(temp.path() / "_meta" / "sync" / "parts"));
    const std::string long_ascii(255, 'n');
    std::string long_kana;
    // Each round adds one character of three bytes, written as nine characters in the request.
    // With the x the name is 83 times 3 plus 1, or 250 bytes, although the request spells it with
    // 748 characters; length has to be judged after decoding.
    for (int i = 0; i < 83; ++i) long_kana += "%E3%83%95";
    // Names that merely begin with _meta are ordinary names, unlike _meta with only a trailing
    // space or dot. The two long names stay within the 255 bytes that common Linux file systems
    // allow for one name.
    for (const std::string& name : {std::string("_metadata/a.txt"), std::string("_meta%20x/b.txt"),
                                   std::string("a%20b/c%C3%A9.txt"), long_ascii, long_kana + "x"})
        EXPECT_EQ(bytes("PUT /files/" + name + " s:" + editor, "abc").first, 200) << name;
    EXPECT_EQ(read("_meta x/b.txt"), "abc");
    EXPECT_EQ(read(long_ascii), "abc");
    EXPECT_EQ(files->calls.size(), 5u);
    // A file row of a path the rules refuse, sent by itself, is refused with
    // its sentence; one of a plain path is taken.
    const std::string value = R"({"h":")" + h + R"(","n":3})";
    // The rules for file paths also hold when a client writes the row itself instead of the file.
    // Each rule has its own sentence, and removing such a row is refused with the same one as
    // putting it.
    const std::pair<std::string, Answer> rows[] = {
        {"_meta/x", {400, "a file row's path is refused: _meta is the space's own folder"}},
        {"_META./x", {400, "a file row's path is refused: _meta is the space's own folder"}},
        {".hidden", {400, "a file row's path is refused: a name beginning with a dot is not synced"}},
        {"a//b", {400, "a file row's path is refused: a path is names joined by \"/\", none of them empty, \".\" or \"..\""}},
    };
    for (const auto& [key, want] : rows) {
        EXPECT_EQ(bytes("KV.PUT t/_files/" + key + " s:" + editor, value), want) << key;
        EXPECT_EQ(bytes("KV.DEL t/_files/" + key + " s:" + editor), want) << key;
    }
    EXPECT_EQ(bytes("KV.PUT t/_files/_meta%20x/ok.txt s:" + editor, value).first, 200);
}

TEST_F(FilesTest, UpperCaseHashIsRefusedBeforeAnythingIsStaged) {
    std::string upper = hash_of("abc");
    // The cast to unsigned char is the usual rule for toupper, which is undefined for negative
    // values. The query reader alone accepts upper-case digits, as FileQuery.Words shows, so it is
    // the upload that turns them down.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(bytes("PUT.PART /files/u.txt?at=0&n=3&h=" + upper + " s:" + editor, "abc"),
              Answer(400, "PUT.PART /files/<path>?at=&n=&h="));
    EXPECT_FALSE(fs::exists(temp.path() / "_meta" / "sync" / "parts"));
    EXPECT_FALSE(fs::exists(temp.path() / "u.txt"));
}

TEST_F(FilesTest, WritesNeedTheDaemon) {
    // Both owners have to let go, the test's pointer here and the fixture's on the next line; with
    // either one left the daemon would still be alive.
    files.reset();
    daemon.reset();
    EXPECT_EQ(bytes("PUT /files/a.txt s:" + owner, "x"), Answer(503, "this space is not managed here"));
    EXPECT_EQ(bytes("DELETE /files/a.txt s:" + owner), Answer(503, "this space is not managed here"));
}

TEST_F(FilesTest, FramesReachWhatTheyAskedFor) {
    write("a.txt", "x");
    live->runs.set({std::make_shared<FrameRun>(FrameRun{"reader", "", ""}),
                    std::make_shared<FrameRun>(FrameRun{"writer", "", ""}),
                    std::make_shared<FrameRun>(FrameRun{"blind", "", ""})});
    // The blind frame is left out on purpose, so its grant comes from the base class and gives it
    // no access to the space's files.
    files->grants = {{"reader", "read"}, {"writer", "write"}};
    row("link/Photos", R"({"dir":true,"bytes":0})");
    const std::string none = "this frame did not ask for the space's files";
    struct Case {
        std::string frame, line;
        std::uint16_t status;
        std::string body;
    };
    // All requests carry the owner's session, so any refusal comes from the frame and not from the
    // person. A frame without a grant may still write below _fdata, and even the writer's grant
    // does not reach into a linked folder.
    const Case cases[] = {
        {"reader", "PUT /files/a.txt", 403, none},
        {"blind", "PUT /files/a.txt", 403, none},
        {"blind", "PUT /files/_fdata/x", 200, R"({"bytes":1,"path":"_fdata/x"})"},
        {"writer", "PUT /files/b.txt", 200, R"({"bytes":1,"path":"b.txt"})"},
        {"writer", "GET /files/Photos/a.jpg", 403, "a frame reaches nothing linked in: it lies on its linker's drive"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(bytes(c.line + " s:" + owner + " f:" + c.frame, "y"), Answer(c.status, c.body)) << c.frame << c.line;
    EXPECT_EQ(std::get<0>(file("GET /files/a.txt s:" + owner + " f:reader")), "a.txt");
    EXPECT_EQ(bytes("GET /files/a.txt s:" + owner + " f:blind"), Answer(403, none));
}

TEST_F(FilesTest, LinkedFoldersAreTheirLinkers) {
    // The row is written by the editor, so the editor is the linker. That outranks the owner's
    // role: the owner is refused below while the editor's write goes through.
    row("link/Photos", R"({"dir":true,"bytes":0})", "member:" + ed.did);
    EXPECT_EQ(bytes("PUT /files/Photos/a.jpg s:" + owner, "x"),
              Answer(403, "only the person who linked this in changes it"));
    EXPECT_EQ(bytes("PUT /files/Photos/a.jpg s:" + editor, "x").first, 200);
    // A read of what is not here goes to the linker's devices.
    files->linker_way_list = {"wt://ed"};
    files->answers["wt://ed"] = std::string("jpeg");
    EXPECT_EQ(bytes("GET /files/Photos/b.jpg s:" + viewer), Answer(200, "jpeg"));
    EXPECT_EQ(files->linker_asks, std::vector<std::string>{ed.did + "#door"});
    EXPECT_EQ(files->asked.back(), "wt://ed GET Photos/b.jpg");
    // The linker's device answers that it has no such file, which is a definite 404. A device that
    // is silent, or a linker with no known way to reach it, gives the 503 instead, so the reader
    // can tell missing from unreachable.
    files->answers["wt://ed"] = std::nullopt;
    EXPECT_EQ(bytes("GET /files/Photos/b.jpg s:" + viewer), Answer(404, "not found"));
    files->answers.clear();
    const Answer silent{503, "this is kept on another member's computer, which is not answering"};
    EXPECT_EQ(bytes("GET /files/Photos/b.jpg s:" + viewer), silent);
    files->linker_way_list.clear();
    EXPECT_EQ(bytes("GET /files/Photos/b.jpg s:" + viewer), silent);
}

TEST_F(FilesTest, OnDemandCopiesFetchWhatTheyLack) {
    files->demand = true;
    logged("far.txt", {hash_of("far"), 3, false, false});
    logged("gone.txt", {hash_of("x"), 1, true, false});
    files->devices = {{"wt://one"}, {"wt://two"}, {"wt://three"}};
    // The first device has no entry and so is silent, the second says it has no copy, the third
    // has the bytes. The read must carry on past both kinds of failure, in the order the devices
    // are listed.
    files->answers = {{"wt://two", std::nullopt}, {"wt://three", std::string("far")}};
    const Reply got = ask("GET /files/far.txt s:" + viewer);
    const auto* b = std::get_if<Reply::Bytes>(&got.form);
    ASSERT_TRUE(b);
    EXPECT_EQ(std::make_tuple(b->status, b->content_type, b->body), std::make_tuple(200, "text/plain; charset=utf-8", "far"));
    EXPECT_EQ(files->asked, (std::vector<std::string>{"wt://one GET far.txt", "wt://two GET far.txt",
                                                       "wt://three GET far.txt"}));
    // Fetched bytes are handed over to be kept under the path that was read. The fake does not put
    // them on the disk, so the reads that follow have to fetch again.
    EXPECT_EQ(files->kept, (std::vector<std::pair<std::string, std::string>>{{"far.txt", "far"}}));
    // Now one device is silent, one says no and one has gone silent. A single definite no is
    // enough for a 404; only when every device is silent, after the clear below, does it become a
    // 503.
    files->answers.erase("wt://three");
    EXPECT_EQ(bytes("GET /files/far.txt s:" + viewer), Answer(404, "not found"));
    files->answers.clear();
    EXPECT_EQ(bytes("GET /files/far.txt s:" + viewer),
              Answer(503, "this device keeps no copy of it, and no device that does is answering"));
    // A deleted row, or none, is not fetched: the linker is asked (nobody).
    files->asked.clear();
    EXPECT_EQ(bytes("GET /files/gone.txt s:" + viewer), Answer(404, "not found"));
    EXPECT_TRUE(files->asked.empty());
    // A file held here is served and marked opened; a part read is not.
    write("here.txt", "here");
    EXPECT_EQ(std::get<0>(file("GET /files/here.txt s:" + viewer)), "here.txt");
    EXPECT_EQ(bytes("GET /files/here.txt?at=0&len=2 s:" + viewer), Answer(200, "he"));
    EXPECT_EQ(files->opened, std::vector<std::string>{"here.txt"});
}

TEST_F(FilesTest, LinkersOwnLinkThatIsGoneIsNotAskedElsewhere) {
    space::Links links;
    // The fixture's person is did:dht:person and its device is door. The first link is therefore
    // this device's own, the second names no device, and the third sits on another device of the
    // same person. Only the third leaves anyone to ask.
    links["Mine"] = space::Link{true, 0, "did:dht:person", "door"};
    links["Nodevice"] = space::Link{true, 0, "did:dht:person", ""};
    links["Other"] = space::Link{true, 0, "did:dht:person", "laptop"};
    EXPECT_EQ(said(from_the_linker(*live, links, "Mine/a", false)), Answer(404, "not found"));
    EXPECT_EQ(said(from_the_linker(*live, links, "Nodevice/a", false)), Answer(404, "not found"));
    EXPECT_TRUE(files->linker_asks.empty());
    files->linker_way_list = {"wt://laptop"};
    files->answers["wt://laptop"] = std::string("[]");
    // The last argument chooses a listing instead of a file: the other device is sent TREE rather
    // than GET, and the answer is typed as JSON.
    const Reply tree = from_the_linker(*live, links, "Other/sub", true);
    EXPECT_EQ(std::get<Reply::Bytes>(tree.form).content_type, "application/json");
    EXPECT_EQ(files->linker_asks, std::vector<std::string>{"did:dht:person#laptop"});
    EXPECT_EQ(files->asked.back(), "wt://laptop TREE Other/sub");
    // Slashes at either end are ignored and only the first name is compared, as a whole. Otherx
    // therefore does not belong to the link Other, just as Minex does not belong to Mine below.
    EXPECT_EQ(linker_of(*live, links, "/Other/x/"), (Linker{"did:dht:person", "laptop"}));
    EXPECT_EQ(linker_of(*live, links, "Otherx"), std::nullopt);
    // A symbolic link on this disk is this person's, on this device.
    fs::create_directory(temp.path() / "elsewhere");
    fs::create_directory_symlink(temp.path() / "elsewhere", temp.path() / "Disk");
    // No link rows are passed here, so the answer comes from the disk alone.
    EXPECT_EQ(linker_of(*live, {}, "Disk/a"), (Linker{"did:dht:person", "door"}));
    EXPECT_TRUE(in_a_link(*live, {}, "Disk/a"));
    EXPECT_TRUE(in_a_link(*live, links, "/Mine/"));
    EXPECT_FALSE(in_a_link(*live, links, "/"));
    EXPECT_FALSE(in_a_link(*live, links, "Minex"));
}

TEST_F(FilesTest, LargeTablesAskTheirKeeper) {
    files->large_tables = {"big.large"};
    const std::string old_keeper = "the device that keeps this table needs an update before it can answer a query";
    struct Case {
        std::string line;
        std::optional<std::pair<std::uint16_t, std::string>> keeper;
        Answer want;
        bool told;
    };
    // A 400 saying exactly bad request in reply to a query is taken to mean the keeper does not
    // know the verb, and becomes a 409 with a sentence to act on. A 400 with any other text is a
    // real answer and passes through. Only a change that succeeded is told on: neither a read nor
    // a refused add is.
    const Case cases[] = {
        {"KV.GET t/big.large/a", std::pair<std::uint16_t, std::string>{200, R"({"v":1})"}, {200, R"({"v":1})"}, false},
        {"KV.QUERY t/big.large/", std::pair<std::uint16_t, std::string>{400, "bad request"}, {409, old_keeper}, false},
        {"KV.QUERY t/big.large/", std::pair<std::uint16_t, std::string>{400, "bad where"}, {400, "bad where"}, false},
        {"KV.ADD t/big.large/", std::pair<std::uint16_t, std::string>{200, "{}"}, {200, "{}"}, true},
        {"KV.ADD t/big.large/", std::pair<std::uint16_t, std::string>{403, "no"}, {403, "no"}, false},
        {"KV.GET t/big.large/a", std::nullopt,
         {503, "this table is kept on another device, and none is answering"}, false},
    };
    for (const auto& c : cases) {
        files->keeper = c.keeper;
        files->told.clear();
        EXPECT_EQ(bytes(c.line + " s:" + editor, "{}"), c.want) << c.line;
        // The line recorded equals the request without the session word added above, so the keeper
        // never sees the visitor's session. The body goes along unchanged.
        EXPECT_EQ(files->keeper_asks.back(), std::make_pair(c.line, std::string("{}"))) << c.line;
        EXPECT_EQ(!files->told.empty(), c.told) << c.line;
    }
    // A watch opens once a keeper answers the column probe, and streams nothing.
    files->keeper = std::pair<std::uint16_t, std::string>{200, "{}"};
    const Reply watch = ask("KV.WATCH t/big.large/ s:" + editor);
    ASSERT_TRUE(std::holds_alternative<Reply::Watch>(watch.form));
    EXPECT_EQ(files->keeper_asks.back().first, "KV.GET t/big.large/_columns");
    // The prefix begins with the control character 1. The hex escape ends there because n is not a
    // hex digit; a following letter from a to f would have been read as part of the number.
    EXPECT_EQ(std::get<Reply::Watch>(watch.form).match_prefix, "\x01no row is streamed");
    files->keeper.reset();
    EXPECT_EQ(bytes("KV.WATCH t/big.large/ s:" + editor),
              Answer(503, "this table is kept on another device, and none is answering"));
    // A visitor who does not own this copy is sent to a device that keeps it,
    // and no keeper is asked.
    const auto asks = files->keeper_asks.size();
    // The final false marks the visitor as not owning this copy. The count of asks taken just
    // before must be unchanged afterwards, since an answer alone would not show whether a keeper
    // had been contacted.
    EXPECT_EQ(said(large_through_a_keeper(*live, "big.large", "KV.GET t/big.large/a", "", policy::Verb::KV_GET, false)),
              Answer(503, "this table is kept on another device: open this space on a device that keeps it"));
    EXPECT_EQ(files->keeper_asks.size(), asks);
}

}  // namespace
}  // namespace tarnwick::door

namespace tarnwick::door {
namespace {

// Symbolic links in and out of the space: only a link root that a link row
// names is read, listed or written through, and nothing reaches into the
// data root, whatever the rows say.
struct LinksTest : FilesTest {
    tarnwick::testing::TempFolder outside;
    // Stands in for the folder where this device keeps its own data. It lies apart from both the
    // space and the other outside folder, so reaching it takes a link.
    tarnwick::testing::TempFolder data;

    void SetUp() override {
        // The base SetUp has to run first: it creates files, sets the folder and raises the space,
        // and the lines below use all three.
        FilesTest::SetUp();
        files->root = data.path() / "accounts";
        std::ofstream(outside.path() / "secret.txt") << "secret";
        fs::create_directories(outside.path() / "dir");
        std::ofstream(outside.path() / "dir" / "f.txt") << "linked in";
        fs::create_directories(data.path() / "accounts");
        std::ofstream(data.path() / "accounts" / "vault.json") << "keys";
        write("own.txt", "own");
        fs::create_symlink(outside.path() / "secret.txt", temp.path() / "hand.txt");
        fs::create_directory_symlink(outside.path() / "dir", temp.path() / "handdir");
        fs::create_symlink(temp.path() / "own.txt", temp.path() / "inner.txt");
        // Leads to the same folder as handdir. The only difference is the link row added at the
        // end, so any difference in answers between the two comes from that row.
        fs::create_directory_symlink(outside.path() / "dir", temp.path() / "linked");
        fs::create_directory_symlink(data.path() / "accounts", temp.path() / "vault");
        // Sits inside the target folder, so it can be reached through the permitted link. It
        // checks that following linked does not also permit a second link further down.
        fs::create_directory_symlink(data.path() / "accounts", outside.path() / "dir" / "deeper");
        fs::create_directories(temp.path() / "site");
        fs::create_symlink(outside.path() / "secret.txt", temp.path() / "site" / "index.html");
        row("link/linked", R"({"dir":true,"bytes":0})");
        row("link/vault", R"({"dir":true,"bytes":0})");
    }
    // The status and the bytes of any reply, a file read whole.
    Answer got(const std::string& line, std::string_view body = {}) {
        // A file reply carries a path and not its contents, so it is turned into bytes here. That
        // lets one table compare served files and refusals alike.
        Reply reply = ask(line, body);
        if (std::holds_alternative<Reply::File>(reply.form)) reply = std::move(reply).into_once();
        return said(reply);
    }
    // Sorting makes the comparison independent of the order in which the folder is listed. A
    // refused listing comes back as a single word such as status 404, which cannot be confused
    // with an empty folder.
    std::vector<std::string> names(const std::string& folder) {
        const auto [status, body] = got("TREE " + folder + " s:" + editor);
        std::vector<std::string> out;
        if (status != 200) return {"status " + std::to_string(status)};
        for (const auto& entry : json::parse(body)) out.push_back(entry.at("name").get<std::string>());
        std::ranges::sort(out);
        return out;
    }
};

TEST_F(LinksTest, OnlyLinkRootsTheRowsNameAreFollowed) {
    struct Case {
        std::string line;
        Answer want;
    };
    const std::string refused = "nothing is written through a link this space does not link in";
    // Reads through a link that is not allowed say 404, while writes say 403 with a reason.
    // inner.txt is refused although its target lies in the space, so what counts is the link row
    // and not where the link leads. The part read takes 4 bytes from offset 2 of linked in, which
    // is nked.
    const Case cases[] = {
        {"GET /files/own.txt", {200, "own"}},
        {"GET /files/linked/f.txt", {200, "linked in"}},
        {"GET /files/linked/f.txt?at=2&len=4", {200, "nked"}},
        // Made by hand, out of the space and within it.
        {"GET /files/hand.txt", {404, "not found"}},
        {"GET /files/hand.txt?at=0&len=6", {404, "not found"}},
        {"GET /files/handdir/f.txt", {404, "not found"}},
        {"GET /files/inner.txt", {404, "not found"}},
        {"GET /files/site", {404, "not found"}},  // its page is a link made by hand
        // A link row into the data root, and a hand link below a link root.
        {"GET /files/vault/vault.json", {404, "not found"}},
        {"GET /files/linked/deeper/vault.json", {404, "not found"}},
        {"PUT /files/handdir/new.txt", {403, refused}},
        {"PUT /files/hand.txt", {403, refused}},
        {"PUT /files/vault/vault.json", {403, refused}},
        {"PUT /files/linked/deeper/vault.json", {403, refused}},
        {"PUT.PART /files/handdir/up.txt?at=0&n=3&h=" + hash_of("new"), {403, refused}},
        {"POST /files/handdir/made", {403, refused}},
        {"DELETE /files/handdir/f.txt", {403, refused}},
    };
    for (const auto& c : cases) EXPECT_EQ(got(c.line + " s:" + editor, "new"), c.want) << c.line;
    EXPECT_EQ(tarnwick::testing::slurp(outside.path() / "dir" / "f.txt"), "linked in");
    EXPECT_FALSE(fs::exists(outside.path() / "dir" / "new.txt"));
    EXPECT_FALSE(fs::exists(outside.path() / "dir" / "made"));
    EXPECT_EQ(tarnwick::testing::slurp(data.path() / "accounts" / "vault.json"), "keys");
    // With the targets unchanged and no call noted, the refusals are shown to come before the
    // daemon. The fake itself writes where it is told, so it would not have stopped these.
    EXPECT_TRUE(files->calls.empty());
}

TEST_F(LinksTest, ListingsShowOnlyWhatMayBeReached) {
    // Four links in the root are missing: the three without a row and vault, whose row does not
    // help because it leads into the data root. The plain folder site is shown, but its only entry
    // is a hand-made link, so listing it gives nothing.
    EXPECT_EQ(names(""), (std::vector<std::string>{"linked", "own.txt", "site"}));
    EXPECT_EQ(names("site"), std::vector<std::string>{});
    EXPECT_EQ(names("linked"), std::vector<std::string>{"f.txt"});
    for (const std::string folder : {"handdir", "vault", "linked/deeper"})
        EXPECT_EQ(names(folder), std::vector<std::string>{"status 404"}) << folder;
    // No listing carries where a link leads on this disk.
    EXPECT_EQ(got("TREE  s:" + editor).second.find(outside.path().string()), std::string::npos);
}

TEST_F(LinksTest, WithTheDaemonGoneNoLinkIsCrossed) {
    // The link row and the link on the disk are both still there; only the daemon is gone. The
    // same read of linked/f.txt gave the file while the daemon was present, and it is now a 404,
    // whereas plain files are still served.
    files.reset();
    daemon.reset();
    EXPECT_EQ(got("GET /files/own.txt s:" + editor), Answer(200, "own"));
    EXPECT_EQ(got("GET /files/linked/f.txt s:" + editor), Answer(404, "not found"));
}

// A part read at any offset at or past the end gives no bytes.
TEST_F(FilesTest, OffsetsPastTheEndGiveTheEmptyPart) {
    write("a.txt", "0123456789");
    // The file has 10 bytes, so 10 is the first offset with nothing left. The large values catch
    // arithmetic that wraps: 2^64 - 1 plus the length 4 is 3 in 64 bits, which would look like an
    // end inside the file, and 2^63 turns negative as a signed offset.
    const std::pair<std::string, std::string> cases[] = {
        {"0", "0123"},
        {"10", ""},
        {"11", ""},
        {"4611686018427387904", ""},   // 2^62
        {"9223372036854775807", ""},   // 2^63 - 1
        {"9223372036854775808", ""},   // 2^63
        {"18446744073709551615", ""},  // 2^64 - 1
    };
    for (const auto& [at, want] : cases)
        EXPECT_EQ(bytes("GET /files/a.txt?at=" + at + "&len=4 s:" + viewer), Answer(200, want)) << at;
}

// What the daemon says of a failed write names places on this disk; the
// answer another device reads names none of them.
TEST_F(FilesTest, AnswersNameNoLocalPath) {
    tarnwick::testing::TempFolder data;
    files->root = data.path() / "accounts";
    // The refusal names two places, one in the space and one in the folder above the daemon's
    // root, so both kinds of local path have to be rewritten in the same sentence.
    files->refusal = temp.path().string() + "/docs/a.txt is not a plain folder; " + data.path().string() +
                     "/vault is this device's";
    const Answer put = bytes("PUT /files/docs/a.txt s:" + editor, "x");
    // A path inside the space loses its front and becomes relative, so docs/a.txt remains. The
    // folder above the daemon's root is replaced by the words this device's data, and the rest of
    // the sentence is kept. The space's folder named by itself becomes the space, as the last
    // check shows.
    EXPECT_EQ(put, Answer(400, "docs/a.txt is not a plain folder; this device's data/vault is this device's"));
    for (const auto& place : {temp.path().string(), data.path().string()})
        EXPECT_EQ(put.second.find(place), std::string::npos) << place;
    EXPECT_EQ(without_local_paths(temp.path().string() + " holds it", temp.path(), {}), "the space holds it");
}

}  // namespace
}  // namespace tarnwick::door
