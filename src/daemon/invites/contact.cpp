// The person's side of being connected by a link: minting a contact
// invitation and leaving it at the home of someone followed, looking into
// an invitation link without spending it, and taking a link.

#include <iostream>
#include <string>

#include "daemon/daemon.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/invites/invites.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/people/people.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/ways/ways.hpp"
#include "model/keeper_display.hpp"
#include "model/pairing_links.hpp"
#include "substrate/person_record.hpp"
#include "substrate/record_error.hpp"
#include "util/utf8.hpp"

namespace tarnwick::daemon {
namespace {

constexpr std::string_view k_unreached = "Their Tarnwick could not be reached.";
// Texts from the inviter's home are shown on a page: held to this many
// characters each.
constexpr std::size_t k_peek_chars = 64;

// A text member cut to its first characters, else null.
json cut_text(const json& answer, std::string_view key) {
    const auto it = answer.find(key);
    if (it == answer.end() || !it->is_string()) return nullptr;
    return std::string(utf8_prefix(it->get_ref<const std::string&>(), k_peek_chars));
}

bool names_person(const json& from) {
    if (!from.is_string()) return false;
    const std::string& did = from.get_ref<const std::string&>();
    constexpr std::string_view prefix = "did:dht:";
    return did.starts_with(prefix) && hail::record::decode_pk(std::string_view(did).substr(prefix.size())).has_value();
}

// The link as it is read: white space around it gone, a web form brought
// to the fragment form.
std::string plain_of(std::string_view link) { return pairing::plain_link(trim_unicode_space(link)); }

}  // namespace

ContactAsks contact_asks() {
    return ContactAsks{
        [](Daemon& d, std::string_view home_link) { return ask_followed(d, home_link); },
        [](Daemon& d, std::string_view home_link, const std::string& body) {
            return ask_at_home(d, "INVITE.LEAVE", home_link, body);
        },
    };
}

std::optional<std::string> follows_me(Daemon& d, std::string_view to, const ContactAsks& asks) {
    if (!is_followed(d, to)) return "Follow them first.";
    const auto record = person_record_of(d, to);
    if (!record || !record->profile || record->profile->empty()) return std::string(k_unreached);
    const std::optional<bool> follows = asks.followed(d, *record->profile);
    if (!follows) return std::string(k_unreached);
    if (!*follows) return "They don't follow you yet.";
    return std::nullopt;
}

void note_asked(Daemon& d, const json& id, std::string_view to) {
    if (!id.is_string()) return;
    const std::string& hash = id.get_ref<const std::string&>();
    // One hold from the read to the write, so that a spend or a prune at
    // the same time is not written over.
    const auto held = d.own_rows().me_lock.lock_blocking();
    auto invite = invite_row(d, hash);
    if (!invite) return;
    invite->for_ = std::string(to);
    if (auto put = put_invite(d, hash, invite); !put) std::cerr << "invite: " << put.error().message << "\n";
}

Result<json> invite_contact_with(Daemon& d, const std::optional<std::string>& to, bool live, const ContactAsks& asks) {
    if (live) return mint_live(d);
    const std::string link = TRY(mint_at_home(d, "", roles::Role::viewer));
    json out = json::object();
    const auto id = invite_id(link);
    out["id"] = id ? json(*id) : json(nullptr);
    out["link"] = link;
    if (!to) return out;
    if (auto why = follows_me(d, *to, asks)) {
        out["why"] = std::move(*why);
        return out;
    }
    json body = json::object();
    body["connect"] = true;
    body["from_name"] = d.display().name;
    body["link"] = link;
    if (auto left = leave_at_home_with(d, *to, body, asks.leave); !left) {
        out["why"] = left.error().message;
        return out;
    }
    out["left"] = true;
    note_asked(d, out["id"], *to);
    return out;
}

Result<json> invite_contact(Daemon& d, const std::optional<std::string>& to, bool live) {
    return invite_contact_with(d, to, live, contact_asks());
}

PeekSteps peek_steps() {
    return PeekSteps{
        [](Daemon& d, std::string_view link) { return door_of_link(d, link); },
        [](Daemon& d, const HomeDoors& doors, const std::string& line) {
            return ask_at_doors(d, doors.ways, doors.address, doors.key, line, "", true);
        },
    };
}

Result<json> peek_answer(const json& answered) {
    const json& from = answered.is_object() && answered.contains("from") ? answered["from"] : json(nullptr);
    if (!names_person(from)) return fail(ErrorKind::invalid, "the inviter's home said no one");
    json out = json::object();
    out["color"] = cut_text(answered, "color");
    out["from"] = from;
    out["from_name"] = cut_text(answered, "from_name");
    const auto live = answered.find("live");
    out["live"] = live != answered.end() && live->is_boolean() && live->get<bool>();
    const auto people = answered.find("people");
    out["people"] = people != answered.end() && people->is_number_unsigned() ? *people : json(nullptr);
    out["role"] = cut_text(answered, "role");
    out["space"] = cut_text(answered, "space");
    return out;
}

Result<json> peek_invitation_with(Daemon& d, std::string_view link, const PeekSteps& steps) {
    const std::string plain = plain_of(link);
    const auto code = invite_code(plain);
    if (!code) return fail(ErrorKind::invalid, "that link carries no invitation");
    // One's own link is known by its address alone: nothing is asked of
    // the relays or the doors for it.
    if (const auto keys = parse_link_keys(plain); keys && (keys->address == home_address(d) || space(d, keys->address)))
        return json{{"own", true}};
    const HomeDoors doors = TRY(steps.resolve(d, plain));
    const std::string body = TRY(steps.ask(d, doors, "INVITE.PEEK " + *code));
    const json answered = json::parse(body, nullptr, false);
    if (answered.is_discarded()) return fail(ErrorKind::invalid, "the inviter's home answered no JSON");
    return peek_answer(answered);
}

Result<json> peek_invitation(Daemon& d, std::string_view link) { return peek_invitation_with(d, link, peek_steps()); }

Result<json> join_space(Daemon& d, std::string_view link, std::optional<std::string_view> door) {
    const std::string plain = plain_of(link);
    if (invite_code(plain)) return take_invite(d, plain);
    const auto keys = parse_link_keys(plain);
    const bool kept_before = keys && replica_dir(d, keys->address).has_value();
    const std::string address = TRY(join_as(d, plain, std::nullopt, door, false, std::nullopt, {}));
    joined_again(d, address);
    json out{{"address", address}};
    if (kept_before) out["again"] = true;
    if (removed_copy(d, address)) out["removed"] = true;
    return out;
}

}  // namespace tarnwick::daemon
