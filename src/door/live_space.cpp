/*
 * Answers the daemon calls that have a fallback here, for a door that runs with no daemon behind
 * it, and implements the lookups a served space makes over its own state. The fallbacks refuse
 * with an error of kind `unavailable`, save for a few that give none, false, a null store or a
 * "gone" state, or do nothing. The lookups resolve a session id or an address through the record,
 * the running sessions, the two drawer slots, the mirrors and the published map. They copy what
 * they need out from under the record's lock and let it go before reading any runs. The daemon is
 * held weakly, so each use locks the link first and carries on without it when that fails.
 */
#include "door/live_space.hpp"
#include "door/back.hpp"
#include "rows/seat_rows.hpp"

#include "store/sync_state.hpp"
#include "util/utf8.hpp"

namespace tarnwick::door {

namespace {

using RunPtr = std::shared_ptr<FrameRun>;

// An empty drawer slot is a null pointer, so the null test has to come first; a null run matches
// no id, not even an empty one.
bool is(const RunPtr& run, std::string_view id) { return run && run->id == id; }

// What a link with no daemon behind it answers (a door run on its own):
// the thing asked for is kept by the daemon, which this door does not reach.
std::unexpected<Error> unkept(std::string what) { return fail(ErrorKind::unavailable, std::move(what)); }

// `home` alone decides: a home gets "home_cards", any other space "space_fileview". The view
// refers to a constant, so it stays valid after the record is gone.
std::string_view default_drawer(const space::Space& record) {
    return record.home ? k_home_drawer : k_space_drawer;
}

}  // namespace

// An error, not an empty optional: none would say the identity has no card in this space, while
// here no card was looked for. `photo_here`, `own_card` and `space_record` keep the same split.
Result<std::optional<std::uint64_t>> DaemonLink::card_here(std::string_view, std::string_view) {
    return unkept("cards are not kept by this door");
}
// `JoinTaken` starts out with status 200, so handing back a default one would read as a request
// accepted. The error keeps that from happening; the live link, snapshot, card, knock, mail and
// chat answers start at 200 too and are refused for the same reason.
Result<DaemonLink::JoinTaken> DaemonLink::join_ask(const JoinAsk&) {
    return unkept("requests to join are not kept by this door");
}
Result<DaemonLink::LiveTaken> DaemonLink::live_open(std::string_view, std::string_view) {
    return unkept("live links are not kept by this door");
}
Result<DaemonLink::LiveTaken> DaemonLink::live_keep(std::string_view) {
    return unkept("live links are not kept by this door");
}
Result<DaemonLink::LiveTaken> DaemonLink::live_close(std::string_view) {
    return unkept("live links are not kept by this door");
}
Result<DaemonLink::SnapshotTaken> DaemonLink::snapshots_of(std::string_view) {
    return unkept("snapshots are not kept by this door");
}
Result<DaemonLink::SnapshotTaken> DaemonLink::snapshot_take(std::string_view, std::string_view) {
    return unkept("snapshots are not kept by this door");
}
Result<DaemonLink::SnapshotTaken> DaemonLink::snapshot_drop(std::string_view, std::string_view) {
    return unkept("snapshots are not kept by this door");
}
Result<DaemonLink::SnapshotTaken> DaemonLink::snapshot_versions(std::string_view, std::string_view, bool) {
    return unkept("snapshots are not kept by this door");
}
Result<DaemonLink::SnapshotTaken> DaemonLink::snapshot_restore(std::string_view, std::string_view,
                                                               const std::vector<std::string>&) {
    return unkept("snapshots are not kept by this door");
}
Result<DaemonLink::CardTaken> DaemonLink::put_card(std::string_view, std::string_view, std::string_view) {
    return unkept("cards are not kept by this door");
}
Result<std::optional<std::string>> DaemonLink::photo_here(std::string_view, std::string_view) {
    return unkept("cards are not kept by this door");
}
Result<std::optional<ordered_json>> DaemonLink::own_card() { return unkept("cards are not kept by this door"); }
Result<std::optional<std::string>> DaemonLink::heard_presence(std::string_view, std::string_view) {
    return unkept("presence is not kept by this door");
}
// `false` would claim that this device keeps the home. A caller tests the Result before the bool
// inside it: a Result that holds `false` still counts as an answer, and only an error means that
// nothing is known.
Result<bool> DaemonLink::home_is_elsewhere() { return unkept("the person's devices are not kept by this door"); }
Result<std::optional<hail::SigningKey>> DaemonLink::identity_key() {
    return unkept("the person's devices are not kept by this door");
}
Result<ordered_json> DaemonLink::book() { return unkept("the person's book is not kept by this door"); }
Result<bool> DaemonLink::followed_by(std::string_view) { return unkept("followers are not kept by this door"); }
Result<DaemonLink::KnockTaken> DaemonLink::take_knock(std::string_view, std::string_view) {
    return unkept("knocks are not kept by this door");
}
Result<DaemonLink::MailTaken> DaemonLink::take_mail(std::string_view, std::string_view) {
    return unkept("mail is not kept by this door");
}
// ---- chats between two homes ----
Result<DaemonLink::ChatTaken> DaemonLink::chat_put(std::string_view, std::string_view, std::string_view) {
    return unkept("chats are not kept by this door");
}
Result<DaemonLink::ChatTaken> DaemonLink::chat_sync(std::string_view, std::string_view, std::uint64_t) {
    return unkept("chats are not kept by this door");
}
// ---- end of chats between two homes ----
Result<ordered_json> DaemonLink::following() { return unkept("the people followed are not kept by this door"); }
Result<ordered_json> DaemonLink::set_following(std::string_view, bool) {
    return unkept("the people followed are not kept by this door");
}
// Success carries no value here, so the error is the one sign the caller gets that no knock went
// out.
Result<void> DaemonLink::knock_at(std::string_view, std::string_view) { return unkept("knocks are not sent from this door"); }
Result<json> DaemonLink::bookmarks() { return unkept("bookmarks are not kept by this door"); }
Result<json> DaemonLink::bookmark(std::string_view, std::string_view) { return unkept("bookmarks are not kept by this door"); }
Result<json> DaemonLink::drop_bookmark(std::string_view) { return unkept("bookmarks are not kept by this door"); }
Result<void> DaemonLink::seen(std::string_view) { return unkept("the person's devices are not kept by this door"); }
Result<std::optional<hail::SignedDelegation>> DaemonLink::device_delegation(std::string_view) {
    return unkept("the person's devices are not kept by this door");
}
// Success with a null pointer, unlike the refusals around it. A caller that checks only the Result
// would go on to use a null store, so the pointer needs its own test.
Result<std::shared_ptr<RowStore>> DaemonLink::shared_store(const ShelfPaths&) { return std::shared_ptr<RowStore>(); }
// Here a missing store is an error, so this default never hands out a null pointer as
// `shared_store` does.
Result<std::shared_ptr<RowStore>> DaemonLink::store_on_disk(std::string_view) {
    return unkept("the rows of a space not served are not kept by this door");
}
Result<std::optional<hail::CapabilityKey>> DaemonLink::record_key_of(std::string_view) {
    return unkept("published records are not kept by this door");
}
Result<std::vector<std::pair<std::string, Bytes>>> DaemonLink::seat_keys_of(std::string_view) {
    return unkept("seat keys are not kept by this door");
}
// An empty set would state that no session of the space is hosted by several devices, which could
// not be known without the rows.
Result<std::set<std::string, std::less<>>> DaemonLink::multi_hosted(std::string_view) {
    return unkept("sessions hosted by several devices are not kept by this door");
}
Result<std::optional<space::Space>> DaemonLink::space_record(std::string_view) {
    return unkept("space records are not kept by this door");
}
Result<std::optional<std::string>> DaemonLink::make_seat(std::string_view, std::string_view) {
    return unkept("space records are not kept by this door");
}
Result<json> DaemonLink::frame_files(std::string_view) { return unkept("the frame library is not kept by this door"); }
Result<void> DaemonLink::hail_back(std::string_view, std::string_view) {
    return unkept("connections back to a door are not made by this door");
}
// `BackDoor` is only declared, not defined, in live_space.hpp. Defining a function that returns a
// Result of it needs the complete type, so an include above has to supply it.
Result<BackDoor> DaemonLink::back_door(std::string_view) {
    return unkept("offering a connection back needs the daemon's running door");
}
Result<void> DaemonLink::apply_roster(std::string_view) {
    return unkept("the space's rows are not kept by this door");
}
Result<void> DaemonLink::note_refused(std::string_view, std::string_view, std::string_view, std::uint64_t) {
    return unkept("refused rows are not counted by this door");
}
Result<std::shared_ptr<RowStore>> DaemonLink::library_store(std::string_view) {
    return unkept("the frame library is not kept by this door");
}
Result<std::filesystem::path> DaemonLink::library_folder() { return unkept("the frame library is not kept by this door"); }
Result<void> DaemonLink::rotate(std::string_view) {
    return unkept("a space's link is not kept by this door");
}
Result<void> DaemonLink::tell_member(std::string_view, const roles::Member&) {
    return unkept("invitations are kept by the daemon, which this door does not reach");
}
// ---- live invites ----
Result<json> DaemonLink::live_wait(std::string_view, std::string_view) {
    return unkept("live invites are kept by the daemon, which this door does not reach");
}
// ---- end of live invites ----
Result<std::set<std::string, std::less<>>> DaemonLink::quiet_chats() {
    return unkept("chats are not kept by this door");
}
Result<void> DaemonLink::forward_push(std::string_view, const store::Op&) {
    return unkept("the space's other doors are not known to this door");
}
Result<ordered_json> DaemonLink::device_claim(const DeviceClaim&) {
    return unkept("the person's devices are not kept by this door");
}
Result<bool> DaemonLink::is_device() { return unkept("the person's devices are not kept by this door"); }
Result<ordered_json> DaemonLink::tap(std::string_view, bool) { return unkept("the person's devices are not kept by this door"); }
Result<ordered_json> DaemonLink::device_status() { return unkept("the person's devices are not kept by this door"); }
Result<json> DaemonLink::waiting() { return unkept("the waiting list is not kept by this door"); }
Result<std::uint16_t> DaemonLink::room_port() { return unkept("the owner's room is not kept by this door"); }
Result<std::string> DaemonLink::room_link(bool) { return unkept("the owner's room is not kept by this door"); }
// Refused and not answered `false`, which would state that the person is not in that space.
Result<bool> DaemonLink::is_in(std::string_view) { return unkept("the person's spaces are not kept by this door"); }
Result<json> DaemonLink::known(std::string_view) { return unkept("the book is not kept by this door"); }
Result<void> DaemonLink::note_restarting(std::string_view) {
    return unkept("the person's own rows are not kept by this door");
}
Result<OwnerAnswer> DaemonLink::through(const OwnerAsk&) {
    return unkept("owner requests are not answered by this door");
}
Result<FrameFacts> DaemonLink::frame_facts(const FrameRun&, bool) { return unkept("frame sessions are not kept by this door"); }
Result<bool> DaemonLink::remote_room() { return unkept("the diagnostics' settings are not kept by this door"); }
Result<ordered_json> DaemonLink::tools_view() { return unkept("the keeper's tools are not kept by this door"); }
Result<ordered_json> DaemonLink::tool_open(std::string_view, std::string_view) {
    return unkept("the keeper's tools are not kept by this door");
}
Result<std::optional<std::filesystem::path>> DaemonLink::shipped_root() {
    return unkept("the frame library is not kept by this door");
}
// A plain bool has no room for an error, so the default is the denying value: with no daemon to
// ask, no use of a named key is granted.
bool DaemonLink::key_granted(std::string_view, std::string_view) { return false; }
// Agrees with `ask_pick` below, which refuses: a caller that checks this first does not get as far
// as asking for a chooser.
bool DaemonLink::chooser_shown() { return false; }
Result<std::string> DaemonLink::ask_pick(std::string, std::string_view) {
    return unkept("the desktop chooser is not reached from this door");
}
// `ask_pick` gives out no ids here, so whatever id is asked about is "gone". The answer has no
// "entries" key, which a reader of the state has to allow for.
ordered_json DaemonLink::pick_state(std::string_view) { return ordered_json{{"state", "gone"}}; }
// The default state is already "gone", one of the two that end the wait, so this returns at once.
// `pick_state` is called virtually: a link that overrides only that one gets its own state back
// from here without any waiting, settled or not.
ordered_json DaemonLink::pick_settled(std::string_view id) { return pick_state(id); }
Result<std::string> DaemonLink::link_in(std::string_view, std::string_view, const std::optional<std::string>&) {
    return unkept("a space's files are not kept by this door");
}
Result<std::string> DaemonLink::copy_in(std::string_view, std::string_view, const std::optional<std::string>&) {
    return unkept("a space's files are not kept by this door");
}
Result<void> DaemonLink::relink(std::string_view, std::string_view, std::string_view) {
    return unkept("a space's files are not kept by this door");
}
Result<void> DaemonLink::reveal(std::string_view, std::string_view) {
    return unkept("a space's files are not kept by this door");
}
Result<json> DaemonLink::move_path(std::string_view, std::string_view, std::string_view, std::string_view) {
    return unkept("a space's files are not kept by this door");
}
Result<std::string> DaemonLink::level_mark(std::string_view, const std::filesystem::path&, bool) {
    return unkept("sync levels are not kept by this door");
}
// The space view's and running a folder's calls.
std::optional<std::string> DaemonLink::device_named(std::string_view) { return std::nullopt; }
// Speaks for the device as a whole. Whether a single space is kept on demand is asked through
// `on_demand` with its address, which is what `logs_only` uses.
bool DaemonLink::on_demand_device() { return false; }
// With no Result around it, none stands both for an identity without a card and for a door without
// a daemon; the caller cannot tell the two apart as it can with `card_here`.
std::optional<ordered_json> DaemonLink::card_shown(std::string_view, std::string_view) { return std::nullopt; }
// Either bool would be a guess: `true` would report present code as gone, and `false` would vouch
// for a folder nobody looked at.
Result<bool> DaemonLink::code_gone(const std::filesystem::path&, const space::Session&) {
    return unkept("frame sessions are not kept by this door");
}
Result<json> DaemonLink::hosting_view(const store::Store&, std::uint64_t) {
    return unkept("frame sessions are not kept by this door");
}
Result<json> DaemonLink::published_links(std::string_view, const space::Space&, const space::Published&,
                                         const std::optional<space::RecordKey>&,
                                         const std::vector<space::SessionRow>&) {
    return unkept("published records are not kept by this door");
}
// An empty list would say that the copy waits for nothing, so the question is refused instead.
Result<std::vector<std::string>> DaemonLink::waits_for_owner(std::string_view) {
    return unkept("published records are not kept by this door");
}
Result<bool> DaemonLink::requests_on(std::string_view) {
    return unkept("requests to join are not kept by this door");
}
Result<json> DaemonLink::asks(std::string_view) {
    return unkept("requests to join are not kept by this door");
}
Result<void> DaemonLink::run_folder(std::string_view, std::string_view, bool, bool) {
    return unkept("frame sessions are not kept by this door");
}
Result<void> DaemonLink::run_here(std::string_view, std::string_view) {
    return unkept("frame sessions are not kept by this door");
}

// The file verbs and forwarding.
Result<void> DaemonLink::name_free(std::string_view, std::string_view) {
    return unkept("a space's files are not kept by this door");
}
Result<ordered_json> DaemonLink::keep_file(std::string_view, std::string_view, std::string_view, std::string_view) {
    return unkept("a space's files are not kept by this door");
}
// The refusal neither moves nor removes the staged upload; the file is still where the caller put
// it.
Result<ordered_json> DaemonLink::keep_staged(std::string_view, std::string_view, const std::filesystem::path&,
                                     std::string_view, std::uint64_t, std::string_view) {
    return unkept("a space's files are not kept by this door");
}
Result<ordered_json> DaemonLink::drop_file(std::string_view, std::string_view, std::string_view) {
    return unkept("a space's files are not kept by this door");
}
Result<void> DaemonLink::make_folder(std::string_view, std::string_view) {
    return unkept("a space's files are not kept by this door");
}
// "none" is a real grant, read from a manifest. No manifest is read here, so the answer is an
// error and not that word.
Result<std::string> DaemonLink::frame_grant(std::string_view, std::string_view) {
    return unkept("frame sessions are not kept by this door");
}
Result<std::vector<std::vector<std::string>>> DaemonLink::doors_by_device(std::string_view) {
    return unkept("the ways to other doors are not kept by this door");
}
Result<std::vector<std::string>> DaemonLink::linker_ways(std::string_view, std::string_view, std::string_view) {
    return unkept("the ways to other doors are not kept by this door");
}
// None is kept for a door that was asked and has no such path. Here no door was asked, hence the
// error.
Result<std::optional<std::string>> DaemonLink::from_door_ways(std::vector<std::string>, std::string_view,
                                                              std::string_view, bool) {
    return unkept("the ways to other doors are not kept by this door");
}
Result<std::optional<std::pair<std::uint16_t, std::string>>> DaemonLink::at_keeper(std::string_view,
                                                                                  std::string_view,
                                                                                  std::string_view) {
    return unkept("the ways to other doors are not kept by this door");
}
void DaemonLink::note_opened(std::string_view, std::string_view) {}
// `bytes` arrives by value and is destroyed on return, so nothing of the fetched file is kept for
// a later request.
void DaemonLink::keep_fetched(std::string_view, std::string_view, std::string) {}
// A frame's own requests.
Result<std::optional<FrameAnswer>> DaemonLink::frame_request(const FrameAsk&) {
    // The Result holds a value, and that value is an empty optional: success without an answer.
    // The caller has to look at both layers.
    return std::optional<FrameAnswer>();  // no executor runs at a door on its own
}
void DaemonLink::page_error(std::string_view, std::string_view, std::string_view) {}
Result<void> DaemonLink::note_open(std::string_view, std::string_view) {
    return unkept("frame sessions are not kept by this door");
}
Result<void> DaemonLink::drop_session(std::string_view, std::string_view) {
    return unkept("frame sessions are not kept by this door");
}
// Refuses before `path` is looked at, so clearing the pointer with none fails just as setting one
// does.
Result<void> DaemonLink::set_session_open(std::string_view, std::string_view, const std::optional<std::string>&) {
    return unkept("frame sessions are not kept by this door");
}

// The members set from `address` to `cap` are const, so threads can read them without a lock once
// construction is done; only `space` among those set here sits behind a lock. The runs, drawer
// slots, mirrors and published map start empty and are filled after construction. The initialisers
// follow the order of declaration in the class, which is the order they run in whatever is written
// here.
LiveSpace::LiveSpace(std::string address_value, std::string door_value, std::string person_value,
                     std::filesystem::path folder_value, space::Space record, std::shared_ptr<RowStore> rows_value,
                     std::unique_ptr<Access> access_value, std::weak_ptr<DaemonLink> daemon_value,
                     std::optional<hail::CapabilityKey> cap_value)
    : address(std::move(address_value)),
      door(std::move(door_value)),
      person(std::move(person_value)),
      folder(std::move(folder_value)),
      rows(std::move(rows_value)),
      access(std::move(access_value)),
      daemon(std::move(daemon_value)),
      cap(std::move(cap_value)),
      space(std::move(record)) {}

// Address "abc" and session "home_cards" give "abc/home_cards". Neither part is checked: an empty
// session leaves "abc/".
std::string instance_id(std::string_view space_address, std::string_view session) {
    std::string out(space_address);
    out += '/';
    out += session;
    return out;
}

// The first non-empty choice wins. A record with no `layout_id` and the renderer "board" gives
// "board"; with both empty, a home gives "home_cards". The result is therefore never empty, so
// comparing it with a session id cannot match an empty id.
std::string drawing_session(const space::Space& record) {
    if (!record.layout_id.empty()) return record.layout_id;
    if (!record.renderer.empty()) return record.renderer;
    return std::string(default_drawer(record));
}

// Any difference makes the record count as changed, so a field added to `OtherRecord` that matters
// to the signed record has to be compared here too, or a change in it would go unnoticed.
bool OtherRecord::same_as(const OtherRecord& other) const {
    if (session != other.session || device != other.device || reach.kind() != other.reach.kind()) return false;
    // The kinds are already known to be equal, so testing one side is enough. Two open reaches
    // pass without a look at their generations; two of another kind with generations 3 and 4
    // differ.
    if (reach.kind() != space::Reach::Kind::open && reach.generation() != other.reach.generation()) return false;
    // `envelope_base` is optional: two absent ones are equal, while an absent one and an empty
    // string are not.
    return record_key == other.record_key && cert_hash == other.cert_hash && envelope_base == other.envelope_base;
}

// Copies the flag out under the record's lock, so the answer holds for the moment of the call.
bool LiveSpace::is_home() const {
    return space.read([](const space::Space& record) { return record.home; });
}

std::string LiveSpace::instance_id(std::string_view session_id) const {
    // The qualification is needed: a bare `instance_id` would find this member and not the free
    // function. The data member also called `door` does not get in the way, because only
    // namespaces and types are considered before `::`.
    return door::instance_id(address, session_id);
}

// Looks through the running sessions, then the drawer, then the kept drawer, and last the mirrors;
// the first match wins. The shared pointer returned keeps the run alive even if it is taken off
// its list meanwhile. Null means that no such run is here, although the record may still list the
// session.
RunPtr LiveSpace::session(std::string_view id) const {
    RunPtr found = runs.read([&](const auto& list) -> RunPtr {
        for (const auto& run : list)
            if (is(run, id)) return run;
        // The slots are read while the lock of `runs` is held, which follows the lock order of the
        // live space. Code that holds a drawer lock must not call this, as it would take the two
        // the other way round.
        if (auto run = drawer.get(); is(run, id)) return run;
        if (auto run = kept_drawer.get(); is(run, id)) return run;
        return nullptr;
    });
    // Mirrors are searched only after the read of `runs` has ended, and only when nothing of the
    // space's own matched.
    return found ? found : mirror(id);
}

// Matches by run id and ignores the address each run is paired with; `mirrored_at` goes the other
// way, from address to id.
RunPtr LiveSpace::mirror(std::string_view id) const {
    return mirrors.read([&](const auto& list) -> RunPtr {
        for (const auto& [at, run] : list)
            if (is(run, id)) return run;
        return nullptr;
    });
}

std::optional<std::string> LiveSpace::mirrored_at(std::string_view at) const {
    return mirrors.read([&](const auto& list) -> std::optional<std::string> {
        // An entry with a null run is passed over, so a listed address without a run gives none,
        // as an unlisted one does.
        for (const auto& [where, run] : list)
            if (where == at && run) return run->id;
        return std::nullopt;
    });
}

// The record's own seats win over mirrors. The read ends, and its lock with it, before
// `mirrored_at` takes the lock of the mirrors. A seat is returned even when its session is no
// longer known; `answers_at` is the stricter test.
std::optional<std::string> LiveSpace::seated_at(std::string_view at) const {
    auto seated = space.read([&](const space::Space& record) { return record.seated_at(at); });
    return seated ? seated : mirrored_at(at);
}

// Asks which runs sit in the two slots now, not which session the record chooses to draw the
// space; `drawing_session` gives that one.
bool LiveSpace::draws(std::string_view id) const { return is(drawer.get(), id) || is(kept_drawer.get(), id); }

// True only for a session that the record lists with the frame runtime, running or not. Unknown
// ids and sessions of other runtimes give false.
bool LiveSpace::held(std::string_view id) const {
    return space.read([&](const space::Space& record) {
        const auto* found = record.session(id);
        return found && found->runtime == space::Runtime::frame;
    });
}

bool LiveSpace::held_layout(std::string_view id) const {
    // Without the emptiness test, a record that has no layout would match an empty id.
    return space.read([&](const space::Space& record) { return !record.layout_id.empty() && record.layout_id == id; });
}

// Gives the source of the running session with this id, drawers and mirrors included. A session
// whose record has a path runs a folder of the space and gives none, and so does one that is not
// running.
std::optional<std::string> LiveSpace::frame_named(std::string_view id) const {
    bool runs_a_folder = space.read([&](const space::Space& record) {
        const auto* found = record.session(id);
        return found && found->path.has_value();
    });
    if (runs_a_folder) return std::nullopt;
    if (auto run = session(id)) return run->source;
    return std::nullopt;
}

// In a trial space the folder is built from the id alone, with no check that the session exists:
// id "ab" gives `_meta/stores/ab` under the space's folder. Elsewhere it is the running frame's
// source, and an empty path means there is no such frame, so callers have to test for it.
std::filesystem::path LiveSpace::frame_store_folder(std::string_view id) const {
    if (space.read([](const space::Space& record) { return record.trial; }))
        return folder / "_meta" / "stores" / std::string(id);
    if (auto named = frame_named(id)) return std::filesystem::path(*named);
    return {};
}

// The space's own address goes in first, so the list is never empty even when the rows name no
// seat.
std::vector<std::string> LiveSpace::signed_for() const {
    std::vector<std::string> scopes{address};
    // The guard lives until the return, so the rows cannot change while the seat addresses are
    // gathered from them.
    auto held = rows->lock();
    for (auto& seat : space::frame_addresses(*held)) scopes.push_back(std::move(seat));
    return scopes;
}

// Tries the seats of the record, then the mirrors, the space's own address and the published
// addresses. A seat alone is not enough: its id must also be a known session or one that draws the
// space. A seat left over from a removed session "ab" thus gives false, unless "ab" is still in a
// drawer slot or the address matches in a later step.
bool LiveSpace::answers_at(std::string_view at) const {
    struct Seat {
        std::string id;
        bool recognised = false;
    };
    // Everything that needs the record is worked out in one read and copied into `Seat`, so the id
    // and its recognition come from the same state of the record.
    auto seat = space.read([&](const space::Space& record) -> std::optional<Seat> {
        auto id = record.seated_at(at);
        if (!id) return std::nullopt;
        // Both the chosen drawing session and the default drawer count, so the default's seat
        // keeps answering after a space has picked a layout of its own.
        bool recognised = record.session(*id) != nullptr || *id == drawing_session(record) ||
                          *id == default_drawer(record);
        return Seat{*id, recognised};
    });
    // `draws` takes the drawer locks, so it is called here and not inside the read above, where
    // the record's lock would still be held.
    if (seat && (seat->recognised || draws(seat->id))) return true;
    // Calls `mirrored_at` and not `seated_at`, which would find the same unrecognised seat again
    // and accept it.
    if (mirrored_at(at)) return true;
    if (at == address) return true;
    return published.read([&](const auto& map) { return map.contains(at); });
}

// With no `did` the visitor is anonymous: empty id, name and role, and every flag but `is_anon`
// false. An identity that has no role here is reported as anonymous as well, but keeps its
// `user_id` and may still get a name from its card.
json LiveSpace::peer(const std::optional<std::string>& did) const {
    std::optional<roles::Member> member = did ? access->role_of(*did) : std::nullopt;
    std::string name = member ? member->name : std::string();
    auto link = daemon.lock();
    if (did && link) {
        if (auto card = link->card_name(address, *did)) {
            // A card name made only of white space is ignored, so the member's name from the
            // roster stands. For a card "  Ann " the name becomes "Ann".
            if (auto clean = trim_unicode_space(*card); !clean.empty()) name = std::string(clean);
        }
        if (name.empty()) {
            // The list is only searched under its lock; the daemon is asked for the display name
            // after that lock is released.
            bool owner = access->owners.read([&](const auto& list) {
                for (const auto& one : list)
                    if (one == *did) return true;
                return false;
            });
            if (owner) name = link->display_name();
        }
    }
    json out = json::object();
    out["user_id"] = did.value_or("");
    out["user_name"] = name;
    out["role"] = member ? roles::to_string(member->role) : "";
    out["xov_id"] = address;
    out["is_anon"] = !member.has_value();
    out["is_owner"] = member && member->role == roles::Role::owner;
    out["is_xov_member"] = member.has_value();
    // Relies on the order of `roles::Role`: every role placed above viewer counts as an editor, so
    // inserting or moving a role changes who gets this flag.
    out["is_xov_editor"] = member && member->role > roles::Role::viewer;
    out["space_id"] = address;
    out["space_color"] = access->color.get();
    return out;
}

// The strong pointer from `lock` keeps the daemon's link alive for the length of the call.
bool logs_only(const LiveSpace& live) {
    auto link = live.daemon.lock();
    return link && link->on_demand(live.address);
}

bool out_of_room(const LiveSpace& live) {
    bool copy = live.space.read([](const space::Space& record) { return record.replica.has_value(); });
    // For a space that is not a copy the sync state is not consulted at all.
    if (!copy) return false;
    // One entry in `over` is enough to answer true.
    return !store::sync::State::shared(live.folder)->over.empty();
}

// Invitations kept at the person's home.
Result<json> DaemonLink::mint_invite(std::string_view, roles::Role) {
    return unkept("invitations are kept by the daemon, which this door does not reach");
}
// None would say that the code belongs to no live invite, which takes the daemon to know.
Result<std::optional<json>> DaemonLink::live_peek(std::string_view) {
    return unkept("live invites are kept by the daemon, which this door does not reach");
}
Result<json> DaemonLink::live_redeem(std::string_view, std::string_view, std::string_view) {
    return unkept("live invites are kept by the daemon, which this door does not reach");
}
Result<std::optional<json>> DaemonLink::peek_invite(std::string_view) {
    return unkept("invitations are kept by the daemon, which this door does not reach");
}
Result<bool> DaemonLink::invite_spent(std::string_view) {
    return unkept("invitations are kept by the daemon, which this door does not reach");
}
// `false` would let a blocked person pass as not blocked, so a caller has to treat this error as
// "unknown".
Result<bool> DaemonLink::blocks(std::string_view) {
    return unkept("the blocked people are kept by the daemon, which this door does not reach");
}
// Nothing is spent by this refusal; the code is left as it was.
Result<json> DaemonLink::redeem_invite(std::string_view, std::string_view, std::string_view) {
    return unkept("invitations are kept by the daemon, which this door does not reach");
}
// ---- invitations left at the home ----
Result<std::optional<std::string>> DaemonLink::may_leave(std::string_view, const json&) {
    // None is the permission to keep the invitation, so an empty optional here would wave every
    // sender through. The error cannot be mistaken for it.
    return unkept("invitations are kept by the daemon, which this door does not reach");
}
Result<std::string> DaemonLink::take_left_invitation(std::string_view, const json&) {
    return unkept("invitations are kept by the daemon, which this door does not reach");
}
Result<json> DaemonLink::accept_offer(std::string_view, std::string_view) {
    return unkept("invitations are kept by the daemon, which this door does not reach");
}
// ---- end of invitations left at the home ----

// ---- invitations taken by the person ----
Result<json> DaemonLink::take_invite(std::string_view) {
    return unkept("invitations are taken by the daemon, which this door does not reach");
}
// None would mean that no taken record is remembered for the code; no record was looked up here,
// so the answer is an error.
Result<std::optional<json>> DaemonLink::taken_invite(std::string_view) {
    return unkept("invitations are taken by the daemon, which this door does not reach");
}
// ---- end of invitations taken by the person ----

}  // namespace tarnwick::door
