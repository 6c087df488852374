// The folder copy, fresh folder names and the two folder readers, on real
// folders: what lands in the copy, what a link may carry into it, and what
// each reader leaves out.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "common/temp_folder.hpp"
#include "frames/remix_util.hpp"
#include "frames/remix.hpp"

namespace tarnwick::remix::remix_folders_test {
namespace {

namespace fs = std::filesystem;

using testing::files_under;

mode_t mode_of(const fs::path& p) {
    // Zeroed at the start, so a failed stat yields mode 0 and not leftover memory. stat follows
    // links, so for a link this is the target's mode.
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // The mask drops the file type and the set-id and sticky bits, leaving the nine permission
    // bits the tests compare.
    return st.st_mode & 0777;
}

class RemixFolders : public testing::TempFolderTest {
protected:
    // A frame folder with files at three depths, `data` and `.git` at the
    // top and below it, and links to files inside it.
    fs::path frame() {
        // Call this once per test: create_symlink throws when the name already exists.
        const fs::path src = temp() / "src";
        spill(src / "frame.json", "{}");
        spill(src / "sub" / "b.js", "b");
        spill(src / "sub" / "deeper" / "c.txt", "c");
        spill(src / "data" / "x", "x");
        spill(src / ".git" / "HEAD", "h");
        // A plain file with the folder's name, to show that skipping goes by name and not by kind.
        spill(src / "sub" / "data", "file named data");
        spill(src / "sub" / ".git" / "y", "y");
        // It begins with "data" but is another name, so a prefix match would wrongly drop it.
        spill(src / "database", "kept");
        fs::permissions(src / "sub" / "b.js", fs::perms(0750));
        fs::create_symlink("frame.json", src / "same");
        // The target climbs out of "sub" but stays within "src", so a link has to be judged
        // against the root of the copy and not against its own folder.
        fs::create_symlink("../frame.json", src / "sub" / "up");
        return src;
    }
};

TEST_F(RemixFolders, CopyWithAndWithoutTheSkipFlag) {
    const fs::path src = frame();
    const std::map<std::string, std::string> all = {
        {".git/HEAD", "h"},       {"data/x", "x"},           {"database", "kept"},
        {"frame.json", "{}"},     {"same", "{}"},            {"sub/.git/y", "y"},
        {"sub/b.js", "b"},        {"sub/data", "file named data"}, {"sub/deeper/c.txt", "c"},
        {"sub/up", "{}"},
    };
    std::map<std::string, std::string> skipped = all;
    // The skip flag works at every depth, so "sub/data" and "sub/.git/y" go as well. read_tree
    // differs: it leaves these names out at the top only.
    for (const char* gone : {".git/HEAD", "data/x", "sub/.git/y", "sub/data"}) skipped.erase(gone);

    const struct {
        Skip skip;
        const std::map<std::string, std::string>& want;
    } cases[] = {{Skip::nothing, all}, {Skip::data_and_git, skipped}};
    // Each case gets its own destination, since a copy keeps files already there and the first
    // result would otherwise show up in the second.
    int n = 0;
    for (const auto& c : cases) {
        // The destination and its missing parents are made.
        const fs::path dst = temp() / ("out" + std::to_string(n++)) / "a" / "b";
        const auto copied = copy_dir(src, dst, c.skip);
        ASSERT_TRUE(copied) << copied.error().message;
        // Links inside the folder arrive as plain files with their target's bytes.
        EXPECT_EQ(files_under(dst), c.want);
        EXPECT_EQ(mode_of(dst / "sub" / "b.js"), 0750u);
    }
}

TEST_F(RemixFolders, CopyReplacesFilesAndKeepsWhatIsThere) {
    const fs::path src = temp() / "src";
    spill(src / "a", "new");
    const fs::path dst = temp() / "dst";
    // The old text is longer on purpose: writing "new" over it without truncating would leave "new
    // and longer".
    spill(dst / "a", "old and longer");
    spill(dst / "other", "stays");
    // The two modes differ, so 0755 at the end can only have come from the source, even though the
    // destination file existed before.
    fs::permissions(dst / "a", fs::perms(0600));
    fs::permissions(src / "a", fs::perms(0755));
    ASSERT_TRUE(copy_dir(src, dst));
    EXPECT_EQ(files_under(dst), (std::map<std::string, std::string>{{"a", "new"}, {"other", "stays"}}));
    EXPECT_EQ(mode_of(dst / "a"), 0755u);
}

TEST_F(RemixFolders, ASourceReachedThroughALinkHoldsItsOwnLinks) {
    const fs::path src = frame();
    // The root itself has to be resolved before links are judged. "sub/up" really leads to
    // "src/frame.json", which would seem to lie outside a root still spelled "alias".
    fs::create_symlink(src, temp() / "alias");
    ASSERT_TRUE(copy_dir(temp() / "alias", temp() / "dst", Skip::data_and_git));
    EXPECT_EQ(slurp(temp() / "dst" / "sub" / "up"), "{}");
}

TEST_F(RemixFolders, CopyRefusals) {
    spill(temp() / "secret", "the person's own");
    const struct {
        const char* what;
        std::function<void(const fs::path& src)> make;
        std::string entry;  // the entry named in the sentence
        std::string tail;   // the sentence after the entry's path
    } cases[] = {
        {"absolute link out", [&](const fs::path& s) { fs::create_symlink(temp() / "secret", s / "l"); }, "l",
         " is a link that leads outside the folder being copied"},
        {"relative link out", [&](const fs::path& s) { fs::create_symlink("../../secret", s / "in" / "l"); },
         "in/l", " is a link that leads outside the folder being copied"},
        {"link into a neighbour whose name begins alike",
         [](const fs::path& s) {
             // For the folder "src2" this makes "src2ish" beside it. A plain string prefix test
             // would take "src2ish/x" for something inside "src2"; the comparison has to respect
             // whole path components.
             testing::spill(s.string() + "ish/x", "the person's own");
             fs::create_symlink("../" + s.filename().string() + "ish/x", s / "l");
         },
         "l", " is a link that leads outside the folder being copied"},
        {"link to a folder inside", [](const fs::path& s) { fs::create_symlink("in", s / "l"); }, "l",
         " is neither a file nor a link to a file"},
        {"pipe", [](const fs::path& s) { ASSERT_EQ(::mkfifo((s / "p").c_str(), 0600), 0); }, "p",
         " is neither a file nor a link to a file"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const fs::path src = temp() / ("src" + std::to_string(n));
        const fs::path dst = temp() / ("dst" + std::to_string(n++));
        // "in" has to exist before the case runs: one case puts its link there, and another links
        // to it.
        fs::create_directories(src / "in");
        c.make(src);
        const auto copied = copy_dir(src, dst);
        ASSERT_FALSE(copied) << c.what;
        EXPECT_EQ(copied.error().message, (src / c.entry).string() + c.tail) << c.what;
        // The destination may hold part of a copy after a refusal. What counts is that the bytes
        // behind a link never arrive under any name.
        for (const auto& [path, bytes] : files_under(dst)) EXPECT_NE(bytes, "the person's own") << c.what << path;
    }

    // A link that leads nowhere fails with the system's word for it.
    fs::create_directories(temp() / "dangling");
    fs::create_symlink("gone", temp() / "dangling" / "l");
    const auto dangling = copy_dir(temp() / "dangling", temp() / "d2");
    ASSERT_FALSE(dangling);
    // The target cannot be resolved, so the error carries a kind a caller can branch on, unlike
    // the refusals above, which are checked by their sentence.
    EXPECT_EQ(dangling.error().kind, ErrorKind::not_found);

    EXPECT_FALSE(copy_dir(temp() / "missing", temp() / "d3"));
    spill(temp() / "file", "x");
    // "src0/in" is a real folder left by the first case, so the failure comes from the
    // destination: no folder can be made beneath a plain file.
    EXPECT_FALSE(copy_dir(temp() / "src0" / "in", temp() / "file" / "under"));
}

TEST_F(RemixFolders, FreshNamesUpToTheLastOne) {
    const fs::path parent = temp() / "lib";
    fs::create_directories(parent / "my_frame");
    // The bare name and the numbers 2 to 998 are taken, and there is no "_1", so 999 is the one
    // number left.
    for (int i = 2; i <= 998; ++i) fs::create_directories(parent / ("my_frame_" + std::to_string(i)));
    // Any entry takes a name: a file, and a link that leads nowhere.
    fs::remove(parent / "my_frame_500");
    spill(parent / "my_frame_500", "x");
    fs::remove(parent / "my_frame_700");
    // An existence check that follows links would call this name free, because the target is
    // missing.
    fs::create_symlink("nowhere", parent / "my_frame_700");

    const auto last = fresh_dir(parent, "My Frame");
    ASSERT_TRUE(last) << last.error().message;
    EXPECT_EQ(*last, parent / "my_frame_999");
    EXPECT_TRUE(fs::is_directory(*last));

    // The call above created "my_frame_999", so this one depends on running second. "my-frame" and
    // "My Frame" both reduce to "my_frame" and compete for the same names.
    const auto full = fresh_dir(parent, "my-frame");
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().message, "a thousand folders named my_frame under " + parent.string());
}

TEST_F(RemixFolders, ReadTreeLeavesOutTopDataAndGitOnly) {
    const fs::path src = frame();
    // The name ends in a byte that is not UTF-8. The file is still read, and its path is given
    // with U+FFFD in that byte's place.
    spill(src / std::string("bad\xff", 4), "bytes");
    const auto tree = read_tree(src);
    ASSERT_TRUE(tree) << tree.error().message;
    std::map<std::string, std::string> got(tree->begin(), tree->end());
    // The map would silently merge repeated paths, so equal sizes are needed for the comparison
    // below to speak for the whole list.
    EXPECT_EQ(got.size(), tree->size());  // no path twice
    const std::map<std::string, std::string> want = {
        {"bad\xef\xbf\xbd", "bytes"}, {"database", "kept"}, {"frame.json", "{}"}, {"same", "{}"},
        {"sub/.git/y", "y"},          {"sub/b.js", "b"},    {"sub/data", "file named data"},
        {"sub/deeper/c.txt", "c"},    {"sub/up", "{}"},
    };
    EXPECT_EQ(got, want);

    // Added only after the good read, since a single link that cannot be followed fails the whole
    // tree instead of being left out.
    fs::create_symlink("gone", src / "dangling");
    EXPECT_FALSE(read_tree(src));
    EXPECT_FALSE(read_tree(temp() / "missing"));
}

TEST_F(RemixFolders, ReadFilesKeepsTheEditorsText) {
    const fs::path src = temp() / "f";
    // One file exactly at the per-file limit and one a byte above it: "lib/exact" is kept,
    // "lib/over" is left out.
    const std::string mib(k_read_file_max, 'm');
    spill(src / "frame.json", "{}");
    spill(src / "public" / "index.html", "<p>");
    spill(src / ".env", "hidden");
    spill(src / "public" / ".cache" / "x", "hidden below");
    spill(src / "node_modules" / "m.js", "m");
    spill(src / "lib" / "node_modules" / "m.js", "m below");
    spill(src / "data" / "rows", "the frame's data");
    spill(src / "lib" / "data", "kept below the top");
    spill(src / "lib" / "exact", mib);
    spill(src / "lib" / "over", mib + "x");
    // The last byte stands alone and is not valid UTF-8, so the file is left out rather than
    // repaired.
    spill(src / "lib" / "latin1", "caf\xe9");
    // The backslash is part of a single file name here, and the key comes back with a forward
    // slash, as "back/slash".
    spill(src / "back\\slash", "b");
    fs::create_symlink(src / "lib", src / "linked");  // a link to a folder is walked

    const auto got = read_files(src);
    ASSERT_TRUE(got) << got.error().message;
    std::set<std::string> keys;
    for (const auto& [k, _] : *got) keys.insert(k);
    // Names with a leading dot and "node_modules" are left out at every depth, "data" only at the
    // top. The same rules hold behind the link, so "linked" shows just the two files that "lib"
    // does.
    EXPECT_EQ(keys, (std::set<std::string>{"back/slash", "frame.json", "lib/data", "lib/exact", "linked/data",
                                           "linked/exact", "public/index.html"}));
    EXPECT_EQ(got->at("lib/exact"), mib);

    // 4 MiB of text in all passes; one byte more fails.
    const fs::path big = temp() / "big";
    for (int i = 0; i < 4; ++i) spill(big / ("f" + std::to_string(i)), mib);
    ASSERT_TRUE(read_files(big));
    // A file over its own limit is dropped and the read succeeds, but passing the total fails the
    // whole read, so a caller never gets a partial source without knowing.
    spill(big / "one", "1");
    const auto over = read_files(big);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message, "this frame's source is larger than a page may read");
    EXPECT_FALSE(read_files(temp() / "missing"));
}

}  // namespace
}  // namespace tarnwick::remix::remix_folders_test
