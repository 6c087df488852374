/*
 * Lists, takes, opens, drops and restores backups, and changes their limits. Small adapters turn a
 * function of the daemon, alone or with an id or a parsed body, into a handler, so the functions
 * above them deal with no request details. Work that returns something to wait for is waited on
 * inside the job, and the HTTP answer goes out when the backup or sweep has ended. Errors from the
 * daemon and from the range checks take the same way out through `owner_err`.
 */
#include "web/owner_backups.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "daemon/backups/backups.hpp"
#include "daemon/daemon.hpp"
#include "web/body.hpp"
#include "web/owner_answers.hpp"
#include "web/owner_err.hpp"

namespace tarnwick::web {
namespace {

constexpr std::string_view k_days_range = "keep backups for 1 to 3650 days";
constexpr std::string_view k_cap_range = "backups may take 1% to 50% of the disk";

Response refused(std::string_view sentence) { return owner_err(Error{ErrorKind::invalid, std::string(sentence)}); }

// Shared by both kinds of snapshot, so they fail and answer in the same shape.
Response snapshot_200(Result<backup::Snapshot> taken) {
    if (!taken) return owner_err(std::move(taken.error()));
    return json_200(taken->serialize());
}

// The patch over the settings in force; the first range refused, else none.
Result<backup::Settings> patched(backup::Settings settings, const backup::Patch& patch) {
    // Works on its own copy, so a refusal leaves the settings in force untouched: with days 30 and
    // cap_pct 60 the copy gets its 30 days, the cap is refused, and the copy is dropped. Fields
    // missing from the patch keep their current value.
    if (patch.on) settings.on = *patch.on;
    if (patch.days) {
        // Both ends are allowed: 1 and 3650 pass, 0 and 3651 are refused. A refused number of days
        // also hides a bad cap, which is then not looked at.
        if (*patch.days < 1 || *patch.days > 3650) return fail(ErrorKind::invalid, std::string(k_days_range));
        settings.days = *patch.days;
    }
    if (patch.cap_pct) {
        if (*patch.cap_pct < 1 || *patch.cap_pct > 50) return fail(ErrorKind::invalid, std::string(k_cap_range));
        settings.cap_pct = *patch.cap_pct;
    }
    return settings;
}

// The order matters: check, store, then sweep, so that the sweep runs under the stored limits and
// nothing is stored for a patch out of range.
Response set_backups(daemon::Daemon& d, const backup::Patch& patch) {
    auto settings = patched(daemon::backup_settings(d), patch);
    if (!settings) return owner_err(std::move(settings.error()));
    if (auto saved = daemon::set_backup_settings(d, *settings); !saved) return owner_err(std::move(saved.error()));
    // The new limits apply at once; the settings stay stored if it fails.
    if (auto swept = daemon::sweep_backups(d).wait(); !swept) return owner_err(std::move(swept.error()));
    return json_200(settings->serialize());
}

Response take(daemon::Daemon& d, const TakeReq& req) {
    // An empty `kind` means the profile. `of` is used for a space alone and is ignored here.
    if (req.kind.empty() || req.kind == "profile") return snapshot_200(daemon::back_up_profile(d, req.label).wait());
    if (req.kind == "space") return snapshot_200(daemon::snapshot_space(d, req.of, req.label).wait());
    return refused("no such kind of backup: " + req.kind);
}

Response opened(daemon::Daemon& d, const std::string& id) {
    const backup::Backups store = daemon::backups_of(d);
    auto snapshot = store.get(id);
    // The snapshot is fetched before its items, so when both would fail the client gets the error
    // of this first step.
    if (!snapshot) return owner_err(std::move(snapshot.error()));
    auto items = store.items(id);
    if (!items) return owner_err(std::move(items.error()));
    ordered_json listed = ordered_json::array();
    for (const auto& item : *items) listed.push_back(item.serialize());
    ordered_json out = ordered_json::object();
    // `ordered_json` writes keys in the order they are set, so moving these two lines changes the
    // text of the answer.
    out["items"] = std::move(listed);
    out["snapshot"] = snapshot->serialize();
    return json_200(out);
}

// A handler over the daemon alone.
template <class Work>
Handler plain(const Site& site, Work work) {
    return [s = &site, work](Request&&, Params&&, Respond respond) { on_daemon(*s, std::move(respond), work); };
}

// Puts a space or frame snapshot back. Without a Content-Type the request
// has no body and no paths; with one, it must be JSON.
Handler restore_backup(const Site& site) {
    return [s = &site](Request&& r, Params&& p, Respond respond) {
        // Stays empty when no body was sent, which the daemon receives as "no paths given" and not
        // as a list without entries.
        std::optional<std::vector<std::string>> paths;
        if (header(r.headers, "content-type")) {
            auto body = json_body(r);
            if (!body) return respond(std::move(body.error()));
            auto req = restore_paths_req(*body);
            if (!req) return respond(std::move(req.error()));
            paths = std::move(req->paths);
        }
        // Reached only with no body or a body fully read, so a malformed list of paths cannot
        // start a restore.
        on_daemon(*s, std::move(respond),
                  [id = std::string(param(p, "id").value_or("")), paths = std::move(paths)](daemon::Daemon& d) {
                      auto restored = daemon::restore_backup(d, id, paths);
                      if (!restored) return owner_err(std::move(restored.error()));
                      return json_200(restored->serialize());
                  });
    };
}

// Adapts work that needs the daemon and the id from the path. The id is taken undecoded, and a
// missing one is passed as "" for the work to refuse or accept. `work` is copied into each job, so
// the handler can serve many requests.
template <class Work>
Handler with_id(const Site& site, Work work) {
    return [s = &site, work](Request&&, Params&& p, Respond respond) {
        on_daemon(*s, std::move(respond),
                  [work, id = std::string(param(p, "id").value_or(""))](daemon::Daemon& d) { return work(d, id); });
    };
}

}  // namespace

// Names the routes and picks the adapter for each: `plain` for no input, `with_id` for an id,
// `with_body` for a JSON body that must be present. `restore_backup` stands in the table without a
// wrapping lambda, because it already takes a site and returns a handler.
HandlerTable owner_backups_handlers() {
    static constexpr NamedHandler k_ways[] = {
        {"owner_restore_profile",
         [](const Site& site) -> Handler {
             return with_id(site, [](daemon::Daemon& d, const std::string& id) {
                 auto restored = daemon::restore_profile(d, id);
                 return restored ? json_200(restored->serialize()) : owner_err(std::move(restored.error()));
             });
         }},
        {"owner_backups",
         [](const Site& site) -> Handler {
             return plain(site, [](daemon::Daemon& d) { return json_200(daemon::backups_info(d)); });
         }},
        {"owner_set_backups", [](const Site& site) -> Handler { return with_body(site, backup_patch, set_backups); }},
        {"owner_backup_take", [](const Site& site) -> Handler { return with_body(site, take_req, take); }},
        {"owner_backup", [](const Site& site) -> Handler { return with_id(site, opened); }},
        {"owner_drop_backup",
         [](const Site& site) -> Handler {
             return with_id(site, [](daemon::Daemon& d, const std::string& id) {
                 auto dropped = daemon::drop_backup(d, id);
                 return dropped ? empty(204) : owner_err(std::move(dropped.error()));
             });
         }},
        {"owner_restore_backup", restore_backup},
    };
    return k_ways;
}

}  // namespace tarnwick::web
