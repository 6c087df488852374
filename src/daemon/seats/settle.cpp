// Settling a space's seats after its rows changed: the record adopts the
// seats this person's rows announce, sessions of an own space get seats,
// this person's seat rows follow, and the keys go to the person's shared
// devices that host their sessions.

#include <sys/stat.h>

#include <algorithm>
#include <iostream>
#include <mutex>
#include <set>
#include <tuple>

#include "daemon/daemon.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/seats/seats.hpp"
#include "daemon/spaces/spaces.hpp"
#include "model/doors_seats.hpp"
#include "door/live_space.hpp"
#include "model/keeper.hpp"
#include "rows/row_readers.hpp"
#include "substrate/seal.hpp"
#include "util/encoding.hpp"
#include "util/ordered.hpp"
#include "vault/vault.hpp"

namespace tarnwick::daemon {
namespace {

std::string id_of(const std::string& key_rest) { return key_rest.substr(0, key_rest.find('/')); }

// Who may name a page seat that is not this person's: nobody in an own
// space (its page seats are the person's own), the space's owners in a
// copy, so that a member cannot seat the page on a key of theirs.
bool may_name_page(const std::set<std::string>& owners, const space::SeatRow& row) { return owners.contains(row.by); }

// The person's rows, with the error and its causes as one line.
void say_me_row(const std::string& key, const Error& error) {
    std::cerr << "me: " << key << ": " << error.message << "\n";
}

// Everything a settling reads, told by how it stands rather than by what
// it holds: the space's row log and the home's, the record's file, the
// vault and the person's record. A settling that found nothing to do needs
// not run again while this stays equal, which a reconciliation of a space
// whose rows stand asks for every time.
struct SettleStamp {
    batch_reads::LogState rows;
    std::tuple<dev_t, ino_t, off_t, std::int64_t, std::int64_t> record{};
    const void* vault = nullptr;
    std::uint64_t vault_generation = 0;
    std::uint64_t keeper_generation = 0;
    std::string home;
    batch_reads::LogState home_rows;
    bool operator==(const SettleStamp&) const = default;
};

// What the last settling of a space found: the home it read, and its
// stamp, taken before it read anything, when it did nothing.
struct Settled {
    std::string home;
    std::optional<SettleStamp> quiet;
};
// Kept with the live space: a space that is not live has no stamp anyway.
struct LastSettled {
    std::mutex guard;
    Settled last;
};
std::shared_ptr<LastSettled> last_settled(Daemon& d, std::string_view address) {
    const auto live = live_space(d, address);
    return live ? live->keeping<LastSettled>() : nullptr;
}

std::optional<batch_reads::LogState> live_log_state(Daemon& d, std::string_view address) {
    const auto live = live_space(d, address);
    if (!live || !live->rows) return std::nullopt;
    const auto rows = live->rows->lock();
    return batch_reads::state_of(*rows);
}

// The stamp as things stand, with the home the last settling found; none
// for a space that is not live here, whose rows are read from disk anyway.
std::optional<SettleStamp> stamp_now(Daemon& d, std::string_view address, std::string home) {
    const auto live = live_space(d, address);
    if (!live || !live->rows) return std::nullopt;
    SettleStamp stamp;
    stamp.rows = batch_reads::state_of(*live->rows->lock());
    struct stat file {};
    if (::stat((live->folder / "_meta" / "space.json").c_str(), &file) != 0) return std::nullopt;
    stamp.record = {file.st_dev, file.st_ino, file.st_size, file.st_mtim.tv_sec, file.st_mtim.tv_nsec};
    {
        std::lock_guard lock(d.vault_lock());
        stamp.vault = &d.vault();
        stamp.vault_generation = d.vault().generation();
    }
    stamp.keeper_generation = d.keeper_generation();
    if (!home.empty()) {
        const auto home_rows = live_log_state(d, home);
        if (!home_rows) return std::nullopt;
        stamp.home_rows = *home_rows;
    }
    stamp.home = std::move(home);
    return stamp;
}

// The stamp as things stand, when it equals the last quiet settling's.
bool settled_already(Daemon& d, std::string_view address, std::optional<SettleStamp>& now) {
    Settled last;
    if (const auto kept = last_settled(d, address)) {
        std::lock_guard lock(kept->guard);
        last = kept->last;
    }
    now = stamp_now(d, address, last.home);
    return now && last.quiet && *now == *last.quiet;
}

// The stamp after a settling whose one act was to save the seats the rows
// gave, as it computed them: a settling then reads the same rows and finds
// those seats saved, and does nothing. None when anything else it reads
// has moved since `before`, the record's file included.
std::optional<SettleStamp> stamp_after_save(Daemon& d, std::string_view address,
                                            const std::optional<SettleStamp>& before, const std::string& home,
                                            const FileInfo& saved) {
    if (!before || before->home != home) return std::nullopt;
    auto after = stamp_now(d, address, home);
    if (!after) return std::nullopt;
    const auto& [device, inode, size, seconds, nanos] = after->record;
    if (static_cast<std::uint64_t>(device) != saved.device || static_cast<std::uint64_t>(inode) != saved.inode ||
        static_cast<std::uint64_t>(size) != saved.size || seconds != saved.mtime_s || nanos != saved.mtime_ns)
        return std::nullopt;
    SettleStamp expected = *before;
    expected.record = after->record;
    if (!(expected == *after)) return std::nullopt;
    return after;
}

// A settling that read `home` and did something (`quiet` false) leaves no
// stamp; nor does one whose stamp was taken with another home.
void note_settled(Daemon& d, std::string_view address, std::optional<SettleStamp> before, const std::string& home,
                  bool quiet) {
    Settled now{home, std::nullopt};
    if (quiet && before && before->home == home) now.quiet = std::move(before);
    const auto kept = last_settled(d, address);
    if (!kept) return;
    std::lock_guard lock(kept->guard);
    std::swap(kept->last, now);
}

// A settling of the space ran in this batch of the row watcher and what it
// reads stands as it left it: a reconciliation in the same batch settles
// nothing again, so that a failure is said once.
std::string last_home(Daemon& d, std::string_view address) {
    const auto kept = last_settled(d, address);
    if (!kept) return {};
    std::lock_guard lock(kept->guard);
    return kept->last.home;
}

bool settled_in_batch(Daemon& d, std::string_view address) {
    if (!batch_reads::in_batch()) return false;
    std::shared_ptr<const void> marked;
    with_row_log(d, address, [&](const store::Store& rows) {
        marked = batch_reads::kept(typeid(SettleStamp), rows);
    });
    if (!marked) return false;
    const auto now = stamp_now(d, address, last_home(d, address));
    return now && *now == *std::static_pointer_cast<const SettleStamp>(marked);
}

void note_batch_settled(Daemon& d, std::string_view address) {
    if (!batch_reads::in_batch()) return;
    auto now = stamp_now(d, address, last_home(d, address));
    if (!now) return;
    auto marked = std::make_shared<const SettleStamp>(std::move(*now));
    with_row_log(d, address, [&](const store::Store& rows) { batch_reads::keep(typeid(SettleStamp), rows, marked); });
}

// What keeping the seat keys for the person's devices read and did.
struct KeptKeys {
    std::string home;
    bool acted = false;
    bool said = false;
};
KeptKeys keep_seat_keys(Daemon& d, std::string_view address, const space::Space& record,
                        const std::vector<space::SessionRow>& sessions);
// Settles the space unless its stamp says a settling did nothing since;
// whether another settling in the same batch would repeat it: nothing was
// to do, or a failure was said.
bool settle_seats_now(Daemon& d, std::string_view address);

}  // namespace

std::string seat_key_row(std::string_view device, std::string_view space, std::string_view seat) {
    return "me/seatkey/" + std::string(device) + "/" + std::string(space) + "/" + std::string(seat);
}

Result<void> settle_seats(Daemon& d, std::string_view address) {
    if (settled_in_batch(d, address)) return {};
    if (settle_seats_now(d, address)) note_batch_settled(d, address);
    return {};
}

namespace {

bool settle_seats_now(Daemon& d, std::string_view address) {
    std::optional<SettleStamp> before;
    if (settled_already(d, address, before)) return true;
    auto kept = space(d, address);
    if (!kept) kept = replica_dir(d, address);
    if (!kept || kept->record.trial) return true;
    // `kept` stays as it was read, what the seats moved from; the record is
    // copied only once a seat moves, which most settlings find none to.
    const space::Space& before_seats = kept->record;
    std::optional<space::Space> edited;
    const auto writable = [&]() -> space::Space& {
        if (!edited) edited.emplace(before_seats);
        return *edited;
    };
    const auto record_now = [&]() -> const space::Space& { return edited ? *edited : before_seats; };
    const std::string me = d.user_did();
    bool acted = false;
    bool said = false;

    const auto read = seats_and_sessions(d, address);
    const SeatsAndSessions& rows = *read;
    std::set<std::string> owners;
    if (before_seats.replica)
        for (const auto& owner : owners_of(d, address)) owners.insert(owner.did);

    // The seats the rows give, as the rows come; then put into the record
    // where it holds them otherwise, both walks taken up where the last
    // step left off since the ids mostly come in order.
    std::vector<std::pair<std::string, std::string>> adopted;
    auto from = rows.seats.begin();
    for (const auto& [rest, row] : rows.seats) {
        std::string id = id_of(rest);
        if (const space::SeatRow* mine = space::my_seat_row(rows.seats, id, me, from))
            adopted.emplace_back(std::move(id), mine->address);
        else if (auto plain = rows.seats.find(id); plain != rows.seats.end() && is_page_seat(before_seats, id) &&
                                                   may_name_page(owners, plain->second))
            adopted.emplace_back(std::move(id), plain->second.address);
    }
    bool changed = false;
    auto was = before_seats.seats.begin();
    std::map<std::string, std::string>::iterator at;
    for (auto& [id, seat] : adopted) {
        if (!edited) {
            was = lower_from(before_seats.seats, was, id);
            if (was != before_seats.seats.end() && was->first == id && was->second == seat) {
                ++was;
                continue;
            }
            at = writable().seats.begin();
        }
        changed |= put_from(edited->seats, at, id, std::move(seat));
    }
    if (!before_seats.replica) {
        std::vector<WantedSeat> wanted;
        for (const auto& session : rows.sessions) {
            if (!session.seat.empty()) continue;
            const auto held = record_now().seats.find(session.id);
            if (held == record_now().seats.end() || held->second.empty()) wanted.push_back({session.id, true});
        }
        if (!wanted.empty()) changed |= seat_ids(d, writable(), wanted, {});
    }
    // The record's file as this settling saved it, when what it saved is
    // the record it computed, nothing else having moved a seat meanwhile.
    std::optional<FileInfo> saved_as_computed;
    if (changed) {
        acted = true;
        const auto moved = seats_moved(before_seats, *edited);
        FileInfo written;
        auto saved = save_seats_moved(d, address, moved, &written);
        if (!saved) {
            std::cerr << address << ": seats: " << saved.error().message << "\n";
            note_settled(d, address, std::nullopt, last_home(d, address), false);
            return true;
        }
        if (written.exists() && saved->seats == edited->seats) saved_as_computed = written;
        edited = std::move(*saved);
    }
    const space::Space& record = record_now();

    // Views into `record` and `rows`, which the loop below leaves alone.
    std::vector<std::string_view> listed;
    listed.reserve(record.sessions.size());
    for (const auto& session : record.sessions) listed.push_back(session.id);
    std::ranges::sort(listed);
    std::vector<std::string_view> mine_running;
    for (const auto& session : rows.sessions)
        if (session.by == me) mine_running.push_back(session.id);
    std::ranges::sort(mine_running);
    bool wrote_rows = false;
    const auto holds = [](const std::vector<std::string_view>& ids, std::string_view id) {
        return std::ranges::binary_search(ids, id);
    };
    from = rows.seats.begin();
    for (const auto& [id, seat] : record.seats) {
        if (seat.empty()) continue;
        if (space::my_seat_row(rows.seats, id, me, from)) continue;
        const bool page = is_page_seat(record, id);
        if (page && rows.seats.contains(id)) continue;
        if (!holds(listed, id) && !page && !holds(mine_running, id)) continue;
        if (!seat_key(d, record, id)) continue;
        acted = true;
        wrote_rows = true;
        const space::SeatRow row{seat, me, false};
        const std::string key = space::my_seat(rows.seats, id, me).key;
        if (auto written = write_row_as(d, address, key, row.to_text(), std::nullopt); !written) {
            std::cerr << address << ": seat row for " << id << ": " << written.error().message << "\n";
            said = true;
        }
    }
    const KeptKeys keys = keep_seat_keys(d, address, record, rows.sessions);
    const bool quiet = !acted && !keys.acted;
    if (!quiet && saved_as_computed && !wrote_rows && !keys.acted) {
        if (auto after = stamp_after_save(d, address, before, keys.home, *saved_as_computed)) {
            note_settled(d, address, std::move(after), keys.home, true);
            return true;
        }
    }
    note_settled(d, address, std::move(before), keys.home, quiet);
    return quiet || said || keys.said;
}

}  // namespace

void keep_seat_keys_for_devices(Daemon& d, std::string_view address, const space::Space& record,
                                const std::vector<space::SessionRow>& sessions) {
    keep_seat_keys(d, address, record, sessions);
}

namespace {

KeptKeys keep_seat_keys(Daemon& d, std::string_view address, const space::Space& record,
                        const std::vector<space::SessionRow>& sessions) {
    KeptKeys out;
    if (!identity_key(d)) return out;
    const auto home = home_address(d);
    if (!home) return out;
    out.home = *home;
    const std::string me = d.user_did();
    const std::string here = device_key(d).address();
    const keeper::Keeper keeper = d.keeper();

    std::map<std::string, std::string> wanted;  // row key -> sealed key
    for (const auto& session : sessions) {
        if (session.by != me || session.device == here || !keeper.is_shared("did:dht:" + session.device)) continue;
        const auto key = seat_key(d, record, session.id);
        if (!key) continue;
        const std::string row = seat_key_row(session.device, address, session.id);
        const auto secret = key->secret().view();
        auto sealed = hail::delegation::seal_to(session.device, ByteView(secret.data(), secret.size()), as_bytes(row));
        if (!sealed) continue;
        wanted.emplace(row, base64url_encode(*sealed));
    }

    const std::string middle = "/" + std::string(address) + "/";
    std::set<std::string> existing;
    if (auto listed = cells(d, *home, "me/seatkey/"))
        for (const auto& op : *listed)
            if (op.key.find(middle) != std::string::npos) existing.insert(op.key);

    for (const auto& [row, value] : wanted) {
        if (existing.contains(row)) continue;
        out.acted = true;
        if (auto written = write_row_as(d, *home, row, value, std::nullopt); !written) {
            say_me_row(row, written.error());
            out.said = true;
        }
    }
    for (const auto& row : existing) {
        if (wanted.contains(row)) continue;
        out.acted = true;
        if (auto deleted = write_row_as(d, *home, row, std::nullopt, std::nullopt); !deleted) {
            say_me_row(row, deleted.error());
            out.said = true;
        }
    }
    return out;
}

}  // namespace

}  // namespace tarnwick::daemon
