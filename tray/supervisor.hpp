#pragma once
// The tray's model of one data root: its profiles, the current one, and
// the daemons (`tarnwick`, one per profile) this tray started as children.
// It starts a daemon with its fixed environment, waits for its control
// socket, stops it by signal, takes over one started by someone else, and
// writes the current profile into tray.json (through the release area's
// locked writer, which every daemon uses too).
//
// Every member function runs on the tray's main thread and blocks it while
// it polls: at most 20 s in `start`, 10 s in `stop`, 30 s in `replace`.
// `sessions` and `heard` are the only values shared with other threads
// (the listeners, tray/sessions.hpp); each has a lock of its own. Every
// descriptor held here is close-on-exec, so no daemon, opener or browser
// inherits another daemon's pipe and keeps it alive past the tray.

#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/child_env.hpp"
#include "substrate/https_agent.hpp"
#include "util/result.hpp"

namespace tarnwick::tray {

inline constexpr int k_start_tries = 200;  // 100 ms apart: 20 s
inline constexpr int k_stop_tries = 100;   // 100 ms apart: 10 s
inline constexpr int k_replace_tries = 300;  // 100 ms apart: 30 s
inline constexpr std::chrono::milliseconds k_poll_pause{100};
inline constexpr std::chrono::milliseconds k_agent_time_out{700};
inline constexpr std::string_view k_daemon_name = "tarnwick";
inline constexpr std::string_view k_fallback_profile = "default";

// Owner-session tokens by profile name; shared with the listener threads.
class Sessions {
public:
    std::optional<std::string> get(const std::string& name) const;
    void put(const std::string& name, std::string token);
    void drop(const std::string& name);
    // Drops the token only while it is still `token`: a newer one stays.
    void drop_if(const std::string& name, const std::string& token);

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string> tokens_;
};

// The profiles whose daemons said something changed; listeners mark,
// the main loop takes.
class Heard {
public:
    void mark(const std::string& name);
    std::set<std::string> take();

private:
    std::mutex mutex_;
    std::set<std::string> names_;
};

// A daemon started by this tray: its pid and the writing end of its
// standard input. Dropping it closes the pipe, which ends the daemon.
class Child {
public:
    Child(pid_t pid, int stdin_fd) : pid_(pid), stdin_(stdin_fd) {}
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    ~Child();

    pid_t pid() const { return pid_; }
    // Reaps the child when it has ended; false while it runs, and when the
    // check itself fails.
    bool exited();
    void signal(int number) const;
    // SIGKILL, then waits for it.
    void kill_and_reap();

private:
    void close_stdin();
    pid_t pid_ = -1;
    int stdin_ = -1;
    bool reaped_ = false;
};

// What the desktop does after a profile request: a desktop tray opens the
// control room; a headless tray has none; tests give a recorder.
enum class Opening { room, renamed };
using Opener = std::function<void(const std::string& profile, Opening opening)>;

struct Supervisor {
    std::filesystem::path root;
    std::string current;
    std::vector<std::pair<std::string, Child>> children;
    std::optional<std::pair<std::string, std::optional<std::uint32_t>>> opened;
    std::optional<std::string> previous;
    std::chrono::steady_clock::time_point last_full;
    std::shared_ptr<Sessions> sessions;
    std::shared_ptr<Heard> heard;
    std::set<std::string> watched;
    hail::HttpsAgent agent{std::chrono::seconds(1)};
    // Bounds each owner-API call, so a daemon that hangs never stalls the
    // tray's loop; tests on a loaded machine give more.
    std::chrono::milliseconds call_time_out = k_agent_time_out;
    std::optional<std::string_view> update_word;
    bool headless = false;
    bool log_daemons = false;
    // The daemon program to start; `daemon_binary` when unset (tests set it).
    std::optional<std::filesystem::path> daemon_path;
    // Given by a desktop tray; none headless.
    Opener opener;

    // From TARNWICK1_DATA (unset, empty or not UTF-8 counts as absent),
    // HOME, tray.json's `active` and TARNWICK1_PROFILE.
    static Result<Supervisor> load();
    // The same over given values: the pure core of `load` but for the
    // folders it reads.
    static Result<Supervisor> load_from(const std::optional<std::string>& data, const std::filesystem::path& home,
                                        const std::optional<std::string>& profile);

    // `<root>/accounts/<name>` (no name rule: the names come from the folder
    // listing or have passed it).
    std::filesystem::path folder_of(std::string_view name) const;
    // The folders under accounts/ with UTF-8 names, sorted; ["default"] when none.
    std::vector<std::string> profiles() const;
    // `tarnwick` beside this program.
    static Result<std::filesystem::path> daemon_binary();

    Result<void> launch(const std::string& name);
    Result<void> start(const std::string& name);
    void stop(const std::string& name);
    // Takes over a daemon that someone else started for the profile.
    static void replace(const std::filesystem::path& root, const std::string& name);

    std::vector<std::pair<std::string, bool>> running() const;
    bool is_running(const std::string& name) const;

    void stop_all();
    void ask_all_to_stop();
    bool all_stopped();
    void kill_the_rest();

    void save() const;
    void say_checked_all() const;
    void say_restarting_all() const;
};

// The daemon's environment: the tray's own with TARNWICK1_VAULT_KEY and
// TARNWICK1_PORT removed and the data root, profile and supervision set.
// The key passphrase stays: a headless tray's daemons open their sealed key
// files with it.
daemon::Environment daemon_env(daemon::Environment ours, const std::filesystem::path& root, std::string_view name);

// Opens `path` for writing (0666, truncated, close-on-exec) after moving an
// existing file to `<path>.1` (a failed move is ignored); the descriptor or
// the system's error.
Result<int> fresh_log(const std::filesystem::path& path);

// "tray: " lines: what went well on standard output, what failed on
// standard error, each written whole.
void say(std::string_view line);
void complain(std::string_view line);

}  // namespace tarnwick::tray
