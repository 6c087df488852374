/*
 * Answers the small routes that need no session, by reading the daemon's state and shaping it into
 * a response. The record relay hands out stored bytes, two JSON answers describe the running door,
 * and the report route appends to a log file on disk. Each handler stands alone and keeps nothing
 * between calls.
 */
#include "web/public_handlers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "daemon/daemon.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/door_here.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/ways/ways.hpp"
#include "door/live_space.hpp"
#include "substrate/publisher.hpp"
#include "util/utf8.hpp"

namespace tarnwick::web {
namespace {

constexpr std::string_view k_hello =
    "<!DOCTYPE html><title>tarnwick1</title><p>Tarnwick v1 daemon. Records at "
    "<code>/r/&lt;address&gt;</code>; viewer at <a href=\"/v/\">/v/</a>.</p>";

// Visible ASCII and tabs only; anything else counts as absent.
std::optional<std::string_view> clean_header(const Request& request, std::string_view name) {
    auto value = header(request.headers, name);
    if (!value) return std::nullopt;
    for (char c : *value)
        if (c != '\t' && (c < 32 || c > 126)) return std::nullopt;
    return value;
}

// This computer's running door, loopback way first: a page here may dial
// 127.0.0.1 only when a record names that address as this door. None while
// no door runs.
std::optional<hail::Executor> door_of(daemon::Daemon& d) { return daemon::own_door(d); }

// The executor keeps its own member order, so the object is not re-sorted.
Response ordered_answer(const ordered_json& value) {
    Response answer{200, {}, to_compact(value)};
    answer.headers.emplace_back("content-type", std::string(k_json));
    return answer;
}

}  // namespace

bool same_origin(const Request& request) {
    const auto host = clean_header(request, "host");
    const auto origin = clean_header(request, "origin");
    if (!origin) return true;
    const auto mark = origin->find("://");
    // An Origin without "://", such as "null", is refused whenever the request names a Host.
    if (mark == std::string_view::npos) return !host;
    return host && origin->substr(mark + 3) == *host;
}

Response hello() {
    Response answer{200, {}, std::string(k_hello)};
    answer.headers.emplace_back("content-type", "text/html; charset=utf-8");
    return answer;
}

Response record(const Site& site, std::string_view address) {
    auto body = site.daemon().publisher().records()->get(std::string(address));
    if (!body) {
        Response missing = empty(404);
        // The miss carries this header too, so a page of another origin can see the 404 instead of
        // a blocked response.
        missing.headers.emplace_back("access-control-allow-origin", "*");
        return missing;
    }
    Response answer{200, {}, std::string(body->begin(), body->end())};
    answer.headers.emplace_back("content-type", "application/pkarr.org/relays#payload");
    // Keeps caches from storing the answer and later handing out an older record.
    answer.headers.emplace_back("cache-control", "no-store");
    answer.headers.emplace_back("access-control-allow-origin", "*");
    return answer;
}

// Reports on a space only while it is live here; otherwise 404. A replica is also recordless, but
// a trial or a chat gives `recordless` true with `replica` possibly false. The executor is null,
// not left out, when no door runs.
Response held(const Site& site, const Request&, std::string_view address) {
    auto live = daemon::live_space(site.daemon(), address);
    if (!live) return text(404, "not served here");
    const bool replica = live->space.read([](const space::Space& s) { return s.replica.has_value(); });
    const bool recordless = live->space.read(
        [](const space::Space& s) { return s.replica.has_value() || s.trial || s.chat.has_value(); });
    const auto door = door_of(site.daemon());
    ordered_json body = ordered_json::object();
    body["executor"] = door ? door->to_json() : ordered_json(nullptr);
    body["recordless"] = recordless;
    body["replica"] = replica;
    return ordered_answer(body);
}

Response own_door(const Site& site, const Request&) {
    // The door is looked up only when the live map has an entry, so the 404 below covers both
    // nothing being served and no door running.
    const bool serving = site.daemon().door_here().live.with([](const auto& map) { return !map.empty(); });
    const auto door = serving ? door_of(site.daemon()) : std::nullopt;
    if (!door) return text(404, "no door yet");
    ordered_json body = ordered_json::object();
    body["executor"] = door->to_json();
    return ordered_answer(body);
}

// Logging is best effort: once the origin and UTF-8 checks pass, the caller gets 200 "ok" even if
// the log cannot be opened, is full or the write fails.
Response report(const std::string& log, const Request& request) {
    // A page of another site may not write here.
    if (!same_origin(request)) return text(403, "reports come from this daemon's own pages");
    if (!utf8_valid(request.body)) return text(400, "the body is not UTF-8 text");
    // O_NOFOLLOW makes the open fail if the log's last path component is a symbolic link, and 0600
    // applies only when this call creates the file.
    const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
        struct stat info {};
        const std::string entry = request.body + "\n---\n";
        // The five separator bytes count too: a 10-byte body needs room for 15. An entry that does
        // not fit is dropped whole, not cut, and a smaller one may still fit later.
        if (::fstat(fd, &info) == 0 && static_cast<std::size_t>(info.st_size) + entry.size() <= k_report_log_most)
            (void)!::write(fd, entry.data(), entry.size());
        ::close(fd);
    }
    Response answer = text(200, "ok");
    answer.headers.emplace_back("access-control-allow-origin", "*");
    return answer;
}

}  // namespace tarnwick::web
