// Reading stored files back and putting them in place: the hash check, the
// temporary file, links, and dropping snapshots.

#include <gtest/gtest.h>
#include <zlib.h>

#include "backup_fixture.hpp"
#include "util/blake3.hpp"

namespace tarnwick::backup::testing::restore_test {
namespace {

// Names of files created below a folder, as they were asked for.
class Creations : public EnvWrapper {
public:
    // Only file creation is intercepted here, and the real file system still does the work, so the
    // restores under test write actual files.
    Creations() : EnvWrapper(Env::system()) {}
    Result<std::unique_ptr<WritableFile>> open_writable(const fs::path& path, OpenMode how, mode_t mode) override {
        // The path is noted before the call is passed on, so an open that fails is recorded as
        // well.
        made.push_back(path);
        return target().open_writable(path, how, mode);
    }
    std::vector<fs::path> made;
};

// A gzip stream of `bytes` stored under `name`, as a hand-made blob.
void plant_blob(const Backups& backups, const std::string& name, const std::string& bytes) {
    // compressBound covers zlib's own framing; the extra 64 bytes leave room for the longer gzip
    // header and trailer, so that one deflate call can finish the stream.
    std::string out(compressBound(static_cast<uLong>(bytes.size())) + 64, '\0');
    z_stream z{};
    // Adding 16 to the window bits asks zlib for a gzip wrapper around a 32 KiB window (2^15);
    // level 1 is its fastest.
    ASSERT_EQ(deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    // Z_STREAM_END means that all of the input went out in this one call. A failed ASSERT returns
    // from this helper only: no blob is written, and the calling test runs on.
    ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    // Without this cut the unused zero bytes of the buffer would follow the gzip trailer in the
    // stored file.
    out.resize(z.total_out);
    deflateEnd(&z);
    // The name is not compared with the bytes, which lets a test plant a blob under a hash that is
    // not its own.
    spill(backups.blob_path(name), out);
}

// A blob is named by the hash of its uncompressed bytes, so tests hash the plain text and not the
// gzip stream.
std::string hash_of(std::string_view bytes) {
    return blake3_hex(ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

using Restoring = BackupTest;

TEST_F(Restoring, AFileComesBackWholeIntoNewFoldersAndOverAnOldFile) {
    Creations env;
    Backups backups(root(), env);
    // A million equal bytes shrink to a small blob, so the output is many times larger than the
    // stored file and cannot be sized from it.
    const std::string big(1'000'000, 'z');
    plant_blob(backups, hash_of(big), big);
    // Neither docs nor docs/a has been made at this point, so the first restore has to create
    // both.
    const fs::path target = scratch() / "docs" / "a" / "b.txt";
    ASSERT_TRUE(backups.restore(hash_of(big), target));
    EXPECT_EQ(slurp(target), big);

    plant_blob(backups, hash_of("new"), "new");
    ASSERT_TRUE(backups.restore(hash_of("new"), target));
    EXPECT_EQ(slurp(target), "new");
    // Folders are not entries of the tree, so the count is 1 although docs and docs/a exist; a
    // leftover temporary file would make it 2.
    EXPECT_EQ(tree_of(scratch()).size(), 1u) << "nothing is left beside the target";
    // Each write went through a hidden name of its own beside the target.
    ASSERT_EQ(env.made.size(), 2u);
    EXPECT_NE(env.made[0], env.made[1]);
    for (const auto& made : env.made) {
        // A temporary file in the target's own folder is on the same file system, which rename
        // needs to replace the target in one step.
        EXPECT_EQ(made.parent_path(), target.parent_path());
        EXPECT_TRUE(made.filename().string().starts_with(".b.txt.")) << made;
    }
}

TEST_F(Restoring, ABlobThatDoesNotMatchItsHashLeavesTheTargetAlone) {
    const Backups backups(root());
    const std::string claimed = hash_of("what was kept");
    // The blob is a well-formed gzip stream, so unpacking succeeds and the hash comparison alone
    // can reject it.
    plant_blob(backups, claimed, "something else");
    spill(scratch() / "a.txt", "as it was");
    const auto restored = backups.restore(claimed, scratch() / "a.txt");
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error().message, "a backed-up file did not match its hash");
    EXPECT_EQ(backups.read(claimed).error().message, "a backed-up file did not match its hash");
    // Comparing the whole tree checks two things at once: the old text is untouched, and no
    // temporary file stays behind.
    EXPECT_EQ(tree_of(scratch()), (std::map<std::string, std::string>{{"a.txt", "as it was"}}));
}

TEST_F(Restoring, MissingAndDamagedBlobs) {
    const Backups backups(root());
    const std::string h = hash_of("kept");
    // An absent hash, a path that climbs out of the folder and an empty name all get the same
    // answer as a blob that is not there.
    for (const std::string& name : {h, std::string("../../outside"), std::string("")}) {
        EXPECT_EQ(backups.read(name).error().message, "this backup is missing a file's bytes") << name;
        EXPECT_EQ(backups.restore(name, scratch() / "a.txt").error().message, "this backup is missing a file's bytes");
    }
    // This has to be checked before the first spill into scratch below. It holds only if the blob
    // is looked up before the target's folders are made.
    EXPECT_FALSE(fs::exists(scratch())) << "nothing was created for a missing blob";

    plant_blob(backups, h, "kept");
    const std::string whole = slurp(backups.blob_path(h));
    // A gzip stream ends in an 8-byte trailer of checksum and length. Cutting 6 bytes leaves the
    // compressed data complete and the trailer short, so a reader that stops at the last data byte
    // would miss the damage.
    for (const std::string& damaged : {whole.substr(0, whole.size() - 6), std::string("not gzip at all"), std::string()}) {
        spill(backups.blob_path(h), damaged);
        EXPECT_FALSE(backups.read(h));
        // The target is written anew for each kind of damage, so one round cannot hide what
        // another did to it.
        spill(scratch() / "a.txt", "as it was");
        EXPECT_FALSE(backups.restore(h, scratch() / "a.txt"));
        EXPECT_EQ(tree_of(scratch()), (std::map<std::string, std::string>{{"a.txt", "as it was"}}));
    }
}

TEST_F(Restoring, RelinkLeavesAnEqualLinkAndReplacesAFolder) {
    fs::create_directories(scratch());
    const fs::path link = scratch() / "l";
    ASSERT_TRUE(relink(link, "a/b"));
    EXPECT_EQ(fs::read_symlink(link), "a/b");
    struct stat before {};
    ASSERT_EQ(::lstat(link.c_str(), &before), 0);
    // The doubled slash, the dot and the trailing slash name the same target as "a/b", so a plain
    // comparison of the two texts would replace the link needlessly.
    ASSERT_TRUE(relink(link, "a//b/./"));
    struct stat after {};
    ASSERT_EQ(::lstat(link.c_str(), &after), 0);
    // The text of a recreated link could look the same; the inode number tells whether the link
    // itself was kept.
    EXPECT_EQ(after.st_ino, before.st_ino) << "an equal link is left alone";
    EXPECT_EQ(fs::read_symlink(link), "a/b");

    // The folder has contents two levels down, so a plain rmdir could not clear the way for the
    // link.
    spill(scratch() / "dir" / "deep" / "x.txt", "x");
    ASSERT_TRUE(relink(scratch() / "dir", "/elsewhere"));
    EXPECT_TRUE(fs::is_symlink(scratch() / "dir"));
    EXPECT_EQ(fs::read_symlink(scratch() / "dir"), "/elsewhere");

    spill(scratch() / "file", "f");
    ASSERT_TRUE(relink(scratch() / "file", "other"));
    EXPECT_EQ(fs::read_symlink(scratch() / "file"), "other");
    // Neither new nor new/below exists yet, so relink must make the parents of the link too.
    ASSERT_TRUE(relink(scratch() / "new" / "below" / "l", "x"));
    EXPECT_EQ(fs::read_symlink(scratch() / "new" / "below" / "l"), "x");
}

TEST_F(Restoring, DroppingIsIdempotentAndRefusesIdsOfTheWrongForm) {
    put("a.txt", "a");
    Backups backups(root());
    Index index;
    const Snapshot s = take_profile(backups, index);
    // With the list already gone, the first drop meets a half-removed snapshot and must still take
    // the header away; the second finds nothing and succeeds as well.
    fs::remove(backups.list_path(s.id));
    EXPECT_TRUE(backups.drop(s.id));
    EXPECT_TRUE(backups.drop(s.id));
    EXPECT_FALSE(fs::exists(backups.header_path(s.id)));
    EXPECT_EQ(backups.get(s.id).error().message, "no such backup");
    // An id of the wrong form is an error, unlike the repeated drop above, and it reads the same
    // as an unknown id.
    EXPECT_EQ(backups.drop("a.b").error().message, "no such backup");
    EXPECT_EQ(backups.drop("../index").error().message, "no such backup");
    EXPECT_TRUE(fs::exists(backups.blob_path(hash_of("a")))) << "blobs wait for the sweep";
}

TEST_F(Restoring, ASnapshotRestoresAsItWasKept) {
    put("docs/a.txt", "a");
    put("docs/empty", "");
    put("deep/er/still/b.bin", std::string(300'000, '\x01'));
    // The target is relative, so the restored link leads to the copy of docs/a.txt in scratch and
    // not back into the profile.
    fs::create_symlink("docs/a.txt", profile() / "link");
    Backups backups(root());
    Index index;
    const Snapshot s = take_profile(backups, index);
    // An empty text is the success value of restore_all.
    ASSERT_EQ(restore_all(backups, s.id, scratch()), "");
    auto kept = tree_of(profile());
    // A profile snapshot leaves out what lies below backups/, so those entries must go before the
    // two trees can be equal.
    std::erase_if(kept, [](const auto& e) { return e.first.starts_with("backups/"); });
    EXPECT_EQ(tree_of(scratch()), kept);
}

}  // namespace
}  // namespace tarnwick::backup::testing::restore_test
