#include "model/folder_names.hpp"

#include <gtest/gtest.h>

#include "common/temp_folder.hpp"

namespace tarnwick::remix::folder_names_test {
namespace {

namespace fs = std::filesystem;

TEST(SafeFolderName, KeepsOnlyPlainLowerCaseLettersDigitsAndUnderscores) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"My Notes", "my_notes"},
        {"Caf\u00e9 - \u00c9t\u00e9", "cafe___ete"},
        {"__x__", "x"},
        {"- a -", "a"},
        {"\u2460 \ufb01le", "1_file"},  // circled one, the fi ligature
        {"\u0130stanbul", "istanbul"},  // dotted capital I: lower-cased, its dot dropped
        {"\u00df", ""},  // sharp s lower-cases to itself and has no decomposition
        {"\u65e5\u672c", ""},
        {"a\tb\nc", "abc"},
        {"A\u00a0B", "a_b"},  // no-break space decomposes to a space
        {std::string("ok\xff", 3), "ok"},
        {"", ""},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(safe_folder_name(text), want) << text;
}

TEST(FreshDir, MakesTheParentAndFallsBackToCopy) {
    testing::TempFolder temp;
    const fs::path parent = temp.path() / "a" / "b";
    EXPECT_EQ(fresh_dir(parent, "\u65e5\u672c").value(), parent / "copy");
    EXPECT_EQ(fresh_dir(parent, "").value(), parent / "copy_2");
    EXPECT_EQ(fresh_dir(parent, "Draft").value(), parent / "draft");
    // The parent cannot be made where a file stands.
    testing::spill(temp.path() / "file", "x");
    EXPECT_FALSE(fresh_dir(temp.path() / "file" / "under", "x"));
}

// Another caller makes the chosen name between the look and the make: this
// call goes on to the next name instead of failing (twelve joins of one
// name at once lost one of them so).
class MadeMeanwhile : public EnvWrapper {
public:
    using EnvWrapper::EnvWrapper;
    Result<bool> make_folder(const fs::path& path, mode_t mode) override {
        if (path.filename() == "same" || path.filename() == "same_2") (void)target().make_folder(path, mode);
        return target().make_folder(path, mode);
    }
};

TEST(FreshDir, ANameMadeMeanwhileGoesOnToTheNext) {
    testing::TempFolder temp;
    MadeMeanwhile racing(Env::system());
    EXPECT_EQ(fresh_dir(temp.path(), "Same", racing).value(), temp.path() / "same_3");
    EXPECT_TRUE(fs::is_directory(temp.path() / "same"));
    EXPECT_EQ(fresh_dir(temp.path(), "Same").value(), temp.path() / "same_4");
}

}  // namespace
}  // namespace tarnwick::remix::folder_names_test
