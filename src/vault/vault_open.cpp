// Vault::open: which key opens a profile's vault, and the refusals that keep
// a vault from being replaced by a new identity.

#include <sys/stat.h>

#include "util/files.hpp"
#include "vault/boot_file.hpp"
#include "vault/vault.hpp"

namespace tarnwick::vault {
namespace {

// Follows symbolic links, so a link to a regular file counts. A path that cannot be examined reads
// as no file.
bool is_file(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Error refusal(std::string text) { return Error{ErrorKind::conflict, std::move(text)}; }

}  // namespace

Result<std::pair<std::unique_ptr<Vault>, KeySource>> Vault::open(const std::filesystem::path& folder) {
    const std::string where = folder.string();
    // Asked before any key is looked up or minted, so a folder with a boot file is turned away
    // without touching its key.
    if (boot::Boot::load(folder))
        return std::unexpected(refusal("the account at " + where +
                                       " is a device of someone's: its key arrives at start from one of their "
                                       "devices (a tap), and nothing on this computer opens it"));
    const bool sealed = is_file(folder / "vault.sealed");
    if (!sealed && is_file(folder / "vault.db"))
        return std::unexpected(refusal(
            "the profile at " + where +
            " has a vault.db from before 2026-09-23, when the vault became a sealed file (vault.sealed). This build "
            "does not read or migrate the old database, since Tarnwick is still starting its testers from scratch.\n"
            "Starting now would mint a new identity and the old one would be unrecoverable.\n"
            "To start this account fresh, delete its folder first."));
    // A failed lookup must end the open here: were it taken for "no key", the code below could
    // mint a new one.
    const HeldKey held = TRY(key_held(folder));
    // Only a `stored` key without a vault is refused. A key of another kind goes on to
    // `open_with_key`, which may create the vault, as on a first start.
    if (held.kind == HeldKey::stored && !sealed)
        return std::unexpected(refusal(
            "this device still holds a key for the profile at " + where +
            ", but its vault.sealed is gone.\nStarting now would mint a new identity and the old one would be "
            "unrecoverable.\nIf the account's folder is on a volume that is not mounted, mount it and start again.\n"
            "To deliberately start over, delete the account's folder first."));
    // Without this check the code would fall through to minting, and a new key could not open the
    // existing seal.
    if (held.kind == HeldKey::none && sealed)
        return std::unexpected(refusal(
            "the profile at " + where +
            " has a vault.sealed, but this device holds no key for it.\nThe likely causes: the credential store has "
            "been cleared, or this profile was copied here from another machine, whose key did not come with it.\n"
            "Nothing in that vault can be read without its key. To start this profile fresh, delete the directory "
            "above."));
    if (held.kind != HeldKey::none) {
        auto vault = TRY(open_with_key(folder, *held.key));
        return std::pair{std::move(vault), held.source};
    }
    // Reached only when there is neither a key nor a `vault.sealed`, the one case in which a new
    // identity replaces nothing. The key is minted first because the new vault is sealed under it.
    const MintedKey minted = TRY(mint_key(folder));
    auto vault = TRY(open_with_key(folder, minted.key));
    return std::pair{std::move(vault), minted.source};
}

}  // namespace tarnwick::vault
