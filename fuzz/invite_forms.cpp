// What reaches an inviter's home and an invitee from outside: a link read
// (made plain, its code after the last "+", its address and keys) and an
// invitation row's JSON read as an `Invite`. Input: the first byte picks
// the reader, the rest is the text. A record read writes back to a text
// that reads as the same record; a link's code is what follows its last
// "+" and names the same invitation as its id; keys read from a link read
// the same from its plain form.

#include <string>

#include "daemon/invites/forms.hpp"
#include "fuzz_util.hpp"
#include "model/pairing_links.hpp"

namespace tarnwick::fuzz::target_invite_forms {

namespace {
// A row value is at most 65,536 bytes; links are far shorter.
constexpr std::size_t k_max_input = 65'537;
}  // namespace

TARNWICK_FUZZ_TARGET(invite_forms) {
    using namespace tarnwick;
    if (size == 0 || size > k_max_input) return -1;
    const std::string_view text = fuzz::text_of(data + 1, size - 1);
    if (data[0] & 1) {
        const auto invite = daemon::read_invite_text(text);
        if (invite) {
            const std::string written = invite->to_text();
            const auto again = daemon::read_invite_text(written);
            fuzz::require(again && *again == *invite, "invites: a record does not read back as written");
            fuzz::require(again->to_text() == written, "invites: a record is written two ways");
        }
        const auto mark = parse_json(text);
        if (mark) (void)daemon::mark_counts(*mark, 1'800'000'000);
        return 0;
    }
    const std::string plain = pairing::plain_link(text);
    const auto code = daemon::invite_code(text);
    if (code) {
        fuzz::require(!code->empty() && code->find('+') == std::string::npos, "invites: a code holds a '+'");
        fuzz::require(plain.ends_with("+" + *code), "invites: a code is not the plain link's tail");
        fuzz::require(daemon::invite_id(text) == daemon::invite_hash(*code), "invites: the id is not the code's hash");
        fuzz::require(daemon::invite_hash(*code).size() == 64, "invites: a hash is not 64 characters");
    } else {
        fuzz::require(!daemon::invite_id(text), "invites: an id without a code");
    }
    const auto keys = daemon::parse_link_keys(text);
    const auto again = daemon::parse_link_keys(plain);
    fuzz::require(keys.has_value() == again.has_value(), "invites: a link reads otherwise once plain");
    if (keys) {
        fuzz::require(keys->address == again->address && keys->door_key == again->door_key,
                      "invites: a link's keys differ once plain");
        fuzz::require(!keys->record_key || !(*keys->record_key == keys->door_key),
                      "invites: a record key equal to the door key is kept apart");
    }
    return 0;
}

}  // namespace tarnwick::fuzz::target_invite_forms
