// The records of the backups folder: headers, list lines, the sweep's
// figures, the file index, and the checks on ids and stored paths.

#include <array>
#include <string>

#include "backup/backups.hpp"
#include "util/json_fields.hpp"
#include "util/utf8.hpp"

namespace tarnwick::backup {

namespace {

// In the order of the `Kind` enumerators: `kind_name` and `read_kind` cast between position and
// value, so a new kind must be added at the same place in both.
constexpr std::array<std::string_view, 3> k_kinds = {"profile", "frame", "space"};
constexpr std::array<std::string_view, 6> k_stats_order = {"at", "profile", "frame", "space", "cap", "over"};

const Voice& voice() {
    static const Voice v{};
    return v;
}

Error unknown_kind(std::string_view name) {
    return Error{ErrorKind::invalid,
                 "unknown variant `" + std::string(name) + "`, expected one of `profile`, `frame`, `space`"};
}

// Stops at the first missing key in the order given, so the error names that one whatever the
// order in the text.
Result<void> need_all(const JsonFields& r, std::initializer_list<std::string_view> keys) {
    for (const auto key : keys) TRY(r.need(key));
    return {};
}

}  // namespace

std::string_view kind_name(Kind kind) { return k_kinds[static_cast<std::size_t>(kind)]; }

// Takes a plain string, "frame", or an object whose one key is the name and whose value is null,
// {"frame":null}. Both lead to the same lookup.
Result<Kind> read_kind(const json& value) {
    std::string name;
    if (value.is_string()) {
        name = value.get<std::string>();
    } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
        name = value.begin().key();
    } else {
        return fail(ErrorKind::invalid, "invalid type for `kind`: expected one of `profile`, `frame`, `space`");
    }
    for (std::size_t i = 0; i < k_kinds.size(); ++i)
        if (k_kinds[i] == name) return static_cast<Kind>(i);
    return std::unexpected(unknown_kind(name));
}

// ---- Snapshot ----

Result<Snapshot> Snapshot::deserialize(std::string_view text) { return deserialize(TRY(parse_json_strict(text))); }

// Constrained to exactly `json`: text passed to `deserialize` would otherwise convert to a JSON
// string value without a sound instead of being parsed by the overload above.
template <std::same_as<json> J>
Result<Snapshot> Snapshot::deserialize(const J& value) {
    const auto r = TRY(JsonFields::of(value, voice(), "struct Snapshot"));
    // Checked before any field is read. "of", "label" and "auto" are not in the list because
    // `serialize` leaves them out at their defaults.
    TRY(need_all(r, {"v", "id", "at", "kind", "files", "bytes"}));
    Snapshot s;
    TRY(r.read("v", s.v));
    TRY(r.read("id", s.id));
    TRY(r.read("at", s.at));
    TRY(r.read_with("kind", s.kind, read_kind));
    TRY(r.read("of", s.of));
    TRY(r.read("label", s.label));
    TRY(r.read("auto", s.automatic));
    TRY(r.read("files", s.files));
    TRY(r.read("bytes", s.bytes));
    return s;
}

// The template's body is in this source file, so other sources can link to it only through this
// instantiation.
template Result<Snapshot> Snapshot::deserialize(const json&);

// The ordered object keeps the keys in the order written here. Empty `of` and `label` and a false
// `automatic` are left out, so a key added here with such a rule must stay optional in
// `deserialize`.
ordered_json Snapshot::serialize() const {
    ordered_json out = ordered_json::object();
    out["v"] = v;
    out["id"] = id;
    out["at"] = at;
    out["kind"] = kind_name(kind);
    if (!of.empty()) out["of"] = of;
    if (!label.empty()) out["label"] = label;
    if (automatic) out["auto"] = true;
    out["files"] = files;
    out["bytes"] = bytes;
    return out;
}

std::string Snapshot::to_text() const { return to_compact(serialize()); }

// ---- Item ----

Result<Item> Item::deserialize(std::string_view text) { return deserialize(TRY(parse_json_strict(text))); }

template <std::same_as<json> J>
Result<Item> Item::deserialize(const J& value) {
    const auto r = TRY(JsonFields::of(value, voice(), "struct Item"));
    Item item;
    // The path is the one field asked for with `require`.
    TRY(r.require("p", item.p));
    TRY(r.read("h", item.h));
    TRY(r.read("n", item.n));
    TRY(r.read("l", item.l));
    return item;
}

template Result<Item> Item::deserialize(const json&);

