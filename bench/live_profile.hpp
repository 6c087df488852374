#pragma once
// An in-process daemon for the benches that measure the daemon's own
// steps: a fresh profile in a temporary folder of the bench's own (removed
// again at the end), and, for those that write to one, an own space served
// live as raising it would, with an empty member list. Main thread only;
// building one blocks on the disk; a failure ends the bench.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "bench_util.hpp"
#include "daemon/daemon.hpp"
#include "daemon/devices/identity.hpp"
#include "daemon/door_here.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "door/live_space.hpp"
#include "model/space.hpp"
#include "store/shelf.hpp"
#include "store/store.hpp"
#include "util/env.hpp"
#include "vault/vault.hpp"

namespace tarnwick::bench {

// A profile at <temp>/tarnwick-bench-<tag>-<pid><suffix>, its vault opened
// with a key of 64 `key_digit`s; on `env`'s clocks when given.
struct BenchProfile {
    std::filesystem::path root;
    std::shared_ptr<daemon::Daemon> d;

    explicit BenchProfile(std::string_view tag, std::string_view suffix = {}, char key_digit = '1',
                          Env& env = Env::system(), daemon::Reaches reaches = {})
        : root(std::filesystem::temp_directory_path() /
               ("tarnwick-bench-" + std::string(tag) + "-" + std::to_string(::getpid()) + std::string(suffix))) {
        ::setenv("TARNWICK1_VAULT_KEY", std::string(64, key_digit).c_str(), 1);
        auto made = daemon::Daemon::make(root / "accounts" / "bench", daemon::ListenAddress{}, std::move(reaches), env);
        if (!made) die(made.error().message);
        d = *made;
    }
    ~BenchProfile() {
        d.reset();
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    BenchProfile(const BenchProfile&) = delete;
    BenchProfile& operator=(const BenchProfile&) = delete;
};

// A profile with one own space, "bench" (index 1), served live.
struct LiveProfile : BenchProfile {
    std::shared_ptr<door::LiveSpace> live;
    std::string address;

    explicit LiveProfile(std::string_view tag, std::string_view suffix = {}) : BenchProfile(tag, suffix) {
        const std::filesystem::path folder = d->dir() / "spaces" / "bench";
        const auto key = d->vault().seed()->frame_key(1);
        if (!d->vault().put("space_key/1", key.secret().view())) die("the space key");
        if (!space::Space::make(1, "bench").save(folder)) die("the space record");
        address = key.address();
        const auto paths = door::shelf_paths(folder, door::Shelf{door::Shelf::Rows{}});
        if (!paths) die(paths.error().message);
        auto rows = store::Store::open_with(paths->log, paths->meta, daemon::device_did(*d), store::Compaction::never);
        if (!rows) die(rows.error().to_error().message);
        auto access = std::make_unique<door::Access>(space::Tier::members, roles::MemberList{}, std::nullopt);
        live = std::make_shared<door::LiveSpace>(address, daemon::device_did(*d), d->user_did(), folder,
                                                 space::Space::make(1, "bench"),
                                                 std::make_shared<door::RowStore>(std::move(*rows)), std::move(access),
                                                 daemon::daemon_link(*d), std::nullopt);
        daemon::serve_live(*d, live);
    }
    // The live space goes before the daemon (and any watcher with it).
    ~LiveProfile() { live.reset(); }
};

// A profile whose one space is the home, served live, with its keys made.
struct LiveHome : BenchProfile {
    std::shared_ptr<door::LiveSpace> live;
    std::string address;

    // `reaches`: the relays (and reflectors) it asks, none by default.
    explicit LiveHome(std::string_view tag, std::string_view suffix = {}, Env& env = Env::system(),
                      daemon::Reaches reaches = {})
        : BenchProfile(tag, suffix, '1', env, std::move(reaches)) {
        const std::filesystem::path folder = d->dir() / "spaces" / "home";
        const auto key = d->vault().seed()->frame_key(1);
        if (!d->vault().put("space_key/1", key.secret().view())) die("the space key");
        space::Space record = space::Space::make(1, "Home");
        record.home = true;
        record.tier = space::Tier::own;
        if (!record.save(folder)) die("the home's record");
        address = key.address();
        const auto paths = door::shelf_paths(folder, door::Shelf{door::Shelf::Rows{}});
        if (!paths) die(paths.error().message);
        auto rows = store::Store::open_with(paths->log, paths->meta, daemon::device_did(*d), store::Compaction::never);
        if (!rows) die(rows.error().to_error().message);
        auto access = std::make_unique<door::Access>(space::Tier::own, roles::MemberList{}, std::nullopt);
        live = std::make_shared<door::LiveSpace>(address, daemon::device_did(*d), d->user_did(), folder, record,
                                                 std::make_shared<door::RowStore>(std::move(*rows)), std::move(access),
                                                 daemon::daemon_link(*d), std::nullopt);
        daemon::serve_live(*d, live);
        if (auto made = daemon::home_key_to_write(*d); !made) die(made.error().message);
    }
    ~LiveHome() { live.reset(); }
};

}  // namespace tarnwick::bench
