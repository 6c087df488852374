// The vault file read with a fixed key: any bytes decode to rows or are
// refused, and rows that decode seal again into a file that reads back to
// the same rows.

#include "fuzz_util.hpp"
#include "vault/vault_file.hpp"

namespace tarnwick::fuzz::target_vault_file {

namespace {
// A vault holds keys and short lists; 1 MiB is far above any real one.
constexpr std::size_t k_max_input = 1 << 20;
}  // namespace

TARNWICK_FUZZ_TARGET(vault_file) {
    using namespace tarnwick;
    if (size > k_max_input) return -1;
    std::array<std::uint8_t, 32> bytes{};
    bytes.fill(0x5a);
    const vault::VaultKey key(bytes);
    const auto rows = vault::read_vault(ByteView(data, size), key);
    if (!rows) return 0;
    const auto again = vault::seal_vault(*rows, key);
    fuzz::require(again.has_value(), "vault: rows that decoded do not seal");
    const auto back = vault::read_vault(*again, key);
    fuzz::require(back.has_value() && back->size() == rows->size(), "vault: sealed rows do not read back");
    for (const auto& [name, value] : *rows) {
        const auto found = back->find(name);
        fuzz::require(found != back->end() && found->second.equals(value), "vault: a row changed on the way");
    }
    return 0;
}

}  // namespace tarnwick::fuzz::target_vault_file
