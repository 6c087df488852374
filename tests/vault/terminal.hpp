#pragma once
// Runs a program on a pseudo-terminal of its own and answers its prompts:
// tools that read a passphrase only from a terminal (the age command) are
// driven this way. Each answer is typed once its prompt has appeared.

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

namespace tarnwick::test {

struct TerminalRun {
    int status = -1;
    std::string screen;
};

inline TerminalRun run_on_terminal(const std::vector<std::string>& argv,
                                   const std::vector<std::pair<std::string, std::string>>& answers) {
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    TerminalRun run;
    if (pid < 0) return run;
    std::size_t next = 0, seen_up_to = 0;
    for (;;) {
        pollfd p{master, POLLIN, 0};
        // A bound on a hung program only; each step waits on its output.
        if (::poll(&p, 1, 60'000) <= 0) break;
        char buffer[4096];
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // EIO once the program has closed the terminal
        run.screen.append(buffer, static_cast<std::size_t>(n));
        if (next < answers.size()) {
            const auto at = run.screen.find(answers[next].first, seen_up_to);
            if (at != std::string::npos) {
                const std::string line = answers[next].second + "\r";
                if (::write(master, line.data(), line.size()) < 0) break;
                seen_up_to = at + answers[next].first.size();
                ++next;
            }
        }
    }
    ::close(master);
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

}  // namespace tarnwick::test
