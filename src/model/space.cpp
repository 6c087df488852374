#include "model/space.hpp"

#include <limits>

#include "util/files.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace tarnwick::space {
namespace fs = std::filesystem;

namespace {

Error bad(std::string what) { return Error{ErrorKind::corrupt, "space record: " + std::move(what)}; }

// Field readers: each leaves the target alone when the key is absent and
// refuses a value of the wrong JSON type.
struct Reader {
    const json& object;

    const json* find(const char* key) const {
        auto it = object.find(key);
        return it == object.end() ? nullptr : &*it;
    }

    Result<void> text(const char* key, std::string& out) const {
        const json* v = find(key);
        if (!v) return {};
        if (!v->is_string()) return std::unexpected(bad(std::string("`") + key + "` is not text"));
        out = v->get<std::string>();
        return {};
    }
    Result<void> optional_text(const char* key, std::optional<std::string>& out) const {
        const json* v = find(key);
        if (!v || v->is_null()) return {};
        if (!v->is_string()) return std::unexpected(bad(std::string("`") + key + "` is not text"));
        out = v->get<std::string>();
        return {};
    }
    Result<void> flag(const char* key, bool& out) const {
        const json* v = find(key);
        if (!v) return {};
        if (!v->is_boolean()) return std::unexpected(bad(std::string("`") + key + "` is not true or false"));
        out = v->get<bool>();
        return {};
    }
    template <class U>
    Result<void> number(const char* key, U& out) const {
        const json* v = find(key);
        if (!v) return {};
        if (!v->is_number_unsigned() || v->get<std::uint64_t>() > std::numeric_limits<U>::max())
            return std::unexpected(bad(std::string("`") + key + "` is not a whole number in range"));
        out = static_cast<U>(v->get<std::uint64_t>());
        return {};
    }
    Result<void> texts(const char* key, std::vector<std::string>& out) const {
        const json* v = find(key);
        if (!v) return {};
        if (!v->is_array()) return std::unexpected(bad(std::string("`") + key + "` is not a list"));
        for (const auto& item : *v) {
            if (!item.is_string()) return std::unexpected(bad(std::string("`") + key + "` holds a non-text item"));
            out.push_back(item.get<std::string>());
        }
        return {};
    }
    Result<void> tier(const char* key, Tier& out) const {
        const json* v = find(key);
        if (!v) return {};
        if (!v->is_string()) return std::unexpected(bad(std::string("`") + key + "` is not text"));
        auto t = tier_named(v->get<std::string>());
        if (!t) return std::unexpected(bad("a tier is open, members or own"));
        out = *t;
        return {};
    }
    Result<bool> required(const char* key) const {
        const json* v = find(key);
        return v && !v->is_null();
    }
};

Result<Session> read_session(const json& value) {
    if (!value.is_object()) return std::unexpected(bad("a session is not an object"));
    Reader r{value};
    if (!TRY(r.required("id"))) return std::unexpected(bad("a session has no `id`"));
    Session s;
    TRY(r.text("id", s.id));
    TRY(r.text("frame", s.frame));
    TRY(r.text("title", s.title));
    TRY(r.optional_text("path", s.path));
    if (const json* v = r.find("runtime")) {
        if (!v->is_string()) return std::unexpected(bad("`runtime` is not text"));
        const auto word = v->get<std::string>();
        if (word == "static") s.runtime = Runtime::static_;
        else if (word == "frame") s.runtime = Runtime::frame;
        else return std::unexpected(bad("a runtime is static or frame"));
    }
    TRY(r.optional_text("approved", s.approved));
    TRY(r.optional_text("for", s.for_));
    TRY(r.optional_text("open", s.open));
    TRY(r.number("since", s.since));
    return s;
}

Result<Replica> read_replica(const json& value) {
    if (!value.is_object()) return std::unexpected(bad("`replica` is not an object"));
    Reader r{value};
    if (!TRY(r.required("address")) || !TRY(r.required("joined")))
        return std::unexpected(bad("a replica needs `address` and `joined`"));
    Replica out;
    TRY(r.text("address", out.address));
    TRY(r.number("joined", out.joined));
    TRY(r.optional_text("door", out.door));
    TRY(r.tier("tier", out.tier));
    TRY(r.text("role", out.role));
    if (out.role != "viewer" && out.role != "collaborator" && out.role != "admin" && out.role != "owner")
        return std::unexpected(bad("a role is viewer, collaborator, admin or owner"));
    TRY(r.flag("paused", out.paused));
    TRY(r.flag("on_demand", out.on_demand));
    return out;
}

bool is_white(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// The scalar values of a text with the byte offset where each begins, or
// nullopt when the text is not valid UTF-8.
struct Scalar {
    char32_t value;
    std::size_t at;
    std::size_t len;
};

std::optional<std::vector<Scalar>> scalars(std::string_view text) {
    std::vector<Scalar> out;
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = 0;
        const auto n = utf8_sequence(text, i, c);
        if (n == 0) return std::nullopt;
        out.push_back(Scalar{c, i, n});
        i += n;
    }
    return out;
}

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
    if (!parsed) return std::unexpected(bad(parsed.error().message));
    const json& value = *parsed;
    if (!value.is_object()) return std::unexpected(bad("not an object"));
    Reader r{value};
    if (!TRY(r.required("name"))) return std::unexpected(bad("no `name`"));
    Space s;
    TRY(r.number("v", s.v));
    TRY(r.number("index", s.index));
    if (const json* v = r.find("replica"); v && !v->is_null()) s.replica = TRY(read_replica(*v));
    TRY(r.optional_text("chat", s.chat));
    TRY(r.texts("with", s.with));
    TRY(r.number("created", s.created));
    TRY(r.number("back", s.back));
    TRY(r.text("name", s.name));
    TRY(r.text("description", s.description));
    TRY(r.text("hours", s.hours));
    TRY(r.tier("tier", s.tier));
    TRY(r.text("color", s.color));
    TRY(r.text("image", s.image));
    TRY(r.texts("media", s.media));
    TRY(r.flag("online", s.online));
    TRY(r.flag("home", s.home));
    TRY(r.flag("trial", s.trial));
    TRY(r.text("renderer", s.renderer));
    TRY(r.text("layout", s.layout));
    TRY(r.text("layout_id", s.layout_id));
    TRY(r.optional_text("layout_approved", s.layout_approved));
    if (const json* v = r.find("sessions")) {
        if (!v->is_array()) return std::unexpected(bad("`sessions` is not a list"));
        for (const auto& item : *v) s.sessions.push_back(TRY(read_session(item)));
    }
    if (const json* v = r.find("seats")) {
        if (!v->is_object()) return std::unexpected(bad("`seats` is not an object"));
        for (const auto& [key, seat] : v->items()) {
            if (!seat.is_string()) return std::unexpected(bad("a seat is not text"));
            s.seats[key] = seat.get<std::string>();
        }
    }
    return s;
}

