// A collaborator's copy brought level with the owner's real door by the
// full exchange: files made, changed and deleted on either side reach the
// other, both sides changing one file leaves a conflict copy, and a large
// file whose transfer broke when the owner's program stopped goes on from
// what was staged once the program is back.

#include <gtest/gtest.h>

#include <fstream>

#include "copy_fixture.hpp"
#include "daemon/sync/full_exchange.hpp"
#include "util/blake3.hpp"
#include "util/bytes.hpp"

namespace tarnwick::testing::copy_program_test {
namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t k_part = 4 * 1024 * 1024;

std::string hash_of(const std::string& bytes) { return blake3_hex(as_bytes(bytes)); }

std::string pattern(std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 13 + i / 5000) & 0xff);
    return out;
}

std::uint64_t length_of(const fs::path& file) {
    std::error_code ec;
    const auto n = fs::file_size(file, ec);
    return ec ? 0 : n;
}

// The program's steps, with a hook around each request for parts.
class HookedSteps : public daemon::ExchangeSteps {
public:
    using Hook = std::function<peer::PeerResult<bool>(daemon::files::FileDoor& real, std::string_view path,
                                                      std::uint64_t size, const fs::path& staging)>;
    explicit HookedSteps(Hook hook) : hook_(std::move(hook)) {}

    Result<daemon::Opened> sign_in(const daemon::OpeningAsk& ask) override {
        return daemon::program_steps().sign_in(ask);
    }
    Result<daemon::OpsDone> operations(const std::vector<daemon::ShelfStore>& shelves, const daemon::DoorAt& door,
                                       daemon::DoorMarks& marks) override {
        return daemon::program_steps().operations(shelves, door, marks);
    }
    Result<void> shelves(const std::vector<daemon::ShelfStore>& shelves, const daemon::DoorAt& door,
                         const daemon::ShelvesAsk& ask, daemon::Tally& tally,
                         store::sync::TableMarks& marks) override {
        return daemon::program_steps().shelves(shelves, door, ask, tally, marks);
    }
    std::unique_ptr<daemon::files::FileDoor> file_door(const daemon::DoorAt& door) override {
        struct Hooked : daemon::files::FileDoor {
            std::unique_ptr<daemon::files::FileDoor> real;
            const Hook& hook;
            Hooked(std::unique_ptr<daemon::files::FileDoor> r, const Hook& h) : real(std::move(r)), hook(h) {}
            peer::PeerResult<std::optional<std::string>> get_file(std::string_view p) override {
                return real->get_file(p);
            }
            peer::PeerResult<bool> get_parts(std::string_view p, std::uint64_t n, const fs::path& s) override {
                return hook(*real, p, n, s);
            }
            peer::PeerResult<std::uint16_t> put_any(std::string_view p, std::optional<std::string_view> b,
                                                    const fs::path& l, std::string_view h, std::uint64_t n) override {
                return real->put_any(p, b, l, h, n);
            }
            peer::PeerResult<std::uint16_t> delete_file(std::string_view p,
                                                        std::optional<std::string_view> b) override {
                return real->delete_file(p, b);
            }
            std::vector<peer::PeerResult<std::optional<std::string>>> get_files(
                std::span<const std::string> paths) override {
                return real->get_files(paths);
            }
            std::vector<peer::PeerResult<std::uint16_t>> send(std::span<const daemon::files::Send> s) override {
                return real->send(s);
            }
        };
        return std::make_unique<Hooked>(daemon::program_steps().file_door(door), hook_);
    }

private:
    Hook hook_;
};

class CopyProgram : public CopyFixture {
protected:
    // Runs one exchange that must succeed.
    void level() {
        auto done = exchange();
        ASSERT_TRUE(done) << done.error().message << (owner ? owner->err() : "");
        EXPECT_TRUE(done->status.error.empty()) << done->status.error;
    }
    // The files beside `name` in the folder whose names begin with its stem
    // and are not it: the conflict copies.
    static std::vector<fs::path> copies_of(const fs::path& folder, const std::string& stem, const std::string& name) {
        std::vector<fs::path> out;
        for (const auto& entry : fs::directory_iterator(folder)) {
            const std::string file = entry.path().filename().string();
            if (file != name && file.starts_with(stem)) out.push_back(entry.path());
        }
        return out;
    }
};

