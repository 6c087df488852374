// The daemon's side of the door: what a live space asks of the daemon that
// raised it. Held by the daemon, seen weakly by the live spaces; it holds
// the daemon weakly too, so that a door request finishing after the daemon
// has gone finds nothing rather than keeping it alive.

#include <algorithm>
#include <chrono>
#include <thread>

#include "daemon/daemon.hpp"
#include "daemon/frames/frames.hpp"
#include "daemon/space_edits.hpp"
#include "daemon/backups/backups.hpp"
#include "daemon/data_root.hpp"
#include "daemon/door_here.hpp"
#include "daemon/reach/reach.hpp"
#include "daemon/feed.hpp"
#include "daemon/pointers.hpp"
#include "daemon/published/published.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/mail/mail.hpp"
#include "daemon/me_view.hpp"
#include "daemon/people/people.hpp"
#include "daemon/views.hpp"
#include "daemon/editing/editing.hpp"
#include "daemon/access_asks.hpp"
#include "daemon/asks.hpp"
#include "daemon/chats/chats.hpp"
#include "daemon/invites/invites.hpp"
#include "daemon/live_links.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/seats/seats.hpp"
#include "daemon/sessions/sessions.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/sync/sync.hpp"
#include "daemon/ways/ways.hpp"
#include "door/live_space.hpp"
#include "daemon/named_keys.hpp"
#include "daemon/chooser.hpp"
#include "daemon/entries.hpp"
#include "frames/manifest.hpp"
#include "frames/settle.hpp"
#include "util/files.hpp"
#include "model/cards.hpp"
#include "model/keeper.hpp"
#include "rows/multihost.hpp"
#include "store/frame_store.hpp"
#include "store/store.hpp"
#include "store/walk.hpp"
#include "vault/vault.hpp"

namespace tarnwick::daemon {

namespace {

// A frame's store for the door: opened (and kept) when asked to create or
// when its log exists; none for a frame whose store was never written.
Result<std::shared_ptr<door::RowStore>> frame_store_for(Daemon& d, const std::filesystem::path& folder, bool create) {
    // A store that is already open is handed back whatever `create` says, so the disk is looked at
    // only when there is none.
    if (auto open = frame_store_if_open(d, folder)) return open->handle;
    std::error_code ec;
    // With `create` false, a missing log gives a success that holds a null pointer, so callers
    // have to test the pointer as well as the result. The error code form of `exists` does not
    // throw, and a look that fails counts as no log. An empty folder skips this check and goes on
    // to `frame_store_at`, even with `create` false.
    if (!create && !folder.empty() && !std::filesystem::exists(store::framestore::paths(folder).log, ec))
        return std::shared_ptr<door::RowStore>();
    // A failure to open is passed up as an error, which keeps three outcomes apart: a store, a
    // null pointer for a store never written, and an error.
    auto held = TRY(frame_store_at(d, folder));
    return held.handle;
}

// The methods that need the daemon lock the weak pointer anew for the one call, and the strong
// pointer in `d` keeps the daemon whole until that call returns. When it has gone, some methods
// answer with an empty value and those that begin with `TRY(alive())` fail as unavailable. Many
// methods share a name with a free function of the namespace, so the `daemon::` in front is
// needed: inside the class the bare name finds the member, not the function.
class Link final : public door::DaemonLink {
public:
    explicit Link(std::weak_ptr<Daemon> daemon) : daemon_(std::move(daemon)) {}

