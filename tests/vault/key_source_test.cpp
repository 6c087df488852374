/*
 * Drives the choice of vault key through real files and environment variables, and checks the
 * small files kept beside a vault: the boot file and profile.json. The fixture supplies an
 * environment guard, a temporary directory and a profile folder path inside it. A case first sets
 * the variables that pick the key source, then plants or removes files, then calls the vault code
 * and compares the result or the full error sentence. The steps inside a case are often one
 * sequence: later checks depend on variables and files that earlier ones left, so they cannot be
 * reordered freely.
 */
#include <gtest/gtest.h>

#include "util/files.hpp"
#include "vault/boot_file.hpp"
#include "vault/paths.hpp"
#include "vault/profile_file.hpp"
#include "vault/recovery_seal.hpp"
#include "vault/vault.hpp"
#include "vault_test_util.hpp"

namespace tarnwick::vault::key_source_test {
namespace {

namespace fs = std::filesystem;

// 64 lower-case digits, so 32 bytes. Lower case matters: the text made from a parsed key is
// compared with this string exactly.
const std::string k_hex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

class KeySourceTest : public ::testing::Test {
protected:
    test::EnvGuard env;
    test::TempDir dir;
    // Built from dir, so it must stay declared after it: members are initialised in the order of
    // declaration. Cases that plant a file here before the vault code has run create the folder
    // themselves.
    fs::path folder = dir.path / "accounts" / "p";
};

TEST_F(KeySourceTest, KeyTextIsSixtyFourHexDigits) {
    struct Case {
        std::string text;
        bool ok;
    };
    // The refused texts are 62 digits, none, 66 digits, and 64 characters of which the last is no
    // hex digit, so both the length and the alphabet are tested. The accepted ones show that white
    // space around the key is dropped and that upper case is read.
    const Case cases[] = {
        {k_hex, true},
        {k_hex + "\n", true},
        {"  " + std::string("00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF") + "\t", true},
        {k_hex.substr(2), false},
        {"", false},
        {k_hex + "00", false},
        {k_hex.substr(1) + "g", false},
    };
    for (const auto& c : cases) {
        const auto key = parse_key(c.text);
        ASSERT_EQ(key.has_value(), c.ok) << c.text;
        // Every accepted spelling comes back as the same 64 lower-case digits, without the white
        // space it was read with.
        if (key) EXPECT_EQ(std::string(as_text(key_text(*key).view())), k_hex);
        else EXPECT_EQ(key.error().message, "the stored vault key is not 32 hex bytes");
    }
}

TEST_F(KeySourceTest, SwitchesAreOnOnlyForOne) {
    // "01" would pass if the value were read as a number, and the empty string would pass if being
    // set were enough. Only the exact text "1" counts.
    for (const char* value : {"true", "yes", "on", "01", ""}) {
        env.set("TARNWICK1_SERVE", value);
        env.set("TARNWICK1_TEST_MODE", value);
        EXPECT_FALSE(is_serve_mode()) << value;
        EXPECT_FALSE(is_test_mode()) << value;
    }
    env.set("TARNWICK1_SERVE", "1");
    EXPECT_TRUE(is_serve_mode());
}

TEST_F(KeySourceTest, TheEnvironmentKeyComesFirst) {
    env.set("TARNWICK1_VAULT_KEY", k_hex);
    env.set("TARNWICK1_SERVE", "1");  // not consulted
    // Serve mode is on but no passphrase is set, so a result that came by way of the serve source
    // could not report Env.
    const auto held = key_held(folder);
    ASSERT_TRUE(held) << held.error().message;
    EXPECT_EQ(held->kind, HeldKey::given);
    EXPECT_EQ(held->source, KeySource::Env);
    // A variable that is set but empty still counts as a given key. It fails as malformed instead
    // of falling through to the next source, so a blank setting cannot quietly lead to another
    // key.
    env.set("TARNWICK1_VAULT_KEY", "");
    EXPECT_EQ(key_held(folder).error().message, "the stored vault key is not 32 hex bytes");
}

TEST_F(KeySourceTest, ServePassphraseSources) {
    env.set("TARNWICK1_SERVE", "1");
    const auto credentials = dir.path / "creds";
    fs::create_directories(credentials);
    // Neither source is set yet, and the sentence has to name both, since it is what an operator
    // sees on a first start.
    EXPECT_EQ(serve_passphrase().error().message,
              "a serve node needs its key passphrase: systemd LoadCredential=tarnwick-key-passphrase, or "
              "TARNWICK1_KEY_PASSPHRASE. Never pass it on the command line — argv is readable by every process on the "
              "machine.");
    EXPECT_FALSE(can_keep_a_vault());
    // White space alone counts as empty, although the check below shows that a passphrase with
    // spaces around it keeps them.
    env.set("TARNWICK1_KEY_PASSPHRASE", " \t");
    EXPECT_EQ(serve_passphrase().error().message, "TARNWICK1_KEY_PASSPHRASE is empty");
    env.set("TARNWICK1_KEY_PASSPHRASE", " spaced ");
    EXPECT_EQ(as_text(serve_passphrase()->view()), " spaced ") << "the variable is used unchanged";
    // The credential file wins, trimmed; an unreadable one falls through.
    env.set("CREDENTIALS_DIRECTORY", credentials.string());
    // The credentials directory exists but holds no such file yet, so the variable still answers.
    EXPECT_EQ(as_text(serve_passphrase()->view()), " spaced ");
    ASSERT_TRUE(write_whole(credentials / "tarnwick-key-passphrase", "  from systemd\n"));
    EXPECT_EQ(as_text(serve_passphrase()->view()), "from systemd");
    // A credential file that can be read but is blank is an error, even though the variable still
    // holds a usable passphrase. Only a file that cannot be read falls through.
    ASSERT_TRUE(write_whole(credentials / "tarnwick-key-passphrase", " \n"));
    EXPECT_EQ(serve_passphrase().error().message, (credentials / "tarnwick-key-passphrase").string() + " is empty");
    // The blank credential file stays in place, which shows that outside serve mode it has no say
    // in whether a vault can be kept.
    env.unset("TARNWICK1_SERVE");
    env.unset("TARNWICK1_KEY_PASSPHRASE");
    EXPECT_TRUE(can_keep_a_vault());
}

TEST_F(KeySourceTest, ServeModeMakesOneKeyFileAndReadsItBack) {
    env.set("TARNWICK1_SERVE", "1");
    env.set("TARNWICK1_KEY_PASSPHRASE", "serve passphrase");
    ::testing::internal::CaptureStdout();
    auto first = Vault::open(folder);
    // Taken before the first ASSERT, because a failed ASSERT returns at once and would leave
    // standard output captured.
    const std::string said = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->second, KeySource::Sealed);
    EXPECT_EQ(said, "vault: sealed a new key into " + (folder / "vault.key.age").string() + "\n");
    const auto sealed = read_file(folder / "vault.key.age").value();
    EXPECT_TRUE(sealed.starts_with("tarnwick-seal/v1\n-----BEGIN AGE ENCRYPTED FILE-----\n"));
    EXPECT_EQ(test::mode_of(folder / "vault.key.age"), 0600u);
    // The whole file goes in, first line included, since that line is part of the seal format.
    const auto opened = seal::open("serve passphrase", as_bytes(sealed));
    ASSERT_TRUE(opened);
    // What is sealed is the 64 hex digits and not the 32 raw bytes. The plain key file of test
    // mode differs by one byte, a closing line feed.
    EXPECT_EQ(opened->size(), 64u) << "the key text, without a line feed";
    // A later start reads this file (the processes' test shows it).
}

TEST_F(KeySourceTest, ServeModeNeverMakesAKeyBesideAVaultOrOverAnUnreadableFile) {
    env.set("TARNWICK1_SERVE", "1");
    env.set("TARNWICK1_KEY_PASSPHRASE", "p");
    fs::create_directories(folder);
    // The content is no valid vault and need not be: the refusal rests on the file being there,
    // with no key to try on it.
    ASSERT_TRUE(write_whole(folder / "vault.sealed", "an existing vault"));
    const auto opened = Vault::open(folder);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().message.starts_with("the profile at " + folder.string() +
                                                   " has a vault.sealed, but this device holds no key for it."));
    EXPECT_FALSE(fs::exists(folder / "vault.key.age"));
    // The same rule holds one level down, so a caller that goes to serve_key without Vault::open
    // gets no new key either.
    const auto direct = serve_key(folder);
    ASSERT_FALSE(direct);
    EXPECT_NE(direct.error().message.find("a new key would not open that vault, so none is made"), std::string::npos);
    EXPECT_FALSE(fs::exists(folder / "vault.key.age"));

