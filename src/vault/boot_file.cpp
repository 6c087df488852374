/*
 * Reads and rewrites a small JSON document beside the profile folder that holds a device's secret
 * key and its signed delegation. Text from disk goes through one strict parse that yields all six
 * fields or nothing, and saving sends the same fields back through to_text. The raw text, the JSON
 * tree's copy of the key and the decoded bytes are wiped once used. A renewed delegation is
 * compared with the stored one, verified and only then saved, so a failed check leaves the file as
 * it was.
 */
#include "vault/boot_file.hpp"

#include <algorithm>

#include "util/encoding.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

namespace tarnwick::boot {

// Extends the folder's name instead of adding a path component: /p/main gives /p/main.boot.json, a
// sibling of the folder and not a file inside it.
std::filesystem::path boot_path(const std::filesystem::path& profile_folder) {
    auto path = profile_folder;
    path += ".boot.json";
    return path;
}

std::optional<Boot> Boot::load(const std::filesystem::path& profile_folder) {
    auto text = read_file(boot_path(profile_folder));
    if (!text) return std::nullopt;
    auto boot = parse(*text);
    secure_wipe(text->data(), text->size());
    return boot;
}

std::optional<Boot> Boot::parse(std::string_view text) {
    auto parsed = parse_json(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    json& value = *parsed;
    std::optional<Boot> boot;
    const auto text_of = [&](const char* key) -> const std::string* {
        const auto found = value.find(key);
        return found != value.end() && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
    };
    const auto v = value.find("v");
    const std::string* fields[] = {text_of("person"), text_of("device_key"), text_of("delegation"), text_of("home"),
                                   text_of("home_link")};
    // The range is checked on the 64-bit value before the narrowing below, where 256 would turn
    // into 0. Negative numbers, fractions and strings already fail is_number_unsigned.
    const bool whole = v != value.end() && v->is_number_unsigned() && v->get<std::uint64_t>() <= 255 &&
                       std::all_of(std::begin(fields), std::end(fields), [](auto* f) { return f != nullptr; });
    if (whole) {
        boot.emplace();
        boot->v = static_cast<std::uint8_t>(v->get<std::uint64_t>());
        boot->person = *fields[0];
        boot->device_key = SecretBytes(as_bytes(*fields[1]));
        boot->delegation = *fields[2];
        boot->home = *fields[3];
        boot->home_link = *fields[4];
    }
    // The tree's copy of the key is wiped even when another field was missing. This must follow
    // the block above, because fields[1] points into the same string.
    if (auto key = value.find("device_key"); key != value.end() && key->is_string()) {
        auto& secret = key->get_ref<std::string&>();
        secure_wipe(secret.data(), secret.size());
    }
    return boot;
}

std::string Boot::to_text() const {
    ordered_json value = ordered_json::object();
    value["v"] = v;
    value["person"] = person;
    value["device_key"] = std::string(as_text(device_key.view()));
    value["delegation"] = delegation;
    value["home"] = home;
    value["home_link"] = home_link;
    std::string text = value.dump();
    // dump has already copied the key into text, so this clears the tree's copy alone. The
    // returned text still carries the key, and the caller has to wipe it, as save does.
    if (auto& key = value["device_key"].get_ref<std::string&>(); !key.empty()) secure_wipe(key.data(), key.size());
    return text;
}

Result<void> Boot::save(const std::filesystem::path& profile_folder) const {
    const auto path = boot_path(profile_folder);
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return fail(ErrorKind::io, "making " + path.parent_path().string() + ": " + ec.message());
    std::string text = to_text();
    WriteOptions options;
    options.mode = 0600;
    auto written = write_whole(path, text, options);
    secure_wipe(text.data(), text.size());
    return written;
}

Result<hail::SigningKey> Boot::signing_key() const {
    auto bytes = hex_decode(as_text(device_key.view()));
    // 64 hex digits decode to 32 bytes. Any other length is wiped before the error too, since it
    // may still be part of a key.
    if (!bytes || bytes->size() != 32) {
        if (bytes) secure_wipe(bytes->data(), bytes->size());
        return fail(ErrorKind::corrupt, "the boot file's device key is not 32 bytes");
    }
    hail::SigningKey key(std::span<const std::uint8_t, 32>(bytes->data(), 32));
    secure_wipe(bytes->data(), bytes->size());
    return key;
}

// Checks no signature, so the number is just what the text claims until check_delegation has
// passed.
std::optional<std::uint64_t> expires_of(std::string_view delegation) {
    auto signed_delegation = hail::SignedDelegation::from_base64url(delegation);
    if (!signed_delegation) return std::nullopt;
    return signed_delegation->delegation.expires;
}

Result<hail::SignedDelegation> check_delegation(std::string_view delegation, std::string_view steward,
                                                std::string_view person, std::uint64_t now) {
    auto signed_delegation = TRY(hail::SignedDelegation::from_base64url(delegation));
    if (auto verified = signed_delegation.verify(steward, now); !verified)
        return std::unexpected(Error(verified.error()));
    if (signed_delegation.delegation.frame != person)
        return fail(ErrorKind::invalid, "the delegation is not the account's: it names another person");
    return signed_delegation;
}

Result<void> keep_delegation(const std::filesystem::path& profile_folder, std::string_view delegation,
                             std::uint64_t now) {
    auto boot = Boot::load(profile_folder);
    if (!boot) return {};
    const auto fresh = expires_of(delegation);
    if (!fresh) return {};
    // With a kept expiry of 1,000,000, a new one of 1,086,399 is skipped and 1,086,400 goes on.
    // When the kept delegation cannot be read there is nothing to compare, and the new one goes
    // straight to the check.
    if (const auto kept = expires_of(boot->delegation); kept && *fresh < *kept + 86'400) return {};
    const hail::SigningKey key = TRY(boot->signing_key());
    TRY(check_delegation(delegation, key.address(), boot->person, now));
    boot->delegation = std::string(delegation);
    return boot->save(profile_folder);
}

}  // namespace tarnwick::boot
