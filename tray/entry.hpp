#pragma once
// The entry of `tarnwick-tray`: hands a daemon command to the daemon
// program, prints its own version, or supervises (headless here; the
// desktop tray is not in this build). One tray per data root, held by an
// advisory lock on accounts/tray.lock; `Offer` is the update on offer as
// tray.json keeps it.
//
// Main thread.

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace tarnwick::tray {

// The update as the tray shows it.
struct Offer {
    enum class State { offered, progress, failed };
    std::string version;
    State state = State::offered;
    std::string text;  // progress: shown as it is; failed: the error

    // An offered `Offer` of tray.json's `available`, or none.
    static std::optional<Offer> kept(const std::filesystem::path& root);
};

// The descriptor holding accounts/tray.lock (close-on-exec), or -1 when it
// cannot be opened or another tray holds it.
int hold_tray_lock(const std::filesystem::path& root);
// `fresh_log`, then the file becomes standard output and error; a failure
// leaves them where they were.
void log_to(const std::filesystem::path& path);

// The ways of running that the command line chooses.
enum class Mode { daemon_command, version, headless, desktop };
// The first argument a daemon command, any `--version`/`-V`, any
// `--headless`, else headless when serve mode is set (`serve_mode`).
Mode mode_of(const std::vector<std::string>& args, bool serve_mode);

// The program's entry: its exit status. Errors end as "Error: {}", status 1.
int run(int argc, char** argv);

// Headless supervision until SIGTERM or SIGINT; an error ends it.
Result<int> run_headless();

// Set by `stop_asked` alone.
extern std::atomic<bool> STOPPING;
static_assert(std::atomic<bool>::is_always_lock_free);
void stop_asked(int signal_number);

}  // namespace tarnwick::tray
