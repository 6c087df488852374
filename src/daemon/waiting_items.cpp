/*
 * Turns the JSON values read by the daemon into one flat list of items, each marked by its `kind`.
 * gather runs first: it appends the items source by source, then goes over the whole list, the
 * caller's own items included, to fill in missing times. finish comes after it, because it counts
 * unseen items by the `when` that gather has set. Nothing is kept between calls, and the label and
 * first-noticed lookups are passed in by the caller. Reading goes through a few helpers that
 * answer null, false or no time for a value of the wrong shape, so the steps need few checks of
 * their own.
 */
#include "daemon/waiting_items.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <utility>

namespace tarnwick::daemon::waiting_items {
namespace {

// The pointer leads into `object` itself and holds only while that value lives and isn't changed.
// A value that isn't an object gives null like a missing key, so callers may pass on whatever they
// found.
const json* member(const json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(std::string(key));
    return found == object.end() ? nullptr : &*found;
}

// Only the JSON boolean true counts: a missing key, null, the number 1 and the text "true" all
// give false.
bool is_true(const json& object, std::string_view key) {
    const json* found = member(object, key);
    return found && found->is_boolean() && found->get<bool>();
}

json copy_of(const json& object, std::string_view key) {
    const json* found = member(object, key);
    return found ? *found : json(nullptr);
}

// A claim has one of two shapes. A text `agent` makes a "lease" item and wins even if a `did` is
// there too; otherwise a text `did` makes a "device" item. A claim with neither adds nothing.
void add_claim(json& items, const json& claim, const std::function<std::string(std::string_view)>& label_of) {
    if (!claim.is_object()) return;
    const json* agent = member(claim, "agent");
    if (agent && agent->is_string()) {
        const std::string name = agent->get<std::string>();
        json ask = copy_of(claim, "ask");
        if (!ask.is_object()) ask = nullptr;
        items.push_back(json{{"kind", "lease"}, {"lease", json{{"ask", std::move(ask)}, {"label", label_of(name)}, {"name", name}}}});
        return;
    }
    const json* did = member(claim, "did");
    if (!did || !did->is_string()) return;
    const json looks_like = copy_of(claim, "looks_like");
    items.push_back(json{{"daemon", is_true(claim, "daemon")},
                         {"did", *did},
                         {"kind", "device"},
                         {"looks_like", looks_like.is_string() ? looks_like : json(nullptr)},
                         {"mark", copy_of(claim, "mark")},
                         {"shared_only", is_true(claim, "shared_only")},
                         {"tap", is_true(claim, "tap")}});
}

void add_invitations(json& items, const json& invitations) {
    if (!invitations.is_array()) return;
    for (const json& invitation : invitations) {
        if (!invitation.is_object()) continue;
        json item = invitation;
        // Set on the copy after the invitation's own fields are in, so a `kind` the invitation
        // already had is overwritten while its other fields stay.
        item["kind"] = "invite";
        items.push_back(std::move(item));
    }
}

// Regroups the view from uses under keys to asks under addresses. If key A has open uses at x and
// y, and key B has one at x, the result is two items: x with two asks and y with one. The map puts
// the items in address order.
void add_keys(json& items, const json& view) {
    const json* keys = member(view, "keys");
    if (!keys || !keys->is_array()) return;
    std::map<std::string, json> by_address;
    for (const json& key : *keys) {
        const json* uses = member(key, "uses");
        if (!uses || !uses->is_array()) continue;
        json shown = key;
        // Removed before the copy goes into the asks, so that each ask carries its one use and not
        // the key's whole list.
        shown.erase("uses");
        for (const json& use : *uses) {
            if (!use.is_object()) continue;
            const json* granted = member(use, "granted");
            // A use is open while `granted` is missing or null; any other value, even false,
            // counts as an answer and drops the use.
            if (granted && !granted->is_null()) continue;
            const json* address = member(use, "address");
            // Uses without a text address aren't lost: they gather in one item under the empty
            // address.
            const std::string at = address && address->is_string() ? address->get<std::string>() : std::string();
            auto& asks = by_address[at];
            if (asks.is_null()) asks = json::array();
            asks.push_back(json{{"k", shown}, {"u", use}});
        }
    }
    for (auto& [address, asks] : by_address)
        items.push_back(json{{"address", address}, {"asks", std::move(asks)}, {"kind", "keys"}});
}

void add_updates(json& items, const json& updates) {
    if (!updates.is_array()) return;
    for (const json& offer : updates) {
        if (!offer.is_object() || is_true(offer, "blocked")) continue;
        items.push_back(json{{"id", copy_of(offer, "id")}, {"kind", "update"}, {"name", copy_of(offer, "name")}});
    }
}

// The time an item offers of its own kind when it has no `when`.
std::optional<std::uint64_t> candidate(const json& item) {
    const json* kind = member(item, "kind");
    if (!kind || !kind->is_string()) return std::nullopt;
    const auto& k = kind->get_ref<const std::string&>();
    // Invitations give `at` in seconds while chats and mail already use milliseconds, so only this
    // one is converted: 1700000000 becomes 1700000000000.
    if (k == "invite") return ms_of_secs(time_at(item, "at"));
    if (k == "chat") {
        const json* last = member(item, "last");
        return last ? time_at(*last, "at") : std::nullopt;
    }
    if (k == "mail") return time_at(item, "at");
    return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> time_of(const json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    // A value built here from a signed number is the same JSON number.
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return std::nullopt;
}

std::optional<std::uint64_t> time_at(const json& object, std::string_view key) {
    const json* found = member(object, key);
    return found ? time_of(*found) : std::nullopt;
}

std::optional<std::uint64_t> ms_of_secs(std::optional<std::uint64_t> secs) {
    // Compared before multiplying, because an unsigned product would wrap silently into a small,
    // wrong time. The largest value that passes is 18446744073709551.
    if (!secs || *secs > std::numeric_limits<std::uint64_t>::max() / 1000) return std::nullopt;
    return *secs * 1000;
}

// A keys item for address x gives "keys/x". Items with none of the three ids share one key per
// kind: the storage item gives "storage/", and so does every lease give "lease/".
std::string notice_key(const json& item) {
    const json* kind = member(item, "kind");
    std::string out = kind && kind->is_string() ? kind->get<std::string>() : std::string();
    out += '/';
    for (const char* id : {"did", "address", "id"}) {
        const json* found = member(item, id);
        if (found && found->is_string()) {
            out += found->get_ref<const std::string&>();
            break;
        }
    }
    return out;
}

json chats_of(const json& chats) {
    std::vector<std::pair<std::uint64_t, json>> kept;
    if (chats.is_array())
        for (const json& chat : chats) {
            if (!chat.is_object() || is_true(chat, "quiet")) continue;
            const json* last = member(chat, "last");
            const auto at = last ? time_at(*last, "at") : std::nullopt;
            // A chat without a readable time is left out of the list altogether, not put at one
            // end.
            if (!at) continue;
            json item = chat;
            item["kind"] = "chat";
            kept.emplace_back(*at, std::move(item));
        }
    // Compares the times alone, so chats of equal time keep their order: times 5, 3, 5 come out as
    // 3, the first 5, the second 5.
    std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    json out = json::array();
    for (auto& [at, chat] : kept) out.push_back(std::move(chat));
    return out;
}

void gather(json& items, Read read, const std::function<std::string(std::string_view)>& label_of,
            const NoticedAt& noticed_at) {
    if (!items.is_array()) items = json::array();
    add_claim(items, read.claim, label_of);
    add_invitations(items, read.invitations);
    add_keys(items, read.keys);
    add_updates(items, read.updates);
    for (json& chat : chats_of(read.chats)) items.push_back(std::move(chat));
    // max_element needs at least one entry, as its result is dereferenced. All mail becomes a
    // single item with the newest time and the count.
    if (!read.mails.empty())
        items.push_back(json{{"at", *std::max_element(read.mails.begin(), read.mails.end())},
                             {"kind", "mail"},
                             {"unread", read.mails.size()}});
    if (read.held) items.push_back(json{{"bytes", read.held_bytes}, {"files", read.held_files}, {"kind", "storage"}});
    for (json& notice : read.notices)
        if (notice.is_object()) items.push_back(std::move(notice));

    // This pass must follow all the appends, or later items would have no time. A readable `when`
    // is kept, 0 included; one of another type is overwritten. The first-noticed time is asked for
    // only when the item offers none, as with "storage/".
    for (json& item : items) {
        if (!item.is_object() || time_at(item, "when")) continue;
        const auto own = candidate(item);
        item["when"] = own ? *own : noticed_at(notice_key(item));
    }
}

json finish(json items, const json& elsewhere, std::uint64_t seen) {
    if (!items.is_array()) items = json::array();
    if (elsewhere.is_array())
        for (const json& notice : elsewhere)
            if (notice.is_object()) items.push_back(notice);
    // Strictly later than `seen`: with `seen` at 100, items at 100, at 101 and without a time give
    // one unseen. The notices from elsewhere are counted too, but get no `when` here if they lack
    // one.
    std::uint64_t unseen = 0;
    for (const json& item : items)
        if (const auto when = time_at(item, "when"); when && *when > seen) ++unseen;
    return json{{"items", std::move(items)}, {"seen", seen}, {"unseen", unseen}};
}

}  // namespace tarnwick::daemon::waiting_items
