/*
 * Copies the process environment into a map and strips from it what a started program should not
 * inherit. child_environment drops the secret variables, and environment_lines turns a map back
 * into exec form. host_env edits a command's map in place, using in_a_bundle to decide which path
 * entries go.
 */
#include "daemon/child_env.hpp"

#include <unistd.h>

#include <algorithm>

namespace tarnwick::daemon {

namespace fs = std::filesystem;

Environment this_environment() {
    Environment env;
    for (char** entry = ::environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view line(*entry);
        // Splits at the first '=', so "A=b=c" gives A the value "b=c".
        const auto equals = line.find('=');
        if (equals == std::string_view::npos || equals == 0) continue;
        env.emplace(std::string(line.substr(0, equals)), std::string(line.substr(equals + 1)));
    }
    return env;
}

Environment child_environment() {
    Environment env = this_environment();
    for (auto name : k_secret_variables) env.erase(std::string(name));
    return env;
}

std::vector<std::string> environment_lines(const Environment& env) {
    std::vector<std::string> lines;
    lines.reserve(env.size());
    for (const auto& [name, value] : env) lines.push_back(name + "=" + value);
    return lines;
}

bool in_a_bundle(const fs::path& appdir, const fs::path& path) {
    if (appdir.empty()) return false;
    // Compares whole path components, so /tmp/ab is not inside /tmp/a.
    const auto [mismatch, rest] = std::mismatch(appdir.begin(), appdir.end(), path.begin(), path.end());
    if (mismatch == appdir.end()) return true;
    // Looks for a bundle mounted beside this one. With appdir /tmp/.mount_A, /tmp/.mount_B/bin
    // becomes ".mount_B/bin" and matches, while /usr/bin becomes "../usr/bin" and does not. The
    // result is empty when only one of the paths is absolute, and must be ruled out before its
    // first component is read.
    const fs::path relative = path.lexically_relative(appdir.parent_path());
    if (relative.empty() || *relative.begin() == "..") return false;
    return relative.begin()->string().starts_with(".mount_");
}

void host_env(Environment& command, const Environment& ours) {
    for (const char* name : {"APPDIR", "APPIMAGE", "ARGV0", "OWD"}) command.erase(name);
    const auto appdir_entry = ours.find("APPDIR");
    if (appdir_entry == ours.end()) return;
    const fs::path appdir = appdir_entry->second;
    for (const char* name : {"PATH", "LD_LIBRARY_PATH", "PYTHONPATH", "XDG_DATA_DIRS", "PERLLIB",
                             "GSETTINGS_SCHEMA_DIR", "QT_PLUGIN_PATH", "GST_PLUGIN_SYSTEM_PATH",
                             "GST_PLUGIN_SYSTEM_PATH_1_0"}) {
        const auto value = ours.find(name);
        // A variable this process lacks keeps whatever value the command has; otherwise the
        // filtered copy of ours replaces it.
        if (value == ours.end()) continue;
        std::string kept;
        std::string_view rest = value->second;
        while (true) {
            const auto colon = rest.find(':');
            const std::string_view entry = rest.substr(0, colon);
            // Empty entries go too. /tmp/.mount_A/bin::/usr/bin is cut to /usr/bin.
            if (!entry.empty() && !in_a_bundle(appdir, entry)) {
                if (!kept.empty()) kept += ':';
                kept += entry;
            }
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
        if (kept.empty()) command.erase(name);
        else command[name] = kept;
    }
    // These are judged whole as one path, not split at colons.
    for (const char* name : {"GIO_MODULE_DIR", "PYTHONHOME"}) {
        const auto value = ours.find(name);
        if (value != ours.end() && in_a_bundle(appdir, value->second)) command.erase(name);
    }
}

}  // namespace tarnwick::daemon
