/*
 * Checks how a Keeper is kept as person.json in a folder: loading, saving, and what happens when
 * the file cannot be read or replaced. `Keeper::load` only looks and falls back to an empty
 * record, while `load_setting_aside` first renames an unreadable file so that a later save cannot
 * destroy it. Each test works in a temporary folder, with a fixed clock that makes the names of
 * moved files predictable. Failing renames are staged through an environment object passed to the
 * call. The last test covers the labels that tell profiles apart.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/fault_env.hpp"
#include "common/temp_folder.hpp"
#include "model/keeper.hpp"

namespace tarnwick::keeper::keeper_file_test {
namespace {

namespace fs = std::filesystem;

// The name of a moved file carries whole seconds: 1750000123456 ms becomes the ending 1750000123
// seen throughout these tests.
constexpr std::uint64_t k_now_ms = 1'750'000'123'456;
// These five keys are written even when empty. Other fields, such as pointers and defaults, appear
// once they hold something. The comparison is exact, so indentation and the lack of a final
// newline count too.
constexpr const char* k_default_text =
    "{\n  \"display\": {},\n  \"devices\": [],\n  \"remote\": [],\n  \"notes\": {},\n  \"card_at\": 0\n}";

class KeeperFileTest : public testing::TempFolderTest {
protected:
    fs::path file() const { return temp() / "person.json"; }
    // Directory iteration has no fixed order, so the names are sorted to make them comparable with
    // a list.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(temp())) out.push_back(entry.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    testing::ClockEnv clock_{k_now_ms};
};

TEST_F(KeeperFileTest, MissingFileLoadsEmptyAndSavesTheAlwaysKeys) {
    EXPECT_EQ(Keeper::load(temp()), Keeper{});
    auto own = Keeper::load_setting_aside(temp(), clock_);
    ASSERT_TRUE(own) << own.error().message;
    EXPECT_EQ(*own, Keeper{});
    // Loading a missing file is no error and creates nothing; the file first appears with the
    // save.
    EXPECT_TRUE(names().empty());
    ASSERT_TRUE(own->save(temp()));
    EXPECT_EQ(slurp(file()), k_default_text);
}

TEST_F(KeeperFileTest, SaveReplacesTheFileAndLoadReadsItBack) {
    Keeper k;
    k.display.name = "Ann";
    k.devices = {"did:dht:a"};
    k.pointers["blog"] = Pointer{"s", "u", "", "", true};
    k.defaults["chat"] = "talk";
    ASSERT_TRUE(k.save(temp()));
    EXPECT_EQ(Keeper::load(temp()), k);

    // Fields that become empty leave the file.
    k.pointers.clear();
    k.defaults.clear();
    ASSERT_TRUE(k.save(temp()));
    const std::string text = slurp(file());
    EXPECT_EQ(text.find("pointers"), std::string::npos);
    EXPECT_EQ(text.find("defaults"), std::string::npos);
    EXPECT_EQ(names(), std::vector<std::string>{"person.json"});  // no temporary left beside it
}

TEST_F(KeeperFileTest, UnknownKeysLoadAndAreGoneAfterTheNextSave) {
    spill(file(), R"({"display": {"name": "Ann"}, "legacy": {"x": [1, 2]}, "card_at": 4})");
    const Keeper k = Keeper::load(temp());
    EXPECT_EQ(k.display.name, "Ann");
    EXPECT_EQ(k.card_at, 4u);
    // A save writes the record from its known fields and does not merge with the old text, so
    // "legacy" is lost here.
    ASSERT_TRUE(k.save(temp()));
    EXPECT_EQ(slurp(file()).find("legacy"), std::string::npos);
}

TEST_F(KeeperFileTest, AnUnreadableFileIsMovedAsideNeverOverwritten) {
    // The texts fail in different ways: valid JSON with a note that does not fit, a repeated key,
    // an unclosed object, two binary bytes and no bytes at all. An empty file therefore counts as
    // unreadable, not as missing. The binary text needs its explicit length because it begins with
    // a zero byte.
    const std::string cases[] = {
        R"({"devices": ["did:dht:a"], "notes": {"did:dht:a": {"about": {}, "last_seen": 2}}})",
        R"({"mode": "day", "mode": "night"})",
        "{\"display\": {\"name\": \"Ann\"\n",
        std::string("\x00\x01", 2),
        "",
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        // Every round needs a fresh folder. A copy left by the round before has the same second in
        // its name and would push the next one to the ending "-2".
        fs::remove_all(temp());
        fs::create_directories(temp());
        spill(file(), text);

        // Readers that only look move nothing.
        EXPECT_EQ(Keeper::load(temp()), Keeper{});
        EXPECT_EQ(names(), std::vector<std::string>{"person.json"});

        ::testing::internal::CaptureStderr();
        auto own = Keeper::load_setting_aside(temp(), clock_);
        const std::string said = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(own) << own.error().message;
        EXPECT_EQ(*own, Keeper{});
        EXPECT_EQ(names(), std::vector<std::string>{"person.json.bad-1750000123"});
        EXPECT_EQ(slurp(temp() / "person.json.bad-1750000123"), text);
        EXPECT_TRUE(said.starts_with("daemon: person.json cannot be read (")) << said;
        EXPECT_NE(said.find("moved it aside as person.json.bad-1750000123"), std::string::npos) << said;
        // The report must stay on one line, even for the text that contains a line break.
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;

        // What the daemon goes on with saves beside the kept copy.
        ASSERT_TRUE(own->save(temp()));
        EXPECT_EQ(slurp(file()), k_default_text);
        EXPECT_EQ(slurp(temp() / "person.json.bad-1750000123"), text);
    }
}

TEST_F(KeeperFileTest, AFileThatCannotBeReadIsMovedAsideToo) {
    // The folder moves aside whole, with its contents, just as a file would.
    fs::create_directories(file() / "inside");  // reading a folder fails, but not as a missing file
    ::testing::internal::CaptureStderr();
    auto own = Keeper::load_setting_aside(temp(), clock_);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(own) << own.error().message;
    EXPECT_TRUE(fs::is_directory(temp() / "person.json.bad-1750000123" / "inside"));
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(KeeperFileTest, AnEarlierCopyOfTheSameSecondIsKept) {
    spill(temp() / "person.json.bad-1750000123", "first");
    spill(temp() / "person.json.bad-1750000123-2", "second");
    spill(file(), "third");
    ::testing::internal::CaptureStderr();
    // The base name and "-2" are taken, so the search goes on to "-3". Renaming onto a taken name
    // could replace the earlier copy.
    ASSERT_TRUE(Keeper::load_setting_aside(temp(), clock_));
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(slurp(temp() / "person.json.bad-1750000123"), "first");
    EXPECT_EQ(slurp(temp() / "person.json.bad-1750000123-2"), "second");
    EXPECT_EQ(slurp(temp() / "person.json.bad-1750000123-3"), "third");
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(KeeperFileTest, AFileThatCannotBeMovedAsideStopsTheLoad) {
    spill(file(), "not json");
    // The flaky environment wraps the fixed clock, so the name of the copy is known beforehand and
    // the plan can make exactly that rename fail.
    testing::FlakyEnv flaky(clock_);
    flaky.plan.ending = "person.json.bad-1750000123";
    flaky.plan.rename_fails = true;
    auto own = Keeper::load_setting_aside(temp(), flaky);
    // The load must report an error here. Handing back an empty record would let the next save
    // overwrite the text that could not be moved.
    ASSERT_FALSE(own);
    EXPECT_TRUE(own.error().message.starts_with("person.json cannot be read (")) << own.error().message;
    EXPECT_EQ(slurp(file()), "not json");
}

TEST_F(KeeperFileTest, AFailedSaveLeavesTheOldFile) {
    Keeper k;
    k.display.name = "Ann";
    ASSERT_TRUE(k.save(temp()));
    testing::FlakyEnv flaky;
    flaky.plan.ending = "person.json";
    // The new text takes the place of person.json by a rename as the last step, so a failure there
    // leaves the old content whole. The record in memory keeps the new name, and the caller can
    // save again.
    flaky.plan.rename_fails = true;
    k.display.name = "Bea";
    EXPECT_FALSE(k.save(temp(), flaky));
    EXPECT_EQ(Keeper::load(temp()).display.name, "Ann");
    EXPECT_EQ(k.display.name, "Bea");
}

TEST_F(KeeperFileTest, ProfileLabelsTellSameNamesApart) {
    // Makes a profile folder and returns its name and path. With an empty `shown` no person.json
    // is written, which stands for a profile that never saved one.
    auto profile = [&](const std::string& folder, const std::string& shown) {
        fs::create_directories(temp() / folder);
        if (!shown.empty()) {
            Keeper k;
            k.display.name = shown;
            EXPECT_TRUE(k.save(temp() / folder));
        }
        return std::pair{folder, temp() / folder};
    };
    struct Case {
        std::vector<std::pair<std::string, fs::path>> profiles;
        std::vector<std::string> labels;
    };
    // A label is the display name without the blanks around it, or the folder name when that is
    // empty. Where labels clash, the folder is added in brackets unless it equals the label: "ann"
    // in folder ann stays bare, while "ann" in folder work becomes "ann (work)". A folder name
    // used as a label can clash too, as the last case shows. The cases share one temporary folder,
    // so each profile needs its own folder name.
    const Case cases[] = {
        {{profile("solo", "   ")}, {"solo"}},
        {{profile("ann", "ann"), profile("work", "ann")}, {"ann", "ann (work)"}},
        {{profile("home", " Ann "), profile("office", "Ann"), profile("bea", "Bea")}, {"Ann (home)", "Ann (office)", "Bea"}},
        {{profile("none", ""), profile("named", "none")}, {"none", "none (named)"}},
    };
    for (const auto& c : cases) EXPECT_EQ(profile_labels(c.profiles), c.labels);
    // A broken file gives the folder name as label and stays where it is, because making labels is
    // a read that must not move a file aside.
    spill(temp() / "solo" / "person.json", "broken");
    EXPECT_EQ(profile_labels(cases[0].profiles), std::vector<std::string>{"solo"});
    EXPECT_TRUE(fs::exists(temp() / "solo" / "person.json"));
}

}  // namespace
}  // namespace tarnwick::keeper::keeper_file_test
