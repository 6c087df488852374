#pragma once
// The person's own spaces as folders of the profile: listing them, setting
// one aside and clearing what removed spaces left. Seams until the space
// model's folder operations are built; they block on the disk when they are.

#include <filesystem>
#include <string>
#include <vector>

#include "model/space.hpp"
#include "util/result.hpp"

namespace tarnwick::space {

struct Listed {
    std::filesystem::path folder;
    Space record;
    std::string address;
};

// Clears what is left of removed spaces.
Result<void> sweep_removed(const std::filesystem::path& profile);
// Every own space under `spaces/` and `chats/`, by index, then created.
Result<std::vector<Listed>> all(const std::filesystem::path& profile);
// Sets a space folder aside; gives the folder it went to.
Result<std::filesystem::path> retire(const std::filesystem::path& profile, const std::filesystem::path& folder);

}  // namespace tarnwick::space
