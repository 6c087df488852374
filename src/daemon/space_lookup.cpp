#include <optional>
#include <string>

#include "daemon/daemon.hpp"
#include "daemon/spaces.hpp"
#include "daemon/ways.hpp"
#include "model/space_folders.hpp"

namespace tarnwick::daemon {

Result<KeptSpace> space_at(Daemon& d, std::string_view address) {
    std::optional<KeptSpace> found;
    for (auto& [folder, record] : space::every(d.dir(), d.env())) {
        std::string at;
        if (record.replica) {
            at = record.replica->address;
        } else if (auto own = address_of_index(d, record.index)) {
            at = std::move(*own);
        } else {
            continue;  // an own space whose address cannot be told is not this one as far as we know
        }
        if (at != address) continue;
        if (found) return fail(ErrorKind::conflict, "more than one space here has the address " + std::string(address));
        found = KeptSpace{folder, std::move(record)};
    }
    if (!found) return fail(ErrorKind::not_found, "no space here has the address " + std::string(address));
    return std::move(*found);
}

}  // namespace tarnwick::daemon
