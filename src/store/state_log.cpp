/*
 * Turns the difference between two sync states into one line of JSON text, and such lines back
 * into changes of a state. On the way out, `change_between` or `noted_change` fills a `ChangeText`
 * through one `Column` per map or set, `finish` adds the small fields and `line` puts the check in
 * front. `marked`, `id_in` and `header` tie a log to the state file it follows. On the way back,
 * `read` tests the header and each line's check; its changes must then go to `apply` in log order,
 * since a later one overrides an earlier one.
 */
#include "store/state_log.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "util/blake3.hpp"
#include "util/bytes.hpp"
#include "util/json.hpp"

namespace tarnwick::store::sync::state_log {
namespace {

// Characters of a line's check: 64 bits of the change's BLAKE3, enough that
// a torn or mixed line passes only by chance no disk makes.
constexpr std::size_t k_check = 16;

// A change's text, written as the library's compact writer wrote the tree
// it used to be built as, byte for byte, without the tree: at the first
// save after a large space's first sync, the tree of every entry held
// several times the text.
class ChangeText {
public:
    // The root object is open from the start, so `finish` has one close of its own to make, after
    // the columns have made theirs.
    ChangeText() { open(); }

    // A member of the open object; its value follows.
    void key(std::string_view name) {
        // The flag of the innermost object decides the comma: two members written one after the
        // other give `"one":1,"two":2`, with no comma before the first name.
        if (!first_.back()) out_ += ',';
        first_.back() = false;
        text(name);
        out_ += ':';
    }
    void open() {
        out_ += '{';
        first_.push_back(true);
    }
    // Pops the flag of the closed object, so the next `key` goes on with the flag of the object
    // around it. Each `close` needs an `open` before it.
    void close() {
        out_ += '}';
        first_.pop_back();
    }
    // Looks at the innermost open object, so it must be asked while one is open; `finish` asks
    // before it closes the root.
    bool empty_here() const { return first_.back(); }
    void text(std::string_view value) { append_json_string_replacing(out_, value); }
    void pair(std::string_view a, std::string_view b) {
        out_ += '[';
        text(a);
        out_ += ',';
        text(b);
        out_ += ']';
    }
    void number(std::uint64_t value) { out_ += std::to_string(value); }
    void null() { out_ += "null"; }
    void truth() { out_ += "true"; }
    std::string take() { return std::move(out_); }

private:
    std::string out_;
    std::vector<bool> first_;  // per open object: no member yet
};

void write_value(ChangeText& out, const Seen& seen) {
    std::array<char, 64> room;
    out.open();
    out.key("h");
    out.text(seen.h.text(room));
    out.key("n");
    out.number(seen.n);
    out.key("mtime");
    out.number(seen.mtime);
    out.close();
}
void write_value(ChangeText& out, std::uint64_t value) { out.number(value); }
void write_value(ChangeText& out, const std::string& value) { out.text(value); }

// An entry's value as a change writes it: a set's member is `true`.
template <class V>
void write_entry(ChangeText& out, const std::pair<const std::string, V>& entry) {
    write_value(out, entry.second);
}
inline void write_entry(ChangeText& out, const std::string&) { out.truth(); }

// One map's or set's changes under its name, the name only when there are
// any.
class Column {
public:
    Column(ChangeText& out, const char* name) : out_(out), name_(name) {}
    // The closing brace is written here, so a column has to go out of scope before anything else
    // is written after it. The callers get this by making the column inside the lambda they pass
    // to `each_column`.
    ~Column() {
        if (opened_) out_.close();
    }
    // Returns the writer just behind a key and its colon, so the caller must write exactly one
    // value next. The first entry also writes the column's name: a removed key `a` in `seen` gives
    // `"seen":{"a":null`, still open.
    ChangeText& entry(std::string_view key) {
        if (!opened_) {
            out_.key(name_);
            out_.open();
            opened_ = true;
        }
        out_.key(key);
        return out_;
    }

private:
    ChangeText& out_;
    const char* name_;
    bool opened_ = false;
};

// The overloads for a map's pair and a set's member let one walk serve both kinds of container.
template <class V>
const std::string& key_in(const std::pair<const std::string, V>& entry) {
    return entry.first;
}
inline const std::string& key_in(const std::string& member) { return member; }

template <class V>
bool same_entry(const std::pair<const std::string, V>& a, const std::pair<const std::string, V>& b) {
    return a.second == b.second;
}
// Asked about two members with equal keys, and a set's member is nothing but its key, so no value
// can differ.
inline bool same_entry(const std::string&, const std::string&) { return true; }

// The entries of `now` that differ from `was`: changed or added ones with
// their values, removed ones as null. Both are in key order, so one walk
// finds them.
template <class Container>
void walked_changes(Column& out, const Container& was, const Container& now) {
    auto w = was.begin();
    auto n = now.begin();
    while (w != was.end() || n != now.end()) {
        // Negative means the key is in `was` alone, positive in `now` alone, zero in both. From
        // {a:1, b:2} to {b:3, c:4} the walk writes a as null, b as 3 and, with `was` used up, c as
        // 4.
        const int order = w == was.end() ? 1 : n == now.end() ? -1 : key_in(*w).compare(key_in(*n));
        if (order < 0) {
            out.entry(key_in(*w++)).null();
            continue;
        }
        if (order > 0 || !same_entry(*w, *n)) write_entry(out.entry(key_in(*n)), *n);
        if (order == 0) ++w;
        ++n;
    }
}

// The same for the keys the container noted, in key order as well: those
// that hold other than they did when the state was read.
template <class Container>
void noted_changes(Column& out, const Noted<Container>& now, std::uint64_t version) {
    // Dereferenced without a test: `noted_change` has made sure beforehand that each container
    // still has its notes since this version.
    for (const auto& [key, was] : *now.notes_since(version)) {
        const auto found = now.find(key);
        const bool has = found != now.end();
        // For a set the note says whether the member was there, for a map it holds the old value
        // or none. An entry added and removed again, or changed and changed back, therefore writes
        // nothing.
        if constexpr (std::is_same_v<std::decay_t<decltype(was)>, bool>) {
            if (has == was) continue;
        } else {
            if (has ? was && *was == found->second : !was) continue;
        }
        ChangeText& value = out.entry(key);
        if (has) write_entry(value, *found);
        else value.null();
    }
}

// `apply` hands this object to `read_marks`, so a change of its shape has to be made in that
// reader too.
void write_marks(ChangeText& out, const TableMarks& marks) {
    out.open();
    out.key("door");
    out.text(marks.door);
    out.key("tables");
    out.open();
    for (const auto& [name, pair] : marks.tables) {
        out.key(name);
        out.pair(pair.first, pair.second);
    }
    out.close();
    out.close();
}

void write_level(ChangeText& out, const Level& level) {
    out.open();
    out.key("door");
    out.text(level.door);
    out.key("theirs");
    out.text(level.theirs);
    out.key("ours");
    out.text(level.ours);
    out.key("full_at");
    out.number(level.full_at);
    out.close();
}

// Taken over the change alone, without the space or the newline around it, just as `read` cuts it
// out before comparing.
std::string check_of(std::string_view change) { return blake3_hex(as_bytes(change)).substr(0, k_check); }

Error damaged(std::string sentence) { return Error{ErrorKind::corrupt, "sync state log: " + std::move(sentence)}; }

// A negative number, a fraction or a text is refused rather than converted, which makes `apply`
// refuse the whole change.
Result<std::uint64_t> number_of(const json& value) {
    if (!value.is_number_unsigned()) return std::unexpected(damaged("a value is not a whole number"));
    return value.get<std::uint64_t>();
}

Result<std::string> text_of(const json& value) {
    if (!value.is_string()) return std::unexpected(damaged("a value is not text"));
    return value.get<std::string>();
}

// `false` is refused because a set's change knows two cases: `true` for a member added, and null
// for one removed, which `read_changes` handles before it converts.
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
    // A map without changes has no member in the line, so a missing name means an empty list and
    // not an error.
    if (found == change.end()) return out;
    if (!found->is_object()) return std::unexpected(damaged(std::string("\"") + name + "\" is not an object"));
    out.reserve(found->size());
    for (const auto& [key, value] : found->items()) {
        if (value.is_null()) out.emplace_back(key, std::nullopt);
        else out.emplace_back(key, TRY(convert(value)));
    }
    return out;
}

// A change holds new values, not differences: `{"a":5}` applied over a = 3, or over no a at all,
// ends with a = 5 either way.
template <class Map, class V>
void apply_changes(Map& map, std::vector<std::pair<std::string, std::optional<V>>>& changes) {
    for (auto& [key, value] : changes) {
        if (value) map.insert_or_assign(std::move(key), std::move(*value));
        else map.erase(key);
    }
}

template <class T, class Convert>
Result<std::optional<T>> read_field(const json& change, const char* name, const Convert& convert) {
    // Unlike a map's entry, a small field cannot be removed: a missing name leaves the state's
    // value alone, and a null goes to `convert` like any other value.
    const auto found = change.find(name);
    if (found == change.end()) return std::optional<T>{};
    return std::optional<T>(TRY(convert(*found)));
}

template <class T>
void apply_field(T& field, std::optional<T>& value) {
    if (value) field = std::move(*value);
}

}  // namespace

