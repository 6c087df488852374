// The data root, its profiles, the instance file and the lists and limits
// read at start; the environment of programs the daemon starts.

#include <gtest/gtest.h>

#include "daemon/child_env.hpp"
#include "daemon/data_root.hpp"
#include "daemon/instance_file.hpp"
#include "release/tray.hpp"
#include "substrate/test_relay.hpp"
#include "temp_folder.hpp"
#include "vault/profile_file.hpp"

namespace tarnwick::daemon::data_root_test {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

class DataRoot : public testing::TempFolderTest {
protected:
    // Makes a profile the way resolve_profile finds one: a folder under accounts/.
    void folder(const std::string& name) { fs::create_directories(temp() / "accounts" / name); }
    // Null stands for unset, so a profile named in the environment of whoever runs the tests can't
    // decide the results.
    ScopedEnv no_profile{"TARNWICK1_PROFILE", nullptr};
};

// The steps build on each other: the folders and tray.json left by one step are the starting point
// of the next, so their order matters.
TEST_F(DataRoot, ChoosingTheProfile) {
    EXPECT_EQ(resolve_profile(temp(), std::nullopt), "default") << "no folders";
    folder("solo");
    EXPECT_EQ(resolve_profile(temp(), std::nullopt), "solo") << "the one folder there is";
    EXPECT_EQ(resolve_profile(temp(), "  work \n"), "work") << "trimmed, whether or not it exists";
    EXPECT_EQ(resolve_profile(temp(), "   "), "solo") << "white space alone counts as unset";
    folder("other");
    EXPECT_EQ(resolve_profile(temp(), std::nullopt), "default") << "two folders";

    // With two folders and no tray.json the answer was "default", so "other" can come only from
    // the active entry.
    testing::spill(temp() / "tray.json", R"({"active":"other"})");
    EXPECT_EQ(resolve_profile(temp(), std::nullopt), "other");
    testing::spill(temp() / "tray.json", R"({"active":"gone"})");
    EXPECT_EQ(resolve_profile(temp(), std::nullopt), "default") << "an active profile whose folder is gone";

    // Ties an ID to the folder "other". From then on the ID resolves to the folder's name, whether
    // it comes from tray.json or from the caller.
    ASSERT_TRUE(vault::note_did(temp() / "accounts" / "other", "did:dht:someone"));
    testing::spill(temp() / "tray.json", R"({"active":"did:dht:someone"})");
    EXPECT_EQ(resolve_profile(temp(), std::nullopt), "other");
    EXPECT_EQ(resolve_profile(temp(), "did:dht:someone"), "other");
    // An ID that matches no folder is an error, unlike a plain name such as "work", which is
    // accepted without a folder.
    const auto unknown = resolve_profile(temp(), "did:dht:nobody");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message, "no profile with the ID did:dht:nobody under " + temp().string());
    // The names come sorted, although "solo" was made first, and resolving "work" or "default" has
    // created no folder.
    EXPECT_EQ(profile_folders(temp()), (std::vector<std::string>{"other", "solo"}));
}

TEST_F(DataRoot, TheOlderProfilesFolderMovesOnce) {
    fs::create_directories(temp() / "profiles" / "a");
    ASSERT_TRUE(move_profiles_to_accounts(temp()));
    EXPECT_TRUE(fs::is_directory(temp() / "accounts" / "a"));
    EXPECT_TRUE(fs::is_symlink(temp() / "profiles"));
    // The link's target is relative, so it still leads to accounts/ when the whole root is moved
    // elsewhere.
    EXPECT_EQ(fs::read_symlink(temp() / "profiles"), "accounts");
    ASSERT_TRUE(move_profiles_to_accounts(temp())) << "the link is left alone";

    // Removes the link itself and not what it points to, so accounts/a is still there for the
    // steps below.
    fs::remove(temp() / "profiles");
    fs::create_directories(temp() / "profiles");
    EXPECT_TRUE(move_profiles_to_accounts(temp())) << "an empty older folder beside accounts stays";
    // Now both folders hold something. The move is refused with an error instead of merging the
    // two.
    fs::create_directories(temp() / "profiles" / "b");
    const auto refused = move_profiles_to_accounts(temp());
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message.ends_with(
        " exist; move the folders of profiles/ into accounts/ by hand, then start again"));
}

