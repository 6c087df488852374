/*
 * Turns a frame folder's `frame.json` into a Manifest, refuses one that breaks a rule, and writes
 * a Manifest back as JSON. `load` reads the bytes and hands them to `parse`, which runs the strict
 * JSON parser, then `read_members` for types and words, then `check` for rules on the values, and
 * sets the hash last. The first failure ends the read, and refusals by the parser or the rules
 * carry the file's name. The functions keep no state between calls. The second namespace answers
 * questions about a frame's folder from the disk, among them a reader of single members that skips
 * the checks.
 */
#include "frames/manifest.hpp"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <memory>
#include <system_error>

#include "frames/consent.hpp"
#include "frames/json_members.hpp"
#include "model/named_keys.hpp"
#include "model/space_paths.hpp"
#include "util/blake3.hpp"
#include "tarnwick/version.hpp"

namespace tarnwick::library {
namespace {

namespace fs = std::filesystem;

// Both the name opened by `load` and the prefix of each refusal. `declared` further down spells
// the name out itself, so a change here has to be made there too.
constexpr std::string_view k_manifest_file = "frame.json";
// Inside the keys object a name given twice keeps its later reason.
constexpr std::array<std::string_view, 1> k_manifest_maps = {"permissions_backend.keys"};

// Returning the bare unexpected value, not a Result, lets callers with different result types
// return the same refusal.
std::unexpected<Error> manifest_refused(std::string_view sentence) {
    return fail(ErrorKind::invalid, std::string(k_manifest_file) + ": " + std::string(sentence));
}

// For example `frame.json: invalid type for `keys`: expected an object`. The key is the member's
// own name, without the object it sits in.
std::unexpected<Error> wrong_type(std::string_view key, std::string_view expected) {
    return manifest_refused("invalid type for `" + std::string(key) + "`: expected " + std::string(expected));
}

// The text in double quotes, with backslash escapes for the quote, the
// backslash and control bytes, so that a refusal shows exactly what was given.
std::string escaped_quote(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        // Where char is signed, the bytes of a UTF-8 character are negative and would pass the
        // test for control bytes below. As unsigned values they are 0x80 or more and are copied
        // unchanged.
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (byte < 0x20 || byte == 0x7f) {
                static constexpr char digits[] = "0123456789abcdef";
                out += "\\u{";
                if (byte >= 0x10) out += digits[byte >> 4];
                out += digits[byte & 0xf];
                out += '}';
            } else {
                out += c;
            }
        }
    }
    out += '"';
    return out;
}

// A manifest's members, their refusals in the manifest's words.
JsonMembers Members(const json& object) {
    return JsonMembers(object, [](std::string message) { return manifest_refused(message); });
}

// Two exact spellings per type, so "WEB" is none. The capitalised one is what `to_string` gives
// and `to_json` writes, and it has to stay accepted for a written manifest to read back.
std::optional<FrameType> frame_type_of(std::string_view text) {
    if (text == "static" || text == "Static") return FrameType::static_page;
    if (text == "web" || text == "Web") return FrameType::web;
    if (text == "tandem" || text == "Tandem") return FrameType::tandem;
    return std::nullopt;
}

std::optional<Presents> presents_of(std::string_view text) {
    // Compares with the words of `to_string`, so each word is spelled in one place. A new kind
    // must also join this list, or its word reads as unknown.
    for (auto kind : {Presents::space, Presents::home, Presents::admin, Presents::conjure, Presents::chat})
        if (to_string(kind) == text) return kind;
    return std::nullopt;
}

std::unexpected<Error> unknown_value(std::string_view key, const std::string& given, std::string_view accepted) {
    return manifest_refused("unknown value " + escaped_quote(given) + " for `" + std::string(key) + "`, expected one of " +
                   std::string(accepted));
}

