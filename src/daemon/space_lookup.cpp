#include <string>

#include "daemon/daemon.hpp"
#include "daemon/spaces.hpp"
#include "model/space_list.hpp"

namespace tarnwick::daemon {

Result<KeptSpace> space_at(Daemon& d, std::string_view address) {
    const auto spaces = TRY(space::all(d.dir()));
    const space::Listed* found = nullptr;
    for (const auto& listed : spaces) {
        if (listed.address != address) continue;
        if (found) return fail(ErrorKind::conflict, "more than one space here has the address " + std::string(address));
        found = &listed;
    }
    if (!found) return fail(ErrorKind::not_found, "no space here has the address " + std::string(address));
    return KeptSpace{found->folder, found->record};
}

}  // namespace tarnwick::daemon
