#include "door/snapshot_verbs.hpp"

#include "util/json.hpp"

namespace tarnwick::door {

std::vector<std::string> restore_paths(std::string_view body) {
    auto parsed = parse_json(body);
    if (!parsed || !parsed->is_object()) return {};
    auto paths = parsed->find("paths");
    if (paths == parsed->end() || !paths->is_array()) return {};
    std::vector<std::string> out;
    for (const auto& path : *paths) {
        if (!path.is_string()) return {};
        out.push_back(path.get<std::string>());
    }
    return out;
}

std::optional<VersionsAsked> versions_asked(std::string_view word) {
    // Fully decoded: a wire path writes "/" as "%2F", and a folder is asked
    // for by its closing "/".
    auto path = percent_decode(word);
    if (!path) return std::nullopt;
    const bool folder = !path->empty() && path->back() == '/';
    return VersionsAsked{std::move(*path), folder};
}

Reply verb_snapshot(Asked& a) {
    if (!a.live.daemon.lock()) return Reply::text(503, "this space is not managed here");
    if (a.verb == policy::Verb::SNAPSHOT_VERSIONS && !versions_asked(a.first_word))
        return Reply::text(400, "that is not a path of this space");
    // Snapshots and live links are the backups' and invitations' work, not
    // part of this build.
    return not_served(a.verb);
}

}  // namespace tarnwick::door
