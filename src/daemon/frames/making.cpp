// Frames made, changed, unpacked and rewritten from what a caller hands
// over whole.

#include "daemon/frames/making.hpp"

#include <filesystem>
#include <iostream>
#include <system_error>
#include <utility>

#include "daemon/backups/backups.hpp"
#include "daemon/daemon.hpp"
#include "daemon/feed.hpp"
#include "daemon/frames/frames.hpp"
#include "daemon/frames/kept_frames.hpp"
#include "daemon/frames/library.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/sync/sync.hpp"
#include "frames/manifest.hpp"
#include "frames/updates.hpp"
#include "model/folder_names.hpp"
#include "util/utf8.hpp"

namespace tarnwick::daemon {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_frames_folder = "_frames";

void remove_folder(const fs::path& folder) {
    std::error_code ec;
    fs::remove_all(folder, ec);
}

// The library's entry of `id`, after "frames" was told; `missing` when the
// listing lacks it.
Result<library::Offer> listed_entry(Daemon& d, const std::string& id, std::string_view missing) {
    tell_changed(d, "frames", std::nullopt);
    for (auto& offer : library(d))
        if (offer.id == id) return std::move(offer);
    return fail(ErrorKind::invalid, std::string(missing));
}

// Moves the unpacked folder to the first free folder named from `name`
// in the library; never over a folder that is there, so a make that took
// the name meanwhile keeps it and this one takes the next.
Result<fs::path> move_to_name(Daemon& d, const fs::path& unpacked, std::string_view name) {
    std::string stem = remix::safe_folder_name(name);
    if (stem.empty()) stem = "copy";
    const fs::path parent = library::dir(d.dir());
    for (int n = 1; n <= 999; ++n) {
        const fs::path target = parent / (n == 1 ? stem : stem + "_" + std::to_string(n));
        if (target == unpacked) continue;
        auto moved = d.env().rename_new(unpacked, target);
        if (moved) return target;
        if (moved.error().kind != ErrorKind::conflict) return std::unexpected(std::move(moved.error()));
    }
    return fail(ErrorKind::conflict, "a thousand folders named " + stem + " under " + parent.string());
}

ordered_json held_answer(const ordered_json& ran, std::string_view name, bool updated) {
    // Keys in byte order: id, name, path, running, space, updated.
    ordered_json out = ordered_json::object();
    out["id"] = ran.value("id", ordered_json(nullptr));
    out["name"] = name;
    out["path"] = ran.value("path", ordered_json(nullptr));
    out["running"] = ran.value("running", ordered_json(false));
    out["space"] = ran.value("space", ordered_json(nullptr));
    if (updated) out["updated"] = true;
    return out;
}

}  // namespace

Result<MadeSet> made_set(const std::optional<std::string>& conjured_by, std::string_view name, const MadeFiles& files) {
    MadeSet made;
    made.name = std::string(trim_unicode_space(name));
    if (made.name.empty()) return fail(ErrorKind::invalid, "a frame needs a name");
    if (!files.contains("public/index.html")) return fail(ErrorKind::invalid, "a frame needs public/index.html");
    made.files = files;
    if (!made.files.contains("frame.json")) {
        json named = json::object();
        named["name"] = made.name;
        made.files["frame.json"] = to_compact(named);
    }
    if (conjured_by) {
        auto parsed = parse_json_strict(made.files["frame.json"]);
        if (!parsed) return fail(ErrorKind::invalid, "frame.json: " + parsed.error().message);
        if (!parsed->is_object()) return fail(ErrorKind::invalid, "frame.json is not an object");
        (*parsed)["conjured_by"] = *conjured_by;
        made.files["frame.json"] = to_pretty(*parsed);  // a plain json map: keys in byte order
    }
    made.manifest = TRY(library::Manifest::parse(made.files["frame.json"]));
    return made;
}

