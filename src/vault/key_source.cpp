/*
 * Finds, makes and removes a profile's 32-byte vault key. For reading, a key in the environment
 * comes first; after that, serve mode uses a file sealed to a passphrase, test mode a plain hex
 * file, and otherwise the desktop's credential store is asked. key_held looks a key up, mint_key
 * makes one and returns it only once it is stored, and forget_key removes nothing but a credential
 * store entry. Lookup and minting test the modes in the same order, so a key is sought where it
 * was put, and serve mode wins when both switches are on.
 */
#include "vault/key_source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "util/encoding.hpp"
#include "util/files.hpp"
#include "util/random.hpp"
#include "util/utf8.hpp"
#include "vault/keyring.hpp"
#include "vault/paths.hpp"
#include "vault/profile_file.hpp"
#include "vault/recovery_seal.hpp"

namespace tarnwick::vault {
namespace {

constexpr const char* k_env_key = "TARNWICK1_VAULT_KEY";
constexpr const char* k_env_passphrase = "TARNWICK1_KEY_PASSPHRASE";
constexpr const char* k_credential = "tarnwick-key-passphrase";

// Exactly "1" switches a mode on; "true", "0", an empty value and an unset variable all leave it
// off.
bool switched_on(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && std::string_view(value) == "1";
}

std::string_view trimmed(std::string_view text) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return text;
}

// Whether a file is there; a failure to tell is an error, not a no.
Result<bool> present(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return true;
    // ENOENT alone means no. After EACCES, say, the file may well exist, and a no would let
    // make_key_file go on beside a vault it could not see.
    if (errno == ENOENT) return false;
    return std::unexpected(io_error("looking at " + path.string(), errno));
}

// Creates the file only when it does not exist, 0600 from the start.
Result<void> create_new(const std::filesystem::path& path, ByteView bytes) {
    // O_EXCL makes the check and the creation one step: of two processes starting together, one
    // gets the file and the other an error, and neither overwrites the other's key.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(io_error("creating " + path.string(), errno));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Kept before close and unlink, which may change errno. The partial file is removed
            // because the next start would otherwise find it and try to open it as the sealed key.
            const int err = errno;
            ::close(fd);
            ::unlink(path.c_str());
            return std::unexpected(io_error("writing " + path.string(), err));
        }
        // write may take fewer bytes than asked: after 100 of 300, the next round starts at offset
        // 100 with 200 to go.
        done += static_cast<std::size_t>(n);
    }
    // The key counts as stored only after the flush; if that fails, the file is removed and the
    // caller gets no key.
    const bool flushed = ::fsync(fd) == 0;
    const int err = errno;
    if (::close(fd) != 0 || !flushed) {
        ::unlink(path.c_str());
        return std::unexpected(io_error("writing " + path.string(), flushed ? errno : err));
    }
    return {};
}

Result<VaultKey> open_key_file(const std::filesystem::path& path, std::string_view passphrase, ByteView sealed) {
    auto plain = seal::open(passphrase, sealed);
    if (!plain)
        return fail(ErrorKind::invalid, path.string() + ": " + plain.error().message() +
                                            " — is the passphrase the one it was sealed with?");
    // Runs of invalid bytes are replaced first, so damaged content reaches parse_key as valid
    // UTF-8 and is refused there as not hex. This copy holds the key in clear and is wiped whether
    // or not it parses.
    std::string text = utf8_replace_bad_runs(as_text(plain->view()));
    auto key = parse_key(text);
    secure_wipe(text.data(), text.size());
    return key;
}

Result<VaultKey> make_key_file(const std::filesystem::path& folder, const std::filesystem::path& path,
                               std::string_view passphrase) {
    // A new key beside an existing vault could never open it; the person
    // gets the refusal rather than a second key file to puzzle over.
    if (TRY(present(folder / "vault.sealed")))
        return fail(ErrorKind::conflict, path.string() + " is missing, but " + (folder / "vault.sealed").string() +
                                             " is there: a new key would not open that vault, so none is made. "
                                             "Put the key file back, or give the key in " + k_env_key + ".");
    VaultKey key;
    random_fill(key.mut());
    // Sealing happens in memory before the folder or the file is made, so a failed seal leaves
    // nothing on disk.
    auto sealed = seal::seal_with(passphrase, key_text(key).view());
    if (!sealed) return fail(ErrorKind::internal, "could not seal the vault key: " + sealed.error().message());
    TRY(make_profile_folder(folder));
    TRY(create_new(path, *sealed));
    std::printf("vault: sealed a new key into %s\n", path.c_str());
    std::fflush(stdout);
    return key;
}

}  // namespace

