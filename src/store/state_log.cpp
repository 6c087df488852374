#include "store/state_log.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "util/blake3.hpp"
#include "util/bytes.hpp"
#include "util/json.hpp"

namespace tarnwick::store::sync::state_log {
namespace {

// Characters of a line's check: 64 bits of the change's BLAKE3, enough that
// a torn or mixed line passes only by chance no disk makes.
constexpr std::size_t k_check = 16;

void put_number(std::string& out, std::uint64_t value) {
    char bytes[sizeof value];
    std::memcpy(bytes, &value, sizeof value);
    out.append(bytes, sizeof value);
}

// Each value's bytes, for telling an entry changed from one left alone. A
// seen entry's two numbers come first at their fixed width, so that no two
// entries give the same bytes.
void put_value(std::string& out, const Seen& seen) {
    put_number(out, seen.n);
    put_number(out, seen.mtime);
    out += seen.h;
}
void put_value(std::string& out, std::uint64_t value) { put_number(out, value); }
void put_value(std::string& out, const std::string& value) { out += value; }

// One entry appended to a column, its value written by `put`.
template <class Put>
void add_entry(Digest::Column& column, std::string_view key, const Put& put) {
    const std::size_t at = column.bytes.size();
    column.bytes += key;
    put(column.bytes);
    column.entries.push_back(
        {at, static_cast<std::uint32_t>(key.size()), static_cast<std::uint32_t>(column.bytes.size() - at - key.size())});
}

template <class Map>
void fill(Digest::Column& column, const Map& map) {
    column.entries.reserve(map.size());
    for (const auto& [key, value] : map) add_entry(column, key, [&value](std::string& out) { put_value(out, value); });
}

void fill_set(Digest::Column& column, const std::set<std::string>& set) {
    column.entries.reserve(set.size());
    for (const auto& key : set) add_entry(column, key, [](std::string&) {});
}

ordered_json value_json(const Seen& seen) { return seen.to_json(); }
ordered_json value_json(std::uint64_t value) { return value; }
ordered_json value_json(const std::string& value) { return value; }

// An object's member appended without the search an ordered object's
// insertion makes: the keys come from a map, so none repeats.
void append_member(ordered_json& object, std::string_view key, ordered_json value) {
    auto& entries = static_cast<ordered_json::object_t::Container&>(*object.get_ptr<ordered_json::object_t*>());
    entries.emplace_back(std::string(key), std::move(value));
}

template <class V>
const std::string& key_in(const std::pair<const std::string, V>& entry) {
    return entry.first;
}
inline const std::string& key_in(const std::string& member) { return member; }

template <class V>
void put_in(std::string& out, const std::pair<const std::string, V>& entry) {
    put_value(out, entry.second);
}
inline void put_in(std::string&, const std::string&) {}

// The entries of `now` that differ from the column: changed or added ones
// with their values, removed ones as null. Both are in key order, so one
// walk finds them; the same walk makes `now`'s column in `next`, when
// given, copying each entry left alone from the old column.
template <class Map, class Value>
ordered_json changes(const Digest::Column& was, const Map& now, const Value& value_of, Digest::Column* next) {
    ordered_json out = ordered_json::object();
    if (next) {
        next->bytes.reserve(was.bytes.size() + was.bytes.size() / 8);
        next->entries.reserve(now.size());
    }
    std::string scratch;
    auto e = was.entries.begin();
    auto it = now.begin();
    while (e != was.entries.end() || it != now.end()) {
        const int order = e == was.entries.end() ? 1
                          : it == now.end()      ? -1
                                                 : was.key_of(*e).compare(std::string_view(key_in(*it)));
        if (order < 0) {
            append_member(out, was.key_of(*e), nullptr);
            ++e;
            continue;
        }
        scratch.clear();
        put_in(scratch, *it);
        if (order > 0 || scratch != was.value_of(*e)) append_member(out, key_in(*it), value_of(*it));
        if (next) add_entry(*next, key_in(*it), [&scratch](std::string& bytes) { bytes += scratch; });
        if (order == 0) ++e;
        ++it;
    }
    return out;
}

ordered_json marks_json(const TableMarks& marks) {
    ordered_json tables = ordered_json::object();
    for (const auto& [name, pair] : marks.tables) append_member(tables, name, ordered_json::array({pair.first, pair.second}));
    ordered_json out = ordered_json::object();
    out["door"] = marks.door;
    out["tables"] = std::move(tables);
    return out;
}

ordered_json level_json(const Level& level) {
    ordered_json out = ordered_json::object();
    out["door"] = level.door;
    out["theirs"] = level.theirs;
    out["ours"] = level.ours;
    out["full_at"] = level.full_at;
    return out;
}

std::string check_of(std::string_view change) { return blake3_hex(as_bytes(change)).substr(0, k_check); }

Error damaged(std::string sentence) { return Error{ErrorKind::corrupt, "sync state log: " + std::move(sentence)}; }

Result<std::uint64_t> number_of(const json& value) {
    if (!value.is_number_unsigned()) return std::unexpected(damaged("a value is not a whole number"));
    return value.get<std::uint64_t>();
}

Result<std::string> text_of(const json& value) {
    if (!value.is_string()) return std::unexpected(damaged("a value is not text"));
    return value.get<std::string>();
}

Result<bool> present(const json& value) {
    if (!value.is_boolean() || !value.get<bool>()) return std::unexpected(damaged("a member is not true"));
    return true;
}

// One map's changes read whole before any is applied: a value, or none for
// an entry removed.
template <class V, class Convert>
Result<std::vector<std::pair<std::string, std::optional<V>>>> read_changes(const json& change, const char* name,
                                                                             const Convert& convert) {
    std::vector<std::pair<std::string, std::optional<V>>> out;
    const auto found = change.find(name);
    if (found == change.end()) return out;
    if (!found->is_object()) return std::unexpected(damaged(std::string("\"") + name + "\" is not an object"));
    out.reserve(found->size());
    for (const auto& [key, value] : found->items()) {
        if (value.is_null()) out.emplace_back(key, std::nullopt);
        else out.emplace_back(key, TRY(convert(value)));
    }
    return out;
}

template <class Map, class V>
void apply_changes(Map& map, std::vector<std::pair<std::string, std::optional<V>>>& changes) {
    for (auto& [key, value] : changes) {
        if (value) map.insert_or_assign(std::move(key), std::move(*value));
        else map.erase(key);
    }
}

template <class T, class Convert>
Result<std::optional<T>> read_field(const json& change, const char* name, const Convert& convert) {
    const auto found = change.find(name);
    if (found == change.end()) return std::optional<T>{};
    return std::optional<T>(TRY(convert(*found)));
}

template <class T>
void apply_field(T& field, std::optional<T>& value) {
    if (value) field = std::move(*value);
}

}  // namespace

Digest Digest::of(const State& state) {
    Digest d;
    fill(d.seen_, state.seen);
    fill(d.applied_, state.applied);
    fill_set(d.missing_, state.missing);
    fill(d.opened_, state.opened);
    fill(d.over_, state.over);
    fill(d.sent_, state.sent);
    fill(d.ways_, state.ways);
    fill(d.refused_, state.refused);
    d.marks_ = state.marks;
    d.level_ = state.level;
    d.conflicts_ = state.conflicts;
    d.synced_at_ = state.synced_at;
    d.error_ = state.error;
    d.via_ = state.via;
    d.lapsed_ = state.lapsed;
    return d;
}

std::string Digest::change_to(const State& now) const {
    Digest unused;
    return change_to(now, unused, false);
}

std::string Digest::change_to(const State& now, Digest& next) const {
    next = Digest{};
    return change_to(now, next, true);
}

std::string Digest::change_to(const State& now, Digest& next, bool make_next) const {
    ordered_json out = ordered_json::object();
    const auto column = [&out](const char* name, ordered_json entries) {
        if (!entries.empty()) append_member(out, name, std::move(entries));
    };
    const auto plain = [](const auto& entry) { return value_json(entry.second); };
    const auto in = [&next, make_next](Column& c) { return make_next ? &c : nullptr; };
    column("seen", changes(seen_, now.seen, plain, in(next.seen_)));
    column("applied", changes(applied_, now.applied, plain, in(next.applied_)));
    column("missing",
           changes(missing_, now.missing, [](const std::string&) { return ordered_json(true); }, in(next.missing_)));
    column("opened", changes(opened_, now.opened, plain, in(next.opened_)));
    column("over", changes(over_, now.over, plain, in(next.over_)));
    column("sent", changes(sent_, now.sent, plain, in(next.sent_)));
    column("ways", changes(ways_, now.ways, plain, in(next.ways_)));
    column("refused", changes(refused_, now.refused, plain, in(next.refused_)));
    if (now.marks != marks_) append_member(out, "marks", marks_json(now.marks));
    if (now.level != level_) append_member(out, "level", level_json(now.level));
    if (now.conflicts != conflicts_) append_member(out, "conflicts", now.conflicts);
    if (now.synced_at != synced_at_) append_member(out, "synced_at", now.synced_at);
    if (now.error != error_) append_member(out, "error", now.error);
    if (now.via != via_) append_member(out, "via", now.via);
    if (now.lapsed != lapsed_) append_member(out, "lapsed", now.lapsed);
    if (make_next) {
        next.marks_ = now.marks;
        next.level_ = now.level;
        next.conflicts_ = now.conflicts;
        next.synced_at_ = now.synced_at;
        next.error_ = now.error;
        next.via_ = now.via;
        next.lapsed_ = now.lapsed;
    }
    if (out.empty()) return {};
    // Bytes that are not UTF-8 are written as the state file writes them.
    return out.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

namespace {

constexpr std::string_view k_mark_head = ",\n  \"log\": \"";
constexpr std::string_view k_mark_tail = "\"\n}";
constexpr std::size_t k_id = 32;

}  // namespace

std::string marked(std::string text) {
    const std::string id = blake3_hex(as_bytes(text)).substr(0, k_id);
    // The state file's text always ends with its closing line, "\n}".
    text.insert(text.size() - 2, std::string(k_mark_head) + id + "\"");
    return text;
}

std::optional<std::string_view> id_in(std::string_view base_text) {
    const std::size_t size = k_mark_head.size() + k_id + k_mark_tail.size();
    if (base_text.size() < size) return std::nullopt;
    const std::string_view tail = base_text.substr(base_text.size() - size);
    if (!tail.starts_with(k_mark_head) || !tail.ends_with(k_mark_tail)) return std::nullopt;
    const std::string_view id = tail.substr(k_mark_head.size(), k_id);
    if (!std::ranges::all_of(id, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
        return std::nullopt;
    return id;
}

std::string header(std::string_view base_text) {
    const auto id = id_in(base_text);
    return id ? "{\"base\":\"" + std::string(*id) + "\"}\n" : std::string{};
}

std::string line(std::string_view change) {
    std::string out = check_of(change);
    out.reserve(k_check + change.size() + 2);
    out += ' ';
    out += change;
    out += '\n';
    return out;
}

Read read(std::string_view log_text, std::string_view base_text) {
    Read out;
    const auto first = log_text.find('\n');
    if (first == std::string_view::npos) return out;
    const std::string expected = header(base_text);
    if (expected.empty() || log_text.substr(0, first + 1) != expected) return out;
    out.follows = true;
    std::string_view rest = log_text.substr(first + 1);
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        if (end == std::string_view::npos || end < k_check + 1 || rest[k_check] != ' ') {
            out.stopped = true;
            break;
        }
        const std::string_view change = rest.substr(k_check + 1, end - k_check - 1);
        if (rest.substr(0, k_check) != check_of(change)) {
            out.stopped = true;
            break;
        }
        out.changes.push_back(change);
        rest.remove_prefix(end + 1);
    }
    return out;
}

Result<void> apply(State& state, std::string_view text) {
    auto parsed = parse_json_strict(text);
    if (!parsed) return std::unexpected(damaged(parsed.error().message));
    const json& change = *parsed;
    if (!change.is_object()) return std::unexpected(damaged("a change is not an object"));
    auto seen = TRY(read_changes<Seen>(change, "seen", Seen::from_json));
    auto applied = TRY(read_changes<std::uint64_t>(change, "applied", number_of));
    auto missing = TRY(read_changes<bool>(change, "missing", present));
    auto opened = TRY(read_changes<std::uint64_t>(change, "opened", number_of));
    auto over = TRY(read_changes<std::uint64_t>(change, "over", number_of));
    auto sent = TRY(read_changes<std::string>(change, "sent", text_of));
    auto ways = TRY(read_changes<std::string>(change, "ways", text_of));
    auto refused = TRY(read_changes<std::string>(change, "refused", text_of));
    auto marks = TRY(read_field<TableMarks>(change, "marks", read_marks));
    auto level = TRY(read_field<Level>(change, "level", read_level));
    auto conflicts = TRY(read_field<std::uint64_t>(change, "conflicts", number_of));
    auto synced_at = TRY(read_field<std::uint64_t>(change, "synced_at", number_of));
    auto error = TRY(read_field<std::string>(change, "error", text_of));
    auto via = TRY(read_field<std::string>(change, "via", text_of));
    auto lapsed = TRY(read_field<std::uint64_t>(change, "lapsed", number_of));

    apply_changes(state.seen, seen);
    for (auto& [key, member] : missing) {
        if (member) state.missing.insert(std::move(key));
        else state.missing.erase(key);
    }
    apply_changes(state.applied, applied);
    apply_changes(state.opened, opened);
    apply_changes(state.over, over);
    apply_changes(state.sent, sent);
    apply_changes(state.ways, ways);
    apply_changes(state.refused, refused);
    apply_field(state.marks, marks);
    apply_field(state.level, level);
    apply_field(state.conflicts, conflicts);
    apply_field(state.synced_at, synced_at);
    apply_field(state.error, error);
    apply_field(state.via, via);
    apply_field(state.lapsed, lapsed);
    return {};
}

}  // namespace tarnwick::store::sync::state_log
