#pragma once
// Folder and frame ids made from free names, and a fresh folder under a
// parent by such a name. They belong to the frames' copies and remixes, and
// live here because making a space's folder needs them too.
//
// `fresh_dir` blocks on the file system through the env; nothing is locked:
// callers racing for one name each end with a folder of their own, since
// making the folder, not looking for it, settles who has a name.

#include <filesystem>
#include <string>
#include <string_view>

#include "util/env.hpp"
#include "util/result.hpp"

namespace tarnwick::remix {

// Lower-cased, compatibility-decomposed, combining accents (U+0300 to
// U+036F) dropped, spaces and "-" turned into "_", every character but a-z,
// 0-9 and "_" dropped, and "_" trimmed from both ends. May be empty.
std::string safe_folder_name(std::string_view text);

// Makes a new empty folder under `parent` (created with its missing
// ancestors) named by the safe form of `free_name` ("copy" when that is
// empty): the first of that name and the name followed by "_2" ... "_999"
// at which nothing exists, else the error "a thousand folders named <safe
// name> under <parent>". A folder that appears at the chosen name before it
// is made sends the call on to the next name.
Result<std::filesystem::path> fresh_dir(const std::filesystem::path& parent, std::string_view free_name,
                                        Env& env = Env::system());

}  // namespace tarnwick::remix
