// The applying pass: what the person's other devices wrote under "me/" in
// the home, taken in here.

#include <algorithm>
#include <array>
#include <future>
#include <thread>

#include "daemon/book.hpp"
#include "daemon/daemon.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/feed.hpp"
#include "daemon/invites/invites.hpp"
#include "daemon/keys_read.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/published/published.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/seats/seats.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/tap.hpp"
#include "daemon/runtime.hpp"
#include "daemon/tasks.hpp"
#include "model/own_rows_in.hpp"
#include "model/space_folders.hpp"
#include "substrate/seal.hpp"
#include "util/encoding.hpp"
#include "util/log.hpp"
#include "vault/vault.hpp"

namespace tarnwick::daemon {
namespace {

// Compares the home's standing "me/" rows with me_applied, the memory of rows already taken in,
// and acts on the difference. apply_me_rows lets one runner at a time call one_round, which reads
// the rows, tells listeners, runs the steps that need the own-rows key, takes secrets and seat
// keys, carries out the leave and pause fates, and then notes the rows in me_applied. Joins run
// beside the round and wait on a future it fulfils before they take a row out of that memory
// again. A row missing from me_applied counts as changed in the next round, which is how a step
// gets another try.
struct Topic {
    std::string_view prefix;
    std::string_view topic;
};

// The closing slash matters: "me/follow/" does not match a "me/follower/" row, so the two lists
// are told apart. Three prefixes share "waiting", so one pass can tell that topic up to three
// times.
constexpr std::array<Topic, 14> k_topics = {{
    {"me/knock/", "knocks"},
    {"me/asked/", "invitations"},
    {"me/mail/", "mail"},
    {"me/outbox/", "sent"},
    {"me/invite/", "invites"},
    {"me/contact/", "book"},
    {"me/follow/", "following"},
    {"me/block/", "blocked"},
    {"me/quiet/", "chats"},
    {"me/follower/", "followers"},
    {"me/aside/", "waiting"},
    {"me/seen/notifications", "waiting"},
    {"me/notice/", "waiting"},
    {"me/bookmark/", "bookmarks"},
}};

// The rows whose steps need the own-rows key: while it is missing they are
// not noted as taken in, so that they take effect once it comes.
constexpr std::array<std::string_view, 8> k_keyed = {"me/apikey/", "me/follow/", "me/book", "me/following",
                                                     "me/space/", "me/spaces",  "me/left/", "me/paused/"};

bool keyed(std::string_view row_key) {
    for (const std::string_view prefix : k_keyed)
        if (row_key.starts_with(prefix)) return true;
    return false;
}

// One reading of the home that a whole round works from. An erased row has its key in keys and
// stands in changed without a value, but it is not in acts.
struct HomeRows {
    std::set<std::string, std::less<>> keys;
    RowTexts acts;     // "me/left/" and "me/paused/" rows that stand, whoever wrote them
    RowTexts changed;  // written elsewhere and not taken in here
};

// Finds the changed rows by walking two lists in key order side by side: the rows other devices
// wrote last, and the ones noted in me_applied. With a=1 and c=2 noted, and a=1, b=5 and c=3 in
// the log, b and c come out as changed.
HomeRows read_home(Daemon& d, std::string_view home) {
    HomeRows out;
    // Copied in key order under the store lock, compared after it; every
    // map below is filled from its end.
    std::vector<std::pair<std::string, std::optional<std::string>>> candidates;
    const std::string self = device_did(d);
    with_row_log(d, home, [&](const store::Store& log) {
        for (const store::OpRef& op : log.latest("me/")) {
            std::string key(op.key);
            std::optional<std::string> value;
            if (op.value) value = std::string(*op.value);
            // Acts are gathered before the writer is looked at, because an act of this device's
            // own counts as much when spaces are planned. An erased act has no value and drops
            // out.
            if (value && (key.starts_with("me/left/") || key.starts_with("me/paused/")))
                out.acts.emplace_hint(out.acts.end(), key, *value);
            out.keys.emplace_hint(out.keys.end(), key);
            // A row whose latest write is this device's own never becomes a candidate, so it is
            // not taken in as news.
            if (op.by != self) candidates.emplace_back(std::move(key), std::move(value));
        }
    });
    const auto by_key = [](const auto& row) -> const std::string& { return row.first; };
    // The walk below moves forward only, so a key out of order would be missed in me_applied and
    // reported as changed.
    if (!std::ranges::is_sorted(candidates, {}, by_key)) std::ranges::sort(candidates, {}, by_key);
    d.own_rows().me_applied.with([&](const RowTexts& applied) {
        auto seen = applied.begin();
        for (auto& [key, value] : candidates) {
            while (seen != applied.end() && seen->first < key) ++seen;
            // An erased row compares as an empty optional: it is changed if a text was noted
            // before or nothing was, and unchanged once the erasure itself has been noted.
            if (seen == applied.end() || seen->first != key || seen->second != value)
                out.changed.emplace_hint(out.changed.end(), std::move(key), std::move(value));
        }
    });
    return out;
}

void tell_lists(Daemon& d, const RowTexts& changed) {
    for (const Topic& topic : k_topics) {
        // The first key not below the prefix either starts with it or shows that no row does, so
        // one lookup settles each topic however many rows changed.
        const auto from = changed.lower_bound(topic.prefix);
        if (from != changed.end() && from->first.starts_with(topic.prefix)) tell_changed(d, topic.topic, std::nullopt);
    }
}

// Relies on the map's order: keys sharing a prefix lie together, so the walk stops at the first
// one without it. The callback gets references into the map and must not erase from it.
template <class F>
void each_under(const RowTexts& rows, std::string_view prefix, F&& f) {
    for (auto at = rows.lower_bound(prefix); at != rows.end() && at->first.starts_with(prefix); ++at) f(at->first, at->second);
}

// Gives nothing for a value that is no object, lacks the member or holds another type there, so a
// row of unexpected shape is passed over instead of throwing in the middle of a pass.
std::optional<std::string> text_member(const json& value, std::string_view name) {
    if (!value.is_object()) return std::nullopt;
    const auto found = value.find(name);
    if (found == value.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

void read_followed(Daemon& d, const hail::CapabilityKey& key, const RowTexts& changed) {
    std::vector<std::string> dids;
    each_under(changed, "me/follow/", [&](const std::string& row_key, const std::optional<std::string>& value) {
        if (!value) return;
        const auto opened = me::open_value(key, row_key, *value);
        if (!opened) return;
        if (auto did = text_member(*opened, "did")) dids.push_back(std::move(*did));
    });
    // Three new follows are each read soon; a fourth in the same pass means none of them is read
    // from here.
    if (dids.empty() || dids.size() > 3) return;  // a whole list arriving at once is read in its turn
    for (const std::string& did : dids) (void)read_followed_soon(d, did);
}

// ---- old whole-list rows ----

void split_old_lists(Daemon& d, const hail::CapabilityKey& key, const HomeRows& rows) {
    // Turns each item of an old list into a row of its own through me_put. A failed write is
    // logged and the remaining items are still tried.
    for (const me::ListItem& item : me::old_list_items(rows.changed, rows.keys, key))
        if (auto put = me_put(d, item.prefix, item.did, item.value); !put)
            diag("me", std::string(item.prefix) + ": " + put.error().message);
}

// ---- spaces ----

using me::SpaceRow;

enum class Fate { leave, pause, resume };

// Decided in full before any of it is carried out: leave_or_pause works through fates, and
// one_round goes through join_again only after the round's rows are noted.
struct SpacePlan {
    std::vector<std::pair<std::string, Fate>> fates;
    std::vector<std::string> join_again;
};

// Holds copies, not views, since the join may still run when the round and its rows are gone.
// row_key is the row to forget when the join fails.
struct Join {
    std::string address;
    SpaceRow row;
    bool paused = false;
    std::string row_key;
};

// A link is taken only for the space the row names.
std::optional<boot::HomeLink> link_of(const std::string& address, const SpaceRow& row) {
    auto keys = boot::read_home_link(row.link);
    if (!keys || keys->address != address) return std::nullopt;
    return std::move(*keys);
}

// Brings a copy already kept here up to the door key in its row's link. A space with no copy here,
// no current key or the same key is left as it is.
void follow_link_keys(Daemon& d, const std::map<std::string, SpaceRow>& rows) {
    for (const auto& [address, row] : rows) {
        const auto keys = link_of(address, row);
        if (!keys || !replica_dir(d, address)) continue;
        const auto current = space_cap(d, address);
        if (!current || *current == keys->door_key) continue;
        if (auto taken = take_cap(d, address, keys->door_key); !taken)
            diag("me", address + ": the link key: " + taken.error().message);
    }
}

// The spaces an act may touch. The home is left out both as an own space and as a copy, so no row
// can make this device leave or pause it; trial spaces are left out too.
std::vector<std::string> kept_addresses(Daemon& d, std::string_view home) {
    std::vector<std::string> out;
    for (const OwnSpace& own : spaces(d))
        if (!own.record.home && !own.record.trial) out.push_back(own.address);
    for (const auto& [folder, record] : space::replicas(d.dir(), d.env()))
        if (record.replica && record.replica->address != home) out.push_back(record.replica->address);
    return out;
}

// Weighs each kept space in a fixed order: a standing left act first, then a newly erased
// "me/space/" row, and a pause or resume only if neither made it leave. Nothing is changed here.
SpacePlan plan_spaces(Daemon& d, std::string_view home, const hail::CapabilityKey& key, const HomeRows& rows,
                      const std::map<std::string, std::uint64_t>& left) {
    SpacePlan plan;
    for (const std::string& address : kept_addresses(d, home)) {
        auto found = space(d, address);
        if (!found) found = replica_dir(d, address);
        // With no record found this is 0, which no act's time lies below, so a left act then means
        // leaving.
        const std::uint64_t since = found ? found->record.here_since() : 0;
        std::optional<Fate> fate;
        if (const auto act = left.find(address); act != left.end()) {
            // Here since 1500 and left at 1000 means the space was taken up after the act, so it
            // stays and is listed for joined_again. Equal times count as leaving. A space that
            // stays this way still has its pause row looked at below.
            if (act->second < since)
                plan.join_again.push_back(address);  // taken up here after it was left there
            else
                fate = Fate::leave;
        } else if (const auto row = rows.changed.find(me::sealed_row("me/space/", key, address));
                   row != rows.changed.end() && !row->second) {
            fate = Fate::leave;
        }
        if (!fate) {
            const auto paused = rows.changed.find(me::sealed_row("me/paused/", key, address));
            // A changed row with a value pauses and an erased one resumes. Without a changed row
            // there is no fate, so a pause set on this device is not undone.
            if (paused != rows.changed.end()) fate = paused->second ? Fate::pause : Fate::resume;
        }
        if (fate) plan.fates.emplace_back(address, *fate);
    }
    return plan;
}

// Makes the next round see the row as changed again, provided another device is still its latest
// writer.
void forget_applied(Daemon& d, const std::string& row_key) {
    d.own_rows().me_applied.with([&](RowTexts& applied) { applied.erase(row_key); });
}

// The turn lock lets one batch of joins run at a time. A failed join waits for the round to note
// its rows before forgetting its own: forgotten earlier, the row would be put back by note_applied
// and the join not tried again. If the round throws, the destroyed promise makes the future ready
// too, so the wait still ends.
void run_joins(Daemon& d, const std::vector<Join>& joins, const std::shared_future<void>& noted) {
    std::lock_guard turn(d.own_rows().joins.turn);
    for (const Join& one : joins) {
        std::optional<std::string_view> name, chat;
        if (one.row.name) name = *one.row.name;
        if (one.row.chat) chat = *one.row.chat;
        auto joined = join_as(d, one.row.link, name, std::nullopt, one.paused, chat, one.row.with);
        if (joined) continue;
        diag("me", "joining a space of yours: " + joined.error().message);
        noted.wait();  // forgotten only once the pass noted its rows
        forget_applied(d, one.row_key);
    }
}

void end_join_task(Daemon& d) {
    JoinTasks& joins = d.own_rows().joins;
    {
        // Counted under the mutex that wait_joins holds while it compares, so the change cannot
        // slip in between its check and its sleep.
        std::lock_guard lock(joins.mutex);
        ++joins.ended;
    }
    joins.ended_signal.notify_all();
}

// Starts the joins beside the pass; they run on the runtime when there is
// one, else on a thread of their own.
void start_joins(Daemon& d, std::vector<Join> joins, std::shared_future<void> noted) {
    // Without a shared handle on the daemon nothing is started, since the work reaches the daemon
    // through one.
    if (joins.empty() || !d.arc()) return;
    {
        std::lock_guard lock(d.own_rows().joins.mutex);
        // Counted before the work is handed over; otherwise wait_joins could find the two counts
        // equal while a batch is about to run.
        ++d.own_rows().joins.started;
    }
    // A weak handle, so work still queued on the runtime does not keep the daemon alive. If the
    // daemon is gone by then, the work returns at once.
    auto work = [weak = d.me(), joins = std::move(joins), noted = std::move(noted)]() {
        const auto daemon = weak.lock();
        if (!daemon) return;
        run_joins(*daemon, joins, noted);
        end_join_task(*daemon);
    };
    // Joins write folders and the vault and fetch: the blocking pool's work.
    if (Runtime* runtime = Runtime::current()) {
        runtime->blocking(std::move(work));
        return;
    }
    // A detached thread has nobody to wait for it, so it holds the daemon itself until the work is
    // done.
    std::thread([work = std::move(work), hold = d.arc()]() mutable {
        work();
        (void)hold;
    }).detach();
}

// Reads the acts and space rows, follows changed link keys, plans the fates and starts the joins.
// The plan is only returned, because leaving and pausing come later in the round.
SpacePlan apply_spaces(Daemon& d, std::string_view home, const hail::CapabilityKey& key, const HomeRows& rows,
                       const std::shared_future<void>& noted) {
    const auto left = me::read_acts(rows.acts, "me/left/", key);
    const auto paused = me::read_acts(rows.acts, "me/paused/", key);
    const auto found = me::read_space_rows(rows.changed, rows.keys, key);
    follow_link_keys(d, found);
    SpacePlan plan = plan_spaces(d, home, key, rows, left);
    std::vector<Join> joins;
    for (const auto& [address, row] : found) {
        // A space is joined only if no left act stands for it and it is not here already, as an
        // own space or as a copy. One with a standing paused act is joined paused.
        if (left.contains(address) || space(d, address) || replica_dir(d, address)) continue;
        joins.push_back(Join{address, row, paused.contains(address), me::sealed_row("me/space/", key, address)});
    }
    start_joins(d, std::move(joins), noted);
    return plan;
}

// ---- secrets and seat keys ----

void take_secrets(Daemon& d, const RowTexts& changed) {
    const auto identity = identity_key(d);
    if (!identity) return;  // someone else's device: their secrets are not ours to hold
    std::lock_guard lock(d.vault_lock());
    each_under(changed, me::k_secret_prefix, [&](const std::string& row_key, const std::optional<std::string>& value) {
        // An erased secret row takes nothing out of the vault here.
        if (!value) return;
        const std::string_view slot = std::string_view(row_key).substr(me::k_secret_prefix.size());
        if (!me::secret_slot(slot) || d.vault().get(slot)) return;  // what is here stays
        (void)take_secret(d.vault(), *identity, row_key, *value);
    });
}

void take_seat_keys(Daemon& d, const RowTexts& changed) {
    // The device's own did is part of the prefix, so seat keys meant for other devices are never
    // reached.
    const std::string prefix = "me/seatkey/" + device_did(d) + "/";
    std::vector<std::string> touched;
    {
        std::lock_guard lock(d.vault_lock());
        const hail::SigningKey device = d.vault().device_key();
        each_under(changed, prefix, [&](const std::string& row_key, const std::optional<std::string>& value) {
            const std::string_view rest = std::string_view(row_key).substr(prefix.size());
            // The first slash parts the space from the rest: "abc/s1" gives space "abc" and tail
            // "s1", which together name the vault slot. A key without a slash is skipped.
            const auto slash = rest.find('/');
            if (slash == std::string_view::npos) return;
            const std::string space_at(rest.substr(0, slash));
            const std::string slot = seat_key_slot(space_at, rest.substr(slash + 1));
            Result<void> done;
            // An erased row deletes the seat key from the vault, unlike an erased secret row,
            // which is ignored.
            if (!value) {
                done = d.vault().delete_row(slot);
            } else {
                const auto sealed = base64url_decode(*value);
                if (!sealed) return;
                const auto opened = hail::delegation::open_with(device, *sealed, as_bytes(row_key));
                if (!opened) return;
                done = d.vault().put(slot, *opened);
            }
            if (!done) {
                diag("me", slot + ": " + done.error().message);
                return;
            }
            touched.push_back(space_at);
        });
    }
    // Runs after the block above so that the vault lock is not held throughout. A space with
    // several changed seat keys is listed, and applied, once for each.
    for (const std::string& space : touched) apply_published(d, space, Force::no);
}

void leave_or_pause(Daemon& d, const SpacePlan& plan) {
    for (const auto& [address, fate] : plan.fates) {
        const auto found = space_any(d, address);
        if (!found) continue;
        const auto& record = found->record;
        // A copy keeps its own paused flag; for an own space, paused means not online.
        const bool paused_now = record.replica ? record.replica->paused : !record.online;
        Result<void> done;
        if (fate == Fate::leave) {
            done = leave_here(d, address);
        } else if ((fate == Fate::pause) != paused_now) {
            // Reached only when the wish and the state differ. Pausing a running space compares
            // true with false and goes ahead; resuming a running one compares false with false and
            // does nothing.
            if (auto view = pause_here(d, address, fate == Fate::pause); !view) done = std::unexpected(view.error());
        }
        if (!done) diag("me", address + " as another device of yours said: " + done.error().message);
    }
}

// ---- the pass ----

void note_applied(Daemon& d, const RowTexts& changed, bool keyed_left_out) {
    // Walks both maps forward together, so each insert has its place at hand. Erased rows are
    // noted too, without a value; otherwise the same erasure would be acted on in every round.
    d.own_rows().me_applied.with([&](RowTexts& applied) {
        auto hint = changed.empty() ? applied.end() : applied.lower_bound(changed.begin()->first);
        for (const auto& [key, value] : changed) {
            if (keyed_left_out && keyed(key)) continue;
            while (hint != applied.end() && hint->first < key) ++hint;
            hint = std::next(applied.insert_or_assign(hint, key, value));
        }
    });
}

// What needs the own-rows key: named keys, follows, old lists, spaces.
SpacePlan keyed_steps(Daemon& d, std::string_view home, const hail::CapabilityKey& key, const HomeRows& rows,
                      const std::shared_future<void>& noted) {
    RowTexts key_rows;
    each_under(rows.changed, "me/apikey/",
               [&](const std::string& row_key, const std::optional<std::string>& value) { key_rows[row_key] = value; });
    // The answer can be dropped: apply_key_rows tells listeners itself when the keys changed.
    if (!key_rows.empty()) (void)apply_key_rows(d, key, key_rows);
    read_followed(d, key, rows.changed);
    split_old_lists(d, key, rows);
    return apply_spaces(d, home, key, rows, noted);
}

// Works from a single reading, so rows that arrive meanwhile wait for the next round. The keyed
// steps run at most once: at the start if the key is here, else after the secrets and the shared
// key had their chance to bring it. Rows are noted near the end, and those that did not take are
// then forgotten.
void one_round(Daemon& d, const std::string& home) {
    const HomeRows rows = read_home(d, home);
    if (rows.changed.empty()) return;
    tell_lists(d, rows.changed);
    const bool keeper_saved = take_keeper_rows(d, home, rows.changed, rows.keys);

    std::promise<void> noting;
    const std::shared_future<void> noted = noting.get_future().share();
    SpacePlan plan;
    auto key = me_key(d, home);
    const bool key_was_missing = !key;
    if (key) plan = keyed_steps(d, home, *key, rows, noted);
    take_secrets(d, rows.changed);
    const bool shared_key_kept = take_shared_key(d, home, rows.changed);
    if (key_was_missing) {
        // The key may have come as a secret row of this very pass, or as
        // the row sealed to this shared device.
        key = me_key(d, home);
        if (key) plan = keyed_steps(d, home, *key, rows, noted);
    }
    take_seat_keys(d, rows.changed);
    leave_or_pause(d, plan);
    note_applied(d, rows.changed, !key);
    if (!shared_key_kept) forget_applied(d, shared_key_row(device_did(d)));
    if (!keeper_saved) {
        // Not in the record here: the next pass takes them in again.
        d.own_rows().me_applied.with([&](RowTexts& applied) {
            for (const auto& [row_key, value] : rows.changed)
                if (keeper_row(row_key)) applied.erase(row_key);
        });
    }
    // Comes after the noting and forgetting above, because a failed join waiting on it may now
    // erase its row from me_applied.
    noting.set_value();
    for (const std::string& address : plan.join_again) joined_again(d, address);
}

}  // namespace

// Applies the rows to a copy of the key map and stores it only if it came out different, which is
// also when it returns true. Rows that do not open or do not read as a key are skipped.
bool apply_key_rows(Daemon& d, const hail::CapabilityKey& key, const RowTexts& rows) {
    {
        std::lock_guard lock(d.vault_lock());
        auto map = keys::map_of(d.vault());
        if (!map) return false;  // the next pass tries again
        const keys::KeyMap before = *map;
        for (const auto& [row_key, value] : rows) {
            if (!value) {
                // An erased row has only its sealed row key left, so the entry is found by sealing
                // each held name the same way and comparing.
                std::erase_if(*map, [&](const auto& entry) {
                    return me::sealed_row("me/apikey/", key, entry.first) == row_key;
                });
                continue;
            }
            const auto opened = me::open_value(key, row_key, *value);
            if (!opened) continue;
            auto row = keys::read_me_row(to_compact(*opened));
            if (!row) continue;  // not a key of ours; the other rows still count
            keys::take(*map, row->first, std::move(row->second));
        }
        if (*map == before) return false;
        if (auto stored = keys::store(d.vault(), *map); !stored) diag("me", "the keys: " + stored.error().message);
    }
    tell_changed(d, "keys", std::nullopt);
    return true;
}

// Any address but the home's is a success with nothing done. Calls that come while a round runs
// are folded together: five of them lead to one further round, not five.
Result<void> apply_me_rows(Daemon& d, std::string_view address) {
    const auto home = home_address(d);
    if (!home || *home != address) return {};
    ApplyQueue& queue = d.own_rows().applying;
    {
        std::lock_guard lock(queue.mutex);
        if (queue.running) {
            queue.again = true;  // the runner goes round once more for what came
            return {};
        }
        queue.running = true;
    }
    for (;;) {
        try {
            one_round(d, *home);
        } catch (...) {
            // Both flags are cleared before the error goes on. If running stayed set, every later
            // call would only ask for another round that nobody runs.
            std::lock_guard lock(queue.mutex);
            queue.running = queue.again = false;
            throw;
        }
        std::lock_guard lock(queue.mutex);
        ++queue.rounds;
        // Checked and cleared under the same lock that callers take: a caller either sets again
        // before this check or finds running false and becomes the runner, so no request is lost.
        if (!queue.again) {
            queue.running = false;
            return {};
        }
        queue.again = false;
    }
}

// Waits until every batch started so far has ended. The counts are of batches, not spaces: three
// joins started together count as one.
void wait_joins(Daemon& d) {
    JoinTasks& joins = d.own_rows().joins;
    std::unique_lock lock(joins.mutex);
    joins.ended_signal.wait(lock, [&] { return joins.ended == joins.started; });
}

}  // namespace tarnwick::daemon
