#pragma once
// A program driven from a bench: started with its input and output piped,
// one command a line, one answer a line (the browser benches' page
// drivers, the bare Deno the frame benches measure against). Ended by
// closing its input and waiting for it.

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "bench_util.hpp"

extern "C" char** environ;

namespace tarnwick::bench {

class LineChild {
public:
    // `argv[0]` is looked up on PATH; `env`, when given, is the child's
    // whole environment ("NAME=value"), else it gets this process's.
    explicit LineChild(std::vector<std::string> argv, std::optional<std::vector<std::string>> env = std::nullopt)
        : name_(argv.at(0)) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) die("no pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        std::vector<char*> vars;
        if (env) {
            for (auto& v : *env) vars.push_back(v.data());
            vars.push_back(nullptr);
        }
        const int spawned =
            ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), env ? vars.data() : environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        if (spawned != 0) die("cannot start " + name_);
        in_ = in[1];
        out_ = out[0];
    }
    ~LineChild() {
        ::close(in_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        ::close(out_);
    }
    LineChild(const LineChild&) = delete;
    LineChild& operator=(const LineChild&) = delete;

    void say(const std::string& line) {
        const std::string l = line + "\n";
        if (::write(in_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) die(name_ + " went");
    }
    std::string line() {
        for (;;) {
            if (const auto nl = pending_.find('\n'); nl != std::string::npos) {
                std::string l = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                return l;
            }
            char buffer[4096];
            const ssize_t n = ::read(out_, buffer, sizeof buffer);
            if (n <= 0) die(name_ + " ended early: " + pending_);
            pending_.append(buffer, static_cast<std::size_t>(n));
        }
    }
    pid_t pid() const { return pid_; }

private:
    std::string name_;
    pid_t pid_ = 0;
    int in_ = -1;
    int out_ = -1;
    std::string pending_;
};

// A node script and its arguments.
class NodeDriver : public LineChild {
public:
    explicit NodeDriver(std::vector<std::string> args) : LineChild(with_node(std::move(args))) {}

private:
    static std::vector<std::string> with_node(std::vector<std::string> args) {
        args.insert(args.begin(), "node");
        return args;
    }
};

}  // namespace tarnwick::bench