    std::optional<std::string> card_name(std::string_view address, std::string_view did) override {
        const auto d = daemon_.lock();
        if (!d) return std::nullopt;
        // No card to show and no daemon to ask both come back as nullopt, so the caller cannot
        // tell them apart here.
        auto card = d->cards().shown(address, did);
        if (!card) return std::nullopt;
        return card->name;
    }
    std::string display_name() override {
        const auto d = daemon_.lock();
        return d ? d->display().name : std::string();
    }
    bool on_demand(std::string_view address) override {
        const auto d = daemon_.lock();
        return d && daemon::on_demand(*d, address);
    }
    std::filesystem::path own_data() override {
        const auto d = daemon_.lock();
        // An empty path stands for a daemon that has gone. It should be tested before a name is
        // joined to it, since the joined path would then be relative to the working directory.
        return d ? daemon::own_data_of(d->dir()) : std::filesystem::path();
    }
    std::string user_did() override {
        const auto d = daemon_.lock();
        return d ? d->user_did() : std::string();
    }
    std::vector<std::string> owner_dids() override {
        const auto d = daemon_.lock();
        if (!d) return {};
        return daemon::owner_dids(*d);
    }
    std::optional<std::string> home_address() override {
        const auto d = daemon_.lock();
        if (!d) return std::nullopt;
        return daemon::home_address(*d);
    }
    bool large_away(std::string_view address, std::string_view table) override {
        const auto d = daemon_.lock();
        return d && daemon::large_away(*d, address, table);
    }
    // A change through the door follows the space's coalescing like any
    // other: the pages are told, the new rows pushed, the doors nudged.
    void touched(std::string_view address, bool exchange, bool push) override {
        // The two switches become named values: `exchange` true with `push` false is passed on as
        // `Exchange::yes` and `Push::no`. What the call returns is dropped on purpose, as this
        // method has no result to carry it, and with the daemon gone nothing happens at all.
        if (const auto d = daemon_.lock())
            (void)daemon::touched(*d, address, exchange ? daemon::Exchange::yes : daemon::Exchange::no,
                                  push ? daemon::Push::yes : daemon::Push::no);
    }
    // The other door sends one nudge per task of its own, so the nudge is
    // folded already and its exchange starts at once.
    void nudged(std::string_view address) override {
        // The same call as `touched` makes for an exchange without a push, with `Folded::yes`
        // added. That last argument is the whole difference between a change made through this
        // door and a nudge from another one.
        if (const auto d = daemon_.lock())
            (void)daemon::touched(*d, address, daemon::Exchange::yes, daemon::Push::no, daemon::Folded::yes);
    }
    // Forwards of that op key go to the author's doors again.
    void door_watched(std::string_view address, std::string_view author, std::string_view op_key) override {
        if (const auto d = daemon_.lock()) daemon::door_watched(*d, address, author, op_key);
    }
    // Homes and forwarded pushes: a push delivered here goes on to the
    // space's other doors (and a chat's other home) in the background.
    Result<void> forward_push(std::string_view address, const store::Op& op) override {
        // The address is copied into a string of its own, because the forwarding goes on after
        // this method returns and the caller's view may not last that long. The answer is a
        // success in either case, so a push already delivered is not reported as failed when there
        // is no daemon to forward it.
        if (const auto d = daemon_.lock()) daemon::forward_push(*d, std::string(address), op);
        return {};
    }
    void tell_pages(std::string_view address, std::string_view topic) override {
        if (const auto d = daemon_.lock()) daemon::tell_pages(*d, address, topic);
    }
    std::optional<ordered_json> public_pointer(std::string_view name) override {
        const auto d = daemon_.lock();
        if (!d) return std::nullopt;
        return daemon::public_pointer(*d, name);
    }
    // Nothing is linked once the daemon is gone.
    Result<json> published_links(std::string_view address, const space::Space& record,
                                 const space::Published& published, const std::optional<space::RecordKey>& record_key,
                                 const std::vector<space::SessionRow>& sessions) override {
        const auto d = daemon_.lock();
        // The answer is a success with an empty object, `{}`, and not null, so a caller can read
        // keys from it as from a full one.
        if (!d) return json::object();
        return daemon::published_links(*d, address, record, published, record_key, sessions);
    }
    // Nothing waits once the daemon is gone.
    Result<std::vector<std::string>> waits_for_owner(std::string_view address) override {
        const auto d = daemon_.lock();
        if (!d) return std::vector<std::string>{};
        return daemon::waits_for_owner(*d, address);
    }
    ordered_json public_pointers() override {
        const auto d = daemon_.lock();
        return d ? daemon::public_pointers(*d) : ordered_json::array();
    }
    std::shared_ptr<door::Visitors> visitors() override {
        const auto d = daemon_.lock();
        // The caller gets a share of its own in the visitors, which stays valid after the lock on
        // the daemon is let go at the end of this call. Null means the daemon has gone.
        return d ? d->door_here().visitors : nullptr;
    }
    Result<void> log_table(std::string_view address, const std::filesystem::path& folder,
                           std::string_view file) override {
        const auto d = TRY(alive());
        // The file name is turned into a table before any log is touched, so a name that belongs
        // to no table's log is refused as invalid and nothing is written for it.
        const auto table = store::sync::table_of(file);
        if (!table) return fail(ErrorKind::invalid, std::string(file) + " is no table's log");
        TRY(daemon::log_table(*d, address, folder, *table, true));
        return {};
    }
    Result<std::shared_ptr<door::RowStore>> frame_store_at(const std::filesystem::path& folder, bool create) override {
        const auto d = daemon_.lock();
        // A daemon that has gone has to be an error here and not a null pointer, because null
        // already has a meaning: a frame whose store was never written. `shared_store` below does
        // answer null in that case.
        if (!d) return fail(ErrorKind::unavailable, "this Tarnwick has shut down");
        return frame_store_for(*d, folder, create);
    }
    std::shared_ptr<const door::LiveSpace> live_space(std::string_view address) override {
        const auto d = daemon_.lock();
        if (!d) return nullptr;
        // Null covers both a daemon that has gone and an address without a live space, so one test
        // of the pointer is enough for the caller.
        return daemon::live_space(*d, address);
    }
    Result<bool> code_gone(const std::filesystem::path& folder, const space::Session& session) override {
        const auto d = TRY(alive());
        return daemon::code_gone(*d, folder, session);
    }
    Result<void> run_folder(std::string_view address, std::string_view path, bool frame, bool yes) override {
        const auto d = TRY(alive());
        // `TRY` passes a failure up and the value of a success is dropped, since the door needs to
        // know no more than that the run was accepted. `run_here` and `drop_session` work the same
        // way.
        TRY(daemon::run_folder(*d, address, path, frame, yes));
        return {};
    }
    Result<void> run_here(std::string_view address, std::string_view id) override {
        const auto d = TRY(alive());
        TRY(daemon::run_here(*d, address, id));
        return {};
    }
    Result<json> hosting_view(const store::Store& rows, std::uint64_t now_s) override {
        // This works on the store and the time it is handed and does not ask the daemon, so it
        // answers the same whether or not the daemon is still there.
        return multihost::hosting_view(rows, now_s);
    }
    Result<bool> home_is_elsewhere() override {
        const auto d = TRY(alive());
        return daemon::home_is_elsewhere(*d);
    }
    Result<std::optional<hail::SigningKey>> identity_key() override {
        const auto d = TRY(alive());
        return daemon::identity_key(*d);
    }
    Result<std::shared_ptr<door::RowStore>> shared_store(const door::ShelfPaths& paths) override {
        const auto d = daemon_.lock();
        // Here a daemon that has gone is a success with a null pointer, so the caller must test
        // the pointer before using the store.
        if (!d) return std::shared_ptr<door::RowStore>();
        return shared_log(*d, paths, store::Compaction::allowed);
    }
    Result<std::shared_ptr<door::RowStore>> store_on_disk(std::string_view address) override {
        const auto d = TRY(alive());
        // The shelf is fixed to the rows, so this door call cannot be used to open any other shelf
        // of the space.
        return daemon::store_on_disk(*d, address, door::Shelf{door::Shelf::Rows{}});
    }
    Result<std::optional<hail::CapabilityKey>> record_key_of(std::string_view address) override {
        const auto d = TRY(alive());
        return daemon::record_key_of(*d, address);
    }
    Result<std::vector<std::pair<std::string, Bytes>>> seat_keys_of(std::string_view address) override {
        const auto d = TRY(alive());
        // The keys are looked up from the kept record, so the space has to be found first. An
        // address `space_any` cannot find fails here, before any key is read.
        const KeptSpace kept = TRY(space_any(*d, address));
        return daemon::seat_keys_of(*d, kept.record);
    }
    Result<std::set<std::string, std::less<>>> multi_hosted(std::string_view address) override {
        const auto d = TRY(alive());
        // `from_log` hands the space's rows to the function given, which sees them as a const
        // store, so the set is worked out from the rows and nothing is changed.
        return from_log(*d, address, [](const store::Store& rows) { return multihost::multi_in(rows); });
    }
    // ---- seats made through the door ----
    // Only an own space: a copy's seats belong to its owner's devices.
    Result<std::optional<space::Space>> space_record(std::string_view address) override {
        const auto d = TRY(alive());
        auto kept = daemon::space(*d, address);
        // An address with no own space gives a success that holds nothing. That keeps it apart
        // from a daemon that has gone, which `alive` has already turned into an error.
        if (!kept) return std::optional<space::Space>();
        return std::optional<space::Space>(std::move(kept->record));
    }
    Result<std::optional<std::string>> make_seat(std::string_view address, std::string_view id) override {
        const auto d = TRY(alive());
        // The known seats are gathered before the edit starts. If they cannot be read the method
        // returns here and the record is left unedited, and the edit itself needs only to pass
        // `known.all` along.
        const KnownSeats known = TRY(daemon::known_seats(*d, address));
        const std::string seat(id);
        // The change is made inside `edit_space`, on the record it hands to the function, and not
        // on a copy read earlier. A failure of `seat_ids` is returned from the function to
        // `edit_space`, and a failure of the edit ends the method.
        const space::Space record = TRY(daemon::edit_space(*d, address, [&](space::Space& edited) {
            return daemon::seat_ids(*d, edited, {{seat, true}}, known.all);
        }));
        // The answer is read from the record that `edit_space` gave back, so the caller learns
        // what the record holds after the edit and not what was asked for.
        return record.seat(seat);
    }
    // ---- end of seats made through the door ----
    Result<void> apply_roster(std::string_view address) override {
        const auto d = TRY(alive());
        // A space that is not live has no roster to bring up to date here, so the call does
        // nothing and still succeeds.
        if (auto live = daemon::live_space(*d, address)) daemon::apply_roster(*d, *live);
        return {};
    }
    // Sync levels.
    Result<std::string> level_mark(std::string_view address, const std::filesystem::path& folder,
                                   bool own) override {
        const auto d = TRY(alive());
        return daemon::level_mark(*d, address, folder, own ? OwnStores::yes : OwnStores::no);
    }
    Result<void> note_refused(std::string_view address, std::string_view peer, std::string_view table,
                              std::uint64_t rows) override {
        // The daemon is not passed on, so this needs no lock and works the same after the daemon
        // has gone.
        daemon::note_refused(address, peer, table, rows);
        return {};
    }
    Result<std::shared_ptr<door::RowStore>> library_store(std::string_view id) override {
        const auto d = TRY(alive());
        auto held = TRY(frame_store(*d, id));
        return opened(std::move(held));
    }
    Result<std::filesystem::path> library_folder() override {
        const auto d = TRY(alive());
        // The path is put together and not looked up, so the folder it names need not exist yet.
        return d->dir() / "frames";
    }
    Result<void> rotate(std::string_view address) override {
        const auto d = TRY(alive());
        return daemon::rotate(*d, address);
    }
    Result<bool> requests_on(std::string_view address) override {
        const auto d = TRY(alive());
        return daemon::requests_on(*d, address);
    }
    Result<json> asks(std::string_view address) override {
        const auto d = TRY(alive());
        return daemon::asks(*d, address);
    }
    // Asks to join: the ask and state forms answer as the space's rows say;
    // a switch or an answer that fails is refused with its sentence.
    Result<JoinTaken> join_ask(const JoinAsk& ask) override {
        const auto d = TRY(alive());
        using Form = door::DaemonLink::JoinForm;
        // Asking and reading the state go through the same `take_ask`, told apart by the fourth
        // field: false for `Form::ask`, true for `Form::state`. It brings its own status and
        // sentence, so a refusal from it is passed on as it is and not turned into a 403.
        if (ask.form == Form::ask || ask.form == Form::state) {
            AskTaken taken = take_ask(*d, AskAt{ask.address, ask.caller, ask.body, ask.form == Form::state, ask.peer});
            return JoinTaken{taken.status, std::move(taken.sentence), std::move(taken.answer)};
        }
        // The four remaining forms are folded into two calls with a switch. `on` and `off` become
        // `set_requests` with true and false, while `accept` becomes `answer_ask` with true.
        // Whatever else arrives here counts as not accepting, so a new form added to the enum
        // would be taken as a refusal of the ask unless it is given a branch of its own.
        const Result<void> done = ask.form == Form::on || ask.form == Form::off
                                      ? set_requests(*d, ask.address, ask.form == Form::on)
                                      : answer_ask(*d, ask.address, ask.asker, ask.form == Form::accept, ask.role);
        // There are two layers of failure. A refused switch or answer is a successful result that
        // carries 403 and the sentence, while a daemon that has gone is an error of the outer
        // result and has no status.
        if (!done) return JoinTaken{403, done.error().message, {}};
        return JoinTaken{200, {}, json::object()};
    }
    // Live links: a refusal is answered with its status and sentence; while
    // the daemon goes away the door says the space is not managed here.
    Result<LiveTaken> live_open(std::string_view address, std::string_view body) override {
        const auto d = TRY(live_daemon());
        // `live_daemon` decides whether the door may answer at all, and `live_taken` turns what
        // the daemon then says into a status, so a refusal does not leave here as an error.
        // `live_keep` follows the same two steps.
        return live_taken(daemon::livelink_open(*d, address, body));
    }
    Result<LiveTaken> live_keep(std::string_view id) override {
        const auto d = TRY(live_daemon());
        return live_taken(daemon::livelink_keep(*d, id));
    }
    Result<LiveTaken> live_close(std::string_view id) override {
        const auto d = TRY(live_daemon());
        // Closing has no refusal of its own: what `livelink_close` gives is put into the answer
        // directly with status 200, without passing through `live_taken`.
        return LiveTaken{200, {}, daemon::livelink_close(*d, id)};
    }
    Result<std::shared_ptr<Daemon>> live_daemon() const {
        auto d = TRY(alive());
        // Stricter than `alive`: a daemon that is shutting down can still be locked while others
        // hold it, so the flag has to be looked at as well. The error is the same in both cases,
        // so callers treat a stopping daemon and one that has gone alike. The flag is read once,
        // at the start of the call.
        if (d->stopping.load()) return fail(ErrorKind::unavailable, "this device is stopping");
        return d;
    }
    // The result is taken by value so that the message or the answer can be moved out of it. A
    // refusal gets the status that `livelink::status_of` picks for its error, unlike the snapshots
    // below, where each refusal is a 400.
    static LiveTaken live_taken(Result<ordered_json> done) {
        if (!done) return LiveTaken{livelink::status_of(done.error()), std::move(done.error().message), {}};
        return LiveTaken{200, {}, std::move(*done)};
    }
    // Snapshots of the served space: a failure of the backups is the
    // sentence; while the daemon goes away the door says the space is not
    // managed here.
    Result<SnapshotTaken> snapshots_of(std::string_view address) override {
        const auto d = TRY(live_daemon());
        // Started as an array, so that a space without snapshots is answered with `[]` and not
        // with null.
        ordered_json listed = ordered_json::array();
        for (const auto& snapshot : space_snapshots(*d, address)) listed.push_back(snapshot.serialize());
        return SnapshotTaken{200, {}, std::move(listed)};
    }
    Result<SnapshotTaken> snapshot_take(std::string_view address, std::string_view label) override {
        const auto d = TRY(live_daemon());
        // The call waits until the snapshot has been taken or has failed, so the thread that
        // serves the request is held for that long. The strong pointer in `d` keeps the daemon
        // there during the wait.
        auto taken = snapshot_space(*d, address, label).wait();
        if (!taken) return snapshot_refused(taken.error());
        return SnapshotTaken{200, {}, taken->serialize()};
    }
    // A space's door drops only that space's own snapshots: never another
    // space's, a frame's or the profile's.
    Result<SnapshotTaken> snapshot_drop(std::string_view address, std::string_view id) override {
        const auto d = TRY(live_daemon());
        // The header is read before anything is dropped, because the id alone does not say whose
        // snapshot it names. An id that cannot be read is refused here with the sentence of the
        // backups.
        auto header = backups_of(*d).get(id);
        if (!header) return snapshot_refused(header.error());
        // Both halves are needed: the kind rules out a snapshot that is not of a space, and `of`
        // rules out another space's. If the door of space A is given the id of a snapshot of space
        // B, the kind matches but `of` does not, so the answer is 400 and `drop_backup` is not
        // reached.
        if (header->kind != backup::Kind::space || header->of != address)
            return SnapshotTaken{400, "no such snapshot of this space", {}};
        if (auto dropped = drop_backup(*d, id); !dropped) return snapshot_refused(dropped.error());
        return SnapshotTaken{200, {}, ordered_json::object()};
    }
    Result<SnapshotTaken> snapshot_versions(std::string_view address, std::string_view path, bool folder) override {
        const auto d = TRY(live_daemon());
        // The flag says how the path is to be read: as a folder whose files are looked up by
        // `versions_under`, or as one file for `file_versions`. Both lists leave through
        // `versions_json`.
        if (folder) {
            auto found = versions_under(*d, address, path);
            if (!found) return snapshot_refused(found.error());
            return SnapshotTaken{200, {}, versions_json(*found)};
        }
        auto found = file_versions(*d, address, path);
        if (!found) return snapshot_refused(found.error());
        return SnapshotTaken{200, {}, versions_json(*found)};
    }
    Result<SnapshotTaken> snapshot_restore(std::string_view address, std::string_view id,
                                           const std::vector<std::string>& paths) override {
        const auto d = TRY(live_daemon());
        auto restored = restore_into_space(*d, address, id, paths);
        if (!restored) return snapshot_refused(restored.error());
        return SnapshotTaken{200, {}, restored->serialize()};
    }
    // The kind of the error is not looked at: a snapshot request that fails is a 400 with the
    // error's sentence. The message is copied, since the error still belongs to the caller's
    // result.
    static SnapshotTaken snapshot_refused(const Error& error) { return SnapshotTaken{400, error.message, {}}; }
    Result<void> tell_member(std::string_view address, const roles::Member& member) override {
        const auto d = TRY(alive());
        // Of the member only the did and the role are passed on.
        return daemon::tell_member(*d, address, member.did, member.role);
    }
    std::vector<std::string> near_addresses() override {
        // This method returns a plain list and so cannot use `TRY`. `alive` gives a result that
        // holds a shared pointer, hence the two stars: the first opens the result, the second the
        // pointer. The error is dropped and an empty list stands for a daemon that has gone, here
        // and in `own_addresses`.
        const auto d = alive();
        return d ? near_addrs(**d) : std::vector<std::string>{};
    }
    std::vector<std::string> own_addresses() override {
        const auto d = alive();
        return d ? own_addrs(**d) : std::vector<std::string>{};
    }

