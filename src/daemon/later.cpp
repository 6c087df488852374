// The entry points of areas that later work builds: each says plainly what
// is missing (an Error of kind not_built) and is replaced by that work.

#include "daemon/agents.hpp"
#include "daemon/daemon.hpp"
#include "daemon/invites.hpp"
#include "daemon/own_rows.hpp"
#include "daemon/published.hpp"
#include "daemon/reach.hpp"
#include "daemon/sessions.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/tasks.hpp"
#include "daemon/views.hpp"

namespace tarnwick::daemon {

void tell_my_devices(Daemon& d) {
    soon("me rows", [weak = d.me()]() -> Result<void> {
        const auto daemon = weak.lock();
        if (!daemon) return {};  // gone: nobody is left to tell
        return write_me_rows(*daemon);
    });
}

Result<void> write_me_rows(Daemon&) {
    return seam("the person's private rows are written out by the own-rows area, which is not built yet");
}

Result<hail::SignedPacket> publish_person(Daemon&) {
    return seam("the person's record is built and published by the area of published records, which is not built yet");
}

Result<std::vector<hail::SignedPacket>> sign_records(Daemon&, std::vector<std::pair<hail::DoorSpec, bool>>) {
    return seam("published records are signed by the area of published records, which is not built yet");
}

}  // namespace tarnwick::daemon

namespace tarnwick::daemon {

Result<void> tell_member(Daemon&, std::string_view, std::string_view, roles::Role) {
    return seam("a new member's home is told by invitations and live links, which are not built yet");
}

Result<json> space_info(Daemon&, std::string_view) {
    return seam("a space's view for the owner belongs to the owner views, which are not built yet");
}

Result<void> announce_door(Daemon&, std::string_view) {
    return seam("this device's door row is announced by reachability, which is not built yet");
}

Result<std::optional<std::string>> agent_knock(Daemon&, std::string_view) {
    return seam("AI agents are admitted by the agent server, which is not built yet");
}

Result<void> apply_me_rows(Daemon&, std::string_view) {
    return seam("the person's own rows are applied by the own-rows area, which is not built yet");
}

Result<void> apply_published(Daemon&, std::string_view) {
    return seam("what a space publishes is built from its rows by the area of published records, which is not built yet");
}

Result<void> reconcile_sessions(Daemon&, std::string_view) {
    return seam("sessions follow their rows through the area of published records, which is not built yet");
}

Result<std::shared_ptr<door::FrameRun>> start_drawer(Daemon&, const door::LiveSpace&, const std::filesystem::path&,
                                                     std::string_view) {
    return seam("the frame that draws a space is started by frame sessions, which are not built yet");
}

Result<void> wake_sessions(Daemon&, const door::LiveSpace&) {
    return seam("sessions are woken by frame sessions, which are not built yet");
}

}  // namespace tarnwick::daemon
