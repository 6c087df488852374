/*
 * Holds a profile's secrets as named rows in memory and saves them as one encrypted file,
 * rewritten whole on a change. Opening takes a lock file first, then loads the rows, then derives
 * the user and device keys, creating what a new vault lacks. Changes go through write_locked,
 * which compares the file with the hash of what this process last read or wrote and merges foreign
 * changes before saving. mutex_ guards the rows and the keys, lock_mutex_ only the lock's
 * descriptor; where both are needed, mutex_ is taken first.
 */
#include "vault/vault.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "util/files.hpp"
#include "util/log.hpp"
#include "util/random.hpp"
#include "util/utf8.hpp"
#include "vault/paths.hpp"

namespace tarnwick::vault {
namespace {

std::string decimal(std::size_t n) { return std::to_string(n); }

// Text that is all white space gives an empty string, and the conflict message then leaves the pid
// out.
std::string trimmed(std::string text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// The file is emptied first, as a shorter pid would leave old digits behind: 678 written over
// 12345 would read 67845.
Result<void> write_pid(int fd, const std::filesystem::path& lock) {
    const std::string pid = std::to_string(::getpid());
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
        return std::unexpected(io_error("writing " + lock.string(), errno));
    return {};
}

}  // namespace

Vault::~Vault() { close(); }

// The lock is taken before the file is read, so a second process that respects it cannot change
// the vault in between. A seed row makes this the user's own vault. With neither a seed nor
// "device_of" the vault counts as new and gets a seed. With "device_of" alone there is no user
// key, and none is made.
Result<std::unique_ptr<Vault>> Vault::open_with_key(const std::filesystem::path& folder, const VaultKey& key) {
    TRY(make_profile_folder(folder));
    std::unique_ptr<Vault> vault(new Vault(folder / "vault.sealed", key));
    TRY(vault->take_lock(folder));
    if (auto loaded = vault->load(); !loaded) {
        vault->close();
        return std::unexpected(loaded.error());
    }
    // Taken only now because load locks mutex_ itself, while put_locked below expects it to be
    // held.
    std::lock_guard guard(vault->mutex_);
    if (const auto seed = vault->rows_.find("seed"); seed != vault->rows_.end()) {
        // The span below has a fixed length of 32 and would read past a shorter row.
        if (seed->second.size() != 32) return fail(ErrorKind::corrupt, "vault seed is not 32 bytes");
        vault->seed_.emplace(std::span<const std::uint8_t, 32>(seed->second.data(), 32));
        vault->user_key_ = vault->seed_->user_key();
        vault->user_address_ = vault->user_key_->address();
    } else if (!vault->rows_.contains("device_of")) {
        hail::Seed fresh = hail::Seed::generate();
        // Saved before it is used: if the write fails, opening fails, and nobody gets to work with
        // an identity that is not on disk.
        TRY(vault->put_locked("seed", fresh.bytes().view()));
        vault->seed_.emplace(std::move(fresh));
        vault->user_key_ = vault->seed_->user_key();
        vault->user_address_ = vault->user_key_->address();
    }
    if (const auto device = vault->rows_.find("device"); device != vault->rows_.end()) {
        if (device->second.size() != 32) return fail(ErrorKind::corrupt, "vault device key is not 32 bytes");
        vault->device_ = SecretArray<32>(std::span<const std::uint8_t, 32>(device->second.data(), 32));
    } else {
        SecretArray<32> fresh;
        random_fill(fresh.mut());
        TRY(vault->put_locked("device", fresh.view()));
        vault->device_ = fresh;
    }
    // Set on the one path that returns a vault, which is why device_key can dereference it without
    // a check.
    vault->device_key_.emplace(vault->device_.view());
    return vault;
}

Result<void> Vault::take_lock(const std::filesystem::path& folder) {
    const auto path = folder / "vault.lock";
    // O_NOFOLLOW refuses a symbolic link in the lock's place, and O_CLOEXEC keeps a child program
    // from inheriting the descriptor and with it the lock.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(io_error("opening " + path.string(), errno));
    // Does not wait: a vault held elsewhere is reported at once. The lock belongs to the open
    // descriptor, so the system drops it when the process ends, and a leftover vault.lock file
    // blocks nobody.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved because close may change errno.
        const int err = errno;
        ::close(fd);
        if (err != EWOULDBLOCK) return std::unexpected(io_error("locking " + path.string(), err));
        // The pid only improves the message. If it cannot be read, the conflict is still reported.
        auto text = read_file(path);
        const std::string pid = text ? trimmed(*text) : std::string();
        return fail(ErrorKind::conflict,
                    "the account at " + folder.string() + " is already open in another Tarnwick" +
                        (pid.empty() ? std::string() : " (pid " + pid + ")") +
                        ". Two at once would each save the vault over the other's and lose what the other kept, "
                        "so this one stops here. Quit the other first.");
    }
    if (auto written = write_pid(fd, path); !written) {
        ::close(fd);
        return written;
    }
    std::lock_guard guard(lock_mutex_);
    lock_fd_ = fd;
    return {};
}

// A missing file is a new vault, not an error: the rows stay empty and on_disk_ is not set. A file
// that does not open under the key is an error, so it is never taken for a new vault and
// overwritten.
Result<void> Vault::load() {
    std::lock_guard guard(mutex_);
    auto file = read_file(path_);
    if (!file && file.error().kind == ErrorKind::not_found) {
        created_now_ = true;
        return {};
    }
    if (!file) return std::unexpected(file.error());
    auto rows = read_vault(as_bytes(*file), key_);
    if (!rows)
        return fail(ErrorKind::corrupt,
                    "could not open the vault at " + path_.string() + " with this device's key (" +
                        rows.error().message +
                        ").\nA vault read under the wrong key fails like this: either the key this device holds is "
                        "not the one the vault was written with (a debug build derives its keys — ⚠️ TESTING MODE — "
                        "where a real build keeps them in the credential store), or the file belongs to another "
                        "account, or something other than Tarnwick changed it. To start this account fresh, delete "
                        "its folder first.");
    // Hashes the sealed bytes, not the rows, so a later write can tell whether the file changed
    // without decrypting it.
    disk_hash_ = blake3(as_bytes(*file));
    rows_ = std::move(*rows);
    on_disk_ = true;
    return {};
}

// Returns a copy made under the lock, since a merge may replace the whole row table at any later
// time.
std::optional<SecretBytes> Vault::get(std::string_view name) const {
    std::lock_guard guard(mutex_);
    const auto found = rows_.find(std::string(name));
    if (found == rows_.end()) return std::nullopt;
    return found->second;
}

// A value that is not valid UTF-8 gives none, just like a missing one. The text comes back in an
// ordinary string.
std::optional<std::string> Vault::get_str(std::string_view name) const {
    auto value = get(name);
    if (!value || !utf8_valid(as_text(value->view()))) return std::nullopt;
    return std::string(as_text(value->view()));
}

Result<void> Vault::put(std::string_view name, ByteView value) {
    std::lock_guard guard(mutex_);
    return put_locked(name, value);
}

// The caller holds mutex_. The name goes into touched_ so that a merge during this write, or a
// later one, keeps this process's value over the one on disk.
Result<void> Vault::put_locked(std::string_view name, ByteView value) {
    TRY(refuse_if_closed());
    rows_.insert_or_assign(std::string(name), SecretBytes(value));
    touched_.emplace(name);
    ++generation_;
    return write_locked();
}

Result<void> Vault::delete_row(std::string_view name) {
    std::lock_guard guard(mutex_);
    TRY(refuse_if_closed());
    // Deleting a name that is not there succeeds without writing and without marking it as
    // touched.
    if (rows_.erase(std::string(name)) == 0) return {};
    touched_.emplace(name);
    ++generation_;
    return write_locked();
}

std::vector<std::pair<std::string, SecretBytes>> Vault::rows_but(const std::vector<std::string>& names) const {
    std::lock_guard guard(mutex_);
    std::vector<std::pair<std::string, SecretBytes>> out;
    for (const auto& [name, value] : rows_)
        if (std::find(names.begin(), names.end(), name) == names.end()) out.emplace_back(name, value);
    return out;
}

// Once closed, the lock may belong to another process, so changes are refused. Called with mutex_
// held, it takes lock_mutex_ second; code that holds lock_mutex_ must not wait for mutex_.
Result<void> Vault::refuse_if_closed() const {
    std::lock_guard guard(lock_mutex_);
    if (lock_fd_ < 0) return fail(ErrorKind::conflict, "the vault at " + path_.string() + " is closed");
    return {};
}

// The caller holds mutex_. The order is read, merge, seal, replace, and only then record the new
// hash. If a step fails, the old hash stays, and the next attempt again compares against the last
// file this process knew.
Result<void> Vault::write_locked(Env& env) {
    auto file = read_file(path_);
    if (!file && file.error().kind != ErrorKind::not_found) return std::unexpected(file.error());
    if (!file && on_disk_) diag("vault", path_.string() + " went missing under this process; written again whole");
    if (file) TRY(merge_from_disk(as_bytes(*file)));
    const Bytes sealed = TRY(seal_vault(rows_, key_));
    WriteOptions options;
    options.mode = 0600;
    TRY(write_whole(path_, as_text(sealed), options, env));
    // Taken from the very bytes written, so the next write does not mistake this process's own
    // file for a foreign one.
    disk_hash_ = blake3(sealed);
    on_disk_ = true;
    return {};
}

// Another process wrote the file since this one last read or wrote it: its
// rows are taken in, and the names this process put or deleted win.
Result<void> Vault::merge_from_disk(ByteView file) {
    const Blake3Digest hash = blake3(file);
    // The hash means something only once on_disk_ is set. A file that appears after a start
    // without one is always merged.
    if (on_disk_ && hash == disk_hash_) return {};
    auto theirs = read_vault(file, key_);
    if (!theirs)
        return fail(ErrorKind::corrupt, "the vault at " + path_.string() +
                                            " changed under this process and does not open with its key (" +
                                            theirs.error().message + "); nothing is written over it");
    // The file's rows are the base. Say this process holds a and b and touched only a, and the
    // file now holds a and c: the result is this process's a plus c, with one row taken in. The
    // untouched b is dropped, because the other side no longer has it.
    Rows merged = std::move(*theirs);
    std::size_t taken_in = 0;
    for (const auto& [name, value] : merged)
        if (!rows_.contains(name)) ++taken_in;
    // A touched name that is missing from rows_ was deleted here, so it is erased from the merged
    // rows too and does not come back.
    for (const auto& name : touched_) {
        if (const auto mine = rows_.find(name); mine != rows_.end())
            merged.insert_or_assign(name, mine->second);
        else
            merged.erase(name);
    }
    // Counted before the touched names were applied, as the message says:
    // rows the other process kept that this one never had.
    diag("vault", path_.string() + " was written by another process: " + decimal(taken_in) +
                      " row(s) it kept that this process never had are taken in, the " + decimal(touched_.size()) +
                      " this process wrote win");
    rows_ = std::move(merged);
    ++generation_;
    return {};
}

hail::SigningKey Vault::device_key() const {
    std::lock_guard guard(mutex_);
    return *device_key_;
}

Result<void> Vault::keep_device(const hail::SigningKey& key) {
    std::lock_guard guard(mutex_);
    const auto current = rows_.find("device");
    const auto& secret = key.secret();
    // The length is tested first, as the comparison reads 32 bytes. An equal key skips the write.
    // put_locked is used because mutex_ is already held.
    if (current == rows_.end() || current->second.size() != 32 ||
        !constant_time_equal(current->second.data(), secret.data(), 32))
        TRY(put_locked("device", secret.view()));
    device_ = secret;
    device_key_ = key;
    return {};
}

// Each step saves the file, and the seed goes last. Stopping earlier leaves the seed in place, and
// the next open still works as the user's own vault. With the seed deleted first, a stop would
// leave neither row, and the next open would make up a new identity. The cached keys are dropped
// only after all three steps succeed.
Result<void> Vault::become_device(ByteView device_of, ByteView delegation) {
    TRY(put("device_of", device_of));
    TRY(put("delegation", delegation));
    TRY(delete_row("seed"));
    std::lock_guard guard(mutex_);
    seed_.reset();
    user_key_.reset();
    user_address_.reset();
    ++generation_;
    return {};
}

// The same care in the other direction: the seed is saved before the device rows go, and open
// prefers a seed row while both exist.
Result<void> Vault::install_seed(const hail::Seed& seed) {
    TRY(put("seed", seed.bytes().view()));
    TRY(delete_row("device_of"));
    TRY(delete_row("delegation"));
    std::lock_guard guard(mutex_);
    seed_.emplace(seed);  // the earlier seed's bytes are wiped as it goes
    user_key_ = seed_->user_key();
    user_address_ = user_key_->address();
    ++generation_;
    return {};
}

// Puts the seed and the given rows into a single write, so the file never shows half of the
// change, unlike install_seed with its three writes.
Result<void> Vault::install_seed_with(const hail::Seed& seed,
                                     const std::vector<std::pair<std::string, SecretBytes>>& rows, Env& env) {
    std::lock_guard guard(mutex_);
    TRY(refuse_if_closed());
    // Copies of both tables, taken before the first change, so that a failed write can be undone
    // in memory.
    Rows before = rows_;
    const std::set<std::string> touched_before = touched_;
    rows_.insert_or_assign("seed", SecretBytes(seed.bytes().view()));
    touched_.emplace("seed");
    for (const char* gone : {"device_of", "delegation"}) {
        rows_.erase(gone);
        // Marked even when no such row was held, so a merge during this write also removes them
        // from the file's rows.
        touched_.emplace(gone);
    }
    for (const auto& [name, value] : rows) {
        rows_.insert_or_assign(name, value);
        touched_.emplace(name);
    }
    if (auto written = write_locked(env); !written) {
        rows_ = std::move(before);
        touched_ = touched_before;
        return written;
    }
    // The cached keys follow only after the save, so on failure they still match the restored
    // rows.
    seed_.emplace(seed);
    user_key_ = seed_->user_key();
    user_address_ = user_key_->address();
    ++generation_;
    return {};
}

// None while the vault belongs to a linked device, which holds no seed.
std::optional<std::string> Vault::user_address() const {
    std::lock_guard guard(mutex_);
    return user_address_;
}

std::optional<hail::SigningKey> Vault::user_key() const {
    std::lock_guard guard(mutex_);
    return user_key_;
}

// Nothing derived from the delegation is cached here, so a plain put is enough.
Result<void> Vault::renew_delegation(ByteView delegation) { return put("delegation", delegation); }

// Closing the descriptor releases the lock. The -1 makes a second call harmless, which matters
// because the destructor calls this again and the number may by then belong to another file. Reads
// still work after closing; changes are refused.
void Vault::close() {
    std::lock_guard guard(lock_mutex_);
    if (lock_fd_ >= 0) ::close(lock_fd_);
    lock_fd_ = -1;
}

}  // namespace tarnwick::vault
