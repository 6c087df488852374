#pragma once
// The hosted arbiter: the frame arbiter run by a browser page of this
// server (`/arbiter/`) instead of a Deno process. The page joins the
// daemon at `/ctl` (a WebSocket); the pump carries the arbiter channel's
// lines between two in-memory pipes and that socket, and stamps every
// "start" line with the address of a boot module for the new worker. The
// workers read their code folder through `/code/` and `/fs`, and reach the
// hosts their start allowed through `/net`, each call naming the worker by
// the token the pump made for it.
//
// Any thread. `regs` and `codes` are plain mutexes held for map work only
// (a file call holds `regs` while it reads its file); whoever holds both
// takes `codes` first. The page slot's mutex is held for one swap. A
// network call blocks its thread for up to the client's time-out: the
// route runs it on the blocking side. The relay of a page in hand runs on
// the socket's strand (server_ws.cpp); everything else here is plain code.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frames/reader.hpp"
#include "substrate/https_agent.hpp"
#include "util/json.hpp"
#include "web/handler_table.hpp"
#include "web/http.hpp"
#include "web/site.hpp"

namespace tarnwick::web::arbiter_host {

// A page's upgraded socket (server_ws.cpp).
struct PageSocket;
// Closes a parked page's socket; the page then connects again.
void close_page(const std::shared_ptr<PageSocket>& page);

// One started code folder as the page sees it.
struct Reg {
    std::string dir;                // the code folder
    std::string root;               // the folder served to the frame's backend
    std::vector<std::string> net;   // the hosts it may reach, "*" any
    std::string id;                 // its code id
};

struct Hosted {
    std::mutex page_mutex;
    std::shared_ptr<PageSocket> page;  // the parked page, if any
    std::mutex regs_mutex;
    std::map<std::string, Reg, std::less<>> regs;  // worker token -> its start
    std::mutex codes_mutex;
    std::map<std::string, std::string, std::less<>> codes;  // code id -> worker token
    std::atomic<std::uint64_t> next_id{0};
    // The daemon's own HTTP port, which no worker may reach (0: none known).
    std::atomic<std::uint16_t> own_port{0};
    arbiter::Console console = arbiter::Console::standard();

    // Parks a page's socket; one parked before is closed.
    void park(std::shared_ptr<PageSocket> socket);
    // The parked socket, leaving the slot empty; none when nothing is parked.
    std::shared_ptr<PageSocket> take();
};

// ---- containment ----
// The path with "." dropped and ".." taking off the last component built
// (never above the root or the start of a relative path); the disk is not
// consulted.
std::filesystem::path resolve(const std::filesystem::path& path);
// Whether the resolved path is the resolved folder or lies under it,
// component by component.
bool within(const std::filesystem::path& path, const std::filesystem::path& folder);
// `within`, and also once links are followed: the file as it lies on disk
// under the folder as it lies on disk, so that a link inside the folder
// cannot lead a read outside it. A path that does not exist yet is taken
// as far as it does.
bool within_on_disk(const std::filesystem::path& path, const std::filesystem::path& folder);

// ---- the channel ----
// A daemon line as the page is to get it: a "start" line registers its
// worker and gains `___bootUrl`; every other line comes back unchanged.
std::string intercept(Hosted& hosted, std::string_view line);

// What the pump waits with between its looks for a page; the server's
// timers in the daemon, a recording stand-in in tests.
using Pause = std::function<void(std::chrono::milliseconds, std::function<void()>)>;
// Takes the parked page (up to 100 looks, 100 ms apart) and relays the
// channel between it and the pipe ends (`to_page` read, `from_page`
// written; both taken over), until either side ends. With no page it says
// so once and closes both ends, which the arbiter sees as its end.
void pump(std::shared_ptr<Hosted> hosted, int to_page, int from_page, Pause pause);
// The relay of a page in hand (server_ws.cpp), on the socket's strand.
void relay(std::shared_ptr<Hosted> hosted, std::shared_ptr<PageSocket> page, int to_page, int from_page);

// ---- the routes ----
// GET /boot/{token}: the worker's boot module, or 404 "no such boot".
Response boot(Hosted& hosted, std::string_view word);
// GET /code/{id}/{*path}: a file of the code folder, as JavaScript.
Response code(Hosted& hosted, std::string_view id, std::string_view path);
// The registration a call's body names by its `token`, as a copy.
std::optional<Reg> reg_for(const std::map<std::string, Reg, std::less<>>& regs, const json& body);
// POST /fs: {"b64"} or {"error"}.
json fs_call(Hosted& hosted, const json& body);
// POST /net: the reply object, or {"error"}. Blocks for the call.
using Fetch = std::function<std::expected<hail::HttpAnswer, std::string>(const hail::HttpCall&)>;
json net_call(Hosted& hosted, const json& body, const Fetch& fetch);
// The daemon's client with the network call's time-out; its failures and
// a status of 400 or more as their texts.
Fetch agent_fetch();
// An HTTP reply as the network call's reply object.
json finish(const hail::HttpAnswer& answer);

// Whether the `/ctl` upgrade may go ahead: the hosted arbiter is on and
// the page's origin is exactly "http://" + the host it was reached at,
// a `localhost:<port>` name. Else the 403 to answer.
std::optional<Response> ctl_refusal(const Request& request, bool hosted_mode);

// The policy every worker script is served under: a worker takes its
// policy from its own script, and this one keeps frame code to its own
// origin (no other origin's import, connection or nested worker).
inline constexpr std::string_view k_worker_policy =
    "default-src 'none'; script-src 'self'; worker-src 'self'; connect-src 'self'";

// The hosted arbiter's route ways, bound by the site.
HandlerTable handlers();

}  // namespace tarnwick::web::arbiter_host
