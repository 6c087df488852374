// The supervisor: profiles, the daemons it starts and stops, tray.json's `active`.

#include "tray/supervisor.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <thread>

#include "app/control.hpp"
#include "daemon/data_root.hpp"
#include "daemon/instance_file.hpp"
#include "release/tray.hpp"
#include "util/env.hpp"
#include "util/utf8.hpp"
#include "vault/paths.hpp"
#include "vault/profile_file.hpp"

namespace tarnwick::tray {
namespace {

// Models one data root for the tray: picks the current profile, starts daemons as child processes,
// and stops them by signal or over their control socket. `load_from` settles the root and the
// current name first; `start` then goes through `launch` and `spawn` to a `Child` kept in
// `children`, and polls the control socket until it answers. Whether a daemon runs is asked of its
// socket, so one started elsewhere counts too, while stopping and signalling reach the entries of
// `children`. Listener threads share `Sessions` and `Heard` with the main thread, each behind its
// own mutex.
constexpr std::string_view k_did_prefix = "did:dht:";

// Joins text and newline into one buffer so that a single `fwrite` carries the whole line, and
// flushes so that it shows at once when the stream is a pipe or a file.
void write_line(FILE* stream, std::string_view line) {
    std::string whole(line);
    whole.push_back('\n');
    std::fwrite(whole.data(), 1, whole.size(), stream);
    std::fflush(stream);
}

}  // namespace

void say(std::string_view line) { write_line(stdout, line); }
void complain(std::string_view line) { write_line(stderr, line); }

// ---- Sessions and Heard ----

std::optional<std::string> Sessions::get(const std::string& name) const {
    std::lock_guard lock(mutex_);
    auto it = tokens_.find(name);
    if (it == tokens_.end()) return std::nullopt;
    // A copy leaves the lock, so a caller's token stays usable while another thread replaces or
    // drops the entry.
    return it->second;
}

void Sessions::put(const std::string& name, std::string token) {
    std::lock_guard lock(mutex_);
    tokens_[name] = std::move(token);
}

void Sessions::drop(const std::string& name) {
    std::lock_guard lock(mutex_);
    tokens_.erase(name);
}

// Compares and erases under one lock. If a listener was refused with token A while the main thread
// has already stored B, the call with A finds B and leaves it.
void Sessions::drop_if(const std::string& name, const std::string& token) {
    std::lock_guard lock(mutex_);
    auto it = tokens_.find(name);
    if (it != tokens_.end() && it->second == token) tokens_.erase(it);
}

void Heard::mark(const std::string& name) {
    std::lock_guard lock(mutex_);
    names_.insert(name);
}

// Swaps in an empty set under the lock, so a mark lands either in this result or in the next one
// and none is lost. Several marks of one name between two takes come out as one.
std::set<std::string> Heard::take() {
    std::lock_guard lock(mutex_);
    return std::exchange(names_, {});
}

// ---- Child ----

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), stdin_(std::exchange(other.stdin_, -1)),
      reaped_(std::exchange(other.reaped_, true)) {}

// The moved-from child is left with pid -1, no pipe and `reaped_` true, so its destructor does
// nothing. Without the self test, an assignment to itself would close its own pipe and so end the
// daemon.
Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        close_stdin();
        pid_ = std::exchange(other.pid_, -1);
        stdin_ = std::exchange(other.stdin_, -1);
        reaped_ = std::exchange(other.reaped_, true);
    }
    return *this;
}

Child::~Child() {
    close_stdin();
    // The closed pipe ends the daemon; one that has ended already is reaped.
    if (pid_ > 0 && !reaped_) (void)exited();
}

void Child::close_stdin() {
    if (stdin_ >= 0) ::close(stdin_);
    // Reset so that a second call cannot close an unrelated descriptor that has since been given
    // the same number.
    stdin_ = -1;
}

// Does not block: with `WNOHANG`, `waitpid` gives 0 while the child runs and -1 on failure, and
// both leave `reaped_` false. Once reaped, the answer stays true without asking the system again.
bool Child::exited() {
    if (reaped_) return true;
    if (pid_ <= 0) return false;
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) reaped_ = true;
    return reaped_;
}

void Child::signal(int number) const {
    // Both tests matter: `kill` with pid -1 would signal every process the user may reach, and the
    // number of a reaped child may already belong to another process.
    if (pid_ > 0 && !reaped_) ::kill(pid_, number);
}

