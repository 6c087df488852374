#pragma once
// The files of a folder two programs keep equal, as a map of path to the
// BLAKE3 of the bytes, and writing a file there as a person would. Shared
// by the tests that watch two programs bring their folders level.
//
// Test thread only; reads and writes the folder directly.

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>

#include "running.hpp"
#include "store/walk.hpp"
#include "temp_folder.hpp"
#include "util/blake3.hpp"
#include "util/bytes.hpp"
#include "util/utf8.hpp"

namespace tarnwick::testing {

// Every file of a folder the programs keep equal, by its path below the
// folder, with the BLAKE3 of its bytes. What every walk leaves out (hidden
// names, `_meta`, names with a control character, paths too long for a
// row), links and the tables' logs (which travel as rows, not as files) are
// left out here too.
using Snapshot = std::map<std::string, std::string>;

inline Snapshot snapshot(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    Snapshot out;
    std::error_code ec;
    fs::recursive_directory_iterator it(root, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Lexically: the programs may remove the file meanwhile, and
        // `fs::relative` looks the path up on disk.
        const std::string path = it->path().lexically_relative(root).generic_string();
        if (store::sync::walk_skips(name) || store::sync::walk_refuses(path)) {
            if (it->is_directory(ec)) it.disable_recursion_pending();
            continue;
        }
        if (it->is_symlink(ec) || !it->is_regular_file(ec)) continue;
        if (store::sync::is_blob(path)) out[path] = blake3_hex(as_bytes(slurp(it->path())));
    }
    return out;
}

inline std::string hash_of(std::string_view bytes) { return blake3_hex(as_bytes(bytes)); }

inline void write(const std::filesystem::path& file, std::string_view bytes) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace tarnwick::testing