    // A key file that is there but cannot be read (a folder in its place):
    // an error, never a new key.
    fs::remove(folder / "vault.sealed");
    // A folder at the key's path exists but cannot be read as a file, whatever rights the user
    // running this has. The vault file is removed first, or the earlier refusal would answer in
    // its place.
    fs::create_directories(folder / "vault.key.age");
    const auto unreadable = serve_key(folder);
    ASSERT_FALSE(unreadable);
    EXPECT_TRUE(fs::is_directory(folder / "vault.key.age"));
}

TEST_F(KeySourceTest, ServeModeWithTheWrongPassphraseNamesTheFile) {
    env.set("TARNWICK1_SERVE", "1");
    env.set("TARNWICK1_KEY_PASSPHRASE", "right");
    fs::create_directories(folder);
    // Work factor 4 means 2^4 = 16 scrypt rounds of cost, which keeps the derivation quick. The
    // passphrase is the one in the variable, so the first read succeeds.
    const auto sealed = seal::seal_with("right", as_bytes(k_hex), 4);
    ASSERT_TRUE(write_whole(folder / "vault.key.age", as_text(*sealed)));
    EXPECT_EQ(std::string(as_text(key_text(*serve_key(folder)).view())), k_hex);
    env.set("TARNWICK1_KEY_PASSPHRASE", "wrong");
    // The seal's own message stands in the middle, with the path in front and a question behind,
    // so the reader learns which file and which passphrase are meant.
    EXPECT_EQ(serve_key(folder).error().message,
              (folder / "vault.key.age").string() +
                  ": wrong passphrase, or the seal is corrupt — is the passphrase the one it was sealed with?");
}

