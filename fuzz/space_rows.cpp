// The rows of a space that other devices write, read by the space model:
// reach marks on publish rows, settings values and places, and seat and door
// rows as the seat and door rules take them. The input is a row key, a
// newline and the row's value. A mark writes back to text that reads to the
// same mark; what the checks accept, the readers take.

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_util.hpp"
#include "model/doors_seats.hpp"
#include "model/reach.hpp"
#include "model/settings.hpp"
#include "model/space_paths.hpp"
#include "rows/published.hpp"
#include "util/utf8.hpp"

namespace tarnwick::fuzz::target_space_rows {

namespace {
// A row key is at most 256 bytes and a value at most 65,536.
constexpr std::size_t k_max_input = 256 + 1 + 65'536;

// A value is taken as a publish row's mark and checked against itself: what parses must obey the
// mark rules and survive being written and read again.
void marks(std::string_view value) {
    using namespace tarnwick;
    const auto mark = space::Reach::parse_mark(value);
    // The check and the parser must agree both ways, so this runs before the early return: a value
    // that one takes and the other refuses fails here even when there is no mark.
    fuzz::require(space::check_publish(value).has_value() == mark.has_value(), "check_publish: differs from the reader");
    if (!mark) return;
    // Only an open reach may carry generation 0.
    fuzz::require(mark->reach.kind() == space::Reach::Kind::open || mark->reach.generation() != 0,
                  "mark: generation 0");
    // A mark without a secret has an empty optional, not an empty string.
    fuzz::require(!mark->secret || !mark->secret->empty(), "mark: empty secret");
    const auto again = space::Reach::parse_mark(mark->reach.row_with(mark->secret));
    fuzz::require(again.has_value() && again->reach == mark->reach, "mark: its own row text reads otherwise");
    // For an open reach the secret is not compared, so its row text may leave it out.
    if (mark->reach.kind() != space::Reach::Kind::open)
        fuzz::require(again->secret == mark->secret, "mark: its own row text loses the secret");
    // Naming a mark's own word over that mark must work under both rotations, and the row it gives
    // must parse again.
    for (const auto rotate : {space::Reach::Rotate::keep, space::Reach::Rotate::renew}) {
        const auto named = space::Reach::named(mark->reach.word(), mark->reach, rotate);
        fuzz::require(named.has_value() && space::Reach::parse(named->row()).has_value(),
                      "named: its own word gives no mark");
    }
}

void published(std::string_view key, std::string_view value) {
    using namespace tarnwick;
    space::Published p;
    p.take_row(key, value);
    // This second row has a key built from the input and a fixed value, so the lookups by `value`
    // below have a row to meet even when the input's own row is no publish row.
    p.take_row(std::string(space::k_publish_file_rows) + std::string(value), "link:3:k");
    (void)p.reaches(key);
    (void)p.reaches(value);
    // The covering key is compared with the slashes trimmed from the path, since the raw value may
    // begin or end with some.
    if (const auto over = p.row_over(value))
        fuzz::require(space::under(space::trim_slashes(value), over->first), "row_over: key does not cover");
    (void)p.reach_of(key);
    (void)p.secret_of(key);
    (void)p.reach_of_row(space::SessionRow{.id = std::string(value), .path = std::string(value), .runtime = "static"});
    std::vector<space::Entry> entries = {space::Entry{.name = std::string(value)}};
    space::mark_published(entries, key, p);
    (void)space::Published(p).opened(key, space::Reach::parse(value));
    (void)space::Published(p).in_open_space();
}

void settings(std::string_view key, std::string_view value) {
    using namespace tarnwick;
    const auto checked = space::check_setting(key, value);
    space::Settings s;
    s.take(key, value);
    const bool known = std::ranges::find(space::k_setting_rows, key) != space::k_setting_rows.end();
    // For a known key, an accepted value must move the settings off their defaults and a refused
    // one must leave them there. Unknown keys are exempt.
    fuzz::require(!known || (s != space::Settings{}) == checked.has_value(), "settings: take differs from the check");
    space::Space record;
    (void)record.take_settings(s);
    (void)space::check_place(key, value);
    (void)space::check_frame_id(value);
    (void)space::session_id_ok(value);
    // `<=` on two bools reads as "implies": valid text cut inside a character gives 1 <= 0 and
    // fails, while invalid input gives 0 and passes either way.
    fuzz::require(utf8_valid(value) <= utf8_valid(space::said(value)), "said: cut inside a character");
    (void)space::layout_id_of(value);
}

void seats_and_doors(std::string_view key, std::string_view value) {
    using namespace tarnwick;
    if (auto seat = space::SeatRow::parse(value)) {
        const std::map<std::string, space::SeatRow> seats = {{std::string(key), *seat}};
        // The id is the key up to its first slash, "ab" for "ab/cd", or the whole key when it has
        // none.
        const auto choice = space::my_seat(seats, key.substr(0, key.find('/')), seat->by);
        fuzz::require(choice.key.starts_with("seat/"), "my_seat: key outside the seat rows");
        // With one seat in the map, a returned row can only be that one.
        if (choice.row) fuzz::require(*choice.row == *seat, "my_seat: another row");
    }
    if (auto door = space::DoorRow::parse(value)) {
        // Both pairs hold the same row and may even share a key; the vector keeps both, so the
        // ranking must return two.
        const std::vector<space::DoorPair> doors = {{std::string(key), *door}, {"did:dht:o#d", *door}};
        const auto order = space::rank_doors(doors, std::string_view("did:dht:o"), door->at,
                                             [](const space::DoorPair& d) { return std::optional(d.first); });
        fuzz::require(order.size() == 2, "rank_doors: lost a door");
    }
}
}  // namespace

TARNWICK_FUZZ_TARGET(space_rows) {
    // The limit bounds the sum, not each part: a key over 256 bytes still gets through with a
    // shorter value.
    if (size > k_max_input) return -1;
    const auto text = tarnwick::fuzz::text_of(data, size);
    const auto newline = text.find('\n');
    // Without a newline the whole input is the value and the key is empty. Otherwise the first
    // newline splits, and later ones stay in the value.
    const std::string_view key = newline == std::string_view::npos ? std::string_view{} : text.substr(0, newline);
    const std::string_view value = newline == std::string_view::npos ? text : text.substr(newline + 1);
    marks(value);
    published(key, value);
    settings(key, value);
    seats_and_doors(key, value);
    return 0;
}

}  // namespace tarnwick::fuzz::target_space_rows
