// The worker file service on a live space: the path rule, the data grant,
// links (reads too), the size caps, writes and removals through the
// daemon's file operations, and the session's own files on disk.

#include <gtest/gtest.h>

#include <fstream>

#include "temp_folder.hpp"
#include "frames/worker_lines.hpp"
#include "util/encoding.hpp"
#include "worker_space.hpp"

namespace tarnwick::arbiter::worker_files_test {
namespace {

namespace fs = std::filesystem;
using testing::WorkerSpace;
using tarnwick::testing::slurp;
using tarnwick::testing::spill;

// error_of is compared against this whole text, so a change of wording in the service shows up
// here. The refusal is the same for each of the four ops and for both kinds of link tested below.
const std::string k_linked = "a frame reaches nothing linked in: it lies on its linker's drive";

// Bodies travel as base64 text inside JSON. The cast only views the same characters as bytes, and
// nothing is copied before the encoding. b64("x") is "eA==".
std::string b64(std::string_view bytes) {
    return base64_encode(ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

using FileService = WorkerSpace;

// Each path is tried twice, as a space file and as one of the session's own files, because one
// path rule has to hold for both roots.
TEST_F(FileService, PathsOutsideTheSpaceAreRefused) {
    struct Case {
        std::string path;
        std::string answer;  // the refusal; "" when served
    };
    // One bad component anywhere refuses the whole path, and ".." is refused even where a folder
    // stands before it. "_META" and "_meta. ." are refused like "_meta", so neither case nor
    // trailing dots and spaces open another way in. The explicit length 3 keeps the zero byte in
    // the string, which a plain literal would end at. The refusal quotes the path after outer
    // slashes are trimmed, with quotes and control characters escaped.
    const std::vector<Case> cases = {
        {"../x", R"("../x" is not a path in this space)"},
        {"a/../../x", R"("a/../../x" is not a path in this space)"},
        {".hidden", R"(".hidden" is not a path in this space)"},
        {"a/.git/config", R"("a/.git/config" is not a path in this space)"},
        {"_meta/space.json", R"("_meta/space.json" is not a path in this space)"},
        {"_META/x", R"("_META/x" is not a path in this space)"},
        {"_meta. ./x", R"("_meta. ./x" is not a path in this space)"},
        {std::string("a\0b", 3), "\"a\\u{0}b\" is not a path in this space"},
        {"//.q\"uote/", R"(".q\"uote" is not a path in this space)"},  // trimmed, quoted
        {"./a.txt", ""},                                             // "." is dropped
        {"/a.txt/", ""},
    };
    spill(folder() / "a.txt", "A");
    for (const bool own : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.path + (own ? " own" : ""));
            const auto answer = file({{"op", "write"}, {"path", c.path}, {"body", b64("x")}, {"own", own}});
            if (c.answer.empty()) {
                EXPECT_TRUE(answer) << answer.error().message;
                // The answer carries the cleaned path, not the one sent: "./a.txt" and "/a.txt/"
                // both come back as "a.txt".
                EXPECT_EQ(answer->at("path"), "a.txt");
            } else {
                EXPECT_EQ(error_of(answer), c.answer);
            }
        }
    }
    // From the space's folder, "../x" and "a/../../x" both resolve to this one place beside it, so
    // a single check covers both.
    EXPECT_FALSE(fs::exists(folder().parent_path() / "x"));
    // This session writes as "frame:s1", so the missing text shows that none of these calls left a
    // row of its own in the log.
    EXPECT_EQ(slurp(folder() / "_meta" / "space.jsonl").find("frame:"), std::string::npos);
}

TEST_F(FileService, TheDataGrantAndTheSharedFolder) {
    const std::string no_read = "this frame's manifest does not ask to read the space's files (`\"data\": \"read\"`)";
    const std::string no_write = "this frame's manifest does not ask to write the space's files (`\"data\": \"write\"`)";
    struct Case {
        std::string data, op, path, answer;
    };
    // Removing needs the write grant, as writing does. "_fdata" is open to all four ops without a
    // grant, but the name must match a whole component: "_fdatax" only shares its first letters
    // and falls under the grant again.
    const std::vector<Case> cases = {
        {"none", "read", "a.txt", no_read},         {"none", "list", "", no_read},
        {"none", "write", "a.txt", no_write},       {"read", "read", "a.txt", ""},
        {"read", "list", "", ""},                   {"read", "write", "a.txt", no_write},
        {"read", "remove", "a.txt", no_write},      {"write", "write", "a.txt", ""},
        {"none", "write", "_fdata/b.txt", ""},      {"none", "read", "_fdata/b.txt", ""},
        {"none", "list", "_fdata", ""},             {"none", "remove", "_fdata/b.txt", ""},
        {"none", "write", "_fdatax/b.txt", no_write},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data + " " + c.op + " " + c.path);
        // Each turn sets the grant, puts "A" back into a.txt and empties the daemon's record, so
        // what is checked below can only come from this turn's call.
        raise(c.data);
        spill(folder() / "a.txt", "A");
        daemon->kept.clear();
        const auto answer = file({{"op", c.op}, {"path", c.path}, {"body", b64("new")}});
        if (c.answer.empty()) {
            EXPECT_TRUE(answer) << answer.error().message;
        } else {
            EXPECT_EQ(error_of(answer), c.answer);
            // A refusal must come before any effect: the daemon was not asked to keep anything,
            // and the file does not hold "new".
            EXPECT_TRUE(daemon->kept.empty());
            EXPECT_EQ(slurp(folder() / "a.txt"), "A");
        }
    }
}

// Two links lead to the same outside folder. "onDisk" is only a symlink, while "viaRow" also has a
// link row in the space's log. Both must be refused alike, so neither the disk nor the rows alone
// can decide.
TEST_F(FileService, NothingLinkedInIsReachedNotEvenRead) {
    fs::create_directories(folder() / "mine");
    spill(folder() / "mine" / "a.txt", "A");
    const fs::path outside = temp.path() / "outside";
    spill(outside / "secret.txt", "S");
    fs::create_symlink(outside, folder() / "onDisk");
    fs::create_symlink(outside, folder() / "viaRow");
    {
        // The braces end the lock before the service is called, so the test does not hold the rows
        // while an op runs.
        auto rows = live->rows->lock();
        ASSERT_TRUE(rows->put("did:dht:person", "link/viaRow", R"({"dir":true,"bytes":0})"));
    }
    for (const std::string op : {"read", "list", "write", "remove"}) {
        // The link itself is refused as well as the file below it. A "list" of secret.txt gets the
        // link's refusal too, rather than an answer about its not being a folder.
        for (const std::string path : {"onDisk/secret.txt", "viaRow/secret.txt", "viaRow", "onDisk"}) {
            SCOPED_TRACE(op + " " + path);
            EXPECT_EQ(error_of(file({{"op", op}, {"path", path}, {"body", b64("x")}})), k_linked);
        }
    }
    EXPECT_EQ(slurp(outside / "secret.txt"), "S");
    EXPECT_TRUE(daemon->kept.empty());
    EXPECT_TRUE(daemon->dropped.empty());
    // The root's listing leaves out link roots; the space's own are listed.
    const auto root = file({{"op", "list"}, {"path", "///"}});
    // The path "///" trims to the empty path, which is the space's root.
    ASSERT_TRUE(root) << root.error().message;
    std::vector<std::string> names;
    for (const auto& entry : *root) names.push_back(entry.at("name"));
    EXPECT_EQ(names, (std::vector<std::string>{"mine"}));
    EXPECT_EQ(file({{"op", "list"}, {"path", "mine"}}).value(),
              (json::array({json{{"name", "a.txt"}, {"dir", false}, {"bytes", 1}}})));
}

TEST_F(FileService, SpaceFilesReadWriteAndRemove) {
    // The cap is inclusive: full.bin has exactly k_worker_file_max bytes and is served, and
    // over.bin has one byte more and is refused.
    const std::string cap(k_worker_file_max, 'c');
    spill(folder() / "full.bin", cap);
    spill(folder() / "over.bin", cap + "c");
    fs::create_directories(folder() / "dir");
    struct Read {
        std::string path;
        std::string answer;
    };
    // error_of turns a served answer into "ok: " and its JSON, so one text column holds both
    // outcomes. A missing file, a folder and the root all read as null, not as errors.
    for (const auto& c : std::vector<Read>{
             {"missing.txt", "ok: null"},
             {"dir", "ok: null"},
             {"", "ok: null"},
             {"over.bin", "over.bin is larger than a frame's server half reads at once"},
         }) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(error_of(file({{"op", "read"}, {"path", c.path}})), c.answer);
    }
    const auto full = file({{"op", "read"}, {"path", "full.bin"}});
    ASSERT_TRUE(full) << full.error().message;
    EXPECT_EQ(full->at("b64"), b64(cap));