FrameResult<library::Offer> make_in_library(Daemon& d, const Maker& maker, std::string_view name,
                                            const MadeFiles& files) {
    MadeSet made = TRY(made_set(maker.conjured_by, name, files));
    if (maker.agent)
        if (auto allowed = library::Consent::no_whole_network().check(made.manifest); !allowed)
            return std::unexpected(std::move(allowed.error()));
    const fs::path fresh = TRY(remix::fresh_dir(library::dir(d.dir()), name, d.env()));
    remix::WriteSet set;
    for (auto& [path, text] : made.files) set.emplace(path, std::move(text));
    if (auto written = remix::write_files(fresh, set); !written) {
        remove_folder(fresh);
        return std::unexpected(std::move(written.error()));
    }
    return TRY(listed_entry(d, utf8_replace_bad_runs(fresh.filename().string()), "the frame did not take"));
}

Result<ordered_json> change_in_space(Daemon& d, const Maker& maker, std::string_view address, std::string_view frame,
                                     const MadeFiles& files) {
    const KeptSpace kept = TRY(space_any(d, address));
    const std::string folder = remix::safe_folder_name(frame);
    std::error_code ec;
    const auto status = fs::symlink_status(kept.folder / std::string(k_frames_folder) / folder / "frame.json", ec);
    if (folder.empty() || folder != frame || ec || !fs::is_regular_file(status))
        return fail(ErrorKind::invalid, std::string(frame) + " is not a frame kept in this space's frames");
    if (const auto sent = files.find("frame.json"); sent != files.end()) {
        const library::Manifest manifest = TRY(library::Manifest::parse(sent->second));
        TRY(manifest.check_held(false));
    }
    const FrameFiles ordered(files.begin(), files.end());
    const std::string held = TRY(hold_files(d, address, folder, ordered, Replace::no));
    const ordered_json ran = TRY(run_held(d, address, held, !maker.agent));
    return held_answer(ran, folder, true);
}

FrameResult<library::Offer> adopt_zip(Daemon& d, std::string_view archive, const library::Consent& consent) {
    fs::path folder = TRY(remix::fresh_dir(library::dir(d.dir()), "incoming", d.env()));
    auto unpacked = remix::unpack_zip(archive, folder);
    if (!unpacked) {
        remove_folder(folder);
        return std::unexpected(std::move(unpacked.error()));
    }
    if (*unpacked == 0) {
        remove_folder(folder);
        return fail(ErrorKind::invalid, "the zip holds no files");
    }
    std::error_code ec;
    if (fs::exists(fs::symlink_status(folder / "frame.json", ec))) {
        auto manifest = library::Manifest::load(folder);
        if (!manifest) {
            remove_folder(folder);
            return std::unexpected(std::move(manifest.error()));
        }
        if (auto allowed = consent.check(*manifest); !allowed) {
            remove_folder(folder);
            return std::unexpected(std::move(allowed.error()));
        }
        if (!manifest->name.empty()) {
            auto moved = move_to_name(d, folder, manifest->name);
            if (!moved) {
                remove_folder(folder);
                return std::unexpected(std::move(moved.error()));
            }
            folder = std::move(*moved);
        }
    }
    if (fs::exists(fs::symlink_status(folder / "frame.json", ec))) TRY(updates::mark_mine(folder));
    return TRY(listed_entry(d, utf8_replace_bad_runs(folder.filename().string()), "the copy did not take"));
}

FrameResult<void> set_tool_files(Daemon& d, std::string_view id, const remix::WriteSet& files,
                                 const library::Consent& consent, std::string_view label) {
    if (const auto sent = files.find("frame.json"); sent != files.end() && sent->second) {
        const library::Manifest manifest = TRY(library::Manifest::parse(*sent->second));
        if (auto allowed = consent.check(manifest); !allowed) return std::unexpected(std::move(allowed.error()));
    }
    const fs::path folder = TRY(own_source(d, id));
    TRY(keep_frame_history(d, id, label, false));
    TRY(remix::write_files(folder, files));
    library_written(d);
    reload_frame_sessions(d, id);
    tell_changed(d, "frames", std::nullopt);
    return {};
}

void library_written(Daemon& d) {
    const auto own = home(d);
    if (!own || !live_space(d, own->address)) return;
    auto scanned = scan_space(d, own->address);
    if (!scanned) {
        std::cerr << "scan " << own->address << ": " << scanned.error().message << "\n";
        return;
    }
    if (*scanned > 0) (void)touched(d, own->address, Exchange::yes, Push::yes);
}

}  // namespace tarnwick::daemon