TEST_F(DataRoot, InstanceFile) {
    const fs::path p = temp();
    ASSERT_TRUE(record_door(p, 9000));
    EXPECT_EQ(testing::slurp(p / "instance.json"), "{\"door\":9000}\n");
    // Merges into the file: the door recorded just before stays, and the members are written in
    // byte order.
    ASSERT_TRUE(record_instance(p, 41000));
    const std::string pid = std::to_string(::getpid());
    EXPECT_EQ(testing::slurp(p / "instance.json"), "{\"door\":9000,\"pid\":" + pid + ",\"port\":41000,\"v\":2}\n");
    EXPECT_EQ(instance_pid(p), static_cast<std::uint32_t>(::getpid()));

    ASSERT_TRUE(record_relay(p, "https://r.example"));
    // The time is compared as well as the text, because rewriting the same bytes would leave the
    // text equal.
    const auto before = fs::last_write_time(p / "instance.json");
    const std::string text = testing::slurp(p / "instance.json");
    ASSERT_TRUE(record_relay(p, "https://r.example"));
    EXPECT_EQ(testing::slurp(p / "instance.json"), text);
    EXPECT_EQ(fs::last_write_time(p / "instance.json"), before) << "the same relay writes nothing";
    // A new port rewrites the file, and the relay recorded earlier has to survive that.
    ASSERT_TRUE(record_instance(p, 41001));
    EXPECT_EQ(read_relay(p), "https://r.example") << "carried over";

    struct Case {
        const char* file;
        std::optional<std::uint16_t> port;
    };
    // A number too large for a port keeps its low 16 bits: 70000 - 65536 = 4464. A negative
    // number, a text, a file that is no object and a file that is not JSON all read as no port.
    for (const auto& [file, port] : {Case{R"({"port":70000})", 4464}, Case{R"({"port":-1})", std::nullopt},
                                     Case{R"({"port":"80"})", std::nullopt}, Case{"[1]", std::nullopt},
                                     Case{"not json", std::nullopt}}) {
        testing::spill(p / "instance.json", file);
        EXPECT_EQ(read_instance(p), port) << file;
    }
}

TEST(Ports, PreferredPorts) {
    struct Case {
        const char* text;
        std::optional<std::uint16_t> port;
    };
    // Empty braces mean no port, which is not the same as port 0: "0" is a valid text. One leading
    // plus is allowed, but a plus alone is not a number, and the whole text must be digits after
    // it.
    for (const auto& [text, port] : {Case{"+8080", 8080}, Case{"0", 0}, Case{"65535", 65535}, Case{"65536", {}},
                                     Case{"-1", {}}, Case{"80ab", {}}, Case{"", {}}, Case{"+", {}}})
        EXPECT_EQ(port_text(text), port) << text;
    testing::TempFolder t;
    testing::spill(t.path() / "instance.json", R"({"port":4000,"door":5000})");
    EXPECT_EQ(port_for(t.path(), "65536"), 4000) << "a bad text falls back to the recorded port";
    EXPECT_EQ(door_port_for(t.path(), std::nullopt), 5000);
    // Neither source gives a port here, as the text is bad and the folder doesn't exist, so the
    // result is 0.
    EXPECT_EQ(port_for(t.path() / "none", "x"), 0);
}

TEST(Ports, TheDoorsPortFromTheEnvironmentElseTheFileElseTheSystem) {
    struct Case {
        const char* name;
        std::optional<std::string> file;  // instance.json's text; none: no file
        // None stands for a variable that is not set.
        std::optional<std::string> env;
        std::uint16_t port;
    };
    // The file's door is 5000 wherever the environment is tested, so the expected number tells
    // which source won. "0" is a valid choice and stops there, while "70000" is not a port and
    // falls through to the file, or to 0 without one.
    const Case cases[] = {
        {"a leading plus", R"({"door":5000})", "+4700", 4700},
        {"zero lets the system choose", R"({"door":5000})", "0", 0},
        {"over 65535 in the environment", R"({"door":5000})", "70000", 5000},
        {"letters in the environment", R"({"door":5000})", "door", 5000},
        {"neither", std::nullopt, "70000", 0},
        {"the file names a port over 65535", R"({"door":70000})", std::nullopt, 0},
        {"the file is not JSON", "door=5000", std::nullopt, 0},
        {"the file's door is a text", R"({"door":"5000"})", std::nullopt, 0},
        {"the file's door is negative", R"({"door":-1})", std::nullopt, 0},
    };
    for (const auto& c : cases) {
        // A new folder for each case, so that a case without a file doesn't find the one the case
        // before it wrote.
        testing::TempFolder t;
        if (c.file) testing::spill(t.path() / "instance.json", *c.file);
        EXPECT_EQ(door_port_for(t.path(), c.env), c.port) << c.name;
    }
}