    // Device claims and owner requests through the door.
    Result<ordered_json> device_claim(const door::DeviceClaim& claim) override {
        const auto d = TRY(alive());
        return claim_at_door(*d, claim);
    }
    Result<ordered_json> book() override {
        const auto d = TRY(alive());
        return book_json(daemon::book(*d));
    }
    Result<std::optional<std::uint64_t>> card_here(std::string_view address, std::string_view did) override {
        const auto d = TRY(alive());
        auto card = daemon::card_here(*d, address, did);
        if (!card) return std::optional<std::uint64_t>();
        // Only the card's `at` is given out and not the card itself. A missing card is a success
        // that holds nothing, which is not the same as an `at` of 0.
        return std::optional<std::uint64_t>(card->at);
    }
    Result<CardTaken> put_card(std::string_view address, std::string_view caller, std::string_view body) override {
        const auto d = TRY(alive());
        // A refused card is not an error but an answer with a status and a message, copied field
        // by field from the daemon's type into the door's. The error of the result is left for a
        // daemon that has gone. Knocks, mail and chats below are answered in the same way.
        CardPut put = daemon::put_card(*d, address, caller, body);
        return CardTaken{put.status, std::move(put.message), put.at};
    }
    Result<std::optional<std::string>> photo_here(std::string_view address, std::string_view did) override {
        const auto d = TRY(alive());
        return daemon::photo_here(*d, address, did);
    }
    Result<std::optional<ordered_json>> own_card() override {
        const auto d = TRY(alive());
        auto own = daemon::own_card(*d);
        if (!own) return std::optional<ordered_json>();
        return std::optional<ordered_json>(card_json(*own));
    }
    Result<std::optional<std::string>> heard_presence(std::string_view caller, std::string_view body) override {
        const auto d = TRY(alive());
        return daemon::heard_presence(*d, caller, body);
    }
    Result<bool> followed_by(std::string_view caller) override {
        const auto d = TRY(alive());
        return daemon::followed_by(*d, caller);
    }
    Result<KnockTaken> take_knock(std::string_view sender, std::string_view line) override {
        const auto d = TRY(alive());
        KnockAnswer taken = daemon::take_knock(*d, sender, line);
        return KnockTaken{taken.status, std::move(taken.message)};
    }
    Result<MailTaken> take_mail(std::string_view caller, std::string_view sealed) override {
        const auto d = TRY(alive());
        // The type's name is written with `daemon::` because the bare `MailTaken` in this class is
        // the door's answer type. The two have to be kept apart, as the one is turned into the
        // other on the next line.
        daemon::MailTaken taken = daemon::take_mail_at_door(*d, caller, sealed);
        return MailTaken{taken.status, std::move(taken.message)};
    }
    // ---- chats between two homes ----
    Result<ChatTaken> chat_put(std::string_view caller, std::string_view id, std::string_view body) override {
        const auto d = TRY(alive());
        daemon::ChatAnswer taken = daemon::chat_put(*d, caller, id, body);
        return ChatTaken{taken.status, std::move(taken.body), taken.merged};
    }
    Result<ChatTaken> chat_sync(std::string_view caller, std::string_view id, std::uint64_t mark) override {
        const auto d = TRY(alive());
        daemon::ChatAnswer taken = daemon::chat_sync(*d, caller, id, mark);
        return ChatTaken{taken.status, std::move(taken.body), taken.merged};
    }
    // ---- end of chats between two homes ----
    Result<ordered_json> following() override {
        const auto d = TRY(alive());
        return daemon::following(*d);
    }
    Result<ordered_json> set_following(std::string_view did, bool follow) override {
        const auto d = TRY(alive());
        return daemon::set_following(*d, did, follow);
    }
    Result<void> knock_at(std::string_view to, std::string_view line) override {
        const auto d = TRY(alive());
        return daemon::knock_at(*d, to, line);
    }
    Result<json> bookmarks() override {
        const auto d = TRY(alive());
        return daemon::bookmarks(*d);
    }
    Result<json> bookmark(std::string_view link, std::string_view name) override {
        const auto d = TRY(alive());
        // The change comes first and the list is read after it, so the answer is the whole list
        // with the new bookmark in it. If the change fails, the error is returned and no list is
        // read. `drop_bookmark` keeps the same order.
        TRY(daemon::bookmark(*d, link, name));
        return daemon::bookmarks(*d);
    }
    Result<json> drop_bookmark(std::string_view id) override {
        const auto d = TRY(alive());
        TRY(daemon::drop_bookmark(*d, id));
        return daemon::bookmarks(*d);
    }
    Result<void> seen(std::string_view did) override {
        const auto d = TRY(alive());
        daemon::seen(*d, did);
        return {};
    }
    Result<std::optional<hail::SignedDelegation>> device_delegation(std::string_view did) override {
        const auto d = TRY(alive());
        return daemon::device_delegation(*d, did);
    }
    Result<bool> is_device() override {
        const auto d = TRY(alive());
        return d->is_device();
    }
    Result<bool> remote_room() override {
        const auto d = TRY(alive());
        return daemon::remote_room(*d).on;
    }
    Result<ordered_json> tools_view() override {
        const auto d = TRY(alive());
        const auto link = daemon::home_link(*d);
        const auto conjure = daemon::default_of(*d, "conjure");
        // An ordered object keeps its keys in the order they are set, so the answer reads home,
        // fragment, tools, conjure.
        ordered_json out = ordered_json::object();
        // Without a home link both `home` and `fragment` are empty strings, so the keys are there
        // in either case and a reader tests for empty, not for missing.
        out["home"] = link ? link->first : std::string();
        out["fragment"] = link ? link->second : std::string();
        out["tools"] = daemon::tools_json(daemon::tools(*d));
        // No default is written as null. Both sides of the choice are made into `ordered_json` by
        // hand, because the two need one common type.
        out["conjure"] = conjure ? ordered_json(*conjure) : ordered_json(nullptr);
        return out;
    }
    Result<ordered_json> tool_open(std::string_view tool, std::string_view address) override {
        const auto d = TRY(alive());
        // A tool that cannot be opened ends the call here, so the object below is built only from
        // a complete answer.
        const daemon::ToolOpened opened = TRY(daemon::tool_for(*d, tool, address));
        ordered_json out = ordered_json::object();
        out["home"] = opened.home;
        out["fragment"] = opened.fragment;
        out["id"] = opened.id;
        return out;
    }
    Result<ordered_json> tap(std::string_view did, bool lapsed) override {
        const auto d = TRY(alive());
        return tap_at_door(*d, did, lapsed);
    }
    Result<ordered_json> device_status() override {
        const auto d = TRY(alive());
        return daemon::device_status(*d);
    }
    Result<std::string> room_link(bool remote) override {
        const auto d = TRY(alive());
        Principal principal;
        // The grant in the link depends on which room it opens: `Grant::manage` for a remote one
        // and `Grant::local` for the local one. The other fields of the principal keep their
        // defaults, so anything further the link should carry has to be set here, before the
        // principal is moved into `pair_url`.
        principal.grant = remote ? Grant::manage : Grant::local;
        return daemon::pair_url(*d, "waiting", std::move(principal));
    }
    Result<bool> is_in(std::string_view address) override {
        const auto d = TRY(alive());
        return daemon::is_in(*d, address);
    }
    Result<json> waiting() override {
        const auto d = TRY(alive());
        return daemon::waiting(*d);
    }
    Result<std::uint16_t> room_port() override {
        const auto d = TRY(alive());
        return daemon::owner_port(*d);
    }
    Result<json> known(std::string_view did) override {
        const auto d = TRY(alive());
        return json(daemon::known(*d, did));
    }
    Result<void> note_restarting(std::string_view did) override {
        const auto d = TRY(alive());
        return note_restarting_for(*d, did);
    }
    Result<door::OwnerAnswer> through(const door::OwnerAsk& ask) override {
        const auto d = TRY(alive());
        // The router is copied out of its holder and the request runs on the copy, so it does not
        // depend on the holder keeping the same router until the answer is ready. An empty copy
        // means that no owner API is being served, and it must be tested, since calling an empty
        // function would throw.
        auto router = d->door_here().owner_router.copy();
        if (!router) return fail(ErrorKind::unavailable, "this device serves no owner API right now");
        return router(ask);
    }
    // What a frame presents is its manifest's `kind`, and only where the
    // manifest may be kept: a frame without one presents a space.
    Result<door::FrameFacts> frame_facts(const door::FrameRun& run, bool home) override {
        const std::filesystem::path folder(run.source);
        // The manifest is read from the folder on each call, so the facts follow the file as it is
        // now. The daemon is not needed for it, and a manifest that does not load ends the call
        // with its error.
        const auto manifest = TRY(library::Manifest::load(folder));
        // This check stands before any fact is filled in, so a manifest that may not be kept in
        // this place gives an error and none of its contents.
        TRY(manifest.check_held(home));
        door::FrameFacts facts;
        facts.folder = folder;
        facts.presents = std::string(library::to_string(manifest.kind.value_or(library::Presents::space)));
        // Only the names of the keys are handed on; the value beside each name in the manifest
        // stays here.
        for (const auto& [name, why] : manifest.permissions_backend.keys) facts.keys.push_back(name);
        return facts;
    }
    // A home page reading a library frame's source.
    Result<json> frame_files(std::string_view id) override {
        const auto d = TRY(alive());
        auto files = TRY(daemon::frame_files(*d, id));
        json out = json::object();
        // The entries are taken by plain reference and not by const, so that each text can be
        // moved into the answer without being copied.
        for (auto& [path, text] : files) out[path] = std::move(text);
        return out;
    }
    void page_error(std::string_view address, std::string_view session, std::string_view text) override {
        if (const auto d = daemon_.lock()) daemon::page_error(*d, address, session, text);
    }
    // A frame's own request, to its server half when the arbiter runs its
    // instance here; none when it does not.
    Result<std::optional<door::FrameAnswer>> frame_request(const door::FrameAsk& ask) override {
        const auto d = alive();
        // This method does not use `TRY` here, because a daemon that has gone runs no instance
        // either. The caller gets the same empty answer as for a frame that is not run here, and
        // not an error.
        if (!d) return std::optional<door::FrameAnswer>();
        // The arbiter is fetched once and held for the whole request, so both looks at
        // `is_running` and the request itself ask the same one.
        const auto arbiter = (*d)->arbiter_slot().current();
        if (!arbiter || !arbiter->is_running(ask.instance)) return std::optional<door::FrameAnswer>();
        // A peer that does not parse as JSON does not fail the request: the frame is given an
        // empty object in its place, so it cannot count on any field of the peer being there.
        auto peer = parse_json(ask.peer);
        const arbiter::Outcome answered =
            arbiter->request(ask.instance, ask.method, ask.path, peer ? *peer : json::object(), ask.body);
        if (!answered) {
            // Stopped between the look and the request: not running here.
            if (!arbiter->is_running(ask.instance)) return std::optional<door::FrameAnswer>();
            // The instance is still running, so it was the request that failed. An empty optional
            // here would tell the caller that the frame is not run on this device, which is a
            // different thing.
            return fail(ErrorKind::unavailable, answered.error());
        }
        return door::FrameAnswer{answered->status, answered->ctype, answered->body};
    }
    // How far a running session reaches into the space's files: its
    // manifest's `data`, read when the run started.
    Result<std::string> frame_grant(std::string_view address, std::string_view session) override {
        const auto d = TRY(alive());
        const auto live = daemon::live_space(*d, address);
        // Three things can be missing, and each has its own sentence under the same `not_found`:
        // the live space, the session in it, and the session's manifest. They are tested in this
        // order because each is reached through the one before.
        if (!live) return fail(ErrorKind::not_found, "this space is not served here");
        const auto run = live->session(session);
        if (!run) return fail(ErrorKind::not_found, "no such frame session");
        // A run without a manifest has no `data` to report, so it is refused and not given some
        // default reach into the files.
        if (!run->parsed) return fail(ErrorKind::not_found, "this frame session has no manifest");
        return std::string(library::to_string(run->parsed->data));
    }
    Result<std::optional<std::filesystem::path>> shipped_root() override {
        auto root = library::shipped_root();
        if (!root) return std::optional<std::filesystem::path>();
        std::error_code ec;
        // `canonical` resolves links and dots and needs the path to exist, so a root that is named
        // but not on disk ends up as none, just like no root at all. The error code form keeps it
        // from throwing.
        auto canon = std::filesystem::canonical(*root, ec);
        if (ec) return std::optional<std::filesystem::path>();
        return std::optional<std::filesystem::path>(canon);
    }
    bool key_granted(std::string_view name, std::string_view use_id) override {
        const auto d = daemon_.lock();
        // With the daemon gone the answer is false, so a key counts as granted only when a daemon
        // was there to say so.
        return d && daemon::key_granted(*d, name, use_id);
    }
    bool chooser_shown() override {
        const auto d = daemon_.lock();
        return d && d->chooser.load();
    }
    Result<std::string> ask_pick(std::string title, std::string_view mode) override {
        const auto d = TRY(alive());
        // A mode whose name is not known falls back to picking files and does not fail the
        // request.
        return daemon::ask_pick(*d, std::move(title), pick::mode_named(mode).value_or(pick::PickMode::files));
    }
    ordered_json pick_state(std::string_view id) override {
        const auto d = daemon_.lock();
        // A daemon that has gone is reported as a pick in the state `gone` and not as an error, so
        // a caller that asks again and again comes to an end.
        if (!d) return ordered_json{{"state", "gone"}};
        return daemon::pick_state(*d, id).serialize();
    }
    ordered_json pick_settled(std::string_view id) override {
        // The strong pointer is held for the whole wait, which keeps the daemon from being
        // destroyed during it. That is why the loop below also watches `stopping`: without it a
        // shutdown could be held up for as long as the wait lasts.
        const auto d = daemon_.lock();
        if (!d) return ordered_json{{"state", "gone"}};
        // Read again each tenth of a second until it settles, at most 15 s.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        // The state is read before any test, so each call returns at least one fresh reading. The
        // deadline is tested after the reading and before the sleep: a pick still open at 14.95 s
        // sleeps 0.1 s, is read once more at about 15.05 s and is returned as it stands. The
        // caller must therefore look at the state, as an answer does not mean that the pick has
        // settled. The steady clock keeps a change of the system time from stretching or cutting
        // the wait.
        for (;;) {
            auto state = daemon::pick_state(*d, id);
            if (state.kind == pick::PickState::done || state.kind == pick::PickState::gone ||
                std::chrono::steady_clock::now() >= deadline || d->stopping.load())
                return state.serialize();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    Result<std::string> link_in(std::string_view address, std::string_view path,
                                const std::optional<std::string>& name) override {
        const auto d = TRY(alive());
        return daemon::link_in(*d, address, path, name);
    }
    Result<void> relink(std::string_view address, std::string_view name, std::string_view path) override {
        const auto d = TRY(alive());
        return daemon::relink_entry(*d, address, name, path);
    }
    Result<void> reveal(std::string_view address, std::string_view path) override {
        const auto d = TRY(alive());
        return daemon::show_on_disk(*d, address, path);
    }
    // Copies in and moves, from the door's chooser and move requests.
    Result<std::string> copy_in(std::string_view address, std::string_view path,
                                const std::optional<std::string>& name) override {
        const auto d = TRY(alive());
        return daemon::copy_in(*d, address, path, name);
    }
    Result<json> move_path(std::string_view address, std::string_view from, std::string_view to,
                           std::string_view writer) override {
        const auto d = TRY(alive());
        return json(TRY(daemon::move_path(*d, address, from, to, writer)));
    }
    // What the space view reads of the keeper and the cards.
    std::optional<std::string> device_named(std::string_view device) override {
        const auto d = daemon_.lock();
        if (!d) return std::nullopt;
        return d->keeper().device_named(device);
    }
    bool on_demand_device() override {
        const auto d = daemon_.lock();
        if (!d) return false;
        const keeper::Keeper person = d->keeper();
        // Both conditions have to hold for the same device. A primary device with another `files`
        // setting next to a second, not primary one set to `user_only` gives false, and so does a
        // person without any hardware.
        return std::ranges::any_of(person.hardware, [](const auto& device) {
            return device.primary && device.files == keeper::Files::user_only;
        });
    }
    std::optional<ordered_json> card_shown(std::string_view address, std::string_view did) override {
        const auto d = daemon_.lock();
        if (!d) return std::nullopt;
        // The person's own card too: the view is where the other members'
        // exchanges take it from.
        auto card = daemon::card_here(*d, address, did);
        if (!card) return std::nullopt;
        return card->to_json();
    }
    // The file verbs and forwarding.
    Result<void> name_free(std::string_view address, std::string_view path) override {
        const auto d = TRY(alive());
        // The free name is looked for in the folder of the kept space, so an address without one
        // fails here, before any path is looked at.
        const KeptSpace kept = TRY(space_any(*d, address));
        return daemon::name_free(*d, address, kept.folder, path);
    }
    Result<ordered_json> keep_file(std::string_view address, std::string_view path, std::string_view bytes,
                           std::string_view writer) override {
        const auto d = TRY(alive());
        auto kept = TRY(daemon::keep_file(*d, address, path, bytes, writer));
        return kept;
    }
    Result<ordered_json> keep_staged(std::string_view address, std::string_view path, const std::filesystem::path& staged,
                             std::string_view h, std::uint64_t n, std::string_view writer) override {
        const auto d = TRY(alive());
        auto kept = TRY(daemon::keep_staged(*d, address, path, staged, h, n, writer));
        return kept;
    }
    Result<ordered_json> drop_file(std::string_view address, std::string_view path, std::string_view writer) override {
        const auto d = TRY(alive());
        // The live space the door answers for holds the folder and the
        // record: a burst of deletions looks nothing up per path.
        if (const auto live = daemon::live_space(*d, address)) {
            // The flag is copied out of the record inside `read`, so nothing of the record is
            // still in use while the file is being dropped.
            const bool home = live->space.read([](const space::Space& record) { return record.home; });
            return daemon::drop_file_in(*d, address, live->folder, home, path, writer);
        }
        // Reached when the space is not live. `drop_file` is given just the address, with neither
        // folder nor `home`, so it has to find them for itself.
        auto dropped = TRY(daemon::drop_file(*d, address, path, writer));
        return dropped;
    }
    Result<void> make_folder(std::string_view address, std::string_view path) override {
        const auto d = TRY(alive());
        return daemon::make_folder(*d, address, path);
    }
    Result<std::vector<std::vector<std::string>>> doors_by_device(std::string_view address) override {
        const auto d = TRY(alive());
        return doors_per_device(*d, address);
    }
    Result<std::vector<std::string>> linker_ways(std::string_view address, std::string_view did,
                                                 std::string_view device) override {
        const auto d = TRY(alive());
        return daemon::linker_ways(*d, address, did, device);
    }
    Result<std::optional<std::string>> from_door_ways(std::vector<std::string> ways, std::string_view address,
                                                      std::string_view path, bool listing) override {
        const auto d = TRY(alive());
        return daemon::from_door_ways(*d, std::move(ways), std::string(address), std::string(path), listing);
    }
    Result<std::optional<std::pair<std::uint16_t, std::string>>> at_keeper(std::string_view address,
                                                                          std::string_view line,
                                                                          std::string_view body) override {
        const auto d = TRY(alive());
        auto answer = TRY(daemon::at_keeper(*d, address, line, body));
        // No answer from the keeper is a success that holds nothing, while a call that failed has
        // already left through `TRY` on the line above. An answer with a status that refuses is
        // still an answer and is passed on with its body.
        if (!answer) return std::nullopt;
        return std::pair<std::uint16_t, std::string>{answer->status, std::move(answer->body)};
    }
    void note_opened(std::string_view address, std::string_view path) override {
        if (const auto d = daemon_.lock()) daemon::note_opened(*d, std::string(address), std::string(path));
    }
    void keep_fetched(std::string_view address, std::string_view path, std::string bytes) override {
        // The address and the path become strings of their own and the bytes are moved in, so the
        // daemon's side owns what it is given and does not lean on views of the caller. With the
        // daemon gone the bytes are simply dropped, and the caller is not told.
        if (const auto d = daemon_.lock())
            daemon::keep_fetched(*d, std::string(address), std::string(path), std::move(bytes));
    }

    // A session's page opened, counted here alone.
    Result<void> note_open(std::string_view address, std::string_view session) override {
        // An opening that finds no daemon goes uncounted and is still a success, so the page is
        // not refused because of it. `set_session_open` below changes the session and therefore
        // does report a daemon that has gone.
        if (const auto d = daemon_.lock()) daemon::note_open(*d, address, session);
        return {};
    }

    // A frame session pointed at a path, and one taken out of its space.
    Result<void> set_session_open(std::string_view address, std::string_view session,
                                  const std::optional<std::string>& path) override {
        const auto d = TRY(alive());
        return daemon::set_session_open(*d, address, session, path);
    }
    Result<void> drop_session(std::string_view address, std::string_view session) override {
        const auto d = TRY(alive());
        TRY(daemon::drop_session(*d, address, session));
        return {};
    }

    // Connection reversal.
    Result<void> hail_back(std::string_view address, std::string_view hash) override {
        if (const auto d = daemon_.lock()) daemon::hail_back(*d, address, hash);
        return {};
    }
    Result<door::BackDoor> back_door(std::string_view address) override {
        const auto d = TRY(alive());
        return daemon::back_door(*d, address);
    }

    // Invitations kept at the person's home.
    Result<json> mint_invite(std::string_view address, roles::Role role) override {
        const auto d = TRY(alive());
        const std::string link = TRY(daemon::mint_invite(*d, address, role));
        // The id is worked out from the link and not given by the mint. If the link yields none,
        // `id` is an empty string and the link is still handed over, so the key is there in either
        // case.
        return json{{"id", daemon::invite_id(link).value_or("")}, {"link", link}};
    }
    Result<std::optional<json>> live_peek(std::string_view code) override {
        const auto d = TRY(alive());
        return daemon::live_peek(*d, code);
    }
    Result<json> live_redeem(std::string_view code, std::string_view caller, std::string_view card) override {
        const auto d = TRY(alive());
        return daemon::live_redeem(*d, code, caller, card);
    }
    Result<std::optional<json>> peek_invite(std::string_view code) override {
        const auto d = TRY(alive());
        return daemon::peek_invite(*d, code);
    }
    Result<bool> invite_spent(std::string_view code) override {
        const auto d = TRY(alive());
        return daemon::invite_spent(*d, code);
    }
    Result<bool> blocks(std::string_view did) override {
        const auto d = TRY(alive());
        return daemon::is_blocked(*d, did);
    }
    Result<json> redeem_invite(std::string_view code, std::string_view caller, std::string_view card) override {
        const auto d = TRY(alive());
        // The call behind this one has another name: redeeming a kept invitation is `connect`,
        // whereas a live invitation goes through `live_redeem` above.
        return daemon::connect(*d, code, caller, card);
    }

    // Chats.
    Result<std::set<std::string, std::less<>>> quiet_chats() override {
        const auto d = TRY(alive());
        return daemon::quiet_chats(*d);
    }

    // ---- invitations left at the home ----
    Result<std::optional<std::string>> may_leave(std::string_view sender, const json& body) override {
        const auto d = TRY(alive());
        return daemon::may_leave(*d, sender, body);
    }
    Result<std::string> take_left_invitation(std::string_view sender, const json& body) override {
        const auto d = TRY(alive());
        return daemon::take_left_invitation(*d, sender, body);
    }
    Result<json> accept_offer(std::string_view caller, std::string_view code) override {
        const auto d = TRY(alive());
        return daemon::accept_offer(*d, caller, code);
    }
    // ---- end of invitations left at the home ----

    // ---- invitations taken by the person ----
    Result<json> take_invite(std::string_view link) override {
        const auto d = TRY(alive());
        return daemon::take_invite(*d, link);
    }
    Result<std::optional<json>> taken_invite(std::string_view code) override {
        const auto d = TRY(alive());
        return daemon::taken_invite(*d, code);
    }
    // ---- end of invitations taken by the person ----

    // ---- live invites ----
    Result<json> live_wait(std::string_view code, std::string_view caller) override {
        const auto d = TRY(alive());
        return daemon::live_wait(*d, code, caller);
    }
    // ---- end of live invites ----

private:
    // The one place where a daemon that has gone becomes an error. The caller has to keep the
    // pointer in a variable for as long as it uses the daemon: a reference taken from a temporary
    // would outlast the hold on it.
    Result<std::shared_ptr<Daemon>> alive() const {
        auto d = daemon_.lock();
        if (!d) return fail(ErrorKind::unavailable, "this device is stopping");
        return d;
    }

    // Weak, so that this object alone does not keep the daemon alive. Each use goes through
    // `lock`, which gives either a full share or null and can be called from several threads at
    // once.
    std::weak_ptr<Daemon> daemon_;
};

}  // namespace

// The one way to get a `Link` from outside, as the class itself is hidden in the unnamed namespace
// and is seen only as a `door::DaemonLink`. The caller owns what it gets, and as the link holds no
// share in the daemon, the daemon can own it without the two keeping each other alive.
std::unique_ptr<door::DaemonLink> make_link(Daemon& d) { return std::make_unique<Link>(d.me()); }

}  // namespace tarnwick::daemon
