// Walks read through the Env they are given: a file that cannot be read is
// passed over, neither reported changed nor reported gone.

#include <gtest/gtest.h>

#include "store/walk.hpp"
#include "sync_fixture.hpp"

namespace tarnwick::store::sync::walk_env_test {
namespace {

// The real file system, but one file refuses to be opened.
class Unreadable : public EnvWrapper {
public:
    explicit Unreadable(std::filesystem::path file) : EnvWrapper(Env::system()), file_(std::move(file)) {}
    Result<std::unique_ptr<ReadableFile>> open_readable(const std::filesystem::path& path) override {
        if (path == file_) return fail(ErrorKind::io, "opening " + path.string() + ": permission denied");
        return target().open_readable(path);
    }

private:
    std::filesystem::path file_;
};

using WalkEnvTest = testing::SpaceFolderTest;

TEST_F(WalkEnvTest, AFileThatCannotBeReadIsPassedOver) {
    put("a.txt", "a");
    put("b.txt", "b");
    State state;
    for (const auto& c : changes_as_walked(space_, {}, state))
        if (c.seen) state.seen[c.path] = *c.seen;
    ASSERT_EQ(state.seen.size(), 2u);

    put("a.txt", "changed");
    put("b.txt", "changed too");
    Unreadable env(space::disk(space_, "b.txt"));
    const auto changes = changes_as_walked(space_, {}, state, env);
    ASSERT_EQ(changes.size(), 1u) << "b.txt is neither changed nor gone";
    EXPECT_EQ(changes[0].path, "a.txt");
    EXPECT_TRUE(changes[0].seen);
    EXPECT_FALSE(hash_file(space::disk(space_, "b.txt"), env));
}

}  // namespace
}  // namespace tarnwick::store::sync::walk_env_test