namespace {

// The change of the small fields from `was`, appended to `out`, and the
// whole change's text; empty when nothing changed.
std::string finish(ChangeText& out, const State& now, const State::Origin& was) {
    // Marks and level are written whole when any part of them differs, so `apply` can replace the
    // old object outright.
    if (now.marks != was.marks) {
        out.key("marks");
        write_marks(out, now.marks);
    }
    if (now.level != was.level) {
        out.key("level");
        write_level(out, now.level);
    }
    const auto number = [&](const char* name, std::uint64_t value) {
        out.key(name);
        out.number(value);
    };
    const auto text = [&](const char* name, const std::string& value) {
        out.key(name);
        out.text(value);
    };
    if (now.conflicts != was.conflicts) number("conflicts", now.conflicts);
    if (now.synced_at != was.synced_at) number("synced_at", now.synced_at);
    if (now.error != was.error) text("error", now.error);
    if (now.via != was.via) text("via", now.via);
    if (now.lapsed != was.lapsed) number("lapsed", now.lapsed);
    // The columns are closed by now, so this asks about the root object: it is empty when neither
    // a container nor a small field wrote anything. The caller then gets an empty text, not `{}`.
    if (out.empty_here()) return {};
    out.close();
    return out.take();
}

}  // namespace

namespace {

// Calls `each(name, field)` for every map and set of a state, in the order
// a change writes them; `field(state)` is that member of a state.
template <class Each>
void each_column(const Each& each) {
    // `apply` spells out the same names and looks each one up by itself, so a container added here
    // needs its reading and its applying there as well. The lambdas return references, so that no
    // container is copied.
    each("seen", [](const State& s) -> const auto& { return s.seen; });
    each("applied", [](const State& s) -> const auto& { return s.applied; });
    each("missing", [](const State& s) -> const auto& { return s.missing; });
    each("opened", [](const State& s) -> const auto& { return s.opened; });
    each("over", [](const State& s) -> const auto& { return s.over; });
    each("sent", [](const State& s) -> const auto& { return s.sent; });
    each("ways", [](const State& s) -> const auto& { return s.ways; });
    each("refused", [](const State& s) -> const auto& { return s.refused; });
}

}  // namespace

