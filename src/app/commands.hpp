#pragma once
// The one-shot commands (`code`, `usage`, `version`, `lock`, `update`),
// each recognised only as the first word (the entry hands `mcp` to the agent
// server), and the preparation of a
// serving daemon. Both run on the program's main thread and block.

#include <filesystem>
#include <string>

#include "app/args.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {
class Runtime;
}

namespace tarnwick::app {

struct Place {
    std::filesystem::path data_root;
    std::string profile;
    std::filesystem::path folder;
};

// True when the first word names a one-shot command other than `signoff`.
bool is_command(std::string_view word);
// Runs it; standard output gets its result.
Result<void> run_command(const Args& args, const Place& place);

// Prepares the daemon, prints the banner, spawns the start task and serves
// until told to stop; ends the process with status 0 after an orderly stop.
Result<void> run_serving(daemon::Runtime& runtime, const Args& args, const Place& place);

}  // namespace tarnwick::app
