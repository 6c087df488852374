#pragma once
// The test reflector (tests/program/tools/reflector.cpp) as a child of a
// test or a bench: its words go to its standard input, what it says is kept
// and waited on. Ends the child when dropped.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

extern char** environ;

namespace tarnwick::testing {

// The test reflector as a child: its words go to its standard input, what
// it says is kept and waited on.
class ReflectorChild {
public:
    // `ip`: the address it binds (a namespace's the caller is inside of
    // while this is made), else 127.0.0.1.
    explicit ReflectorChild(const std::string& program, const std::string& ip = "") {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::string path = program, port = "0", at = ip;
        char* argv[] = {path.data(), port.data(), at.empty() ? nullptr : at.data(), nullptr};
        if (::posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        reader_ = std::thread([this, fd = out[0]] {
            char chunk[4096];
            for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) {
                std::lock_guard lock(mutex_);
                out_.append(chunk, static_cast<std::size_t>(n));
            }
            ::close(fd);
        });
    }
    ~ReflectorChild() {
        say("quit");
        ::close(stdin_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
        reader_.join();
    }
    pid_t pid() const { return pid_; }
    void say(const std::string& word) { (void)!::write(stdin_, (word + "\n").data(), word.size() + 1); }
    std::string out() {
        std::lock_guard lock(mutex_);
        return out_;
    }
    // The rest of the first line that begins with `start`, once there is
    // one; empty when none comes within the wait.
    std::string wait_line(const std::string& start, std::chrono::milliseconds within = std::chrono::seconds(60)) {
        const auto until = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < until) {
            const std::string all = out();
            if (const auto at = all.find(start); at != std::string::npos) {
                const auto end = all.find('\n', at);
                if (end != std::string::npos) return all.substr(at + start.size(), end - at - start.size());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return "";
    }

    // Whether the whole line `line` was said within the wait.
    bool saw(const std::string& line, std::chrono::milliseconds within = std::chrono::seconds(60)) {
        const auto until = std::chrono::steady_clock::now() + within;
        while (true) {
            const std::string all = "\n" + out();
            if (all.find("\n" + line + "\n") != std::string::npos) return true;
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    std::mutex mutex_;
    std::string out_;
    std::thread reader_;
};

}  // namespace tarnwick::testing
