// The rows other devices write that seating, hosting and the sessions
// elsewhere read: seat, offer, host, session and door rows, and the sealed
// seat keys under "me/seatkey/". The input is a row key, a newline and the
// row's value. What reads writes back to text that reads the same; a
// sealed key opens only under its own row key, and a value that is no
// sealing of a 32-byte key never passes for one. The same input read as
// rows, one "key<TAB>value" a line, fills a space's store: the hosting view
// names only multi-host sessions and the hosts that read, and of the
// listed hosts that are on exactly one leads.

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "fuzz_util.hpp"
#include "rows_input.hpp"
#include "model/doors_seats.hpp"
#include "model/row_values.hpp"
#include "rows/multihost.hpp"
#include "rows/row_readers.hpp"
#include "store/store.hpp"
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

constexpr std::uint64_t k_now = 1'000'000;

// The input's rows in a fresh store; leads and the hosting view over them.
void hosting_rows(std::string_view text) {
    using namespace tarnwick;
    const store::Store rows = fuzz::rows_of(text, std::filesystem::temp_directory_path() / "fuzz_seat_rows");
    const auto multi = multihost::multi_in(rows);
    const auto hosts = multihost::hosts_in(rows);
    const auto doors = space::doors_in(rows);
    const json view = multihost::hosting_view(rows, k_now);
    fuzz::require(view.is_object() && view.size() == multi.size(), "hosting view: not one key per multi-host session");
    std::map<std::string, std::size_t> shown;
    for (const auto& host : hosts) {
        if (!multi.contains(host.session)) {
            fuzz::require(multihost::leads(rows, host.session, host.device, k_now),
                          "leads: a session one device serves is not led by whoever asks");
            continue;
        }
        const json& entry = view.at(host.session).at(shown[host.session]++);
        fuzz::require(entry.at("device") == host.device && entry.at("listed") == host.listed,
                      "hosting view: a host shown otherwise than it reads");
        const auto door = doors.find(host.device);
        fuzz::require(door == doors.end() ? entry.at("on").is_null() : entry.at("on").is_boolean(),
                      "hosting view: on is not null exactly for a device without a door row");
    }
    for (const auto& id : multi) {
        fuzz::require(view.at(id).size() == shown[id], "hosting view: a host too many");
        std::set<std::string> on;
        for (const auto& host : hosts)
            if (host.session == id && host.listed)
                if (const auto door = doors.find(host.device); door != doors.end() && door->second.at + 4200 >= k_now)
                    on.insert(host.device);
        std::size_t leaders = 0;
        for (const auto& device : on) leaders += multihost::leads(rows, id, device, k_now) ? 1 : 0;
        fuzz::require(on.empty() || leaders == 1, "leads: not exactly one of the listed hosts that are on");
        if (!on.empty())
            fuzz::require(multihost::leads(rows, id, *on.begin(), k_now), "leads: the lowest host on does not lead");
    }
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
    if (!value.empty() && value.front() == '[') {
        // The array form reads as the object form does.
        if (const auto offer = multihost::OfferRow::parse(value)) {
            const auto object = multihost::OfferRow::parse(offer->to_text());
            fuzz::require(object.has_value() && *object == *offer, "offer row: the array reads otherwise than its object");
        }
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
    hosting_rows(text);
    return 0;
}

}  // namespace tarnwick::fuzz::target_seat_rows
