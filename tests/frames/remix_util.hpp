#pragma once
// What the folder operations' tests read back: every file under a folder.

#include <filesystem>
#include <map>
#include <string>

#include "common/temp_folder.hpp"

namespace tarnwick::testing {

// Every file under `root` by its '/'-separated path, a link (not followed)
// as the text "link"; empty when `root` is missing.
inline std::map<std::string, std::string> files_under(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> out;
    if (!fs::exists(root)) return out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = it->path().lexically_relative(root).generic_string();
        if (it->is_symlink()) out[rel] = "link";
        else if (it->is_regular_file()) out[rel] = slurp(it->path());
    }
    return out;
}

}  // namespace tarnwick::testing
