/*
 * Exercises folder encryption in two settings: places without support, where the calls succeed and
 * do nothing, and a real ext4 image, where the kernel enforces the policy. derive() turns a key
 * into a master key and an identifier, and a folder's policy records the identifier. On ext4 the
 * order is encrypt_dir on an empty folder, write, lock, then add_key to read again. lock() gives
 * true when it locked the folder, false when there was nothing to lock, and an error when it could
 * not finish.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>

#include "util/files.hpp"
#include "vault/fscrypt.hpp"
#include "vault_test_util.hpp"

namespace tarnwick::fscrypt::fscrypt_test {
namespace {

namespace fs = std::filesystem;

// One repeated byte makes a key, so equal fills give equal keys and tests can ask for distinct
// ones by number.
SecretArray<32> key_of(std::uint8_t fill) {
    std::array<std::uint8_t, 32> bytes{};
    bytes.fill(fill);
    return SecretArray<32>(bytes);
}

TEST(FscryptKeys, SameKeySameDerivationOtherKeyOther) {
    const Keys a = derive(key_of(1));
    const Keys again = derive(key_of(1));
    const Keys b = derive(key_of(2));
    EXPECT_TRUE(a.master.equals(again.master));
    EXPECT_EQ(a.identifier, again.identifier);
    EXPECT_FALSE(a.master.equals(b.master));
    EXPECT_NE(a.identifier, b.identifier);
}

TEST(FscryptWithoutSupport, TmpfsHasNothingToDo) {
    const fs::path shm = "/dev/shm";
    if (!fs::is_directory(shm)) GTEST_SKIP() << "this machine: no tmpfs at /dev/shm";
    test::TempDir scratch;
    // Only the scratch directory's name is borrowed; this folder is on another file system and has
    // to be removed by hand at the end.
    const fs::path folder = shm / scratch.path.filename();
    fs::create_directories(folder);
    EXPECT_FALSE(supported(folder));
    EXPECT_TRUE(add_key(folder, key_of(3)));
    EXPECT_TRUE(encrypt_dir(folder, key_of(3)));
    const auto locked = lock(folder);
    ASSERT_TRUE(locked);
    EXPECT_FALSE(*locked);
    fs::remove_all(folder);
}

TEST(FscryptWithoutSupport, AMissingFolderIsAnErrorOfPolicyOfAndNothingElse) {
    const fs::path missing = "/nonexistent/tarnwick/profile";
    const auto policy = linux::policy_of(missing);
    ASSERT_FALSE(policy);
    EXPECT_NE(policy.error().message.find("No such file or directory"), std::string::npos);
    EXPECT_FALSE(supported(missing));
    EXPECT_TRUE(encrypt_dir(missing, key_of(4)));
    // An error would become true and fail the comparison, so only a successful "nothing to lock"
    // passes.
    EXPECT_EQ(lock(missing).value_or(true), false);
}

// A loop-mounted ext4 image made with the encrypt feature: the kernel's
// fscrypt for real. Needs root and a loop device.
class FscryptOnExt4 : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "this machine: mounting a test file system needs root";
        const auto image = dir.path / "fs.img";
        mount = dir.path / "mnt";
        fs::create_directories(mount);
        if (test::run({"truncate", "-s", "32M", image.string()}).status != 0 ||
            test::run({"mkfs.ext4", "-q", "-O", "encrypt", image.string()}).status != 0)
            GTEST_SKIP() << "mkfs.ext4 -O encrypt could not make an image";
        const auto mounted = test::run({"mount", "-o", "loop", image.string(), mount.string()});
        if (mounted.status != 0) GTEST_SKIP() << "this machine: cannot loop-mount an ext4 image here: " << mounted.err;
        // TearDown runs even when SetUp skips, so this is set only once there is a mount to undo.
        is_mounted = true;
        folder = mount / "profile";
        fs::create_directories(folder);
    }
    void TearDown() override {
        // The lazy unmount works even if a failed assertion left a file open, and it comes before
        // dir is destroyed.
        if (is_mounted) ::umount2(mount.c_str(), MNT_DETACH);
    }
    test::TempDir dir;
    fs::path mount, folder;
    bool is_mounted = false;
};

TEST_F(FscryptOnExt4, EncryptsAnEmptyFolderUnderTheDerivedIdentifierAndLocksIt) {
    EXPECT_TRUE(supported(folder));
    ASSERT_EQ(linux::policy_of(folder).value(), std::nullopt);
    EXPECT_EQ(lock(folder).value(), false) << "no policy, nothing to lock";

    const auto key = key_of(5);
    // The message is evaluated only on failure, and then encrypts a second time to get the error's
    // text.
    ASSERT_TRUE(encrypt_dir(folder, key)) << encrypt_dir(folder, key).error().message;
    const auto policy = linux::policy_of(folder).value();
    ASSERT_TRUE(policy);
    EXPECT_EQ(*policy, (Policy{2, 1, 4, 0, derive(key).identifier}));
    ASSERT_TRUE(encrypt_dir(folder, key)) << "setting the same policy again";
    ASSERT_TRUE(write_whole(folder / "secret.txt", "kept under the folder's key"));

    {
        // An open file keeps the folder readable: the removal says so.
        const int open_file = ::open((folder / "secret.txt").c_str(), O_RDONLY);
        ASSERT_GE(open_file, 0);
        const auto busy = lock(folder);
        ASSERT_FALSE(busy);
        EXPECT_EQ(busy.error().message,
                  "fscrypt: files still open keep the folder readable; it locks when they close and the key is "
                  "removed again");
        ::close(open_file);
    }
    // Closing the file is not enough: lock() has to be called again to finish the removal.
    ASSERT_EQ(lock(folder).value(), true);
    EXPECT_FALSE(fs::exists(folder / "secret.txt")) << "names are unreadable without the key";

    // The policy stayed on the folder, so adding the key is enough to read the file again.
    ASSERT_TRUE(add_key(folder, key));
    EXPECT_EQ(read_file(folder / "secret.txt").value_or(""), "kept under the folder's key");
    ASSERT_EQ(lock(folder).value(), true);
}

TEST_F(FscryptOnExt4, AFolderWithFilesOrAnotherPolicyIsRefused) {
    ASSERT_TRUE(write_whole(folder / "already.txt", "x"));
    const auto full = encrypt_dir(folder, key_of(6));
    ASSERT_FALSE(full);
    EXPECT_TRUE(full.error().message.starts_with("fscrypt: set policy: ")) << full.error().message;

    const auto other = mount / "other";
    fs::create_directories(other);
    ASSERT_TRUE(encrypt_dir(other, key_of(7)));
    // The folder already carries key 7's policy, and a policy cannot be replaced by another.
    const auto second = encrypt_dir(other, key_of(8));
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().message.starts_with("fscrypt: set policy: ")) << second.error().message;
    EXPECT_EQ(lock(other).value(), true);
    // The second key was added too; take it out of the kernel again.
    const auto stray = mount / "stray";
    // lock() takes no key and goes by the folder's policy, so locking other removed key 7 only. A
    // folder under key 8 is needed to reach that one.
    fs::create_directories(stray);
    ASSERT_TRUE(encrypt_dir(stray, key_of(8)));
    EXPECT_EQ(lock(stray).value(), true);
}

}  // namespace
}  // namespace tarnwick::fscrypt::fscrypt_test
