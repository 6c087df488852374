#pragma once
// Paths of an exact length in bytes, for the limits of row keys and of the
// file system: `depth` folders named `stem` and their number, then names of
// 250 bytes of the stem's last character as long as room is left, and a last
// character of three bytes that ends at the last byte.

#include <cstddef>
#include <string>

namespace tarnwick::testing {

inline std::string path_of_bytes(std::size_t bytes, int depth, const std::string& stem) {
    std::string path;
    for (int i = 0; i < depth; ++i) path += stem + std::to_string(i) + "/";
    std::string name;
    while (path.size() + name.size() + 3 < bytes) {
        if (name.size() == 250) {
            path += name + "/";
            name.clear();
            continue;
        }
        name += stem.back();
    }
    return path + name + "\xe3\x83\x95";
}

}  // namespace tarnwick::testing
