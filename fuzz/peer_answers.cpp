// What another device's door answers to the verbs this device sends, read
// by the peer transport: the sign-in, the space's view, its current key, a
// seat and an op exchange. Each reader gets the same bytes; what it reads
// must hold what it promises (keys of 32 bytes, seats in ascending order,
// a non-empty seat address, a delegation re-written as sorted compact JSON,
// operations that write back as they read).

#include "fuzz_util.hpp"
#include "peer/answers.hpp"
#include "util/encoding.hpp"
#include "util/json.hpp"

namespace tarnwick::fuzz::target_peer_answers {

using namespace tarnwick;

TARNWICK_FUZZ_TARGET(peer_answers) {
    if (size > 64 * 1024) return -1;
    const std::string_view body = fuzz::text_of(data, size);

    if (auto hello = peer::read_hello(body); hello && hello->delegation) {
        auto bytes = base64url_decode(*hello->delegation);
        fuzz::require(bytes.has_value(), "hello: a delegation that is not base64url");
        auto parsed = parse_json(as_text(*bytes));
        fuzz::require(parsed && parsed->is_object(), "hello: a delegation that is not an object");
        fuzz::require(to_compact(*parsed) == as_text(*bytes), "hello: a delegation not in sorted compact form");
    }
    (void)peer::read_space(body);
    if (auto current = peer::read_key_current(body); current && *current) {
        const auto& seats = (*current)->seats;
        for (std::size_t i = 1; i < seats.size(); ++i)
            fuzz::require(seats[i - 1].first < seats[i].first, "key: seats out of order");
    }
    if (auto seat = peer::read_seat(body); seat && *seat) fuzz::require(!(*seat)->empty(), "seat: an empty address");
    if (auto synced = peer::read_sync(body)) {
        for (const auto& op : synced->ops) {
            auto again = store::read_op(op.to_json_text());
            fuzz::require(again && *again == op, "sync: an operation that does not write back as it read");
        }
    }
    return 0;
}

}  // namespace tarnwick::fuzz::target_peer_answers
