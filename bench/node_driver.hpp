/*
 * Trades lines of text with a child process over two pipes. say() writes a command and line()
 * blocks until a whole line has come back, so answers are matched to commands by order alone. A
 * failed start, write or read ends in die().
 */
#pragma once
// A node program driven from a bench: started with its input and output
// piped, one command a line, one answer a line (the browser benches' page
// drivers). Ended by closing its input and waiting for it.

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench_util.hpp"

extern "C" char** environ;

namespace tarnwick::bench {

class NodeDriver {
public:
    explicit NodeDriver(std::vector<std::string> args) {
        int in[2], out[2];
        // Close-on-exec keeps these descriptors out of the child, which gets only the copies made
        // at 0 and 1. If it inherited in[1], it would never see its input end, and the
        // destructor's wait would hang.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) die("no pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        args.insert(args.begin(), "node");
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int spawned = ::posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        if (spawned != 0) die("cannot start node");
        in_ = in[1];
        out_ = out[0];
    }
    // The output is closed only after the child has ended, so its last writes do not meet a closed
    // pipe.
    ~NodeDriver() {
        ::close(in_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        ::close(out_);
    }
    NodeDriver(const NodeDriver&) = delete;
    NodeDriver& operator=(const NodeDriver&) = delete;

    void say(const std::string& line) {
        const std::string l = line + "\n";
        if (::write(in_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) die("the driver went");
    }
    std::string line() {
        for (;;) {
            // One read may bring more than a line: from "ok\nne" this returns "ok" and keeps "ne"
            // for the next call.
            if (const auto nl = pending_.find('\n'); nl != std::string::npos) {
                std::string l = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                return l;
            }
            char buffer[4096];
            const ssize_t n = ::read(out_, buffer, sizeof buffer);
            if (n <= 0) die("the page driver ended early: " + pending_);
            pending_.append(buffer, static_cast<std::size_t>(n));
        }
    }

private:
    pid_t pid_ = 0;
    int in_ = -1;
    int out_ = -1;
    std::string pending_;
};

}  // namespace tarnwick::bench
