// The writing pass: the home's "me/" rows made to say what this device
// knows, without overwriting what another device wrote and this one has
// not taken in.

#include <condition_variable>

#include "daemon/daemon.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/tasks.hpp"
#include "store/sync_state.hpp"
#include "util/log.hpp"

namespace tarnwick::daemon {

// One waiting pass and the result its joiners share.
struct PassTurn {
    bool done = false;
    Result<void> result;
};

namespace {

struct IdMemberList {
    std::string_view prefix;
    std::string_view entry;
    std::string_view id_member;
};

constexpr std::array<std::pair<std::string_view, std::string_view>, 3> k_exact_key_lists = {{
    {"me/invite/", "invites"},
    {"me/spent/", "invites_spent"},
    {"me/taken/", "invites_taken"},
}};

constexpr std::array<IdMemberList, 6> k_id_member_lists = {{
    {"me/knock/", "knocks", "from"},
    {"me/asked/", "invitations", "address"},
    {"me/mail/", "mail", "id"},
    {"me/outbox/", "outbox", "id"},
    {"me/block/", "blocked", "did"},
    {"me/bookmark/", "bookmarks", "id"},
}};

void say_take_over(std::string_view what, const Result<void>& done) {
    if (!done) diag("me", std::string(what) + ": " + done.error().message);
}

// Each list older versions kept turns into rows once; a failure is its
// line and the next one goes on.
void take_overs(Daemon& d) {
    say_take_over("the people kept in the vault", take_over_people(d));
    for (const auto& [prefix, entry] : k_exact_key_lists)
        say_take_over(std::string(entry) + " kept in the vault", take_over_hashed(d, prefix, entry));
    for (const IdMemberList& list : k_id_member_lists)
        say_take_over(std::string(list.entry) + " kept in the vault",
                      take_over_list(d, list.prefix, list.entry, list.id_member));
    say_take_over("the followers kept in a file", take_over_followers(d));
}

bool same_text(const std::optional<std::string>& a, const std::optional<std::string>& b) { return a == b; }

}  // namespace

PassRows standing_rows(Daemon& d, std::string_view home) {
    PassRows rows;
    const std::string self = device_did(d);
    with_row_log(d, home, [&](const store::Store& log) {
        for (const store::OpRef& op : log.latest("me/")) {
            std::optional<std::string> value;
            if (op.value) value = std::string(*op.value);
            rows.existing.push_back(StandingRow{std::string(op.key), std::move(value), op.by != self});
        }
    });
    d.own_rows().me_applied.with([&](const RowTexts& applied) {
        for (const StandingRow& row : rows.existing) {
            if (!row.by_other) continue;
            const auto seen = applied.find(row.key);
            if (seen == applied.end() || !same_text(seen->second, row.value)) rows.unapplied.insert(row.key);
        }
    });
    for (const StandingRow& row : rows.existing) {
        if (!row.by_other) rows.own.insert(row.key);
        rows.existing_map.emplace(row.key, row.value);
    }
    return rows;
}

Result<void> write_wanted(Daemon& d, std::string_view home, const PassRows& rows) {
    for (const auto& [key, value] : rows.wanted) {
        const auto found = rows.existing_map.find(key);
        const std::optional<std::string> none;
        const auto& stands = found == rows.existing_map.end() ? none : found->second;
        if (same_text(stands, value)) continue;  // equal texts, or a deletion where nothing stands
        if (rows.unapplied.contains(key)) continue;
        TRY(write_row_as(d, home, key, value, std::nullopt));
        d.own_rows().me_applied.with([&](RowTexts& applied) { applied[key] = value; });
    }
    return {};
}

namespace {

// The copy of the home on a computer that joined the person's account is
// not written to before its first exchange: its rows are not yet known.
bool never_synced(Daemon& d, std::string_view home) {
    const auto copy = replica_dir(d, home);
    if (!copy) return false;
    return store::sync::State::synced_at_of(copy->folder, d.env()) == 0;
}

Result<void> one_pass(Daemon& d) {
    const auto home = home_address(d);
    if (!home) return {};
    if (d.removed()) return {};
    if (!live_space(d, *home)) return {};
    if (never_synced(d, *home)) return {};

    const auto held = d.own_rows().me_lock.lock_blocking();
    take_overs(d);
    PassRows rows = standing_rows(d, *home);
    TRY(keeper_step(d, rows));
    SpaceTexts computed;
    TRY(key_and_space_steps(d, *home, rows, computed));
    TRY(secret_step(d, rows));
    shared_key_step(d, *home, rows);
    TRY(write_wanted(d, *home, rows));
    keep_space_texts(d, computed);
    return {};
}

}  // namespace

void PassRows::want(std::string key, std::optional<std::string> value) { wanted[std::move(key)] = std::move(value); }

void PassRows::want_family(std::string_view prefix, const std::map<std::string, std::string, std::less<>>& rows) {
    for (const StandingRow& row : existing)
        if (row.key.starts_with(prefix) && row.value && !rows.contains(row.key)) want(row.key, std::nullopt);
    for (const auto& [key, value] : rows) want(key, value);
}

Result<void> sync_me_rows(Daemon& d) {
    PassQueue& queue = d.own_rows().passes;
    std::unique_lock lock(queue.mutex);
    if (auto waiting = queue.waiting) {
        // A pass that has not begun sees whatever this start was made for.
        queue.turn.wait(lock, [&] { return waiting->done; });
        return waiting->result;
    }
    std::shared_ptr<PassTurn> mine;
    if (queue.running) {
        mine = std::make_shared<PassTurn>();
        queue.waiting = mine;
        queue.turn.wait(lock, [&] { return !queue.running; });
        queue.waiting.reset();
    }
    queue.running = true;
    ++queue.begun;
    lock.unlock();
    Result<void> result = one_pass(d);
    lock.lock();
    queue.running = false;
    if (mine) {
        mine->result = result;
        mine->done = true;
    }
    queue.turn.notify_all();
    return result;
}

void tell_my_devices(Daemon& d) {
    {
        PassQueue& queue = d.own_rows().passes;
        std::lock_guard lock(queue.mutex);
        if (queue.waiting) return;  // the waiting pass has not begun: it writes this change too
    }
    soon("me", [weak = d.me()]() -> Result<void> {
        const auto daemon = weak.lock();
        if (!daemon) return {};  // gone: nobody is left to tell
        return sync_me_rows(*daemon);
    });
}

}  // namespace tarnwick::daemon
