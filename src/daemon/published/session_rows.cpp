/*
 * Keeps the rows this device writes for its running frame sessions equal to what the runs and the
 * space's record say, and picks the sessions that should stop here. A rewrite takes the session
 * turn, reads the held rows, takes out the texts built last time, has a pure comparison turn these
 * into changes, puts the new texts back and then writes the changes one by one. The built texts
 * are a cache: losing them costs time but does not alter the rows. The decisions on handing over
 * and dropping work from their arguments and leave the stopping to their caller.
 */
#include "daemon/published/session_rows.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "daemon/rows/rows.hpp"
#include "daemon/sessions/sessions.hpp"
#include "door/live_space.hpp"
#include "frames/manifest.hpp"
#include "model/row_keys.hpp"
#include "model/settings.hpp"

namespace tarnwick::daemon {
namespace {

// The static case leaves the switch for the last return, which also gives a word to a value
// outside the enum.
const char* row_type_word(library::FrameType type) {
    switch (type) {
        case library::FrameType::web: return "Web";
        case library::FrameType::tandem: return "Tandem";
        case library::FrameType::static_page: break;
    }
    return "Static";
}

// The reference points into the run's manifest or at one shared default, so it must not be used
// after the run lets go of its manifest.
const library::Manifest& run_manifest(const door::FrameRun& run) {
    static const library::Manifest none = library::Manifest::defaults();
    return run.parsed ? *run.parsed : none;
}

}  // namespace

namespace {

// The icon comes in ready made, so a caller with many runs can look it up once for several. The
// start is the caller's too, and 0 means that none is known yet.
space::SessionRow filled_row(const space::Space& record, const space::Session& session, const door::FrameRun& run,
                             std::string_view user, std::string_view device, std::uint64_t since, std::string icon) {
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
    row.icon = std::move(icon);
    row.color = manifest.color;
    row.type = row_type_word(manifest.frame_type);
    row.description = space::said(manifest.description);
    row.updated = manifest.modified_at;
    return row;
}

// The text a run's row takes, given what is held under its key.
std::string row_text(const space::Space& record, const space::Session& session, const door::FrameRun& run,
                     std::string_view user, std::string_view device, const HeldRow* had, const std::string& icon) {
    std::optional<space::SessionRow> previous;
    // A held value that does not parse counts as no earlier row, so the new text starts again
    // without a start time.
    if (had && had->value)
        if (auto parsed = space::SessionRow::parse(*had->value)) previous = std::move(*parsed);
    space::SessionRow row =
        filled_row(record, session, run, user, device, previous ? previous->since : 0, icon);
    std::string text = row.to_text();
    // A first row carries no start; the first change to it dates the
    // session from the op that wrote that first row.
    if (previous && previous->since == 0 && text != *had->value) {
        // Say the first row was written at clock 700 with no start. While nothing else differs the
        // text equals the held one and no write follows. Once the title changes the row takes 700,
        // and later versions read it back from there. Filling it in before the comparison would
        // cause a write for the start alone.
        row.since = had->hlc;
        text = row.to_text();
    }
    return text;
}

// Manifests are compared by pointer, so one parsed again with the same content merely costs a
// rebuild. The built row shares ownership of its manifest, so that address cannot pass to another
// one meanwhile. User and device are not compared here, as the caller has matched the prefix that
// holds them.
bool same_inputs(const BuiltRow& built, const space::Session& session, const std::string& seat,
                 const door::FrameRun& run, const std::string& icon, const HeldRow* had) {
    return built.manifest == run.parsed && built.source == run.source && built.icon == icon && built.seat == seat &&
           built.held_hlc == (had ? had->hlc : 0) && built.held == (had ? had->value : std::nullopt) &&
           built.session == session;
}

}  // namespace

space::SessionRow own_session_row(const space::Space& record, const space::Session& session,
                                  const door::FrameRun& run, std::string_view user, std::string_view device,
                                  std::uint64_t since) {
    return filled_row(record, session, run, user, device, since, manifest::icon_of(run.source, run_manifest(run)));
}

std::vector<RowChange> session_row_changes(const space::Space& record, const Runs& runs, std::string_view user,
                                           std::string_view device, const std::map<std::string, HeldRow>& held,
                                           BuiltRows* built) {
    // Every key here shares the prefix, so rows are matched by the id after
    // it: a space of many sessions compares short texts.
    const std::string prefix = space::session_key(user, device, "");
    // The ids are views into the keys of `held`, which must stay unchanged during the call.
    // Cutting off a shared prefix keeps their order, and the binary search below depends on it.
    std::vector<std::pair<std::string_view, const HeldRow*>> held_ids;  // in key order, so by id
    for (const auto& [key, row] : held)
        if (key.starts_with(prefix)) held_ids.emplace_back(std::string_view(key).substr(prefix.size()), &row);
    const auto held_of = [&](std::string_view id) -> const HeldRow* {
        const auto at = std::ranges::lower_bound(held_ids, id, {}, &std::pair<std::string_view, const HeldRow*>::first);
        return at != held_ids.end() && at->first == id ? at->second : nullptr;
    };
    // The record's first session of each id, as `Space::session` finds it.
    std::map<std::string_view, const space::Session*> sessions;
    for (const space::Session& session : record.sessions) sessions.emplace(session.id, &session);
    // A folder's icon looked up once per manifest in a call.
    std::map<std::pair<std::string_view, const library::Manifest*>, std::string> icons;
    // A text names its user and device, so texts built under another prefix cannot be taken over.
    const bool reuse = built && built->prefix == prefix;
    BuiltRows made{prefix, {}};
    for (const auto& run : runs) {
        if (!run) continue;
        const auto found = sessions.find(run->id);
        // A run without a session in the record, or whose session has `for_` set, gets no text
        // here. A row still held for it is therefore deleted below.
        if (found == sessions.end() || found->second->for_) continue;
        const space::Session& session = *found->second;
        const HeldRow* had = held_of(session.id);
        std::string seat = record.seat(session.id).value_or("");
        const auto icon_key = std::make_pair(std::string_view(run->source), run->parsed.get());
        auto icon = icons.find(icon_key);
        if (icon == icons.end())
            icon = icons.emplace(icon_key, manifest::icon_of(run->source, run_manifest(*run))).first;
        if (reuse)
            if (auto last = built->by_id.find(session.id);
                last != built->by_id.end() && same_inputs(last->second, session, seat, *run, icon->second, had)) {
                made.by_id.insert_or_assign(session.id, std::move(last->second));
                continue;
            }
        std::string text = row_text(record, session, *run, user, device, had, icon->second);
        // The held value stored is the one from before this call's write. After a write the next
        // rewrite thus sees other inputs and builds once more, finds the text equal, and the one
        // after that can reuse it.
        made.by_id.insert_or_assign(session.id, BuiltRow{session, std::move(seat), run->source, run->parsed,
                                                         icon->second, had ? had->value : std::nullopt,
                                                         had ? had->hlc : 0, std::move(text)});
    }

    std::vector<RowChange> changes;
    for (const auto& [key, row] : held) {
        // A row already deleted is passed over, or each rewrite would delete it again.
        if (!row.value) continue;
        // A key outside the prefix falls through to the deletion, so `held` should contain only
        // this device's own session rows.
        if (key.starts_with(prefix) && made.by_id.contains(std::string_view(key).substr(prefix.size()))) continue;
        changes.push_back({key, std::nullopt});
    }
    for (const auto& [id, row] : made.by_id) {
        const HeldRow* had = held_of(id);
        // A deleted row has no value and so differs from every text: a session that runs again
        // gets its row back.
        if (had && had->value == row.text) continue;
        changes.push_back({prefix + id, row.text});
    }
    if (built) *built = std::move(made);
    return changes;
}

namespace {

// The texts the space's last rewrite built, kept with the live space. Taken
// out whole for one rewrite and put back after it, so two rewrites never
// share one; a rewrite that finds none builds every text again.
struct KeptBuilt {
    std::mutex guard;
    std::optional<BuiltRows> rows;
};

// Moving from an optional leaves it engaged, so the reset is what makes a second taker find
// nothing. The empty answer has an empty prefix, which matches no device's keys, and nothing is
// reused from it.
BuiltRows take_built(const door::LiveSpace& live) {
    const auto kept = live.keeping<KeptBuilt>();
    std::lock_guard lock(kept->guard);
    BuiltRows out = kept->rows ? std::move(*kept->rows) : BuiltRows{};
    kept->rows.reset();
    return out;
}

void keep_built(const door::LiveSpace& live, BuiltRows built) {
    const auto kept = live.keeping<KeptBuilt>();
    std::lock_guard lock(kept->guard);
    kept->rows = std::move(built);
}

}  // namespace

Result<void> rewrite_session_rows(Daemon& d, door::LiveSpace& live, const space::Space& record, const Runs& runs,
                                  std::string_view user, std::string_view device) {
    // Held until the last write. Without it two rewrites could compare against the same held rows,
    // and the slower one would write over the newer state.
    const auto turn = live.session_turn.lock_blocking();
    // This must be the same text as the prefix the comparison builds from `session_key`, or the
    // rows read here would all look foreign and be deleted.
    const std::string prefix = "session/" + space::device_name(user, device) + "/";
    const std::vector<store::Op> ops = TRY(cells(d, live.address, prefix));
    std::map<std::string, HeldRow> held;
    for (const store::Op& op : ops) held.insert_or_assign(op.key, HeldRow{op.value, op.hlc});
    BuiltRows built = take_built(live);
    const std::vector<RowChange> changes = session_row_changes(record, runs, user, device, held, &built);
    // Kept before the writes: a text stands whether or not its write lands,
    // since the next rewrite compares it with what is held then.
    keep_built(live, std::move(built));
    // The first failed write ends the loop and the earlier ones stand. The next rewrite reads the
    // held rows afresh and finds what is still to do.
    for (const RowChange& change : changes)
        TRY(write_row_as(d, live.address, change.key, change.value, std::nullopt));
    return {};
}

std::uint64_t started(const space::SessionRow& row) { return row.since != 0 ? row.since : row.written; }

std::vector<std::string> handed_over(const Runs& runs, const std::vector<space::SessionRow>& rows,
                                     const std::set<std::string, std::less<>>& multi, std::string_view user,
                                     std::string_view device) {
    // One walk of the rows: for each id, the start of this device's first
    // row and the latest start of the person's rows on other devices.
    struct Starts {
        std::optional<std::uint64_t> own;
        std::optional<std::uint64_t> other;
    };
    std::unordered_map<std::string_view, Starts> by_id;
    by_id.reserve(rows.size());
    for (const space::SessionRow& row : rows) {
        Starts& starts = by_id[row.id];
        // A row counts as this device's by the device name alone, whoever it is by. Rows on other
        // devices count only when they are the person's own.
        if (row.device == device) {
            if (!starts.own) starts.own = started(row);
        } else if (row.by == user) {
            starts.other = std::max(starts.other.value_or(0), started(row));
        }
    }
    std::vector<std::string> out;
    for (const auto& run : runs) {
        if (!run) continue;
        // A run whose manifest has not been parsed is not taken for an admin frame and can still
        // be handed over.
        if (run->parsed && run->parsed->kind == library::Presents::admin) continue;
        if (multi.contains(run->id)) continue;
        const auto of_id = by_id.find(run->id);
        if (of_id == by_id.end() || !of_id->second.own || !of_id->second.other) continue;
        // With an own start of 100 and others of 90 and 120 the run stops, since 120 is later.
        // With another start of exactly 100 it goes on.
        if (*of_id->second.other > *of_id->second.own) out.push_back(run->id);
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
        // A drop at 80 ends a session open since 50 but not one opened again at 90, so an old drop
        // row does no harm to a later session. One id is returned per call, so further drops need
        // another call once the record no longer holds this session.
        if (session.since < drop->second.second) return session.id;
    }
    return std::nullopt;
}

}  // namespace tarnwick::daemon
