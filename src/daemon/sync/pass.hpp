#pragma once
// One sync pass over everything this device holds, in a fixed order: door
// rows, the person's own rows, previews past their time, the folder scan of
// every served space, every copy kept here brought level with its doors
// (then its kept files, record and published things), the home's person
// rows when the home is a copy here, chats with contacts online, and the
// kept cards. Each step says its own failure on standard error and the
// pass goes on; the pass never fails.
//
// Blocking: run on the blocking pool, by the sync tick only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/sync_state.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

// A copy found quiet is exchanged again only this long after its last
// full exchange.
inline constexpr std::uint64_t k_quiet_exchange_secs = 600;

void sync_pass(Daemon& d);

// Whether a copy is exchanged in this pass: always when it is not quiet;
// when quiet, once its last full exchange (`synced_at`, Unix seconds) is
// 600 s old at `now` (a time in the future counts as 0 s).
bool exchange_due(bool quiet, std::uint64_t synced_at, std::uint64_t now);

// The line an exchange's outcome is said with, given the copy's error
// before it: none for a failure with the same message or a success after
// a success; "answering again" after a failure.
std::optional<std::string> exchange_line(std::string_view previous,
                                         const Result<store::sync::Status>& outcome);

}  // namespace tarnwick::daemon
