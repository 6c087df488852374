// Asks to join a space at its door: the state of one's ask, keeping a new
// one, and a manager's answer.

#include <algorithm>
#include <mutex>

#include "daemon/asks.hpp"
#include "daemon/daemon.hpp"
#include "daemon/feed.hpp"
#include "daemon/invites/ask_rules.hpp"
#include "daemon/invites/invites.hpp"
#include "daemon/people/people.hpp"
#include "daemon/rows/rows.hpp"
#include "model/roles.hpp"

namespace tarnwick::daemon {
namespace {

constexpr std::string_view k_ask_key_prefix = "ask/";

json ask_state(bool asks, std::string_view state) { return json{{"asks", asks}, {"state", state}}; }

// A null pointer, which is what a lookup gives for someone not on the roster, counts as no
// manager.
bool asker_manager(const roles::Member* m) { return m && (m->role == roles::Role::admin || m->role == roles::Role::owner); }

// Whole seconds, the unit in which the `at` and `declined` fields of a row are written.
std::uint64_t ask_now_s(Daemon& d) { return d.env().now_ms() / 1000; }

}  // namespace

// Answers a question about the state of an ask, or keeps a new ask, depending on `at.state`. The
// checks run in order: membership, whether the space takes requests, the body, then the limits,
// and nothing is written until all of them have passed.
AskTaken take_ask(Daemon& d, const AskAt& at) {
    const std::string asker = tarnwick::people::person(at.caller);
    const bool on = requests_on(d, at.address);
    const roles::MemberList roster = space_members(d, at.address);
    // Membership is tested before the switch for requests, so a member hears "member" even where
    // requests are off.
    if (roster.role_of(asker)) return {200, {}, ask_state(on, "member")};
    if (!on) {
        if (at.state) return {200, {}, ask_state(false, "none")};
        return {403, "this space takes no requests to join", {}};
    }
    auto rows = ask_rows(d, at.address);
    const auto own = std::find_if(rows.begin(), rows.end(), [&](const auto& row) { return row.first == asker; });
    // A state question ends here, before the body is read or the flood bound counts anything.
    if (at.state) return {200, {}, ask_state(true, own == rows.end() ? "none" : "waiting")};

    const auto body = read_ask_body(at.body);
    if (!body) return {400, "a request is one line of up to 140 characters", {}};
    AskTaken waiting{200, {}, ask_state(true, "waiting")};

    const std::uint64_t now = ask_now_s(d);
    // A repeat within the day is answered as waiting and changes nothing: a row with `at` 1000
    // holds until 87400. A row without a readable `at` counts as 0, so it does not hold back a new
    // ask.
    if (own != rows.end() && now < ask_at(own->second).value_or(0) + k_ask_once_secs) return waiting;
    // A blocked asker gets the same answer as one whose ask was kept, and no row is written.
    if (is_blocked(d, asker)) return waiting;
    // The row is written by this device's person, who must therefore be on the roster with a role
    // above viewer.
    if (const roles::Member* me = roster.role_of(d.user_did()); !me || me->role == roles::Role::viewer)
        return {503, "this device cannot take a request; try again later", {}};
    // Counted only when a row would be written: the bound is on what every
    // member comes to keep.
    if (!d.live_invites().ask_flood.admit(at.address, at.peer, d.env().steady_now())) return waiting;

    // Built from an empty object, so nothing of the asker's earlier row, such as a `declined`
    // mark, is carried into the new one.
    json value = json::object();
    value["at"] = now;
    value["name"] = body->name;
    if (!body->text.empty()) value["text"] = body->text;
    if (!write_row_as(d, at.address, std::string(k_ask_key_prefix) + asker, to_compact(value), std::nullopt))
        return {500, "the request could not be kept", {}};

    // The asker's own old row leaves the list first, as asks_pushed_out counts only the others.
    // The iterator `own` is still valid because `rows` has not been changed since the search.
    if (own != rows.end()) rows.erase(own);
    // Clearing out comes after the new row is kept, and a failed removal is ignored: the ask
    // stands either way.
    for (const std::string& gone : asks_pushed_out(rows))
        (void)write_row_as(d, at.address, std::string(k_ask_key_prefix) + gone, std::nullopt, std::nullopt);
    tell_changed(d, "waiting", std::nullopt);
    return waiting;
}

// Accepting puts the asker on the roster and removes the ask's row; declining keeps the row and
// marks it with the time. Both end by telling that the waiting list changed, which a failure on
// the way skips.
Result<void> answer_ask(Daemon& d, std::string_view address, std::string_view did, bool accept, roles::Role role) {
    const auto rows = ask_rows(d, address);
    const auto found = std::find_if(rows.begin(), rows.end(), [&](const auto& row) { return row.first == did; });
    if (found == rows.end()) return fail(ErrorKind::invalid, "nobody by that ID asked to join");
    const json& ask = found->second;
    const std::string key = std::string(k_ask_key_prefix) + std::string(did);
    if (accept) {
        if (role == roles::Role::owner) return fail(ErrorKind::invalid, "an ask is answered with a role below owner");
        std::string name;
        if (ask.is_object())
            if (const auto given = ask.find("name"); given != ask.end() && given->is_string())
                name = given->get<std::string>();
        // The member is added before the row goes, so if adding fails the ask is still there to be
        // answered again.
        TRY(put_member(d, address, roles::Member{std::string(did), role, std::move(name)}, false));
        TRY(write_row_as(d, address, key, std::nullopt, std::nullopt));
    } else {
        if (!asker_manager(space_members(d, address).role_of(d.user_did())))
            return fail(ErrorKind::invalid, "answering a request takes the manager role");
        // A value that is no object has no fields to keep beside the mark.
        if (!ask.is_object()) return fail(ErrorKind::invalid, "that ask cannot be read");
        // The copy keeps `at`, from which take_ask measures the day: someone who asked at 1000 and
        // was declined at 5000 can ask anew from 87400, not from 91400.
        json declined = ask;
        declined["declined"] = ask_now_s(d);
        TRY(write_row_as(d, address, key, to_compact(declined), std::nullopt));
    }
    tell_changed(d, "waiting", std::nullopt);
    return {};
}

json asks_waiting(Daemon& d, std::string_view address, std::string_view space_name) {
    json out = json::array();
    for (const json& ask : asks(d, address)) {
        // An absent field becomes null, so an entry has its `name` and `text` keys in every case.
        const auto text_or_null = [&ask](const char* key) -> json {
            const auto found = ask.find(key);
            return found == ask.end() ? json(nullptr) : *found;
        };
        json entry = json::object();
        entry["did"] = ask.value("did", "");
        entry["kind"] = "ask";
        entry["name"] = text_or_null("name");
        entry["space"] = address;
        entry["space_name"] = space_name;
        entry["text"] = text_or_null("text");
        // Rows hold seconds and this list gives milliseconds: an `at` of 1000 becomes 1000000, and
        // an unreadable one 0.
        entry["when"] = ask_at(ask).value_or(0) * 1000;
        out.push_back(std::move(entry));
    }
    return out;
}

}  // namespace tarnwick::daemon