Result<BackendPermissions> backend_of(const json& value) {
    // A null `permissions_backend` is refused here, while a null `net` or `keys` inside it counts
    // as absent and leaves the list or map empty.
    if (!value.is_object()) return wrong_type("permissions_backend", "an object");
    BackendPermissions out;
    const JsonMembers m = Members(value);
    if (const json* net = m.find("net"); net && !net->is_null()) TRY(m.texts("net", out.net));
    if (const json* keys = m.find("keys"); keys && !keys->is_null()) {
        if (!keys->is_object()) return wrong_type("keys", "an object");
        for (const auto& [name, reason] : keys->items()) {
            if (!reason.is_string()) return wrong_type("keys", "an object of strings");
            out.keys.insert_or_assign(name, reason.get<std::string>());
        }
    }
    return out;
}

Result<V0Permissions> older_of(const json& value) {
    // Reads the older `permissions` object. Its values do not reach the manifest until `check`
    // merges them in.
    if (!value.is_object()) return wrong_type("permissions", "an object");
    V0Permissions out;
    const JsonMembers m = Members(value);
    TRY(m.texts("net", out.net));
    TRY(m.flag("camera", out.camera));
    TRY(m.flag("microphone", out.microphone));
    return out;
}

// Step 1: the keys of the table, each in the type it takes.
Result<Manifest> read_members(const json& top, V0Permissions& older) {
    // Members are read in a fixed order and the first bad one ends the read, so with several
    // mistakes the order below decides which refusal is shown.
    if (!top.is_object()) return manifest_refused("invalid type: expected an object");
    const JsonMembers m = Members(top);
    Manifest out;
    if (const json* kind = m.find("kind"); kind && !kind->is_null()) {
        if (!kind->is_string()) return wrong_type("kind", "a string or null");
        // An unknown word is not refused: it leaves the kind unset, just as null or a missing
        // member does. An unknown `frame_type`, `data` or frontend permission does fail the
        // manifest.
        out.kind = presents_of(kind->get<std::string>());
    }
    TRY(m.text("name", out.name));
    TRY(m.text("description", out.description));
    if (const json* type = m.find("frame_type")) {
        // Unlike `kind`, a null here is no string and is refused. Leaving the member out keeps the
        // default type.
        if (!type->is_string()) return wrong_type("frame_type", "a string");
        const auto named = frame_type_of(type->get<std::string>());
        if (!named) return unknown_value("frame_type", type->get<std::string>(), "static, Static, web, Web, tandem, Tandem");
        out.frame_type = *named;
    }
    TRY(m.texts("opens", out.opens));
    TRY(m.texts("opens_folders", out.opens_folders));
    if (const json* data = m.find("data")) {
        if (!data->is_string()) return wrong_type("data", "a string");
        const auto named = data_grant_named(data->get<std::string>());
        if (!named) return unknown_value("data", data->get<std::string>(), "none, read, write");
        out.data = *named;
    }
    TRY(m.texts("writes", out.writes));
    TRY(m.texts("tags", out.tags));
    TRY(m.text("app_version_min", out.app_version_min));
    TRY(m.text("created_at", out.created_at));
    TRY(m.text("modified_at", out.modified_at));
    TRY(m.flag("multihost", out.multihost));
    TRY(m.flag("licensed_under_cc0", out.licensed_under_cc0));
    if (const json* log = m.find("attribution_log")) {
        if (!log->is_array()) return wrong_type("attribution_log", "a list");
        // Kept as raw JSON. The list's items are not looked at, and `to_json` writes them back as
        // they are.
        out.attribution_log = *log;
    }
    TRY(m.size("default_width_px", out.default_width_px));
    TRY(m.size("default_height_px", out.default_height_px));
    TRY(m.size("min_width_px", out.min_width_px));
    TRY(m.size("min_height_px", out.min_height_px));
    TRY(m.text("icon", out.icon));
    TRY(m.text("color", out.color));
    TRY(m.text("entry", out.entry));
    if (const json* front = m.find("permissions_frontend")) {
        if (!front->is_array()) return wrong_type("permissions_frontend", "a list of strings");
        for (const auto& item : *front) {
            if (!item.is_string()) return wrong_type("permissions_frontend", "a list of strings");
            const auto named = frontend_permission_named(item.get<std::string>());
            if (!named)
                return unknown_value("permissions_frontend", item.get<std::string>(),
                                     "camera, microphone, display-capture, fullscreen");
            // Order and repeats are kept as given. `add_once` guards just the permissions that
            // `check` adds from the older object.
            out.permissions_frontend.push_back(*named);
        }
    }
    if (const json* backend = m.find("permissions_backend")) out.permissions_backend = TRY(backend_of(*backend));
    TRY(m.texts("permissions_media", out.permissions_media));
    // Handed out through the parameter instead of the manifest, because `check` needs to know what
    // the newer members said before it decides what the older ones add.
    if (const json* v0 = m.find("permissions")) older = TRY(older_of(*v0));
    TRY(m.text_or_null("forked_from", out.forked_from));
    TRY(m.text_or_null("catalog_source", out.catalog_source));
    TRY(m.text_or_null("catalog_item_id", out.catalog_item_id));
    TRY(m.text_or_null("catalog_version", out.catalog_version));
    // This is the hash recorded in the file. The manifest's own `hash` is not read here, though
    // `to_json` writes one: `parse` computes it from the bytes.
    TRY(m.text_or_null("installed_hash", out.installed_hash));
    TRY(m.flag("modified_by_user", out.modified_by_user));
    return out;
}

