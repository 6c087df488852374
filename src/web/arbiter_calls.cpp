// The hosted arbiter's steps that read no socket: containment, the start
// line's stamp, the boot module, code files and the workers' calls. Kept
// apart from the routes so that the fuzz build compiles them alone.
#include "web/arbiter_host.hpp"

#include <algorithm>
#include <system_error>

#include "substrate/text.hpp"
#include "util/encoding.hpp"
#include "util/files.hpp"
#include "util/utf8.hpp"
#include "web/path_rules.hpp"

namespace fs = std::filesystem;

namespace tarnwick::web::arbiter_host {
namespace {

constexpr std::string_view k_js = "text/javascript; charset=utf-8";
// 10 MiB, or 10485760 bytes, handed to each network call as its `max_body`.
constexpr std::size_t k_net_reply_most = std::size_t{10} << 20;
constexpr std::uint64_t k_net_time_out_secs = 600;

// A body that is not an object, an absent member and a member that is not text all read as empty
// text, so callers cannot tell these apart from a member that is "".
std::string text_of(const json& body, const char* name) {
    const auto it = body.is_object() ? body.find(name) : body.end();
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string in_quotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

json refusal(std::string text) { return json{{"error", std::move(text)}}; }

// A worker script, under the policy that keeps frame code to its origin.
Response worker_script(int status, std::string body) {
    // The content type has to be JavaScript, since browsers refuse to run a module served as plain
    // text.
    Response answer = text(status, body);
    set_header(answer.headers, "content-type", std::string(k_js));
    set_header(answer.headers, "content-security-policy", std::string(k_worker_policy));
    return answer;
}

// The last `n` characters of a path, bad bytes as U+FFFD.
std::string tail_of(const fs::path& path, std::size_t n) {
    // Repairing the bytes first means the backward walk below meets only valid UTF-8. Continuation
    // bytes have the form 10xxxxxx, so skipping them lands each step on a character's first byte
    // and the cut never splits a character.
    const std::string plain = utf8_replace_bad_runs(path.native());
    std::size_t at = plain.size();
    for (std::size_t count = 0; at > 0 && count < n; ++count) {
        --at;
        while (at > 0 && (static_cast<unsigned char>(plain[at]) & 0xC0) == 0x80) --at;
    }
    return plain.substr(at);
}

// A URL's host and, when it names one, its port, as written.
struct Authority {
    std::string host;
    std::optional<std::string> port;
    std::string scheme;
};

std::optional<Authority> authority_of(std::string_view url) {
    const auto colon = url.find("://");
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    Authority out;
    out.scheme = std::string(url.substr(0, colon));
    std::string_view rest = url.substr(colon + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    // An IPv6 host is full of colons, so its brackets are matched before a port is looked for:
    // "[::1]:80" splits into "[::1]" and "80". After the closing bracket only a port or nothing
    // may follow.
    if (rest.starts_with('[')) {
        const auto close = rest.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        out.host = std::string(rest.substr(0, close + 1));
        rest.remove_prefix(close + 1);
        if (rest.starts_with(':')) out.port = std::string(rest.substr(1));
        else if (!rest.empty()) return std::nullopt;
    } else if (const auto port = rest.rfind(':'); port != std::string_view::npos) {
        out.host = std::string(rest.substr(0, port));
        out.port = std::string(rest.substr(port + 1));
    } else {
        out.host = std::string(rest);
    }
    if (out.host.empty()) return std::nullopt;
    return out;
}

// Whether the URL reaches the daemon's own HTTP port on this computer,
// which the spawned arbiter's flags refuse under the same names.
bool own_port(const Authority& where, std::uint16_t port) {
    // Zero stands for no port to protect, so nothing matches it.
    if (port == 0) return false;
    static constexpr std::string_view names[] = {"127.0.0.1", "localhost", "[::1]", "0.0.0.0", "[::]",
                                                 "[::ffff:127.0.0.1]"};
    std::string host = where.host;
    std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
    if (std::find(std::begin(names), std::end(names), host) == std::end(names)) return false;
    std::string named = where.port.value_or("");
    if (named.empty()) named = where.scheme == "https" ? "443" : where.scheme == "http" ? "80" : "";
    return named == std::to_string(port);
}

}  // namespace

// Works on the text alone and never asks the disk. A ".." removes the last name but cannot climb
// above the start: "/a/../../b" becomes "/b" and "../x" becomes "x". Counting the names keeps
// `parent_path` from eating the root.
fs::path resolve(const fs::path& path) {
    fs::path out;
    std::size_t names = 0;  // components built past the root
    for (const auto& part : path) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (names > 0) {
                out = out.parent_path();
                --names;
            }
            continue;
        }
        if (part == path.root_name() || part == path.root_directory()) {
            out /= part;
            continue;
        }
        out /= part;
        ++names;
    }
    return out;
}

// Compares whole components, not characters, so "/a/bc" is not within "/a/b". A folder is within
// itself.
bool within(const fs::path& path, const fs::path& folder) {
    const fs::path p = resolve(path), f = resolve(folder);
    if (f.empty()) return false;  // a start that named no folder reaches nothing
    auto pi = p.begin();
    for (auto fi = f.begin(); fi != f.end(); ++fi, ++pi)
        if (pi == p.end() || *pi != *fi) return false;
    return true;
}

// The text check comes first and is cheap; the second follows symbolic links, so a link inside the
// folder that points out of it is refused. `weakly_canonical` accepts a tail that does not exist,
// so a missing file can still pass and be reported as not found by the reader. An error from the
// disk counts as outside.
bool within_on_disk(const fs::path& path, const fs::path& folder) {
    if (!within(path, folder)) return false;
    std::error_code ec;
    const fs::path real_folder = fs::weakly_canonical(folder, ec);
    if (ec) return false;
    const fs::path real_path = fs::weakly_canonical(path, ec);
    if (ec) return false;
    return within(real_path, real_folder);
}

std::string intercept(Hosted& hosted, std::string_view line) {
    auto parsed = parse_json(line);
    // Anything but a start message goes on byte for byte as it came, unparsable lines included.
    if (!parsed || !parsed->is_object() || text_of(*parsed, "type") != "start") return std::string(line);
    json& start = *parsed;
    const std::string dir = text_of(start, "dir");
    std::error_code ec;
    // A missing frame.js is only reported; the start still goes ahead, and the worker's later
    // request for the file gets the 404.
    if (!fs::is_regular_file(fs::path(dir) / "frame.js", ec))
        hosted.console.error("arbiter: " + dir +
                             " has no frame.js — a hosted arbiter runs pre-built code; run scripts/build-arbiter.sh");
    hosted.console.error("arbiter: start " + dir + " -> the page");
    const std::string token = hail::random_hex(16);
    // Two names for one registration: the random token goes into the boot URL and the worker's
    // calls, while the counted id appears in its code URLs.
    Reg reg{dir, text_of(start, "root"), {}, std::to_string(hosted.next_id.fetch_add(1))};
    if (const auto net = start.find("net"); net != start.end() && net->is_array())
        for (const auto& host : *net)
            if (host.is_string()) reg.net.push_back(host.get<std::string>());
    // Copied before `reg` is moved into the map, since the second map needs it afterwards. The
    // token is registered before the id that leads to it, and the two locks are taken one after
    // the other, never together.
    const std::string id = reg.id;
    {
        std::lock_guard lock(hosted.regs_mutex);
        hosted.regs.insert_or_assign(token, std::move(reg));
    }
    {
        std::lock_guard lock(hosted.codes_mutex);
        hosted.codes.insert_or_assign(id, token);
    }
    start["___bootUrl"] = "/boot/" + token + ".js";
    return to_compact(start);
}

Response boot(Hosted& hosted, std::string_view word) {
    std::string_view token = word;
    if (token.ends_with(".js")) token.remove_suffix(3);
    // The registration is copied under the lock, so the module text is built without holding it.
    std::optional<Reg> reg;
    {
        std::lock_guard lock(hosted.regs_mutex);
        if (const auto it = hosted.regs.find(token); it != hosted.regs.end()) reg = it->second;
    }
    if (!reg) return text(404, "no such boot");
    std::string net;
    // Joins the hosts with commas: "a.example" and "b.example:8443" become
    // "a.example,b.example:8443".
    for (const auto& host : reg->net) net += (net.empty() ? "" : ",") + host;
    std::string module =
        "self.addEventListener('unhandledrejection', (event) => {\n"
        "  const reason = event.reason;\n"
        "  self.postMessage({ type: 'log', line: 'unhandledrejection: ' + (reason && reason.stack ? reason.stack : "
        "reason) });\n"
        "});\n"
        "for (const name of ['log', 'warn', 'error']) {\n"
        "  const own = console[name].bind(console);\n"
        "  console[name] = (...parts) => {\n"
        "    self.postMessage({ type: 'log', line: name + ': ' + parts.map(String).join(' ') });\n"
        "    own(...parts);\n"
        "  };\n"
        "}\n";
    // Imported modules are evaluated in the order written, so the shim runs before the core and
    // the frame's own code, which may rely on what it sets up.
    module += "import '/shim.js?token=" + std::string(token) + "&net=" + net + "';\n";
    module += "import * as core from '/framecore.js';\n";
    module += "import * as mod from '/code/" + reg->id + "/frame.js';\n";
    // Encoding the root as JSON gives a quoted and escaped string that is also a valid JavaScript
    // literal.
    module += "core.run(mod.default, { root: " + to_compact(json(reg->root)) + " });\n";
    return worker_script(200, std::move(module));
}

Response code(Hosted& hosted, std::string_view id, std::string_view raw_path) {
    std::optional<Reg> reg;
    {
        // Both locks are held because the lookup goes from id to token to registration. Code that
        // needs both must take them in this order, or two threads could deadlock.
        std::lock_guard codes(hosted.codes_mutex);
        std::lock_guard regs(hosted.regs_mutex);
        if (const auto token = hosted.codes.find(id); token != hosted.codes.end())
            if (const auto it = hosted.regs.find(token->second); it != hosted.regs.end()) reg = it->second;
    }
    if (!reg) return text(404, "no such code");
    const auto segments = decoded_segments(raw_path);
    if (!segments) return text(400, k_bad_escape);
    std::string path;
    for (std::size_t i = 0; i < segments->size(); ++i) path += (i == 0 ? "" : "/") + (*segments)[i];
    // The browser cannot run TypeScript: the folder holds built ".js"
    // files beside their sources.
    if (path.size() >= 3 && path.ends_with(".ts")) path.replace(path.size() - 3, 3, ".js");
    const fs::path file = fs::path(reg->dir) / path;
    // The check needs the joined, decoded path. Joining an absolute path replaces the folder
    // altogether, and a ".." may appear only after decoding, so neither would show in the raw
    // path.
    if (!within_on_disk(file, reg->dir)) return text(404, "outside the frame");
    auto bytes = read_file(file);
    if (!bytes) return text(404, path + " not found — a hosted arbiter serves pre-built JS; run scripts/build-arbiter.sh");
    return worker_script(200, std::move(*bytes));
}

// The caller holds `regs_mutex` while this reads the map. The result is a copy, so it stays valid
// after the lock is released.
std::optional<Reg> reg_for(const std::map<std::string, Reg, std::less<>>& regs, const json& body) {
    const auto token = body.is_object() ? body.find("token") : body.end();
    if (token == body.end() || !token->is_string()) return std::nullopt;
    const auto it = regs.find(token->get<std::string>());
    if (it == regs.end()) return std::nullopt;
    return it->second;
}

json fs_call(Hosted& hosted, const json& body) {
    // Held to the end of the call, the file read included, so other callers that need the
    // registrations wait for it.
    std::lock_guard lock(hosted.regs_mutex);
    const auto reg = reg_for(hosted.regs, body);
    if (!reg) return refusal("NotCapable: unknown worker");
    const std::string op = text_of(body, "op");
    const std::string path = text_of(body, "path");
    const std::string prefix = "/code/" + reg->id;
    fs::path mapped = path;
    // The worker sees its files under "/code/<id>", so that prefix is mapped back to the folder:
    // with id 3 and folder "/f", "/code/3/lib/a" becomes "/f/lib/a". Requiring the slash keeps
    // "/code/30/x" from matching id 3. Other paths are taken as given and must lie in the folder
    // too.
    if (path == prefix || path.starts_with(prefix + "/")) {
        // A leading slash left on `rest` would make it absolute, and the join would then drop the
        // folder.
        std::string_view rest = std::string_view(path).substr(prefix.size());
        while (rest.starts_with('/')) rest.remove_prefix(1);
        mapped = fs::path(reg->dir) / std::string(rest);
    }
    const std::string shown = utf8_replace_bad_runs(mapped.native());
    // Writes are refused before containment is considered, so even a path inside the folder cannot
    // be written.
    if (op == "writeFile" || op == "mkdir") return refusal("NotCapable: Requires write access to " + in_quotes(shown));
    if (!within_on_disk(mapped, reg->dir)) return refusal("NotCapable: Requires read access to " + in_quotes(shown));
    json answer;
    std::string outcome = "ok";
    if (op == "readFile") {
        auto bytes = read_file(mapped);
        if (bytes) {
            answer = json{{"b64", base64_encode(ByteView(reinterpret_cast<const std::uint8_t*>(bytes->data()),
                                                         bytes->size()))}};
        } else {
            outcome = bytes.error().message;
            answer = refusal(outcome);
        }
    } else {
        outcome = "unknown op " + op;
        answer = refusal(outcome);
    }
    hosted.console.error("arbiter: fs " + op + " …" + tail_of(mapped, 48) + " -> " + outcome);
    return answer;
}

json finish(const hail::HttpAnswer& answer) {
    json headers = json::object();
    for (const auto& [name, value] : answer.headers) {
        // Only tabs and printable ASCII pass; a header with any other byte in its value is left
        // out whole, while the rest of the answer is kept.
        const bool visible = std::all_of(value.begin(), value.end(), [](char c) {
            const auto u = static_cast<unsigned char>(c);
            return u == '\t' || (u >= 0x20 && u <= 0x7E);
        });
        if (!visible) continue;
        std::string lower = name;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        // Lower-casing merges names that differ only in case, and a repeated header keeps its last
        // value.
        headers[lower] = value;
    }
    // The body travels as base64 because a JSON string cannot carry arbitrary bytes.
    const ByteView body(reinterpret_cast<const std::uint8_t*>(answer.body.data()), answer.body.size());
    return json{{"status", answer.status}, {"headers", std::move(headers)}, {"bodyB64", base64_encode(body)}};
}

Fetch agent_fetch() {
    return [](const hail::HttpCall& call) -> std::expected<hail::HttpAnswer, std::string> {
        auto got = hail::https_agent(k_net_time_out_secs).call(call);
        if (!got) return std::unexpected(got.error().error.message);
        // A status of 400 or more becomes an error, so a 404 reaches the worker as "http status:
        // 404", without its headers or body.
        if (got->status >= 400) return std::unexpected("http status: " + std::to_string(got->status));
        return std::move(*got);
    };
}

json net_call(Hosted& hosted, const json& body, const Fetch& fetch) {
    std::string url, method = "GET";
    std::vector<std::string> net;
    {
        // What the call needs from the registration is copied in this block, so the lock is not
        // held across the fetch, which may last minutes.
        std::lock_guard lock(hosted.regs_mutex);
        const auto reg = reg_for(hosted.regs, body);
        if (!reg) return refusal("NotCapable: unknown worker");
        url = text_of(body, "url");
        if (const auto m = body.find("method"); m != body.end() && m->is_string()) method = m->get<std::string>();
        net = reg->net;
    }
    std::transform(method.begin(), method.end(), method.begin(), [](unsigned char c) { return std::toupper(c); });
    const auto where = authority_of(url);
    const std::string named = where ? (where->port ? where->host + ":" + *where->port : where->host) : url;
    const auto has = [&net](const std::string& word) { return std::find(net.begin(), net.end(), word) != net.end(); };
    // An entry "h" allows host h on any port, and "h:8443" only a URL that writes that port. The
    // "*" entry allows every host, yet even it does not open the daemon's own port. A URL that
    // could not be split is refused.
    const bool allowed = where && (has("*") || has(where->host) || (where->port && has(named))) &&
                         !own_port(*where, hosted.own_port.load());
    if (!allowed) return refusal("NotCapable: Requires net access to " + in_quotes(named));

    std::string sent;
    if (const auto b = body.find("bodyB64"); b != body.end() && b->is_string())
        if (auto bytes = base64_decode(b->get<std::string>())) sent.assign(bytes->begin(), bytes->end());
    hail::HttpCall call;
    call.method = method;
    call.url = url;
    call.max_body = k_net_reply_most;
    // Collects header names for the console line and leaves out their values, which may hold
    // credentials.
    std::string names;
    if (const auto h = body.find("headers"); h != body.end() && h->is_object())
        for (const auto& [name, value] : h->items()) {
            if (!value.is_string()) continue;
            call.headers.emplace_back(name, value.get<std::string>());
            names += (names.empty() ? "" : " ") + name;
        }
    std::expected<hail::HttpAnswer, std::string> got;
    // Only POST and PUT carry the body; for GET and DELETE it is dropped. Any other method ends as
    // an error without a call being made.
    if (method == "POST" || method == "PUT") {
        call.body = std::move(sent);
        got = fetch(call);
    } else if (method == "GET" || method == "DELETE") {
        got = fetch(call);
    } else {
        got = std::unexpected("unsupported method " + method);
    }
    json answer = got ? finish(*got) : refusal(got.error());
    // The size is worked out from the base64 length, four characters for three bytes, so it is
    // approximate: 8 characters are logged as 6 bytes.
    const std::string outcome =
        got ? std::to_string(got->status) + " (" +
                  std::to_string(answer["bodyB64"].get_ref<const std::string&>().size() * 3 / 4) + " bytes)"
            : got.error();
    hosted.console.error("arbiter: net " + method + " " + named + " [" + names + "] -> " + outcome);
    return answer;
}

std::optional<Response> ctl_refusal(const Request& request, bool hosted_mode) {
    if (!hosted_mode) return text(403, "the arbiter is not hosted by a page here");
    const auto host = header(request.headers, "host");
    const auto origin = header(request.headers, "origin");
    if (!host || !host->starts_with("localhost:") || !origin || *origin != "http://" + std::string(*host))
        return text(403, "only the arbiter page at localhost may take the arbiter's channel");
    return std::nullopt;
}

}  // namespace tarnwick::web::arbiter_host
