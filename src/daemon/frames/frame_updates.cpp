#include "daemon/frames/frame_updates.hpp"

#include <algorithm>
#include <exception>
#include <mutex>
#include <string>

#include "daemon/backups/backups.hpp"
#include "daemon/daemon.hpp"
#include "daemon/feed.hpp"
#include "daemon/frames/catalogs.hpp"
#include "model/named_keys.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace tarnwick::daemon {
namespace {

using Failure = std::unexpected<library::InstallFailure>;

Failure refused(ErrorKind kind, std::string message) {
    return Failure(library::InstallFailure{std::in_place_type<Error>, Error{kind, std::move(message)}});
}

// An id that names one folder of the library and can be said in a line.
bool plain_id(std::string_view id) {
    if (id.empty() || id == "." || id == "..") return false;
    return std::none_of(id.begin(), id.end(),
                        [](char c) { return c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// Two updates of one frame would build in the same staging folders.
std::mutex& update_turn() {
    static std::mutex turn;
    return turn;
}

}  // namespace

std::vector<updates::Update> updates(Daemon& d) {
    try {
        return updates::available(d.dir(), read_catalogs(d));
    } catch (const std::exception& e) {
        diag("frames", std::string("listing the updates on offer: ") + e.what());
        return {};
    }
}

std::expected<updates::Update, library::InstallFailure> update_tool(Daemon& d, std::string_view asked,
                                                                    const library::Consent& consent) {
    const std::string id(trim_unicode_space(asked));
    if (!plain_id(id)) return refused(ErrorKind::invalid, keys::quoted(id) + " is not a frame's id");
    try {
        const auto catalogs = read_catalogs(d);
        std::lock_guard turn(update_turn());
        const auto waiting = updates::available(d.dir(), catalogs);
        const auto found = std::find_if(waiting.begin(), waiting.end(), [&](const auto& u) { return u.id == id; });
        if (found == waiting.end()) return refused(ErrorKind::not_found, id + " has no update waiting");
        if (auto kept = keep_frame_history(d, id, k_update_label, true); !kept)
            return Failure(library::InstallFailure{std::in_place_type<Error>, kept.error()});
        TRY(updates::apply(d.dir(), *found, catalogs, consent));
        reload_frame_sessions(d, id);
        tell_changed(d, "frames", std::nullopt);
        return *found;
    } catch (const std::exception& e) {
        return refused(ErrorKind::internal, "the update of " + id + " stopped: " + e.what());
    }
}

}  // namespace tarnwick::daemon
