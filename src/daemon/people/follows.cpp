// The people followed: their rows, following and unfollowing, and the
// owner's view with the read flags of `following.json`.

#include <algorithm>

#include "daemon/daemon.hpp"
#include "daemon/feed.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/people/people.hpp"

namespace tarnwick::daemon {

std::map<std::string, std::uint64_t, std::less<>> followed(Daemon& d) {
    return people::follows_from(me_entries(d, k_follow_prefix));
}

// Reads all the follow rows on each call; code that tests many people should take `followed` once,
// as `read_followed_with` does.
bool is_followed(Daemon& d, std::string_view did) { return followed(d).contains(did); }

std::map<std::string, std::string, std::less<>> follow_names(Daemon& d) {
    return people::follow_names_from(me_entries(d, k_follow_prefix));
}

// Asking for the state that already holds writes nothing, so following someone twice keeps the
// first `since`. The answer is the whole list either way.
Result<ordered_json> set_following(Daemon& d, std::string_view did, bool follow) {
    TRY(check_identity(did));
    if (did == d.user_did()) return fail(ErrorKind::invalid, "that is your own ID");
    if (is_followed(d, did) != follow) {
        std::optional<json> row;
        if (follow) row = json{{"did", did}, {"since", secs_now(d)}};
        TRY(me_put(d, k_follow_prefix, did, row));
        tell_changed(d, "following", std::nullopt);
        // The read runs in the background, so the list returned below may still show nulls for the
        // new person; a second "following" notice comes if the read finds something to tell.
        if (follow) read_followed_soon(d, did);
    }
    return following(d);
}

ordered_json following(Daemon& d) {
    const auto since = followed(d);
    std::vector<std::pair<std::string, std::uint64_t>> list(since.begin(), since.end());
    // The map gives the list in order of DID, and the stable sort keeps that order among equal
    // times: A at 10, B at 20 and C at 10 come out as B, A, C.
    std::ranges::stable_sort(list, std::greater<>{}, &std::pair<std::string, std::uint64_t>::second);
    const people::Marks marks = reads(d);
    const auto names = follow_names(d);
    const auto or_null = [](const std::optional<std::uint64_t>& v) { return v ? ordered_json(*v) : ordered_json(); };
    ordered_json out = ordered_json::array();
    for (const auto& [did, at] : list) {
        const auto mark = marks.find(did);
        const auto name = names.find(did);
        const bool marked = mark != marks.end();
        ordered_json item = ordered_json::object();  // members in alphabetical order
        // Null stands both for a person not read yet and for a mark without this value; `read` is
        // null only for the former.
        item["changed"] = marked ? or_null(mark->second.changed) : ordered_json();
        item["did"] = did;
        item["follows_you"] = marked ? or_null(mark->second.follows_you) : ordered_json();
        item["name"] = name != names.end() ? ordered_json(name->second) : ordered_json();
        item["read"] = marked ? ordered_json(mark->second.read) : ordered_json();
        item["since"] = at;
        out.push_back(std::move(item));
    }
    return out;
}

}  // namespace tarnwick::daemon
