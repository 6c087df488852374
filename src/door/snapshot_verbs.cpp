/*
 * Passes the snapshot and live-link verbs to the daemon and turns its outcome into a reply.
 * verb_snapshot first makes sure there is a daemon, hands the live verbs to verb_live and picks
 * the call for the others by verb code. Both functions finish alike: no outcome gives 503, a
 * status other than 200 goes out with its message, and 200 carries the answer as JSON.
 */
#include "door/snapshot_verbs.hpp"

#include "util/json.hpp"
#include "util/utf8.hpp"

namespace tarnwick::door {

std::vector<std::string> restore_paths(std::string_view body) {
    auto parsed = parse_json(body);
    if (!parsed || !parsed->is_object()) return {};
    auto paths = parsed->find("paths");
    if (paths == parsed->end() || !paths->is_array()) return {};
    std::vector<std::string> out;
    for (const auto& path : *paths) {
        // One entry that is not a string discards those already read, so ["a", 3] gives the same
        // empty list as a body without "paths".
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
    // Read before the path is moved from on the next line. "docs%2F" decodes to "docs/" and is a
    // folder; "docs" is not.
    const bool folder = !path->empty() && path->back() == '/';
    return VersionsAsked{std::move(*path), folder};
}

namespace {

// The owner's page drives the one live link through the door of the space
// it shares; the rule has already let only this copy's keeper through.
Reply verb_live(Asked& a, DaemonLink& link) {
    using policy::Verb;
    // Closing is the last branch and is not tested for, so the caller must let only the three live
    // verbs in.
    const auto taken = a.verb == Verb::LIVE_OPEN   ? link.live_open(a.live.address, a.body)
                       : a.verb == Verb::LIVE_KEEP ? link.live_keep(a.first_word)
                                                   : link.live_close(a.first_word);
    if (!taken) return Reply::text(503, "this space is not managed here");
    if (taken->status != 200) return Reply::text(taken->status, taken->message);
    return Reply::json(200, taken->answer);
}

}  // namespace

Reply verb_snapshot(Asked& a) {
    auto link = a.live.daemon.lock();
    if (!link) return Reply::text(503, "this space is not managed here");
    using policy::Verb;
    if (a.verb == Verb::LIVE_OPEN || a.verb == Verb::LIVE_KEEP || a.verb == Verb::LIVE_CLOSE)
        return verb_live(a, *link);
    // A placeholder that is not sent: each case below either assigns the outcome or returns.
    Result<DaemonLink::SnapshotTaken> done = fail(ErrorKind::internal, "");
    switch (a.verb.code()) {
        case Verb::SNAPSHOTS:
            done = link->snapshots_of(a.live.address);
            break;
        case Verb::SNAPSHOT_TAKE:
            // Invalid UTF-8 in the body is replaced before the text goes to the daemon.
            done = link->snapshot_take(a.live.address, utf8_replace_bad_runs(a.body));
            break;
        case Verb::SNAPSHOT_DROP:
            done = link->snapshot_drop(a.live.address, a.first_word);
            break;
        case Verb::SNAPSHOT_VERSIONS: {
            const auto asked = versions_asked(a.first_word);
            // A bad escape is the request's mistake, so it gets 400 before the daemon is asked.
            if (!asked) return Reply::text(400, "that is not a path of this space");
            done = link->snapshot_versions(a.live.address, asked->path, asked->folder);
            break;
        }
        case Verb::SNAPSHOT_RESTORE:
            done = link->snapshot_restore(a.live.address, a.first_word, restore_paths(a.body));
            break;
        default:
            return no_handler(a.verb);
    }
    if (!done) return Reply::text(503, "this space is not managed here");
    if (done->status != 200) return Reply::text(done->status, done->message);
    return Reply::json(200, done->answer);
}

}  // namespace tarnwick::door
