// Lookups around a library frame's folder and its running code: whether a
// page may read and rewrite its source, the source itself, a session's
// kept log lines, a page's error kept among them, and the reference texts.

#include <system_error>

#include "daemon/daemon.hpp"
#include "daemon/frames/frames.hpp"
#include "daemon/sessions/sessions.hpp"
#include "door/live_space.hpp"
#include "frames/manifest.hpp"
#include "frames/page_error.hpp"
#include "frames/reference.hpp"
#include "frames/remix.hpp"
#include "store/library.hpp"
#include "util/files.hpp"

namespace tarnwick::daemon {
namespace {

namespace fs = std::filesystem;

// Follows every link in the path and needs the path to exist, so a folder that is gone is an error
// here.
Result<fs::path> resolved(const fs::path& path) {
    std::error_code ec;
    fs::path out = fs::canonical(path, ec);
    if (ec) return fail(ErrorKind::io, path.string() + ": " + ec.message());
    return out;
}

}  // namespace

// The gate for reading or rewriting a frame's source. A built-in id is refused before any lookup,
// so it is told to make a copy whether or not it has a folder.
Result<fs::path> own_source(Daemon& d, std::string_view id) {
    if (library::is_built_in(id))
        return fail(ErrorKind::forbidden,
                    std::string(id) + " comes with Tarnwick and is kept as the app has it — make a copy to change it");
    const auto folder = frame_folder(d, id);
    if (!folder) return fail(ErrorKind::not_found, "no frame called " + std::string(id));
    fs::path frame = TRY(resolved(*folder));
    const fs::path profile = TRY(resolved(d.dir()));
    // Both paths had their links resolved first. Compared as written, a frame linked into the
    // profile from `/work/x` would seem to lie inside it, and a profile itself reached through a
    // link might not match its own frames.
    if (!path_holds(profile, frame))
        return fail(ErrorKind::forbidden, "this frame's folder is not under the profile — only frames kept here can be "
                                          "read and rewritten from a page");
    return frame;
}

// Reads through `own_source`, so a page gets the same refusals here as when it asks for the
// folder.
Result<std::map<std::string, std::string>> frame_files(Daemon& d, std::string_view id) {
    const fs::path folder = TRY(own_source(d, id));
    return remix::read_files(folder);
}

Result<std::string> frame_files_json(Daemon& d, std::string_view id) {
    const fs::path folder = TRY(own_source(d, id));
    return remix::read_files_json(folder);
}

// A missing folder, a manifest that does not load and a failed check all answer false alike; no
// reason is given.
bool may_be_kept(Daemon& d, std::string_view id) {
    const auto folder = frame_folder(d, id);
    if (!folder) return false;
    const auto manifest = library::Manifest::load(*folder);
    return manifest && manifest->check_held(false);
}

// The lines are asked for whether or not the code still runs, so a stopped session can show its
// last ones. Without an arbiter `running` is false.
ordered_json frame_logs(Daemon& d, std::string_view address, std::string_view session) {
    const std::string instance = door::instance_id(address, session);
    const auto arbiter = compute(d);
    ordered_json out = ordered_json::object();
    out["lines"] = d.frame_logs()->lines(instance);
    out["running"] = arbiter && arbiter->is_running(instance);
    return out;
}

// Kept under the same instance id that `frame_logs` reads, which is what puts the page's error
// among that session's lines.
void page_error(Daemon& d, std::string_view address, std::string_view session, std::string_view text) {
    d.frame_logs()->keep(door::instance_id(address, session), arbiter::page_error_line(text));
}

ordered_json reference(Daemon&) { return reference::texts(); }

}  // namespace tarnwick::daemon
