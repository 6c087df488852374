// The rows other devices write that seating, hosting and the sessions
// elsewhere read: seat, offer, host, session and door rows, and the sealed
// seat keys under "me/seatkey/". The input is a row key, a newline and the
// row's value. What reads writes back to text that reads the same; a
// sealed key opens only under its own row key, and a value that is no
// sealing of a 32-byte key never passes for one.

#include <map>
#include <string>

#include "fuzz_util.hpp"
#include "model/doors_seats.hpp"
#include "model/row_values.hpp"
#include "rows/multihost.hpp"
#include "substrate/keys.hpp"
#include "substrate/seal.hpp"
#include "util/encoding.hpp"

namespace tarnwick::fuzz::target_seat_rows {

namespace {
constexpr std::size_t k_max_input = 256 + 1 + 65'536;

const tarnwick::hail::SigningKey& device() {
    static const tarnwick::hail::SigningKey key = tarnwick::hail::SigningKey::generate();
    return key;
}
}  // namespace

TARNWICK_FUZZ_TARGET(seat_rows) {
    using namespace tarnwick;
    if (size > k_max_input) return -1;
    const auto text = fuzz::text_of(data, size);
    const auto cut = text.find('\n');
    const std::string key(text.substr(0, cut));
    const std::string_view value = cut == std::string_view::npos ? std::string_view{} : text.substr(cut + 1);

    if (const auto offer = multihost::OfferRow::parse(value)) {
        const auto again = multihost::OfferRow::parse(offer->to_text());
        fuzz::require(again.has_value() && *again == *offer, "offer row: its own text reads otherwise");
    }
    if (const auto seat = space::SeatRow::parse(value)) {
        std::map<std::string, space::SeatRow> seats{{key, *seat}};
        const auto id = key.substr(0, key.find('/'));
        const auto choice = space::my_seat(seats, id, seat->by);
        fuzz::require(choice.key.starts_with("seat/" + id), "my_seat: a key of another id");
        if (choice.row) fuzz::require(choice.row->by == seat->by || choice.row->multi, "my_seat: someone else's row");
    }
    (void)space::SessionRow::parse(value);
    (void)space::DoorRow::parse(value);

    // A sealed seat key: opens under its own row key only, and only a
    // sealing of 32 bytes counts as a key.
    if (const auto sealed = base64url_decode(value)) {
        if (const auto opened = hail::delegation::open_with(device(), *sealed, as_bytes(key)))
            fuzz::require(opened->size() == sealed->size() - hail::delegation::k_seal_overhead,
                          "sealed key: opened to another length");
    }
    if (value.size() == 32) {
        const auto sealed = hail::delegation::seal_to(device().address(), as_bytes(value), as_bytes(key));
        fuzz::require(sealed.has_value(), "sealed key: could not seal");
        const auto opened = hail::delegation::open_with(device(), *sealed, as_bytes(key));
        fuzz::require(opened.has_value() && as_text(*opened) == value, "sealed key: does not open to itself");
        fuzz::require(!hail::delegation::open_with(device(), *sealed, as_bytes(key + "/")).has_value(),
                      "sealed key: opens under another row key");
    }
    return 0;
}

}  // namespace tarnwick::fuzz::target_seat_rows
