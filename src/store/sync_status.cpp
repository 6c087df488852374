// The rows of the `_files` table as content, and the owner-facing summary
// of a space's sync with the conflict copies it counts.

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "store/sync_state.hpp"
#include "util/json.hpp"
#include "util/json_fields.hpp"

namespace tarnwick::store::sync {

namespace {

// A file row's own sentences: "a file row's \"n\" is not a whole number".
const Voice& file_row_voice() {
    static const Voice voice = Voice::plain_words(ErrorKind::invalid, "", "a file row's \"", "\"");
    return voice;
}

// An object of a map's entries in key order. Keys of a map are unique, so
// each entry is appended without the search an ordered object's insertion
// makes, which would cost a pass over every key before it (a state with
// ten thousand files would take seconds to write).
template <class Map, class ToJson>
ordered_json map_json(const Map& map, const ToJson& to_json) {
    ordered_json out = ordered_json::object();
    auto& entries = static_cast<ordered_json::object_t::Container&>(*out.get_ptr<ordered_json::object_t*>());
    entries.reserve(map.size());
    for (const auto& [key, value] : map) entries.emplace_back(key, to_json(value));
    return out;
}

template <class Map>
ordered_json map_json(const Map& map) {
    return map_json(map, [](const auto& value) { return ordered_json(value); });
}

}  // namespace

std::string FileOp::to_text() const {
    ordered_json out = ordered_json::object();
    if (h) out["h"] = *h;
    out["n"] = n;
    if (del) out["del"] = true;
    if (table) out["table"] = true;
    return to_compact(out);
}

namespace {

// The text `FileOp::to_text` writes, read without the JSON parser: every
// row of a space's files is read on each exchange of its files, and the
// parser took most of that for ten thousand rows. Anything else, however
// small the difference, is left to the parser.
std::optional<FileOp> compact_file_op(std::string_view text) {
    const auto eat = [&text](std::string_view word) {
        if (!text.starts_with(word)) return false;
        text.remove_prefix(word.size());
        return true;
    };
    FileOp op;
    if (!eat("{")) return std::nullopt;
    if (eat("\"h\":\"")) {
        const auto end = text.find('"');
        if (end == std::string_view::npos) return std::nullopt;
        const std::string_view h = text.substr(0, end);
        if (!std::ranges::all_of(h, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
            return std::nullopt;
        op.h = std::string(h);
        text.remove_prefix(end + 1);
        if (!eat(",")) return std::nullopt;
    }
    if (!eat("\"n\":")) return std::nullopt;
    std::size_t count = 0;
    while (count < text.size() && text[count] >= '0' && text[count] <= '9') ++count;
    // Nineteen digits always fit; a leading zero is not JSON.
    if (count == 0 || count > 19 || (count > 1 && text[0] == '0')) return std::nullopt;
    for (std::size_t i = 0; i < count; ++i) op.n = op.n * 10 + static_cast<std::uint64_t>(text[i] - '0');
    text.remove_prefix(count);
    op.del = eat(",\"del\":true");
    op.table = eat(",\"table\":true");
    if (text != "}") return std::nullopt;
    return op;
}

}  // namespace

Result<FileOp> FileOp::parse(std::string_view text) {
    if (auto op = compact_file_op(text)) return std::move(*op);
    const json value = TRY(parse_json_strict(text));
    const auto r = TRY(JsonFields::of(value, file_row_voice(), "a file row"));
    FileOp op;
    TRY(r.read("h", op.h));
    TRY(r.read("n", op.n));
    TRY(r.read("del", op.del));
    TRY(r.read("table", op.table));
    return op;
}

std::optional<FileOp> FileOp::content(std::string_view text) {
    auto op = parse(text);
    if (!op || op->table) return std::nullopt;
    return *op;
}

ordered_json Status::to_json() const {
    ordered_json out = ordered_json::object();
    out["synced_at"] = synced_at;
    out["pending"] = pending;
    out["conflicts"] = conflicts;
    out["missing"] = missing;
    if (!error.empty()) out["error"] = error;
    if (!ways.empty()) out["ways"] = map_json(ways);
    if (!via.empty()) out["via"] = via;
    if (lapsed != 0) out["lapsed"] = lapsed;
    return out;
}

namespace {

bool digits(std::string_view text) {
    return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// ", YYYY-MM-DD)" at the start of `text`.
bool dated_close(std::string_view text) {
    return text.size() >= 13 && text.starts_with(", ") && digits(text.substr(2, 4)) && text[6] == '-' &&
           digits(text.substr(7, 2)) && text[9] == '-' && digits(text.substr(10, 2)) && text[12] == ')';
}

// What may follow the closing parenthesis: " <n>" or not, then "." and an
// extension without a dot, or nothing.
bool copy_tail(std::string_view tail) {
    if (tail.starts_with(' ')) {
        const auto dot = tail.find('.');
        if (!digits(tail.substr(1, dot == std::string_view::npos ? std::string_view::npos : dot - 1))) return false;
        tail = dot == std::string_view::npos ? std::string_view{} : tail.substr(dot);
    }
    return tail.empty() || (tail.front() == '.' && tail.find('.', 1) == std::string_view::npos);
}

}  // namespace

bool is_conflict_copy(std::string_view path) {
    const auto slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    constexpr std::string_view k_open = " (conflict, ";
    const auto at = name.rfind(k_open);
    if (at == std::string_view::npos || at == 0) return false;
    const std::string_view rest = name.substr(at + k_open.size());
    // The label is not empty and may hold commas of its own.
    for (std::size_t p = 1; p < rest.size(); ++p)
        if (dated_close(rest.substr(p)) && copy_tail(rest.substr(p + 13))) return true;
    return false;
}

Status summary_of(const State& state) {
    Status s;
    s.synced_at = state.synced_at;
    for (const auto& [path, seen] : state.seen)
        if (is_conflict_copy(path)) ++s.conflicts;
    for (const auto& path : state.missing)
        if (!state.seen.contains(path) && is_conflict_copy(path)) ++s.conflicts;
    s.missing = state.missing.size();
    s.error = state.error;
    s.ways = state.ways;
    s.via = state.via;
    s.lapsed = state.lapsed;
    return s;
}

std::string Status::to_body() const { return to_compact(to_json()); }

}  // namespace tarnwick::store::sync
