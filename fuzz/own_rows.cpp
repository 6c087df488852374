// The readers of the person's own rows as other devices write them: a
// sealed row's value decoded, opened under a fixed own-rows key and parsed,
// a secret row opened with a fixed identity, the address of an act, and a
// synced setting taken into a keeper. Input: a row key or setting name, a
// newline, then the value.

#include <string>

#include "fuzz_util.hpp"
#include "model/own_rows.hpp"
#include "util/encoding.hpp"
#include "util/json.hpp"

namespace tarnwick::fuzz::target_own_rows {

namespace {
// A row value is at most 65,536 bytes, a key 256.
constexpr std::size_t k_max_input = 65'536 + 257;

const tarnwick::hail::CapabilityKey& own_rows_key() {
    static const tarnwick::hail::CapabilityKey key = [] {
        std::array<std::uint8_t, 32> bytes{};
        bytes.fill(3);
        return tarnwick::hail::CapabilityKey(bytes);
    }();
    return key;
}

const tarnwick::hail::SigningKey& identity() {
    static const tarnwick::hail::SigningKey key = [] {
        std::array<std::uint8_t, 32> secret{};
        secret.fill(7);
        return tarnwick::hail::SigningKey(secret);
    }();
    return key;
}

// A keeper with every synced setting set, so that clearing counts as change.
tarnwick::keeper::Keeper full_keeper() {
    tarnwick::keeper::Keeper k;
    k.mode = "day";
    k.presence = true;
    k.chat_sound = false;
    k.public_profile = true;
    k.mailboxes = std::vector<std::string>{"a"};
    k.ai_work = tarnwick::keeper::AiWork{true, "s"};
    k.backup = tarnwick::keeper::Backup{10, {"x"}};
    k.backups = tarnwick::backup::Settings{true, 30, 10};
    return k;
}
}  // namespace

TARNWICK_FUZZ_TARGET(own_rows) {
    using namespace tarnwick;
    if (size > k_max_input) return -1;
    const auto text = fuzz::text_of(data, size);
    const auto newline = text.find('\n');
    const std::string_view row = newline == std::string_view::npos ? std::string_view() : text.substr(0, newline);
    const std::string_view value = newline == std::string_view::npos ? text : text.substr(newline + 1);

    if (const auto opened = me::open_value(own_rows_key(), row, value)) {
        fuzz::require(base64url_encode(*base64url_decode(value)) == value, "sealed row: opened a value not canonical");
        fuzz::require(!me::open_value(own_rows_key(), std::string(row) + "x", value),
                      "sealed row: opened under another row key");
        const auto sealed = me::seal_value(own_rows_key(), row, to_compact(*opened));
        fuzz::require(sealed.has_value(), "sealed row: an opened value does not seal again");
        const auto again = me::open_value(own_rows_key(), row, *sealed);
        fuzz::require(again && to_compact(*again) == to_compact(*opened), "sealed row: sealing again changes it");
    }

    if (const auto secret = me::open_secret(identity(), row, value))
        fuzz::require(!me::open_secret(identity(), std::string(row) + "x", value),
                      "secret row: opened under another row key");

    if (const auto address = me::address_in(value)) {
        const auto parsed = parse_json(value);
        fuzz::require(parsed && parsed->is_object(), "act: an address from a value that is no object");
    }

    if (const auto setting = parse_json(value)) {
        for (keeper::Keeper k : {keeper::Keeper{}, full_keeper()}) {
            const std::string before = to_compact(k.serialize());
            const bool changed = me::take_setting(k, row, *setting);
            const std::string after = to_compact(k.serialize());
            if (!changed)
                fuzz::require(before == after, "setting: no change said, but the keeper moved");
            fuzz::require(!me::take_setting(k, row, *setting), "setting: taken twice, changed twice");
            fuzz::require(to_compact(k.serialize()) == after, "setting: the second take moved the keeper");
        }
    }
    return 0;
}

}  // namespace tarnwick::fuzz::target_own_rows
