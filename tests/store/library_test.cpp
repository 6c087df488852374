/*
 * Checks which library paths skipped() leaves out: built-in frames with all they hold, and a
 * frame's data folder directly below its name, but not one deeper down or a name that merely
 * begins alike.
 */
#include <gtest/gtest.h>

#include "store/library.hpp"

namespace tarnwick::library::library_test {
namespace {

TEST(LibrarySkipped, BuiltInFramesAndDataFoldersStayOut) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"_library/doc_editor", true},
        {"_library/doc_editor/index.html", true},
        {"_library/wheel/a/b", true},
        {"_library/mine/data", true},
        {"_library/mine/data/x.json", true},
        {"_library/mine", false},
        {"_library/mine/index.html", false},
        {"_library/mine/sub/data", false},
        {"_library/mine/database", false},
        {"_library", false},
        {"_library/", false},
        {"docs/doc_editor", false},
        {"_libraryx/doc_editor", false},
        {"_library/control_room/x", false},
    };
    for (const auto& [path, skip] : cases) EXPECT_EQ(skipped(path), skip) << path;
}

TEST(LibrarySkipped, EveryBuiltInNameIsSkipped) {
    // The count is pinned, so adding or removing a built-in name means changing this number too.
    EXPECT_EQ(BUILT_IN.size(), 28u);
    for (auto name : BUILT_IN) EXPECT_TRUE(skipped("_library/" + std::string(name) + "/x")) << name;
}

}  // namespace
}  // namespace tarnwick::library::library_test
