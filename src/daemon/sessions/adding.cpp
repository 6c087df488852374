// Adding a library frame to a space as a session, the keeper's default
// frames, and the default layout started as a space's drawer.

#include "daemon/daemon.hpp"
#include "daemon/feed.hpp"
#include "daemon/frames/frames.hpp"
#include "daemon/published/published.hpp"
#include "daemon/seats/seats.hpp"
#include "daemon/sessions/sessions.hpp"
#include "daemon/space_edits.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/views.hpp"
#include "door/live_space.hpp"
#include "frames/manifest.hpp"
#include "model/keeper.hpp"
#include "model/settings.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace tarnwick::daemon {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_room_frame = "control_room";
constexpr std::size_t k_title_chars = 96;

std::optional<library::Presents> kind_named(std::string_view kind) {
    if (kind == "space") return library::Presents::space;
    if (kind == "conjure") return library::Presents::conjure;
    if (kind == "chat") return library::Presents::chat;
    return std::nullopt;
}

// A frame that presents as one of the person's own tools belongs in their
// home; a frame that presents a space, or nothing, goes anywhere.
bool own_tool(const library::Manifest& manifest) {
    return manifest.kind && *manifest.kind != library::Presents::space;
}

std::string chosen_id(const space::Space& record, std::string_view frame) {
    if (frame == k_room_frame && !record.session(frame)) return std::string(frame);
    return record.fresh_session_id(frame);
}

}  // namespace

// Reconciling is built by the area of published records; until then there
// is nothing more to line up, as a raise takes it.
Result<void> line_up_sessions(Daemon& d, std::string_view address) {
    return reconcile_sessions(d, address);
}

Result<std::string> default_of(Daemon& d, std::string_view kind) {
    const auto wanted = kind_named(kind);
    const keeper::Keeper person = d.keeper();
    const auto chosen = person.defaults.find(std::string(kind));
    if (!wanted || chosen == person.defaults.end() || !library_has(d.dir(), chosen->second, *wanted))
        return fail(ErrorKind::not_found, "no default frame for " + std::string(kind));
    return chosen->second;
}

Result<library::Manifest> layout_of(Daemon& d, const space::Space& record, std::string_view frame) {
    const auto code = frame_folder(d, frame);
    if (!code) return fail(ErrorKind::not_found, "no frame called " + std::string(frame) + " on this device");
    library::Manifest manifest = TRY(library::Manifest::load(*code));
    const library::Presents wanted = record.home ? library::Presents::home : library::Presents::space;
    if (manifest.kind != wanted)
        return fail(ErrorKind::invalid,
                    std::string(frame) + " does not draw a " + (record.home ? "home" : "space"));
    return manifest;
}

Result<json> add_session(Daemon& d, std::string_view address, std::string_view frame, std::string_view title) {
    return add_session_for(d, address, frame, title, std::nullopt);
}

Result<json> add_session_for(Daemon& d, std::string_view address, std::string_view frame, std::string_view title,
                             const std::optional<std::string>& for_) {
    TRY(space::check_frame_id(frame));
    const KeptSpace found = TRY(space_any(d, address));
    std::string id = chosen_id(found.record, frame);
    const auto code = frame_folder(d, frame);
    if (!code)
        return fail(ErrorKind::not_found, "no frame called " + std::string(frame) + " on this device — install it first");
    const library::Manifest manifest = TRY(library::Manifest::load(*code));
    if (manifest.frame_type == library::FrameType::web)
        return fail(ErrorKind::invalid, "a web frame runs in the browser tab that hosts it, not on a daemon");
    if (own_tool(manifest) && found.record.tier != space::Tier::own)
        return fail(ErrorKind::forbidden, std::string(frame) +
                                              " is one of your own tools: it runs in your home, never in a space "
                                              "other people reach");
    if (found.record.home && !for_ && manifest.kind == library::Presents::conjure &&
        std::ranges::any_of(found.record.sessions,
                            [&](const space::Session& s) { return s.frame == frame && !s.for_; }))
        return info(d, found.folder, found.record);
    // A server half never runs in a viewer's copy; refused before anything
    // is stored rather than after.
    TRY(backend_runs_here(found.record, manifest));

    space::Session session;
    session.id = id;
    session.frame = std::string(frame);
    session.title = std::string(utf8_prefix(trim_unicode_space(title), k_title_chars));
    session.for_ = for_;
    session.since = d.env().now_ms();
    space::Space seated = found.record;
    seated.sessions.push_back(session);
    (void)seat_all(d, address, seated);
    auto moved = seats_moved(found.record, seated);

    const space::Space saved = TRY(edit_space(d, address, [&](space::Space& record) {
        // An add that ran meanwhile may have taken the id ("control_room"
        // is chosen by name): the stored record decides. The seat that
        // add made stays its own; this session is seated afresh.
        const bool taken = record.session(session.id) != nullptr;
        if (taken) {
            std::erase_if(moved, [&](const auto& entry) { return entry.first == session.id; });
            session.id = record.fresh_session_id(frame);
        }
        record.sessions.push_back(session);
        for (const auto& [seat, at] : moved) record.seats[seat] = at;
        if (taken) (void)seat_ids(d, record, {WantedSeat{session.id, true}}, SeatMap{});
        return true;
    }));
    id = session.id;

    if (const auto live = live_space(d, address)) {
        auto run = TRY(start_tool(d, live, id, *code, manifest, std::nullopt));
        live->runs.write([&](auto& runs) { runs.push_back(std::move(run)); });
        TRY(line_up_sessions(d, address));
    }
    changed(d, "spaces");
    return info(d, found.folder, saved);
}

std::shared_ptr<door::FrameRun> start_own_default(Daemon& d, const std::shared_ptr<door::LiveSpace>& live,
                                                  const fs::path& folder, const space::Space& record) {
    const auto frame = default_of(d, "space");
    if (!frame || record.home) return nullptr;
    const std::string now = !record.layout_id.empty() ? record.layout_id
                            : !record.renderer.empty() ? record.renderer
                                                       : std::string(door::k_space_drawer);
    if (*frame == now || *frame == door::k_space_drawer) return nullptr;
    if (!layout_of(d, record, *frame)) return nullptr;

    const auto edited = edit_space(d, live->address, [&](space::Space& stored) {
        return seat_ids(d, stored, {WantedSeat{*frame, true}}, SeatMap{});
    });
    if (!edited) {
        diag(live->address, "a seat for " + *frame + ": " + edited.error().message);
        return nullptr;
    }
    const auto seat = edited->seats.find(*frame);
    if (seat == edited->seats.end() || seat->second.empty()) return nullptr;
    live->space.write([&](space::Space& copy) { copy.seats = edited->seats; });
    return start_drawer(d, live, folder, *frame);
}

}  // namespace tarnwick::daemon
