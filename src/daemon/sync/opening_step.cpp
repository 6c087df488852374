// The opening of one exchange with one door: sign-in, the person's card,
// the door's view and, for the person's own devices, the current key.

#include <iostream>

#include "daemon/sync/steps.hpp"
#include "model/people_rules.hpp"
#include "model/roles.hpp"
#include "model/row_keys.hpp"
#include "peer/verbs.hpp"

namespace tarnwick::daemon {

bool own_device(const std::optional<std::string>& device, std::string_view person) {
    if (!device || person.empty()) return false;
    const auto parts = space::device_parts(*device);
    return parts && parts->first == person;
}

std::string peer_key(const std::optional<std::string>& device, std::string_view way) {
    return device ? *device : std::string(way);
}

peer::PeerResult<Opened> open_sync(OpeningAsk ask) {
    std::pair<peer::Hello, std::size_t> signed_in;
    if (ask.kept && !ask.keys.empty()) signed_in = {std::move(*ask.kept), 0};
    else signed_in = TRY(peer::hello_with(ask.way, ask.address, ask.signer, ask.keys));
    auto& [hello, index] = signed_in;
    Opened out{.token = std::move(hello.token), .key = ask.keys[index], .view = {}, .current = {},
               .delegation = {}, .via = std::move(hello.door), .key_index = index, .card_at = hello.card_at};
    // A signer without a delegation of its own has none to renew: whatever
    // the door sent is not taken.
    if (ask.signer.delegation) out.delegation = std::move(hello.delegation);
    const peer::Door at{ask.way, ask.address, out.key, out.token};

    if (ask.card && (!hello.card_at || ask.card->at > *hello.card_at)) {
        // The door's status is its own business: only a request that never
        // got its answer is worth a line.
        if (auto put = peer::put_card(at, to_compact(people::card_json(*ask.card, ask.card_photo))); !put)
            std::cerr << "card for " << ask.address << ": " << put.error().message() << "\n";
        else if (*put >= 200 && *put < 300)
            out.card_at = ask.card->at;
    }

    out.view = TRY(peer::space_view(at));

    const bool missing = !ask.record_key_held || new_session_in(out.view, ask.seat_ids);
    if (owner_in(out.view) && !ask.owner_row_removed && !ask.key_settled && missing &&
        own_device(ask.device, ask.person))
        out.current = TRY(peer::key_current(at));
    return out;
}

}  // namespace tarnwick::daemon
