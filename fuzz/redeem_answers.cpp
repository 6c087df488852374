// What an inviter's home answers to a redeem: the answer read, and the
// offered invitation it becomes read into the waiting invitation kept
// here. Input: the answer's body. A read answer names an identity; the
// offer never asks for a further link to be taken, and its accept names
// the home it came from.

#include <string>

#include "daemon/invites/left_forms.hpp"
#include "daemon/invites/take_forms.hpp"
#include "fuzz_util.hpp"

namespace tarnwick::fuzz::target_redeem_answers {

namespace {
constexpr std::size_t k_max_input = 65'536;
constexpr std::string_view k_home = "#home:cap";
}  // namespace

TARNWICK_FUZZ_TARGET(redeem_answers) {
    using namespace tarnwick;
    if (size > k_max_input) return -1;
    const auto answer = daemon::read_redeem_answer(fuzz::text_of(data, size));
    if (!answer) return 0;
    fuzz::require(answer->from.starts_with("did:dht:") && answer->from.size() > 8, "redeem: no identity read");
    fuzz::require(parse_json(answer->card).has_value(), "redeem: the card is not handed on as JSON");
    const json record = daemon::taken_record(*answer);
    fuzz::require(record.at("from") == answer->from && record.contains("space"), "redeem: a record without its keys");
    if (!answer->space.is_object()) {
        fuzz::require(record.at("space").is_null(), "redeem: a space named without an offer");
        return 0;
    }
    const json offered = daemon::offered_invitation(answer->space, answer->from_name, k_home);
    fuzz::require(!daemon::offers_connect(offered), "redeem: an offer to take a further link");
    fuzz::require(offered.at("accept").at("home") == k_home, "redeem: an accept naming another home");
    const auto kept = daemon::waiting_invitation(offered, "address", answer->from, 7);
    if (!kept) return 0;
    fuzz::require(kept->at("connect") == false, "redeem: a waiting offer to connect");
    const json& accept = kept->at("accept");
    fuzz::require(accept.is_null() || (accept.at("home") == k_home && accept.at("code").is_string()),
                  "redeem: an accept kept without its home or code");
    return 0;
}

}  // namespace tarnwick::fuzz::target_redeem_answers
