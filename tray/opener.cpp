// Registering the desktop entry and opening the control room with the
// desktop's opener.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>

#include "daemon/child_env.hpp"
#include "tray/item/sni.hpp"
#include "tray/links.hpp"
#include "tray/sessions.hpp"
#include "tray/supervisor.hpp"
#include "util/env.hpp"
#include "util/files.hpp"

namespace tarnwick::tray {
namespace {

// Registers the app-menu entry when run from an AppImage, and opens links through the desktop's
// own programs. Both rely on run_quietly, which blocks until the program ends, so browse runs it
// on a thread and hands that thread to its caller. open_tarnwick_at makes the control room's link
// from the supervisor's state, and open_or_log either browses to it or logs why there is none.
constexpr std::string_view k_bundle_icon = "usr/share/icons/hicolor/256x256/apps/tarnwick-tray.png";

// Runs a program to its end with nothing in and its output dropped; its
// exit status, or the reason it did not start.
Result<int> run_quietly(const std::vector<std::string>& command, const daemon::Environment& env) {
    // envp and argv point into lines and words, so both vectors must stay alive and unchanged
    // until the spawn returns. Each pointer list ends in a null, as exec requires.
    auto lines = daemon::environment_lines(env);
    std::vector<char*> envp;
    for (auto& line : lines) envp.push_back(line.data());
    envp.push_back(nullptr);
    std::vector<std::string> words = command;
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int failed = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number itself, so errno is not consulted.
    if (failed != 0) return std::unexpected(io_error(command.front(), failed));
    int status = 0;
    // A signal can interrupt the wait; trying again makes sure the child is reaped and status is
    // filled in.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Death by signal is reported the way shells do it: signal 9 gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

daemon::Environment desktop_env() {
    const auto ours = daemon::this_environment();
    auto env = ours;
    daemon::host_env(env, ours);
    return env;
}

std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

}  // namespace

void register_desktop_entry() {
    const auto appimage = variable("APPIMAGE");
    const auto appdir = variable("APPDIR");
    if (!appimage || !appdir || !std::filesystem::path(*appimage).is_absolute()) return;
    const std::string text = desktop_entry(*appimage);
    const auto home = item::data_home();
    const auto entry = home / k_entry_file;
    // An entry that already holds this text ends the work here, so the icon copy and both commands
    // run only when the text differs or could not be read.
    if (auto held = read_file(entry); held && *held == text) return;
    std::error_code ignored;
    const auto icon = home / k_entry_icon;
    std::filesystem::create_directories(icon.parent_path(), ignored);
    // k_bundle_icon has no leading slash because joining an absolute path would discard APPDIR. A
    // failed copy is ignored, and the entry is written all the same.
    std::filesystem::copy_file(std::filesystem::path(*appdir) / k_bundle_icon, icon,
                               std::filesystem::copy_options::overwrite_existing, ignored);
    std::filesystem::create_directories(entry.parent_path(), ignored);
    if (auto written = write_whole(entry, text); !written) {
        complain("tray: could not write " + entry.string() + ": " + written.error().message);
    } else {
        say("tray: in the app menu as Tarnwick (" + entry.string() + ")");
    }
    (void)run_quietly({"update-desktop-database", entry.parent_path().string()}, daemon::this_environment());
    (void)run_quietly({"xdg-mime", "default", "tarnwick.desktop", "x-scheme-handler/tarnwick"}, desktop_env());
}

// In order of preference: browse stops at the first that exits with 0.
std::vector<std::vector<std::string>> openers_for(const std::string& target) {
    return {{"xdg-open", target}, {"gio", "open", target}};
}

std::thread browse(std::string target) {
    return std::thread([target = std::move(target)] {
        const auto env = desktop_env();
        std::string last = "no opener";
        for (const auto& command : openers_for(target)) {
            auto ran = run_quietly(command, env);
            if (ran && *ran == 0) return;
            // Each attempt overwrites the last reason, so the log names only the final opener's
            // failure.
            last = ran ? command.front() + " exited with " + std::to_string(*ran)
                       : ran.error().message;
        }
        complain("tray: could not open " + target + ": " + last);
    });
}

// A returned thread has to be joined or detached by the caller, since destroying a joinable
// std::thread terminates the program.
std::optional<std::thread> open_or_log(const Result<std::string>& url) {
    if (!url) {
        complain("tray: " + url.error().message);
        return std::nullopt;
    }
    return browse(*url);
}

std::optional<std::thread> open_tarnwick_at(Supervisor& s, const Opens& opens) {
    const auto [query, suffix] = room_entry(onboarded(s), opens);
    return open_or_log(owner_url_with(s, query, suffix));
}

}  // namespace tarnwick::tray
