// A space's sync state file (with the table marks and level of the last
// exchange) and the file and own-file rows beside it, as read from disk and
// from other devices: what is read writes back to text that reads the same.

#include "fuzz_util.hpp"
#include "store/own_files.hpp"
#include "store/sync_state.hpp"
#include "util/json.hpp"

namespace tarnwick::fuzz::target_sync_state {

namespace {
// The state file is read whole from disk; 1 MiB bounds the fuzzer's runs.
constexpr std::size_t k_max_input = 1 << 20;
}  // namespace

TARNWICK_FUZZ_TARGET(sync_state) {
    using namespace tarnwick;
    using namespace tarnwick::store::sync;
    if (size > k_max_input) return -1;
    const auto text = fuzz::text_of(data, size);

    // The state's reader checks the JSON and every key given twice as the
    // strict parse does, entry by entry: it refuses a text exactly when the
    // parse does, in the same words.
    const auto state = State::parse(text);
    if (const auto tree = parse_json_strict(text); !tree) {
        fuzz::require(!state, "state: a text the strict parse refuses is read");
        fuzz::require(state.error().message == "sync state: " + tree.error().message,
                      "state: refused in other words than the strict parse's");
    }

    if (state) {
        const auto written = state->to_text();
        const auto again = State::parse(written);
        fuzz::require(again.has_value(), "state: its own text is refused");
        fuzz::require(*again == *state, "state: its own text reads back to another state");
        fuzz::require(again->to_text() == written, "state: writing is not stable");
        // Three-way merges: nobody else wrote since the base, so this copy
        // stands; this copy changed nothing, so it takes what is on disk.
        const State base = *state;
        State ours = *state;
        ours.merge_from(base, base.synced_at, Base::of(base));
        fuzz::require(ours == *state, "state: merge with an unchanged disk changes this copy");
        State untouched;
        untouched.merge_from(*state, state->synced_at, Base::of(State{}));
        fuzz::require(untouched == *state, "state: merge into an unchanged copy does not take the disk's state");
    }

    // A file row's value comes from another device, at most 65,536 bytes.
    if (size <= 65536) {
        if (const auto row = FileOp::parse(text)) {
            const auto again = FileOp::parse(row->to_text());
            fuzz::require(again.has_value() && *again == *row, "file row: its own text reads back differently");
        }
        if (const auto named = store::ownfiles::Named::parse(text)) {
            const auto again = store::ownfiles::Named::parse(named->to_text());
            fuzz::require(again.has_value() && *again == *named, "own file row: its own text reads back differently");
        }
        if (const auto content = FileOp::content(text))
            fuzz::require(!content->table, "file row: a table log taken as file content");
    }
    return 0;
}

}  // namespace tarnwick::fuzz::target_sync_state