void Child::kill_and_reap() {
    if (pid_ <= 0 || reaped_) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    // Waits again only when a signal cut the wait short; any other error ends the loop, and the
    // child then counts as reaped.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
}

// ---- load and profiles ----

Result<Supervisor> Supervisor::load() {
    return load_from(daemon::env_text("TARNWICK1_DATA"), daemon::home_dir(), daemon::env_text("TARNWICK1_PROFILE"));
}

// Chooses the current profile in rising order of weight: the first listed folder, the stored
// `active`, then a non-empty `profile`. A name that has no folder falls back to the first one.
Result<Supervisor> Supervisor::load_from(const std::optional<std::string>& data, const std::filesystem::path& home,
                                         const std::optional<std::string>& profile) {
    Supervisor s;
    std::optional<std::string> given;
    if (data && !data->empty()) given = data;
    s.root = daemon::data_root_from(given, home);
    // Comes before the lookups below, because they search under accounts/; a failure here ends the
    // load.
    TRY(daemon::move_profiles_to_accounts(s.root));
    std::string name = release::Tray::load(s.root).active.value_or("");
    // `active` may hold a DID, as `save` writes it, or a plain folder name. A DID that matches no
    // profile becomes an empty name and so ends at the first profile.
    if (name.size() >= k_did_prefix.size() && name.starts_with(k_did_prefix))
        name = daemon::profile_by_did(s.root, name).value_or("");
    if (profile && !profile->empty()) name = *profile;
    const auto names = s.profiles();
    // `front()` always has an element, since `profiles` never returns an empty list.
    s.current = std::find(names.begin(), names.end(), name) != names.end() ? name : names.front();
    s.last_full = std::chrono::steady_clock::now();
    s.sessions = std::make_shared<Sessions>();
    s.heard = std::make_shared<Heard>();
    return s;
}

std::filesystem::path Supervisor::folder_of(std::string_view name) const { return root / "accounts" / name; }

// A missing accounts/ folder sets `error`, skips the loop and gives the fallback name, for which
// no folder need exist yet. An error midway ends the walk with the names found so far.
std::vector<std::string> Supervisor::profiles() const {
    std::vector<std::string> names;
    std::error_code error;
    std::filesystem::directory_iterator it(root / "accounts", error);
    for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        // Kept apart from `error`, so that one entry whose kind cannot be read is skipped and does
        // not end the walk.
        std::error_code kind_error;
        if (!it->is_directory(kind_error) || kind_error) continue;
        std::string name = it->path().filename().string();
        if (!utf8_valid(name)) continue;
        names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    if (names.empty()) names.emplace_back(k_fallback_profile);
    return names;
}

Result<std::filesystem::path> Supervisor::daemon_binary() {
    const auto own = daemon::own_program();
    if (!own) return fail(ErrorKind::not_found, "the path of the running program cannot be read");
    if (!own->has_parent_path()) return fail(ErrorKind::not_found, "no directory for " + own->string());
    const auto folder = own->parent_path();
    const auto program = folder / k_daemon_name;
    std::error_code error;
    if (std::filesystem::is_regular_file(program, error)) return program;
    return fail(ErrorKind::not_found, "no " + std::string(k_daemon_name) + " beside the tray at " + folder.string() +
                                          " — the shell starts daemons, it is not one");
}

// ---- environment and logs ----

daemon::Environment daemon_env(daemon::Environment ours, const std::filesystem::path& root, std::string_view name) {
    ours.erase("TARNWICK1_VAULT_KEY");
    ours.erase("TARNWICK1_PORT");
    // Set over the copied values, so the daemon follows `name` even when the tray itself was
    // started with another TARNWICK1_PROFILE.
    ours["TARNWICK1_DATA"] = root.string();
    ours["TARNWICK1_PROFILE"] = std::string(name);
    ours["TARNWICK1_SUPERVISED"] = "1";
    return ours;
}

