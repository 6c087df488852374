// The vault across processes: written by one, opened by another with the key
// from each source; a second process refused while the first holds the lock.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "session_keyring.hpp"
#include "util/files.hpp"
#include "vault/keyring.hpp"
#include "vault/profile_file.hpp"
#include "vault/vault.hpp"
#include "vault_test_util.hpp"

namespace tarnwick::vault::process_test {
namespace {

namespace fs = std::filesystem;

// Runs the helper program on the folder with a command such as put, get or hold, and returns its
// exit status and output. Callers choose the key source by setting variables beforehand, which the
// child inherits.
test::Ran child(const fs::path& folder, std::vector<std::string> args) {
    args.insert(args.begin(), {TARNWICK_VAULT_CHILD, folder.string()});
    return test::run(args);
}

// One process writes, a second reads the row back; both name the source.
void written_and_read_by_two_processes(const fs::path& folder, const std::string& first_source,
                                       const std::string& later_source) {
    const auto wrote = child(folder, {"put", "note", "from the first"});
    // A failed ASSERT leaves only this helper, and the calling test goes on. It also requires the
    // helper to return void.
    ASSERT_EQ(wrote.status, 0) << wrote.err;
    // (A serve node's first start also says where it sealed the new key.)
    EXPECT_TRUE(wrote.out.ends_with("source=" + first_source + "\n")) << wrote.out;
    const auto read = child(folder, {"get", "note"});
    ASSERT_EQ(read.status, 0) << read.err;
    // Compared whole, unlike the first output: a later start must not announce a new key.
    EXPECT_EQ(read.out, "source=" + later_source + "\nfrom the first\n");
}

class Processes : public ::testing::Test {
protected:
    test::EnvGuard env;
    test::TempDir dir;
    // Depends on dir, so it has to be declared after it.
    fs::path folder = dir.path / "accounts" / "p";
};

TEST_F(Processes, EnvironmentKey) {
    // Two digits and 62 zeros make the 64 that a key needs.
    env.set("TARNWICK1_VAULT_KEY", "ab" + std::string(62, '0'));
    written_and_read_by_two_processes(folder, "Env", "Env");
    // Also well formed, so it passes parsing, and the failure comes from the vault's seal and not
    // from the key's syntax.
    env.set("TARNWICK1_VAULT_KEY", "cd" + std::string(62, '0'));
    const auto wrong = child(folder, {"get", "note"});
    EXPECT_EQ(wrong.status, 1);
    EXPECT_TRUE(wrong.err.starts_with("could not open the vault at " + (folder / "vault.sealed").string() +
                                      " with this device's key (the seal did not open).\n"))
        << wrong.err;
}

TEST_F(Processes, TestModeKeyFile) {
    env.set("TARNWICK1_TEST_MODE", "1");
    written_and_read_by_two_processes(folder, "File", "File");
}

TEST_F(Processes, ServeModeSealedKeyFile) {
    env.set("TARNWICK1_SERVE", "1");
    env.set("TARNWICK1_KEY_PASSPHRASE", "a serve node's passphrase");
    written_and_read_by_two_processes(folder, "Sealed", "Sealed");
    // With the wrong passphrase the start already ends at the key file, so the message names that
    // file and not the vault.
    env.set("TARNWICK1_KEY_PASSPHRASE", "another passphrase");
    const auto wrong = child(folder, {"get", "note"});
    EXPECT_EQ(wrong.status, 1);
    EXPECT_EQ(wrong.err, (folder / "vault.key.age").string() +
                             ": wrong passphrase, or the seal is corrupt — is the passphrase the one it was sealed "
                             "with?");
}

TEST_F(Processes, SecondProcessIsRefusedWhileTheFirstHoldsTheLock) {
    env.set("TARNWICK1_TEST_MODE", "1");
    // In each pair, index 0 is the read end and index 1 the write end. One pipe feeds the holder's
    // input, the other carries its output.
    int to_child[2], from_child[2];
    ASSERT_EQ(::pipe(to_child), 0);
    ASSERT_EQ(::pipe(from_child), 0);
    const pid_t holder = ::fork();
    // The holder gets the pipes as its standard input and output. It must close its copy of the
    // write end of its own input, or it would never see that input end. If exec fails, _exit
    // leaves without running the exit handlers or flushing the buffers copied from the parent.
    if (holder == 0) {
        ::dup2(to_child[0], 0);
        ::dup2(from_child[1], 1);
        ::close(to_child[1]);
        ::close(from_child[0]);
        ::execl(TARNWICK_VAULT_CHILD, TARNWICK_VAULT_CHILD, folder.c_str(), "hold", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    // Wait until the holder says it has the vault open.
    std::string said;
    // One byte at a time, so nothing is read past the awaited line. If the holder dies early, read
    // returns 0 and the loop ends, because the parent has closed its own copy of the write end.
    char c;
    while (said.find("held\n") == std::string::npos && ::read(from_child[0], &c, 1) == 1) said.push_back(c);
    ASSERT_NE(said.find("held\n"), std::string::npos) << said;

    const auto second = child(folder, {"put", "x", "y"});
    EXPECT_EQ(second.status, 1);
    // exec keeps the process id, so the pid from fork is the one the lock's owner has.
    EXPECT_EQ(second.err, "the account at " + folder.string() + " is already open in another Tarnwick (pid " +
                              std::to_string(holder) +
                              "). Two at once would each save the vault over the other's and lose what the other "
                              "kept, so this one stops here. Quit the other first.");

    ::close(to_child[1]);  // the holder ends with its input
    // Waiting for the holder before the next start makes sure its lock is gone. An exit status of
    // 0 shows that it ended by itself at the end of its input and was not killed.
    int status = 0;
    ::waitpid(holder, &status, 0);
    ::close(from_child[0]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(child(folder, {"put", "x", "y"}).status, 0) << "the lock goes with the process";
}

TEST_F(Processes, RowsOfTwoProcessesOneAfterTheOtherAreBothKept) {
    env.set("TARNWICK1_TEST_MODE", "1");
    ASSERT_EQ(child(folder, {"put", "first", "1"}).status, 0);
    // The second process saves the whole vault again, so it must have loaded the first one's row
    // to keep it.
    ASSERT_EQ(child(folder, {"put", "second", "2"}).status, 0);
    EXPECT_EQ(child(folder, {"get", "first"}).out, "source=File\n1\n");
    EXPECT_EQ(child(folder, {"get", "second"}).out, "source=File\n2\n");
}

class Keyring : public Processes {
protected:
    // Runs after the members are built, so the keyring already knows whether it could start.
    // Skipping here keeps the test body from running.
    void SetUp() override {
        if (!keyring.why_not().empty()) GTEST_SKIP() << keyring.why_not();
    }
    test::SessionKeyring keyring;
};

TEST_F(Keyring, KeyIsKeptUnderTheProfileIdAndFoundByAnotherProcess) {
    // No key variable or mode is set, so the choice falls to the credential store.
    written_and_read_by_two_processes(folder, "Keychain", "Keychain");
    const auto id = kept_id(folder);
    ASSERT_TRUE(id);
    // The profile file holds only the id under which the key is filed, never the key.
    EXPECT_EQ(read_file(folder / "profile.json").value(), "{\"id\":\"" + *id + "\",\"v\":1}\n");
    const auto secret = keyring_entry(*id).secret();
    // Two levels to check: the call may fail, or succeed and find no item.
    ASSERT_TRUE(secret && *secret);
    EXPECT_TRUE(parse_key(as_text((*secret)->view())));
    EXPECT_EQ((*secret)->size(), 64u);
}

TEST_F(Keyring, AVaultFileGoneWhileTheKeyringHoldsItsKeyStopsTheStart) {
    // The opened vault is a temporary and is closed again before the next line removes its file.
    ASSERT_TRUE(Vault::open(folder));
    fs::remove(folder / "vault.sealed");
    const auto again = Vault::open(folder);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().message.starts_with("this device still holds a key for the profile at " +
                                                  folder.string() + ", but its vault.sealed is gone."));
}

TEST_F(Keyring, ForgettingRemovesTheItemAndAMissingItemIsNoError) {
    auto opened = Vault::open(folder);
    ASSERT_TRUE(opened);
    opened->first.reset();
    ASSERT_TRUE(forget_key(folder));
    // The item being gone reads as "none" and not as an error, and forgetting it twice succeeds as
    // well.
    EXPECT_EQ(key_held(folder)->kind, HeldKey::none);
    EXPECT_TRUE(forget_key(folder));
    // forget_key leaves the vault file alone, so the profile is now a vault without a key.
    EXPECT_TRUE(Vault::open(folder).error().message.starts_with(
        "the profile at " + folder.string() + " has a vault.sealed, but this device holds no key for it."));
}

// Needs no running service, so it stays outside the Keyring fixture and is not skipped with it.
TEST(KeyringAbsent, AnUnreachableServiceIsWordedForThePerson) {
    test::EnvGuard env;
    test::TempDir dir;
    // Nothing listens at this path, so the connection fails and the real session bus is not
    // touched.
    env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir.path / "no-bus").string());
    const auto minted = mint_key(dir.path / "p");
    ASSERT_FALSE(minted);
    const std::string& message = minted.error().message;
    EXPECT_TRUE(message.starts_with("could not reach this device's credential store: ")) << message;
    // The cause that stands between the opening words and this text comes from the failed
    // connection and can vary, so the two fixed parts are checked separately.
    EXPECT_NE(message.find("\n\nTarnwick keeps this profile's vault key in the Secret Service (the same place your "
                           "desktop keeps wifi and browser passwords). Check one is running and unlocked:\n"
                           "pgrep -a gnome-keyring-daemon   # or kwalletd, or another provider\n"
                           "If nothing prints, start one:\n"
                           "eval \"$(gnome-keyring-daemon --start --components=secrets)\"\n"
                           "On a headless machine there is no Secret Service by design — run it as a serve node "
                           "instead, which seals its key to a passphrase, or set TARNWICK1_VAULT_KEY."),
              std::string::npos)
        << message;
}

}  // namespace
}  // namespace tarnwick::vault::process_test
