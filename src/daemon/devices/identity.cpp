#include "daemon/devices/identity.hpp"

#include <mutex>
#include <system_error>

#include "daemon/daemon.hpp"
#include "daemon/spaces/spaces.hpp"
#include "substrate/delegation.hpp"
#include "vault/boot_file.hpp"
#include "vault/vault.hpp"

namespace tarnwick::daemon {

std::optional<hail::SigningKey> identity_key(Daemon& d) {
    // The vault keeps the key it derived when it took the seed: the
    // own-rows pass asks for it several times beside the row writes that
    // set it off, and a derivation each time, under the vault's lock that
    // every write takes, held those writes up.
    return d.vault().user_key();
}

bool holds_identity(Daemon& d) { return d.vault().user_address().has_value(); }

hail::SigningKey device_key(Daemon& d) {
    std::lock_guard lock(d.vault_lock());
    return d.vault().device_key();
}

std::string device_did(Daemon& d) { return device_key(d).address(); }

std::string device_name(Daemon& d) { return d.user_did() + "#" + device_did(d); }

namespace {

// The delegation last made, by the keys and the second it names: a burst of
// rows written in one second signs it once. The same keys and second make
// the same signature, so what a row carries does not change.
struct LastDelegation {
    std::mutex mutex;
    std::string user;
    std::string device;
    std::uint64_t at = 0;
    std::optional<std::string> text;
};

std::optional<std::string> delegation_at(const hail::SigningKey& user, const std::string& device,
                                         std::uint64_t now) {
    static LastDelegation last;
    const std::string from = user.address();
    {
        std::lock_guard lock(last.mutex);
        if (last.text && last.at == now && last.user == from && last.device == device) return last.text;
    }
    auto made = hail::person::delegate_as(user, device, hail::person::k_scope_mine, now);
    if (!made) return std::nullopt;
    std::string text = made->to_base64url();
    std::lock_guard lock(last.mutex);
    last.user = from;
    last.device = device;
    last.at = now;
    last.text = text;
    return text;
}

}  // namespace

Signer signer_of(const vault::Vault& vault, std::uint64_t now) {
    hail::SigningKey key = vault.device_key();
    const std::string device = key.address();
    if (auto user = vault.user_key()) {
        std::optional<std::string> delegation = delegation_at(*user, device, now);
        return Signer{hail::person::device_did(user->address(), device), std::move(delegation), std::move(key), {}};
    }
    auto account = vault.get_str("device_of");
    if (!account) return Signer{"did:dht:" + device, std::nullopt, std::move(key), {}};
    return Signer{hail::person::device_did(*account, device), vault.get_str("delegation"), std::move(key), {}};
}

Signer signer(Daemon& d) {
    const std::uint64_t now = d.env().now_ms() / 1000;
    Signer made = [&] {
        std::lock_guard lock(d.vault_lock());
        return signer_of(d.vault(), now);
    }();
    made.daemon = d.me();
    return made;
}

std::optional<std::string> home_address(Daemon& d) {
    if (auto here = home_address_here(d)) return here;
    std::lock_guard lock(d.vault_lock());
    return d.vault().get_str("home");
}

bool home_is_elsewhere(Daemon& d) {
    if (home_address_here(d)) return false;
    std::lock_guard lock(d.vault_lock());
    return d.vault().get_str("home").has_value();
}

std::optional<std::pair<std::string, hail::CapabilityKey>> home_and_key(Daemon& d) {
    auto address = home_address(d);
    if (!address) return std::nullopt;
    auto key = record_cap_for(d, *address);
    if (!key) return std::nullopt;
    return std::pair{std::move(*address), std::move(*key)};
}

std::optional<hail::SignedDelegation> device_delegation(Daemon& d, std::string_view did) {
    const auto split = hail::person::split_did(did);
    if (!split) return std::nullopt;
    const auto user = identity_key(d);
    if (!user) return std::nullopt;
    auto made = hail::person::delegate_device(*user, split->user, d.env().now_ms() / 1000);
    if (!made) return std::nullopt;
    return std::move(*made);
}

Result<std::shared_ptr<Daemon>> new_as_device(const std::filesystem::path& dir, ListenAddress addr, Reaches reaches,
                                              const vault::VaultKey& key, Env& env) {
    const auto boot = boot::Boot::load(dir);
    if (!boot) return fail(ErrorKind::not_found, "no boot file beside " + dir.string());
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail(ErrorKind::io, "cannot make " + dir.string() + ": " + ec.message());
    const hail::SigningKey device = TRY(boot->signing_key());
    auto vault = TRY(vault::Vault::open_with_key(dir, key));
    TRY(vault->keep_device(device));
    if (vault->get_str("device_of") != boot->person) {
        TRY(vault->become_device(as_bytes(boot->person), as_bytes(boot->delegation)));
        TRY(vault->put("home", as_bytes(boot->home)));
        TRY(vault->put("home_link", as_bytes(boot->home_link)));
    }
    // A delegation renewed by the home since the boot file was written
    // outlives the boot file's own: keep whichever expires later.
    if (const auto from_boot = boot::expires_of(boot->delegation)) {
        const auto stored_text = vault->get_str("delegation");
        const auto stored = stored_text ? boot::expires_of(*stored_text) : std::nullopt;
        if (!stored || *from_boot > *stored) TRY(vault->put("delegation", as_bytes(boot->delegation)));
    }
    return Daemon::make_with_vault(dir, std::move(addr), std::move(reaches), std::move(vault), env);
}

}  // namespace tarnwick::daemon
