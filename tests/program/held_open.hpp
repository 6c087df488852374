#pragma once
// Whether a process of this machine holds a file open: a stopped daemon's
// signoff child writes its log through its standard output until it ends,
// so a test that stopped one waits for its log to be let go.

#include <filesystem>
#include <string>

#include "eventually.hpp"
#include "running.hpp"
#include "shell.hpp"

namespace tarnwick::testing {

inline bool held_open(const std::filesystem::path& file) {
    std::error_code ec;
    const std::filesystem::path wanted = std::filesystem::absolute(file, ec);
    for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
        std::error_code each;
        for (const auto& fd : std::filesystem::directory_iterator(proc.path() / "fd", each)) {
            std::error_code link;
            if (std::filesystem::read_symlink(fd.path(), link) == wanted) return true;
        }
    }
    return false;
}

// Waits for the signoff child a stopped daemon of `profile` left to end. A
// daemon makes the child's log before it starts the child; one stopped
// before it published anything, or told its stop is a restart, starts none.
inline void wait_signoff(const std::filesystem::path& profile, const std::string& name) {
    const std::filesystem::path log = profile / "signoff.log";
    if (!std::filesystem::exists(log)) return;
    EXPECT_TRUE(eventually([&] { return !held_open(log); }, k_patience)) << name << ": " << slurp(log);
}

}  // namespace tarnwick::testing
