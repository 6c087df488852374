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
#include "util/expiring.hpp"
#include "util/locked.hpp"

namespace tarnwick::daemon {

// A managed server profile's program folder (the update area's record): the
// profile asks only test whether the daemon holds one.
struct Managed {
    std::filesystem::path root;  // TARNWICK1_MANAGED
    std::string name;            // the profile's folder name
    std::string base;            // the update endpoint
};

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

    // Set once at start; later calls change nothing.
    void set_managed(Managed managed) {
        std::call_once(managed_once_, [&] {
            managed_ = std::move(managed);
            managed_set_.store(true, std::memory_order_release);
        });
    }
    // The record, or null while the profile is not managed.
    const Managed* managed() const {
        return managed_set_.load(std::memory_order_acquire) ? &*managed_ : nullptr;
    }

private:
    std::once_flag managed_once_;
    std::optional<Managed> managed_;
    std::atomic<bool> managed_set_{false};
};

}  // namespace tarnwick::daemon