TEST_F(KeySourceTest, TestModeKeepsItsKeyInAPrivateFile) {
    env.set("TARNWICK1_TEST_MODE", "1");
    // Asking for a held key makes none. With nothing on disk the answer is "none" and not an
    // error, and it is the open below that creates the key.
    EXPECT_EQ(key_held(folder)->kind, HeldKey::none);
    auto opened = Vault::open(folder);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(opened->second, KeySource::File);
    EXPECT_TRUE(opened->first->created_now());
    const auto text = read_file(folder / "vault.key").value();
    EXPECT_EQ(text.size(), 65u);
    EXPECT_EQ(text.back(), '\n');
    // The first character outside the lower-case hex digits is at index 64, the closing line feed,
    // so the 64 before it are all digits of the key.
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), 64u);
    EXPECT_EQ(test::mode_of(folder / "vault.key"), 0600u);
    // An open vault holds the lock on its folder, so the first has to be let go before the second
    // open.
    opened->first.reset();
    const auto again = Vault::open(folder);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->second, KeySource::File);
    // The second open found the key and vault left by the first, so nothing was made anew.
    EXPECT_FALSE(again->first->created_now());
}

TEST_F(KeySourceTest, OpeningRefusesWhatWouldLoseAnIdentity) {
    // Four refusals follow in one folder. Each step first removes what the one before it planted,
    // so that a single odd state is present at a time.
    env.set("TARNWICK1_TEST_MODE", "1");
    const std::string where = folder.string();
    // A stored key whose vault is gone.
    Vault::open(folder)->first.reset();
    // The key file written by the open above stays behind, which is what marks this profile as one
    // that had a vault.
    fs::remove(folder / "vault.sealed");
    EXPECT_EQ(Vault::open(folder).error().message,
              "this device still holds a key for the profile at " + where +
                  ", but its vault.sealed is gone.\nStarting now would mint a new identity and the old one would be "
                  "unrecoverable.\nIf the account's folder is on a volume that is not mounted, mount it and start "
                  "again.\nTo deliberately start over, delete the account's folder first.");
    // A vault without a key (copied from another machine).
    fs::remove(folder / "vault.key");
    ASSERT_TRUE(write_whole(folder / "vault.sealed", "sealed elsewhere"));
    EXPECT_EQ(Vault::open(folder).error().message,
              "the profile at " + where +
                  " has a vault.sealed, but this device holds no key for it.\nThe likely causes: the credential store "
                  "has been cleared, or this profile was copied here from another machine, whose key did not come "
                  "with it.\nNothing in that vault can be read without its key. To start this profile fresh, delete "
                  "the directory above.");
    // The old database.
    fs::remove(folder / "vault.sealed");
    // No key and no sealed vault remain, so without a check for the old file this folder would
    // look like a new account.
    ASSERT_TRUE(write_whole(folder / "vault.db", "old"));
    EXPECT_EQ(Vault::open(folder).error().message,
              "the profile at " + where +
                  " has a vault.db from before 2026-09-23, when the vault became a sealed file (vault.sealed). This "
                  "build does not read or migrate the old database, since Tarnwick is still starting its testers from "
                  "scratch.\nStarting now would mint a new identity and the old one would be unrecoverable.\nTo start "
                  "this account fresh, delete its folder first.");
    EXPECT_FALSE(fs::exists(folder / "vault.key")) << "nothing was minted";
    // A device being set up.
    fs::remove(folder / "vault.db");
    // The boot file lies beside the folder, not in it. The folder itself now holds neither key nor
    // vault, so this file alone has to stop a new identity from being made.
    ASSERT_TRUE(write_whole(boot::boot_path(folder),
                            R"({"v":1,"person":"p","device_key":"00","delegation":"d","home":"h","home_link":"l"})"));
    EXPECT_EQ(Vault::open(folder).error().message,
              "the account at " + where +
                  " is a device of someone's: its key arrives at start from one of their devices (a tap), and "
                  "nothing on this computer opens it");
}