// Keeps one earlier run: tarnwick.log becomes tarnwick.log.1 and replaces the one already there.
// If the rename fails, `O_TRUNC` empties the old log in place.
Result<int> fresh_log(const std::filesystem::path& path) {
    std::error_code error;
    if (std::filesystem::exists(path, error)) {
        std::filesystem::path kept = path;
        kept += ".1";
        std::filesystem::rename(path, kept, error);  // the old run's log kept when it can be
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(io_error("opening " + path.string(), errno));
    return fd;
}

// ---- launch, start, stop ----

namespace {

// Closes its descriptor on every way out of a scope. Setting `fd` to -1 hands the descriptor on; a
// copy would close it twice, so pass the number and not the struct.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Starts the program with `stdin_fd` as its input and, when given, the log as output and error;
// without a log it inherits the tray's own streams. `dup2` clears close-on-exec on its target, so
// descriptors 0 to 2 survive into the daemon while the close-on-exec originals do not.
Result<pid_t> spawn(const std::filesystem::path& program, const daemon::Environment& env, int stdin_fd,
                    std::optional<int> log_fd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, stdin_fd, STDIN_FILENO);
    Fd out_copy;
    if (log_fd) {
        // The copy is numbered 3 or higher, clear of 0 to 2, which the actions overwrite. It
        // shares the log's file offset, so output and error follow one another in the file.
        out_copy.fd = ::fcntl(*log_fd, F_DUPFD_CLOEXEC, 3);
        if (out_copy.fd < 0) {
            posix_spawn_file_actions_destroy(&actions);
            return std::unexpected(io_error("duplicating the daemon's log", errno));
        }
        posix_spawn_file_actions_adddup2(&actions, out_copy.fd, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, *log_fd, STDERR_FILENO);
    }
    auto lines = daemon::environment_lines(env);
    std::vector<char*> envp;
    // `envp` points into `lines`, which must stay alive and unchanged until `posix_spawn` returns.
    for (auto& line : lines) envp.push_back(line.data());
    envp.push_back(nullptr);
    std::string path = program.string();
    char* argv[] = {path.data(), nullptr};
    pid_t pid = -1;
    // `posix_spawn` returns the error number itself, so `failed` and not `errno` goes into the
    // message.
    const int failed = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) return std::unexpected(io_error("starting " + path, failed));
    return pid;
}

}  // namespace

Result<void> Supervisor::launch(const std::string& name) {
    // Clears an ended child of this name first, so a crashed daemon can be started again. One
    // still alive is a conflict, and returning before the log is opened keeps its log from being
    // moved away.
    std::erase_if(children, [&](auto& entry) { return entry.first == name && entry.second.exited(); });
    for (const auto& entry : children)
        if (entry.first == name) return fail(ErrorKind::conflict, name + " is running but not answering yet");
    const auto folder = folder_of(name);
    // Made as the daemon makes it (0700, and accounts/ too when new): it
    // will hold the vault and its keys.
    TRY(vault::make_profile_folder(folder));
    const auto program = daemon_path ? Result<std::filesystem::path>(*daemon_path) : daemon_binary();
    if (!program) return std::unexpected(program.error());
    int pipe_fds[2];
    // The daemon reads one end as standard input and the tray holds the other. When the tray ends
    // in whatever way, the system closes its end and the daemon sees end of input.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(io_error("making the daemon's pipe", errno));
    Fd read_end{pipe_fds[0]};
    Fd write_end{pipe_fds[1]};
    Fd log;
    if (log_daemons) log.fd = TRY(fresh_log(folder / "tarnwick.log"));
    const auto env = daemon_env(daemon::this_environment(), root, name);
    const pid_t pid = TRY(spawn(*program, env, read_end.fd, log.fd >= 0 ? std::optional<int>(log.fd) : std::nullopt));
    // Ownership of the writing end passes to the `Child`; without the exchange, `write_end` would
    // close it on return and end the new daemon.
    children.emplace_back(name, Child(pid, std::exchange(write_end.fd, -1)));
    return {};
}

// Succeeds at once for any daemon that answers, also one that is no child of this tray. After a
// time-out the child stays in `children`, so it can still be stopped, and another `start` gives a
// conflict while it runs without answering.
Result<void> Supervisor::start(const std::string& name) {
    if (is_running(name)) return {};
    TRY(launch(name));
    for (int i = 0; i < k_start_tries; ++i) {
        if (is_running(name)) {
            say("tray: " + name + " is up");
            return {};
        }
        std::this_thread::sleep_for(k_poll_pause);
    }
    return fail(ErrorKind::unavailable, name + " did not come up within 20s");
}

