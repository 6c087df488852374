// The keeper rows other devices of the person wrote, taken into this
// device's profile record, its style files and the removal notice.

#include <cstdio>

#include "daemon/daemon.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/door_here.hpp"
#include "daemon/feed.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/spaces/spaces.hpp"
#include "door/live_space.hpp"
#include "model/keeper_rows.hpp"
#include "model/own_rows_in.hpp"
#include "util/files.hpp"
#include "util/log.hpp"

namespace tarnwick::daemon {
namespace {

// Folds rows from other devices into the profile record in one edit and tells listeners what
// changed. take_keeper_rows is the way in: the removal notice comes first, then the record if any
// row belongs to it, and the style files in either case. The record is edited quietly, so taking
// in a change does not announce it to the other devices again. A false result means the record was
// not saved, and the caller then forgets the keeper rows so that they come round again.
constexpr std::array<std::string_view, 10> k_keeper_rows = {
    "me/display", "me/avatar", "me/device/", "me/hardware/", "me/tools",
    "me/defaults", "me/pointers", "me/setting/", "me/settings", "me/devices"};

// Only these names are looked up, so a row under any other name never leads to a file being
// written or removed.
constexpr std::array<std::string_view, 2> k_style_rows = {"os-prefs.css", "frame-prefs.css"};

std::uint64_t seconds_now(Daemon& d) { return d.env().now_ms() / 1000; }

// Gives null for a missing row and for an erased one alike. The pointer leads into the map and
// lasts only as long as that entry does.
const std::optional<std::string>* value_at(const RowTexts& rows, std::string_view key) {
    const auto found = rows.find(key);
    if (found == rows.end() || !found->second) return nullptr;
    return &found->second;
}

// Acts once: after the record says removed, later calls return at the top.
void take_removal(Daemon& d, std::string_view home, const RowTexts& rows) {
    if (d.keeper().removed) return;
    const std::string key = "me/removed/" + device_key(d).address();
    const auto* value = value_at(rows, key);
    if (!value) return;
    const std::uint64_t now = seconds_now(d);
    const auto answer = me::acknowledged(**value, now);
    if (!answer) return;
    // The answer goes into the home before the record is marked, so a device that holds itself as
    // removed has already said so there.
    if (auto said = write_row_as(d, home, key, *answer, std::nullopt); !said) {
        diag("me", "saying it knows it was removed: " + said.error().message);
        return;
    }
    static constexpr std::string_view k_line = "this computer was removed from the person's devices; nothing on it is deleted\n";
    std::fwrite(k_line.data(), 1, k_line.size(), stderr);
    std::fflush(stderr);
    if (auto saved = edit_keeper(d, [&](keeper::Keeper& k) { k.removed = now; }); !saved)
        diag("me", "the keeper file: " + saved.error().message);
    tell_changed(d, "me", std::nullopt);
}

// The newest "me/avatar" of the home, whoever wrote it.
std::string standing_avatar(Daemon& d, std::string_view home) {
    std::string out;
    with_row_log(d, home, [&](const store::Store& log) {
        // The lookup goes by prefix and can bring longer keys too, hence the exact comparison.
        for (const store::OpRef& op : log.latest("me/avatar"))
            if (op.key == "me/avatar" && op.value) out = std::string(*op.value);
    });
    return out;
}

void refresh(Daemon& d, const me::KeeperTaken& flags) {
    // The own card is dropped on the display flag alone, before the check that ends the method
    // when nothing else changed.
    if (flags.display) d.clear_own_card();
    if (!flags.changed) return;
    // Only the person's own spaces take the device list as their owners:
    // in a copy of someone else's space the owner is that person.
    const auto owners = owner_dids(d);
    for (const auto& live : live_spaces(d)) {
        const bool own = live->space.read([](const space::Space& r) { return !r.replica.has_value(); });
        if (own) live->access->owners.set(owners);
    }
    for (const std::string_view topic : {"devices", "display", "defaults", "tools", "pointers"})
        tell_changed(d, topic, std::nullopt);
}

void take_style_files(Daemon& d, const RowTexts& rows) {
    for (const std::string_view name : k_style_rows) {
        const auto found = rows.find("me/prefs/" + std::string(name));
        // A missing row means no news, and the file stays; an erased row, handled next, removes
        // it. Removing a file that is already gone is no error.
        if (found == rows.end()) continue;
        const std::filesystem::path file = d.dir() / "prefs" / std::string(name);
        if (!found->second) {
            std::error_code failed;
            std::filesystem::remove(file, failed);
            if (failed) diag("me", file.string() + ": " + failed.message());
            continue;
        }
        // A file that already holds this text is not written again.
        if (auto text = read_file(file, d.env()); text && *text == *found->second) continue;
        std::error_code failed;
        std::filesystem::create_directories(file.parent_path(), failed);
        if (failed) {
            diag("me", file.string() + ": " + failed.message());
            continue;
        }
        // Written beside and renamed over, so no reader sees half a file.
        WriteOptions options;
        options.mode = 0666;
        if (auto written = write_whole(file, *found->second, options); !written)
            diag("me", file.string() + ": " + written.error().message);
    }
}

}  // namespace

bool take_keeper_rows(Daemon& d, std::string_view home, const RowTexts& rows,
                      const std::set<std::string, std::less<>>& keys) {
    take_removal(d, home, rows);
    // No row of the record among them: the record is neither read nor saved.
    if (!std::ranges::any_of(rows, [](const auto& row) { return keeper_row(row.first); })) {
        take_style_files(d, rows);
        return true;
    }
    // The changed rows may lack the avatar, because it came earlier or was set on this device. So
    // when a display row comes, the standing one is read from the home's log.
    const std::string avatar = rows.contains("me/display") ? standing_avatar(d, home) : std::string();
    const std::uint64_t now = seconds_now(d);
    me::KeeperTaken flags;
    auto saved = edit_keeper_quietly(d, [&](keeper::Keeper& k) { flags = me::take_keeper_rows(k, rows, keys, avatar, now); });
    if (!saved) diag("me", "the keeper file: " + saved.error().message);
    else refresh(d, flags);
    take_style_files(d, rows);
    return saved.has_value();
}

// Matches by prefix: "me/device/" covers every device's row. one_round uses the same test to
// forget rows after a failed save, so a kind of row added to the list is retried as well.
bool keeper_row(std::string_view row_key) {
    for (const std::string_view prefix : k_keeper_rows)
        if (row_key.starts_with(prefix)) return true;
    return false;
}

}  // namespace tarnwick::daemon
