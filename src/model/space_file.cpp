// The file form of the space record: reading it from bytes and writing it.

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "model/space.hpp"
#include "model/space_folders.hpp"
#include "util/files.hpp"
#include "util/json_fields.hpp"
#include "util/utf8.hpp"

namespace tarnwick::space {
namespace {

// The record's own sentences: "space record: `name` is not text".
const Voice& space_voice() {
    static const Voice voice = [] {
        Voice v = Voice::plain_words(ErrorKind::corrupt, "space record: ", "`", "`");
        v.whole_number = "is not a whole number in range";
        return v;
    }();
    return voice;
}

// The one map field of the record, where a repeated key's later entry wins.
constexpr std::string_view k_map_fields[] = {"seats"};

// The runtime as the file spells it: exactly one of the two words.
std::optional<Runtime> runtime_word(std::string_view word) {
    if (word == "static") return Runtime::static_;
    if (word == "frame") return Runtime::frame;
    return std::nullopt;
}

Result<Session> read_session(const json& value) {
    const auto r = TRY(JsonFields::of(value, space_voice(), "a session"));
    if (!r.has("id")) return std::unexpected(r.refuse("a session has no `id`"));
    Session s;
    TRY(r.read("id", s.id));
    TRY(r.read("frame", s.frame));
    TRY(r.read("title", s.title));
    TRY(r.read("path", s.path));
    TRY(r.read_word("runtime", s.runtime, runtime_word, "a runtime is static or frame"));
    TRY(r.read("approved", s.approved));
    TRY(r.read("for", s.for_));
    TRY(r.read("open", s.open));
    TRY(r.read("since", s.since));
    return s;
}

Result<Replica> read_replica(const json& value) {
    const auto r = TRY(JsonFields::of(value, space_voice(), "`replica`"));
    if (!r.has("address") || !r.has("joined"))
        return std::unexpected(r.refuse("a replica needs `address` and `joined`"));
    Replica out;
    TRY(r.read("address", out.address));
    TRY(r.read("joined", out.joined));
    TRY(r.read("door", out.door));
    TRY(r.read_word("tier", out.tier, tier_named, "a tier is open, members or own"));
    TRY(r.read_word("role", out.role, roles::role_named, "a role is viewer, collaborator, admin or owner"));
    TRY(r.read("paused", out.paused));
    TRY(r.read("on_demand", out.on_demand));
    return out;
}

// Each writer below leaves out what the record's table leaves out: absent
// values, empty texts and lists, false flags and zero times.
void put_text(ordered_json& out, const char* key, const std::string& text) {
    if (!text.empty()) out[key] = text;
}
void put_optional(ordered_json& out, const char* key, const std::optional<std::string>& text) {
    if (text) out[key] = *text;
}

ordered_json session_json(const Session& s) {
    ordered_json out = ordered_json::object();
    out["id"] = s.id;
    put_text(out, "frame", s.frame);
    put_text(out, "title", s.title);
    put_optional(out, "path", s.path);
    if (s.runtime == Runtime::frame) out["runtime"] = to_string(s.runtime);
    put_optional(out, "approved", s.approved);
    put_optional(out, "for", s.for_);
    put_optional(out, "open", s.open);
    if (s.since != 0) out["since"] = s.since;
    return out;
}

ordered_json replica_json(const Replica& r) {
    ordered_json out = ordered_json::object();
    out["address"] = r.address;
    out["joined"] = r.joined;
    put_optional(out, "door", r.door);
    out["tier"] = to_string(r.tier);
    out["role"] = roles::to_string(r.role);
    if (r.paused) out["paused"] = true;
    if (r.on_demand) out["on_demand"] = true;
    return out;
}

// The last record parsed from each file, with the bytes it was parsed
// from: a record with thousands of seats took milliseconds to parse, and a
// batch of rows reads one record tens of times. Reading the bytes stays
// (a file written by anyone shows at once); only the parse is spared when
// they are equal, and equal bytes parse to the same record whichever Env
// read them. Bounded: past it, the first entry makes room.
struct ParsedRecord {
    std::string bytes;
    Space record;
};
struct ParsedRecords {
    std::mutex guard;
    std::map<std::string, std::shared_ptr<const ParsedRecord>> kept;  // by the file's path
};
constexpr std::size_t k_parsed_records = 64;

ParsedRecords& parsed_records() {
    static ParsedRecords* records = new ParsedRecords;  // never destroyed: read until the process ends
    return *records;
}

void keep_parsed(std::string key, std::shared_ptr<const ParsedRecord> made) {
    ParsedRecords& records = parsed_records();
    std::lock_guard lock(records.guard);
    if (records.kept.size() >= k_parsed_records && !records.kept.contains(key))
        records.kept.erase(records.kept.begin());
    records.kept[std::move(key)] = std::move(made);
}

// Printable ASCII with nothing the JSON writer escapes.
bool plain_text(std::string_view text) {
    return std::ranges::all_of(text, [](char c) { return c >= 0x20 && c <= 0x7e && c != '"' && c != '\\'; });
}

// Whether every text of the record is UTF-8: the writer replaces what is
// not, and only then does the file it writes read back as this very record.
bool texts_whole(const Space& s) {
    const auto whole = [](const std::optional<std::string>& text) { return !text || utf8_valid(*text); };
    for (const std::string* text : {&s.name, &s.description, &s.hours, &s.color, &s.image, &s.renderer, &s.layout,
                                    &s.layout_id})
        if (!utf8_valid(*text)) return false;
    if (!whole(s.chat) || !whole(s.layout_approved)) return false;
    if (s.replica && (!utf8_valid(s.replica->address) || !whole(s.replica->door))) return false;
    if (!std::ranges::all_of(s.with, utf8_valid) || !std::ranges::all_of(s.media, utf8_valid)) return false;
    for (const Session& one : s.sessions)
        if (!utf8_valid(one.id) || !utf8_valid(one.frame) || !utf8_valid(one.title) || !whole(one.path) ||
            !whole(one.approved) || !whole(one.for_) || !whole(one.open))
            return false;
    for (const auto& [id, seat] : s.seats)
        if (!utf8_valid(id) || !utf8_valid(seat)) return false;
    return true;
}

}  // namespace

Result<Space> Space::parse(std::string_view text) {
    auto parsed = parse_json_strict(text, k_map_fields);
    if (!parsed) return std::unexpected(Error{ErrorKind::corrupt, "space record: " + parsed.error().message});
    const auto r = TRY(JsonFields::of(*parsed, space_voice(), ""));
    if (!r.has("name")) return std::unexpected(r.refuse("no `name`"));
    Space s;
    TRY(r.read("v", s.v));
    TRY(r.read("index", s.index));
    TRY(r.read_with("replica", s.replica, read_replica));
    TRY(r.read("chat", s.chat));
    TRY(r.read("with", s.with));
    TRY(r.read("created", s.created));
    TRY(r.read("back", s.back));
    TRY(r.read("name", s.name));
    TRY(r.read("description", s.description));
    TRY(r.read("hours", s.hours));
    TRY(r.read_word("tier", s.tier, tier_named, "a tier is open, members or own"));
    TRY(r.read("color", s.color));
    TRY(r.read("image", s.image));
    TRY(r.read("media", s.media));
    TRY(r.read("online", s.online));
    TRY(r.read("home", s.home));
    TRY(r.read("trial", s.trial));
    TRY(r.read("renderer", s.renderer));
    TRY(r.read("layout", s.layout));
    TRY(r.read("layout_id", s.layout_id));
    TRY(r.read("layout_approved", s.layout_approved));
    TRY(r.read_list("sessions", read_session, [&](Session session) { s.sessions.push_back(std::move(session)); }));
    TRY(r.read_map("seats", s.seats, [&](const json& seat) { return r.text(seat, "a seat"); }));
    return s;
}

std::string Space::to_text() const {
    ordered_json out = ordered_json::object();
    out["v"] = v;
    out["index"] = index;
    if (replica) out["replica"] = replica_json(*replica);
    put_optional(out, "chat", chat);
    if (!with.empty()) out["with"] = with;
    out["created"] = created;
    if (back != 0) out["back"] = back;
    out["name"] = name;
    put_text(out, "description", description);
    put_text(out, "hours", hours);
    out["tier"] = to_string(tier);
    put_text(out, "color", color);
    put_text(out, "image", image);
    if (!media.empty()) out["media"] = media;
    out["online"] = online;
    if (home) out["home"] = true;
    if (trial) out["trial"] = true;
    put_text(out, "renderer", renderer);
    put_text(out, "layout", layout);
    put_text(out, "layout_id", layout_id);
    put_optional(out, "layout_approved", layout_approved);
    out["sessions"] = ordered_json::array();
    for (const auto& s : sessions) out["sessions"].push_back(session_json(s));
    // The seats are most of a large record, and plain texts read the same
    // written straight from the map, in the form the JSON writer gives, as
    // through a tree of thousands of members.
    if (!seats.empty() && std::ranges::all_of(seats, [](const auto& seat) {
            return plain_text(seat.first) && plain_text(seat.second);
        })) {
        std::string text = to_pretty(out);  // an object with members: "{\n  ...\n}"
        text.resize(text.size() - 2);
        text += ",\n  \"seats\": {";
        const char* between = "\n    \"";
        for (const auto& [id, seat] : seats) {
            text.append(between).append(id).append("\": \"").append(seat).append("\"");
            between = ",\n    \"";
        }
        text += "\n  }\n}";
        return text;
    }
    if (!seats.empty()) {
        ordered_json map = ordered_json::object();
        // The ids come sorted and once each: appended as they are, where a
        // lookup per id would search every id before it.
        auto& members = map.get_ref<ordered_json::object_t&>();
        members.reserve(seats.size());
        for (const auto& [id, seat] : seats) members.emplace_back(id, seat);
        out["seats"] = std::move(map);
    }
    return to_pretty(out);
}

Result<Space> Space::load(const std::filesystem::path& folder, Env& env) {
    const std::filesystem::path file = record_file(folder);
    std::string bytes = TRY(read_file(file, env));
    std::string key = file.lexically_normal().string();
    ParsedRecords& records = parsed_records();
    std::shared_ptr<const ParsedRecord> last;
    {
        std::lock_guard lock(records.guard);
        if (const auto found = records.kept.find(key); found != records.kept.end()) last = found->second;
    }
    if (last && last->bytes == bytes) return last->record;
    auto parsed = parse(bytes);
    if (!parsed) return parsed;
    keep_parsed(std::move(key), std::make_shared<const ParsedRecord>(ParsedRecord{std::move(bytes), *parsed}));
    return parsed;
}

Result<void> Space::save(const std::filesystem::path& folder, Env& env, FileInfo* info) const {
    TRY(make_folders(meta_dir(folder), env));
    const std::filesystem::path file = record_file(folder);
    std::string text = to_text();
    const WriteOptions options{.mode = 0644, .flush = true, .before_rename = {}, .written = info};
    auto written = write_whole(file, text, options, env);
    // What was written reads back as this record, so the next load of these
    // bytes need not parse them (a record of thousands of seats is saved and
    // read again on every settling of its seats).
    if (written && texts_whole(*this))
        keep_parsed(file.lexically_normal().string(),
                    std::make_shared<const ParsedRecord>(ParsedRecord{std::move(text), *this}));
    record_saved(folder);
    return written;
}

}  // namespace tarnwick::space
