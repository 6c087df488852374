// The whole-profile restore, step after step: nothing is touched until
// the snapshot is known whole and the present profile is kept beside it.

#include "daemon/backups/restore_profile.hpp"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <iterator>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "daemon/backups/backups.hpp"
#include "daemon/closing.hpp"
#include "daemon/daemon.hpp"
#include "daemon/door_here.hpp"
#include "daemon/feed.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/reload.hpp"
#include "daemon/sessions/sessions.hpp"
#include "daemon/frames/frames.hpp"
#include "daemon/space_edits.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/start.hpp"
#include "model/space_folders.hpp"
#include "store/walk.hpp"
#include "substrate/publisher.hpp"
#include "util/async_mutex.hpp"
#include "util/log.hpp"

namespace tarnwick::daemon {
namespace {

namespace fs = std::filesystem;

// The closing records of the copies get this long to reach a relay.
constexpr std::chrono::seconds k_copies_pushed{60};

// What the restore says on success, in this order.
constexpr std::string_view k_told[] = {"spaces", "frames", "joined", "display", "devices", "tools", "backups"};

// Takes the async mutex from a thread that may block.
AsyncMutex::Guard hold(AsyncMutex& mutex) {
    struct Handed {
        std::mutex m;
        std::condition_variable cv;
        std::optional<AsyncMutex::Guard> guard;
    };
    auto handed = std::make_shared<Handed>();
    mutex.lock([handed](AsyncMutex::Guard guard) {
        std::lock_guard lock(handed->m);
        handed->guard.emplace(std::move(guard));
        handed->cv.notify_all();
    });
    std::unique_lock lock(handed->m);
    handed->cv.wait(lock, [&handed] { return handed->guard.has_value(); });
    return std::move(*handed->guard);
}

// A hash as the store names blobs by it. Lists may have been edited by
// hand: any other text could name a file outside the blobs, which would
// pass the look here and fail only once the spaces were closed.
bool blob_name(std::string_view h) {
    return h.size() == 64 && std::all_of(h.begin(), h.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// Whether profile snapshots leave the path out. The walk never enters a
// folder left out, so a list holds nothing below one unless edited; such
// an entry ("backups/...") must not be written either.
bool left_out(std::string_view path) {
    for (std::size_t at = path.find('/'); at != std::string_view::npos; at = path.find('/', at + 1))
        if (backup::profile_skip(path.substr(0, at))) return true;
    return backup::profile_skip(path);
}

// The header, its kind, the list, and every blob there: nothing else
// is looked at or touched before these hold.
Result<std::vector<backup::Item>> checked_items(Daemon& d, const backup::Backups& store, std::string_view id) {
    const backup::Snapshot snapshot = TRY(store.get(id));
    if (snapshot.kind != backup::Kind::profile) return fail(ErrorKind::invalid, std::string(k_not_a_profile));
    auto items = TRY(store.items(id));
    for (const auto& item : items) {
        if (!item.h) continue;
        auto blob = blob_name(*item.h) ? d.env().info(store.blob_path(*item.h), Follow::no_links)
                                       : Result<FileInfo>(FileInfo{});
        if (!blob || blob->kind != FileKind::file)
            return fail(ErrorKind::invalid, std::string(k_missing_bytes_of) + item.p);
    }
    return items;
}

// Every space folder of the profile now, own spaces and copies.
std::set<fs::path> space_folders(Daemon& d) {
    std::set<fs::path> folders;
    for (const auto& [folder, record] : space::all(d.dir(), d.env())) folders.insert(folder.lexically_normal());
    for (const auto& [folder, record] : space::replicas(d.dir(), d.env())) folders.insert(folder.lexically_normal());
    return folders;
}

// Each copy kept for someone else leaves the live map as at
// shutdown, its closing records pushed and waited for within the minute.
void take_down_copies(Daemon& d) {
    std::vector<hail::SignedPacket> signs;
    for (const auto& [folder, record] : space::replicas(d.dir(), d.env())) {
        const std::string& address = record.replica->address;
        stop_frames(d, address, record);
        if (auto door = take_live_door(d, address)) {
            door->task->abort();
            if (auto closed = d.publisher().store(*door->spec, hail::Door::closed)) signs.push_back(std::move(*closed));
        }
        if (auto closing = closing_signs(d, address, nullptr))
            signs.insert(signs.end(), closing->begin(), closing->end());
        (void)unserve_live(d, address);
    }
    if (signs.empty()) return;
    auto pushed = std::make_shared<std::promise<void>>();
    auto done = pushed->get_future();
    push_signs(d, std::move(signs), k_copies_pushed, [pushed](std::size_t) { pushed->set_value(); });
    done.wait();
}

// A link where the snapshot held a folder goes before anything is written
// below it: written through, a file would land wherever the link points,
// outside the profile. The snapshot does not hold the link, so the
// deletion that follows would remove it anyway.
Result<void> no_link_above(Daemon& d, const fs::path& rel) {
    fs::path at = d.dir();
    for (auto part = rel.begin(); part != rel.end() && std::next(part) != rel.end(); ++part) {
        at /= *part;
        auto there = d.env().info(at, Follow::no_links);
        if (!there || !there->exists()) return {};
        if (there->kind == FileKind::link) {
            TRY(d.env().remove(at));
            return {};
        }
    }
    return {};
}

// Every item back in its place; the paths kept. A file that
// already holds the item's bytes is left alone and not counted.
Result<void> put_back(Daemon& d, const backup::Backups& store, const std::vector<backup::Item>& items,
                      std::set<std::string>& keep, backup::Restored& counts) {
    for (const auto& item : items) {
        const auto rel = backup::safe_rel(item.p);
        if (!rel || left_out(item.p)) continue;
        keep.insert(item.p);
        const fs::path target = d.dir() / *rel;
        TRY(no_link_above(d, *rel));
        if (item.h) {
            // A link in a file's place goes, even to a file of those bytes.
            auto there = d.env().info(target, Follow::no_links);
            const bool link = there && there->kind == FileKind::link;
            if (!link) {
                auto now = store::sync::hash_file(target, d.env());
                if (now && now->hex == *item.h) continue;
            }
            if (link) TRY(d.env().remove(target));
            TRY(store.restore(*item.h, target));
            ++counts.restored;
        } else if (item.l) {
            if (auto linked = backup::relink(target, *item.l, d.env()); !linked)
                diag("backup", item.p + ": " + linked.error().message);
        }
    }
    return {};
}

// What the snapshot does not hold goes; folders stay.
Result<void> delete_the_rest(Daemon& d, const std::set<std::string>& keep, backup::Restored& counts) {
    for (const auto& walked : backup::walk(d.dir(), backup::profile_skip, d.env())) {
        if (keep.contains(walked.path)) continue;
        const auto rel = backup::safe_rel(walked.path);
        if (!rel) continue;
        TRY(d.env().remove(d.dir() / *rel));
        ++counts.removed;
    }
    return {};
}

// Spaces whose folders were not there before came back.
Result<void> mark_back(Daemon& d, const std::set<fs::path>& before) {
    const std::uint64_t now_ms = d.env().now_ms();
    const std::uint64_t now = now_ms / 1000;
    auto mark = [&](const std::vector<space::Found>& found) -> Result<void> {
        for (auto [folder, record] : found) {
            if (before.contains(folder.lexically_normal())) continue;
            record.back = now;
            TRY(record.save(folder, d.env()));
        }
        return {};
    };
    TRY(mark(space::all(d.dir(), d.env())));
    TRY(mark(space::replicas(d.dir(), d.env())));
    return {};
}

// The own rows' memory of what was written and applied belongs
// to the profile as it was.
void forget_own_rows(Daemon& d) {
    d.own_rows().me_applied.with([](RowTexts& texts) { texts.clear(); });
    d.own_rows().space_computed.with([](SpaceTexts& texts) { texts.clear(); });
}

}  // namespace

std::string before_putting_back(std::string_view id) { return "before putting back " + std::string(id); }

Result<backup::Restored> restore_profile(Daemon& d, std::string_view id) {
    const backup::Backups store = backups_of(d);
    const auto items = TRY(checked_items(d, store, id));

    const AsyncMutex::Guard held = hold(d.backups().lock);
    // Without this, a damaged blob or a full disk halfway through would
    // leave the profile half old, half new, with what was there gone.
    TakeArgs safety{backup::Kind::profile, "", before_putting_back(id), true, d.dir(), backup::profile_skip};
    TRY(take_backup(d, std::move(safety)).wait());

    const std::set<fs::path> before = space_folders(d);
    for (const auto& own : spaces(d)) (void)close(d, own.address);
    take_down_copies(d);
    end_previews(d);

    backup::Restored counts;
    std::set<std::string> keep;
    TRY(put_back(d, store, items, keep, counts));
    TRY(delete_the_rest(d, keep, counts));
    TRY(mark_back(d, before));
    forget_own_rows(d);
    reload_from_disk(d);
    (void)start_all(d, std::cout);
    for (const auto topic : k_told) tell_changed(d, topic, std::nullopt);
    return counts;
}

}  // namespace tarnwick::daemon
