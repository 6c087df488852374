// A store's errors and its meta file: the texts errors are shown with, and
// the meta file's bytes.

#include <limits>

#include "store/store.hpp"
#include "store/store_util.hpp"
#include "util/json_fields.hpp"
#include "util/utf8.hpp"

namespace tarnwick::store {

// ---- errors ----

StoreError StoreError::bad_key(std::string_view key) {
    StoreError e;
    e.kind = BadKey;
    // Only the start of a refused key is kept, as a key refused for its length may be far longer
    // than k_max_key_bytes.
    e.key = std::string(utf8_prefix(key, k_bad_key_shown));
    return e;
}

StoreError StoreError::value_too_large() {
    StoreError e;
    e.kind = ValueTooLarge;
    return e;
}

StoreError StoreError::corrupt(std::uint64_t line, std::string message) {
    StoreError e;
    e.kind = Corrupt;
    e.line = line;
    e.message = std::move(message);
    return e;
}

std::string StoreError::text() const {
    switch (kind) {
        case BadKey:
            return "key " + debug_quoted(key) + " must be 1..=" + std::to_string(k_max_key_bytes) +
                   " bytes without control characters, and not ephemeral";
        case ValueTooLarge: return "value exceeds " + std::to_string(k_max_value_bytes) + " bytes";
        case Io: return io.message;
        case Corrupt: return "corrupt op-log line " + std::to_string(line) + ": " + message;
    }
    // Reached only by a kind outside the four. The switch has no default, so a compiler can warn
    // when a new kind is left out.
    return {};
}

const char* StoreError::name() const {
    switch (kind) {
        case BadKey: return "BadKey";
        case ValueTooLarge: return "ValueTooLarge";
        case Io: return "Io";
        case Corrupt: return "Corrupt";
    }
    return "";
}

Error StoreError::to_error() const {
    switch (kind) {
        case BadKey: return Error{ErrorKind::invalid, text()};
        case ValueTooLarge: return Error{ErrorKind::too_large, text()};
        // An I/O failure keeps the kind it came with, so a second opening of one log still reaches
        // the caller as a conflict.
        case Io: return Error{io.kind, text()};
        case Corrupt: return Error{ErrorKind::corrupt, text()};
    }
    return Error{ErrorKind::internal, text()};
}

// ---- meta ----

std::string Meta::to_text() const {
    // Ordered, so the fields are written in the order they are set here; a plain json object would
    // sort them by name.
    ordered_json j = ordered_json::object();
    j["version"] = version;
    j["compacted_to"] = compacted_to;
    j["compacted_at"] = compacted_at;
    j["folded"] = folded;
    // Kept apart from the log because compaction may drop the ops with the highest seqs. With 15
    // here and 9 the highest seq left, open_with goes on at 15, not at 10, and gives no seq twice.
    j["next_seq"] = next_seq;
    auto map_of = [](const std::map<std::string, std::uint64_t>& m) {
        ordered_json o = ordered_json::object();
        for (const auto& [k, v] : m) o[k] = v;
        return o;
    };
    j["peers"] = map_of(peers);
    j["synced_at"] = synced_at;
    j["readers"] = map_of(readers);
    j["pushed"] = map_of(pushed);
    ordered_json m = ordered_json::array();
    // Each mark becomes a pair, so a checkpoint of seq 40 at time 1700 is written as [40, 1700].
    // The order matters: checkpoint() takes the last mark for the latest.
    for (const auto& [seq, at] : marks) m.push_back(ordered_json::array({seq, at}));
    j["marks"] = std::move(m);
    return to_pretty(j);
}

Result<Meta> Meta::from_text(std::string_view text) {
    const json j = TRY(parse_json_strict(text));
    Voice voice;
    voice.kind = ErrorKind::corrupt;
    voice.name_open = "`";
    const JsonFields f = TRY(JsonFields::of(j, voice, "struct Meta"));
    auto count = [&](const json& v) { return f.number(v, f.name("marks"), k_u64_max); };
    Meta m;
    // Each failure from here on leaves through TRY, so a caller gets a whole Meta or an error,
    // never one half filled.
    TRY(f.require("version", m.version));
    TRY(f.require("compacted_to", m.compacted_to));
    TRY(f.require("compacted_at", m.compacted_at));
    TRY(f.require("folded", m.folded));
    // Not the last word on the next seq: open_with raises it past the highest seq in the log, so a
    // meta file older than its log does no harm. With 10 here and 14 in the log, the next is 15.
    TRY(f.require("next_seq", m.next_seq));
    TRY(f.read_map("peers", m.peers, count));
    TRY(f.read("synced_at", m.synced_at));
    TRY(f.read_map("readers", m.readers, count));
    TRY(f.read_map("pushed", m.pushed, count));
    TRY(f.read_list(
        "marks",
        [&](const json& e) -> Result<std::pair<std::uint64_t, std::uint64_t>> {
            // Exactly two elements are asked for, so [7] and [7, 1, 2] both refuse the whole meta
            // file.
            if (!e.is_array() || e.size() != 2)
                return std::unexpected(f.refuse("invalid value for `marks`: expected pairs of [seq, time]"));
            const std::uint64_t seq = TRY(count(e[0]));
            const std::uint64_t at = TRY(count(e[1]));
            return std::make_pair(seq, at);
        },
        [&](std::pair<std::uint64_t, std::uint64_t> mark) { m.marks.push_back(mark); }));
    return m;
}

}  // namespace tarnwick::store
