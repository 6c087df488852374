/*
 * Serves the device, sign-in, authentication and removal routes as thin steps around the daemon. A
 * call with input decodes its path word, parses the body and checks its fields in that order, as
 * far as it has them, answering the first failure at once. What passes is moved into a job for
 * on_daemon, which builds the response from the daemon's result. The table at the end ties names
 * to these functions and copies the path words out for them.
 */
#include "web/owner_devices.hpp"

#include <utility>

#include "daemon/daemon.hpp"
#include "daemon/devices/devices.hpp"
#include "door/line.hpp"
#include "model/keeper_device.hpp"
#include "web/body.hpp"
#include "web/owner_answers.hpp"
#include "web/owner_err.hpp"
#include "web/path_rules.hpp"

namespace tarnwick::web {

void owner_signins(const Site& site, Respond respond) {
    on_daemon(site, std::move(respond), [](daemon::Daemon& d) {
        // Started as an array so that no sign-ins answers [] rather than null; the daemon's order
        // is kept.
        ordered_json out = ordered_json::array();
        for (auto& item : daemon::signins(d)) out.push_back(std::move(item));
        return json_200(out);
    });
}

void owner_devices(const Site& site, Respond respond) {
    on_daemon(site, std::move(respond), [](daemon::Daemon& d) { return json_200(daemon::devices_view(d)); });
}

void owner_device_new(const Site& site, Request&& request, Respond respond) {
    auto body = json_body(request);
    if (!body) return respond(std::move(body.error()));
    auto name = text_field(*body, "name");
    if (!name) return respond(std::move(name.error()));
    auto kind = text_field(*body, "kind");
    if (!kind) return respond(std::move(kind.error()));
    // The strings move into the job, so it holds no reference to the body or to this call's
    // locals.
    on_daemon(site, std::move(respond), [name = std::move(*name), kind = std::move(*kind)](daemon::Daemon& d) {
        auto made = daemon::new_device(d, name, kind);
        return made ? json_200(made->serialize()) : owner_err(std::move(made.error()));
    });
}

void owner_device_put(const Site& site, Request&& request, std::string raw_id, Respond respond) {
    // The path word arrives still escaped: a%20b has to become "a b" before the daemon looks for
    // the record. A broken escape ends here with 400.
    auto id = door::percent_decode(raw_id);
    if (!id) return respond(text(400, std::string(k_bad_escape)));
    auto body = json_body(request);
    if (!body) return respond(std::move(body.error()));
    auto patch = keeper::DevicePatch::deserialize(*body);
    // JSON that parses but is no valid patch answers 422, apart from the 400 of a bad escape and
    // whatever json_body gives for an unreadable body.
    if (!patch) return respond(text(422, patch.error().message));
    on_daemon(site, std::move(respond), [id = std::move(*id), patch = std::move(*patch)](daemon::Daemon& d) {
        auto changed = daemon::set_device(d, id, patch);
        return changed ? json_200(changed->serialize()) : owner_err(std::move(changed.error()));
    });
}

void owner_authentications(const Site& site, Respond respond) {
    on_daemon(site, std::move(respond), [](daemon::Daemon& d) {
        ordered_json out = ordered_json::array();
        for (const auto& a : daemon::authentications_with(d, {})) out.push_back(a.to_json());
        return json_200(out);
    });
}

// Two independent changes in one request: the auto_key flag and the move under another device.
// Either may be left out; with both, the flag is applied first and the answer names the device,
// not the flag. With neither, nothing changes and the answer is a null auto_key with the did.
void owner_authentication_put(const Site& site, Request&& request, std::string raw_did, Respond respond) {
    auto did = door::percent_decode(raw_did);
    if (!did) return respond(text(400, std::string(k_bad_escape)));
    auto body = json_body(request);
    if (!body) return respond(std::move(body.error()));
    // Two layers: the outer says whether the field was well formed, the inner whether it was
    // given.
    auto device = optional_text(*body, "device");
    if (!device) return respond(std::move(device.error()));
    auto auto_key = optional_bool(*body, "auto_key");
    if (!auto_key) return respond(std::move(auto_key.error()));
    on_daemon(site, std::move(respond),
              [did = std::move(*did), device = device->value_or(""), auto_key = *auto_key](daemon::Daemon& d) {
                  // Tests whether a flag was given, not its value, so an explicit false still
                  // reaches set_auto_key. A refusal here returns before the move is tried.
                  if (auto_key)
                      if (auto set = daemon::set_auto_key(d, did, *auto_key); !set)
                          return owner_err(std::move(set.error()));
                  ordered_json out = ordered_json::object();
                  // An absent device became an empty text when the job was built, so an explicit
                  // empty text also means no move.
                  if (!device.empty()) {
                      if (auto moved = daemon::move_authentication(d, did, device); !moved)
                          return owner_err(std::move(moved.error()));
                      out["device"] = device;
                  } else {
                      out["auto_key"] = auto_key ? ordered_json(*auto_key) : ordered_json(nullptr);
                  }
                  // did goes in last because ordered_json writes keys in insertion order: device
                  // or auto_key, then did.
                  out["did"] = did;
                  return json_200(out);
              });
}

void owner_devices_status(const Site& site, Respond respond) {
    on_daemon(site, std::move(respond), [](daemon::Daemon& d) { return json_200(daemon::devices_status(d)); });
}

// Answers the daemon's refusal directly as 409, so a client can tell a device that was not removed
// from the 400 of a bad escape.
void owner_device_delete(const Site& site, std::string raw_id, Respond respond) {
    auto id = door::percent_decode(raw_id);
    if (!id) return respond(text(400, std::string(k_bad_escape)));
    on_daemon(site, std::move(respond), [id = std::move(*id)](daemon::Daemon& d) {
        auto removed = daemon::remove_device(d, id);
        return removed ? Response{204, {}, {}} : text(409, removed.error().message);
    });
}

void owner_removed(const Site& site, Respond respond) {
    on_daemon(site, std::move(respond), [](daemon::Daemon& d) {
        ordered_json out = ordered_json::array();
        for (auto& item : daemon::removed_devices(d)) out.push_back(std::move(item));
        return json_200(out);
    });
}

// The device word is decoded like the ids above. A refusal from the daemon shares status 400 with
// a bad escape, so the text is what tells them apart.
void owner_removed_forget(const Site& site, std::string raw_device, Respond respond) {
    auto device = door::percent_decode(raw_device);
    if (!device) return respond(text(400, std::string(k_bad_escape)));
    on_daemon(site, std::move(respond), [device = std::move(*device)](daemon::Daemon& d) {
        auto forgotten = daemon::forget_removed(d, device);
        return forgotten ? Response{204, {}, {}} : text(400, forgotten.error().message);
    });
}

// The rows are static so that a table viewing them stays valid after the return. The handlers keep
// a pointer to the site, so the site must outlive them.
HandlerTable owner_devices_handlers() {
    static constexpr NamedHandler k_ways[] = {
        {"owner_signins",
         [](const Site& site) -> Handler {
             return [s = &site](Request&&, Params&&, Respond respond) { owner_signins(*s, std::move(respond)); };
         }},
        {"owner_devices",
         [](const Site& site) -> Handler {
             return [s = &site](Request&&, Params&&, Respond respond) { owner_devices(*s, std::move(respond)); };
         }},
        {"owner_device_new",
         [](const Site& site) -> Handler {
             return [s = &site](Request&& r, Params&&, Respond respond) {
                 owner_device_new(*s, std::move(r), std::move(respond));
             };
         }},
        {"owner_device_put",
         [](const Site& site) -> Handler {
             return [s = &site](Request&& r, Params&& p, Respond respond) {
                 // A missing word becomes an empty id and goes on to the daemon, so the name "id"
                 // has to match the one in the route's path.
                 std::string id(param(p, "id").value_or(""));
                 owner_device_put(*s, std::move(r), std::move(id), std::move(respond));
             };
         }},
        {"owner_devices_status",
         [](const Site& site) -> Handler {
             return [s = &site](Request&&, Params&&, Respond respond) { owner_devices_status(*s, std::move(respond)); };
         }},
        {"owner_device_delete",
         [](const Site& site) -> Handler {
             return [s = &site](Request&&, Params&& p, Respond respond) {
                 std::string id(param(p, "id").value_or(""));
                 owner_device_delete(*s, std::move(id), std::move(respond));
             };
         }},
        {"owner_removed",
         [](const Site& site) -> Handler {
             return [s = &site](Request&&, Params&&, Respond respond) { owner_removed(*s, std::move(respond)); };
         }},
        {"owner_removed_forget",
         [](const Site& site) -> Handler {
             return [s = &site](Request&&, Params&& p, Respond respond) {
                 std::string device(param(p, "device").value_or(""));
                 owner_removed_forget(*s, std::move(device), std::move(respond));
             };
         }},
        {"owner_authentications",
         [](const Site& site) -> Handler {
             return [s = &site](Request&&, Params&&, Respond respond) {
                 owner_authentications(*s, std::move(respond));
             };
         }},
        {"owner_authentication_put",
         [](const Site& site) -> Handler {
             return [s = &site](Request&& r, Params&& p, Respond respond) {
                 // Copied into its own string, since p belongs to this call while the did travels
                 // into the daemon's job.
                 std::string did(param(p, "did").value_or(""));
                 owner_authentication_put(*s, std::move(r), std::move(did), std::move(respond));
             };
         }},
    };
    return k_ways;
}

}  // namespace tarnwick::web
