// The values of a space's reserved rows and member rows, which other
// devices write. Each record read writes back to text that reads to the
// same record; the lenient member-row reader never makes an owner.

#include "fuzz_util.hpp"
#include "model/roles.hpp"
#include "model/row_values.hpp"

namespace tarnwick::fuzz::target_row_values {

namespace {
// A row value is at most 65,536 bytes.
constexpr std::size_t k_max_input = 65'536;

template <class Record>
void round_trip(std::string_view text, const char* what) {
    const auto record = Record::parse(text);
    if (!record) return;
    const auto again = Record::parse(record->to_text());
    tarnwick::fuzz::require(again.has_value() && *again == *record, what);
}
}  // namespace

TARNWICK_FUZZ_TARGET(row_values) {
    using namespace tarnwick;
    if (size > k_max_input) return -1;
    const auto text = fuzz::text_of(data, size);
    round_trip<space::SessionRow>(text, "session row: its own text reads otherwise");
    round_trip<space::DoorRow>(text, "door row: its own text reads otherwise");
    round_trip<space::SeatRow>(text, "seat row: its own text reads otherwise");
    round_trip<space::CapRow>(text, "capability row: its own text reads otherwise");
    round_trip<space::RecordKey>(text, "record key row: its own text reads otherwise");
    round_trip<space::Preview>(text, "preview row: its own text reads otherwise");
    round_trip<space::Link>(text, "link row: its own text reads otherwise");
    (void)space::AllowRow::parse(text);
    if (const auto key = space::RecordKey::parse(text)) (void)key->capability_key();

    if (const auto member = roles::member_from_row("member/did:dht:x", text)) {
        fuzz::require(member->role != roles::Role::owner, "member row: made an owner");
        fuzz::require(member->did == "did:dht:x", "member row: identity changed");
    }
    if (const auto member = roles::member_from_row(text, "viewer")) {
        fuzz::require(!member->did.empty(), "member row: empty identity");
        fuzz::require(roles::trim_identity(member->did) == member->did, "member row: identity not trimmed");
    }
    if (const auto role = roles::role_from_str(text)) (void)roles::to_string(*role);
    return 0;
}

}  // namespace tarnwick::fuzz::target_row_values
