/*
 * Turns requests on a space's files into daemon calls, and their results into HTTP answers. Each
 * handler first settles what it can without the daemon, such as decoding and checking paths or
 * parsing the body or query, and answers a bad request at once. It then moves `respond` into
 * `on_daemon` with a callback that owns its strings, and the Response the callback returns is the
 * answer. Daemon failures become answers through `owner_err`. The table at the end ties route
 * names to the handlers.
 */
#include "web/owner_files.hpp"

#include <array>
#include <filesystem>
#include <utility>

#include "daemon/daemon.hpp"
#include "daemon/editing/editing.hpp"
#include "daemon/levels.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/sync/sync.hpp"
#include "door/line.hpp"
#include "door/reply.hpp"
#include "model/space_paths.hpp"
#include "util/files.hpp"
#include "web/body.hpp"
#include "web/frame_origins.hpp"
#include "web/owner_answers.hpp"
#include "web/owner_err.hpp"
#include "web/path_rules.hpp"

namespace tarnwick::web {
namespace {

// The space path a request names: the rest of its path percent-decoded,
// made safe, in its wire form. Refused: the framework's 400 for an escape
// that names no character, "bad path" for what `safe_path` refuses.
std::expected<std::string, Response> space_path_of(std::string_view raw) {
    // Decoding comes before the safety check, so that `safe_path` judges the characters the daemon
    // will use: `notes%2Fa.txt` reaches it as `notes/a.txt`. Checked the other way round, an
    // escaped separator or dot would be judged in its escaped form and only turn real afterwards.
    auto decoded = door::percent_decode(raw);
    if (!decoded) return std::unexpected(text(400, k_bad_escape));
    auto safe = space::safe_path(*decoded);
    if (!safe) return std::unexpected(owner_err(Error{ErrorKind::invalid, "bad path"}));
    return space::wire_path(*safe);
}

// The caller as `with_principal` attached it; a request that somehow came
// without one is taken as the most limited caller that writes.
daemon::Principal caller_of(const Request& request) {
    if (request.principal) return *request.principal;
    // The grant is what the put and drop handlers test, so this fallback brings the limits on
    // linked-in folders with it.
    daemon::Principal agent;
    agent.grant = daemon::Grant::agent;
    return agent;
}

// The author given to the daemon for writes, moves and removals. It needs the daemon for the
// identity, so it is called inside the callbacks; an identity `did:x` gives `owner:did:x`.
std::string owner_author(daemon::Daemon& d) { return "owner:" + d.user_did(); }

// Both texts are the tail of a sentence that starts with the path of the linked-in folder, hence
// the leading space: for the folder `photos` the answer begins "photos is connected storage".
constexpr std::string_view k_linked_put = " is connected storage, the person's own files kept elsewhere: write into the space itself";
constexpr std::string_view k_linked_drop =
    " is connected storage, the person's own files kept elsewhere: the files inside are not an agent's to remove";

}  // namespace

void owner_put_file(const Site& site, daemon::Principal principal, std::string address, std::string raw_path,
                    std::string body, std::shared_ptr<StagedBody> staged, Respond respond) {
    auto path = space_path_of(raw_path);
    if (!path) return respond(std::move(path.error()));
    // Of the principal only the question "is this an agent" is carried over. The callback is
    // mutable because a staged body may have to become an ordinary one on the way, and its share
    // in `staged` keeps the staged body's record alive until the daemon has placed it.
    on_daemon(site, std::move(respond),
              [agent = principal.grant == daemon::Grant::agent, address = std::move(address), path = std::move(*path),
               body = std::move(body), staged = std::move(staged)](daemon::Daemon& d) mutable -> Response {
                  // The link is looked up only where it changes something: an agent is refused
                  // under it, and a staged body must be written another way. For a person's body
                  // read whole, `linked` stays empty without asking the daemon.
                  const auto linked =
                      agent || staged ? daemon::linked_at(d, address, path) : std::optional<std::string>();
                  // Stands before the staged file is read back, so a refused agent does not cost a
                  // read of a large upload.
                  if (agent && linked) return text(403, *linked + std::string(k_linked_put));
                  if (staged && linked) {
                      // A folder linked in may lie on another disk, where the
                      // staging file cannot be renamed: written whole there.
                      auto read = read_file(staged->file, d.env());
                      if (!read) return owner_err(std::move(read.error()));
                      // From here the upload is like one that came whole: `body` holds the bytes,
                      // and clearing `staged` makes the choice below fall on `keep_file`. Leaving
                      // `staged` set would send it to `keep_staged` after all.
                      body = std::move(*read);
                      staged.reset();
                  }
                  // Taken in, a file would never reach anyone: say so instead.
                  if (auto removed = daemon::removed_from(d, address)) return text(403, *removed);
                  // A staged body goes in by its file, with the digest and byte count already
                  // recorded for it; otherwise the bytes in `body` are handed over. Both ways give
                  // the same kind of result, so one error check and one answer serve them.
                  auto kept = staged ? daemon::keep_staged(d, address, path, staged->file, staged->blake3, staged->bytes,
                                                           owner_author(d))
                                     : daemon::keep_file(d, address, path, body, owner_author(d));
                  if (!kept) return owner_err(std::move(kept.error()));
                  return json_200(json(*kept));
              });
}

// No principal is taken, so the caller's grant plays no part in a read here.
void owner_read_file(const Site& site, std::string address, std::string raw_path, Respond respond) {
    auto path = space_path_of(raw_path);
    if (!path) return respond(std::move(path.error()));
    on_daemon(site, std::move(respond),
              [address = std::move(address), path = std::move(*path)](daemon::Daemon& d) -> Response {
                  // The reply is built from the place and byte count found here, not from the
                  // file's contents. Its name is the last part of the path alone: `notes/plan.txt`
                  // goes out as `plan.txt`.
                  auto here = daemon::file_here(d, address, path);
                  if (!here) return owner_err(std::move(here.error()));
                  // Always a download: a file of the space is never run as a
                  // page on the room's origin, whatever its name says.
                  door::Reply::File file{here->place, "application/octet-stream",
                                         space::wire_path(std::filesystem::path(path).filename()), here->bytes};
                  return origins::file_response(file, false, std::nullopt);
              });
}

void owner_move(const Site& site, std::string address, Request&& request, Respond respond) {
    auto body = json_body(request);
    if (!body) return respond(std::move(body.error()));
    auto from = text_field(*body, "from");
    if (!from) return respond(std::move(from.error()));
    auto to = text_field(*body, "to");
    if (!to) return respond(std::move(to.error()));
    // These paths come from JSON fields, not from the URL, so they are not percent-decoded: a
    // `%20` in them stays three characters. Both must pass before the daemon is asked, and the
    // answer does not say which one failed.
    auto safe_from = space::safe_path(*from);
    auto safe_to = space::safe_path(*to);
    if (!safe_from || !safe_to) return respond(owner_err(Error{ErrorKind::invalid, "bad path"}));
    on_daemon(site, std::move(respond),
              [address = std::move(address), from = space::wire_path(*safe_from),
               to = space::wire_path(*safe_to)](daemon::Daemon& d) -> Response {
                  // As a rename of an entry: only in a space this device
                  // writes, and never under a folder another person linked in.
                  if (auto written = daemon::space_written(d, address); !written)
                      return owner_err(std::move(written.error()));
                  // A move changes the place it leaves as well as the place it reaches, so both
                  // ends need the right to write. The first refusal is the answer, and nothing has
                  // been moved by then.
                  for (const auto& path : {from, to})
                      if (auto may = daemon::may_write_path(d, address, path, owner_author(d)); !may)
                          return owner_err(std::move(may.error()));
                  auto moved = daemon::move_path(d, address, from, to, owner_author(d));
                  if (!moved) return owner_err(std::move(moved.error()));
                  return json_200(json(*moved));
              });
}

// Only an agent meets the check for linked-in folders; for anyone else the path goes straight to
// `drop_file`. With `photos` linked in, an agent dropping `photos` passes because the root equals
// the path, while `photos/a.jpg` gets a 403. A path under no link has no root and passes too. The
// comparison is of exact strings, so it relies on `path` being in its wire form.
void owner_drop_file(const Site& site, daemon::Principal principal, std::string address, std::string raw_path,
                     Respond respond) {
    auto path = space_path_of(raw_path);
    if (!path) return respond(std::move(path.error()));
    on_daemon(site, std::move(respond),
              [agent = principal.grant == daemon::Grant::agent, address = std::move(address),
               path = std::move(*path)](daemon::Daemon& d) -> Response {
                  // An agent may take a linked-in folder out of the space,
                  // never what lies inside it.
                  if (agent)
                      if (auto root = daemon::linked_at(d, address, path); root && *root != path)
                          return text(403, *root + std::string(k_linked_drop));
                  auto dropped = daemon::drop_file(d, address, path, owner_author(d));
                  if (!dropped) return owner_err(std::move(dropped.error()));
                  return json_200(json(*dropped));
              });
}

void owner_level(const Site& site, std::string address, std::optional<std::string> raw_path, Respond respond) {
    // Stays empty when no path was given, which stands for the space folder; a path that was given
    // must first pass `space_path_of`.
    std::string folder;
    if (raw_path) {
        auto path = space_path_of(*raw_path);
        if (!path) return respond(std::move(path.error()));
        folder = std::move(*path);
    }
    on_daemon(site, std::move(respond),
              [address = std::move(address), folder = std::move(folder)](daemon::Daemon& d) -> Response {
                  auto entries = daemon::level(d, address, folder);
                  if (!entries) return owner_err(std::move(entries.error()));
                  // The list is joined by hand from the text of each entry. `out` starts as one
                  // character, so a size over 1 means an entry is already in and a comma is due:
                  // no entries give `[]`, two give `[a,b]`.
                  std::string out = "[";
                  for (const auto& entry : *entries) {
                      if (out.size() > 1) out.push_back(',');
                      out += entry.to_text();
                  }
                  out.push_back(']');
                  Response answer = text(200, out);
                  // The body is finished JSON text, so it goes out through `text` and its content
                  // type is set to JSON afterwards.
                  set_header(answer.headers, "content-type", std::string(k_json));
                  return answer;
              });
}

// `query` is a view of text held elsewhere and is read only before `on_daemon`; the callback gets
// an owned `prefix` instead, as the view may not last until it runs.
void owner_cells(const Site& site, std::string address, std::string_view query, Respond respond) {
    static constexpr std::array<std::string_view, 1> k_keys{"prefix"};
    auto values = query_once(query, k_keys);
    if (!values) return respond(std::move(values.error()));
    const auto found = values->find("prefix");
    // A missing `prefix` and an empty one come out the same, as the empty string.
    std::string prefix = found == values->end() ? std::string() : std::move(found->second);
    on_daemon(site, std::move(respond),
              [address = std::move(address), prefix = std::move(prefix)](daemon::Daemon& d) -> Response {
                  auto ops = daemon::cells(d, address, prefix);
                  if (!ops) return owner_err(std::move(ops.error()));
                  std::string out = "[";
                  // Joined as in `owner_level`, except that each op writes itself straight onto
                  // `out`, so the comma has to go in before the op does.
                  for (const auto& op : *ops) {
                      if (out.size() > 1) out.push_back(',');
                      op.append_json_text(out);
                  }
                  out.push_back(']');
                  Response answer = text(200, out);
                  set_header(answer.headers, "content-type", std::string(k_json));
                  return answer;
              });
}

// Each entry pairs a name with a function that makes the handler for a site. The handler keeps a
// plain pointer to that site, so the site must outlive it.
HandlerTable owner_files_handlers() {
    static constexpr NamedHandler k_ways[] = {
        {"owner_put_file",
         [](const Site& site) -> Handler {
             return [s = &site](Request&& r, Params&& p, Respond respond) {
                 // C++ leaves the order of these arguments open. That does no harm here, since
                 // `caller_of` reads only the principal while the moves take the body and the
                 // staged file.
                 owner_put_file(*s, caller_of(r), std::string(param(p, "address").value_or("")),
                                std::string(param(p, "path").value_or("")), std::move(r.body), std::move(r.staged),
                                std::move(respond));
             };
         }},
        {"owner_read_file",
         [](const Site& site) -> Handler {
             return [s = &site](Request&&, Params&& p, Respond respond) {
                 owner_read_file(*s, std::string(param(p, "address").value_or("")),
                                 std::string(param(p, "path").value_or("")), std::move(respond));
             };
         }},
        {"owner_move",
         [](const Site& site) -> Handler {
             return [s = &site](Request&& r, Params&& p, Respond respond) {
                 owner_move(*s, std::string(param(p, "address").value_or("")), std::move(r), std::move(respond));
             };
         }},
        {"owner_drop_file",
         [](const Site& site) -> Handler {
             return [s = &site](Request&& r, Params&& p, Respond respond) {
                 owner_drop_file(*s, caller_of(r), std::string(param(p, "address").value_or("")),
                                 std::string(param(p, "path").value_or("")), std::move(respond));
             };
         }},
        {"owner_level_root",
         [](const Site& site) -> Handler {
             return [s = &site](Request&&, Params&& p, Respond respond) {
                 // This handler passes no path at all, unlike the next one, which passes a string
                 // even when the parameter is missing and so has it checked.
                 owner_level(*s, std::string(param(p, "address").value_or("")), std::nullopt, std::move(respond));
             };
         }},
        {"owner_level",
         [](const Site& site) -> Handler {
             return [s = &site](Request&&, Params&& p, Respond respond) {
                 owner_level(*s, std::string(param(p, "address").value_or("")),
                             std::string(param(p, "path").value_or("")), std::move(respond));
             };
         }},
        {"owner_cells",
         [](const Site& site) -> Handler {
             return [s = &site](Request&& r, Params&& p, Respond respond) {
                 owner_cells(*s, std::string(param(p, "address").value_or("")), r.query(), std::move(respond));
             };
         }},
    };
    return k_ways;
}

}  // namespace tarnwick::web