const char* name_of(KeySource source) {
    switch (source) {
        case KeySource::Env: return "Env";
        case KeySource::Tap: return "Tap";
        case KeySource::Keychain: return "Keychain";
        case KeySource::Sealed: return "Sealed";
        case KeySource::File: return "File";
        case KeySource::Testing: return "Testing";
    }
    return "";
}

// Shifts A to Z only, whatever the locale: "Keychain" becomes "keychain".
std::string lower_name_of(KeySource source) {
    std::string name = name_of(source);
    for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return name;
}

bool is_serve_mode() { return switched_on("TARNWICK1_SERVE"); }
bool is_test_mode() { return switched_on("TARNWICK1_TEST_MODE"); }

// Takes 64 hex digits with any white space around them, so a trailing line feed does no harm,
// while 62 digits give 31 bytes and an error. The decoded bytes are wiped on both outcomes, which
// is why ok and key are settled before the wipe. The error never quotes the text, which may be
// most of a real key.
Result<VaultKey> parse_key(std::string_view text) {
    auto bytes = hex_decode(trimmed(text));
    const bool ok = bytes && bytes->size() == 32;
    std::optional<VaultKey> key;
    if (ok) key.emplace(std::span<const std::uint8_t, 32>(bytes->data(), 32));
    if (bytes) secure_wipe(bytes->data(), bytes->size());
    if (!ok) return fail(ErrorKind::invalid, "the stored vault key is not 32 hex bytes");
    return *key;
}

// The reverse of parse_key; the plain string used for encoding is wiped, so the caller's
// SecretBytes is the copy that remains.
SecretBytes key_text(const VaultKey& key) {
    std::string text = hex_encode(key.view());
    SecretBytes out(as_bytes(text));
    secure_wipe(text.data(), text.size());
    return out;
}

// Puts the client's own message first and the advice after it. Used when the store cannot be
// reached or refuses a request, not when it answers with a malformed key.
Error keyring_failure(std::string_view client_error) {
    return Error{ErrorKind::unavailable,
                 "could not reach this device's credential store: " + std::string(client_error) +
                     "\n\nTarnwick keeps this profile's vault key in the Secret Service (the same place your desktop "
                     "keeps wifi and browser passwords). Check one is running and unlocked:\n"
                     "pgrep -a gnome-keyring-daemon   # or kwalletd, or another provider\n"
                     "If nothing prints, start one:\n"
                     "eval \"$(gnome-keyring-daemon --start --components=secrets)\"\n"
                     "On a headless machine there is no Secret Service by design — run it as a serve node instead, "
                     "which seals its key to a passphrase, or set " +
                     std::string(k_env_key) + "."};
}

// Asks systemd's credential folder first, then the environment. A credential file that cannot be
// read falls through to the variable, but one that is there and blank is an error, so a botched
// credential is not hidden by an older variable.
Result<SecretBytes> serve_passphrase() {
    if (const char* dir = std::getenv("CREDENTIALS_DIRECTORY")) {
        const auto path = std::filesystem::path(dir) / k_credential;
        if (auto text = read_file(path)) {
            const std::string_view kept = trimmed(*text);
            SecretBytes passphrase(as_bytes(kept));
            secure_wipe(text->data(), text->size());
            if (passphrase.empty()) return fail(ErrorKind::invalid, path.string() + " is empty");
            return passphrase;
        }
    }
    const char* value = std::getenv(k_env_passphrase);
    if (value == nullptr)
        return fail(ErrorKind::invalid, std::string("a serve node needs its key passphrase: systemd LoadCredential=") +
                                            k_credential + ", or " + k_env_passphrase +
                                            ". Never pass it on the command line — argv is readable by every "
                                            "process on the machine.");
    // Trimmed just for the test: the variable's value is used with its surrounding white space,
    // whereas the credential file's is cut off.
    if (trimmed(value).empty()) return fail(ErrorKind::invalid, std::string(k_env_passphrase) + " is empty");
    return SecretBytes(as_bytes(value));
}

