#pragma once
// The profile's vault: every secret and short private list of the profile,
// by name, held whole in memory and sealed on disk in `vault.sealed` under
// the 32-byte vault key. An exclusive `flock` on `vault.lock` keeps a second
// daemon of the same profile out; a process that rewrote the file anyway is
// noticed by the file's hash and merged with, never written over blindly.
//
// Threads: any. Every row operation takes the vault's mutex (a blocking
// std::mutex); `put` and `delete_row` hold it through the whole read, merge,
// seal, fsync and rename, so each costs a full seal and a disk flush: async
// callers use the blocking pool. `close` takes only the lock file's mutex.

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "substrate/capability.hpp"
#include "substrate/keys.hpp"
#include "util/blake3.hpp"
#include "util/env.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "vault/key_source.hpp"
#include "vault/vault_file.hpp"

namespace tarnwick::vault {

// The default a missing JSON row reads as; types with another default (the
// frames' catalogs) specialise it.
template <class T>
T json_default() {
    return T{};
}

class Vault {
public:
    // Finds or mints this profile's vault key (where from is the KeySource)
    // and opens with it. Refuses a device being set up, a vault without a
    // key and a key without its vault, each with its sentence.
    static Result<std::pair<std::unique_ptr<Vault>, KeySource>> open(const std::filesystem::path& folder);
    // Opens, or creates, the vault of the folder with a known key.
    static Result<std::unique_ptr<Vault>> open_with_key(const std::filesystem::path& folder, const VaultKey& key);

    Vault(const Vault&) = delete;
    Vault& operator=(const Vault&) = delete;
    ~Vault();

    std::optional<SecretBytes> get(std::string_view name) const;
    // `get`, and none also for a value that is not UTF-8.
    std::optional<std::string> get_str(std::string_view name) const;
    Result<void> put(std::string_view name, ByteView value);
    // (`delete`, which C++ keeps for itself.) Deleting a missing row
    // writes nothing and succeeds.
    Result<void> delete_row(std::string_view name);
    // Every row whose name is not exactly one of `names`, in name order.
    std::vector<std::pair<std::string, SecretBytes>> rows_but(const std::vector<std::string>& names) const;

    // A missing row is the type's default; a row that does not parse is the
    // JSON reader's error.
    template <class T>
    Result<T> json(std::string_view name) const;
    // Compact JSON through `put`.
    template <class T>
    Result<void> put_json(std::string_view name, const T& value);

    hail::SigningKey device_key() const;
    // Keeps a new device key; no write when the row already holds it.
    Result<void> keep_device(const hail::SigningKey& key);
    // Puts "device_of" and "delegation", then deletes "seed", stopping at
    // the first failure; the seed is then gone from memory too.
    Result<void> become_device(ByteView device_of, ByteView delegation);
    Result<void> renew_delegation(ByteView delegation);
    // Puts "seed", deletes "device_of" and "delegation", stopping at the
    // first failure; then holds the seed in memory in place of the old one.
    Result<void> install_seed(const hail::Seed& seed);
    // `install_seed` and a `put` of every one of `rows` in one write of
    // `vault.sealed`, so that a failure or a crash leaves the vault as it was
    // or whole; on a failure the rows and the seed in memory stay as they
    // were too. `env` is the file system the write goes through.
    Result<void> install_seed_with(const hail::Seed& seed, const std::vector<std::pair<std::string, SecretBytes>>& rows,
                                   Env& env = Env::system());
    // The address of the user key derived from the seed held, if any.
    std::optional<std::string> user_address() const;
    // That user key itself.
    std::optional<hail::SigningKey> user_key() const;
    // Releases the lock. The rows stay readable; writes are refused after,
    // since without the lock another daemon may hold the file.
    void close();

    const std::filesystem::path& path() const { return path_; }
    bool created_now() const { return created_now_; }
    // Counts every change of the rows (and of the seed held), so that a
    // caller can tell that nothing it read from the vault changed since.
    std::uint64_t generation() const { return generation_.load(); }
    const std::optional<hail::Seed>& seed() const { return seed_; }

private:
    Vault(std::filesystem::path path, const VaultKey& key) : path_(std::move(path)), key_(key) {}
    Result<void> take_lock(const std::filesystem::path& folder);
    Result<void> load();
    Result<void> put_locked(std::string_view name, ByteView value);
    Result<void> write_locked(Env& env = Env::system());
    Result<void> merge_from_disk(ByteView file);
    Result<void> refuse_if_closed() const;

    const std::filesystem::path path_;
    const VaultKey key_;
    SecretArray<32> device_;
    // Made once per key: importing a key derives its public half, which
    // every signed row would otherwise pay for again.
    std::optional<hail::SigningKey> device_key_;
    std::optional<hail::Seed> seed_;
    // Derived once per seed: every row this device writes names the person.
    std::optional<hail::SigningKey> user_key_;
    std::optional<std::string> user_address_;
    bool created_now_ = false;

    mutable std::mutex mutex_;
    std::atomic<std::uint64_t> generation_{0};
    Rows rows_;
    std::set<std::string> touched_;
    bool on_disk_ = false;
    Blake3Digest disk_hash_{};

    mutable std::mutex lock_mutex_;
    int lock_fd_ = -1;
};

template <class T>
Result<T> Vault::json(std::string_view name) const {
    const auto value = get(name);
    if (!value) return json_default<T>();
    auto parsed = parse_json_strict(as_text(value->view()));
    if (!parsed) return std::unexpected(parsed.error());
    try {
        return parsed->get<T>();
    } catch (const nlohmann::json::exception& e) {
        return fail(ErrorKind::corrupt, e.what());
    }
}

template <class T>
Result<void> Vault::put_json(std::string_view name, const T& value) {
    return put(name, as_bytes(to_compact(tarnwick::json(value))));
}

}  // namespace tarnwick::vault
