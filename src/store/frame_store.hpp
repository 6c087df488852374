#pragma once
// Where a library frame keeps its own row store, which names such a store may
// have, how a frame's folder is recognised as one of the library, and the
// error with which a frame store is refused.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "store/store.hpp"

namespace tarnwick::store::framestore {

inline constexpr std::size_t k_max_name_bytes = 64;

struct Paths {
    std::filesystem::path log;   // <frame>/data/store.jsonl
    std::filesystem::path meta;  // <frame>/data/store.meta.json
};

Paths paths(const std::filesystem::path& frame_folder);

// 1 to 64 bytes of a-z, 0-9 and "_".
bool name_ok(std::string_view name);

// The frame's name when the folder lies directly inside `<root>/frames` and
// its own name is a valid frame store name.
std::optional<std::string> frame_of(const std::filesystem::path& root, const std::filesystem::path& folder);

// A store error of the I/O kind, permission denied, whose text is the message.
StoreError refused(std::string_view message);

}  // namespace tarnwick::store::framestore
