// Walks read through the Env they are given: a file that cannot be read is
// passed over, neither reported changed nor reported gone.

#include <gtest/gtest.h>

#include "store/walk.hpp"
#include "util/blake3.hpp"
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

// The real file system, but one file, once open, gives its size a mebibyte
// short, as when it grows between the look at its size and the reads.
class Growing : public EnvWrapper {
public:
    explicit Growing(std::filesystem::path file) : EnvWrapper(Env::system()), file_(std::move(file)) {}
    Result<std::unique_ptr<ReadableFile>> open_readable(const std::filesystem::path& path) override {
        auto opened = TRY(target().open_readable(path));
        if (path != file_) return opened;
        return std::make_unique<Short>(std::move(opened));
    }

private:
    class Short final : public ReadableFile {
    public:
        explicit Short(std::unique_ptr<ReadableFile> file) : file_(std::move(file)) {}
        Result<std::size_t> read_at(std::uint64_t offset, char* out, std::size_t size) override {
            return file_->read_at(offset, out, size);
        }
        Result<FileInfo> info() override {
            auto info = TRY(file_->info());
            info.size -= 1u << 20;
            return info;
        }

    private:
        std::unique_ptr<ReadableFile> file_;
    };
    std::filesystem::path file_;
};

using WalkEnvTest = testing::SpaceFolderTest;

TEST_F(WalkEnvTest, ALargeFileThatGrewWhileHashedIsHashedWhole) {
    std::string bytes((20u << 20) + 3, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
    put("grown.bin", bytes);
    Growing env(space::disk(space_, "grown.bin"));
    const auto h = hash_file(space::disk(space_, "grown.bin"), env);
    ASSERT_TRUE(h);
    EXPECT_EQ(*h, (FileHash{blake3_hex(as_bytes(bytes)), bytes.size()}));
}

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
