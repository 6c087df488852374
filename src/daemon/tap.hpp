#pragma once
// The tap: a device of someone's account asks the account's other devices
// for the account's key at every start (`KEY.DATA` over the peer
// transport). Blocking; called before the daemon exists.

#include <filesystem>
#include <string>
#include <vector>

#include "util/result.hpp"
#include "util/secret.hpp"

namespace tarnwick::boot {

// The account's 32-byte key from one of its other devices. A delegation the
// answer carries is kept only after `check_delegation` passes.
// Seam: the requests go over the peer transport and the door's key verb,
// which this build does not have yet.
Result<SecretArray<32>> fetch_key_with(const std::filesystem::path& profile_folder,
                                       const std::vector<std::string>& relays);

}  // namespace tarnwick::boot