Result<Space> Space::load(const fs::path& folder) {
    return parse(TRY(read_file(folder / "_meta" / "space.json")));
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
    const bool library = space_path == "_library" || space_path.starts_with("_library/");
    if (library) {
        auto record = Space::load(folder);
        if (record && record->home) {
            if (auto frames = library_of(folder)) {
                if (space_path == "_library") return *frames;
                return *frames / fs::path(std::string(space_path.substr(9)));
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

bool is_meta_name(std::string_view name) {
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
    if (name.size() != 5) return false;
    static constexpr std::string_view meta = "_meta";
    for (std::size_t i = 0; i < 5; ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != meta[i]) return false;
    }
    return true;
}

Result<std::string> check_name(std::string_view name) {
    static const char* k_length = "a name is 1..128 characters";
    static const char* k_plain = "a name is one plain segment: no slashes, and it does not start with a dot";
    auto decoded = scalars(name);
    if (!decoded) return fail(ErrorKind::invalid, k_plain);
    const std::vector<Scalar>& chars = *decoded;
    std::size_t begin = 0;
    std::size_t end = chars.size();
    while (begin < end && is_white(chars[begin].value)) ++begin;
    while (end > begin && is_white(chars[end - 1].value)) --end;
    if (end == begin || end - begin > 128) return fail(ErrorKind::invalid, k_length);
    for (std::size_t i = begin; i < end; ++i) {
        const char32_t c = chars[i].value;
        if (c == U'/' || c == U'\\' || is_control(c)) return fail(ErrorKind::invalid, k_plain);
    }
    const std::string trimmed(name.substr(chars[begin].at, chars[end - 1].at + chars[end - 1].len - chars[begin].at));
    // A leading dot also covers ".", ".." and names of dots and blanks only.
    if (trimmed.front() == '.' || is_meta_name(trimmed)) return fail(ErrorKind::invalid, k_plain);
    return trimmed;
}

}  // namespace tarnwick::space
