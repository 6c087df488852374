// Knocks: sending one to a person's home, and taking them at this home.

#include <mutex>

#include "daemon/daemon.hpp"
#include "daemon/feed.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/people/people.hpp"
#include "daemon/ways/ways.hpp"
#include "peer/errors.hpp"
#include "substrate/person_record.hpp"

namespace tarnwick::daemon {

namespace {

KnockAnswer knock_refused(std::uint16_t status, std::string message) { return KnockAnswer{status, std::move(message)}; }

// What the transport says when no door of a home answered (`ask_over`,
// and a 504 passed on by the home).
const std::string& unreachable_words() {
    // Cuts the transport's own message before its first bracket, leaving the part that does not
    // vary with the detail; without a bracket the whole message is used. Built once, on first use.
    static const std::string words = [] {
        const std::string whole = Error(peer::PeerError::unreachable("")).message;
        return whole.substr(0, whole.find('('));
    }();
    return words;
}

}  // namespace

// Only an unreachable home stays `unavailable`, known by both the kind and the opening words. Any
// other failure becomes `invalid` with its message unchanged, so a home's refusal is not mistaken
// for a home that is away.
Error knock_failure(Error failed) {
    if (failed.kind == ErrorKind::unavailable && failed.message.starts_with(unreachable_words())) return failed;
    failed.kind = ErrorKind::invalid;
    return failed;
}

// The line and the recipient are tested before the person's record is looked up, so a knock that
// cannot be sent costs no network call.
Result<void> knock_at(Daemon& d, std::string_view to, std::string_view line) {
    const std::string text = TRY(people::knock_line(line, false));
    if (to == d.user_did()) return fail(ErrorKind::invalid, "that is your own ID");
    const hail::PersonRecord record = TRY(person_record_of(d, to));
    if (!record.profile) return fail(ErrorKind::invalid, "they have no public profile to knock at");
    // The home's doors are found before anything is sent: failing to find
    // them is failing to reach the home.
    const HomeDoors doors = TRY(door_of_link(d, *record.profile));
    const auto sent = ask_at_doors(d, doors.ways, doors.address, doors.key, "KNOCK", to_compact(json{{"text", text}}), true);
    if (!sent) return std::unexpected(knock_failure(sent.error()));
    return {};
}

// Gives a blocked sender the answers an unblocked one gets, the same success and the same 429,
// while no knock is kept. The times live only in memory, under `knocks_mutex`. A refused knock
// does not move the time, so the wait runs from the last one accepted.
KnockAnswer blocked_knock(Daemon& d, std::string_view sender, std::uint64_t now) {
    People& people = d.people();
    std::lock_guard lock(people.knocks_mutex);
    const auto found = people.blocked_knocks.find(sender);
    if (found != people.blocked_knocks.end() && now < found->second + people::k_knock_every)
        return knock_refused(429, "one knock an hour");
    people.blocked_knocks[std::string(sender)] = now;
    return {};
}

// A bad line and the own ID are refused before the block is looked at, so those answers are the
// same for blocked and unblocked senders.
KnockAnswer take_knock(Daemon& d, std::string_view sender, std::string_view line) {
    const std::uint64_t now = secs_now(d);
    const auto text = people::knock_line(line, true);
    if (!text) return knock_refused(400, text.error().message);
    if (sender == d.user_did()) return knock_refused(400, "that is your own ID");
    const DidSet blocked = blocked_set(d);  // read once for the test and the plan
    if (blocked.contains(people::person(sender))) return blocked_knock(d, sender, now);
    const people::KnockPlan plan = people::plan_knock(me_entries(d, k_knock_prefix), blocked, sender, now);
    if (plan.too_soon) return knock_refused(429, "one knock an hour");
    const json row{{"at", now}, {"count", plan.count}, {"from", sender}, {"text", *text}};
    // The new row is written before the planned ones are dropped: if it cannot be kept, no older
    // knock is lost for it. A drop that fails does not undo the knock, which is still answered as
    // taken.
    if (!me_put(d, k_knock_prefix, sender, row)) return knock_refused(500, "the knock could not be kept");
    for (const std::string& from : plan.drop) (void)me_put(d, k_knock_prefix, from, std::nullopt);
    tell_changed(d, "knocks", std::nullopt);
    return {};
}

// Blocked senders are filtered out on reading as well, so a row that the sweep in `drop_blocked`
// has not removed yet does not show.
json knocks(Daemon& d) {
    std::vector<json> rows = people::without(me_entries(d, k_knock_prefix), "from", blocked_set(d));
    people::sort_newest(rows);
    return json(std::move(rows));
}

// The change is told only once the removal succeeded; a failure goes back to the caller with no
// notice sent.
Result<void> dismiss_knock(Daemon& d, std::string_view from) {
    TRY(me_put(d, k_knock_prefix, from, std::nullopt));
    tell_changed(d, "knocks", std::nullopt);
    return {};
}

}  // namespace tarnwick::daemon
