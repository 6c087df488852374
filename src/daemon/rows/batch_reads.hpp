#pragma once
// Rows parsed once per batch of the row watcher. While a `BatchReads` lives
// on a thread, `read_once` keeps what a reader made of a space's row log and
// hands the same value to the next caller on that thread with the same
// reader, for as long as that log is unchanged (no op added, nothing
// compacted since). Without a `BatchReads` it reads every time, exactly as
// `from_log` does. A batch's appliers settle seats, hosts and mirrors from
// the same rows; this keeps them from parsing every row of the space once
// each.
//
// Threads: the kept values belong to the calling thread and go when its
// `BatchReads` ends; a value handed out is immutable and may outlive it.
// Blocking like `from_log` (the disk, and a live store's lock while the
// reader runs or the log's state is taken).

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <vector>

#include "daemon/rows/row_views.hpp"
#include "model/row_values.hpp"
#include "store/store.hpp"

namespace tarnwick::daemon {

class Daemon;

// Keeps the readings of this thread from its making to its end; nests.
class BatchReads {
public:
    BatchReads();
    ~BatchReads();
    BatchReads(const BatchReads&) = delete;
    BatchReads& operator=(const BatchReads&) = delete;

private:
    bool outer_;
};

namespace batch_reads {

// What a log holds, as far as a reading can tell: any append or compaction
// changes it.
struct LogState {
    std::size_t ops = 0;
    std::uint64_t next_seq = 0;
    std::uint64_t hlc = 0;
    std::uint64_t compacted_to = 0;
    std::uint64_t compacted_at = 0;
    bool operator==(const LogState&) const = default;
};
LogState state_of(const store::Store& log);
// Whether a `BatchReads` lives on this thread.
bool in_batch();
// The value kept for this reader of this log in this state, or none (and
// always none outside a batch).
std::shared_ptr<const void> kept(std::type_index reader, const store::Store& log);
void keep(std::type_index reader, const store::Store& log, std::shared_ptr<const void> value);
// The same, kept with the live space rather than for a batch: one value per
// reader, the latest one read, with the log file and state it was read in;
// any thread. None for a space that is not live here: nothing is kept then.
struct LongReadings;
std::shared_ptr<LongReadings> long_readings(Daemon& d, std::string_view address);
std::shared_ptr<const void> kept_long(LongReadings* kept, std::type_index reader, const store::Store& log);
void keep_long(LongReadings* kept, std::type_index reader, const store::Store& log, std::shared_ptr<const void> value);

}  // namespace batch_reads

// The row log read into a value once per state of the log within a batch;
// the value-initialised result when the log cannot be read. A reader is
// told apart by its type, so each call site's lambda is a reader of its
// own; a reader must make the same value from the same log on this thread.
template <class F>
std::shared_ptr<const std::invoke_result_t<F&, const store::Store&>> read_once(Daemon& d, std::string_view address,
                                                                               F&& read) {
    using T = std::invoke_result_t<F&, const store::Store&>;
    std::shared_ptr<const T> out;
    with_row_log(d, address, [&](const store::Store& rows) {
        const std::type_index reader(typeid(std::decay_t<F>));
        if (auto held = batch_reads::kept(reader, rows)) {
            out = std::static_pointer_cast<const T>(std::move(held));
            return;
        }
        out = std::make_shared<const T>(read(rows));
        batch_reads::keep(reader, rows, out);
    });
    if (!out) out = std::make_shared<const T>();
    return out;
}

// `read_once`, but the value outlives any batch: while the space is live
// and its log stands, every caller on any thread gets the value one of them
// read. For readings made again and again with nothing changed in between
// (a reconciliation of a space whose rows stand). A reader must make the
// same value from the same log on every thread.
template <class F>
std::shared_ptr<const std::invoke_result_t<F&, const store::Store&>> read_kept(Daemon& d, std::string_view address,
                                                                               F&& read) {
    using T = std::invoke_result_t<F&, const store::Store&>;
    std::shared_ptr<const T> out;
    // Looked up before the log's lock is taken, never under it.
    const auto kept = batch_reads::long_readings(d, address);
    with_row_log(d, address, [&](const store::Store& rows) {
        const std::type_index reader(typeid(std::decay_t<F>));
        if (auto held = batch_reads::kept_long(kept.get(), reader, rows)) {
            out = std::static_pointer_cast<const T>(std::move(held));
            return;
        }
        out = std::make_shared<const T>(read(rows));
        batch_reads::keep_long(kept.get(), reader, rows, out);
    });
    if (!out) out = std::make_shared<const T>();
    return out;
}

// A space's seat rows (`space::seats_in`) and session rows
// (`space::sessions_in`), the reading that settling seats, seating and
// mirroring share.
struct SeatsAndSessions {
    std::map<std::string, space::SeatRow> seats;
    std::vector<space::SessionRow> sessions;
};
// Kept across batches (`read_kept`): every reconciliation settles seats.
std::shared_ptr<const SeatsAndSessions> seats_and_sessions(Daemon& d, std::string_view address);

}  // namespace tarnwick::daemon