void add_once(std::vector<FrontendPermission>& list, FrontendPermission permission) {
    for (auto p : list)
        if (p == permission) return;
    list.push_back(permission);
}

bool entry_inside(std::string_view entry) {
    // A NUL is refused because it would cut the path short wherever it is passed on as a C string.
    if (entry.empty() || entry.front() == '/' || entry.find('\0') != std::string_view::npos) return false;
    if (!door::safe_relative(entry)) return false;
    std::size_t from = 0;
    while (true) {
        const auto slash = entry.find('/', from);
        const auto segment = entry.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from);
        // Goes through the path piece by piece: "js/app.html" gives "js", then "app.html", and
        // passes. "js/" leaves an empty last piece, "a//b" an empty middle one, and both are
        // refused, as are "./a" and "a/../b".
        if (segment.empty() || segment == "." || segment == "..") return false;
        if (slash == std::string_view::npos) return true;
        from = slash + 1;
    }
}

bool host_char(char c) {
    // Plain ASCII ranges, so the answer does not depend on the locale. The colon serves ports, and
    // with the brackets also IPv6 addresses. This looks at single characters and not at how they
    // are arranged.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == ':' || c == '[' || c == ']';
}

bool bare_host(std::string_view entry) {
    if (entry.empty() || entry.find("://") != std::string_view::npos || entry.find('/') != std::string_view::npos)
        return false;
    for (const char c : entry)
        if (!host_char(c)) return false;
    return true;
}

bool media_origin(std::string_view entry) {
    constexpr std::string_view prefix = "https://";
    if (entry.size() <= 8 || !entry.starts_with(prefix)) return false;
    for (const char c : entry.substr(prefix.size()))
        if (!host_char(c)) return false;
    return true;
}

// Steps 2 to 8, on the members read.
Result<void> check(Manifest& m, const V0Permissions& older) {
    // The older hosts replace an empty list and are not joined to a filled one: with "a.org" in
    // the newer member and "b.org" in the older, "a.org" alone remains. This must come before the
    // tests below so that inherited hosts are tested too.
    if (m.permissions_backend.net.empty()) m.permissions_backend.net = older.net;
    // Camera and microphone are added to what the newer list holds, without a second copy if they
    // are already there.
    if (older.camera) add_once(m.permissions_frontend, FrontendPermission::camera);
    if (older.microphone) add_once(m.permissions_frontend, FrontendPermission::microphone);

    if (!entry_inside(m.entry)) return manifest_refused("entry must be a relative path inside the folder");
    if (!manifest::app_supports(m.app_version_min))
        return manifest_refused("this frame needs Tarnwick " + m.app_version_min + " and this is " + std::string(k_version));

    const auto& net = m.permissions_backend.net;
    bool whole = false;
    for (const auto& host : net) whole = whole || host == "*";
    // The list's size is what counts, so "*" given twice is refused as well.
    if (whole && net.size() > 1)
        return manifest_refused("net: [\"*\"] is the whole network and stands alone — name hosts, or only \"*\"");
    // A "*" that gets this far stands alone, so it can be skipped here.
    for (const auto& host : net)
        if (host != "*" && !bare_host(host)) return manifest_refused("net entry " + escaped_quote(host) + " is not a bare host[:port]");
    for (const auto& origin : m.permissions_media)
        if (!media_origin(origin))
            return manifest_refused("permissions_media entry " + escaped_quote(origin) + " is not an https://host[:port] origin");
    for (const auto& [name, reason] : m.permissions_backend.keys) {
        if (!keys::check_name(name)) return manifest_refused("keys: a key name is 1–32 of a-z, 0-9 and _");
        // Tested per key, so an empty `keys` object is accepted for any frame type. A bad name is
        // reported before a wrong type.
        if (m.frame_type != FrameType::tandem)
            return manifest_refused("keys: only a tandem frame's server half may hold a key — a page would show it to every visitor");
    }
    return {};
}

}  // namespace