TEST(Lists, RelaysAndReflectors) {
    // Entries are trimmed and empty ones dropped, so " a , ,b " gives two.
    EXPECT_EQ(relays_for({}, " a , ,b "), (std::vector<std::string>{"a", "b"}));
    // A list that is set but holds nothing means no relays at all. Only an unset one, as two lines
    // below, brings in the built-in relays.
    EXPECT_TRUE(relays_for({}, ",").empty());
    EXPECT_TRUE(relays_for({}, "").empty());
    EXPECT_EQ(relays_for({}, std::nullopt), k_builtin_relays);
    // Relays given directly win over the text, and the two are not joined.
    EXPECT_EQ(relays_for({"given"}, "a"), (std::vector<std::string>{"given"}));
    {
        // Turning publishing off empties the reflectors but leaves the relays as they are.
        ScopedEnv off("TARNWICK1_ALLOW_PUBLISH", "0");
        EXPECT_TRUE(reflectors_for({}, std::nullopt).empty());
        EXPECT_EQ(relays_for({}, std::nullopt), k_builtin_relays);
    }
    // The "0" above ended with its block. With the variable unset, publishing counts as allowed.
    ScopedEnv on("TARNWICK1_ALLOW_PUBLISH", nullptr);
    EXPECT_EQ(reflectors_for({}, std::nullopt), k_builtin_reflectors);
}

TEST(Roots, DataRootAndHome) {
    // An empty XDG_DATA_HOME counts as unset, so the next two results are built from the home
    // folder.
    ScopedEnv xdg("XDG_DATA_HOME", "");
    // An empty home leaves a relative path instead of one that starts at the root of the disk.
    EXPECT_EQ(data_root_from(std::nullopt, ""), fs::path(".local/share/tarnwick"));
    EXPECT_EQ(data_root_from("", "/h"), fs::path("/h/.local/share/tarnwick"));
    // A root that is given is used as it stands; a relative one is not joined to the home folder.
    EXPECT_EQ(data_root_from("rel/root", "/h"), fs::path("rel/root"));
    ScopedEnv xdg_set("XDG_DATA_HOME", "/x");
    EXPECT_EQ(data_root_from(std::nullopt, "/h"), fs::path("/x/tarnwick"));
    ScopedEnv home("HOME", "/home/ada");
    EXPECT_EQ(home_dir(), fs::path("/home/ada"));
}

TEST(Limits, OpenFilesAim) {
    // The aim is 65,536 unless the second number, the ceiling, is lower, as with 4096. When the
    // first number is already at the aim there is nothing to raise, and the result is none.
    EXPECT_EQ(open_files_aim(1024, 1'048'576), 65'536u);
    EXPECT_EQ(open_files_aim(1024, 4096), 4096u);
    EXPECT_EQ(open_files_aim(65'536, 1'048'576), std::nullopt);
}

TEST(Children, NoSecretsAndNoBundlePaths) {
    ScopedEnv key("TARNWICK1_VAULT_KEY", "secret");
    ScopedEnv pass("TARNWICK1_KEY_PASSPHRASE", "words");
    // Has the same prefix as the two secrets and must still reach the child, so the filter has to
    // go by the exact name.
    ScopedEnv kept("TARNWICK1_DATA", "/data");
    const Environment env = child_environment();
    EXPECT_FALSE(env.contains("TARNWICK1_VAULT_KEY"));
    EXPECT_FALSE(env.contains("TARNWICK1_KEY_PASSPHRASE"));
    EXPECT_EQ(env.at("TARNWICK1_DATA"), "/data");

    // The environment the daemon itself runs in, as an AppImage sets it up. The second mount in
    // PATH is not the one APPDIR names, and it has to go too.
    const Environment ours = {{"APPDIR", "/tmp/.mount_abc"},
                              {"PATH", "/tmp/.mount_abc/usr/bin:/usr/bin:/tmp/.mount_xyz/bin"},
                              {"LD_LIBRARY_PATH", "/tmp/.mount_abc/lib"},
                              {"PYTHONHOME", "/tmp/.mount_abc/py"}};
    Environment command = ours;
    // This one is only in the command's environment and not in the daemon's own, and it is dropped
    // all the same.
    command["APPIMAGE"] = "/x.AppImage";
    host_env(command, ours);
    // PATH loses single entries and keeps the rest in place. Variables left with nothing but
    // bundle paths disappear altogether, so that programs don't see them set to an empty text.
    EXPECT_EQ(command.at("PATH"), "/usr/bin");
    EXPECT_FALSE(command.contains("LD_LIBRARY_PATH"));
    EXPECT_FALSE(command.contains("APPDIR"));
    EXPECT_FALSE(command.contains("APPIMAGE"));
    EXPECT_FALSE(command.contains("PYTHONHOME"));
}

TEST(TrayFile, ActiveOnly) {
    // A member the reader doesn't know, such as "other", is passed over.
    EXPECT_EQ(release::Tray::parse(R"({"active":"work","other":{}})").active, "work");
    // An offer missing what it must carry fails the whole reading.
    EXPECT_EQ(release::Tray::parse(R"({"active":"work","available":{}})").active, std::nullopt);
    // The wrong type and a text cut short both give no active profile, without an error.
    EXPECT_EQ(release::Tray::parse(R"({"active":7})").active, std::nullopt);
    EXPECT_EQ(release::Tray::parse("{").active, std::nullopt);
}

}  // namespace
}  // namespace tarnwick::daemon::data_root_test