// "h" and "l" appear when they are set, while "n" is written even at 0. `to_text` builds the same
// form by hand, so a change to keys or order must be made in both.
ordered_json Item::serialize() const {
    ordered_json out = ordered_json::object();
    out["p"] = p;
    if (h) out["h"] = *h;
    out["n"] = n;
    if (l) out["l"] = *l;
    return out;
}

namespace {

// Text that compact JSON writes as it is: valid UTF-8 without quotes,
// backslashes or control characters.
bool writes_plain(std::string_view text) {
    // The cast matters where `char` is signed: bytes from 0x80 up would be negative there and
    // count as control characters, sending every non-ASCII path the slow way.
    for (const char c : text)
        if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
    return utf8_valid(text);
}

}  // namespace

std::string Item::to_text() const {
    // A list holds a line per file, and a profile snapshot writes one for
    // every file of the profile: the common line is put together directly,
    // byte for byte as the JSON writer would.
    if (!l && writes_plain(p) && (!h || writes_plain(*h))) {
        std::string out;
        // The fixed pieces come to 6 + 7 + 6 + 1 = 20 bytes and a 64-bit number has at most 20
        // digits, so 40 covers both and the string is allocated once.
        out.reserve(p.size() + (h ? h->size() : 0) + 40);
        out += R"({"p":")";
        out += p;
        // Each piece begins with the quote that closes the value before it, so the line is right
        // with or without a hash: {"p":"a.txt","h":"ab","n":5} or {"p":"a.txt","n":5}.
        if (h) {
            out += R"(","h":")";
            out += *h;
        }
        out += R"(","n":)";
        out += std::to_string(n);
        out += '}';
        return out;
    }
    return to_compact(serialize());
}

// ---- Stats ----

Result<Stats> Stats::deserialize(std::string_view text) { return deserialize(TRY(parse_json_strict(text))); }

template <std::same_as<json> J>
Result<Stats> Stats::deserialize(const J& value) {
    const auto r = TRY(JsonFields::of(value, voice(), "struct Stats", k_stats_order));
    TRY(need_all(r, {"at", "profile", "frame", "space"}));
    Stats s;
    TRY(r.read("at", s.at));
    TRY(r.read("profile", s.profile));
    TRY(r.read("frame", s.frame));
    TRY(r.read("space", s.space));
    // Told apart from a missing key, because a cap of 0 and no cap at all are different values of
    // the optional.
    if (r.has("cap")) {
        std::uint64_t cap = 0;
        TRY(r.read("cap", cap));
        s.cap = cap;
    }
    TRY(r.read("over", s.over));
    return s;
}

template Result<Stats> Stats::deserialize(const json&);

// A set cap is written even when it is 0; `over` is written only when true.
ordered_json Stats::serialize() const {
    ordered_json out = ordered_json::object();
    out["at"] = at;
    out["profile"] = profile;
    out["frame"] = frame;
    out["space"] = space;
    if (cap) out["cap"] = *cap;
    if (over) out["over"] = true;
    return out;
}

// ---- Restored ----

ordered_json Restored::serialize() const {
    ordered_json out = ordered_json::object();
    out["restored"] = restored;
    out["removed"] = removed;
    out["rows"] = rows;
    return out;
}

std::string Restored::to_text() const { return to_compact(serialize()); }

// ---- the file index ----

namespace {

// Reads the index as the parser meets it, straight into the map: a tree of
// the whole text first held several times the index's size at once, at the
// start of every snapshot of a large profile. Anything but an object of
// entries, each with "h", "n" and "mtime" once, stops the read.
class IndexReader final : public nlohmann::json_sax<json> {
public:
    // Filled entry by entry, so after a stopped read it holds a part of the text; `read_index`
    // hands it out only when the parse succeeded.
    Index index;