TEST_F(CopyProgram, FilesMadeChangedAndDeletedOnEitherSideReachTheOther) {
    // The owner's files come down to the copy.
    ASSERT_EQ(owner_puts("notes/a.txt", "one"), 200);
    ASSERT_EQ(owner_puts("docs/b.txt", "bee"), 200);
    ASSERT_EQ(owner_puts("c.txt", "sea"), 200);
    level();
    EXPECT_EQ(slurp(copy() / "notes" / "a.txt"), "one");
    EXPECT_EQ(slurp(copy() / "docs" / "b.txt"), "bee");
    EXPECT_EQ(slurp(copy() / "c.txt"), "sea");

    // The copy's own changes go up: a new file, a changed one, a deleted one.
    spill(copy() / "made" / "here.txt", "hello");
    spill(copy() / "docs" / "b.txt", "bee two");
    fs::remove(copy() / "notes" / "a.txt");
    level();
    EXPECT_EQ(slurp(served() / "made" / "here.txt"), "hello");
    EXPECT_EQ(slurp(served() / "docs" / "b.txt"), "bee two");
    EXPECT_FALSE(fs::exists(served() / "notes" / "a.txt"));

    // Then the owner's: a new file, a deletion, and a change of a file the
    // copy changed too.
    ASSERT_EQ(owner_puts("new/owner.txt", "from the owner"), 200);
    ASSERT_EQ(owner_deletes("docs/b.txt", hash_of("bee two")), 200);
    ASSERT_EQ(owner_puts("c.txt", "sea by the owner", hash_of("sea")), 200);
    spill(copy() / "c.txt", "sea by the collaborator");
    auto done = exchange();
    ASSERT_TRUE(done) << done.error().message << owner->err();
    EXPECT_EQ(slurp(copy() / "new" / "owner.txt"), "from the owner");
    EXPECT_FALSE(fs::exists(copy() / "docs" / "b.txt"));
    // The door's version stands; the collaborator's is kept beside it, and
    // sent on as a file of its own.
    EXPECT_EQ(slurp(copy() / "c.txt"), "sea by the owner");
    const auto aside = copies_of(copy(), "c", "c.txt");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(slurp(aside[0]), "sea by the collaborator");
    EXPECT_EQ(done->status.conflicts, 1u);
    EXPECT_EQ(slurp(served() / aside[0].filename()), "sea by the collaborator");
    EXPECT_EQ(slurp(served() / "c.txt"), "sea by the owner");

    // Level now: another exchange changes nothing on either side.
    level();
    EXPECT_EQ(copies_of(copy(), "c", "c.txt").size(), 1u);
    EXPECT_EQ(copies_of(served(), "c", "c.txt").size(), 1u);
    EXPECT_FALSE(fs::exists(copy() / "notes" / "a.txt"));
    EXPECT_FALSE(fs::exists(served() / "docs" / "b.txt"));
}

TEST_F(CopyProgram, ATransferBrokenByStoppingTheDoorGoesOnFromWhatWasStaged) {
    const std::string big = pattern(2 * k_part + 12345);
    const fs::path local = temp() / "big.bin";
    spill(local, big);
    auto put = peer::put_any(own_door(), "media/big.bin", std::nullopt, local, hash_of(big), big.size());
    ASSERT_TRUE(put) << put.error().message();
    ASSERT_EQ(*put, 200);

    // The first part lands, then the owner's program stops under the rest.
    fs::path staged;
    HookedSteps breaking([&](daemon::files::FileDoor& real, std::string_view path, std::uint64_t size,
                             const fs::path& staging) -> peer::PeerResult<bool> {
        staged = staging;
        auto first = real.get_parts(path, k_part, staging);
        EXPECT_TRUE(first && *first);
        stop_owner();
        return real.get_parts(path, size, staging);
    });
    auto broken = exchange(breaking);
    EXPECT_FALSE(broken);
    ASSERT_FALSE(staged.empty());
    EXPECT_EQ(length_of(staged), k_part);
    EXPECT_FALSE(fs::exists(copy() / "media" / "big.bin"));

    // Back again, the fetch starts from the staged length and the file lands whole.
    start_owner();
    forget_ways();
    std::optional<std::uint64_t> resumed_from;
    HookedSteps watching([&](daemon::files::FileDoor& real, std::string_view path, std::uint64_t size,
                             const fs::path& staging) {
        resumed_from = length_of(staging);
        return real.get_parts(path, size, staging);
    });
    auto done = exchange(watching);
    ASSERT_TRUE(done) << done.error().message << owner->err();
    ASSERT_TRUE(resumed_from);
    EXPECT_EQ(*resumed_from, k_part);
    EXPECT_EQ(slurp(copy() / "media" / "big.bin"), big);
    EXPECT_FALSE(fs::exists(staged));
}

}  // namespace
}  // namespace tarnwick::testing
