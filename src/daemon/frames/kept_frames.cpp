// Frames held in a space's own files.

#include "daemon/frames/kept_frames.hpp"

#include <algorithm>

#include "daemon/daemon.hpp"
#include "daemon/editing/editing.hpp"
#include "daemon/frames/making.hpp"
#include "daemon/sessions/sessions.hpp"
#include "daemon/spaces/spaces.hpp"
#include "door/live_space.hpp"
#include "frames/manifest.hpp"
#include "frames/remix.hpp"
#include "model/folder_names.hpp"
#include "model/space_paths.hpp"
#include "util/utf8.hpp"

namespace tarnwick::daemon {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_frames_folder = "_frames";

Result<KeptSpace> held_space(Daemon& d, std::string_view address) {
    if (auto own = space(d, address)) return std::move(*own);
    return replica_dir(d, address);
}

// The space path of a file of the held folder, or none when it would lie
// anywhere else.
std::optional<std::string> inside(std::string_view held, std::string_view relative) {
    const auto safe = space::safe_path(std::string(held) + "/" + std::string(relative));
    if (!safe) return std::nullopt;
    std::string wire = space::wire_path(*safe);
    if (!wire.starts_with(std::string(held) + "/")) return std::nullopt;
    return wire;
}

bool runs(const std::shared_ptr<door::LiveSpace>& live, const std::optional<std::string>& id) {
    return live && id && live->session(*id) != nullptr;
}

std::optional<std::string> session_at(const json& sessions, std::string_view held) {
    if (!sessions.is_array()) return std::nullopt;
    for (const auto& one : sessions)
        if (one.is_object() && one.value("path", json()).is_string() && one["path"].get<std::string>() == held &&
            one.value("id", json()).is_string())
            return one["id"].get<std::string>();
    return std::nullopt;
}

}  // namespace

Result<std::string> hold_files(Daemon& d, std::string_view address, std::string_view name, const FrameFiles& files,
                               Replace replace) {
    const KeptSpace kept = TRY(held_space(d, address));
    const bool viewer = kept.record.replica && kept.record.replica->role == roles::Role::viewer;
    if (viewer || kept.record.home || kept.record.trial)
        return fail(ErrorKind::forbidden, "a frame is kept in a space by an editor or above, at their own copy");
    const std::string held = std::string(k_frames_folder) + "/" + std::string(name);
    if (!space::safe_path(held) || space::wire_path(*space::safe_path(held)) != held)
        return fail(ErrorKind::invalid, held + " is no path inside the frame");
    const std::string author = "owner:" + d.user_did();

    std::vector<std::string> stale;
    if (replace == Replace::yes) {
        auto before = remix::read_tree(kept.folder / held);
        if (before)
            for (const auto& [relative, bytes] : *before)
                if (std::ranges::none_of(files, [&](const auto& file) { return file.first == relative; }))
                    stale.push_back(relative);
    }
    for (const auto& [relative, bytes] : files) {
        const auto path = inside(held, relative);
        if (!path) return fail(ErrorKind::invalid, relative + " is no path inside the frame");
        TRY(keep_file(d, address, *path, bytes, author));
    }
    for (const auto& relative : stale)
        if (const auto path = inside(held, relative)) TRY(drop_file(d, address, *path, author));
    return held;
}

Result<ordered_json> run_held(Daemon& d, std::string_view address, std::string_view held, bool consent) {
    const KeptSpace kept = TRY(held_space(d, address));
    const library::Manifest manifest = TRY(library::Manifest::load(kept.folder / std::string(held)));
    const bool tandem = manifest.frame_type == library::FrameType::tandem;
    std::optional<std::string> id;
    for (const auto& session : kept.record.sessions)
        if (session.path && *session.path == held) {
            id = session.id;
            break;
        }
    if (tandem) stop_changed(d, address);
    bool running = runs(live_space(d, address), id);
    if (!running && (consent || !tandem)) {
        const ordered_json view = TRY(run_folder(d, address, held, true, consent));
        id = session_at(json::parse(view.dump()).value("sessions", json::array()), held);
        running = runs(live_space(d, address), id);
    }
    ordered_json out = ordered_json::object();
    out["id"] = id ? ordered_json(*id) : ordered_json(nullptr);
    out["path"] = held;
    out["running"] = running;
    out["space"] = address;
    return out;
}

Result<ordered_json> make_in_space(Daemon& d, const std::optional<std::string>& conjured_by, std::string_view address,
                                   std::string_view name, const std::map<std::string, std::string>& files,
                                   bool consent) {
    const MadeSet made = TRY(made_set(conjured_by, name, files));
    TRY(made.manifest.check_held(false));
    const KeptSpace kept = TRY(space_any(d, address));
    const fs::path fresh = TRY(remix::fresh_dir(kept.folder / std::string(k_frames_folder), made.name, d.env()));
    const std::string folder_name = fresh.filename().string();
    FrameFiles ordered(made.files.begin(), made.files.end());
    auto held = hold_files(d, address, folder_name, ordered, Replace::no);
    if (!held) {
        // The new folder goes again with what was written into it.
        std::error_code ec;
        fs::remove_all(fresh, ec);
        return std::unexpected(std::move(held.error()));
    }
    ordered_json ran = TRY(run_held(d, address, *held, consent));
    ordered_json out = ordered_json::object();
    out["id"] = ran["id"];
    out["name"] = folder_name;
    out["path"] = ran["path"];
    out["running"] = ran["running"];
    out["space"] = ran["space"];
    return out;
}

}  // namespace tarnwick::daemon
