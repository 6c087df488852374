// The readers of the person's own rows as other devices write them: a
// sealed row's value decoded, opened under a fixed own-rows key and parsed,
// a secret row opened with a fixed identity, the address of an act, a
// synced setting taken into a keeper, and the applying pass's readers of
// acts, space rows, old whole lists, the removal notice and the record's
// rows (the value as it stands, and as plaintext sealed under the row key,
// so that the readers behind the seal see the fuzzed JSON; an act's also
// sealed as earlier builds sealed it, with no associated data). Input: a
// row key or setting name, a newline, then the value.

#include <string>

#include "fuzz_util.hpp"
#include "model/own_rows.hpp"
#include "model/own_rows_in.hpp"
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

// The applying pass's readers over one row, each run twice or against what
// it said it would leave out.
void applying_readers(std::string_view row, std::string_view value) {
    using namespace tarnwick;
    const auto& key = own_rows_key();
    const me::Rows rows = {{std::string(row), std::string(value)}};
    const me::RowKeys none;

    for (const std::string_view prefix : {std::string_view("me/left/"), std::string_view("me/paused/")}) {
        const auto acts = me::read_acts(rows, prefix, key);
        fuzz::require(acts.size() <= 1, "acts: one row gave two acts");
        if (!acts.empty())
            fuzz::require(row.starts_with(prefix) && me::open_act(key, row, value), "acts: an act from no act row");
    }

    const auto spaces = me::read_space_rows(rows, none, key);
    if (!spaces.empty()) {
        fuzz::require(me::open_value(key, row, value).has_value(), "space rows: a row from a value that does not open");
        me::RowKeys held;
        for (const auto& [address, found] : spaces) held.insert(me::sealed_row("me/space/", key, address));
        const auto again = me::read_space_rows(rows, held, key);
        if (row == "me/spaces") fuzz::require(again.empty(), "space rows: an old entry read over its own row");
        else fuzz::require(again == spaces, "space rows: the key set changed a row of its own");
    }

    const auto items = me::old_list_items(rows, none, key);
    if (!items.empty()) {
        me::RowKeys held;
        for (const auto& item : items) {
            fuzz::require(item.prefix == "me/contact/" || item.prefix == "me/follow/", "old lists: an item of no list");
            fuzz::require(item.value.is_object() && item.value.value("did", "") == item.did,
                          "old lists: an item whose value names another person");
            held.insert(me::sealed_row(item.prefix, key, item.did));
        }
        fuzz::require(me::old_list_items(rows, held, key).empty(), "old lists: an item written over its own row");
    }

    if (const auto answer = me::acknowledged(value, 42)) {
        const auto parsed = parse_json(*answer);
        fuzz::require(parsed && parsed->is_object() && parsed->at("acknowledged") == 42,
                      "removal: the answer does not carry its time");
        fuzz::require(me::acknowledged(*answer, 42) == answer, "removal: answering twice changes the answer");
    }

    for (keeper::Keeper k : {keeper::Keeper{}, full_keeper()}) {
        const std::string before = to_compact(k.serialize());
        const auto taken = me::take_keeper_rows(k, rows, none, "avatar", 1000);
        const std::string after = to_compact(k.serialize());
        if (!taken.changed) fuzz::require(before == after, "keeper rows: no change said, but the record moved");
        fuzz::require(!taken.display || taken.changed, "keeper rows: the display changed alone");
        const auto twice = me::take_keeper_rows(k, rows, none, "avatar", 1000);
        fuzz::require(!twice.changed && to_compact(k.serialize()) == after, "keeper rows: taken twice, changed twice");
        fuzz::require(keeper::Keeper::deserialize(after).has_value(), "keeper rows: the record no longer reads");
    }
}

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

    if (me::open_act(own_rows_key(), row, value) && !me::open_value(own_rows_key(), row, value))
        fuzz::require(!me::open_act(own_rows_key(), std::string(row) + "x", value),
                      "earlier act: opened under another row key");

    if (const auto secret = me::open_secret(identity(), row, value))
        fuzz::require(!me::open_secret(identity(), std::string(row) + "x", value),
                      "secret row: opened under another row key");

    if (const auto address = me::address_in(value)) {
        const auto parsed = parse_json(value);
        fuzz::require(parsed && parsed->is_object(), "act: an address from a value that is no object");
    }

    applying_readers(row, value);
    if (json_text_problem(value).empty() && (row.starts_with("me/space") || row.starts_with("me/left/") ||
                                            row.starts_with("me/paused/") || row == "me/book" ||
                                            row == "me/following"))
        if (const auto sealed = me::seal_value(own_rows_key(), row, value)) applying_readers(row, *sealed);
    if (json_text_problem(value).empty() && (row.starts_with("me/left/") || row.starts_with("me/paused/")))
        if (const auto sealed = own_rows_key().seal(as_bytes(value), ByteView()))
            applying_readers(row, base64url_encode(*sealed));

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
