#pragma once
// What the tray takes from a daemon and the flags the program entry sets:
// the one pending profile switch or rename, the one pending other ask
// ("discard"), the pending file chooser, whether the profile is managed,
// supervised by the tray, restarting, and whether closing records may go to
// a `signoff` child.
// The asks themselves (the rules and their refusals) are the program's
// (`daemon/profiles.hpp`).
//
// Any thread; each mailbox has its own std::mutex, held only to swap it.

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "model/pick.hpp"
#include "release/managed.hpp"
#include "util/expiring.hpp"
#include "util/locked.hpp"

namespace tarnwick::daemon {

struct SwitchAsk {
    std::string name;
    bool rename = false;
    Instant at;
};

struct TrayAsk {
    std::string text;  // "discard"
    Instant at;
};

struct TrayAsks {
    Locked<std::optional<SwitchAsk>> switch_ask;
    Locked<std::optional<TrayAsk>> tray_ask;
    // The one pending file chooser (`daemon/chooser.hpp`).
    pick::Chooser pick;
    std::atomic<bool> supervised{false};
    std::atomic<bool> restarting{false};
    std::atomic<bool> signs_off_apart{false};

    // A managed server profile's program folder, set once at start (later
    // calls change nothing); the profile asks test whether there is one.
    void set_managed(release::Managed managed) {
        std::call_once(managed_once_, [&] {
            managed_ = std::move(managed);
            managed_set_.store(true, std::memory_order_release);
        });
    }
    // The record, or null while the profile is not managed.
    const release::Managed* managed() const {
        return managed_set_.load(std::memory_order_acquire) ? &*managed_ : nullptr;
    }

private:
    std::once_flag managed_once_;
    std::optional<release::Managed> managed_;
    std::atomic<bool> managed_set_{false};
};

}  // namespace tarnwick::daemon