TEST(BootFile, LoadsOnlyWithEverySixKeysOfTheirTypes) {
    // The extra key "x" shows that unknown keys are let through.
    const std::string whole = R"({"v":1,"person":"p","device_key":"00","delegation":"d","home":"h","home_link":"l","x":0})";
    EXPECT_TRUE(boot::Boot::parse(whole));
    // In order: "v" missing, "person" a number, "v" out of range at 256, an array in place of an
    // object, and text that is not JSON.
    for (const std::string& text : {std::string(R"({"person":"p","device_key":"00","delegation":"d","home":"h","home_link":"l"})"),
                                   std::string(R"({"v":1,"person":2,"device_key":"00","delegation":"d","home":"h","home_link":"l"})"),
                                   std::string(R"({"v":256,"person":"p","device_key":"00","delegation":"d","home":"h","home_link":"l"})"),
                                   std::string("[]"), std::string("{")})
        EXPECT_FALSE(boot::Boot::parse(text)) << text;
    // The suffix is added to the folder's own name, so accounts/work and its boot file are
    // neighbours.
    EXPECT_EQ(boot::boot_path("/data/accounts/work"), fs::path("/data/accounts/work.boot.json"));
}

TEST(ProfileName, FolderNamesKeepToTheRule) {
    for (const char* good : {"default", "work-2", "a_b", "0"}) EXPECT_TRUE(profile_dir("/d", good)) << good;
    EXPECT_EQ(*profile_dir("/d", "work"), fs::path("/d/accounts/work"));
    // A name has to stay one plain path component: ".." would turn /d/accounts/.. into /d, and
    // "a/b" would reach a level deeper. The 65 letters are one more than allowed, and the last
    // name holds two bytes outside ASCII.
    for (const std::string& bad : {std::string(), std::string(65, 'a'), std::string(".."), std::string("Work"),
                                  std::string("a/b"), std::string(".hidden"), std::string("caf\xc3\xa9")}) {
        const auto dir = profile_dir("/d", bad);
        ASSERT_FALSE(dir) << bad;
        EXPECT_EQ(dir.error().message, "a profile name is 1 to 64 characters of a-z, 0-9, \"_\" and \"-\"");
    }
}

