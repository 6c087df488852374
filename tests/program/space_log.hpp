#pragma once
// A space's row log as a running program writes it, read from disk.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "running.hpp"
#include "store/store.hpp"
#include "temp_folder.hpp"

namespace tarnwick::testing {

// Waits until the row log of the space kept in `folder` holds a row of
// `key` whose line also holds `value`; whether it came within the patience.
inline bool wait_logged(const std::filesystem::path& folder, std::string_view key, std::string_view value) {
    const std::string want = "\"key\":\"" + std::string(key) + "\"";
    const auto until = std::chrono::steady_clock::now() + k_patience;
    while (true) {
        const std::string log = slurp(folder / "_meta" / "space.jsonl");
        for (std::size_t at = log.find(want); at != std::string::npos; at = log.find(want, at + 1)) {
            const std::size_t begin = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at);
            const std::size_t end = log.find('\n', at);
            if (log.substr(begin, end - begin).find(value) != std::string::npos) return true;
        }
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// A space's rows as they stand in its folder (key to newest value), door
// rows aside: each device rewrites its own as its ways change.
inline std::map<std::string, std::string> rows_of(const std::filesystem::path& folder) {
    std::map<std::string, std::pair<std::uint64_t, std::optional<std::string>>> newest;
    auto ops = store::read_log(slurp(folder / "_meta" / "space.jsonl"));
    if (!ops) return {};
    for (auto& op : *ops) {
        if (op.key.starts_with("door/")) continue;
        auto [at, fresh] = newest.try_emplace(op.key, op.hlc, op.value);
        if (!fresh && at->second.first <= op.hlc) at->second = {op.hlc, op.value};
    }
    std::map<std::string, std::string> out;
    for (auto& [key, held] : newest)
        if (held.second) out[key] = *held.second;
    return out;
}

}  // namespace tarnwick::testing
