// What the opening reads of a door's view of a space: whether it says
// owner, and whether it lists a session whose seat key is not kept here.
// Kept apart so that the fuzz target of door answers links them alone.

#include "daemon/sync/steps.hpp"
#include "model/roles.hpp"

namespace tarnwick::daemon {

bool owner_in(const json& view) {
    if (!view.is_object()) return false;
    const auto found = view.find("role");
    if (found == view.end()) return false;
    std::optional<roles::Role> role;
    if (found->is_string()) role = roles::role_named(found->get_ref<const std::string&>());
    else if (found->is_object() && found->size() == 1) role = roles::role_named(found->begin().key());
    return role == roles::Role::owner;
}

bool new_session_in(const json& view, const std::set<std::string>& seat_ids) {
    if (!view.is_object()) return false;
    const auto sessions = view.find("sessions");
    if (sessions == view.end() || !sessions->is_array()) return false;
    for (const json& item : *sessions) {
        if (!item.is_object()) continue;
        const auto id = item.find("id");
        if (id == item.end() || !id->is_string()) continue;
        if (!seat_ids.contains(id->get_ref<const std::string&>())) return true;
    }
    return false;
}

}  // namespace tarnwick::daemon
