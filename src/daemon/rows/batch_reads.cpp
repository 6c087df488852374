// The readings kept for the row watcher's current batch on this thread.

#include "daemon/rows/batch_reads.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <tuple>

#include "daemon/spaces/spaces.hpp"
#include "door/live_space.hpp"
#include "model/row_keys.hpp"
#include "rows/row_readers.hpp"

namespace tarnwick::daemon {
namespace {

struct Reading {
    batch_reads::LogState state;
    std::shared_ptr<const void> value;
};

// Keyed by the reader, the store object and its file: an object's memory
// may be reused by another log once it is gone.
using Key = std::tuple<std::type_index, const store::Store*, std::string>;
using Readings = std::map<Key, Reading>;

thread_local Readings* t_readings = nullptr;

}  // namespace

namespace batch_reads {

// By reader; a reading counts only for the log file and state it was read
// in.
struct LongReadings {
    struct Long {
        std::string path;
        LogState state;
        std::shared_ptr<const void> value;
    };
    std::mutex guard;
    std::map<std::type_index, Long> by_reader;
};

}  // namespace batch_reads

BatchReads::BatchReads() : outer_(t_readings == nullptr) {
    if (outer_) t_readings = new Readings();
}

BatchReads::~BatchReads() {
    if (!outer_) return;
    delete t_readings;
    t_readings = nullptr;
}

namespace batch_reads {

LogState state_of(const store::Store& log) {
    return LogState{log.ops().size(), log.next_seq(), log.hlc(), log.meta().compacted_to, log.meta().compacted_at};
}

bool in_batch() { return t_readings != nullptr; }

std::shared_ptr<const void> kept(std::type_index reader, const store::Store& log) {
    if (!t_readings) return nullptr;
    auto found = t_readings->find(Key{reader, &log, log.path().string()});
    if (found == t_readings->end() || !(found->second.state == state_of(log))) return nullptr;
    return found->second.value;
}

void keep(std::type_index reader, const store::Store& log, std::shared_ptr<const void> value) {
    if (!t_readings) return;
    (*t_readings)[Key{reader, &log, log.path().string()}] = Reading{state_of(log), std::move(value)};
}

std::shared_ptr<LongReadings> long_readings(Daemon& d, std::string_view address) {
    const auto live = live_space(d, address);
    if (!live) return nullptr;
    return live->keeping<LongReadings>();
}

std::shared_ptr<const void> kept_long(LongReadings* kept, std::type_index reader, const store::Store& log) {
    if (!kept) return nullptr;
    const LogState now = state_of(log);
    std::lock_guard lock(kept->guard);
    auto found = kept->by_reader.find(reader);
    if (found == kept->by_reader.end() || found->second.path != log.path().string() ||
        !(found->second.state == now))
        return nullptr;
    return found->second.value;
}

void keep_long(LongReadings* kept, std::type_index reader, const store::Store& log, std::shared_ptr<const void> value) {
    if (!kept) return;
    LongReadings::Long reading{log.path().string(), state_of(log), std::move(value)};
    std::lock_guard lock(kept->guard);
    // The old value is dropped outside the guard's work, once swapped.
    std::swap(kept->by_reader[reader], reading);
}

}  // namespace batch_reads

namespace {

// A row as it was last read: a winner whose key, value and clock are the
// same reads the same, so only the rows that changed are parsed again when
// the log moves on (a settling that writes one seat row would otherwise
// have every seat and session of the space parsed again).
template <class Row>
struct RowRead {
    std::string key;
    std::string value;
    std::uint64_t hlc = 0;
    std::optional<Row> read;
};

struct SeatRowsRead {
    std::mutex guard;
    std::vector<RowRead<space::SeatRow>> seats;
    std::vector<RowRead<space::SessionRow>> sessions;
};

// The winners under `prefix`, each read by `parse` unless `before` holds it
// read from the same key, value and clock; `before` becomes what was read.
// Both lists are in key order, so one walk pairs them; a key out of order
// is only parsed afresh.
template <class Row, class Parse>
void read_rows(const store::Store& store, std::string_view prefix, std::vector<RowRead<Row>>& before, Parse&& parse) {
    const auto winners = store.list(prefix);
    // Most readings find the keys of the last one with a few values moved
    // on (a settling's own seat rows): those are read again in place, and
    // the other rows are neither moved nor copied.
    const bool same_keys = winners.size() == before.size() &&
                           std::ranges::equal(winners, before, [](const store::OpRef& op, const RowRead<Row>& row) {
                               return op.key == row.key;
                           });
    if (same_keys) {
        for (std::size_t i = 0; i < winners.size(); ++i) {
            const store::OpRef& op = winners[i];
            const std::string_view value = op.value ? *op.value : std::string_view();
            RowRead<Row>& row = before[i];
            if (row.value == value && row.hlc == op.hlc) continue;
            row.value = std::string(value);
            row.hlc = op.hlc;
            row.read = parse(op);
        }
        return;
    }
    std::vector<RowRead<Row>> now;
    now.reserve(winners.size());
    auto old = before.begin();
    for (const store::OpRef& op : winners) {
        const std::string_view value = op.value ? *op.value : std::string_view();
        while (old != before.end() && std::string_view(old->key) < op.key) ++old;
        RowRead<Row> row;
        if (old != before.end() && old->key == op.key && old->value == value && old->hlc == op.hlc) {
            row = std::move(*old);
            ++old;
        } else {
            row.key = std::string(op.key);
            row.value = std::string(value);
            row.hlc = op.hlc;
            row.read = parse(op);
        }
        now.push_back(std::move(row));
    }
    before = std::move(now);
}

// What `space::seats_in` and `space::sessions_in` make of the log, read
// through the rows kept in `held`.
SeatsAndSessions read_seat_rows(const store::Store& store, SeatRowsRead& held) {
    std::lock_guard lock(held.guard);
    SeatsAndSessions out;
    read_rows<space::SeatRow>(
        store, space::k_seat_rows, held.seats,
        [](const store::OpRef& op) -> std::optional<space::SeatRow> {
            if (!op.value) return std::nullopt;
            auto seat = space::SeatRow::parse(*op.value);
            if (!seat || seat->address.empty()) return std::nullopt;
            return std::move(*seat);
        });
    // In key order, so each goes in at the end.
    for (const auto& row : held.seats)
        if (row.read)
            out.seats.insert_or_assign(out.seats.end(),
                                       std::string(std::string_view(row.key).substr(space::k_seat_rows.size())), *row.read);
    read_rows<space::SessionRow>(
        store, space::k_session_rows, held.sessions,
        [](const store::OpRef& op) -> std::optional<space::SessionRow> {
            // One session row as `sessions_in` reads it.
            if (!op.value) return std::nullopt;
            const std::string_view rest = op.key.substr(space::k_session_rows.size());
            const auto slash = rest.find('/');
            if (slash == std::string_view::npos) return std::nullopt;
            const auto parts = space::device_parts(rest.substr(0, slash));
            if (!parts) return std::nullopt;
            auto row = space::SessionRow::parse(*op.value);
            if (!row) return std::nullopt;
            row->id = std::string(rest.substr(slash + 1));
            row->by = std::string(parts->first);
            row->device = std::string(parts->second);
            row->written = op.hlc;
            return std::move(*row);
        });
    out.sessions.reserve(held.sessions.size());
    for (const auto& row : held.sessions)
        if (row.read) out.sessions.push_back(*row.read);
    return out;
}

}  // namespace

std::shared_ptr<const SeatsAndSessions> seats_and_sessions(Daemon& d, std::string_view address) {
    const auto live = live_space(d, address);
    const auto held = live ? live->keeping<SeatRowsRead>() : nullptr;
    return read_kept(d, address, [held](const store::Store& rows) {
        if (!held) return SeatsAndSessions{space::seats_in(rows), space::sessions_in(rows)};
        return read_seat_rows(rows, *held);
    });
}

}  // namespace tarnwick::daemon
