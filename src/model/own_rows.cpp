/*
 * Names, seals and opens rows, and applies arriving settings to a `Keeper`. `sealed_act` derives a
 * row key with `sealed_row` and then seals the body under it with `seal_value`; `open_act` goes
 * the other way. Row keys serve as associated data, which ties a value to its row. Input that does
 * not decode, open or parse gives none rather than an error, and `take_setting` returns true only
 * when the keeper has changed.
 */
#include "model/own_rows.hpp"

#include <array>

#include "substrate/seal.hpp"
#include "substrate/text.hpp"
#include "util/blake3.hpp"
#include "util/encoding.hpp"

namespace tarnwick::me {
namespace {

// Nonce before the ciphertext, tag after it.
constexpr std::size_t k_seal_overhead = 12 + 16;

// Each prefix ends in "/" and is matched from the start of the name, so "cap/x" matches while
// "capx" does not, and "record_cap/" needs its own entry beside "cap/".
constexpr std::array<std::string_view, 5> k_secret_slots = {"space_key/", "seat_key/", "cap/", "record_cap/",
                                                            "record_key/"};
// The home's own-rows key travels the same way, so that every device of the
// person opens the rows another one sealed.
constexpr std::string_view k_own_rows_slot = "me_cap/";


// Sets `field` to the value read as T, or clears it on null; true when the
// field now differs.
template <class T>
bool take_plain(std::optional<T>& field, const json& value) {
    // The new value is built apart from the field, so a value of the wrong type returns false and
    // leaves the field as it was.
    std::optional<T> next;
    if (!value.is_null()) {
        if constexpr (std::is_same_v<T, bool>) {
            if (!value.is_boolean()) return false;
            next = value.get<bool>();
        } else if constexpr (std::is_same_v<T, std::string>) {
            if (!value.is_string()) return false;
            next = value.get<std::string>();
        } else {
            if (!value.is_array()) return false;
            std::vector<std::string> items;
            for (const auto& item : value) {
                // One item that is not text refuses the whole list; the items already read are
                // dropped with it.
                if (!item.is_string()) return false;
                items.push_back(item.get<std::string>());
            }
            next = std::move(items);
        }
    }
    if (next == field) return false;
    field = std::move(next);
    return true;
}

// Unlike the other settings, null does not clear a backup. Only a strictly later one replaces it:
// with 100 kept, an arriving 100 is ignored and 101 is taken, so rows arriving out of order cannot
// bring back an older record.
bool take_backup(keeper::Keeper& keeper, const json& value) {
    if (value.is_null()) return false;
    auto read = keeper::Backup::deserialize(value);
    if (!read) return false;
    if (keeper.backup && read->at <= keeper.backup->at) return false;
    keeper.backup = std::move(*read);
    return true;
}

// Null clears the field, but a value that does not read leaves it alone, so the two cases must
// stay apart.
bool take_ai_work(keeper::Keeper& keeper, const json& value) {
    std::optional<keeper::AiWork> next;
    if (!value.is_null()) {
        auto read = keeper::AiWork::deserialize(value);
        if (!read) return false;
        next = std::move(*read);
    }
    if (next == keeper.ai_work) return false;
    keeper.ai_work = std::move(next);
    return true;
}

// This device's share of the volume is its own: only on and days travel.
bool take_backups(keeper::Keeper& keeper, const json& value) {
    std::optional<backup::Settings> next;
    if (!value.is_null()) {
        auto read = backup::Settings::deserialize(value);
        if (!read) return false;
        // The arriving share is overwritten with this device's own, or with the default when no
        // settings are kept yet.
        read->cap_pct = keeper.backups ? keeper.backups->cap_pct : backup::Settings{}.cap_pct;
        next = *read;
    }
    const auto& kept = keeper.backups;
    // This must be worked out before the assignment below, because `kept` refers to the very field
    // being replaced. Only on and days are compared, so an arrival that differs just in its share
    // reports no change.
    const bool same = next.has_value() == kept.has_value() &&
                      (!next || (next->on == kept->on && next->days == kept->days));
    keeper.backups = next;
    return !same;
}

// A sealed value opened under `associated` and read as one JSON value.
std::optional<json> opened_under(const hail::CapabilityKey& key, ByteView associated, std::string_view value) {
    const auto sealed = base64url_decode(value);
    // Anything shorter than nonce and tag together, 28 bytes, cannot be a sealed value. Exactly 28
    // bytes would hold an empty text, which passes here but then fails to parse as JSON.
    if (!sealed || sealed->size() < k_seal_overhead) return std::nullopt;
    auto plain = key.open(*sealed, associated);
    if (!plain) return std::nullopt;
    auto parsed = parse_json(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

}  // namespace

// The name is a keyed hash of the id, cut to its first 16 bytes. The same key and id give the same
// row each time, so a row can be found again without storing the id in the clear, and changing the
// hash, the cut or the encoding would orphan rows already written.
std::string sealed_row(std::string_view prefix, const hail::CapabilityKey& key, std::string_view id) {
    const Blake3Digest digest = blake3_keyed(key.bytes().view(), as_bytes(id));
    return std::string(prefix) + hail::z32::encode(ByteView(digest.data(), 16));
}

Result<std::string> seal_value(const hail::CapabilityKey& key, std::string_view row_key, std::string_view json_text) {
    // The row key goes in as associated data, so a value copied under another row key does not
    // open there. It has to be passed unchanged to `open_value`.
    auto sealed = key.seal(as_bytes(json_text), as_bytes(row_key));
    if (!sealed) return std::unexpected(Error(sealed.error()));
    return base64url_encode(*sealed);
}

std::optional<json> open_value(const hail::CapabilityKey& key, std::string_view row_key, std::string_view value) {
    return opened_under(key, as_bytes(row_key), value);
}

std::optional<json> open_act(const hail::CapabilityKey& key, std::string_view row_key, std::string_view value) {
    if (auto opened = open_value(key, row_key, value)) return opened;
    // The second try opens values sealed with empty associated data. Such a value would open under
    // any row key, so the checks below tie it to its row by the address it holds.
    auto earlier = opened_under(key, ByteView(), value);
    if (!earlier || !earlier->is_object()) return std::nullopt;
    const auto address = earlier->find("address");
    if (address == earlier->end() || !address->is_string()) return std::nullopt;
    // The prefix is not known here, so only the end of the row key is compared with the hash of
    // the address. A value moved to the row of another address fails this test.
    if (!row_key.ends_with(sealed_row("", key, address->get<std::string>()))) return std::nullopt;
    return earlier;
}

Result<ActRow> sealed_act(const hail::CapabilityKey& key, std::string_view prefix, std::string_view address,
                          std::uint64_t at) {
    // The row key is made first because the value is sealed under it; this is what lets `open_act`
    // succeed on its first try.
    ActRow act{sealed_row(prefix, key, address), {}};
    ordered_json body = ordered_json::object();
    body["address"] = std::string(address);
    body["at"] = at;
    act.value = TRY(seal_value(key, act.key, to_compact(body)));
    return act;
}

// Reads plain JSON, not a sealed value, and gives none when it does not parse, is not an object or
// has no text `address`.
std::optional<std::string> address_in(std::string_view bytes) {
    auto parsed = parse_json(bytes);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const auto found = parsed->find("address");
    if (found == parsed->end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

bool secret_slot(std::string_view name) {
    for (const std::string_view slot : k_secret_slots)
        if (name.starts_with(slot)) return true;
    return name.starts_with(k_own_rows_slot);
}

std::optional<SecretBytes> open_secret(const hail::SigningKey& identity, std::string_view row_key,
                                       std::string_view value) {
    const auto sealed = base64url_decode(value);
    if (!sealed) return std::nullopt;
    // This opens with the person's signing identity rather than a capability key. The row key is
    // passed along here too, so it must be the one the value was sealed for.
    auto plain = hail::delegation::open_with(identity, *sealed, as_bytes(row_key));
    if (!plain) return std::nullopt;
    return SecretBytes(ByteView(*plain));
}

// False covers an unknown name, an unusable value and a value equal to the one kept, so a caller
// can use true as the sign that there is something new to save.
bool take_setting(keeper::Keeper& keeper, std::string_view name, const json& value) {
    if (name == "mode") return take_plain(keeper.mode, value);
    if (name == "backup") return take_backup(keeper, value);
    if (name == "ai_work") return take_ai_work(keeper, value);
    if (name == "backups") return take_backups(keeper, value);
    if (name == "presence") return take_plain(keeper.presence, value);
    if (name == "mailboxes") return take_plain(keeper.mailboxes, value);
    if (name == "chat_sound") return take_plain(keeper.chat_sound, value);
    if (name == "public_profile") return take_plain(keeper.public_profile, value);
    return false;
}

}  // namespace tarnwick::me
