/*
 * Turns publish rows into maps from path or session to reach, and answers questions about them.
 * Published::of feeds the rows that have a value through take_row, which trims the key, stores the
 * reach and keeps the link keys in step. Files inherit through row_over, which climbs from a path
 * to the folders above it; static sessions and listings use that same climb, while reach_of stays
 * with the exact name. in_open_space and opened consume the value and hand back a widened one.
 */
#include "rows/published.hpp"

#include "model/space_paths.hpp"

namespace tarnwick::space {
namespace {

constexpr std::string_view k_files = "files";
constexpr std::string_view k_frames = "frames";

// (word, rest) of a thing name split at its first "/".
std::optional<std::pair<std::string_view, std::string_view>> thing_parts(std::string_view thing) {
    // "files/a/b" splits into "files" and "a/b", and "files/" into "files" and the empty path of
    // the whole space; "files" alone gives none.
    const auto slash = thing.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    return std::pair(thing.substr(0, slash), thing.substr(slash + 1));
}

}  // namespace

Published Published::of(const store::Store& store) {
    Published out;
    for (const std::string_view prefix : {k_publish_file_rows, k_publish_frame_rows})
        for (const store::OpRef& op : store.list(prefix))
            if (op.value) out.take_row(op.key, *op.value);
    return out;
}

void Published::take_row(std::string_view key, std::string_view value) {
    // A value that does not parse leaves whatever an earlier row set for the same thing.
    auto mark = Reach::parse_mark(value);
    if (!mark) return;
    std::string thing;
    if (key.starts_with(k_publish_file_rows)) {
        const std::string path(trim_slashes(key.substr(k_publish_file_rows.size())));
        files.insert_or_assign(path, mark->reach);
        thing = std::string(k_files) + "/" + path;
    } else if (key.starts_with(k_publish_frame_rows)) {
        const std::string id(trim_slashes(key.substr(k_publish_frame_rows.size())));
        frames.insert_or_assign(id, mark->reach);
        thing = std::string(k_frames) + "/" + id;
    } else {
        return;
    }
    // The later of two rows for one thing wins whole, its key included.
    if (mark->secret) secrets.insert_or_assign(std::move(thing), std::move(*mark->secret));
    else secrets.erase(thing);
}

std::optional<Reach> Published::reach_of(std::string_view thing) const {
    const auto parts = thing_parts(thing);
    if (!parts) return std::nullopt;
    const std::map<std::string, Reach>* set = nullptr;
    if (parts->first == k_files) set = &files;
    else if (parts->first == k_frames) set = &frames;
    else return std::nullopt;
    const auto it = set->find(std::string(parts->second));
    if (it == set->end()) return std::nullopt;
    return it->second;
}

std::optional<std::pair<std::string, Reach>> Published::row_over(std::string_view path) const {
    // The longest covering key: the path itself, then each folder above it,
    // then the whole space.
    std::string_view probe = trim_slashes(path);
    // For "a/b/c" the keys tried are "a/b/c", "a/b", "a" and the empty path, where the loop ends
    // at the latest.
    while (true) {
        if (const auto it = files.find(std::string(probe)); it != files.end()) return *it;
        if (probe.empty()) return std::nullopt;
        const auto slash = probe.rfind('/');
        probe = slash == std::string_view::npos ? std::string_view{} : probe.substr(0, slash);
    }
}

bool Published::reaches(std::string_view path) const {
    path = trim_slashes(path);
    for (const auto& [key, reach] : files) {
        // Only open entries count, and one is enough; unlike in row_over, the nearest entry does
        // not decide.
        if (reach.kind() != Reach::Kind::open) continue;
        if (path.empty() || under(path, key) || under(key, path)) return true;
    }
    return false;
}

std::optional<Reach> Published::reach_of_row(const SessionRow& row) const {
    // The session's own entry comes first, even when the files entry over its path has another
    // reach.
    if (const auto it = frames.find(row.id); it != frames.end()) return it->second;
    if (row.path && row.runtime == "static")
        if (const auto over = row_over(*row.path)) return over->second;
    return std::nullopt;
}

// Follows the same rule as reach_of_row, so the two must change together. An id the space does not
// know can still be answered from its frames entry.
std::optional<Reach> Published::reach_of_session(const Space& space, std::string_view id) const {
    if (const auto it = frames.find(std::string(id)); it != frames.end()) return it->second;
    const Session* session = space.session(id);
    if (session && session->path && session->runtime == Runtime::static_)
        if (const auto over = row_over(*session->path)) return over->second;
    return std::nullopt;
}

std::optional<hail::CapabilityKey> Published::secret_of(std::string_view thing) const {
    const auto it = secrets.find(std::string(thing));
    if (it == secrets.end()) return std::nullopt;
    // A stored fragment that is no valid key gives none, the same answer as a thing without one.
    auto key = hail::CapabilityKey::from_fragment(it->second);
    if (!key) return std::nullopt;
    return std::move(*key);
}

Published Published::in_open_space() && {
    for (auto* set : {&files, &frames})
        for (auto& [name, reach] : *set)
            if (reach.kind() == Reach::Kind::link) reach = Reach::open();
    return std::move(*this);
}

Published Published::opened(std::string_view thing, std::optional<Reach> reach) && {
    if (thing == k_files) {
        // Without a reach nothing is opened here, and entries with a different reach keep theirs.
        if (reach)
            for (auto& [path, r] : files)
                if (r == *reach) r = Reach::open();
    } else if (const auto parts = thing_parts(thing)) {
        if (parts->first == k_frames) {
            // A session without an entry gains one here, which matters when its reach came from
            // the files over its path; a file or folder is opened only where it has its own entry.
            frames.insert_or_assign(std::string(parts->second), Reach::open());
        } else if (parts->first == k_files) {
            if (const auto it = files.find(std::string(parts->second)); it != files.end()) it->second = Reach::open();
        }
    }
    return std::move(*this);
}

void mark_published(std::vector<Entry>& entries, std::string_view folder, const Published& published) {
    folder = trim_slashes(folder);
    for (Entry& e : entries) {
        const std::string path = folder.empty() ? e.name : std::string(folder) + "/" + e.name;
        const auto over = published.row_over(path);
        e.published = over.has_value();
        // An entry that nothing covers is reset, so a value set earlier does not survive.
        e.reach = over ? std::optional<std::string>(over->second.word()) : std::nullopt;
    }
}

}  // namespace tarnwick::space
