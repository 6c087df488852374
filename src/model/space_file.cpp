// The file form of the space record: reading it from bytes and writing it.

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "model/space.hpp"
#include "model/space_folders.hpp"
#include "util/files.hpp"
#include "util/json_fields.hpp"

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

namespace {

// The file's bytes, and whether they read back as this very record: the
// writer replaces a text that is not UTF-8.
std::pair<std::string, bool> written_form(const Space& s) {
    ordered_json out = ordered_json::object();
    out["v"] = s.v;
    out["index"] = s.index;
    if (s.replica) out["replica"] = replica_json(*s.replica);
    put_optional(out, "chat", s.chat);
    if (!s.with.empty()) out["with"] = s.with;
    out["created"] = s.created;
    if (s.back != 0) out["back"] = s.back;
    out["name"] = s.name;
    put_text(out, "description", s.description);
    put_text(out, "hours", s.hours);
    out["tier"] = to_string(s.tier);
    put_text(out, "color", s.color);
    put_text(out, "image", s.image);
    if (!s.media.empty()) out["media"] = s.media;
    out["online"] = s.online;
    if (s.home) out["home"] = true;
    if (s.trial) out["trial"] = true;
    put_text(out, "renderer", s.renderer);
    put_text(out, "layout", s.layout);
    put_text(out, "layout_id", s.layout_id);
    put_optional(out, "layout_approved", s.layout_approved);
    out["sessions"] = ordered_json::array();
    for (const auto& session : s.sessions) out["sessions"].push_back(session_json(session));
    // The seats are most of a large record, and plain texts read the same
    // written straight from the map, in the form the JSON writer gives, as
    // through a tree of thousands of members.
    const bool plain = std::ranges::all_of(s.seats, [](const auto& seat) {
        return plain_text(seat.first) && plain_text(seat.second);
    });
    if (!plain) {
        ordered_json map = ordered_json::object();
        // The ids come sorted and once each: appended as they are, where a
        // lookup per id would search every id before it.
        auto& members = map.get_ref<ordered_json::object_t&>();
        members.reserve(s.seats.size());
        for (const auto& [id, seat] : s.seats) members.emplace_back(id, seat);
        out["seats"] = std::move(map);
    }
    auto whole = to_pretty_whole(out);
    const bool read_back = whole.has_value();
    std::string text = read_back ? std::move(*whole) : to_pretty(out);
    if (!plain || s.seats.empty()) return {std::move(text), read_back};
    text.resize(text.size() - 2);  // an object with members: "{\n  ...\n}"
    text += ",\n  \"seats\": {";
    const char* between = "\n    \"";
    for (const auto& [id, seat] : s.seats) {
        text.append(between).append(id).append("\": \"").append(seat).append("\"");
        between = ",\n    \"";
    }
    text += "\n  }\n}";
    return {std::move(text), read_back};
}

}  // namespace

std::string Space::to_text() const { return written_form(*this).first; }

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
    auto [text, read_back] = written_form(*this);
    const WriteOptions options{.mode = 0644, .flush = true, .before_rename = {}, .written = info};
    auto written = write_whole(file, text, options, env);
    // What was written reads back as this record, so the next load of these
    // bytes need not parse them (a record of thousands of seats is saved and
    // read again on every settling of its seats).
    if (written && read_back)
        keep_parsed(file.lexically_normal().string(),
                    std::make_shared<const ParsedRecord>(ParsedRecord{std::move(text), *this}));
    record_saved(folder);
    return written;
}

}  // namespace tarnwick::space
