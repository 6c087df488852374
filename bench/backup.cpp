// A profile snapshot against what a person would do instead: a first
// snapshot of 1,000 files (200 MiB) against `tar -cf - <profile> | gzip -1`,
// and an unchanged second snapshot, which reads metadata only, against a
// bare stat walk of the same tree. Then the owner's backups page over 500
// snapshots, `GET /owner/api/backups` through the site, against what it is
// made of: one list of the headers and one read of the sweep's figures.
// Last, a whole space of 1,000 changed files (200 MiB) put back from its
// snapshot (`restore_backup`: the safety snapshot, every file written and
// logged, the rows compared) against what it consists of: one
// `Backups::restore` and one `log_file_op` per file.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "backup/backups.hpp"
#include "bench_util.hpp"
#include "daemon/backups/backups.hpp"
#include "daemon/daemon.hpp"
#include "daemon/rows/file_rows.hpp"
#include "model/space.hpp"
#include "store/walk.hpp"
#include "util/random.hpp"
#include "vault/paths.hpp"
#include "vault/vault.hpp"
#include "web/site.hpp"

namespace tarnwick_bench_backup {

using namespace tarnwick;
namespace fs = std::filesystem;

// Text of words, which gzip shrinks about as it shrinks a person's files.
std::string words(std::mt19937_64& rng, std::size_t size) {
    static const char* k_words[] = {"the ",   "space ", "frame ", "row ",   "device ", "person ", "mail ",  "snapshot ",
                                    "folder ", "note ",  "1234 ",  "ok\n",   "{\"k\":", "\"v\"}, ", "table ", "sync "};
    std::string out;
    out.reserve(size + 16);
    while (out.size() < size) out += k_words[rng() % 16];
    out.resize(size);
    return out;
}

// Every entry below `dir` looked at once, as `find -ls` would.
std::size_t stat_walk(const std::string& dir) {
    std::size_t seen = 0;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return 0;
    while (const dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        struct stat st {};
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        ++seen;
        if (S_ISDIR(st.st_mode)) seen += stat_walk(dir + "/" + e->d_name);
    }
    ::closedir(d);
    return seen;
}

// A profile under `root`, its vault opened with a random key.
std::shared_ptr<daemon::Daemon> fresh_daemon(const fs::path& root) {
    const fs::path profile = root / "accounts" / "bench";
    if (!vault::make_profile_folder(profile)) bench::die("making the profile folder");
    std::array<std::uint8_t, 32> bytes{};
    random_fill(bytes);
    const vault::VaultKey key{std::span<const std::uint8_t, 32>(bytes)};
    auto opened = vault::Vault::open_with_key(profile, key);
    if (!opened) bench::die("opening the vault: " + opened.error().message);
    auto d = daemon::Daemon::make_with_vault(profile, daemon::ListenAddress{"127.0.0.1", 0}, {}, std::move(*opened));
    if (!d) bench::die("making the daemon: " + d.error().message);
    return *d;
}

// The backups page through the site against one list and one stats read,
// in ms; the page's size in bytes goes to `page_bytes`.
bench::Pair page_against_parts(const fs::path& box, int snapshots, int runs, bool warm, std::size_t& page_bytes) {
    const auto d = fresh_daemon(box / "root");
    const backup::Backups store(d->dir() / "backups");
    for (int i = 0; i < snapshots; ++i) {
        backup::Snapshot s;
        s.id = "snapshot-" + std::to_string(i);
        s.at = 1'700'000'000u + static_cast<std::uint64_t>(i) * 3'600u;
        s.kind = i % 3 == 0 ? backup::Kind::profile : backup::Kind::space;
        if (s.kind == backup::Kind::space) s.of = "yxspaceaddressyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy";
        s.label = i % 2 == 0 ? "before the move" : "";
        s.files = 120;
        s.bytes = 4'000'000;
        fs::create_directories(store.header_path(s.id).parent_path());
        std::ofstream(store.header_path(s.id), std::ios::binary) << s.to_text();
        std::ofstream(store.list_path(s.id), std::ios::binary);
    }
    backup::Stats stats;
    stats.at = 1'700'000'000;
    stats.cap = 1u << 30;
    std::ofstream(store.root() / "stats.json", std::ios::binary) << to_compact(stats.serialize());
    const auto site = web::full_router(d, [](std::chrono::milliseconds, std::function<void()>) {});
    auto page = [&] {
        web::Request r;
        r.method = "GET";
        r.target = "/owner/api/backups";
        r.peer = "127.0.0.1";
        daemon::Principal local;
        local.grant = daemon::Grant::local;
        r.principal = local;
        std::optional<web::Response> answer;
        bench::Timer t;
        site->serve(std::move(r), [&answer](web::Response a) { answer = std::move(a); });
        const double ms = t.seconds() * 1000;
        if (!answer || answer->status != 200) bench::die("the backups page did not answer");
        page_bytes = answer->body.size();
        return ms;
    };
    auto parts = [&] {
        bench::Timer t;
        const auto listed = store.list();
        const auto figures = store.stats();
        const double ms = t.seconds() * 1000;
        if (listed.size() != static_cast<std::size_t>(snapshots) || !figures.cap) bench::die("the parts read wrong");
        return ms;
    };
    return bench::interleave(runs, warm, page, parts);
}

// A space of `files` files adding up to `total` bytes in a fresh daemon, its
// snapshot, and the whole space put back over changed files by both ways.
bench::Pair restore_against_parts(const fs::path& box, int files, std::size_t total, int runs, bool warm) {
    const auto d = fresh_daemon(box / "restores");
    const std::uint64_t index = 7;
    const fs::path folder = d->dir() / "spaces" / "kept";
    auto record = space::Space::make(index, "kept", Env::system());
    if (!record.save(folder, Env::system())) bench::die("saving the space");
    const auto key = d->vault().seed()->frame_key(index);
    if (!d->vault().put("space_key/" + std::to_string(index), key.secret().view())) bench::die("the space's key");
    const std::string address = key.address();

    std::mt19937_64 rng(11);
    std::vector<double> weights(static_cast<std::size_t>(files));
    double sum = 0;
    for (auto& w : weights) sum += (w = std::exponential_distribution<double>(1.0)(rng));
    std::vector<std::string> paths;
    for (int i = 0; i < files; ++i) {
        paths.push_back("d" + std::to_string(i % 25) + "/f" + std::to_string(i) + ".txt");
        const auto size = static_cast<std::size_t>(weights[static_cast<std::size_t>(i)] / sum * static_cast<double>(total));
        fs::create_directories((folder / paths.back()).parent_path());
        std::ofstream(folder / paths.back(), std::ios::binary) << words(rng, size) << '\n';
    }
    auto taken = daemon::snapshot_space(*d, address, "kept").wait();
    if (!taken) bench::die("the snapshot: " + taken.error().message);
    auto items = daemon::backups_of(*d).items(taken->id);
    if (!items) bench::die("the snapshot's list");
    // Every file changed in its last byte, as a day of edits might leave it.
    const auto change = [&] {
        for (const auto& path : paths) {
            std::fstream file(folder / path, std::ios::binary | std::ios::in | std::ios::out);
            file.seekp(-1, std::ios::end);
            file.put('!');
        }
    };
    const std::string writer = daemon::restore_writer(*d);
    auto ours = [&] {
        change();
        bench::Timer t;
        auto done = daemon::restore_backup(*d, taken->id, std::nullopt);
        const double s = t.seconds();
        if (!done || done->restored != static_cast<std::uint64_t>(files)) bench::die("the restore did not put all back");
        return s;
    };
    auto parts = [&] {
        change();
        const backup::Backups store = daemon::backups_of(*d);
        bench::Timer t;
        for (const auto& item : *items) {
            if (!item.h || item.p.starts_with("_meta/")) continue;
            if (!store.restore(*item.h, folder / item.p)) bench::die("a file did not come back");
            if (!daemon::log_file_op(*d, address, folder, item.p, store::sync::FileHash{*item.h, item.n}, writer))
                bench::die("a file was not logged");
        }
        return t.seconds();
    };
    return bench::interleave(runs, warm, ours, parts);
}

void report_restores(int files, std::size_t total, const bench::Pair& restores) {
    std::printf("restores: a space of %d changed files, %.1f MiB, put back whole\n", files,
                static_cast<double>(total) / (1 << 20));
    bench::report("whole space put back", "s", restores, "restore + log_file_op");
}

int run(int argc, char** argv) {
    const bool tiny = bench::tiny(argc, argv);
    const int files = tiny ? 20 : 1000;
    const std::size_t total = tiny ? (1u << 20) : (200u << 20);
    const fs::path box = fs::temp_directory_path() / ("tarnwick-bench-backup-" + std::to_string(::getpid()));
    const fs::path profile = box / "profile";
    const fs::path root = box / "backups";
    const fs::path out = box / "out.tar.gz";
    fs::remove_all(box);

    // Sizes from a few bytes to a few MiB, adding up to `total`.
    std::mt19937_64 rng(7);
    std::vector<double> weights(static_cast<std::size_t>(files));
    double sum = 0;
    for (auto& w : weights) sum += (w = std::exponential_distribution<double>(1.0)(rng));
    for (int i = 0; i < files; ++i) {
        const fs::path file = profile / ("d" + std::to_string(i % 25)) / ("s" + std::to_string(i % 3)) /
                              ("f" + std::to_string(i) + ".txt");
        fs::create_directories(file.parent_path());
        const auto size = static_cast<std::size_t>(weights[static_cast<std::size_t>(i)] / sum * static_cast<double>(total));
        std::ofstream(file, std::ios::binary) << words(rng, size);
    }

    const int runs = bench::runs(argc, argv);
    const bool warm = !tiny;
    std::uint64_t stored = 0;
    const backup::Backups backups(root);
    auto first = [&] {
        fs::remove_all(root);
        backup::Index index;
        bench::Timer t;
        auto taken = backups.take(backup::Kind::profile, "", "", false, profile, nullptr, index);
        const double s = t.seconds();
        if (!taken) bench::die(taken.error().message);
        stored = taken->bytes;
        return s;
    };
    const std::string tar = "tar -cf - -C '" + box.string() + "' profile | gzip -1 > '" + out.string() + "'";
    auto tar_gzip = [&] {
        bench::Timer t;
        if (std::system(tar.c_str()) != 0) bench::die("tar | gzip failed");
        return t.seconds();
    };
    // `--unchanged` measures the second snapshot alone, for profiling it.
    bool only_unchanged = false;
    for (int i = 1; i < argc; ++i) only_unchanged = only_unchanged || std::strcmp(argv[i], "--unchanged") == 0;
    // `--restores` measures the restores alone.
    bool only_restores = false;
    for (int i = 1; i < argc; ++i) only_restores = only_restores || std::strcmp(argv[i], "--restores") == 0;
    if (only_restores) {
        const auto restores = restore_against_parts(box, files, total, runs, warm);
        report_restores(files, total, restores);
        fs::remove_all(box);
        return 0;
    }
    const auto whole = only_unchanged ? bench::Pair{} : bench::interleave(runs, warm, first, tar_gzip);

    backup::Index index;
    if (!backups.take(backup::Kind::profile, "", "", false, profile, nullptr, index)) bench::die("a take failed");
    std::size_t walked = 0;
    auto second = [&] {
        bench::Timer t;
        auto taken = backups.take(backup::Kind::profile, "", "", false, profile, nullptr, index);
        const double s = t.seconds();
        if (!taken) bench::die(taken.error().message);
        return s * 1000;
    };
    auto walk = [&] {
        bench::Timer t;
        walked = stat_walk(profile.string());
        return t.seconds() * 1000;
    };
    const auto unchanged = bench::interleave(runs, warm, second, walk);

    std::printf("%d files, %.1f MiB, %d interleaved runs a side; tar.gz %.1f MiB; %zu entries walked\n", files,
                static_cast<double>(stored) / (1 << 20), runs, only_unchanged ? 0.0 : static_cast<double>(fs::file_size(out)) / (1 << 20),
                walked);
    if (!only_unchanged) bench::report("first profile snapshot", "s", whole, "tar | gzip -1");
    bench::report("unchanged second snapshot", "ms", unchanged, "stat walk");
    const int snapshots = tiny ? 20 : 500;
    std::size_t page_bytes = 0;
    const auto page = page_against_parts(box, snapshots, runs, warm, page_bytes);
    std::printf("backups page: %d snapshots, %zu bytes\n", snapshots, page_bytes);
    bench::report("GET /owner/api/backups", "ms", page, "list + stats");
    report_restores(files, total, restore_against_parts(box, files, total, runs, warm));
    fs::remove_all(box);
    return stored > 0 ? 0 : 1;
}

}  // namespace tarnwick_bench_backup

TARNWICK_BENCH_MAIN(backup)
