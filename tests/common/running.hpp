#pragma once
// The real `tarnwick` program started as a child on a temporary data root:
// its standard output and error collected as they arrive, waits on what it
// prints and on how it ends (never on the clock alone), and one-shot runs.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tarnwick::testing {

// Generous: a loaded machine is slow, but a daemon that does not answer at
// all still fails the test.
inline constexpr auto k_patience = std::chrono::seconds(60);

using Environment = std::map<std::string, std::optional<std::string>>;  // none: unset

inline constexpr const char* k_feedback_variable = "TARNWICK1_FEEDBACK_URL";
inline constexpr const char* k_no_feedback_server = "http://127.0.0.1:9";

class Running {
public:
    // Starts the program (another one when `program` names it) with
    // `words`; `environment` is laid over ours.
    Running(const std::vector<std::string>& words, const Environment& environment, bool keep_stdin = false,
            const std::string& program = TARNWICK_PROGRAM) {
        int out[2], err[2], in[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        std::vector<std::string> env_text;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry(*e);
            const std::string name = entry.substr(0, entry.find('='));
            if (!environment.contains(name) && name != k_feedback_variable) env_text.push_back(entry);
        }
        for (const auto& [name, value] : environment)
            if (value) env_text.push_back(name + "=" + *value);
        // No test reaches the built-in feedback endpoint: unless the test
        // names one, feedback goes to a loopback port nothing listens on.
        if (!environment.contains(k_feedback_variable))
            env_text.push_back(std::string(k_feedback_variable) + "=" + k_no_feedback_server);
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> argv_text{program};
        argv_text.insert(argv_text.end(), words.begin(), words.end());
        std::vector<char*> argv;
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        ::close(in[0]);
        stdin_ = in[1];
        if (!keep_stdin) close_stdin();
        reader_ = std::thread([this, o = out[0], e = err[0]] { read_both(o, e); });
    }

    ~Running() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            (void)wait_exit();
        }
        close_stdin();
        if (reader_.joinable()) reader_.join();
    }

    pid_t pid() const { return pid_; }
    void close_stdin() {
        if (stdin_ >= 0) ::close(stdin_);
        stdin_ = -1;
    }
    void signal(int number) { ::kill(pid_, number); }

    // True once standard output holds `text` (within `patience`).
    bool wait_out(const std::string& text, std::chrono::seconds patience = k_patience) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, patience, [&] { return out_.find(text) != std::string::npos || closed_ == 2; }) &&
               out_.find(text) != std::string::npos;
    }
    // True once standard error holds `text`: the two pipes are read apart,
    // so a line on one says nothing of how far the other has been read.
    bool wait_err(const std::string& text, std::chrono::seconds patience = k_patience) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, patience, [&] { return err_.find(text) != std::string::npos || closed_ == 2; }) &&
               err_.find(text) != std::string::npos;
    }
    // The exit status, or -1 for a signal or no end within patience.
    int wait_exit() {
        if (status_) return *status_;
        if (pid_ <= 0) return -1;
        // waitpid has no time-out, but the child's pidfd turns readable the
        // moment it ends, so the wait takes no longer than the child.
        const auto until = std::chrono::steady_clock::now() + k_patience;
        // (Through syscall: glibc 2.36's <sys/pidfd.h> declares it without C linkage.)
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
        int raw = 0;
        while (true) {
            const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
            if (done == pid_) break;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0 || done < 0) {
                if (pidfd >= 0) ::close(pidfd);
                return -1;
            }
            if (pidfd >= 0) {
                pollfd ended{pidfd, POLLIN, 0};
                (void)::poll(&ended, 1, static_cast<int>(left.count()));
            } else {
                // No pidfd (a kernel older than 5.3): look again shortly.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        if (pidfd >= 0) ::close(pidfd);
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        if (reader_.joinable()) reader_.join();
        return *status_;
    }
    std::string out() {
        std::lock_guard lock(mutex_);
        return out_;
    }
    std::string err() {
        std::lock_guard lock(mutex_);
        return err_;
    }

private:
    void read_both(int o, int e) {
        pollfd fds[2] = {{o, POLLIN, 0}, {e, POLLIN, 0}};
        int open = 2;
        char buffer[4096];
        while (open > 0 && ::poll(fds, 2, -1) > 0) {
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
                const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
                std::lock_guard lock(mutex_);
                if (n <= 0) {
                    ::close(fds[i].fd);
                    fds[i].fd = -1;
                    --open;
                    ++closed_;
                } else {
                    (i == 0 ? out_ : err_).append(buffer, static_cast<std::size_t>(n));
                }
                cv_.notify_all();
            }
        }
    }

    pid_t pid_ = -1;
    int stdin_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::string out_, err_;
    int closed_ = 0;
    std::optional<int> status_;
};

struct Ran {
    int status = -1;
    std::string out, err;
};

// Runs a one-shot command (of another program when `program` names it) to its end.
inline Ran run(const std::vector<std::string>& words, const Environment& environment,
               const std::string& program = TARNWICK_PROGRAM) {
    Running child(words, environment, false, program);
    Ran ran;
    ran.status = child.wait_exit();
    ran.out = child.out();
    ran.err = child.err();
    return ran;
}

}  // namespace tarnwick::testing