// Does nothing for a daemon that is not in `children`. The entry is moved out and erased before
// the wait, and the pipe stays open until `child` goes out of scope, so SIGTERM is what asks the
// daemon to end.
void Supervisor::stop(const std::string& name) {
    auto it = std::find_if(children.begin(), children.end(), [&](const auto& entry) { return entry.first == name; });
    if (it == children.end()) return;
    Child child = std::move(it->second);
    children.erase(it);
    child.signal(SIGTERM);
    for (int i = 0; i < k_stop_tries; ++i) {
        if (child.exited()) return;
        std::this_thread::sleep_for(k_poll_pause);
    }
    child.kill_and_reap();
}

// Only brings the other daemon to a stop; starting a new one is left to the caller. The end is
// judged by the control socket falling silent, as the process is no child and cannot be waited
// for.
void Supervisor::replace(const std::filesystem::path& root, const std::string& name) {
    const auto folder = root / "accounts" / name;
    const auto pid = daemon::instance_pid(folder);
    if (!pid) {
        complain("tray: " + name + " is answering but names no pid; leaving it");
        return;
    }
    const std::string pid_text = std::to_string(*pid);
    say("tray: " + name + " was already running (pid " + pid_text +
        ") — stopping it to start it here, so that quitting the tray stops it too");
    (void)control::say_restarting(folder);
    // A refused stop is reported but the wait still runs, since the daemon may be ending anyway.
    if (auto stopped = control::request_stop(folder); !stopped)
        complain("tray: " + name + " did not take the stop (" + stopped.error().message + ")");
    for (int i = 0; i < k_replace_tries; ++i) {
        if (!control::is_live(folder)) return;
        std::this_thread::sleep_for(k_poll_pause);
    }
    complain("tray: " + name + " (pid " + pid_text + ") did not stop in 30 s; not starting a second one");
}

std::vector<std::pair<std::string, bool>> Supervisor::running() const {
    std::vector<std::pair<std::string, bool>> out;
    for (auto& name : profiles()) out.emplace_back(name, is_running(name));
    return out;
}

bool Supervisor::is_running(const std::string& name) const { return control::is_live(folder_of(name)); }

// ---- ending the children ----

void Supervisor::stop_all() {
    // Signals all before waiting for the first, so they shut down side by side; otherwise three
    // slow daemons could take three full waits in a row.
    for (auto& [name, child] : children) child.signal(SIGTERM);
    // Names are copied because `stop` erases from `children`, which would upset a loop over it.
    std::vector<std::string> names;
    for (auto& entry : children) names.push_back(entry.first);
    for (auto& name : names) stop(name);
}

// Returns without waiting; the caller then polls `all_stopped` and may finish with
// `kill_the_rest`, which keeps its own loop free meanwhile.
void Supervisor::ask_all_to_stop() {
    for (auto& [name, child] : children) child.signal(SIGTERM);
}

bool Supervisor::all_stopped() {
    std::erase_if(children, [](auto& entry) { return entry.second.exited(); });
    return children.empty();
}

void Supervisor::kill_the_rest() {
    for (auto& [name, child] : children) {
        complain("tray: " + name + " did not stop in time; ending it");
        child.kill_and_reap();
    }
    children.clear();
}

// ---- tray.json and control words ----

void Supervisor::save() const {
    // Held over both the load and the save, so fields that a daemon writes to tray.json in between
    // are not overwritten with old values.
    auto lock = release::Tray::Lock::take(root);
    if (!lock) {
        complain("tray: could not write tray.json: " + lock.error().message);
        return;
    }
    release::Tray state = release::Tray::load(root);
    // Prefers the profile's DID, which `load_from` turns back into a folder name; a profile
    // without one is stored by its folder name.
    state.active = vault::profile_did(folder_of(current)).value_or(current);
    if (auto saved = release::Tray::save(state, root); !saved)
        complain("tray: could not write tray.json: " + saved.error().message);
}

void Supervisor::say_checked_all() const {
    // Results are dropped so that one daemon that fails to take the word does not keep it from the
    // others.
    for (const auto& entry : children) (void)control::say_checked(folder_of(entry.first));
}

void Supervisor::say_restarting_all() const {
    for (const auto& entry : children) (void)control::say_restarting(folder_of(entry.first));
}

}  // namespace tarnwick::tray
