/*
 * Turns the vault key into a master key for the kernel's file encryption and hands it over,
 * attaches a policy to a folder, or takes the key away again. derive gives the same pair for the
 * same vault key, so the identifier encrypt_dir writes into the policy is that of the key add_key
 * installed. lock needs no vault key, since it reads the identifier back from the folder's policy.
 * policy_of doubles as the probe for kernel support: when it fails, add_key reports success
 * without doing anything and lock returns false.
 */
#include "vault/fscrypt.hpp"

#include <fcntl.h>
#include <linux/fscrypt.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "substrate/crypto.hpp"
#include "util/bytes.hpp"

namespace tarnwick::fscrypt {
namespace {

// These pin the kernel's interface: 0xc0096616 is a read-write request with a 9-byte argument,
// type 0x66 ('f') and number 0x16. Headers with other struct sizes stop the build here.
static_assert(FS_IOC_GET_ENCRYPTION_POLICY_EX == 0xc0096616);
static_assert(FS_IOC_ADD_ENCRYPTION_KEY == 0xc0506617);
// The size inside this number is 12, that of a version 1 policy, although encrypt_dir passes the
// 24-byte version 2 struct. The kernel reads the version byte first and takes the length from it.
static_assert(FS_IOC_SET_ENCRYPTION_POLICY == 0x800c6613);
static_assert(FS_IOC_REMOVE_ENCRYPTION_KEY == 0xc0406618);
static_assert(sizeof(fscrypt_policy_v2) == 24);

// Part of every master key's derivation: with another salt, folders encrypted earlier would no
// longer open.
constexpr std::string_view k_master_salt = "plovmarc/grelpyx/k4";
// The HKDF info the kernel itself uses for key identifiers: the name, a zero byte and context byte
// 1.
constexpr std::array<std::uint8_t, 9> k_identifier_info = {'f', 's', 'c', 'r', 'y', 'p', 't', 0, 1};

// Owns one directory descriptor; copying is off because two owners would close the same number
// twice. The constructor reports no failure, so callers test fd() at once, while errno is still
// the one open set.
class Folder {
public:
    explicit Folder(const std::filesystem::path& path)
        : fd_(::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    ~Folder() {
        if (fd_ >= 0) ::close(fd_);
    }
    int fd() const { return fd_; }

private:
    int fd_;
};

Error system_error(std::string_view what, int err) {
    return Error{ErrorKind::io, "fscrypt: " + std::string(what) + ": " + std::strerror(err)};
}

}  // namespace

// Two HKDF runs in a fixed order: the vault key gives the 64-byte master, then the master gives
// the 16-byte identifier.
Keys derive(const SecretArray<32>& vault_key) {
    Keys keys;
    // Fixed-size expansions within HKDF's limit; only a broken library fails.
    if (!hail::crypto::hkdf_sha512(as_bytes(k_master_salt), vault_key.view(), as_bytes("master"), keys.master.mut()) ||
        !hail::crypto::hkdf_sha512({}, keys.master.view(), k_identifier_info, keys.identifier))
        std::abort();
    return keys;
}

namespace linux {
Result<std::optional<Policy>> policy_of(const std::filesystem::path& folder) {
    Folder dir(folder);
    if (dir.fd() < 0) return std::unexpected(system_error("open " + folder.string(), errno));
    fscrypt_get_policy_ex_arg arg{};
    arg.policy_size = sizeof(arg.policy);
    if (::ioctl(dir.fd(), FS_IOC_GET_ENCRYPTION_POLICY_EX, &arg) != 0) {
        if (errno == ENODATA) return std::optional<Policy>{};
        return std::unexpected(system_error("get policy", errno));
    }
    Policy policy;
    policy.version = arg.policy.version;
    if (arg.policy.version == FSCRYPT_POLICY_V2) {
        policy.contents_mode = arg.policy.v2.contents_encryption_mode;
        policy.filenames_mode = arg.policy.v2.filenames_encryption_mode;
        policy.flags = arg.policy.v2.flags;
        std::memcpy(policy.identifier.data(), arg.policy.v2.master_key_identifier, 16);
    } else {
        policy.contents_mode = arg.policy.v1.contents_encryption_mode;
        policy.filenames_mode = arg.policy.v1.filenames_encryption_mode;
        policy.flags = arg.policy.v1.flags;
        // A version 1 descriptor has 8 bytes, so the last 8 of the identifier stay zero.
        std::memcpy(policy.identifier.data(), arg.policy.v1.master_key_descriptor, FSCRYPT_KEY_DESCRIPTOR_SIZE);
    }
    return std::optional<Policy>(policy);
}
}  // namespace linux

// A folder without a policy still counts as supported: ENODATA gives a successful result around an
// empty optional, and just the outer result is tested.
bool supported(const std::filesystem::path& folder) { return linux::policy_of(folder).has_value(); }

Result<void> add_key(const std::filesystem::path& folder, const SecretArray<32>& vault_key) {
    const Keys keys = derive(vault_key);
    if (!linux::policy_of(folder)) return {};
    Folder dir(folder);
    if (dir.fd() < 0) return std::unexpected(system_error("add key", errno));
    // The argument ends in the raw key; it is wiped with the buffer.
    SecretBytes buffer(sizeof(fscrypt_add_key_arg) + keys.master.size());
    auto* arg = reinterpret_cast<fscrypt_add_key_arg*>(buffer.mut().data());
    // For this type the kernel computes the identifier from the raw key and writes it back, so
    // none is filled in here.
    arg->key_spec.type = FSCRYPT_KEY_SPEC_TYPE_IDENTIFIER;
    arg->raw_size = static_cast<__u32>(keys.master.size());
    std::memcpy(arg->raw, keys.master.data(), keys.master.size());
    if (::ioctl(dir.fd(), FS_IOC_ADD_ENCRYPTION_KEY, arg) != 0) return std::unexpected(system_error("add key", errno));
    return {};
}

Result<void> encrypt_dir(const std::filesystem::path& folder, const SecretArray<32>& vault_key) {
    // The key goes in first, because the kernel refuses a version 2 policy from an ordinary user
    // who has not added its key.
    TRY(add_key(folder, vault_key));
    const Keys keys = derive(vault_key);
    if (!linux::policy_of(folder)) return {};
    Folder dir(folder);
    if (dir.fd() < 0) return std::unexpected(system_error("set policy", errno));
    fscrypt_policy_v2 policy{};
    policy.version = FSCRYPT_POLICY_V2;
    policy.contents_encryption_mode = FSCRYPT_MODE_AES_256_XTS;
    policy.filenames_encryption_mode = FSCRYPT_MODE_AES_256_CTS;
    policy.flags = 0;
    std::memcpy(policy.master_key_identifier, keys.identifier.data(), keys.identifier.size());
    if (::ioctl(dir.fd(), FS_IOC_SET_ENCRYPTION_POLICY, &policy) != 0)
        return std::unexpected(system_error("set policy", errno));
    return {};
}

Result<bool> lock(const std::filesystem::path& folder) {
    const auto policy = linux::policy_of(folder);
    if (!policy || !*policy) return false;
    // The parent is opened where the path names one, since a descriptor on the folder itself would
    // count as a file still in use.
    const auto parent = folder.has_parent_path() ? folder.parent_path() : folder;
    Folder dir(parent);
    if (dir.fd() < 0) return std::unexpected(system_error("remove key", errno));
    fscrypt_remove_key_arg arg{};
    arg.key_spec.type = FSCRYPT_KEY_SPEC_TYPE_IDENTIFIER;
    std::memcpy(arg.key_spec.u.identifier, (*policy)->identifier.data(), FSCRYPT_KEY_IDENTIFIER_SIZE);
    if (::ioctl(dir.fd(), FS_IOC_REMOVE_ENCRYPTION_KEY, &arg) != 0)
        return std::unexpected(system_error("remove key", errno));
    // The ioctl also returns 0 when the removal is incomplete, so the status flags decide. If both
    // are set, the open files are reported.
    if (arg.removal_status_flags & FSCRYPT_KEY_REMOVAL_STATUS_FLAG_FILES_BUSY)
        return fail(ErrorKind::conflict,
                    "fscrypt: files still open keep the folder readable; it locks when they close and the key is "
                    "removed again");
    if (arg.removal_status_flags & FSCRYPT_KEY_REMOVAL_STATUS_FLAG_OTHER_USERS)
        return fail(ErrorKind::conflict, "fscrypt: another user added this folder's key too, and keeps it readable");
    return true;
}

}  // namespace tarnwick::fscrypt
