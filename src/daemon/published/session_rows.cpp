#include "daemon/published/session_rows.hpp"

#include <algorithm>

#include "daemon/rows/rows.hpp"
#include "daemon/sessions/sessions.hpp"
#include "door/live_space.hpp"
#include "frames/manifest.hpp"
#include "model/row_keys.hpp"
#include "model/settings.hpp"

namespace tarnwick::daemon {
namespace {

const char* row_type_word(library::FrameType type) {
    switch (type) {
        case library::FrameType::web: return "Web";
        case library::FrameType::tandem: return "Tandem";
        case library::FrameType::static_page: break;
    }
    return "Static";
}

const library::Manifest& run_manifest(const door::FrameRun& run) {
    static const library::Manifest none = library::Manifest::defaults();
    return run.parsed ? *run.parsed : none;
}

}  // namespace

space::SessionRow own_session_row(const space::Space& record, const space::Session& session,
                                  const door::FrameRun& run, std::string_view user, std::string_view device,
                                  std::uint64_t since) {
    const library::Manifest& manifest = run_manifest(run);
    space::SessionRow row;
    row.id = session.id;
    row.by = std::string(user);
    row.device = std::string(device);
    row.since = since;
    row.frame = session.frame;
    row.path = session.path;
    if (session.path) row.runtime = space::to_string(session.runtime);
    row.open = session.open;
    row.name = session.title.empty() ? manifest.name : session.title;
    row.seat = record.seat(session.id).value_or("");
    row.icon = manifest::icon_of(run.source, manifest);
    row.color = manifest.color;
    row.type = row_type_word(manifest.frame_type);
    row.description = space::said(manifest.description);
    row.updated = manifest.modified_at;
    return row;
}

std::vector<RowChange> session_row_changes(const space::Space& record, const Runs& runs, std::string_view user,
                                           std::string_view device, const std::map<std::string, HeldRow>& held) {
    std::map<std::string, std::string> wanted;
    for (const auto& run : runs) {
        if (!run) continue;
        const space::Session* session = record.session(run->id);
        if (!session || session->for_) continue;
        std::string key = space::session_key(user, device, session->id);
        const auto had = held.find(key);
        std::optional<space::SessionRow> previous;
        if (had != held.end() && had->second.value)
            if (auto parsed = space::SessionRow::parse(*had->second.value)) previous = std::move(*parsed);
        space::SessionRow row = own_session_row(record, *session, *run, user, device, previous ? previous->since : 0);
        std::string text = row.to_text();
        // A first row carries no start; the first change to it dates the
        // session from the op that wrote that first row.
        if (previous && previous->since == 0 && text != *had->second.value) {
            row.since = had->second.hlc;
            text = row.to_text();
        }
        wanted.insert_or_assign(std::move(key), std::move(text));
    }

    std::vector<RowChange> changes;
    for (const auto& [key, row] : held)
        if (row.value && !wanted.contains(key)) changes.push_back({key, std::nullopt});
    for (auto& [key, text] : wanted) {
        const auto had = held.find(key);
        if (had != held.end() && had->second.value == text) continue;
        changes.push_back({key, std::move(text)});
    }
    return changes;
}

Result<void> rewrite_session_rows(Daemon& d, door::LiveSpace& live, const space::Space& record, const Runs& runs,
                                  std::string_view user, std::string_view device) {
    const auto turn = live.session_turn.lock_blocking();
    const std::string prefix = "session/" + space::device_name(user, device) + "/";
    const std::vector<store::Op> ops = TRY(cells(d, live.address, prefix));
    std::map<std::string, HeldRow> held;
    for (const store::Op& op : ops) held.insert_or_assign(op.key, HeldRow{op.value, op.hlc});
    for (const RowChange& change : session_row_changes(record, runs, user, device, held))
        TRY(write_row_as(d, live.address, change.key, change.value, std::nullopt));
    return {};
}

std::uint64_t started(const space::SessionRow& row) { return row.since != 0 ? row.since : row.written; }

std::vector<std::string> handed_over(const Runs& runs, const std::vector<space::SessionRow>& rows,
                                     const std::set<std::string, std::less<>>& multi, std::string_view user,
                                     std::string_view device) {
    std::vector<std::string> out;
    for (const auto& run : runs) {
        if (!run) continue;
        if (run->parsed && run->parsed->kind == library::Presents::admin) continue;
        if (multi.contains(run->id)) continue;
        const auto own = std::ranges::find_if(
            rows, [&](const space::SessionRow& row) { return row.id == run->id && row.device == device; });
        if (own == rows.end()) continue;
        const std::uint64_t mine = started(*own);
        const bool newer = std::ranges::any_of(rows, [&](const space::SessionRow& row) {
            return row.id == run->id && row.by == user && row.device != device && started(row) > mine;
        });
        if (newer) out.push_back(run->id);
    }
    return out;
}

std::optional<std::string> to_drop(const space::Space& record,
                                   const std::map<std::string, std::pair<std::string, std::uint64_t>>& dropped,
                                   std::string_view user, bool allow_any) {
    for (const space::Session& session : record.sessions) {
        if (session.for_ || conjure_stays(record, session.id)) continue;
        const auto drop = dropped.find(session.id);
        if (drop == dropped.end()) continue;
        if (drop->second.first != user && !allow_any) continue;
        if (session.since < drop->second.second) return session.id;
    }
    return std::nullopt;
}

}  // namespace tarnwick::daemon
