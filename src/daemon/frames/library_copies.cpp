#include "daemon/frames/library_copies.hpp"

#include <filesystem>
#include <system_error>
#include <utility>

#include "daemon/daemon.hpp"
#include "daemon/feed.hpp"
#include "daemon/frames/installs.hpp"
#include "daemon/frames/library.hpp"
#include "daemon/spaces/spaces.hpp"
#include "frames/manifest.hpp"
#include "frames/remix.hpp"
#include "frames/updates.hpp"
#include "model/folder_names.hpp"
#include "model/space_paths.hpp"
#include "util/files.hpp"
#include "util/utf8.hpp"

namespace tarnwick::daemon {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_not_in_space = "path: a folder of this space";

// A fresh library folder named from `name` holding a copy of `source`
// marked as forked from `from`; the folder is removed again when the copy
// or the mark fails.
Result<fs::path> copied_in(Daemon& d, const fs::path& source, std::string_view name, std::string_view from) {
    const fs::path fresh = TRY(remix::fresh_dir(library::dir(d.dir()), name, d.env()));
    auto copied = remix::copy_dir(source, fresh, remix::Skip::data_and_git);
    if (copied) copied = updates::mark_forked(fresh, from);
    if (!copied) {
        std::error_code ec;
        fs::remove_all(fresh, ec);
        return std::unexpected(std::move(copied.error()));
    }
    return fresh;
}

// The library's entry of a fresh copy, told to the feed first.
Result<library::Offer> entry_of_copy(Daemon& d, const fs::path& fresh) {
    tell_changed(d, "frames", std::nullopt);
    auto entry = library_entry(d, fresh.filename().string());
    if (!entry) return fail(ErrorKind::invalid, "the copy did not take");
    return std::move(*entry);
}

// The folder of the space a frame is kept from: its own, else the copy
// kept here.
Result<fs::path> space_folder(Daemon& d, std::string_view address) {
    auto own = space(d, address);
    if (own) return own->folder;
    return TRY(replica_dir(d, address)).folder;
}

// Where a space's frame lies, for a path a person may reach in the space
// (no "..", nothing hidden); the manifest is never read through a path
// that leaves the space.
Result<fs::path> held_folder(Daemon& d, std::string_view address, std::string_view path) {
    const fs::path root = TRY(space_folder(d, address));
    const auto safe = space::visible_path(path);
    if (!safe || safe->empty()) return fail(ErrorKind::invalid, std::string(k_not_in_space));
    return root / *safe;
}

}  // namespace

Result<library::Offer> copy_to_library(Daemon& d, std::string_view raw_id) {
    const std::string id(trim_unicode_space(raw_id));
    const auto found = library::find_on_disk(d.dir(), id);
    if (!found || !found->folder) return fail(ErrorKind::not_found, "no frame called " + id + " on this device");
    if (found->source != "shipped")
        return fail(ErrorKind::invalid, id + " is already yours to edit at " + found->folder->string());
    const fs::path fresh = TRY(copied_in(d, *found->folder, id, id));
    return entry_of_copy(d, fresh);
}

Result<library::Offer> keep_held(Daemon& d, std::string_view address, std::string_view path) {
    const fs::path folder = TRY(held_folder(d, address, path));
    std::error_code ec;
    if (!fs::is_regular_file(folder / "frame.json", ec))
        return fail(ErrorKind::invalid, "a frame has a frame.json at its root");
    const library::Manifest manifest = TRY(library::Manifest::load(folder));
    const fs::path fresh = TRY(copied_in(d, folder, manifest.name, address));
    return entry_of_copy(d, fresh);
}

FrameResult<library::Offer> adopt(Daemon& d, const AdoptAsk& ask, const library::Consent& consent) {
    // A NUL would cut the path short where the system reads it.
    if (ask.path.find('\0') != std::string::npos) return fail(ErrorKind::not_found, "nothing at " + ask.path);
    fs::path folder = ask.path;
    if (ask.space) {
        folder = TRY(held_folder(d, *ask.space, ask.path));
    } else {
        // A path that resolves to nothing (too long, links in a loop) has no
        // manifest to read.
        std::error_code ec;
        folder = fs::canonical(folder, ec);
        if (ec) return fail(ErrorKind::not_found, "nothing at " + ask.path);
    }
    const library::Manifest manifest = TRY(library::Manifest::load(folder));
    if (auto allowed = consent.check(manifest); !allowed) return std::unexpected(std::move(allowed.error()));
    if (ask.space) return keep_held(d, *ask.space, ask.path);
    return adopt_tool(d, folder);
}

}  // namespace tarnwick::daemon
