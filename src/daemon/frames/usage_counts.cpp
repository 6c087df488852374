/*
 * Holds one in-memory usage record for the whole daemon and writes it through to the profile on
 * each change. The free functions at the end are the way in for a space and session: they build
 * the key, read the clock and go through the daemon's one UseCounts. Changes take the lock
 * exclusively until the save has returned, so two saves cannot interleave, while summaries share
 * it.
 */
#include "daemon/frames/usage_counts.hpp"

#include <mutex>

#include "daemon/daemon.hpp"
#include "util/log.hpp"

namespace tarnwick::daemon {

// The members are initialised in declaration order, so record_ loads from the already filled
// profile_ and not from the moved-from parameter.
UseCounts::UseCounts(std::filesystem::path profile, Env& env)
    : profile_(std::move(profile)), env_(env), record_(usage::Usage::load(profile_, env_)) {}

void UseCounts::note(std::string_view key, std::uint64_t now) {
    std::unique_lock lock(mutex_);
    record_.note(key, now);
    save_or_say();
}

void UseCounts::forget(std::string_view key) {
    std::unique_lock lock(mutex_);
    record_.forget(key);
    save_or_say();
}

usage::Summary UseCounts::summary(std::string_view key, std::uint64_t now) const {
    std::shared_lock lock(mutex_);
    return record_.summary(key, now);
}

usage::Summary UseCounts::fold(const usage::SessionPairs& pairs, std::uint64_t now) const {
    std::shared_lock lock(mutex_);
    return record_.fold(pairs, now);
}

void UseCounts::reload() {
    // Read before the lock is taken; swapped whole under it.
    usage::Usage loaded = usage::Usage::load(profile_, env_);
    std::unique_lock lock(mutex_);
    record_ = std::move(loaded);
}

bool UseCounts::not_saved() const {
    std::shared_lock lock(mutex_);
    return record_.not_saved();
}

void UseCounts::save_or_say() {
    if (auto saved = record_.save(profile_, env_); !saved) diag("usage", saved.error().message);
}

void note_open(Daemon& d, std::string_view space, std::string_view session) {
    // The record is given whole seconds: a clock at 1,999 ms counts as second 1.
    d.use_counts().note(usage::key_of(space, session), d.env().now_ms() / 1000);
}

usage::Summary usage_of(Daemon& d, std::string_view space, std::string_view session) {
    return d.use_counts().summary(usage::key_of(space, session), d.env().now_ms() / 1000);
}

void forget_usage(Daemon& d, std::string_view space, std::string_view session) {
    d.use_counts().forget(usage::key_of(space, session));
}

}  // namespace tarnwick::daemon
