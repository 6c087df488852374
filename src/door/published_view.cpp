/*
 * Builds the JSON for either a folder or file target, or a single session. A given folder decides
 * the branch even when it is empty, and the session id is read only without one. The run list is
 * copied as shared pointers, so each run stays alive while its view is built after the lock is
 * gone.
 */
#include "door/published_view.hpp"

#include <filesystem>

#include "door/session_view.hpp"

namespace tarnwick::door {

namespace {

json served(const space::Space& record, const FrameRun& run) {
    json view = session_view(record, run, false, std::nullopt);
    view["served"] = true;
    return view;
}

// The static site the run's space session serves, when it serves one.
std::optional<std::string> site_of(const space::Space& record, const FrameRun& run) {
    const auto* session = record.session(run.id);
    return session ? session->site() : std::nullopt;
}

}  // namespace

json published_view(const LiveSpace& live, const space::Space& record, const std::optional<std::string>& folder,
                    const std::optional<std::string>& session) {
    const auto runs = live.runs.read([](const std::vector<std::shared_ptr<FrameRun>>& all) { return all; });
    json out = json::object();
    out["entries"] = json::array();
    json sessions = json::array();
    if (!folder) {
        // An id that matches no run still gets the full shape, with no sessions and a null name.
        const std::string id = session.value_or("");
        for (const auto& run : runs)
            if (run->id == id) sessions.push_back(served(record, *run));
        json name = sessions.empty() ? json(nullptr) : sessions.front().value("name", json(nullptr));
        out["published"] = json{{"id", id}, {"kind", "frame"}, {"name", std::move(name)}};
        out["renderer"] = id;
        out["sessions"] = std::move(sessions);
        return out;
    }
    const std::string& path = *folder;
    std::error_code ec;
    // The error code form does not throw on a missing path; such a path is then reported as a
    // file.
    const bool is_folder = std::filesystem::is_directory(live.folder / path, ec) && !ec;
    const auto slash = path.rfind('/');
    const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    json site = nullptr;
    for (const auto& run : runs) {
        const auto at = site_of(record, *run);
        if (!at) continue;
        // The slash keeps siblings out: for "docs", sites at "docs" and "docs/a" are listed, but
        // "docs2" is not. The empty path takes every running site.
        if (path.empty() || *at == path || at->starts_with(path + "/")) sessions.push_back(served(record, *run));
        // The first run whose site is exactly the path wins; sites below it are only listed.
        if (*at == path && site.is_null()) site = run->id;
    }
    out["published"] = json{{"kind", is_folder ? "folder" : "file"},
                            {"name", last.empty() ? record.name : last},
                            {"site", std::move(site)}};
    out["sessions"] = std::move(sessions);
    return out;
}

}  // namespace tarnwick::door