    // Writes and removals go through the daemon's file operations as the
    // session's writer.
    const auto written = file({{"op", "write"}, {"path", "/notes/a.txt"}, {"body", b64(cap)}});
    ASSERT_TRUE(written) << written.error().message;
    // "bytes" counts the decoded bytes, not the longer base64 text, and the path comes back
    // without its leading slash.
    EXPECT_EQ(*written, (json{{"bytes", std::uint64_t{k_worker_file_max}}, {"path", "notes/a.txt"}}));
    ASSERT_EQ(daemon->kept.size(), 1u);
    EXPECT_EQ(std::get<0>(daemon->kept[0]), "notes/a.txt");
    EXPECT_EQ(std::get<2>(daemon->kept[0]), "frame:s1");
    EXPECT_EQ(error_of(file({{"op", "write"}, {"path", "b.txt"}, {"body", b64(cap + "c")}})),
              "a file a frame writes is at most 8 MiB");
    // Each body breaks one rule of strict base64. "YQ" has two characters, not a multiple of four.
    // "!" is code 33 and stands at offset 1. In "YR==", R is 17, or 010001, and its last four bits
    // must be zero when only one byte is encoded; "YQ==" would be the valid form of "a".
    for (const auto& [body, answer] : std::vector<std::pair<json, std::string>>{
             {"YQ", "Invalid input length."},
             {"Y!==", "Invalid symbol 33, offset 1."},
             {"YR==", "Invalid last symbol 82, offset 1."},
         }) {
        SCOPED_TRACE(body.dump());
        EXPECT_EQ(error_of(file({{"op", "write"}, {"path", "b.txt"}, {"body", body}})), answer);
    }
    // Still the one write from above: the body over the cap and the three bad encodings were
    // refused before the daemon was asked.
    EXPECT_EQ(daemon->kept.size(), 1u);
    // No body writes an empty file.
    EXPECT_EQ(file({{"op", "write"}, {"path", "empty.txt"}}).value(), (json{{"bytes", 0}, {"path", "empty.txt"}}));
    EXPECT_EQ(file({{"op", "remove"}, {"path", "notes"}}).value(), (json{{"dropped", true}, {"path", "notes"}}));
    EXPECT_EQ(daemon->dropped.back(), (std::pair<std::string, std::string>{"notes", "frame:s1"}));
    // The path "/" trims to nothing. For the space's files that is refused, while among the
    // session's own files the empty path may be removed.
    EXPECT_EQ(error_of(file({{"op", "remove"}, {"path", "/"}})), "the space itself is not a file");
    EXPECT_EQ(error_of(file({{"op", "move"}, {"path", "a"}})), "unknown file op move");

