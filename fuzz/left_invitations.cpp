// What another person's daemon leaves at this home: a left invitation read
// into the waiting invitation kept here. Input: JSON text. A kept row
// names the address it was given, its sender, a role word (empty only for
// an offer to connect), names no longer than their cuts and a chat id
// within its bytes; reading the row as a body again keeps it the same.

#include <string>

#include "daemon/invites/left_forms.hpp"
#include "fuzz_util.hpp"
#include "util/utf8.hpp"

namespace tarnwick::fuzz::target_left_invitations {

namespace {
// A door request's body is bounded far below this.
constexpr std::size_t k_max_input = 65'536;
}  // namespace

TARNWICK_FUZZ_TARGET(left_invitations) {
    using namespace tarnwick;
    if (size > k_max_input) return -1;
    const auto body = parse_json(fuzz::text_of(data, size));
    if (!body) return 0;
    (void)daemon::offers_connect(*body);
    const auto kept = daemon::waiting_invitation(*body, "address", "did:dht:sender", 7);
    if (!kept) return 0;
    const json& row = *kept;
    fuzz::require(row.at("address") == "address" && row.at("from") == "did:dht:sender" && row.at("at") == 7,
                  "left: the row does not name what it was given");
    const std::string role = row.at("role").get<std::string>();
    const bool connect = row.at("connect").get<bool>();
    fuzz::require(connect ? role.empty() : roles::role_named(role).has_value(), "left: a role kept that names none");
    fuzz::require(utf8_count(row.at("space").get<std::string>()) <= daemon::k_left_space_chars &&
                      utf8_count(row.at("from_name").get<std::string>()) <= daemon::k_left_from_chars,
                  "left: a name kept past its cut");
    fuzz::require(row.at("chat").is_null() || row.at("chat").get<std::string>().size() <= daemon::k_left_chat_bytes,
                  "left: a chat id kept past its bytes");
    const auto again = daemon::waiting_invitation(row, "address", "did:dht:sender", 7);
    fuzz::require(again && *again == row, "left: a kept row reads differently as a body");
    return 0;
}

}  // namespace tarnwick::fuzz::target_left_invitations
