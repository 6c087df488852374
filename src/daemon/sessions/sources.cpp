// Where a session's code comes from, the questions asked of one session,
// and its view.

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <system_error>

#include "daemon/daemon.hpp"
#include "daemon/data_root.hpp"
#include "daemon/frames/frames.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/sessions/sessions.hpp"
#include "door/live_space.hpp"
#include "frames/fingerprint.hpp"
#include "frames/library.hpp"
#include "frames/manifest.hpp"
#include "model/space_paths.hpp"
#include "rows/published.hpp"
#include "rows/row_readers.hpp"
#include "util/files.hpp"

namespace tarnwick::daemon {
namespace {

namespace fs = std::filesystem;

// Answers questions about a session without starting it: where its code lies, whether it draws a
// space, whether its code is gone, and what the owner's pages show of it. `session_source` is the
// centre, turning a session into a code folder and a parsed manifest, or into a refusal. `draws`
// and `session_info` absorb that refusal into their answer, while `code_gone` asks just whether
// the folder is still there, so a broken manifest is not taken for vanished code. What is kept
// between calls is one mutex-guarded cache of fingerprints for the views.
constexpr std::string_view k_conjure_frame = "conjure_cauldron";

std::string last_piece(std::string_view path) {
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Follows links, and an error while looking counts as no folder instead of throwing.
bool is_folder(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// A folder of the space may be a link to a folder elsewhere on this
// computer, but never into this profile's own data (its vault, the other
// spaces) or the program's: what the owner may not link in, no session
// reaches either.
bool reaches_own_data(Daemon& d, const fs::path& space_folder, const fs::path& canonical) {
    std::error_code ec;
    const fs::path space = fs::canonical(space_folder, ec);
    // Asked before the guarded roots: a space stored beneath the profile folder would otherwise
    // have its own folders refused as profile data.
    if (!ec && path_holds(space, canonical)) return false;
    for (const fs::path& guarded : {d.dir(), own_data_of(d.dir())}) {
        const fs::path root = fs::canonical(guarded, ec);
        if (!ec && path_holds(root, canonical)) return true;
    }
    return false;
}

// The fingerprint a view shows, kept per folder with the list of its
// files' paths, sizes and times: a view asks again on every page load, and
// a folder nobody touched need not be hashed each time. The gates never use
// it (sync may place a changed file under an unchanged size and time).
class ViewPrints {
public:
    // The lock is held for the lookup and for the store, not while the folder is hashed, so a
    // large folder does not hold up views of others. Two threads may then hash the same folder at
    // once; the later store wins.
    std::string of(const fs::path& folder) {
        std::string mark = stat_mark(folder);
        {
            std::lock_guard lock(mutex_);
            if (auto kept = kept_.find(folder); kept != kept_.end() && kept->second.first == mark)
                return kept->second.second;
        }
        // Hashed after the mark was taken: a file altered in between leaves the older mark in the
        // cache, so the next call sees a different one and hashes again.
        std::string print = updates::fingerprint(folder);
        std::lock_guard lock(mutex_);
        kept_[folder] = {std::move(mark), print};
        return print;
    }

private:
    static std::string stat_mark(const fs::path& folder) {
        std::vector<fs::path> files;
        updates::walk(folder, folder, files);
        // The mark is compared as one string, so the files need a fixed order whatever order the
        // walk found them in.
        std::sort(files.begin(), files.end());
        std::string mark;
        for (const fs::path& file : files) {
            std::error_code ec;
            const auto size = fs::file_size(folder / file, ec);
            const auto time = fs::last_write_time(folder / file, ec);
            mark += file.generic_string();
            // A file name cannot hold a NUL, so the path ends here without doubt. A file `a.js` of
            // 12 bytes gives `a.js`, NUL, `12:`, its time and a newline.
            mark += '\0';
            mark += std::to_string(ec ? 0 : size);
            mark += ':';
            // In nanoseconds as a 64-bit count: libc++'s file clock counts in
            // 128 bits, which `to_string` takes for none of its kinds.
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
            mark += std::to_string(ec ? 0 : ns);
            mark += '\n';
        }
        return mark;
    }

    std::mutex mutex_;
    // Folder to its mark and fingerprint, in that order. A changed folder overwrites its entry;
    // entries are not removed while the process runs.
    std::map<fs::path, std::pair<std::string, std::string>> kept_;
};

// One cache for the whole process, built on first use; the language makes that first construction
// safe between threads.
ViewPrints& view_prints() {
    static ViewPrints prints;
    return prints;
}

}  // namespace

// The first offer with the id decides: when it has no folder the answer is none, and later offers
// are not looked at.
std::optional<fs::path> frame_folder(Daemon& d, std::string_view frame) {
    for (const library::Offer& offer : library::on_disk(d.dir())) {
        if (offer.id != frame) continue;
        if (!offer.folder) return std::nullopt;
        std::error_code ec;
        fs::path canonical = fs::canonical(*offer.folder, ec);
        // A folder that cannot be resolved is still answered, by the path the library gave.
        return ec ? *offer.folder : canonical;
    }
    return std::nullopt;
}

// Without a `path` the library decides and a missing frame is not found. With one, the checks run
// from cheap to costly: the path's form, the folder, the manifest, then where the folder really
// lies once links are followed.
Result<SessionSource> session_source(Daemon& d, const fs::path& folder, const space::Session& session) {
    if (!session.path) {
        const auto code = frame_folder(d, session.frame);
        if (!code) return fail(ErrorKind::not_found, "no frame called " + session.frame + " on this device");
        library::Manifest manifest = TRY(library::Manifest::load(*code));
        // Both flags are read before the manifest is moved into the result.
        const bool multihost = manifest.multihost;
        const bool static_frame = manifest.frame_type == library::FrameType::static_page;
        return SessionSource{*code, multihost, static_frame, std::move(manifest)};
    }
    const std::string& path = *session.path;
    const auto safe = space::safe_path(path);
    if (!safe) return fail(ErrorKind::invalid, path + " is not a path of this space");
    const fs::path joined = folder / *safe;
    const std::string no_folder = "no folder called " + path + " in this space";
    if (!is_folder(joined)) return fail(ErrorKind::not_found, no_folder);

    library::Manifest manifest = library::Manifest::defaults();
    if (session.runtime == space::Runtime::static_) {
        // A static session reads no manifest: it keeps the defaults and is named after its folder,
        // so `notes/site` is called `site`.
        manifest.name = last_piece(path);
    } else {
        std::error_code ec;
        if (!fs::is_regular_file(joined / "frame.json", ec))
            return fail(ErrorKind::invalid, path + " has no frame.json: it runs as a site");
        manifest = TRY(library::Manifest::load(joined));
        const auto record = space::Space::load(folder, d.env());
        // What a manifest may hold depends on whether this space is the home. A record that cannot
        // be loaded counts as not the home.
        TRY(manifest.check_held(record && record->home));
    }
    std::error_code ec;
    // Resolved because the folder test above follows links: a link inside the space may lead
    // anywhere on the disk, and it is the target that must be judged.
    fs::path code = fs::canonical(joined, ec);
    if (ec) code = joined;
    else if (reaches_own_data(d, folder, code)) return fail(ErrorKind::forbidden, no_folder);
    const bool multihost = manifest.multihost;
    const bool static_frame = manifest.frame_type == library::FrameType::static_page;
    return SessionSource{std::move(code), multihost, static_frame, std::move(manifest)};
}

bool draws(Daemon& d, const fs::path& folder, const space::Session& session) {
    // A source that is refused, or a manifest that names no kind, draws nothing; the reason for
    // the refusal is dropped here.
    const auto source = session_source(d, folder, session);
    if (!source || !source->manifest.kind) return false;
    const library::Presents kind = *source->manifest.kind;
    return kind == library::Presents::space || kind == library::Presents::home || kind == library::Presents::admin;
}

bool code_gone(Daemon& d, const fs::path& folder, const space::Session& session) {
    if (!session.path) return !frame_folder(d, session.frame);
    const auto safe = space::safe_path(*session.path);
    // Asks for the folder alone. One that exists but has lost its frame.json is refused by
    // `session_source` and yet is not gone.
    return !safe || !is_folder(folder / *safe);
}

bool conjure_stays(const space::Space& record, std::string_view id) {
    if (!record.home) return false;
    const space::Session* session = record.session(id);
    if (!session || session->frame != k_conjure_frame) return false;
    // With two conjure sessions the count is 2 and either may go; once one is left the count is 1
    // and that one stays.
    return std::ranges::count_if(record.sessions, [](const space::Session& s) { return s.frame == k_conjure_frame; }) ==
           1;
}

std::vector<std::string> own_session_ids(Daemon& d, std::string_view address) {
    const std::string me = d.user_did();
    std::vector<std::string> out = from_log(d, address, [&me](const store::Store& rows) {
        std::vector<std::string> ids;
        for (const space::SessionRow& row : space::sessions_in(rows))
            if (row.by == me) ids.push_back(row.id);
        return ids;
    });
    std::sort(out.begin(), out.end());
    // `unique` drops neighbours that are equal, so it relies on the sort before it.
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Never refuses: when the source cannot be resolved the view is built from default manifest
// values, a null `folder` and the flags worked out below.
ordered_json session_info(Daemon& d, std::string_view address, const fs::path& folder, const space::Space& record,
                          const space::Session& session, const std::shared_ptr<const door::LiveSpace>& live,
                          const std::set<std::string>& pinned, const space::Published& published) {
    auto source = session_source(d, folder, session);
    // Copied out before the next line moves the manifest from the same source. An empty `code`
    // from here on means that the source was refused.
    const std::optional<fs::path> code = source ? std::optional<fs::path>(source->folder) : std::nullopt;
    const library::Manifest manifest = source ? std::move(source->manifest) : library::Manifest::defaults();
    const bool running = live && live->session(session.id) != nullptr;
    const usage::Summary counts = usage_of(d, address, session.id);
    const std::string icon = code ? manifest::icon_of(*code, manifest) : std::string();

    bool changed = false;
    bool missing = false;
    // Three cases. Never approved: nothing to compare with, so at most missing. Approved but
    // without usable code: changed, and also missing if the folder itself is gone. Approved with
    // code: changed when the fingerprints differ. An approved session whose frame.json no longer
    // parses is thus changed but not missing.
    if (!session.approved) {
        missing = !code && code_gone(d, folder, session);
    } else if (!code) {
        changed = true;
        missing = code_gone(d, folder, session);
    } else {
        changed = view_prints().of(*code) != *session.approved;
    }
    const std::string seat = record.seat(session.id).value_or("");

    ordered_json out = ordered_json::object();
    out["id"] = session.id;
    out["frame"] = session.frame;
    out["title"] = session.title;
    // The manifest's name comes first, then the session's path, then its frame id.
    out["name"] = !manifest.name.empty() ? manifest.name : session.path ? *session.path : session.frame;
    out["type"] = library::to_string(manifest.frame_type);
    out["folder"] = code ? ordered_json(code->string()) : ordered_json(nullptr);
    out["running"] = running;
    // `changed` and `missing` are written when true and left out otherwise, so a reader must take
    // absence as false.
    if (changed) out["changed"] = true;
    if (missing) out["missing"] = true;
    if (session.path) {
        out["path"] = *session.path;
        out["runtime"] = session.runtime == space::Runtime::static_ ? "static" : "frame";
    }
    out["seat"] = seat;
    if (running && !seat.empty())
        out["origin"] = "http://v" + seat + ".localhost:" + std::to_string(d.addr().port);
    if (session.open) out["open"] = *session.open;
    out["pinned"] = pinned.contains(session.id);
    out["published"] = published.reach_of_session(record, session.id).has_value();
    if (session.for_) out["for"] = *session.for_;
    out["opens30"] = counts.opens30;
    if (counts.last_opened) out["last_opened"] = *counts.last_opened;
    if (!icon.empty()) out["icon"] = icon;
    if (!manifest.color.empty()) out["color"] = manifest.color;
    return out;
}

}  // namespace tarnwick::daemon
