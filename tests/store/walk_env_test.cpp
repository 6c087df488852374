// Walks read through the Env they are given: a file that cannot be read is
// passed over, neither reported changed nor reported gone.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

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
    Growing(std::filesystem::path file, std::uint64_t grown)
        : EnvWrapper(Env::system()), file_(std::move(file)), grown_(grown) {}
    Result<std::unique_ptr<ReadableFile>> open_readable(const std::filesystem::path& path) override {
        auto opened = TRY(target().open_readable(path));
        if (path != file_) return opened;
        return std::make_unique<Short>(std::move(opened), grown_);
    }

private:
    class Short final : public ReadableFile {
    public:
        Short(std::unique_ptr<ReadableFile> file, std::uint64_t grown) : file_(std::move(file)), grown_(grown) {}
        Result<std::size_t> read_at(std::uint64_t offset, char* out, std::size_t size) override {
            return file_->read_at(offset, out, size);
        }
        Result<FileInfo> info() override {
            auto info = TRY(file_->info());
            info.size -= grown_;
            return info;
        }

    private:
        std::unique_ptr<ReadableFile> file_;
        std::uint64_t grown_;
    };
    std::filesystem::path file_;
    std::uint64_t grown_;
};

// The real file system, said to take calls from several threads at once,
// so that a walk lists its folders on several (where the machine has more
// than one core). After the first listing, every listing on the walk's own
// thread waits until another thread has listed a folder too: a walk that
// kept to one thread never ends its wait (it gives up after a minute), and
// one whose helpers do all the work still finishes.
class Together : public EnvWrapper {
public:
    Together() : EnvWrapper(Env::system()) {}
    bool concurrent() const override { return true; }
    Result<std::vector<Listed>> list(const std::filesystem::path& path, Follow follow) override {
        {
            std::unique_lock lock(guard_);
            if (std::this_thread::get_id() != walker_) {
                ++elsewhere_;
                helped_.notify_all();
            } else if (listed_here_++ > 0 && !waited_out_ && std::thread::hardware_concurrency() > 1 &&
                       !helped_.wait_for(lock, std::chrono::minutes(1), [&] { return elsewhere_ > 0; })) {
                waited_out_ = true;
            }
        }
        return target().list(path, follow);
    }
    std::size_t elsewhere() {
        std::lock_guard lock(guard_);
        return elsewhere_;
    }
    bool waited_out() {
        std::lock_guard lock(guard_);
        return waited_out_;
    }

private:
    const std::thread::id walker_ = std::this_thread::get_id();
    std::mutex guard_;
    std::condition_variable helped_;
    std::size_t listed_here_ = 0;
    std::size_t elsewhere_ = 0;
    bool waited_out_ = false;
};

using WalkEnvTest = testing::SpaceFolderTest;

// A walk listed on several threads finds what one on a single thread
// finds: every file with its metadata, every refused name, every table.
TEST_F(WalkEnvTest, AWalkOnSeveralThreadsFindsWhatOneOnOneFinds) {
    for (int f = 0; f < 100; ++f) {
        const std::string folder = "f" + std::to_string(f);
        for (int i = 0; i < 5; ++i) put(folder + "/n" + std::to_string(i) + ".txt", folder);
        put(folder + "/deep/er/x.txt", "deep");
        put(folder + "/.hidden/y.txt", "hidden");
        if (f % 10 == 0) put(folder + "/bad\x01name/z.txt", "refused");
        if (f % 7 == 0) put(folder + "/t" + std::to_string(f) + ".table.jsonl", "{}\n");
    }
    Refusals refused_one;
    Refusals refused_several;
    std::set<std::string> tables_one;
    std::set<std::string> tables_several;
    EnvWrapper one(Env::system());
    const WalkResult alone = walk_synced(space_, {}, one, &refused_one, &tables_one);
    Together several;
    const WalkResult spread = walk_synced(space_, {}, several, &refused_several, &tables_several);

    ASSERT_EQ(alone.size(), 100u * 6u);
    EXPECT_EQ(spread, alone);
    EXPECT_EQ(refused_one.size(), 10u);
    EXPECT_EQ(refused_several, refused_one);
    EXPECT_EQ(tables_one.size(), 15u);
    EXPECT_EQ(tables_several, tables_one);
    if (std::thread::hardware_concurrency() > 1) {
        EXPECT_FALSE(several.waited_out()) << "the walk listed on its own thread only";
        EXPECT_GT(several.elsewhere(), 0u);
    }
}

// A file longer than its size said when it was opened: a large one read on
// several threads, a small one read with a buffer of the size it said.
TEST_F(WalkEnvTest, AFileThatGrewWhileHashedIsHashedWhole) {
    const struct {
        std::size_t size;
        std::uint64_t grown;
    } cases[] = {{(20u << 20) + 3, 1u << 20}, {5000, 4000}, {5000, 5000}};
    for (const auto& c : cases) {
        std::string bytes(c.size, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
        put("grown.bin", bytes);
        Growing env(space::disk(space_, "grown.bin"), c.grown);
        const auto h = hash_file(space::disk(space_, "grown.bin"), env);
        ASSERT_TRUE(h) << c.size;
        EXPECT_EQ(*h, (FileHash{blake3_hex(as_bytes(bytes)), bytes.size()})) << c.size << " " << c.grown;
    }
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
