// The entry points of areas that later work builds: each says plainly what
// is missing (an Error of kind not_built) and is replaced by that work.

#include "daemon/agents.hpp"
#include "daemon/sessions/sessions.hpp"
#include "daemon/seats/seats.hpp"
#include "daemon/space_edits.hpp"
#include "daemon/daemon.hpp"
#include "daemon/invites.hpp"
#include "daemon/own_rows.hpp"
#include "daemon/published/things.hpp"
#include "daemon/reach/reach.hpp"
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

}  // namespace tarnwick::daemon

namespace tarnwick::daemon {

Result<void> tell_member(Daemon&, std::string_view, std::string_view, roles::Role) {
    return seam("a new member's home is told by invitations and live links, which are not built yet");
}

Result<std::optional<std::string>> agent_knock(Daemon&, std::string_view) {
    return seam("AI agents are admitted by the agent server, which is not built yet");
}

}  // namespace tarnwick::daemon

namespace tarnwick::daemon {
namespace {

constexpr const char* k_published = "published things are applied by the area of published records, which is not built yet";
constexpr const char* k_me_rows = "the person's private rows are kept by the own-rows area, which is not built yet";

}  // namespace



Result<void> apply_me_rows(Daemon&, std::string_view) { return seam(k_me_rows); }
Result<void> sync_me_rows(Daemon&) { return seam(k_me_rows); }


Result<void> drop_tools_for(Daemon&, std::string_view) {
    return seam("tools opened on a space belong to tools and previews, which are not built yet");
}

}  // namespace tarnwick::daemon
