/*
 * Reads environment variables as checked text and takes the home folder from the first usable
 * ones.
 */
#include "util/home.hpp"

#include <cstdlib>

#include "util/utf8.hpp"

namespace tarnwick {

namespace {

// An empty variable counts as unset, so `home_dir` moves on to the next.
std::optional<std::string> set_and_not_empty(const char* name) {
    auto value = env_text(name);
    if (value && value->empty()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !utf8_valid(value)) return std::nullopt;
    return std::string(value);
}

std::filesystem::path home_dir() {
    if (auto home = set_and_not_empty("HOME")) return *home;
    if (auto profile = set_and_not_empty("USERPROFILE")) return *profile;
    const auto drive = set_and_not_empty("HOMEDRIVE");
    const auto path = set_and_not_empty("HOMEPATH");
    // Joined as text: "C:" and "\Users\a" give "C:\Users\a".
    if (drive && path) return *drive + *path;
    return {};
}

}  // namespace tarnwick
