/*
 * Answers the owner's update routes: the release log, a check on demand, the install request and
 * the switch for checks. The release log comes from data built into the program and needs no
 * daemon, so it is answered directly; the others run with the daemon. The switch is the one route
 * here that changes a file itself: `update_check_req` reads the body, then `switch_checks` stores
 * the value through `set_check`.
 */
#include "web/owner_updates.hpp"

#include <optional>
#include <string>
#include <utility>

#include "assets/assets.hpp"
#include "daemon/updates.hpp"
#include "release/releases.hpp"
#include "release/tray.hpp"
#include "tarnwick/version.hpp"
#include "web/body.hpp"
#include "web/owner_answers.hpp"

namespace tarnwick::web {
namespace {

// Searches the embedded files by exact name and returns a view of the bytes, without copying them.
std::string_view built_in_log() {
    for (const assets::File& file : assets::releases())
        if (file.name == "releases.md") return file.bytes;
    return {};  // every build embeds it (cmake/assets.cmake)
}

// Written under the tray file's lock, so that a check or the tray saving at
// the same time keeps its own change and the person's switch alike.
Result<void> set_check(const daemon::Daemon& d, bool on) {
    // The settings belong to the data root, not to the profile's own folder, so a profile outside
    // such a root has nowhere to store the switch and is refused.
    const auto root = daemon::data_root_of(d.dir());
    if (!root) return fail(ErrorKind::invalid, "this profile is kept outside a data root");
    // The order matters: lock, load, change one field, save. Loading before the lock could write
    // back old values over another writer's change. The lock is held until the save has returned.
    auto lock = TRY(release::Tray::Lock::take(*root));
    release::Tray tray = release::Tray::load(*root);
    tray.check = on;
    return release::Tray::save(tray, *root);
}

// The answer repeats the requested value, and only after the save has succeeded.
Response switch_checks(daemon::Daemon& d, const UpdateCheckReq& req) {
    if (auto saved = set_check(d, req.on); !saved) return owner_err(std::move(saved.error()));
    json out = json::object();
    out["on"] = req.on;
    return json_200(out);
}

}  // namespace

// A missing or non-boolean `on` is refused, so the default of `true` in `UpdateCheckReq` never
// stands in for an absent field.
std::expected<UpdateCheckReq, Response> update_check_req(const json& body) {
    auto on = bool_field(body, "on");
    if (!on) return std::unexpected(std::move(on.error()));
    return UpdateCheckReq{*on};
}

// Reads the log afresh on each call and keeps the order in which `release::releases` gives the
// entries.
json releases_view() {
    json list = json::array();
    for (const auto& entry : release::releases(built_in_log())) list.push_back(entry.to_json());
    json out = json::object();
    out["releases"] = std::move(list);
    out["version"] = k_version;
    return out;
}

HandlerTable owner_updates_handlers() {
    static constexpr NamedHandler k_ways[] = {
        {"owner_releases",
         [](const Site&) -> Handler {
             // The one handler here that ignores the site and responds at once, as its data is
             // part of the build.
             return [](Request&&, Params&&, Respond respond) { respond(json_200(releases_view())); };
         }},
        {"owner_check_app",
         [](const Site& site) -> Handler {
             return [s = &site](Request&&, Params&&, Respond respond) {
                 on_daemon(*s, std::move(respond), [](daemon::Daemon& d) {
                     // Asked by the person: a managed server checks now, due or not.
                     if (auto checked = daemon::check_for_updates(d, release::Managed::Force::yes); !checked)
                         return owner_err(std::move(checked.error()));
                     json out = json::object();
                     out["ok"] = true;
                     return json_200(out);
                 });
             };
         }},
        {"owner_update_app",
         [](const Site& site) -> Handler {
             return [s = &site](Request&&, Params&&, Respond respond) {
                 on_daemon(*s, std::move(respond), [](daemon::Daemon& d) {
                     // The version in the answer is the one `ask_install` returns, not the version
                     // now running.
                     auto version = daemon::ask_install(d);
                     if (!version) return owner_err(std::move(version.error()));
                     json out = json::object();
                     out["version"] = *version;
                     return json_200(out);
                 });
             };
         }},
        {"owner_update_check", [](const Site& site) -> Handler { return with_body(site, update_check_req, switch_checks); }},
    };
    return k_ways;
}

}  // namespace tarnwick::web
