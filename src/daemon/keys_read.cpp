/*
 * Answers a frame that asks for a key by name. read first checks that the manifest declares the
 * name, then either builds a signed token for k_own_key or looks up the granted value in the key
 * map. That map is a single text under k_entry in the vault: map_of parses it, and store writes it
 * whole, so a change means reading, altering and storing the full map.
 */
#include "daemon/keys_read.hpp"

#include <cstdlib>
#include <filesystem>

#include "substrate/crypto.hpp"
#include "substrate/proof.hpp"
#include "util/encoding.hpp"
#include "util/files.hpp"
#include "util/utf8.hpp"
#include "vault/vault.hpp"

namespace tarnwick::keys {
namespace {

constexpr std::string_view k_audience = "tarnwick/ai";
constexpr std::string_view k_app_context = "tarnwick/ai/app/v1";

Error own_key_refusal(std::string_view rest) {
    return Error{ErrorKind::forbidden, "key " + quoted(k_own_key) + ": " + std::string(rest)};
}

// TARNWICK1_AI set to the empty text or "0".
bool own_models_off() {
    // An unset variable leaves the models on, and so does any other text, such as "false".
    const char* value = std::getenv("TARNWICK1_AI");
    return value != nullptr && (std::string_view(value).empty() || std::string_view(value) == "0");
}

std::optional<std::filesystem::path> ai_key_path() {
    // A path named here wins and is not tested for existence, so a wrong one shows up in
    // ai_app_key as a file that cannot be read. The credential counts only when it exists.
    if (const char* file = std::getenv(k_ai_key_file_env); file != nullptr && *file != '\0') return file;
    if (const char* dir = std::getenv("CREDENTIALS_DIRECTORY"); dir != nullptr && *dir != '\0') {
        auto path = std::filesystem::path(dir) / k_ai_key_credential;
        std::error_code ec;
        if (std::filesystem::exists(path, ec)) return path;
    }
    return std::nullopt;
}

}  // namespace

Result<KeyMap> map_of(const vault::Vault& vault) {
    // A vault without the entry reads as an empty map and not as an error.
    const auto bytes = vault.get(k_entry);
    if (!bytes) return KeyMap{};
    return read_map(as_text(bytes->view()));
}

Result<void> store(vault::Vault& vault, const KeyMap& map) {
    std::string text = write_map(map);
    auto done = vault.put(k_entry, as_bytes(text));
    // The text holds the keys in the clear, so it is wiped whether or not the put succeeded; the
    // result is held in done until then.
    secure_wipe(text.data(), text.size());
    return done;
}

Result<std::set<std::string>> set_names(const vault::Vault& vault) { return filled_names(TRY(map_of(vault))); }

Result<SecretArray<32>> ai_app_key() {
    const auto path = ai_key_path();
    if (!path)
        return std::unexpected(own_key_refusal(std::string("this computer holds no AI app key (") +
                                               k_ai_key_file_env + " or the credential " + k_ai_key_credential + ")"));
    auto text = read_file(*path);
    if (!text) return std::unexpected(own_key_refusal("the AI app key cannot be read: " + text.error().message));
    SecretArray<32> key;
    bool ok = false;
    // The length decides the form. Exactly 32 bytes are taken as they are, untrimmed; anything
    // else must be hex, where surrounding space is allowed, so 64 digits and a line break (65
    // bytes) still give 32 bytes.
    if (text->size() == 32) {
        std::copy(text->begin(), text->end(), key.mut().begin());
        ok = true;
    } else if (auto hex = hex_decode(trim_unicode_space(*text)); hex && hex->size() == 32) {
        std::copy(hex->begin(), hex->end(), key.mut().begin());
        secure_wipe(hex->data(), hex->size());
        ok = true;
    }
    // Comes before the test of ok, so the file's text is wiped on refusal as well.
    secure_wipe(text->data(), text->size());
    if (!ok) return std::unexpected(own_key_refusal("the AI app key is not 32 bytes or 64 hex digits"));
    return key;
}

std::string own_token(const vault::Vault& vault, const SecretArray<32>& app_key) {
    const hail::SigningKey device = vault.device_key();
    const std::string did = "did:dht:" + device.address();
    const std::optional<std::string> delegation = vault.get_str("delegation");
    const std::string nonce = hail::person::nonce();
    // A checker has to rebuild this text byte for byte to get the same tag, so the order and the
    // line breaks are part of the format. The same nonce also goes into the device's proof below,
    // which ties the two to one token.
    const std::string message = std::string(k_app_context) + "\n" + did + "\n" + nonce;
    const auto tag = hail::crypto::hmac_sha256(app_key.view(), as_bytes(message));

    ordered_json token = ordered_json::object();
    token["app"] = "1." + base64url_encode(tag);
    // Left out entirely, not set to null, when the vault holds no delegation.
    if (delegation) token["delegation"] = *delegation;
    token["did"] = did;
    token["nonce"] = nonce;
    token["sig"] = hail::person::prove(device, k_audience, nonce);
    return base64url_encode(as_bytes(to_compact(token)));
}

Result<std::string> read(const vault::Vault& vault, std::string_view use_id, const library::Manifest& manifest,
                         std::string_view name) {
    // Comes before the split below, so even k_own_key has to be declared by the frame.
    if (!manifest.permissions_backend.keys.contains(std::string(name)))
        return fail(ErrorKind::forbidden,
                    "this frame does not declare a key named " + quoted(name) + " in frame.json");
    if (name == k_own_key) {
        if (own_models_off())
            return std::unexpected(own_key_refusal("Tarnwick's own models are turned off on this computer (TARNWICK1_AI)"));
        // Read from its file on each call, so a replaced key file counts from the next token on.
        const SecretArray<32> app_key = TRY(ai_app_key());
        return own_token(vault, app_key);
    }
    const KeyMap map = TRY(map_of(vault));
    return granted_value(map, use_id, name);
}

}  // namespace tarnwick::keys