// The switches here have no default branch, so that a compiler can warn when a new value lacks its
// word. The return after each is reached just for a value outside the enum.
std::string_view to_string(FrameType type) {
    switch (type) {
    case FrameType::static_page: return "Static";
    case FrameType::web: return "Web";
    case FrameType::tandem: return "Tandem";
    }
    return "Static";
}

// These words are also what `presents_of` matches, so changing one changes which files are
// understood, not just what is written.
std::string_view to_string(Presents kind) {
    switch (kind) {
    case Presents::space: return "space";
    case Presents::home: return "home";
    case Presents::admin: return "admin";
    case Presents::conjure: return "conjure";
    case Presents::chat: return "chat";
    }
    return "space";
}

std::string_view to_string(DataGrant grant) {
    switch (grant) {
    case DataGrant::none: return "none";
    case DataGrant::read: return "read";
    case DataGrant::write: return "write";
    }
    return "none";
}

std::string_view to_string(FrontendPermission permission) {
    switch (permission) {
    case FrontendPermission::camera: return "camera";
    case FrontendPermission::microphone: return "microphone";
    case FrontendPermission::display_capture: return "display-capture";
    case FrontendPermission::fullscreen: return "fullscreen";
    }
    return "camera";
}

std::optional<DataGrant> data_grant_named(std::string_view text) {
    // The match is exact, including case: "read" is found, "Read" is not.
    for (auto grant : {DataGrant::none, DataGrant::read, DataGrant::write})
        if (to_string(grant) == text) return grant;
    return std::nullopt;
}

std::optional<FrontendPermission> frontend_permission_named(std::string_view text) {
    // A permission missing from this list cannot be named in a manifest, even if `to_string` has a
    // word for it.
    for (auto p : {FrontendPermission::camera, FrontendPermission::microphone, FrontendPermission::display_capture,
                   FrontendPermission::fullscreen})
        if (to_string(p) == text) return p;
    return std::nullopt;
}

Result<Manifest> Manifest::parse(std::string_view bytes) {
    // The strict parser is told which object may repeat a name, and its message is passed on with
    // the file's name in front.
    auto parsed = parse_json_strict(bytes, k_manifest_maps);
    if (!parsed) return manifest_refused(parsed.error().message);
    V0Permissions older;
    auto out = TRY(read_members(*parsed, older));
    TRY(check(out, older));
    const ByteView raw(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    // Taken over the bytes as given, not over the parsed values, so a change of spacing alone
    // gives another hash.
    out.hash = "b3:" + blake3_hex(raw);
    return out;
}

Result<Manifest> Manifest::load(const std::filesystem::path& folder) {
    const fs::path file = folder / k_manifest_file;
    std::error_code ec;
    const auto status = fs::status(file, ec);
    // Links are followed, so a link to nothing also counts as missing and gives the defaults,
    // which carry no hash since nothing was parsed. Other trouble, such as a folder without
    // access, goes on to the open below, which reports it. An existing but empty file goes to the
    // parser.
    if (status.type() == fs::file_type::not_found) return defaults();
    const auto read_failed = [](int code) {
        return fail(ErrorKind::io, std::string(k_manifest_file) + ": " + std::generic_category().message(code));
    };
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(file.c_str(), "rb"), &std::fclose);
    // errno must be read before any other call can change it.
    if (!f) return read_failed(errno);
    std::string bytes;
    char chunk[16384];
    while (true) {
        const std::size_t got = std::fread(chunk, 1, sizeof chunk, f.get());
        bytes.append(chunk, got);
        // A short read means the end or an error, and the test after the loop tells them apart. A
        // file of exactly 16384 bytes takes a second round that reads 0.
        if (got < sizeof chunk) break;
    }
    // errno may still be 0 after a failed read, which would give a message that reports no
    // failure, so a general I/O error stands in.
    if (std::ferror(f.get())) return read_failed(errno ? errno : EIO);
    return parse(bytes);
}

