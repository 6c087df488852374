/*
 * Turns a publish or unpublish request into one daemon call for a space folder, a path in it or a
 * frame session. The method and body are read into one value first, so a malformed request is
 * refused before the daemon is asked. The folder and path routes share one function and differ in
 * whether a raw path is handed over. Work given to on_daemon owns its strings, so it does not lean
 * on the request.
 */
#include "web/owner_publish.hpp"

#include <utility>

#include "daemon/daemon.hpp"
#include "daemon/published/things.hpp"
#include "daemon/spaces/spaces.hpp"
#include "door/line.hpp"
#include "web/body.hpp"
#include "web/owner_answers.hpp"
#include "web/owner_err.hpp"
#include "web/path_rules.hpp"

namespace tarnwick::web {
namespace {

Response published_204() { return Response{204, {}, {}}; }

}  // namespace

void owner_publish_path(const Site& site, Request&& request, std::string address,
                        std::optional<std::string> raw_path, Respond respond) {
    // Stays empty for the whole folder: publish_path is then called with an empty path.
    std::string path;
    if (raw_path) {
        // `a%20b` becomes `a b`; a broken escape is refused with 400 and goes no further.
        auto decoded = door::percent_decode(*raw_path);
        if (!decoded) return respond(text(400, std::string(k_bad_escape)));
        path = std::move(*decoded);
        // An empty rest is no path at all, never the space folder.
        if (path.empty()) return respond(owner_err(Error{ErrorKind::invalid, "bad path"}));
    }
    auto req = publish_req(request.method, request.body);
    if (!req) return respond(std::move(req.error()));
    on_daemon(site, std::move(respond),
              [address = std::move(address), path = std::move(path), req = std::move(*req)](daemon::Daemon& d) {
                  auto done = daemon::publish_path(d, address, path, req.reach, req.rotate);
                  return done ? published_204() : owner_err(std::move(done.error()));
              });
}

void owner_publish_frame(const Site& site, Request&& request, std::string address, std::string id,
                         Respond respond) {
    auto req = publish_req(request.method, request.body);
    if (!req) return respond(std::move(req.error()));
    on_daemon(site, std::move(respond),
              [address = std::move(address), id = std::move(id), req = std::move(*req)](daemon::Daemon& d) {
                  auto kept = daemon::space(d, address);
                  // An address that is no space here is tried as a replica; when both lookups
                  // fail, the replica lookup's error is the one answered.
                  if (!kept) kept = daemon::replica_dir(d, address);
                  if (!kept) return owner_err(std::move(kept.error()));
                  // The id must name a session on the record before it becomes part of the key:
                  // `ab` gives `publish/frames/ab`.
                  if (!kept->record.session(id)) return owner_err(Error{ErrorKind::invalid, id + " is not in this space"});
                  auto done = daemon::put_published(d, address, "publish/frames/" + id, req.reach, req.rotate);
                  return done ? published_204() : owner_err(std::move(done.error()));
              });
}

HandlerTable owner_publish_handlers() {
    static constexpr NamedHandler k_ways[] = {
        {"owner_publish_root",
         [](const Site& site) -> Handler {
             // The handler keeps the site's address, so the site must outlive it.
             return [s = &site](Request&& r, Params&& p, Respond respond) {
                 std::string address(param(p, "address").value_or(""));
                 owner_publish_path(*s, std::move(r), std::move(address), std::nullopt, std::move(respond));
             };
         }},
        {"owner_publish_path",
         [](const Site& site) -> Handler {
             return [s = &site](Request&& r, Params&& p, Respond respond) {
                 std::string address(param(p, "address").value_or(""));
                 // A missing parameter becomes an empty but present path, which is refused;
                 // std::nullopt here would mean the whole folder.
                 std::string path(param(p, "path").value_or(""));
                 owner_publish_path(*s, std::move(r), std::move(address), std::move(path), std::move(respond));
             };
         }},
        {"owner_publish_frame",
         [](const Site& site) -> Handler {
             return [s = &site](Request&& r, Params&& p, Respond respond) {
                 std::string address(param(p, "address").value_or(""));
                 std::string id(param(p, "id").value_or(""));
                 owner_publish_frame(*s, std::move(r), std::move(address), std::move(id), std::move(respond));
             };
         }},
    };
    return k_ways;
}

}  // namespace tarnwick::web
