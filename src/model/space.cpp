/*
 * Answers questions about a space record held in memory, and checks or maps the names and paths
 * around it. Lookups over sessions and seats leave the record as it is; dropping a session is the
 * one edit made to an existing record. Mapping a space path to disk is the only step that reads a
 * file, and it does so just for library paths.
 */
#include "model/space.hpp"

#include <algorithm>

#include "substrate/capability.hpp"
#include "substrate/text.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace tarnwick::space {
namespace fs = std::filesystem;

namespace {

// Six z-base-32 characters of four fresh random bytes; the key they come
// from is wiped when it goes.
std::string random_suffix() {
    const hail::CapabilityKey key = hail::CapabilityKey::generate();
    const auto bytes = key.bytes().view();
    // Four bytes are 32 bits, which encode to seven characters of five bits each; keeping the
    // first six leaves 30 random bits.
    return hail::z32::encode(ByteView(bytes.data(), 4)).substr(0, k_session_suffix_chars);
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

Result<Tier> tier_from_json(const json& value) {
    // The type test comes first because get_ref throws on a value that is not a string.
    const auto tier = value.is_string() ? tier_named(value.get_ref<const std::string&>()) : std::nullopt;
    if (!tier) return fail(ErrorKind::invalid, "a tier is open, members or own");
    return *tier;
}

std::optional<Runtime> runtime_named(std::string_view text) {
    const std::string_view word = trim_unicode_space(text);
    if (word.empty() || word == "static") return Runtime::static_;
    if (word == "frame") return Runtime::frame;
    return std::nullopt;
}

std::optional<std::string> Session::site() const {
    if (runtime != Runtime::static_) return std::nullopt;
    return path;
}

Space Space::make(std::uint64_t index, std::string name, Env& env) {
    Space s;
    s.index = index;
    s.name = std::move(name);
    // Whole seconds, rounded down: 1999 ms is stored as 1.
    s.created = env.now_ms() / 1000;
    return s;
}

// The pointer leads into `sessions`, so adding or dropping a session can leave it dangling; copy
// what is needed before editing the list.
const Session* Space::session(std::string_view id) const {
    for (const auto& s : sessions)
        if (s.id == id) return &s;
    return nullptr;
}

std::optional<std::string> Space::seat(std::string_view session_id) const {
    const auto it = seats.find(std::string(session_id));
    if (it == seats.end() || it->second.empty()) return std::nullopt;
    return it->second;
}

std::optional<std::string> Space::seated_at(std::string_view address) const {
    for (const auto& [id, seat] : seats)
        if (seat == address) return id;
    return std::nullopt;
}

Session Space::drawer(std::string_view frame_id) const {
    Session out;
    out.id = std::string(frame_id);
    // Without the empty test, an empty frame id would match a record that has no kept layout.
    if (!layout_id.empty() && layout_id == frame_id) {
        out.path = layout;
        out.runtime = Runtime::frame;
        out.approved = layout_approved;
    } else {
        out.frame = std::string(frame_id);
    }
    return out;
}

std::string Space::fresh_session_id(std::string_view frame) const { return fresh_session_id(frame, random_suffix); }

std::string Space::fresh_session_id(std::string_view frame, const std::function<std::string()>& suffix) const {
    // Frame ids are plain already; a name that is not keeps only what a
    // session id may hold, so that the id can name a folder and a row key.
    std::string stem;
    for (const char c : frame)
        if (stem.size() < k_session_stem_chars && session_id_ok(std::string_view(&c, 1))) stem.push_back(c);
    // Drawing repeats until the id is free, so `suffix` must not keep returning a taken value.
    // `seats` is asked too because drop_session leaves the seat behind, and a new session must not
    // inherit it.
    while (true) {
        const std::string candidate = stem + "_" + suffix();
        if (!session(candidate) && !seats.contains(candidate)) return candidate;
    }
}

std::uint64_t Space::here_since() const {
    const std::uint64_t since = replica ? replica->joined : created;
    return std::max(since, back);
}

bool Space::holds_large(std::string_view table) const {
    constexpr std::string_view suffix = ".large";
    if (chat || home) return false;
    // The size test keeps the index from wrapping below zero. "notes.large" passes, ".large" has
    // no stem, and in "a/.large" the character at 8 - 6 - 1 = 1 is the slash that refuses it.
    return table.size() > suffix.size() && table.ends_with(suffix) && table[table.size() - suffix.size() - 1] != '/';
}

void Space::drop_session(std::string_view id) {
    std::erase_if(sessions, [&](const Session& s) { return s.id == id; });
}

std::optional<fs::path> library_of(const fs::path& folder) {
    // Works on the text of the path alone. "/p/spaces/x" gives "/p/frames"; "/x" and "a/b" give
    // none, as the root is its own parent and a relative path runs out.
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
        // When the record cannot be read or is not the home's, the path falls through to the plain
        // join below.
        auto record = Space::load(folder);
        if (record && record->home) {
            if (auto frames = library_of(folder)) {
                // Joining an empty rest would add a trailing slash to the path.
                if (rest->empty()) return *frames;
                return *frames / fs::path(std::string(*rest));
            }
        }
    }
    return folder / fs::path(std::string(space_path));
}

std::optional<std::pair<std::string, Link>> link_over(const Links& links, std::string_view space_path) {
    space_path = trim_slashes(space_path);
    if (space_path.empty() || links.empty()) return std::nullopt;
    std::string_view probe = space_path;
    // Cuts one whole segment per round: "a/b/c" tries itself, then "a/b", then "a", so the nearest
    // link wins and "ab" is never matched by "a".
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
    // Blanks around the name do not count towards its length. The empty test must also stay ahead
    // of front() below.
    if (trimmed.empty() || utf8_count(trimmed) > 128) return fail(ErrorKind::invalid, k_length);
    const std::u32string chars = utf8_decode(trimmed).value_or(U"");
    for (const char32_t c : chars)
        if (c == U'/' || c == U'\\' || is_control(c)) return fail(ErrorKind::invalid, k_plain);
    // A leading dot also covers ".", ".." and names of dots and blanks only.
    if (trimmed.front() == '.' || is_meta_name(trimmed)) return fail(ErrorKind::invalid, k_plain);
    return trimmed;
}

}  // namespace tarnwick::space
