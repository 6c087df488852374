#pragma once
// Helpers the store's sources share; not part of its interface.

#include <filesystem>
#include <string>
#include <string_view>

#include "util/env.hpp"
#include "util/result.hpp"

namespace tarnwick::backup::detail {

// The system's own words of an error made by `io_error` ("Permission
// denied"), without what was being done.
std::string system_reason(const Error& error);

// Lower-case hexadecimal only: a name that stays inside `blobs/`.
bool is_hex_name(std::string_view h);

// Removes `path` and everything below it through `env`, never following a
// link; a missing path is success. Goes on past failures, reports the first.
Result<void> remove_all(const std::filesystem::path& path, Env& env);

}  // namespace tarnwick::backup::detail
