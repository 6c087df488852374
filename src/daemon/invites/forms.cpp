/*
 * Converts invitations, codes, marks and links between their stored or sent text and typed values.
 * A record leaves through to_text and comes back through read_invite_text, which parses it and
 * hands the object to read_invite. Codes take one path: cut from the link, hashed, then put behind
 * a prefix as a row key, so a lookup needs only the link or code. Malformed input yields an empty
 * optional or an error result, not a partly filled value.
 */
#include "daemon/invites/forms.hpp"

#include "daemon/tap.hpp"
#include "model/pairing_links.hpp"
#include "util/blake3.hpp"
#include "util/bytes.hpp"

namespace tarnwick::daemon {
namespace {

// A text member: empty when missing, none when it is not a string.
bool text_member(const json& value, const char* name, std::string& out) {
    const auto found = value.find(name);
    if (found == value.end()) return true;
    if (!found->is_string()) return false;
    out = found->get<std::string>();
    return true;
}

// Unlike text_member, a missing member fails here. Negative numbers and fractions fail too, even
// 5.0.
bool seconds_member(const json& value, const char* name, std::uint64_t& out) {
    const auto found = value.find(name);
    if (found == value.end() || !found->is_number_unsigned()) return false;
    out = found->get<std::uint64_t>();
    return true;
}

}  // namespace

std::string Invite::to_text() const {
    ordered_json out = ordered_json::object();
    out["home"] = home;
    out["space"] = space;
    // Dropping empty texts loses nothing: text_member reads a missing member back as empty.
    if (!to.empty()) out["to"] = to;
    if (!for_.empty()) out["for"] = for_;
    out["role"] = roles::to_string(role);
    out["minted"] = minted;
    out["expires"] = expires;
    return to_compact(out);
}

std::optional<Invite> read_invite(const json& value) {
    if (!value.is_object()) return std::nullopt;
    Invite out;
    if (const auto home = value.find("home"); home != value.end()) {
        if (!home->is_boolean()) return std::nullopt;
        out.home = home->get<bool>();
    }
    if (!text_member(value, "space", out.space) || !text_member(value, "to", out.to) ||
        !text_member(value, "for", out.for_))
        return std::nullopt;
    const auto role = value.find("role");
    if (role == value.end() || !role->is_string()) return std::nullopt;
    // An unknown word rejects the whole record instead of leaving the default viewer role in
    // place.
    const auto word = roles::role_from_str(role->get<std::string>());
    if (!word) return std::nullopt;
    out.role = *word;
    // The contains test makes `minted` optional, since seconds_member alone would refuse its
    // absence.
    if (value.contains("minted") && !seconds_member(value, "minted", out.minted)) return std::nullopt;
    if (!seconds_member(value, "expires", out.expires)) return std::nullopt;
    return out;
}

std::optional<Invite> read_invite_text(std::string_view text) {
    auto value = parse_json(text);
    if (!value) return std::nullopt;
    return read_invite(*value);
}

std::optional<std::string> invite_code(std::string_view link) {
    const std::string plain = pairing::plain_link(link);
    const auto plus = plain.rfind('+');
    // A plain link ending in "x+ab" gives "ab"; one ending in "+" gives none.
    if (plus == std::string::npos || plus + 1 == plain.size()) return std::nullopt;
    return plain.substr(plus + 1);
}

// Letter case matters: "ab" and "AB" name different invitations.
std::string invite_hash(std::string_view code) { return blake3_hex(as_bytes(code)); }

std::optional<std::string> invite_id(std::string_view link) {
    const auto code = invite_code(link);
    if (!code) return std::nullopt;
    return invite_hash(*code);
}

std::string invitation_link(std::string_view home_address, std::string_view capability, std::string_view code) {
    return "#" + std::string(home_address) + ":" + std::string(capability) + "+" + std::string(code);
}

std::string invite_row_key(std::string_view hash) { return std::string(k_invite_prefix) + std::string(hash); }

// Takes the code itself, whereas invite_row_key takes a finished hash; a hash passed here would be
// hashed again.
std::string mark_row_key(std::string_view prefix, std::string_view code) {
    return std::string(prefix) + invite_hash(code);
}

json mark_value(std::uint64_t until, const json& value) { return json::array({until, value}); }

std::optional<json> mark_counts(const json& mark, std::uint64_t now) {
    // The empty test must precede mark[0], which may not be read on an empty array.
    if (!mark.is_array() || mark.empty() || !mark[0].is_number_unsigned()) return std::nullopt;
    // With until 1000, a mark counts at 999 and no longer at 1000.
    if (now >= mark[0].get<std::uint64_t>()) return std::nullopt;
    // A JSON null result still means the mark counts; callers must test the optional, not the
    // value.
    return mark.size() > 1 ? mark[1] : json(nullptr);
}

Result<LinkKeys> parse_link_keys(std::string_view link) {
    const boot::HomeLink read = TRY(boot::read_home_link(pairing::plain_link(link)));
    LinkKeys out{read.address, read.door_key, std::nullopt};
    // An absent record_key tells the caller that the door key serves for both.
    if (!(read.record_key == read.door_key)) out.record_key = read.record_key;
    return out;
}

}  // namespace tarnwick::daemon