    // While the daemon goes away, writes and removals are refused; reads go on.
    const auto held = live;
    daemon.reset();
    // Does by hand the two steps a request takes: instance_of finds the acting session, then
    // file_for_worker runs the op. Both get the same request, and an error of the first step is
    // returned as the answer. The lookup hands out the held space, so the session is still found
    // without the daemon.
    const auto alone = [&](json fields) {
        const json asked = line(std::move(fields));
        auto acting = instance_of([&](std::string_view) { return std::shared_ptr<const door::LiveSpace>(held); }, asked);
        return acting ? file_for_worker(*acting, asked) : Result<json>(std::unexpected(acting.error()));
    };
    EXPECT_EQ(error_of(alone({{"op", "write"}, {"path", "x.txt"}, {"body", b64("x")}})), "this space is not managed here");
    EXPECT_EQ(error_of(alone({{"op", "remove"}, {"path", "full.bin"}})), "this space is not managed here");
    EXPECT_TRUE(alone({{"op", "read"}, {"path", "full.bin"}}));
    // The service must not fall back to writing the file itself when there is no daemon to ask.
    EXPECT_FALSE(fs::exists(folder() / "x.txt"));
}

TEST_F(FileService, OwnFilesLieInTheSessionsFolder) {
    raise("none");  // no grant is needed for them
    const fs::path own = folder() / "_meta" / "sessions" / "s1" / "files";
    // Listing before anything has been written gives an empty array, neither null nor an error.
    EXPECT_EQ(file({{"op", "list"}, {"own", true}}).value(), json::array());
    const auto deep = file({{"op", "write"}, {"path", "a/b/c/d.txt"}, {"body", b64("deep")}, {"own", true}});
    ASSERT_TRUE(deep) << deep.error().message;
    EXPECT_EQ(*deep, (json{{"bytes", 4}, {"path", "a/b/c/d.txt"}}));
    EXPECT_EQ(slurp(own / "a" / "b" / "c" / "d.txt"), "deep");
    EXPECT_EQ(file({{"op", "read"}, {"path", "a/b/c/d.txt"}, {"own", true}}).value(), (json{{"b64", b64("deep")}}));
    EXPECT_EQ(file({{"op", "read"}, {"path", "none.txt"}, {"own", true}}).value(), json(nullptr));
    // A listing goes one level deep. Folders report 0 bytes, so the four bytes of d.txt further
    // down are not added up.
    EXPECT_EQ(file({{"op", "list"}, {"path", "a"}, {"own", true}}).value(),
              (json::array({json{{"name", "b"}, {"dir", true}, {"bytes", 0}}})));
    // Own files go straight to disk, unlike the space's files, which pass through the daemon.
    EXPECT_TRUE(daemon->kept.empty());
    // `own` as text means the space's files, under the (absent) grant.
    EXPECT_EQ(error_of(file({{"op", "read"}, {"path", "a/b/c/d.txt"}, {"own", "true"}})),
              "this frame's manifest does not ask to read the space's files (`\"data\": \"read\"`)");

    // Own files come from the person's other devices too: reads are capped
    // as the space's are.
    const std::string cap(k_worker_file_max, 'o');
    // Spilled directly because a write through the service could not create over.bin: it is one
    // byte above the cap that writes are held to.
    spill(own / "full.bin", cap);
    spill(own / "over.bin", cap + "o");
    EXPECT_EQ(file({{"op", "read"}, {"path", "full.bin"}, {"own", true}}).value(), (json{{"b64", b64(cap)}}));
    EXPECT_EQ(error_of(file({{"op", "read"}, {"path", "/over.bin"}, {"own", true}})),
              "over.bin is larger than a frame's server half reads at once");
    EXPECT_EQ(error_of(file({{"op", "write"}, {"path", "big"}, {"body", b64(cap + "o")}, {"own", true}})),
              "a file a frame writes is at most 8 MiB");
    EXPECT_FALSE(fs::exists(own / "big"));

    // Removing an own file that does not exist succeeds, and the answer has no "dropped" field,
    // unlike that for a space file.
    EXPECT_EQ(file({{"op", "remove"}, {"path", "gone.txt"}, {"own", true}}).value(), (json{{"path", "gone.txt"}}));
    // A folder goes with everything below it, here b/c/d.txt, while its neighbour full.bin stays.
    EXPECT_EQ(file({{"op", "remove"}, {"path", "a"}, {"own", true}}).value(), (json{{"path", "a"}}));
    EXPECT_FALSE(fs::exists(own / "a"));
    EXPECT_TRUE(fs::exists(own / "full.bin"));
    // The empty path is the whole own folder.
    EXPECT_EQ(file({{"op", "remove"}, {"own", true}}).value(), (json{{"path", ""}}));
    EXPECT_FALSE(fs::exists(own));
    EXPECT_EQ(error_of(file({{"op", "chmod"}, {"own", true}})), "unknown file op chmod");
}

}  // namespace
}  // namespace tarnwick::arbiter::worker_files_test