Manifest Manifest::defaults() { return Manifest{}; }

Result<void> Manifest::check_held(bool home) const {
    // Rules on where a frame may be kept, apart from those of `parse`, which does not call this.
    // The control room and web frames are refused whatever `home` says; home, conjure and chat
    // frames need `home` to be true. An unset kind equals none of these, so it passes the kind
    // tests, and the dereference below is reached with a kind that is set.
    if (kind == Presents::admin) return fail(ErrorKind::invalid, "the control room is Tarnwick's own and is kept in no space");
    if (!home && (kind == Presents::home || kind == Presents::conjure || kind == Presents::chat))
        return fail(ErrorKind::invalid, "a " + std::string(to_string(*kind)) +
                                            " frame is kept in your own frames or in your home, not in a space");
    if (frame_type == FrameType::web)
        return fail(ErrorKind::invalid, "a web frame runs in the browser tab that hosts it, not on a daemon");
    return {};
}

json Manifest::to_json() const {
    json out = json::object();
    // The helpers leave out empty texts, empty lists, unset values and false flags, which keeps
    // the output short. `frame_type` and `entry` are written in all cases.
    const auto text = [&](const char* key, const std::string& value) {
        if (!value.empty()) out[key] = value;
    };
    const auto texts = [&](const char* key, const std::vector<std::string>& value) {
        if (!value.empty()) out[key] = value;
    };
    const auto maybe = [&](const char* key, const auto& value) {
        // Goes by whether the value is set: a set but empty text is still written, unlike with
        // `text` above.
        if (value) out[key] = *value;
    };
    const auto flag = [&](const char* key, bool value) {
        if (value) out[key] = true;
    };
    if (kind) out["kind"] = to_string(*kind);
    text("name", name);
    text("description", description);
    out["frame_type"] = to_string(frame_type);
    texts("opens", opens);
    texts("opens_folders", opens_folders);
    if (data != DataGrant::none) out["data"] = to_string(data);
    texts("writes", writes);
    texts("tags", tags);
    text("app_version_min", app_version_min);
    text("created_at", created_at);
    text("modified_at", modified_at);
    flag("multihost", multihost);
    flag("licensed_under_cc0", licensed_under_cc0);
    if (!attribution_log.empty()) out["attribution_log"] = attribution_log;
    maybe("default_width_px", default_width_px);
    maybe("default_height_px", default_height_px);
    maybe("min_width_px", min_width_px);
    maybe("min_height_px", min_height_px);
    text("icon", icon);
    text("color", color);
    out["entry"] = entry;
    if (!permissions_frontend.empty()) {
        json list = json::array();
        for (auto p : permissions_frontend) list.push_back(to_string(p));
        out["permissions_frontend"] = std::move(list);
    }
    // There is no older `permissions` member in the output. What it granted was merged by `check`,
    // so a file with `camera` true there comes out with "camera" in `permissions_frontend`.
    if (!permissions_backend.net.empty() || !permissions_backend.keys.empty()) {
        json backend = json::object();
        if (!permissions_backend.net.empty()) backend["net"] = permissions_backend.net;
        if (!permissions_backend.keys.empty()) backend["keys"] = permissions_backend.keys;
        out["permissions_backend"] = std::move(backend);
    }
    texts("permissions_media", permissions_media);
    maybe("forked_from", forked_from);
    maybe("catalog_source", catalog_source);
    maybe("catalog_item_id", catalog_item_id);
    maybe("catalog_version", catalog_version);
    maybe("installed_hash", installed_hash);
    flag("modified_by_user", modified_by_user);
    maybe("hash", hash);
    return out;
}

}  // namespace tarnwick::library

