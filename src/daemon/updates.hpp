#pragma once
// The daemon's side of updating the program. A managed server checks once
// an hour (`start_update_loop`), names an offer in its log once per version
// or, with TARNWICK1_AUTO_UPDATE=1, installs it once per version and stops
// for the service manager to start the new one. A daemon started by the
// tray never updates itself: it leaves "check" or "install" in the tray's
// ask slot.
//
// `check_for_updates` and `ask_install` block (the check's request, the
// download, the unpacking, the ask at the home's doors): call them on the
// blocking pool. The loop's ticks run there too. The loop's memory and the
// tray's slot each have a lock of their own, held only to read or swap.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "release/managed.hpp"
#include "release/tray.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

// The loop's first tick comes this long after it starts, plus up to 15 s
// from the clock so that servers started together do not ask together.
inline constexpr std::chrono::seconds k_update_first{30};
inline constexpr std::chrono::seconds k_update_period{3600};
// The answer to the request that asked for an install leaves before the stop.
inline constexpr std::chrono::seconds k_restart_after{1};

// 30 s plus the low four bits of `now` (seconds since the epoch); 30 s when
// the clock reads before the epoch.
std::chrono::seconds update_first_delay(std::optional<std::uint64_t> now);

// The data root of a profile folder: its parent's parent when the parent
// is named "accounts"; none for a profile kept anywhere else.
std::optional<std::filesystem::path> data_root_of(const std::filesystem::path& profile);

// A managed profile: `Managed::check` of the data root ("not a managed
// profile" without one), forced or only when due. Under the tray: "check"
// in the ask slot unless an ask is pending there. Otherwise "start Tarnwick
// from the Tarnwick icon to check for updates".
Result<void> check_for_updates(Daemon& d, release::Managed::Force force);

// Installs the offer of tray.json (managed) or asks the tray to ("install",
// replacing any pending ask); a device of someone's account then tells its
// home that it restarts. A managed daemon then says "restarting" and stops
// 1 s later, so the caller's answer gets out first. Gives the version.
Result<std::string> ask_install(Daemon& d);

// Starts the hourly loop for a managed profile; nothing otherwise. Call on
// a thread of the runtime.
void start_update_loop(const std::shared_ptr<Daemon>& d);

// ---- the steps, apart from the daemon, so that tests script them ----

// What the loop remembers for its life: the versions last named in the log
// and last given to an automatic install.
struct UpdateMemory {
    std::mutex mutex;
    std::optional<std::string> hinted;
    std::optional<std::string> auto_installed;
};

struct UpdateTickSteps {
    std::function<Result<void>()> check;
    std::function<std::optional<release::Available>()> offer;
    std::function<Result<std::string>()> install;
    // This device's name when the profile is a device of someone's account.
    std::function<std::optional<std::string>()> device;
    bool auto_update = false;  // TARNWICK1_AUTO_UPDATE is exactly "1"
    std::function<void(const std::string&)> out;
    std::function<void(const std::string&)> err;
};
// One tick: check (a failure is logged, the tick goes on), read the offer,
// then install it once per version when automatic, else name it once per
// version.
void update_tick(UpdateMemory& memory, const UpdateTickSteps& steps);

struct UpdateInstallSteps {
    bool managed = false;
    bool supervised = false;
    // The offer of the data root; none without a root or an offer.
    std::function<std::optional<release::Available>()> offer;
    std::function<Result<void>(const release::Available&)> install;  // managed
    std::function<void()> ask_tray;                                  // supervised
    bool device = false;  // a device of someone's account
    std::function<Result<void>()> tell_home;
    std::function<void(const std::string&)> out;
    std::function<void(const std::string&)> err;
    // Sets the restarting flag and starts the stop (managed only).
    std::function<void()> restart;
};
Result<std::string> install_with(const UpdateInstallSteps& steps);

}  // namespace tarnwick::daemon