// Adds nothing to the fixture; it gives the profile.json cases a suite name of their own.
class ProfileFileTest : public KeySourceTest {};

TEST_F(ProfileFileTest, AFreshIdIsWrittenOnceAndPrivately) {
    // kept_id only reads and leaves a missing file missing, while profile_id below makes the id
    // and the file.
    EXPECT_EQ(kept_id(folder), std::nullopt);
    const auto id = profile_id(folder);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->size(), 32u);
    EXPECT_EQ(read_file(folder / "profile.json").value(), "{\"id\":\"" + *id + "\",\"v\":1}\n");
    EXPECT_EQ(test::mode_of(folder / "profile.json"), 0600u);
    // The second call returns the id on disk. A fresh one each time would cut the profile off from
    // whatever is stored under its id.
    EXPECT_EQ(profile_id(folder).value(), *id);
    EXPECT_EQ(kept_id(folder), *id);
}

TEST_F(ProfileFileTest, FlagsAndIdentityKeepOtherKeys) {
    // No file exists yet, so setting a flag has to create it, and the new file gets an id as well.
    ASSERT_TRUE(set_profile_flag(folder, "os_notify", true));
    const auto id = kept_id(folder);
    ASSERT_TRUE(id && id->size() == 32);
    EXPECT_TRUE(profile_flag(folder, "os_notify"));
    EXPECT_FALSE(profile_flag(folder, "remote_room"));
    // Written with its keys out of order and with one the code does not know, to see what a
    // rewrite does to them. A did of another method reads as none, so note_did can put the right
    // kind in its place.
    ASSERT_TRUE(write_whole(folder / "profile.json", R"({"id":"abc","v":1,"other":[1],"did":"did:web:x"})"));
    EXPECT_EQ(profile_did(folder), std::nullopt);
    ASSERT_TRUE(note_did(folder, "did:dht:person"));
    ASSERT_TRUE(set_profile_flag(folder, "remote_room", false));
    // The rewrite sorts the keys and ends in a line feed. The short id "abc" and the unknown
    // "other" come through unchanged.
    EXPECT_EQ(read_file(folder / "profile.json").value(),
              R"({"did":"did:dht:person","id":"abc","other":[1],"remote_room":false,"v":1})"
              "\n");
    EXPECT_EQ(profile_did(folder), "did:dht:person");
}

TEST_F(ProfileFileTest, AnUnreadableFileIsAnErrorAndStaysAsItIs) {
    fs::create_directories(folder);
    // An id is added to a file that has none, keeping what it holds.
    ASSERT_TRUE(write_whole(folder / "profile.json", R"({"os_notify":true})"));
    const auto added = profile_id(folder);
    ASSERT_TRUE(added);
    EXPECT_TRUE(profile_flag(folder, "os_notify"));
    // The first text is JSON cut short, the second is valid JSON but not an object. Both must be
    // treated as damaged.
    for (const std::string& damaged : {std::string("{\"id\":\"abc\""), std::string("[\"abc\"]")}) {
        ASSERT_TRUE(write_whole(folder / "profile.json", damaged));
        const auto id = profile_id(folder);
        ASSERT_FALSE(id) << damaged;
        EXPECT_NE(id.error().message.find("so it is not replaced"), std::string::npos);
        // The writers refuse too: a rewrite starting from a file they cannot parse would drop the
        // id in it, and with it the way to the stored key.
        EXPECT_FALSE(set_profile_flag(folder, "os_notify", true));
        EXPECT_FALSE(note_did(folder, "did:dht:x"));
        EXPECT_EQ(read_file(folder / "profile.json").value(), damaged);
        // The plain readers report no error here. They answer as they would for a missing file, so
        // a caller that must tell the two apart has to use profile_id.
        EXPECT_EQ(kept_id(folder), std::nullopt);
        EXPECT_FALSE(profile_flag(folder, "os_notify"));
    }
}

}  // namespace
}  // namespace tarnwick::vault::key_source_test
