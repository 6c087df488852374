// Followers and the read marks of the followed: reading a followed person,
// the home side of FOLLOWED, and the followers list.

#include <filesystem>
#include <mutex>

#include "daemon/daemon.hpp"
#include "daemon/feed.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/people/people.hpp"
#include "daemon/runtime.hpp"
#include "daemon/ways/ways.hpp"
#include "substrate/person_record.hpp"
#include "util/files.hpp"
#include "util/log.hpp"

namespace tarnwick::daemon {

namespace {

std::filesystem::path marks_path(Daemon& d) { return d.dir() / std::string(k_following_file); }

// The whole file through a temporary beside it, so that a reader never
// meets half of it. The caller holds the following file's mutex.
Result<void> write_marks(Daemon& d, const people::Marks& marks) {
    return write_whole(marks_path(d), people::marks_text(marks), {}, d.env());
}

}  // namespace

// A file that is missing or cannot be read gives no marks. This takes no lock: whoever writes the
// marks back must hold `following_file` from this read to the write, or another writer's mark is
// lost.
people::Marks reads(Daemon& d) {
    const auto text = read_file(marks_path(d), d.env());
    if (!text) return {};
    return people::marks_of(*text);
}

// Supplies the network ask; the work is in `read_followed_with`, which takes the ask as a
// parameter and so can run with another one.
Result<ordered_json> read_followed(Daemon& d, std::string_view did) {
    return read_followed_with(d, did, [&d](std::string_view link) {
        return ask_at_home(d, "FOLLOWED", link, "");
    });
}

Result<ordered_json> read_followed_with(Daemon& d, std::string_view did, const AskFollowed& ask) {
    const hail::PersonRecord record = TRY(person_record_of(d, did));
    const std::string fingerprint = people::card_fingerprint(record.name, record.location, record.about, record.face);
    // The home is asked before the file is taken: no lock waits on the network.
    people::FollowBack back = people::FollowBack::no_home;
    // A failed ask does not fail the read. It is noted as `no_answer`, apart from `no_home` for a
    // person without a profile, and `next_read` decides what each does to the mark.
    if (record.profile) {
        const auto answer = ask(*record.profile);
        back = answer ? people::follow_back_of(*answer) : people::FollowBack::no_answer;
    }
    const auto still = followed(d);
    bool tells = false;
    people::Read mark;
    {
        std::lock_guard lock(d.people().following_file);
        people::Marks marks = reads(d);
        const auto found = marks.find(did);
        // An empty `old` tells `next_read` and `read_tells` that this person was not read before,
        // which a default mark could not.
        const std::optional<people::Read> old =
            found == marks.end() ? std::nullopt : std::optional<people::Read>(found->second);
        mark = people::next_read(old, fingerprint, back, secs_now(d));
        tells = people::read_tells(old, mark);
        marks[std::string(did)] = mark;
        // Each read also clears out marks of people no longer followed, but keeps the one just
        // made. With marks for A, B and C and only A followed, reading B leaves A and B.
        std::erase_if(marks, [&](const auto& entry) { return entry.first != did && !still.contains(entry.first); });
        TRY(write_marks(d, marks));
    }
    // Told after the lock is released and the file written, so a listener that reads the marks at
    // once finds the new ones.
    if (tells) tell_changed(d, "following", std::nullopt);
    const auto or_null = [](const std::optional<std::uint64_t>& v) { return v ? ordered_json(*v) : ordered_json(); };
    ordered_json out = ordered_json::object();  // members in alphabetical order
    out["changed"] = or_null(mark.changed);
    out["did"] = did;
    out["follows_you"] = or_null(mark.follows_you);
    out["name"] = record.name;
    out["read"] = mark.read;
    return out;
}

// Returns at once and reports nothing to the caller: without a current runtime no read happens,
// and a failed read only leaves a log line.
void read_followed_soon(Daemon& d, std::string_view did) {
    Runtime* runtime = Runtime::current();
    if (runtime == nullptr) return;
    // Relays and doors block: the read runs on the blocking pool, holding
    // the daemon only weakly until it starts.
    runtime->blocking([weak = d.me(), did = std::string(did)] {
        // From here `held` keeps the daemon alive until the read ends; one that is gone or
        // stopping by now is not read for.
        const auto held = weak.lock();
        if (!held || held->stopping.load()) return;
        if (auto done = read_followed(*held, did); !done) diag("following", done.error().message);
    });
}

// Empty means not known: the home did not answer, or its answer was neither yes nor no. Callers
// must not take it for a no.
std::optional<bool> ask_followed(Daemon& d, std::string_view home_link) {
    const auto answer = ask_at_home(d, "FOLLOWED", home_link, "");
    if (!answer) return std::nullopt;
    switch (people::follow_back_of(*answer)) {
        case people::FollowBack::yes: return true;
        case people::FollowBack::no: return false;
        default: return std::nullopt;
    }
}

namespace {

// A standing row is rewritten only once `k_follower_refresh` has passed since `last`, so frequent
// asks do not each cause a write. With `last` at 5,000, asks are passed over until the clock
// reaches 5,000 plus that interval.
void note_follower(Daemon& d, std::string_view caller, std::uint64_t now) {
    const std::vector<json> rows = me_entries(d, k_follower_prefix);
    const auto found = std::ranges::find_if(rows, [&](const json& row) { return people::text_of(row, "did") == caller; });
    const bool stood = found != rows.end();
    if (stood && now < people::count_of(*found, "last").value_or(0) + people::k_follower_refresh) return;
    // A refresh keeps the first sighting and moves only `last`; a row without a readable `first`
    // starts again from now.
    const std::uint64_t first = stood ? people::count_of(*found, "first").value_or(now) : now;
    if (auto put = me_put(d, k_follower_prefix, caller, json{{"did", caller}, {"first", first}, {"last", now}}); !put) {
        diag("followers", put.error().message);
        return;
    }
    // A refresh adds no row, so the trimming and the notice below are for new followers only.
    if (stood) return;
    // `rows` was read before the put and lacks the new follower, which is why the caller is passed
    // beside it.
    for (const std::string& over : people::followers_over(rows, caller)) (void)me_put(d, k_follower_prefix, over, std::nullopt);
    tell_changed(d, "followers", std::nullopt);
}

}  // namespace

// Answers whether this person follows the caller, and takes the question itself as a sign that the
// caller follows them. A blocked caller hears no before anything is noted, so asking leaves no row
// behind.
bool followed_by(Daemon& d, std::string_view caller) {
    if (is_blocked(d, caller)) return false;
    const std::uint64_t now = secs_now(d);
    note_follower(d, caller, now);
    if (!is_followed(d, caller)) return false;
    bool had = false;
    {
        std::lock_guard lock(d.people().following_file);
        people::Marks marks = reads(d);
        // Creates an empty mark when the caller was followed but never read; `had` is then false
        // and the change is told. Later asks only move the time, without a notice.
        people::Read& mark = marks[std::string(caller)];
        had = mark.follows_you.has_value();
        mark.follows_you = now;
        if (auto written = write_marks(d, marks); !written) diag("following", written.error().message);
    }
    if (!had) tell_changed(d, "following", std::nullopt);
    return true;
}

std::vector<people::Follower> followers_of(Daemon& d) {
    const std::uint64_t now = secs_now(d);
    return people::followers_from(me_entries(d, k_follower_prefix), blocked_set(d), now);
}

// Looks for the row first, so that true means one stood and was removed. `drop_blocked` relies on
// this to tell of followers only when some went; nothing is told from here.
bool forget_follower(Daemon& d, std::string_view did) {
    const std::vector<json> rows = me_entries(d, k_follower_prefix);
    const bool stands = std::ranges::any_of(rows, [&](const json& row) { return people::text_of(row, "did") == did; });
    if (!stands) return false;
    return me_put(d, k_follower_prefix, did, std::nullopt).has_value();
}

}  // namespace tarnwick::daemon
