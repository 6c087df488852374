/*
 * Keeps one secret per profile in the desktop keyring through libsecret's blocking password calls.
 * Lookup, store and clear pass the same schema and the same two attributes, the fixed service name
 * and the profile's id, so what one writes the others find. A GError from libsecret becomes an
 * ordinary error value that carries the client's own text.
 */
#include "vault/keyring.hpp"

#include <libsecret/secret.h>

#include <cstring>

namespace tarnwick::vault {
namespace {

constexpr const char* k_service = "Tarnwick";

// Matched on "service" and "username" alone, whatever schema name an item
// was stored under.
const SecretSchema* schema() {
    // Built once, on first use, and then shared by the calls. The zeroed struct leaves the name
    // after the second attribute null, which is how libsecret finds the end of the list.
    static const SecretSchema made = [] {
        SecretSchema s{};
        s.name = "org.tarnwick.VaultKey";
        s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        s.attributes[0].name = "service";
        s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        s.attributes[1].name = "username";
        s.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        return s;
    }();
    return &made;
}

// Takes over the GError: the message is copied before the error is freed, so the caller must not
// touch it afterwards. A null error is accepted, for a store that reports failure without giving
// one.
Error client_error(GError* error) {
    Error out{ErrorKind::unavailable, error != nullptr && error->message != nullptr ? error->message : "unknown error"};
    if (error != nullptr) g_error_free(error);
    return out;
}

}  // namespace

Result<std::optional<SecretBytes>> KeyringEntry::secret() const {
    GError* error = nullptr;
    // The attribute list is variadic and ends at a null pointer; the cast makes sure a pointer is
    // passed there, not an integer.
    gchar* found = secret_password_lookup_sync(schema(), nullptr, &error, "service", k_service, "username",
                                               id_.c_str(), static_cast<const char*>(nullptr));
    if (error != nullptr) {
        if (found != nullptr) secret_password_free(found);
        return std::unexpected(client_error(error));
    }
    // No error and no text means that no item matched, which is a normal answer and not a failure.
    if (found == nullptr) return std::optional<SecretBytes>{};
    SecretBytes out(as_bytes(std::string_view(found, std::strlen(found))));
    secret_password_free(found);  // wipes before freeing
    return std::optional<SecretBytes>(std::move(out));
}

Result<void> KeyringEntry::store(std::string_view secret) const {
    const std::string label = "Tarnwick vault key (" + id_ + ")";
    // libsecret reads the password up to a NUL, which a string_view need not have, so the copy has
    // one byte more than the text: 65 for a key text of 64 digits.
    SecretBytes text(secret.size() + 1);
    std::copy(secret.begin(), secret.end(), text.mut().begin());
    GError* error = nullptr;
    // An item that already has these attributes is updated, so storing again does not leave two
    // keys for one profile.
    const gboolean ok = secret_password_store_sync(
        schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), reinterpret_cast<const char*>(text.data()), nullptr,
        &error, "service", k_service, "username", id_.c_str(), static_cast<const char*>(nullptr));
    if (!ok || error != nullptr) return std::unexpected(client_error(error));
    return {};
}

Result<bool> KeyringEntry::remove() const {
    GError* error = nullptr;
    const gboolean removed = secret_password_clear_sync(schema(), nullptr, &error, "service", k_service, "username",
                                                        id_.c_str(), static_cast<const char*>(nullptr));
    if (error != nullptr) return std::unexpected(client_error(error));
    // FALSE without an error means that nothing matched.
    return removed != FALSE;
}

}  // namespace tarnwick::vault
