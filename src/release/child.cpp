/*
 * Runs a program to its end, optionally within a time limit, and collects its standard output when
 * asked. One poll loop watches both the child's end, through a pidfd, and the pipe, so a child
 * that fills the pipe is not left blocked while it is waited for. When the loop ends without
 * having reaped the child, a blocking wait does it, and what is still in the pipe is read last.
 */
#include "release/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace tarnwick::release {
namespace {

// Closes on every return path. Code that closes the descriptor early must set it to -1, or the
// destructor would close that number again, perhaps after it was reused.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

struct Actions {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    Actions() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~Actions() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
};

}  // namespace

Result<ChildRun> run_child(const std::filesystem::path& program, const std::vector<std::string>& args,
                           const std::filesystem::path& folder, Output output,
                           std::optional<std::chrono::milliseconds> limit) {
    Fd read_end, write_end;
    if (output == Output::collect) {
        int ends[2];
        // Close-on-exec keeps both pipe ends out of the started program; the dup2 below gives it
        // the write end as descriptor 1.
        if (::pipe2(ends, O_CLOEXEC) != 0) return fail(ErrorKind::io, std::string("could not make a pipe: ") + std::strerror(errno));
        read_end.fd = ends[0];
        write_end.fd = ends[1];
    }
    Actions spawn;
    posix_spawn_file_actions_addopen(&spawn.actions, 0, "/dev/null", O_RDONLY, 0);
    if (output == Output::collect) posix_spawn_file_actions_adddup2(&spawn.actions, write_end.fd, 1);
    else posix_spawn_file_actions_addopen(&spawn.actions, 1, "/dev/null", O_WRONLY, 0);
    // The change of folder happens in the child before the program is run, so a relative program
    // path is resolved from `folder`.
    posix_spawn_file_actions_addchdir_np(&spawn.actions, folder.c_str());
    posix_spawnattr_setflags(&spawn.attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 makes the child lead a new group whose id is its own pid, which is what lets the
    // time limit kill `-pid`, the child and those still in its group.
    posix_spawnattr_setpgroup(&spawn.attributes, 0);
    std::vector<std::string> words{program.string()};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // `argv` points into `words`, so `words` must be complete before this loop and stay unchanged
    // until the spawn.
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int started = ::posix_spawn(&pid, program.c_str(), &spawn.actions, &spawn.attributes, argv.data(), environ);
    // `posix_spawn` returns its error number, hence `started` and not errno.
    if (started != 0) return fail(ErrorKind::io, "could not run " + program.string() + ": " + std::strerror(started));
    // While the parent held its own write end, the pipe would never report its end.
    if (write_end.fd >= 0) {
        ::close(write_end.fd);
        write_end.fd = -1;
    }
    // (Through syscall: glibc 2.36's <sys/pidfd.h> declares it without C linkage.)
    Fd ended{static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))};
    const auto until = limit ? std::chrono::steady_clock::now() + *limit : std::chrono::steady_clock::time_point::max();
    ChildRun run;
    bool gone = false;
    char buffer[4096];
    while (!gone) {
        pollfd watched[2] = {{ended.fd, POLLIN, 0}, {read_end.fd, POLLIN, 0}};
        int wait_ms = -1;
        if (limit) {
            // Cut to whole milliseconds, so less than 1 ms left counts as over. A limit of zero
            // kills the child on the first pass.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                ::kill(-pid, SIGKILL);
                run.timed_out = true;
                break;
            }
            wait_ms = static_cast<int>(left.count());
        }
        if (ended.fd < 0) wait_ms = wait_ms < 0 ? 10 : std::min(wait_ms, 10);  // no pidfd: look again shortly
        // Once the pipe is closed only the first entry is polled. A negative pidfd in it is
        // ignored by poll, and the call then serves as the 10 ms pause.
        const int ready = ::poll(watched, read_end.fd >= 0 ? 2 : 1, wait_ms);
        if (ready < 0 && errno != EINTR) break;
        if (read_end.fd >= 0 && (watched[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            const ssize_t got = ::read(read_end.fd, buffer, sizeof buffer);
            if (got > 0) run.out.append(buffer, static_cast<std::size_t>(got));
            else {
                ::close(read_end.fd);
                read_end.fd = -1;
            }
            continue;  // read the pipe dry before taking the child's end
        }
        if (ended.fd < 0 || (watched[0].revents & POLLIN) != 0) {
            int status = 0;
            // Without a pidfd the child may still be running, so WNOHANG keeps the loop and its
            // time limit going; done is then 0 and the loop looks again.
            const pid_t done = ::waitpid(pid, &status, ended.fd < 0 ? WNOHANG : 0);
            if (done == pid) {
                run.exited_zero = WIFEXITED(status) && WEXITSTATUS(status) == 0;
                gone = true;
            } else if (done < 0 && errno != EINTR) {
                break;
            }
        }
    }
    if (!gone) {
        // Reached after a time-out or a failed poll or wait. The status is dropped, so a killed
        // child does not set `exited_zero`; an interrupted wait is tried again.
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    // What the child's own children still write after it ended is not waited for.
    if (read_end.fd >= 0) {
        ::fcntl(read_end.fd, F_SETFL, O_NONBLOCK);
        // Non-blocking by now, so the read stops when the pipe is empty even if a grandchild still
        // holds the write end. After a time-out this keeps what was written before the kill.
        ssize_t got = 0;
        while ((got = ::read(read_end.fd, buffer, sizeof buffer)) > 0) run.out.append(buffer, static_cast<std::size_t>(got));
    }
    return run;
}

}  // namespace tarnwick::release