namespace tarnwick::manifest {
namespace {

namespace fs = std::filesystem;

// The numbers of a version text split at ".", "-" and "+"; a piece that is
// no unsigned 32-bit decimal counts as 0.
std::vector<std::uint32_t> version_numbers(std::string_view text) {
    // "1.4.0-rc2" gives 1, 4, 0, 0, because "rc2" is no number. An empty piece, as in "1..2", also
    // gives 0, so later pieces keep their positions.
    std::vector<std::uint32_t> out;
    std::size_t from = 0;
    while (true) {
        const auto cut = text.find_first_of(".-+", from);
        const auto piece = text.substr(from, cut == std::string_view::npos ? std::string_view::npos : cut - from);
        std::uint64_t value = 0;
        bool ok = !piece.empty();
        for (const char c : piece) {
            if (c < '0' || c > '9') {
                ok = false;
                break;
            }
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
            // Tested after each digit, so the value is at most 4294967295 before the next
            // multiplication and the 64-bit sum cannot wrap, however long the piece is.
            if (value > 0xffffffffull) {
                ok = false;
                break;
            }
        }
        out.push_back(ok ? static_cast<std::uint32_t>(value) : 0);
        if (cut == std::string_view::npos) return out;
        from = cut + 1;
    }
}

bool blank_text(std::string_view text) {
    for (const char c : text)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
    return true;
}

bool any_entry_at(const fs::path& path) {
    std::error_code ec;
    // Looks at the entry itself without following links, so a link to nothing counts as present.
    // An error other than a missing entry counts as absent.
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

}  // namespace

fs::path served_root(const fs::path& folder) {
    std::error_code ec;
    const fs::path pub = folder / "public";
    // A `public` that is a plain file, or that cannot be examined, leaves the frame folder itself
    // as the root. A link to a folder counts as a folder.
    return fs::is_directory(pub, ec) ? pub : folder;
}

std::string_view default_entry() { return "index.html"; }

bool app_supports(std::string_view minimum) {
    // An empty or blank minimum asks for nothing. Without this test it would be read as the number
    // 0.
    if (blank_text(minimum)) return true;
    // Compares number by number from the left, so 1.10 is newer than 1.9, which a comparison of
    // the texts would get wrong.
    return !(version_numbers(k_version) < version_numbers(minimum));
}

// Presence of the name is enough; what kind of entry it is, and what it contains, is not examined.
bool has_code(const fs::path& folder) { return any_entry_at(folder / "frame.ts"); }

std::optional<std::string> icon_file(const fs::path& folder) {
    // The order is the preference: with both an SVG and a PNG present, the SVG is taken. The
    // result is the bare file name, not a path.
    for (const char* name : {"frameicon.svg", "frameicon.png", "frameicon.jpg", "frameicon.webp"}) {
        std::error_code ec;
        if (fs::is_regular_file(folder / name, ec)) return std::string(name);
    }
    return std::nullopt;
}

bool license_missing(const fs::path& folder, const library::Manifest& manifest) {
    // The licence file matters just for a frame that declares CC0; for others the answer is false
    // without a look at the disk.
    return manifest.licensed_under_cc0 && !any_entry_at(folder / "LICENSE.txt");
}

std::string declared(const fs::path& folder, std::string_view key) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen((folder / "frame.json").c_str(), "rb"), &std::fclose);
    // Each failure gives an empty text, so the caller cannot tell a missing file, broken JSON or a
    // value of another type from a member that is really empty.
    if (!f) return "";
    std::string bytes;
    char chunk[16384];
    while (true) {
        const std::size_t got = std::fread(chunk, 1, sizeof chunk, f.get());
        bytes.append(chunk, got);
        if (got < sizeof chunk) break;
    }
    if (std::ferror(f.get())) return "";
    // Uses the plain parser and skips `read_members` and `check`, so a member can still be read
    // from a manifest that `Manifest::parse` refuses, for instance one that asks for a newer
    // program.
    auto value = parse_json(bytes);
    if (!value || !value->is_object()) return "";
    auto found = value->find(std::string(key));
    if (found == value->end() || !found->is_string()) return "";
    return found->get<std::string>();
}

}  // namespace tarnwick::manifest
