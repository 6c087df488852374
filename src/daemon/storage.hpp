#pragma once
// How much of the disk the profile's spaces, chats and frames take, the
// budget the person's share gives them, and the owner's storage view.
//
// Any thread; blocking (the walk of the profile's folders, statvfs, the
// sync states of the copies). The measurement cache has a mutex of its
// own, held through a walk, so that callers at once wait for one walk
// rather than walking side by side; it is never held with another lock.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

namespace storage {

// The share of the disk a profile may fill when the person chose none.
inline constexpr std::uint32_t k_default_pct = 4;
inline constexpr std::uint32_t k_min_pct = 1;
inline constexpr std::uint32_t k_max_pct = 90;
// How long a measurement stands before the next ask walks again.
inline constexpr std::uint64_t k_measured_for_secs = 60;
// How many waiting paths of one copy the view names.
inline constexpr std::size_t k_paths_shown = 20;

// The bytes of the regular files under `spaces`, `chats` and `frames` of
// the profile folder. Links (whatever they point to) and other kinds add
// nothing; what cannot be listed or read is left out. Never fails.
std::uint64_t measure(const std::filesystem::path& profile);

// The budget of a share: the disk's hundredth first, then the share, so
// that a disk of 199 bytes gives `pct` bytes.
constexpr std::uint64_t limit_of(std::uint32_t pct, std::uint64_t disk) { return pct * (disk / 100); }

}  // namespace storage

// The same walk from one folder.
std::uint64_t dir_bytes(const std::filesystem::path& folder);

// The daemon's last measurement: when (Unix seconds) and how much.
struct StorageCache {
    struct Measured {
        std::uint64_t at = 0;
        std::uint64_t bytes = 0;
    };
    std::mutex mutex;
    std::optional<Measured> measured;
};

// The profile's bytes used and its byte budget, as the sync engine weighs
// them before it takes files in.
struct StorageUse {
    std::uint64_t used = 0;
    std::uint64_t budget = 0;
};

struct StorageState {
    std::uint64_t used = 0;   // bytes of spaces, chats and frames
    std::uint64_t limit = 0;  // the budget
    std::uint64_t disk = 0;   // the volume's size; 0 when it cannot be read
    std::uint32_t pct = storage::k_default_pct;
};

// The profile's use and budget: the measurement when younger than a
// minute, else a new walk. Never fails.
StorageState storage_state(Daemon& d);
// Adds freshly written bytes to a measurement; nothing before the first.
void storage_took(Daemon& d, std::uint64_t bytes);
// Empties the measurement, so that the next ask walks again.
void storage_changed(Daemon& d);
// Sets the share (1 to 90 percent, "a share is 1 to 90 percent" else):
// the default clears the keeper's field. A failed save of `person.json`
// changes nothing and keeps the measurement; a saved one tells the
// person's devices and empties it.
Result<void> set_storage_pct(Daemon& d, std::uint32_t pct);
// {default_pct, disk, free, limit, pct, unsynced, used}, keys in byte
// order; `unsynced` names each copy with files waiting for room. Never
// fails.
json storage_view(Daemon& d);

}  // namespace tarnwick::daemon
