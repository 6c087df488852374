/*
 * Spawns a child with its standard input and output on pipes and trades lines with it, after
 * helpers have found the tools and built its environment. Bytes read beyond a requested line stay
 * in a buffer shared by the line reader and the read-to-end, so neither loses what the other
 * fetched. Closing the input is how the child learns that no more is coming, so it comes before
 * reading to the end or waiting for the exit.
 */
#pragma once
// The protocol's own client library (npm @modelcontextprotocol/sdk) driving
// `tarnwick mcp` as an AI client runs it: `tests/program/tools/mcp_client.cjs`
// started as a child with pipes on its standard input and output, one JSON
// command a line in and one JSON answer a line out.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chromium.hpp"
#include "running.hpp"

extern char** environ;

namespace tarnwick::testing {

inline std::filesystem::path sdk_dir() { return source_root() / "tools/node/node_modules/@modelcontextprotocol/sdk"; }
inline std::filesystem::path client_script() { return source_root() / "tests/program/tools/mcp_client.cjs"; }

// The first missing piece as a sentence for a test's skip message; nothing when all are there.
inline std::optional<std::string> client_missing() {
    if (std::system("node --version >/dev/null 2>&1") != 0) return "node is not installed";
    if (!std::filesystem::exists(sdk_dir() / "package.json")) return "@modelcontextprotocol/sdk is not installed (scripts/setup installs it)";
    if (std::system("curl --version >/dev/null 2>&1") != 0) return "curl is not installed";
    return std::nullopt;
}

// A child with pipes on its standard input and output.
class ClientChild {
public:
    ClientChild(const std::vector<std::string>& argv_text, const std::vector<std::string>& env_text, int out_fd = -1) {
        int in[2], out[2];
        // Close-on-exec keeps the pipes' original ends out of the child; holding the write end of
        // its own input, it would never see that input end. The dup2 actions below make copies
        // without the flag.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        // With `out_fd` given, nothing writes to our own pipe, so reads here meet the end at once;
        // the caller still closes `out_fd`.
        posix_spawn_file_actions_adddup2(&actions, out_fd >= 0 ? out_fd : out[1], 1);
        std::vector<std::string> argv_copy = argv_text, env_copy = env_text;
        std::vector<char*> argv, envp;
        for (auto& a : argv_copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env_copy) envp.push_back(e.data());
        envp.push_back(nullptr);
        if (::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        in_ = in[1];
        out_ = out[0];
    }
    ~ClientChild() {
        close_input();
        if (out_ >= 0) ::close(out_);
        if (pid_ > 0) (void)wait_exit();
    }
    void write(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::write(in_, bytes.data(), bytes.size());
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    void close_input() {
        if (in_ >= 0) ::close(in_);
        in_ = -1;
    }
    // The next line without its line feed; none at the end or after the patience.
    std::optional<std::string> line() {
        // One deadline for the whole line: output trickling in without a line feed doesn't extend
        // it.
        const auto until = std::chrono::steady_clock::now() + k_patience * 3;
        for (;;) {
            if (const auto end = kept_.find('\n'); end != std::string::npos) {
                std::string out = kept_.substr(0, end);
                kept_.erase(0, end + 1);
                return out;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char buffer[65536];
            const ssize_t n = ::read(out_, buffer, sizeof buffer);
            if (n <= 0) return std::nullopt;
            // One read may bring half a line or several; the loop looks here again before it
            // polls.
            kept_.append(buffer, static_cast<std::size_t>(n));
        }
    }
    // Everything until the end of the output.
    std::string rest() {
        std::string all = kept_;
        kept_.clear();
        char buffer[65536];
        // No deadline here: this blocks until every write end of the pipe is closed.
        for (ssize_t n; (n = ::read(out_, buffer, sizeof buffer)) > 0;) all.append(buffer, static_cast<std::size_t>(n));
        return all;
    }
    int wait_exit() {
        int status = 0;
        if (pid_ <= 0) return -1;
        ::waitpid(pid_, &status, 0);
        // Reaped once: a second call gives -1, and the destructor doesn't wait again. A child
        // ended by a signal also gives -1.
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    std::string kept_;
};

inline std::vector<std::string> env_lines(const Environment& over) {
    std::vector<std::string> out;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        // A name in `over` without a value is dropped here and not added below, which unsets it
        // for the child.
        if (!over.contains(entry.substr(0, entry.find('=')))) out.push_back(entry);
    }
    for (const auto& [name, value] : over)
        if (value) out.push_back(name + "=" + *value);
    return out;
}


}  // namespace tarnwick::testing
