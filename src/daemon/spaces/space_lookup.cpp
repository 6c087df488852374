#include <optional>
#include <string>

#include "daemon/daemon.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/ways/ways.hpp"
#include "model/space_folders.hpp"

namespace tarnwick::daemon {

Result<KeptSpace> space_at(Daemon& d, std::string_view address) {
    std::optional<KeptSpace> found;
    std::optional<Error> untold;
    for (auto& [folder, record] : space::every(d.dir(), d.env())) {
        std::string at;
        if (record.replica) {
            at = record.replica->address;
        } else if (auto own = address_of_index(d, record.index)) {
            at = std::move(*own);
        } else {
            if (!untold) untold = own.error();
            continue;
        }
        if (at != address) continue;
        if (found) return fail(ErrorKind::conflict, "more than one space here has the address " + std::string(address));
        found = KeptSpace{folder, std::move(record)};
    }
    // An own space whose address could not be told may be this one: that is
    // not the same answer as "none here".
    if (!found && untold) return std::unexpected(*untold);
    if (!found) return fail(ErrorKind::not_found, "no space here has the address " + std::string(address));
    return std::move(*found);
}

}  // namespace tarnwick::daemon
