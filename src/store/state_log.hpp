#pragma once
// The sync state's log of changes, `_meta/sync/state.log`, beside the state
// file it follows. A batch that changes a few entries of a state of many
// files appends one line of those entries, flushed, instead of rewriting
// and flushing the whole state file; the log is folded back into the state
// file now and then (`sync_state.cpp` says when).
//
// The log's first line names the state file it follows by the mark at
// that file's end, so a log left over from before the state file was last
// written whole (a power cut between the two writes, or another program's
// write of the state file) is passed over. Every later line is one change with a
// check of its own: a line torn by a power cut ends the log there.
//
// Pure: texts in, texts out, no file calls and no locks.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/sync_state.hpp"
#include "util/json_fwd.hpp"

namespace tarnwick::store::sync {

// The readers of the state file's two small objects, shared with the log.
Result<TableMarks> read_marks(const json& value);
Result<Level> read_level(const json& value);

namespace state_log {

// The change from `was` to `now` as one line's JSON text (no newline),
// found by comparing every entry of the two; empty when nothing changed.
std::string change_between(const State& was, const State& now);
// The same change, found from the keys `now`'s maps noted since it was read
// and its small fields against `now.origin`: the cost of the change, not of
// the state. None when a map's notes gave up.
std::optional<std::string> noted_change(const State& now);

// The state file's text with the mark a log names it by: the member
// `"log"` at its end, a BLAKE3 of the text before. A reader that knows no
// log passes over the member; a writer that knows no log drops it, so a
// log is never taken to follow a state file another program wrote.
std::string marked(std::string text);
// The mark at the end of a state file's text, when it has one.
std::optional<std::string_view> id_in(std::string_view base_text);

// The log's first line (with its newline) for a marked state file's text;
// empty for one without a mark.
std::string header(std::string_view base_text);

// One change as a log line: its check, a space, the change, a newline.
std::string line(std::string_view change);

struct Read {
    std::vector<std::string_view> changes;  // views into the log's text
    bool follows = false;                   // the log's header names this base
    bool stopped = false;                   // a torn or damaged line ended it
};

// The changes a log holds for the state file `base_text`; none when the
// log follows another state file or has no whole header.
Read read(std::string_view log_text, std::string_view base_text);

// Applies one change to a state. A change that does not read is refused
// whole and leaves the state as it was.
Result<void> apply(State& state, std::string_view change);

}  // namespace state_log
}  // namespace tarnwick::store::sync
