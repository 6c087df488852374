/*
 * Builds the whole line first, then writes and flushes it under one process-wide mutex.
 */
#include "util/log.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace tarnwick {

void diag(std::string_view area, std::string_view message) {
    static std::mutex mutex;
    std::string line;
    // Three more for the colon, space and newline.
    line.reserve(area.size() + message.size() + 3);
    line.append(area).append(": ").append(message).push_back('\n');
    std::lock_guard lock(mutex);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace tarnwick