    // Returning false from a handler ends the parse. The handlers here cover values that have no
    // place in an index.
    bool null() override { return false; }
    bool boolean(bool) override { return false; }
    // The parser reports negative whole numbers here and the others through `number_unsigned`, so
    // a negative "n" or "mtime" is refused.
    bool number_integer(number_integer_t) override { return false; }
    bool number_float(number_float_t, const string_t&) override { return false; }
    bool binary(binary_t&) override { return false; }
    bool start_array(std::size_t) override { return false; }
    bool end_array() override { return false; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

    bool start_object(std::size_t) override {
        // Depth 1 is the outer object, depth 2 an entry. Anything nested deeper is refused.
        if (++depth_ > 2) return false;
        if (depth_ == 2) {
            // The last entry's fields and marks are cleared, or its values could pass for this
            // one's.
            entry_ = {};
            had_ = 0;
        }
        return true;
    }
    bool key(string_t& key) override {
        if (key.find('\0') != std::string::npos) return false;
        if (depth_ == 1) {
            // Checked at the key, before the entry is read, as `emplace` would silently keep the
            // first of two.
            if (index.contains(key)) return false;  // a path named twice
            path_ = std::move(key);
            return true;
        }
        field_ = key == "h" ? k_h : key == "n" ? k_n : key == "mtime" ? k_mtime : 0;
        // Each field has a bit of its own. After "h" and "n", `had_` is 3; a second "n" finds 3 &
        // 2 set and stops the read, while "mtime" gives 3 & 4 = 0 and passes.
        if (field_ == 0 || (had_ & field_) != 0) return false;
        had_ |= field_;
        return true;
    }
    bool string(string_t& text) override {
        // The depth test is needed beside the field test: `field_` keeps its value after an entry
        // closes, so in {"a":{...,"h":"x"},"b":"y"} the "y" would otherwise pass for a hash.
        if (depth_ != 2 || field_ != k_h || text.find('\0') != std::string::npos) return false;
        entry_.h = std::move(text);
        return true;
    }
    bool number_unsigned(number_unsigned_t value) override {
        if (depth_ != 2 || (field_ != k_n && field_ != k_mtime)) return false;
        (field_ == k_n ? entry_.n : entry_.mtime) = value;
        return true;
    }
    bool end_object() override {
        // Compares the depth before the decrement, so this is the end of an entry and not of the
        // outer object.
        if (depth_-- == 2) {
            // All three bits together make 7; an entry with only "h" and "n" has 3 and stops the
            // read.
            if (had_ != (k_h | k_n | k_mtime)) return false;
            index.emplace(std::move(path_), std::move(entry_));
        }
        return true;
    }

private:
    static constexpr unsigned k_h = 1, k_n = 2, k_mtime = 4;
    int depth_ = 0;
    std::string path_;
    store::sync::Seen entry_;
    unsigned had_ = 0, field_ = 0;
};

}  // namespace

// All or nothing: damaged text, an unexpected shape or anything after the closing brace gives an
// empty index, not the entries read so far.
Index read_index(std::string_view text) {
    IndexReader reader;
    if (!json::sax_parse(text.begin(), text.end(), &reader)) return {};
    return std::move(reader.index);
}

std::string index_text(const Index& index) {
    // Written entry by entry, for the same reason it is read so.
    std::string out = "{";
    // Lent to `text` for each hash in turn; the result is appended before the next entry uses the
    // buffer again.
    std::array<char, 64> room;
    for (const auto& [path, seen] : index) {
        // More than the opening brace means an entry came before, so a comma goes in front of all
        // but the first.
        if (out.size() > 1) out += ',';
        append_json_string_replacing(out, path);
        out += R"(:{"h":)";
        append_json_string_replacing(out, seen.h.text(room));
        out += R"(,"n":)";
        out += std::to_string(seen.n);
        out += R"(,"mtime":)";
        out += std::to_string(seen.mtime);
        out += '}';
    }
    out += '}';
    return out;
}

// ---- ids and paths ----

bool valid_id(std::string_view id) {
    // The id becomes part of a file name. With neither "/" nor "." allowed, `id` plus ".json"
    // stays a single name inside `snapshots`.
    if (id.empty() || id.size() > k_max_id_bytes) return false;
    for (const char c : id) {
        const bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
                        c == '_';
        if (!ok) return false;
    }
    return true;
}

// Turns a stored path into a relative one, or nothing if any piece is unfit. Empty pieces are
// refused, which rules out "/a", "a//b" and "a/" alike. The check is on the text alone and does
// not look at the disk.
std::optional<std::filesystem::path> safe_rel(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::filesystem::path out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = text.find('/', start);
        // Without a further slash the count is `npos`, which takes the rest of the text as the
        // last piece.
        const std::string_view piece = text.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (piece.empty() || piece == "." || piece == "..") return std::nullopt;
        // The length 3 has to be given: the literal starts with a zero byte, and a view made
        // without it would be empty and match nothing.
        if (piece.find_first_of(std::string_view("\0:\\", 3)) != std::string_view::npos) return std::nullopt;
        out /= std::string(piece);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return out;
}

}  // namespace tarnwick::backup
