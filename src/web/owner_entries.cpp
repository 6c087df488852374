/*
 * Changes the entries of a space and answers with the space's view as it stands afterwards. Adding
 * settles who is asking, parses the body, checks the right to name a disk path and picks the kind,
 * all before any daemon work; renaming and dropping first decode the entry's name. A change that
 * is tried ends in view_after, which turns a failure into its error and a success into a fresh
 * view.
 */
#include "web/owner_entries.hpp"

#include <utility>

#include "daemon/daemon.hpp"
#include "daemon/editing/editing.hpp"
#include "daemon/entries.hpp"
#include "daemon/views.hpp"
#include "door/line.hpp"
#include "model/space_paths.hpp"
#include "web/body.hpp"
#include "web/owner_answers.hpp"
#include "web/owner_err.hpp"
#include "web/path_rules.hpp"

namespace tarnwick::web {
namespace {

constexpr std::string_view k_frame_disk = "a frame cannot add from this computer's disk";
constexpr std::string_view k_not_here = "only this computer's own control room adds from its disk";
constexpr std::string_view k_no_kind = "an entry is {kind: link|copy, path} or {kind: folder, name}";
// Starts with a space because the linked root is put before it: a root "photos" gives "photos is
// connected storage, ...".
constexpr std::string_view k_linked_folder =
    " is connected storage, the person's own files kept elsewhere: make the folder in the space itself";

// A request with no principal attached gets the agent grant, which still faces the door-line test
// and the linked-folder test below.
daemon::Principal entry_caller(const Request& request) {
    if (request.principal) return *request.principal;
    daemon::Principal agent;
    agent.grant = daemon::Grant::agent;
    return agent;
}

// A path on this disk is this computer's person's own pick: the local
// grant, a manage session unless its door line came from elsewhere, or an
// agent the person admitted on this computer asking here directly (its
// tools copy and connect folders). Anything relayed by a door names no
// path of this disk but the control room's own (frames are refused before).
bool may_name_disk(const Request& request, const daemon::Principal& who) {
    if (who.grant == daemon::Grant::local) return true;
    // has_value counts a door line of either value, so an agent passes just when no door line was
    // set.
    if (who.grant == daemon::Grant::agent) return !request.door_line.has_value();
    // An optional without a value compares unequal to false, so a manage caller passes with no
    // door line or a true one and fails on a false one. Other grants fail here.
    return who.grant == daemon::Grant::manage && request.door_line != false;
}

// done is worked out before the call, so info_of reads the space after the change. If the view
// itself fails, its error is the answer although the change has been made.
Response view_after(daemon::Daemon& d, const std::string& address, const Result<void>& done) {
    if (!done) return owner_err(done.error());
    auto view = daemon::info_of(d, address);
    return view ? json_200(*view) : owner_err(std::move(view.error()));
}

}  // namespace

void owner_add_entry(const Site& site, Request&& request, std::string address, Respond respond) {
    const daemon::Principal who = entry_caller(request);
    auto body = json_body(request);
    if (!body) return respond(std::move(body.error()));
    auto req = entry_req(*body);
    if (!req) return respond(std::move(req.error()));
    // Tests the path whatever the kind, so a frame sending {kind: folder, name, path} gets 403
    // although a folder needs no path. The frame has its own test because may_name_disk looks at
    // the grant and the door line, not at frame.
    if (req->path) {
        if (who.frame) return respond(text(403, std::string(k_frame_disk)));
        if (!may_name_disk(request, who)) return respond(text(403, std::string(k_not_here)));
    }
    enum class Kind { folder, link, copy };
    Kind kind;
    // A kind counts only with the field it needs: {kind: link, name: x} has no path and ends in
    // the k_no_kind refusal. The job below relies on this when it dereferences name or path.
    if (req->kind == "folder" && req->name)
        kind = Kind::folder;
    else if (req->kind == "link" && req->path)
        kind = Kind::link;
    else if (req->kind == "copy" && req->path)
        kind = Kind::copy;
    else
        return respond(owner_err(Error{ErrorKind::invalid, std::string(k_no_kind)}));
    on_daemon(site, std::move(respond),
              [agent = who.grant == daemon::Grant::agent, kind, address = std::move(address),
               req = std::move(*req)](daemon::Daemon& d) -> Response {
                  switch (kind) {
                      case Kind::folder: {
                          // An agent may not make a folder inside connected storage. The name goes
                          // through safe_path first so that linked_at gets the wire form; a name
                          // safe_path rejects skips this test and is left to make_folder.
                          if (agent)
                              if (const auto safe = space::safe_path(*req.name))
                                  if (auto root = daemon::linked_at(d, address, space::wire_path(*safe)))
                                      return text(403, *root + std::string(k_linked_folder));
                          return view_after(d, address, daemon::make_folder(d, address, *req.name));
                      }
                      case Kind::link: {
                          auto linked = daemon::link_in(d, address, *req.path, req.name);
                          // The value of a successful link is dropped, since the fresh view is the
                          // answer; an error is carried over unchanged.
                          return view_after(d, address, linked ? Result<void>{} : std::unexpected(linked.error()));
                      }
                      case Kind::copy: {
                          auto copied = daemon::copy_in(d, address, *req.path, req.name);
                          return view_after(d, address, copied ? Result<void>{} : std::unexpected(copied.error()));
                      }
                  }
                  return owner_err(Error{ErrorKind::invalid, std::string(k_no_kind)});
              });
}

void owner_rename_entry(const Site& site, Request&& request, std::string address, std::string name,
                        Respond respond) {
    // The old name comes from the path and is percent-decoded, my%20notes to "my notes"; the new
    // one comes from the JSON body and gets no such decoding.
    auto decoded = door::percent_decode(name);
    if (!decoded) return respond(text(400, std::string(k_bad_escape)));
    auto body = json_body(request);
    if (!body) return respond(std::move(body.error()));
    auto to = rename_req(*body);
    if (!to) return respond(std::move(to.error()));
    on_daemon(site, std::move(respond),
              [address = std::move(address), name = std::move(*decoded), to = std::move(*to)](daemon::Daemon& d) {
                  return view_after(d, address, daemon::rename_entry(d, address, name, to));
              });
}

void owner_drop_entry(const Site& site, std::string address, std::string name, Respond respond) {
    auto decoded = door::percent_decode(name);
    if (!decoded) return respond(text(400, std::string(k_bad_escape)));
    on_daemon(site, std::move(respond), [address = std::move(address), name = std::move(*decoded)](daemon::Daemon& d) {
        return view_after(d, address, daemon::drop_entry(d, address, name));
    });
}

HandlerTable owner_entries_handlers() {
    static constexpr NamedHandler k_ways[] = {
        {"owner_add_entry",
         [](const Site& site) -> Handler {
             return [s = &site](Request&& r, Params&& p, Respond respond) {
                 std::string address(param(p, "address").value_or(""));
                 owner_add_entry(*s, std::move(r), std::move(address), std::move(respond));
             };
         }},
        {"owner_rename_entry",
         [](const Site& site) -> Handler {
             return [s = &site](Request&& r, Params&& p, Respond respond) {
                 std::string address(param(p, "address").value_or(""));
                 std::string name(param(p, "name").value_or(""));
                 owner_rename_entry(*s, std::move(r), std::move(address), std::move(name), std::move(respond));
             };
         }},
        {"owner_drop_entry",
         [](const Site& site) -> Handler {
             return [s = &site](Request&&, Params&& p, Respond respond) {
                 owner_drop_entry(*s, std::string(param(p, "address").value_or("")),
                                  std::string(param(p, "name").value_or("")), std::move(respond));
             };
         }},
    };
    return k_ways;
}

}  // namespace tarnwick::web
