/*
 * Builds the paths of a space folder, judges path texts and session ids, and creates missing
 * folders below a root. The place functions only join names; `make_within` is the one that goes to
 * the disk, through the env. `safe_path` and `session_dir` refuse bad text before any of it
 * becomes part of a path.
 */
#include "model/space_paths.hpp"

#include <vector>

#include "util/files.hpp"
#include "util/utf8.hpp"

namespace tarnwick::space {
namespace {

// The names of a path, without root, empty and "." names.
std::vector<std::string> names_of(const std::filesystem::path& p) {
    std::vector<std::string> out;
    for (const auto& part : p) {
        const std::string name = part.string();
        // A path ending in "/" yields an empty last part, so "a/b/" and "a/b" give the same names.
        if (name.empty() || name == "." || name == "/") continue;
        out.push_back(name);
    }
    return out;
}

}  // namespace

bool is_meta_name(std::string_view name) {
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
    // Comparing lengths first means only five-byte names are lowered: "_META. " is trimmed to
    // "_META" and matches.
    return name.size() == k_meta.size() && ascii_lower(name) == k_meta;
}

std::optional<std::string_view> library_rest(std::string_view space_path) {
    if (space_path == k_library) return std::string_view{};
    // The byte after the prefix must be "/": "_library/a" gives "a", while "_libraryx" gives none.
    if (space_path.size() > k_library.size() && space_path.starts_with(k_library) &&
        space_path[k_library.size()] == '/')
        return space_path.substr(k_library.size() + 1);
    return std::nullopt;
}

std::filesystem::path meta_dir(const std::filesystem::path& space_folder) { return space_folder / k_meta; }

std::filesystem::path record_file(const std::filesystem::path& space_folder) {
    return meta_dir(space_folder) / "space.json";
}

std::filesystem::path tables_dir(const std::filesystem::path& space_folder) { return meta_dir(space_folder) / "tables"; }

std::filesystem::path sync_dir(const std::filesystem::path& space_folder) { return meta_dir(space_folder) / "sync"; }

std::optional<std::filesystem::path> safe_path(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    std::filesystem::path out;
    bool first = true;
    std::size_t start = 0;
    // `<=` lets empty text, or text ending in "/", yield one last empty name, which is dropped;
    // empty text therefore gives an empty path, not none.
    while (start <= text.size()) {
        std::size_t end = text.find('/', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view name = text.substr(start, end - start);
        start = end + 1;
        if (name.empty() || name == ".") continue;
        if (name == "..") return std::nullopt;
        // Dropped names leave `first` set, so "./_Meta/x" is refused, while "a/_meta" passes.
        if (first && is_meta_name(name)) return std::nullopt;
        first = false;
        out /= std::string(name);
    }
    return out;
}

std::string wire_path(const std::filesystem::path& relative) {
    std::string out;
    for (const auto& name : names_of(relative)) {
        if (!out.empty()) out.push_back('/');
        out += utf8_replace_bad_bytes(name);
    }
    return out;
}

bool session_id_ok(std::string_view id) {
    if (id.empty() || id.size() > k_session_id_max) return false;
    for (const char c : id)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

Result<std::filesystem::path> session_dir(const std::filesystem::path& space_folder, std::string_view session_id) {
    if (!session_id_ok(session_id)) return fail(ErrorKind::invalid, "a session id is 1–64 of A-Z, a-z, 0-9 and _");
    return meta_dir(space_folder) / "sessions" / std::string(session_id);
}

Result<void> make_within(const std::filesystem::path& root, const std::filesystem::path& folder, Env& env) {
    const auto root_names = names_of(root);
    const auto folder_names = names_of(folder);
    // `names_of` drops the root, so "/a" and "a" would otherwise compare equal.
    const bool same_anchor = root.is_absolute() == folder.is_absolute();
    bool inside = same_anchor && folder_names.size() >= root_names.size();
    // Whole names are compared, so "/p/ab" does not count as inside "/p/a".
    for (std::size_t i = 0; inside && i < root_names.size(); ++i) inside = root_names[i] == folder_names[i];
    // A ".." below the root could climb back out of it.
    for (std::size_t i = root_names.size(); inside && i < folder_names.size(); ++i)
        inside = folder_names[i] != "..";
    if (!inside) return fail(ErrorKind::invalid, folder.string() + " is not inside " + root.string());
    std::filesystem::path level = root;
    for (std::size_t i = root_names.size(); i < folder_names.size(); ++i) {
        // Taken before `level` grows, since the parent is what gets flushed; an empty root means
        // the current folder.
        const std::filesystem::path above = level.empty() ? std::filesystem::path(".") : level;
        level /= folder_names[i];
        // With root "/p" and folder "/p/a/b", "/p/a" is made before "/p/a/b"; when both names are
        // equal the loop makes nothing and succeeds.
        if (TRY(env.make_folder(level, 0777))) TRY(env.sync_folder(above));
    }
    return {};
}

}  // namespace tarnwick::space
