// A real program killed with SIGKILL at random moments of its daily
// snapshot, many times over, with files added, changed and removed while it
// is down: every snapshot it listed still puts back, byte for byte, the
// files as they were when it was taken; the next sweep leaves `tmp/` empty;
// and every blob is whole gzip whose plain bytes hash to its name.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backup/backups.hpp"
#include "program_fixture.hpp"
#include "running.hpp"
#include "temp_folder.hpp"

namespace tarnwick::testing::backups_kill_program_test {
namespace {

namespace fs = std::filesystem;

constexpr const char* k_key = "3535353535353535353535353535353535353535353535353535353535353535";
constexpr int k_rounds = 10;
constexpr std::size_t k_big_bytes = 50u << 20;

template <class Done>
bool until(Done done, std::chrono::seconds patience = k_patience) {
    const auto end = std::chrono::steady_clock::now() + patience;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Writes a file whole under a new inode, so that the copies the test keeps
// by hard link never change with the profile.
void put(const fs::path& file, std::string_view bytes) {
    fs::create_directories(file.parent_path());
    const fs::path fresh = file.string() + ".new";
    {
        std::ofstream out(fresh, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    fs::rename(fresh, file);
}

std::string random_bytes(std::size_t size, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::string out(size, '\0');
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        const std::uint64_t word = rng();
        std::memcpy(out.data() + i, &word, 8);
    }
    return out;
}

// A tree as one stream: every entry below `root` in path order, a file's
// bytes after its path and size, a link's target after its path; two trees
// are equal when `cmp` finds their streams equal.
void write_stream(const fs::path& root, const fs::path& out_path) {
    std::vector<fs::path> entries;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
        if (it->is_symlink() || it->is_regular_file()) entries.push_back(it->path().lexically_relative(root));
    std::sort(entries.begin(), entries.end());
    std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
    for (const auto& rel : entries) {
        const fs::path at = root / rel;
        if (fs::is_symlink(at)) {
            out << "L " << rel.string() << " -> " << fs::read_symlink(at).string() << '\n';
            continue;
        }
        out << "F " << rel.string() << ' ' << fs::file_size(at) << '\n' << slurp(at);
    }
}

int shell(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Restores flush every file they put back; scratch room in memory, where
// one is, keeps that from costing a disk's flush per file.
class Scratch {
public:
    explicit Scratch(const fs::path& fallback) {
        std::error_code ec;
        path_ = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") / ("tarnwick-kill-" + std::to_string(::getpid()))
                                                : fallback / "scratch";
        fs::remove_all(path_, ec);
        fs::create_directories(path_);
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

class KilledBackups : public ProgramTest {
protected:
    KilledBackups() : ProgramTest(k_key) {}

    std::unique_ptr<Running> start_fast() {
        auto environment = env();
        environment["TARNWICK1_TEST_MODE"] = "1";
        environment["TARNWICK1_TEST_BACKUP_SECS"] = "1";
        return std::make_unique<Running>(std::vector<std::string>{}, environment);
    }
    backup::Backups store() const { return backup::Backups(folder() / "backups"); }
    fs::path files() const { return folder() / "kept"; }

    // A few thousand files in nested folders (three hundred contents among
    // them, so that blobs are shared), empty ones, a link to a folder and
    // one large file.
    void lay_out() const {
        for (int a = 0; a < 10; ++a)
            for (int b = 0; b < 10; ++b)
                for (int c = 0; c < 20; ++c) {
                    const int n = (a * 10 + b) * 20 + c;
                    put(files() / ("d" + std::to_string(a)) / ("e" + std::to_string(b)) / ("f" + std::to_string(c)),
                        "content " + std::to_string(n % 300) + std::string(static_cast<std::size_t>(n % 37), '.'));
                }
        for (int i = 0; i < 5; ++i) put(files() / "empty" / ("e" + std::to_string(i)), "");
        fs::create_directory_symlink("d1/e1", files() / "to_e1");
        put(files() / "big.bin", random_bytes(k_big_bytes, 1));
    }
    // Between two runs: some files changed, some added, some removed, and
    // now and then the large file rewritten.
    void change(int round, std::mt19937& rng) const {
        auto pick = [&rng](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
        auto some = [&] {
            return files() / ("d" + std::to_string(pick(10))) / ("e" + std::to_string(pick(10))) /
                   ("f" + std::to_string(pick(20)));
        };
        for (int i = 0; i < 20; ++i) put(some(), "round " + std::to_string(round) + " change " + std::to_string(i));
        for (int i = 0; i < 10; ++i)
            put(files() / "new" / ("r" + std::to_string(round)) / ("n" + std::to_string(i)),
                "added in round " + std::to_string(round));
        for (int i = 0; i < 10; ++i) fs::remove(some());
        if (round % 4 == 3) put(files() / "big.bin", random_bytes(k_big_bytes, 100 + static_cast<std::uint64_t>(round)));
    }
    // Moves every header a day back, so that the next run's first check
    // finds the daily snapshot due.
    void a_day_passes() const {
        for (auto s : store().list()) {
            s.at -= backup::k_day_s;
            const fs::path header = store().header_path(s.id);
            put(header, s.to_text());
        }
    }
    bool tmp_holds_a_blob() const {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(store().root() / "tmp", ec))
            if (entry.path().filename().string().starts_with("blob-")) return true;
        return false;
    }
    bool list_without_header() const {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(store().root() / "snapshots", ec)) {
            const fs::path p = entry.path();
            if (p.extension() == ".list" && !fs::exists(fs::path(p).replace_extension(".json"))) return true;
        }
        return false;
    }
    std::set<std::string> ids() const {
        std::set<std::string> out;
        for (const auto& s : store().list()) out.insert(s.id);
        return out;
    }
};

TEST_F(KilledBackups, EverySnapshotListedPutsBackWhatItTook) {
    const unsigned seed = std::random_device{}();
    RecordProperty("seed", static_cast<int>(seed));
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    lay_out();
    const fs::path kept = temp() / "generations";
    fs::create_directories(kept);

    // Each moment comes up in turn, in an order of the seed's, so that some
    // runs end before their snapshot stands and some after.
    std::vector<std::string> moments;
    for (int i = 0; i < k_rounds; ++i)
        moments.push_back(i % 10 < 3   ? "a blob in tmp"
                          : i % 10 < 6 ? "a list without its header"
                          : i % 10 < 8 ? "a new header"
                                       : "the sweep's figures");
    std::shuffle(moments.begin(), moments.end(), rng);
    std::map<std::string, int> generation_of;  // snapshot id -> the copy kept when it was taken
    std::map<std::string, int> kills;          // moment -> times
    for (int round = 0; round <= k_rounds; ++round) {
        if (round > 0) change(round, rng);
        fs::copy(files(), kept / std::to_string(round),
                 fs::copy_options::recursive | fs::copy_options::create_hard_links | fs::copy_options::copy_symlinks);
        a_day_passes();
        const auto before = ids();
        const bool last = round == k_rounds;
        std::error_code ignored;
        fs::remove(store().root() / "stats.json", ignored);

        auto daemon = start_fast();
        if (last) {
            // The last run is left to finish its snapshot and the sweep after it.
            ASSERT_TRUE(until([&] { return fs::exists(store().root() / "stats.json"); })) << daemon->err();
            stop(*daemon);
        } else {
            // The moment of the snapshot to kill it at, and a little more.
            const std::string moment = moments[static_cast<std::size_t>(round)];
            // The two early moments may pass between two looks: once the
            // snapshot's header stands, the kill comes later than asked.
            bool came = false;
            ASSERT_TRUE(until([&] {
                if (moment == "a blob in tmp") came = tmp_holds_a_blob();
                else if (moment == "a list without its header") came = list_without_header();
                else if (moment == "a new header") came = ids().size() > before.size();
                else came = fs::exists(store().root() / "stats.json");
                const bool early = moment == "a blob in tmp" || moment == "a list without its header";
                return came || (early && ids().size() > before.size());
            })) << moment << "\n" << daemon->err();
            std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 20)(rng)));
            daemon->signal(SIGKILL);
            EXPECT_EQ(daemon->wait_exit(), -1);
            ++kills[moment + (came ? "" : " (missed)")];
        }
        for (const auto& id : ids())
            if (!before.contains(id)) generation_of[id] = round;
    }
    for (const auto& [moment, times] : kills) std::cout << "killed at " << moment << ": " << times << "\n";

    // The sweep after the last snapshot ran with no take in flight.
    const fs::path tmp = store().root() / "tmp";
    EXPECT_TRUE(!fs::exists(tmp) || fs::is_empty(tmp));

    // Every blob is one whole gzip stream whose plain bytes hash to its name.
    const std::string blobs = (store().root() / "blobs").string();
    EXPECT_EQ(shell("cd '" + blobs + "' && gzip -t */*"), 0);
    EXPECT_EQ(shell("cd '" + blobs + "' && for f in */*; do h=$(zcat \"$f\" | b3sum --no-names) && "
                    "[ \"$h\" = \"${f#*/}\" ] || { echo \"bad blob $f\"; exit 1; }; done"),
              0);

    // Every listed snapshot of the test's runs puts its files back.
    const Scratch room(temp());
    const auto listed = store().list();
    ASSERT_GE(listed.size(), 5u);  // the header and sweep moments', and the last run's
    for (const auto& snapshot : listed) {
        SCOPED_TRACE(snapshot.id);
        ASSERT_TRUE(generation_of.contains(snapshot.id));
        auto items = store().items(snapshot.id);
        ASSERT_TRUE(items) << items.error().message;
        const fs::path scratch = room.path() / "tree";
        fs::remove_all(scratch);
        for (const auto& item : *items) {
            const auto rel = backup::safe_rel(item.p);
            ASSERT_TRUE(rel) << item.p;
            const auto put_back = item.l ? backup::relink(scratch / *rel, *item.l) : store().restore(*item.h, scratch / *rel);
            ASSERT_TRUE(put_back) << item.p << ": " << put_back.error().message;
        }
        const fs::path ours = room.path() / "restored.stream";
        const fs::path theirs = room.path() / "kept.stream";
        write_stream(scratch / "kept", ours);
        write_stream(kept / std::to_string(generation_of[snapshot.id]), theirs);
        EXPECT_EQ(shell("cmp -s '" + ours.string() + "' '" + theirs.string() + "'"), 0);
    }
}

}  // namespace
}  // namespace tarnwick::testing::backups_kill_program_test
