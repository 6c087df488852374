#pragma once
// Running a program of a release: the bundle's own unpacking and the
// unpacked program's version. Its standard input is /dev/null, its standard
// error ours; its standard output is collected or discarded. The child leads
// a process group of its own, so a time limit ends what it started too.
//
// Blocks the calling thread until the child ends (or its limit passes).

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace tarnwick::release {

struct ChildRun {
    bool exited_zero = false;
    bool timed_out = false;  // killed at the limit, with its process group
    std::string out;         // standard output, when collected
};

enum class Output { discard, collect };

// The system's error when the program cannot be started.
Result<ChildRun> run_child(const std::filesystem::path& program, const std::vector<std::string>& args,
                           const std::filesystem::path& folder, Output output,
                           std::optional<std::chrono::milliseconds> limit);

}  // namespace tarnwick::release