std::string change_between(const State& was, const State& now) {
    ChangeText out;
    each_column([&](const char* name, const auto& field) {
        Column column(out, name);
        walked_changes(column, field(was).items(), field(now).items());
    });
    // `finish` compares the small fields and never looks at the version, so 0 will do.
    return finish(out, now, State::Origin::of(was, 0));
}

std::optional<std::string> noted_change(const State& now) {
    const std::uint64_t v = now.origin.version;
    bool noted = true;
    // All containers are asked before anything is written, because `noted_changes` relies on the
    // notes being there. One without notes makes the whole result none; `change_between` needs no
    // notes.
    each_column([&](const char*, const auto& field) { noted = noted && field(now).notes_since(v); });
    if (!noted) return std::nullopt;
    ChangeText out;
    each_column([&](const char* name, const auto& field) {
        Column column(out, name);
        noted_changes(column, field(now), v);
    });
    return finish(out, now, now.origin);
}

namespace {

// The exact bytes around the id, 12 before it and 3 after it, so with its 32 digits the mark takes
// up the last 47 bytes of a marked text. `marked` writes this layout and `id_in` looks for it.
constexpr std::string_view k_mark_head = ",\n  \"log\": \"";
constexpr std::string_view k_mark_tail = "\"\n}";
constexpr std::size_t k_id = 32;

}  // namespace

std::string marked(std::string text) {
    // The id covers the text as it was before the mark went in. The mark begins with a comma, so
    // the object must already have a member for it to follow.
    const std::string id = blake3_hex(as_bytes(text)).substr(0, k_id);
    // The state file's text always ends with its closing line, "\n}".
    text.insert(text.size() - 2, std::string(k_mark_head) + id + "\"");
    return text;
}

// Compares the last 47 bytes without parsing any JSON and without hashing the text again: the id
// names a file, it does not prove its content. The view returned points into `base_text`.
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

// The change must hold no raw newline, since `read` splits at the first one it meets. A change of
// 40 bytes gives a line of 58: 16 of check, a space, the 40 and the newline.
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
    // Without a newline the header itself is not whole, so `follows` stays false and nothing of
    // the log is used.
    if (first == std::string_view::npos) return out;
    const std::string expected = header(base_text);
    if (expected.empty() || log_text.substr(0, first + 1) != expected) return out;
    out.follows = true;
    std::string_view rest = log_text.substr(first + 1);
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        // The length is tested first, so `rest[k_check]` is not read beyond a short line. In a
        // 58-byte line the newline is at 57 and the change is the 57 - 17 = 40 characters from 17
        // on.
        if (end == std::string_view::npos || end < k_check + 1 || rest[k_check] != ' ') {
            out.stopped = true;
            break;
        }
        const std::string_view change = rest.substr(k_check + 1, end - k_check - 1);
        // Reading stops here instead of skipping the line: later changes build on the state this
        // one led to. The changes before it stay in the result.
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
    // Everything is read and converted into locals first, and each `TRY` returns before `state` is
    // touched. A member whose name is not asked for here is passed over without an error.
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

    // From here on no step returns an error, which is what makes a change apply whole or not at
    // all. `missing` is a set, so it has a loop of its own.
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
