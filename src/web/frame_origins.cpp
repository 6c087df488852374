/*
 * Decides by the `Host` header who answers a request, and serves frame origins. `host_route`
 * either answers by itself or returns a step: `ToWorker` carries what `the_worker` needs for the
 * reserved paths, `ToFrame` carries the match for `serve_frame`, and `ToRouter` leaves the request
 * to the ordinary router. `serve_frame` answers chassis files from the asset tables and forwards
 * other requests through `door::dispatch`, whose reply `reply_answer` turns into a response.
 * `serve_frame` relies on the checks made in `host_route`, so it must run after them.
 */
#include "web/frame_origins.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

#include "assets/assets.hpp"
#include "daemon/daemon.hpp"
#include "daemon/door_here.hpp"
#include "door/dispatch.hpp"
#include "door/live_space.hpp"
#include "util/files.hpp"
#include "util/utf8.hpp"
#include "web/client_files.hpp"

namespace tarnwick::web::origins {
namespace {

constexpr std::string_view k_reserved = "/.tarnwick/";
constexpr std::string_view k_js = "text/javascript; charset=utf-8";
constexpr std::string_view k_css = "text/css; charset=utf-8";
constexpr std::size_t k_piece = 4096;

// Files that `the_worker` hands out under the reserved prefix only.
constexpr std::array<std::string_view, 7> k_worker_files = {"boot.js",   "hail.js",      "door.js", "ops.js",
                                                             "chassis.js", "framelib.js", "call.js"};
// Served twice, under the reserved prefix and under `/v/` of a frame origin; `client_module` finds
// the bytes for both.
constexpr std::array<std::string_view, 7> k_shared_modules = {"tile.js",    "avatar.js", "mark.js", "dialog.js",
                                                              "live.js",    "library.js", "orb.js"};

Response isolated(Response response) {
    isolate(response);
    return response;
}

Response refused(int status, std::string_view sentence) { return isolated(text(status, sentence)); }

bool named_in(std::span<const std::string_view> names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Null when no entry has the name. The pointer goes into the table itself, so it is good for as
// long as the table is.
const assets::File* in_table(std::span<const assets::File> table, std::string_view name) {
    for (const auto& file : table)
        if (file.name == name) return &file;
    return nullptr;
}

Response script(std::string body) {
    Response answer{200, {}, std::move(body)};
    answer.headers.emplace_back("content-type", std::string(k_js));
    answer.headers.emplace_back("cache-control", "no-cache");
    return answer;
}

// What the framelib module exports, in order: Preact, its hooks, htm's
// `html`, and the frame API's own pieces.
constexpr std::array<std::string_view, 30> k_framelib_exports = {
    "h", "Component", "Fragment", "render", "hydrate", "cloneElement", "createContext", "createElement",
    "createRef", "toChildArray", "isValidElement", "useState", "useEffect", "useLayoutEffect", "useReducer",
    "useRef", "useMemo", "useCallback", "useContext", "useDebugValue", "useErrorBoundary", "useId",
    "useImperativeHandle", "html", "frame", "useFramePush", "Editable", "Overlay", "Modal", "applyChannel",
};

// Passes the bytes through `kept` instead of building a body. Callers give it asset bytes or the
// static framelib text, which outlive the response; use `script` for text put together per
// request.
Response kept_script(std::string_view bytes) {
    Response answer;
    answer.headers.emplace_back("content-type", std::string(k_js));
    answer.headers.emplace_back("cache-control", "no-cache");
    answer.kept = bytes;
    return answer;
}

Response not_yet(std::string_view name) { return text(501, std::string(name) + " is not in this build yet"); }

// A file of the web client's own, the same bytes it serves under /v/.
Response client_module(std::string_view name) {
    // `boot.js` lives in the origin table under its bare name; the others are in the fixed table
    // under their full `/v/` path, hence the prefix on the lookup.
    if (name == "boot.js") return kept_script(in_table(assets::origin(), "boot.js")->bytes);
    if (const auto* file = in_table(assets::fixed(), "/v/" + std::string(name))) return kept_script(file->bytes);
    return not_yet(name);
}

// A prefs sheet as text: the person's own copy when it reads as UTF-8,
// else the program's. None for a name that is no sheet. Reads the disk.
std::optional<std::string> sheet_text(const Site& site, std::string_view name) {
    // The table lookup comes before the disk: only a name that is a known sheet is ever joined to
    // the `prefs` path, so a request cannot choose another file.
    const auto* built_in = in_table(assets::prefs(), name);
    if (built_in == nullptr) return std::nullopt;
    auto own = read_file(site.daemon().dir() / "prefs" / std::string(name));
    if (own && utf8_valid(*own)) return std::move(*own);
    return std::string(built_in->bytes);
}

Response css(std::string body, bool no_cache) {
    Response answer{200, {}, std::move(body)};
    answer.headers.emplace_back("content-type", std::string(k_css));
    if (no_cache) answer.headers.emplace_back("cache-control", "no-cache");
    return answer;
}

// The policy for pages that belong to no space or session: default manifest, nothing handed over,
// and the framing for the request's own port.
Policy default_policy(std::string_view host) {
    return Policy{library::Manifest::defaults(), framing(port_of(host)), {}};
}

// `name` must be a page of the origin table. The viewer root is put in per request because it
// depends on the port the browser used.
Response reserved_page(std::string_view name, std::string_view host) {
    const auto* page = in_table(assets::origin(), name);
    Response answer{200, {}, after_title(page->bytes, viewer_root(port_of(host)))};
    answer.headers.emplace_back("content-type", "text/html; charset=utf-8");
    with_policy(answer, default_policy(host));
    return answer;
}

// A header value: visible ASCII or tab, and no leading or trailing space.
bool header_value(std::string_view value) {
    if (!readable(value)) return false;
    return value.empty() || (value.front() != ' ' && value.front() != '\t' && value.back() != ' ' && value.back() != '\t');
}

// Reads a file from a byte on, in pieces, stopping after the count
// announced; the reads are local-disk reads on the connection's thread.
class FilePieces final : public StreamedBody {
public:
    // Takes over `file`, already placed at the first byte to send, and closes it when the body is
    // dropped, whether or not it was read to the end.
    FilePieces(std::FILE* file, std::uint64_t left) : file_(file), left_(left) {}
    ~FilePieces() override { std::fclose(file_); }
    FilePieces(const FilePieces&) = delete;
    FilePieces& operator=(const FilePieces&) = delete;

    std::variant<std::string, Waiting, Ended> try_next() override {
        if (left_ == 0) return Ended{};
        // The last piece is cut to what is left, so bytes behind the range are never sent: a count
        // of 10000 goes out as 4096, 4096 and 1808.
        std::string piece(static_cast<std::size_t>(std::min<std::uint64_t>(left_, k_piece)), '\0');
        const std::size_t got = std::fread(piece.data(), 1, piece.size(), file_);
        // A file that shrank under us ends early; the connection closes,
        // since the length it announced can no longer be met.
        if (got == 0) return Ended{};
        piece.resize(got);
        left_ -= got;
        return piece;
    }
    // Nothing to keep: `try_next` never returns `Waiting`, so there is no wake to give.
    void on_ready(std::function<void()>) override {}

private:
    std::FILE* file_;
    std::uint64_t left_;
};

}  // namespace

// Joins the avatar, tile and framelib scripts into one module and adds an `export const` line for
// each name, read from `window.framelib`, which is why those lines must follow the scripts. Built
// once, on the first call; the returned view stays valid because the text is static. Empty when
// one of the three is missing, which `serve_frame` answers with a 501.
std::string_view framelib_module() {
    static const std::string text = [] {
        const auto* avatar = in_table(assets::fixed(), "/v/avatar.js");
        const auto* tile = in_table(assets::fixed(), "/v/tile.js");
        const auto* runtime = in_table(assets::fixed(), "/v/framelib.js");
        if (avatar == nullptr || tile == nullptr || runtime == nullptr) return std::string();
        std::string out;
        out.append(avatar->bytes).append("\n").append(tile->bytes).append("\n").append(runtime->bytes);
        if (!out.ends_with('\n')) out += '\n';
        out += "const __f = window.framelib;\n";
        for (const auto name : k_framelib_exports)
            out.append("export const ").append(name).append(" = __f.").append(name).append(";\n");
        return out;
    }();
    return text;
}

// A label may be the address of a live space or of a session seated in one. The space's own
// address is looked up first and wins; only then is each live space asked for a seat. Without
// either, `kind` keeps its default and `runs` is false.
FrameMatch match_label(daemon::DoorHere& here, std::string_view label) {
    FrameMatch match;
    here.live.with([&](const daemon::DoorHere::LiveMap& map) {
        if (const auto it = map.find(label); it != map.end()) {
            match.kind = FrameMatch::Kind::space;
            match.live = it->second;
            return;
        }
        for (const auto& [address, live] : map) {
            if (auto seated = live->seated_at(label)) {
                match.kind = FrameMatch::Kind::seat;
                match.live = live;
                match.session = std::move(*seated);
                return;
            }
        }
    });
    // Worked out after `with` has returned, on the match's own `live`. A space found in the map
    // runs by that alone, while a seat may be known without its session running.
    match.runs = match.kind == FrameMatch::Kind::space ||
                 (match.kind == FrameMatch::Kind::seat && match.live->session(match.session) != nullptr);
    return match;
}

// Holds the site by reference, so the matcher must not outlive it. Each call looks at the live map
// anew.
Matcher site_matcher(const Site& site) {
    return [&site](std::string_view label) { return match_label(site.daemon().door_here(), label); };
}

// The order decides: frame origins first, then link hosts, then local or own names, and a 421 for
// the rest. A frame origin answers loopback peers only, since its name in `Host` says nothing
// about where the request comes from.
HostStep host_route(const Request& request, const OwnHosts& own, const Matcher& match) {
    // The loopback listener records every peer; without one nothing can be judged.
    if (!request.peer) return empty(500);
    const std::string_view host = host_of(request.headers);
    if (const auto label = frame_label(host)) {
        if (!is_loopback_ip(*request.peer)) return refused(403, k_not_local);
        const bool reads = request.method == "GET" || request.method == "HEAD";
        // Reads are let through across sites, because a frame's page is loaded by a viewer on
        // another origin; the check covers the methods that may write.
        if (!reads && cross_site(request.headers, host)) return refused(403, k_cross_site_write);
        FrameMatch found = match(*label);
        const std::string_view path = request.path();
        if (!path.starts_with(k_reserved)) {
            // Outside the reserved prefix a worker script would come from the frame's own content,
            // and it would then take control of the origin in place of the daemon's worker.
            if (has_worker_header(request.headers) || worker_destination(request.headers))
                return refused(403, k_no_worker);
            switch (found.kind) {
            case FrameMatch::Kind::nothing: return refused(404, k_no_space);
            case FrameMatch::Kind::space: return ToFrame{std::move(found)};
            case FrameMatch::Kind::seat:
                // Tells a seat without a running session apart from an address nobody knows.
                if (!found.runs) return refused(404, k_not_running);
                return ToFrame{std::move(found)};
            }
        }
        const std::string_view name = path.substr(k_reserved.size());
        // `sw.js` is the one script a browser may fetch here for a registration or update.
        if (name != "sw.js" && has_worker_header(request.headers)) return refused(403, k_no_worker);
        // Goes on even when nothing matched: the reserved pages have to load at an address that is
        // not running, and `runs` lets them learn so through `here`.
        return ToWorker{std::string(name), found.runs};
    }
    if (const auto label = link_host(host)) {
        // A link host serves no content: a navigation moves to the frame origin and anything else
        // gets the 421.
        if (auto moved = to_its_page(*label, host, request.headers, request.target)) return std::move(*moved);
        return text(421, k_not_served);
    }
    const bool own_name = std::find(own.hosts.begin(), own.hosts.end(), host) != own.hosts.end();
    if (local_host(host) || own_name) {
        if (auto target = canonical_move(host, request.headers, request.target)) {
            Response moved = empty(307);
            moved.headers.emplace_back("location", std::move(*target));
            return moved;
        }
        return ToRouter{};
    }
    return text(421, k_not_served);
}

void the_worker(const Site& site, std::string_view name, const Request& request, bool runs, Respond respond) {
    if (request.method != "GET" && request.method != "HEAD") return respond(text(405, k_no_method));
    const std::string_view host = host_of(request.headers);
    if (name == "here") {
        Response answer = json_answer(200, json{{"runs", runs}});
        // The answer changes when a session starts or ends, so a cached one would mislead whoever
        // asks.
        answer.headers.emplace_back("cache-control", "no-store");
        return respond(std::move(answer));
    }
    if (name == "sw.js") {
        // The flag goes in front so that it is set before the worker's own code runs.
        Response answer = script("self.AT_DAEMON = true;\n" + std::string(in_table(assets::origin(), "sw.js")->bytes));
        // A worker's scope is by default the directory of its script, here the reserved prefix;
        // without this header it could not be registered for the whole origin.
        answer.headers.emplace_back("service-worker-allowed", "/");
        return respond(std::move(answer));
    }
    if (name == "404.html" || name == "boot.html") return respond(reserved_page(name, host));
    if (name.starts_with("prefs/")) return prefs(site, name.substr(6), std::move(respond));
    if (name.starts_with("fonts/")) return respond(font(name.substr(6)));
    if (named_in(k_worker_files, name) || named_in(k_shared_modules, name)) return respond(client_module(name));
    respond(text(404, "not found"));
}

// Settles range and headers first and opens the file last. With a length of 1000 and
// `bytes=200-499`, the status is 206, the count 300 and the content range `bytes 200-499/1000`.
// Without a range value the whole file goes out with 200.
Response file_response(const door::Reply::File& file, bool head, std::optional<std::string_view> range_value) {
    ByteRange range{0, file.length == 0 ? 0 : file.length - 1};
    int status = 200;
    if (range_value) {
        const auto asked = byte_range(*range_value, file.length);
        // A range that cannot be read or met gives 416 with the true length, from which the client
        // can ask again. An empty file gives this for every range value.
        if (!asked) {
            Response none = empty(416);
            none.headers.emplace_back("content-range", "bytes */" + std::to_string(file.length));
            return none;
        }
        range = *asked;
        status = 206;
    }
    // Both ends are included, hence the 1; an empty file needs its own case, since its range of 0
    // to 0 would count one byte.
    const std::uint64_t count = file.length == 0 ? 0 : range.last - range.first + 1;
    Response answer = empty(status);
    answer.headers.emplace_back("content-type", file.content_type);
    answer.headers.emplace_back("accept-ranges", "bytes");
    answer.headers.emplace_back("content-length", std::to_string(count));
    if (status == 206)
        answer.headers.emplace_back("content-range", "bytes " + std::to_string(range.first) + "-" +
                                                         std::to_string(range.last) + "/" + std::to_string(file.length));
    if (file.download_name) {
        std::string name = *file.download_name;
        // A quote would end the quoted file name early, and a line break would end the header.
        std::erase_if(name, [](char c) { return c == '"' || c == '\r' || c == '\n'; });
        answer.headers.emplace_back("content-disposition", "attachment; filename=\"" + name + "\"");
    }
    answer.length = count;
    // HEAD leaves with the length a GET would announce, without touching the disk.
    if (head) return answer;
    std::FILE* opened = std::fopen(file.path.c_str(), "rb");
    if (opened == nullptr) return text(404, "not found");
    if (range.first > 0 && ::fseeko(opened, static_cast<off_t>(range.first), SEEK_SET) != 0) {
        // Until `FilePieces` has the handle, each early return has to close it here.
        std::fclose(opened);
        return text(404, "not found");
    }
    answer.streamed = std::make_shared<FilePieces>(opened, count);
    return answer;
}

// Covers the three forms a reply can take: bytes, a file, and otherwise a watch, which gets a 501.
// The policy goes onto bytes and file answers alike, including their error statuses.
Response reply_answer(door::Reply reply, const Request& request, const Policy& policy) {
    const bool head = request.method == "HEAD";
    Response answer;
    if (auto* bytes = std::get_if<door::Reply::Bytes>(&reply.form)) {
        // Only a final status passes: a 1xx ends no exchange.
        const bool final_status = bytes->status >= 200 && bytes->status <= 599;
        // The content type comes with the reply, so it is checked before it becomes a header; one
        // that fails costs the whole answer, body included.
        if (!header_value(bytes->content_type)) {
            answer = empty(500);
        } else {
            answer.status = final_status ? bytes->status : 500;
            answer.headers.emplace_back("content-type", std::move(bytes->content_type));
            if (!head) answer.body = std::move(bytes->body);
        }
    } else if (const auto* file = std::get_if<door::Reply::File>(&reply.form)) {
        answer = file_response(*file, head, readable_header(request.headers, "range"));
    } else {
        return text(501, k_watch_later);
    }
    with_policy(answer, policy);
    return answer;
}

// Expects a match that `host_route` let through, with `live` set. A space's own address is served
// under the default manifest and without a session; a seat gets its session's manifest and has its
// requests put under `/frames/<session>`.
Response serve_frame(const Site& site, const FrameMatch& match, const Request& request) {
    const door::LiveSpace& live = *match.live;
    const std::optional<std::string> session =
        match.kind == FrameMatch::Kind::seat ? std::optional<std::string>(match.session) : std::nullopt;
    Policy policy{library::Manifest::defaults(), framing(port_of(host_of(request.headers))), {}};
    if (session) {
        // The session may have ended since the match, or have no parsed manifest; the defaults set
        // above then stay.
        if (const auto run = live.session(*session); run && run->parsed) policy.manifest = *run->parsed;
        // Only a session that draws the space is handed the space's media features, which then
        // count as on in `permissions_policy`.
        if (live.draws(*session)) policy.handed = live.space.read([](const space::Space& r) { return r.media; });
    }
    // Keeps the query, because `door_line` forwards it; the chassis names below are compared with
    // the whole target.
    const std::string_view path = request.target.empty() ? std::string_view("/") : std::string_view(request.target);

    // Chassis files come before the door, so a frame's own file under one of these paths is not
    // reached by GET. HEAD skips this block and goes to the door.
    if (request.method == "GET") {
        std::optional<Response> chassis;
        if (path == "/lib/js/framelib.js") {
            chassis = framelib_module().empty() ? not_yet("framelib.js") : kept_script(framelib_module());
        } else if (path == "/v/h/unzip.js") {
            const auto* unzip = in_table(assets::hosting(), "unzip.js");
            chassis = unzip ? script(utf8_valid(unzip->bytes) ? std::string(unzip->bytes) : std::string())
                            : not_yet("unzip.js");
        } else if (path.starts_with("/v/") && named_in(k_shared_modules, path.substr(3))) {
            chassis = client_module(path.substr(3));
        } else if (path == "/dyn/frame-prefs.css") {
            chassis = css(sheet_text(site, "frame-prefs.css").value_or("") + "\n" +
                              sheet_text(site, "phosphor-light.css").value_or(""),
                          false);
        } else if (path.starts_with("/v/prefs/")) {
            auto sheet = sheet_text(site, path.substr(9));
            if (!sheet) return text(404, "no such sheet");
            chassis = css(std::move(*sheet), true);
        } else if (path.starts_with("/v/fonts/")) {
            chassis = font(path.substr(9));
        }
        if (chassis) {
            with_policy(*chassis, policy);
            return std::move(*chassis);
        }
    }
    static constexpr std::array<std::string_view, 6> verbs = {"GET", "HEAD", "POST", "PUT", "DELETE", "PATCH"};
    if (!named_in(verbs, request.method)) return text(405, k_no_method);
    const auto token = session_from(request.headers);
    // Checked before the door line is built, so an oversized body never reaches `dispatch`.
    if (request.body.size() > k_frame_body_most) return text(413, k_body_too_large);
    const std::string line = door_line(request.method, path, token, session);
    // The line says GET for a HEAD request, so the context carries the difference to the door, and
    // `reply_answer` leaves out the body.
    const door::Ctx ctx = door::Ctx::origin(request.method == "HEAD");
    return reply_answer(door::dispatch(live, line, request.body, ctx), request, policy);
}

}  // namespace tarnwick::web::origins