// Outside serve mode this is true without looking further. In serve mode a set key variable is
// enough, though its content is not parsed here; otherwise a passphrase must be at hand.
bool can_keep_a_vault() {
    if (!is_serve_mode() || std::getenv(k_env_key) != nullptr) return true;
    return serve_passphrase().has_value();
}

// Opens the sealed file or, on first use, makes it. Repeated calls with the same passphrase
// therefore give the same key, which key_held and mint_key rely on.
Result<VaultKey> serve_key(const std::filesystem::path& folder) {
    const SecretBytes passphrase = TRY(serve_passphrase());
    const std::string_view pass = as_text(passphrase.view());
    const auto path = folder / "vault.key.age";
    auto sealed = read_file(path);
    if (sealed) return open_key_file(path, pass, as_bytes(*sealed));
    // Only a file that is not there is made anew: any other failure to read
    // it must not end with a new key over the old one.
    if (sealed.error().kind != ErrorKind::not_found) return std::unexpected(sealed.error());
    return make_key_file(folder, path, pass);
}

Result<HeldKey> key_held(const std::filesystem::path& folder) {
    if (const char* given = std::getenv(k_env_key)) {
        // A variable that is set but malformed ends the lookup with an error; there is no fallback
        // to a stored key that might belong to another vault.
        VaultKey key = TRY(parse_key(given));
        return HeldKey{HeldKey::given, key, KeySource::Env};
    }
    if (is_serve_mode()) {
        // Asked before serve_key, which may create the file and so make the answer yes.
        const bool existed = TRY(present(folder / "vault.key.age"));
        // Without its key file an existing vault has no key here; serve_key
        // would refuse to make one.
        if (!existed && TRY(present(folder / "vault.sealed"))) return HeldKey{};
        VaultKey key = TRY(serve_key(folder));
        // The file was made just now, so no vault can depend on it yet and the key is reported as
        // not held. A following mint_key opens that same file and returns its key.
        if (!existed) return HeldKey{};
        return HeldKey{HeldKey::stored, key, KeySource::Sealed};
    }
    if (is_test_mode()) {
        auto text = read_file(folder / "vault.key");
        if (!text) return HeldKey{};
        auto parsed = parse_key(*text);
        secure_wipe(text->data(), text->size());
        VaultKey key = TRY(std::move(parsed));
        return HeldKey{HeldKey::stored, key, KeySource::File};
    }
    const auto id = kept_id(folder);
    if (!id) return HeldKey{};
    auto secret = keyring_entry(*id).secret();
    // An unreachable store is an error, while a store that answers without an entry means no key.
    // Mixing them up would make a locked keyring look like a new profile.
    if (!secret) return std::unexpected(keyring_failure(secret.error().message));
    if (!*secret) return HeldKey{};
    VaultKey key = TRY(parse_key(as_text((*secret)->view())));
    return HeldKey{HeldKey::stored, key, KeySource::Keychain};
}

Result<MintedKey> mint_key(const std::filesystem::path& folder) {
    VaultKey key;
    random_fill(key.mut());
    if (is_serve_mode()) {
        // The sealed file decides the key here: serve_key returns the one already in it or makes
        // its own.
        VaultKey sealed = TRY(serve_key(folder));
        return MintedKey{sealed, KeySource::Sealed};
    }
    const SecretBytes text = key_text(key);
    if (is_test_mode()) {
        TRY(make_profile_folder(folder));
        TRY(write_private(folder / "vault.key", as_text(text.view())));
        return MintedKey{key, KeySource::File};
    }
    const std::string id = TRY(profile_id(folder));
    // Stored before it is returned: a vault sealed with a key the store had refused could not be
    // opened at the next start.
    if (auto stored = keyring_entry(id).store(as_text(text.view())); !stored)
        return std::unexpected(keyring_failure(stored.error().message));
    return MintedKey{key, KeySource::Keychain};
}

Result<void> forget_key(const std::filesystem::path& folder) {
    // In these modes nothing is removed: the variable belongs to whoever set it, and the key files
    // stay in the profile folder.
    if (std::getenv(k_env_key) != nullptr || is_serve_mode() || is_test_mode()) return {};
    const auto id = kept_id(folder);
    if (!id || id->empty()) return {};
    if (auto removed = keyring_entry(*id).remove(); !removed) return std::unexpected(keyring_failure(removed.error().message));
    return {};
}

}  // namespace tarnwick::vault
