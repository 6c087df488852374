#pragma once
// Hosts of multi-host sessions: the space's rows say which devices run a
// shared session (its seat row marked multi-host, each host's offer row
// and the host row beside it); every device applies them on its own,
// stopping what it no longer hosts and starting what it newly hosts.
//
// Blocking; runs inside the row watcher of the live space, so calls for one
// space never overlap. Failures are said on standard error.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "model/space.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

inline constexpr std::string_view k_folder_changed = "the folder changed since this device was offered: offer it again";

// What hosting needs of frame sessions, so that tests can record it.
struct Hosting {
    // Stops the session's code here and takes it out of the record.
    std::function<Result<void>(const std::string& id)> stop_here;
    // The session's code folder and whether its frame has a server half.
    struct Source {
        std::filesystem::path folder;
        bool tandem = false;
    };
    std::function<Result<Source>(const std::filesystem::path& space_folder, const space::Session& session)> source;
    std::function<Result<std::string>(const std::filesystem::path& folder)> fingerprint;
    // Starts the session in the live space; only called when it is served.
    std::function<Result<void>(const space::Session& session)> start;
    std::function<Result<void>()> reconcile;
};

Hosting real_hosting(Daemon& d, std::string_view address);
Result<void> settle_hosts_with(Daemon& d, std::string_view address, const Hosting& hosting);

}  // namespace tarnwick::daemon
