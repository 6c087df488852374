#include "model/space.hpp"

#include "util/files.hpp"
#include "util/json_fields.hpp"
#include "util/utf8.hpp"

namespace tarnwick::space {
namespace fs = std::filesystem;

namespace {

// The space record's own sentences: "space record: `name` is not text".
const Voice& space_voice() {
    static const Voice voice = [] {
        Voice v = Voice::plain_words(ErrorKind::corrupt, "space record: ", "`", "`");
        v.whole_number = "is not a whole number in range";
        return v;
    }();
    return voice;
}

std::optional<Runtime> runtime_named(std::string_view word) {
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
    TRY(r.read_word("runtime", s.runtime, runtime_named, "a runtime is static or frame"));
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

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

}  // namespace

const char* to_string(Tier tier) {
    switch (tier) {
        case Tier::open: return "open";
        case Tier::members: return "members";
        case Tier::own: return "own";
    }
    return "members";
}

const char* to_string(Runtime runtime) { return runtime == Runtime::frame ? "frame" : "static"; }

std::optional<Tier> tier_named(std::string_view word) {
    if (word == "open") return Tier::open;
    if (word == "members") return Tier::members;
    if (word == "own") return Tier::own;
    return std::nullopt;
}

Result<Space> Space::parse(std::string_view text) {
    auto parsed = parse_json_strict(text);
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

Result<Space> Space::load(const fs::path& folder) {
    return parse(TRY(read_file(record_file(folder))));
}

std::optional<fs::path> library_of(const fs::path& folder) {
    fs::path f = folder.lexically_normal();
    if (!f.has_filename()) f = f.parent_path();  // "a/b/" normalises to "a/b/"
    const fs::path parent = f.parent_path();
    if (parent.empty() || parent == f) return std::nullopt;
    const fs::path grand = parent.parent_path();
    if (grand.empty() || grand == parent) return std::nullopt;
    return grand / "frames";
}

fs::path disk(const fs::path& folder, std::string_view space_path) {
    if (const auto rest = library_rest(space_path)) {
        auto record = Space::load(folder);
        if (record && record->home) {
            if (auto frames = library_of(folder)) {
                if (rest->empty()) return *frames;
                return *frames / fs::path(std::string(*rest));
            }
        }
    }
    return folder / fs::path(std::string(space_path));
}

std::optional<std::pair<std::string, Link>> link_over(const Links& links, std::string_view space_path) {
    while (!space_path.empty() && space_path.front() == '/') space_path.remove_prefix(1);
    while (!space_path.empty() && space_path.back() == '/') space_path.remove_suffix(1);
    if (space_path.empty() || links.empty()) return std::nullopt;
    std::string_view probe = space_path;
    while (true) {
        auto it = links.find(std::string(probe));
        if (it != links.end()) return *it;
        const auto slash = probe.rfind('/');
        if (slash == std::string_view::npos) return std::nullopt;
        probe = probe.substr(0, slash);
    }
}

Result<std::string> check_name(std::string_view name) {
    static const char* k_length = "a name is 1..128 characters";
    static const char* k_plain = "a name is one plain segment: no slashes, and it does not start with a dot";
    if (!utf8_valid(name)) return fail(ErrorKind::invalid, k_plain);
    const std::string trimmed(trim_unicode_space(name));
    if (trimmed.empty() || utf8_count(trimmed) > 128) return fail(ErrorKind::invalid, k_length);
    const std::u32string chars = utf8_decode(trimmed).value_or(U"");
    for (const char32_t c : chars)
        if (c == U'/' || c == U'\\' || is_control(c)) return fail(ErrorKind::invalid, k_plain);
    // A leading dot also covers ".", ".." and names of dots and blanks only.
    if (trimmed.front() == '.' || is_meta_name(trimmed)) return fail(ErrorKind::invalid, k_plain);
    return trimmed;
}

}  // namespace tarnwick::space
