// The rows that carry a space's keys sealed to this person, as other
// devices write them: the cap row's sealed link keys and an owner row's
// sealed record key, opened with this person's identity key. Whatever the
// bytes, opening never fails loudly and gives a key only for an entry
// sealed to this identity under the right associated data.

#include <string>

#include "fuzz_util.hpp"
#include "rows/sealed_rows.hpp"
#include "util/json.hpp"

namespace tarnwick::fuzz::target_sealed_rows {

namespace {
// A row value is at most 65,536 bytes.
constexpr std::size_t k_max_input = 65'536;

const tarnwick::hail::SigningKey& identity() {
    static const tarnwick::hail::SigningKey key = [] {
        std::array<std::uint8_t, 32> secret{};
        secret.fill(7);
        return tarnwick::hail::SigningKey(secret);
    }();
    return key;
}
}  // namespace

TARNWICK_FUZZ_TARGET(sealed_rows) {
    using namespace tarnwick;
    if (size > k_max_input) return -1;
    const auto text = fuzz::text_of(data, size);
    const std::string did = "did:dht:" + identity().address();

    if (const auto row = space::CapRow::parse(text)) {
        const auto key = space::open_cap_key(*row, did, identity());
        const auto again = space::open_cap_key(*row, did, identity());
        fuzz::require(key.has_value() == again.has_value() && (!key || *key == *again), "cap row: opens two ways");
        if (key) fuzz::require(row->keys.contains(did), "cap row: opened an entry not named to this person");
    }

    const std::string row_key = "settings/owner/" + identity().address();
    if (const auto key = space::open_owner_key(row_key, text, did, identity())) {
        const auto value = parse_json_strict(text);
        fuzz::require(value.has_value() && value->is_object(), "owner row: opened a value that does not read");
        const auto named = value->find("did");
        fuzz::require(named != value->end() && named->is_string() && named->get<std::string>() == did,
                      "owner row: opened a row named to someone else");
        fuzz::require(!space::open_owner_key("settings/owner/other", text, did, identity()),
                      "owner row: opened under another row's key");
    }
    return 0;
}

}  // namespace tarnwick::fuzz::target_sealed_rows
