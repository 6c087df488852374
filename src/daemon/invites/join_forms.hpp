#pragma once
// The pure forms of joining a space from its link: the copy's name, its
// fresh record, and the vault's list of joined spaces with one entry set.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/space.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

// The name a joined copy goes by: the given name trimmed of white space at
// both ends, else (none, or nothing left) the address's first 8 characters.
std::string copy_name(std::optional<std::string_view> name, std::string_view address);

// What a join asks of the copy it makes.
struct CopyAsked {
    std::string address;
    std::optional<std::string> door;
    bool paused = false;
    std::optional<std::string> chat;
    std::vector<std::string> with;
};
// Makes `record` (fresh, index 0) the copy a join writes: `chat` and
// `with` as asked, and a members' viewer copy of the address joined at
// `joined_s` (Unix seconds), paused when asked.
void make_joined_copy(space::Space& record, const CopyAsked& asked, std::uint64_t joined_s);

// The vault's "joined" list as stored (none when there is none) with the
// address's entry set to the door key's hex, replacing an earlier one. A
// stored list that is not a JSON object of texts is an error, and no list
// is given to write over it.
Result<json> with_joined(std::optional<std::string_view> stored, std::string_view address, std::string_view key_hex);

}  // namespace tarnwick::daemon
