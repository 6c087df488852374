#pragma once
// Network namespaces of a test's own: the script that makes two of them
// (and tears them down), and this thread inside one of them.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "running.hpp"

namespace tarnwick::testing {

// A script run while the value lives that makes namespaces and prints
// "ready <ns a> <ns b> ..." (every name it made), or "skip: <reason>" where
// it cannot; closing its input tells it to tear everything down, and the
// close waits for it.
class NetnsScript {
public:
    // `command` is run with "exec", so that the script is this process's
    // own child and hears of its death; what it says goes to `out`.
    NetnsScript(const std::string& command, const std::filesystem::path& out) {
        pipe_ = ::popen(("exec " + command + " > " + out.string() + " 2>&1").c_str(), "we");
        const auto until = std::chrono::steady_clock::now() + k_patience;
        while (pipe_ != nullptr && said(out).find('\n') == std::string::npos &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::istringstream line(said(out));
        std::string word;
        line >> word;
        if (word == "ready") {
            for (std::string name; line >> name;) names_.push_back(name);
            names_.resize(std::max<std::size_t>(names_.size(), 2));
            ns_a_ = names_[0];
            ns_b_ = names_[1];
        } else {
            skip_ = said(out).empty() ? "skip: the namespace script said nothing" : said(out);
        }
    }
    ~NetnsScript() {
        if (pipe_ != nullptr) ::pclose(pipe_);
    }
    NetnsScript(const NetnsScript&) = delete;
    NetnsScript& operator=(const NetnsScript&) = delete;

    // Why the namespaces could not be made; empty when they were.
    const std::string& skipped() const { return skip_; }
    const std::string& ns_a() const { return ns_a_; }
    const std::string& ns_b() const { return ns_b_; }
    // Every name after "ready", in the script's order.
    const std::vector<std::string>& names() const { return names_; }

private:
    // What the script wrote so far (a bench has no test helpers to read it).
    static std::string said(const std::filesystem::path& out) {
        std::ifstream in(out, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    FILE* pipe_ = nullptr;  // "e": no program started later holds it open
    std::string skip_, ns_a_, ns_b_;
    std::vector<std::string> names_;
};

// This thread inside a network namespace (by its name under /run/netns)
// while the value lives: a process spawned or a socket made meanwhile
// belongs there (a network namespace is a thread's).

class InsideNetns {
public:
    explicit InsideNetns(const std::string& ns) {
        home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        const int there = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        entered_ = home_ >= 0 && there >= 0 && ::setns(there, CLONE_NEWNET) == 0;
        if (there >= 0) ::close(there);
    }
    ~InsideNetns() {
        if (entered_ && ::setns(home_, CLONE_NEWNET) != 0) std::abort();  // never run on elsewhere
        if (home_ >= 0) ::close(home_);
    }
    InsideNetns(const InsideNetns&) = delete;
    InsideNetns& operator=(const InsideNetns&) = delete;
    bool entered() const { return entered_; }

private:
    int home_ = -1;
    bool entered_ = false;
};

}  // namespace tarnwick::testing
