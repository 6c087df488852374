#pragma once
// A JSON row of the profile's vault read into the caller's type, under the
// daemon's vault lock, so that it never sees a half-done multi-row change
// (a seed installed, a home set aside). Any thread; blocks only on that
// lock.

#include <mutex>
#include <string_view>

#include "daemon/daemon.hpp"
#include "util/result.hpp"
#include "vault/vault.hpp"

namespace tarnwick::daemon {

// A missing row reads as the type's default; a row that does not parse is
// the JSON reader's error.
template <class T>
Result<T> vault_read(const Daemon& d, std::string_view name) {
    std::lock_guard lock(d.vault_lock());
    return d.vault().json<T>(name);
}

}  // namespace tarnwick::daemon
