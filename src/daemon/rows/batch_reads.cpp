// The readings kept for the row watcher's current batch on this thread.

#include "daemon/rows/batch_reads.hpp"

#include <map>
#include <mutex>
#include <string>
#include <tuple>

#include "daemon/spaces/spaces.hpp"
#include "door/live_space.hpp"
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

std::shared_ptr<const SeatsAndSessions> seats_and_sessions(Daemon& d, std::string_view address) {
    return read_kept(d, address, [](const store::Store& rows) {
        return SeatsAndSessions{space::seats_in(rows), space::sessions_in(rows)};
    });
}

}  // namespace tarnwick::daemon
