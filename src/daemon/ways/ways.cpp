#include "daemon/ways/ways.hpp"

#include "daemon/daemon.hpp"
#include "daemon/spaces/spaces.hpp"

namespace tarnwick::daemon {

Result<std::string> address_of_index(Daemon& d, std::uint64_t index) {
    if (auto known = d.space_address(index)) return std::move(*known);
    const hail::SigningKey key = TRY(space_key(d, index));
    std::string address = key.address();
    d.remember_space_address(index, address);
    return address;
}

Result<std::string> address_of(Daemon& d, const space::Space& record) {
    if (record.replica) return record.replica->address;
    return address_of_index(d, record.index);
}

}  // namespace tarnwick::daemon
