#pragma once
// The vault as the search for a fresh space index asks it: whether it holds
// anything under a name. Each question takes the vault's lock for itself;
// the daemon runs the whole search under its own vault lock.

#include <string_view>

#include "model/space_folders.hpp"
#include "vault/vault.hpp"

namespace tarnwick::vault {

class VaultNames final : public space::HeldNames {
public:
    explicit VaultNames(const Vault& vault) : vault_(vault) {}
    // An empty value counts as held. Reading memory cannot fail.
    Result<bool> holds(std::string_view name) const override { return vault_.get(name).has_value(); }

private:
    const Vault& vault_;
};

}  // namespace tarnwick::vault
