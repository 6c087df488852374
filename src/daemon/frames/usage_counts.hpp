#pragma once
// The daemon's frame use counts: one `usage::Usage` behind a read-write
// lock, read from `usage.json` when the daemon is built and again after a
// whole-profile restore. Counting and forgetting take the write lock and
// hold it while the whole file is written; summaries take the read lock.
//
// Any thread; blocks on the disk while it writes. No await happens while
// the lock is held, and no other lock is taken under it. The clock is the
// daemon's `Env`.

#include <filesystem>
#include <shared_mutex>
#include <string_view>

#include "frames/usage_counts.hpp"
#include "util/env.hpp"

namespace tarnwick::daemon {

class Daemon;

class UseCounts {
public:
    // Loads `<profile>/usage.json` (see `usage::Usage::load`).
    UseCounts(std::filesystem::path profile, Env& env);

    // Counts one opening of `key` at `now` and saves; a failed save prints
    // "usage: <why>" and the count stays in memory.
    void note(std::string_view key, std::uint64_t now);
    // Drops the key's entry, if any, and saves as `note` does: the file is
    // written even when there was nothing to drop.
    void forget(std::string_view key);
    usage::Summary summary(std::string_view key, std::uint64_t now) const;
    usage::Summary fold(const usage::SessionPairs& pairs, std::uint64_t now) const;
    // Reads the file again, replacing what memory held.
    void reload();
    // True while the file loaded last did not read (nothing is written).
    bool not_saved() const;

private:
    void save_or_say();

    const std::filesystem::path profile_;
    Env& env_;
    mutable std::shared_mutex mutex_;
    usage::Usage record_;
};

// One opening of the session, counted now. Never fails towards its caller.
void note_open(Daemon& d, std::string_view space, std::string_view session);
// The session's summary now.
usage::Summary usage_of(Daemon& d, std::string_view space, std::string_view session);
// Forgets the session's counts (it was dropped).
void forget_usage(Daemon& d, std::string_view space, std::string_view session);

}  // namespace tarnwick::daemon
