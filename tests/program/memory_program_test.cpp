// Two real programs' memory while they sync: a large file sent, many small
// files made and deleted, and a large file whose sending a stop broke off.
// Each program's resident memory stays under its idle figure and
// `daemon::k_sync_memory_bound` meanwhile, and comes back within 20 MiB of
// the idle figure within a minute of the last transfer (`rss.hpp`).

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "folder_snapshot.hpp"
#include "push_daemons.hpp"
#include "rss.hpp"
#include "store/staged_room.hpp"
#include "store/staging.hpp"

namespace tarnwick::testing::memory_program_test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr std::size_t k_mib = 1024 * 1024;

std::string pattern(std::size_t size, std::size_t seed) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 13 + i / 5000 + seed * 7) & 0xff);
    return out;
}

// Two programs keeping one space: a large file sent from the copy to the
// owner's door, then many small files made and deleted on the copy.
class MemoryTwoPrograms : public PushDaemons {
protected:
    void SetUp() override {
        PushDaemons::SetUp();
        // Nothing is checked under the sanitizer (rss.hpp), and there these
        // loads take most of ten minutes; the converging tests move the same.
        if (!k_rss_is_ours) GTEST_SKIP() << "this build: memory figures under the sanitizer are its own";
        ASSERT_NO_FATAL_FAILURE(pair());
        ASSERT_NO_FATAL_FAILURE(run(a));
        ASSERT_NO_FATAL_FAILURE(run(b));
        owned = a_space();
        ASSERT_FALSE(owned.empty());
        idle_a = rss_kib(a.running->pid());
        idle_b = rss_kib(b.running->pid());
    }
    // Waits until `wanted` holds, polling, for at most `patience`.
    static bool wait_for(const std::function<bool()>& wanted, Clock::duration patience,
                         Clock::duration every = std::chrono::milliseconds(100)) {
        const auto until = Clock::now() + patience;
        while (!wanted()) {
            if (Clock::now() >= until) return false;
            std::this_thread::sleep_for(every);
        }
        return true;
    }
    static std::size_t files_in(const fs::path& dir) {
        std::size_t n = 0;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
            if (it->is_regular_file(ec)) ++n;
        return n;
    }
    // Runs `load` while both programs' peaks are taken; then waits for each
    // to fall back and checks both against the bound.
    void measured(const std::string& what, const std::function<void()>& load) {
        Figures on_a{what + ", A (owner)", idle_a};
        Figures on_b{what + ", B (copy)", idle_b};
        on_a.from = rss_kib(a.running->pid());
        on_b.from = rss_kib(b.running->pid());
        {
            RssPeak peak_a(a.running->pid()), peak_b(b.running->pid());
            sampling_b = &peak_b;
            load();
            sampling_b = nullptr;
            on_a.peak = peak_a.stop();
            on_b.peak = peak_b.stop();
        }
        if (::testing::Test::HasFatalFailure()) return;
        on_a.after = falls_back(a.running->pid(), on_a.idle);
        on_b.after = falls_back(b.running->pid(), on_b.idle);
        expect_bounded(on_a);
        expect_bounded(on_b);
    }
    // Made aside and moved into B's copy whole, so that B sends it once;
    // its hash.
    std::string large_at_b(const std::string& name, std::size_t seed) {
        const fs::path aside = temp() / name;
        std::string all;
        for (std::size_t i = 0; i < k_large / k_piece; ++i) all += pattern(k_piece, seed + i);
        write(aside, all);
        fs::create_directories(copy / "big");
        fs::rename(aside, copy / "big" / name);
        return hash_of(all);
    }
    bool landed(const std::string& name) const {
        std::error_code ec;
        return fs::file_size(owned / "big" / name, ec) == k_large && !ec;
    }
    static constexpr std::size_t k_large = 256 * k_mib;
    static constexpr std::size_t k_piece = 16 * k_mib;
    RssPeak* sampling_b = nullptr;  // B's peak while a load runs, told of B started again
    fs::path owned;  // A's folder of the space
    std::uint64_t idle_a = 0, idle_b = 0;  // each program's figure before any load
};

TEST_F(MemoryTwoPrograms, ALargeFileAndManySmallOnesStayBoundedAndFallBack) {
    measured("a file of 256 MiB", [&] {
        (void)large_at_b("one.bin", 0);
        ASSERT_TRUE(wait_for([&] { return landed("one.bin"); }, std::chrono::minutes(5))) << logs();
    });
    constexpr std::size_t k_small = 1000;
    measured(std::to_string(k_small) + " small files made and deleted", [&] {
        for (std::size_t i = 0; i < k_small; ++i)
            write(copy / "small" / ("d" + std::to_string(i % 10)) / (std::to_string(i) + ".txt"), pattern(4096, i));
        ASSERT_TRUE(wait_for([&] { return files_in(owned / "small") == k_small; }, std::chrono::minutes(5))) << logs();
        fs::remove_all(copy / "small");
        ASSERT_TRUE(wait_for([&] { return files_in(owned / "small") == 0; }, std::chrono::minutes(5))) << logs();
    });
    // The copy stops while it sends, and sends the rest once it is back.
    measured("a file of 256 MiB sent again after a stop", [&] {
        const std::string hash = large_at_b("two.bin", 100);
        // The owner's door stages what the copy sends in that writer's folder.
        auto staged = store::sync::writer_staging(owned, "member:" + b.person, hash);
        ASSERT_TRUE(staged) << staged.error().message;
        const auto partway = [&] {
            std::error_code ec;
            const auto n = fs::file_size(*staged, ec);
            return !ec && n >= store::sync::k_part_max && n + 2 * store::sync::k_part_max <= k_large;
        };
        // Looked at often: on a fast machine the whole file moves in a second.
        ASSERT_TRUE(wait_for(partway, std::chrono::minutes(5), std::chrono::milliseconds(1))) << logs();
        stop(b);
        ASSERT_NO_FATAL_FAILURE(run(b));
        sampling_b->follow(b.running->pid());
        ASSERT_TRUE(wait_for([&] { return landed("two.bin"); }, std::chrono::minutes(5))) << logs();
    });
    stop(b);
    stop(a);
}

}  // namespace
}  // namespace tarnwick::testing::memory_program_test
