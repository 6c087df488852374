#pragma once
// A profile folder with its backups folder, and the checks the store's
// tests share: what a snapshot holds, restored and compared with a copy.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "backup/backups.hpp"
#include "temp_folder.hpp"

namespace tarnwick::backup::testing {

namespace fs = std::filesystem;
using tarnwick::testing::slurp;
using tarnwick::testing::spill;

// Every regular file and link below `root` (hidden names included), as
// path -> bytes, or "-> target" for a link.
inline std::map<std::string, std::string> tree_of(const fs::path& root) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    if (!fs::exists(root, ec)) return out;
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const auto rel = fs::relative(it->path(), root).generic_string();
        if (it->is_symlink()) out[rel] = "-> " + fs::read_symlink(it->path()).string();
        else if (it->is_regular_file()) out[rel] = slurp(it->path());
    }
    return out;
}

// Puts every item of snapshot `id` back below `into`, as the daemon's
// restores do: paths through `safe_rel`, files through `restore`, links
// through `relink`. Gives the first failure's text, or "".
inline std::string restore_all(const Backups& backups, const std::string& id, const fs::path& into) {
    auto items = backups.items(id);
    if (!items) return items.error().message;
    for (const auto& item : *items) {
        const auto rel = safe_rel(item.p);
        if (!rel) return "unsafe path " + item.p;
        auto done = item.l ? relink(into / *rel, *item.l) : backups.restore(item.h.value_or(""), into / *rel);
        if (!done) return item.p + ": " + done.error().message;
    }
    return "";
}

class BackupTest : public ::testing::Test {
protected:
    fs::path profile() const { return folder_.path() / "profile"; }
    fs::path root() const { return profile() / "backups"; }
    fs::path scratch() const { return folder_.path() / "scratch"; }
    void put(const std::string& rel, std::string_view bytes) const { spill(profile() / rel, bytes); }

    Snapshot take_profile(Backups& backups, Index& index) const {
        auto taken = backups.take(Kind::profile, "", "", false, profile(), profile_skip, index);
        EXPECT_TRUE(taken) << taken.error().message;
        return taken ? *taken : Snapshot{};
    }

    tarnwick::testing::TempFolder folder_;
};

}  // namespace tarnwick::backup::testing
