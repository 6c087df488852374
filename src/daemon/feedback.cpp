/*
 * Gathers the diagnostic report and posts the owner's feedback as JSON. `owner_feedback` runs the
 * whole path: check, report if asked for, message, address rule, sending, issue number.
 * `send_feedback` posts to whatever address it is given, so the address rule has to be applied
 * before it is called, as `owner_feedback` does. `feedback_report` stands alone too and sends
 * nothing.
 */
#include "daemon/feedback.hpp"

#include <chrono>

#include "daemon/daemon.hpp"
#include "daemon/door_here.hpp"
#include "daemon/frames/frames.hpp"
#include "daemon/reach/reach.hpp"
#include "daemon/tray_asks.hpp"
#include "door/live_space.hpp"
#include "model/keeper_device.hpp"
#include "model/space.hpp"
#include "release/url.hpp"
#include "substrate/https_agent.hpp"
#include "substrate/publisher.hpp"
#include "tarnwick/version.hpp"
#include "vault/key_source.hpp"

namespace tarnwick::daemon {
namespace {

struct Counted {
    std::uint64_t chats = 0;
    std::uint64_t joined = 0;
    std::uint64_t kept = 0;
    std::uint64_t sessions = 0;
};

// The tests run in order, so a space lands in at most one group: one with both a chat and a
// replica counts as a chat. A trial that is neither lands in no group, yet its sessions still
// count. A chat with 2 sessions and such a trial with 1 give chats 1, kept 0 and sessions 3.
Counted count_spaces(Daemon& d) {
    Counted c;
    d.door_here().live.with([&](const DoorHere::LiveMap& live) {
        for (const auto& [address, space] : live) {
            space->space.read([&](const space::Space& record) {
                c.sessions += record.sessions.size();
                if (record.chat) ++c.chats;
                else if (record.replica) ++c.joined;
                else if (!record.trial) ++c.kept;
            });
        }
    });
    return c;
}

std::string runs_under(Daemon& d) {
    // Asked first, so a managed process reports "service" even when `supervised` is set as well.
    if (d.tray().managed() != nullptr) return "service";
    return d.tray().supervised ? "tray" : "terminal";
}

std::uint64_t uptime_secs(Daemon& d) {
    const auto up = d.env().steady_now() - d.started();
    // The floor of 0 keeps a negative difference from turning into a huge unsigned number. Part
    // seconds are cut off: 61.9 s gives 61.
    return static_cast<std::uint64_t>(std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(up).count()));
}

// Keeps the key in the report with an explicit null, where leaving it out would hide that the
// value is unknown.
json or_null(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

}  // namespace

json feedback_report(Daemon& d) {
    const Counted counted = count_spaces(d);
    const keeper::About machine = keeper::About::this_machine();
    json out = json::object();
    out["arch"] = "x86_64";
    out["key_source"] = vault::lower_name_of(d.key_source.load());
    out["machine"] = machine.kind;
    out["os"] = machine.os;
    out["os_version"] = or_null(feedback::os_version());
    // Only the text is made inside `with`; it is parsed afterwards so that it nests in the report
    // as JSON and not as a quoted string. Text that does not parse becomes null.
    const std::string reach = d.door_here().reach.with([](const Reach& r) { return r.to_json(); });
    auto reach_json = parse_json(reach);
    out["reach"] = reach_json ? std::move(*reach_json) : json(nullptr);
    out["reflector"] = or_null(d.reflector());
    out["relays"] = d.publisher().relays();
    out["runs_under"] = runs_under(d);
    out["sessions"] = counted.sessions;
    out["spaces"] = json{{"chats", counted.chats}, {"joined", counted.joined}, {"kept", counted.kept}};
    out["testing"] = false;
    out["uptime_secs"] = uptime_secs(d);
    out["version"] = k_version;
    out["frames"] = library(d).size();
    // Just the last lines go along, and null when the tail cannot be had; a missing log does not
    // stop the report.
    const auto log = feedback::tail(d.dir() / "tarnwick.log", feedback::k_tail_lines);
    out["log"] = log ? json(*log) : json(nullptr);
    return out;
}

Result<std::string> send_feedback(Daemon&, const std::string& url, const json& message) {
    const std::string why = "the feedback server did not take it: ";
    const hail::HttpsAgent agent = hail::https_agent(feedback::k_send_secs);
    hail::HttpCall call;
    call.method = "POST";
    call.url = url;
    // No "Expect: 100-continue" wait before a body of pictures.
    call.headers = {{"content-type", "application/json"}, {"expect", ""}};
    call.body = to_compact(message);
    auto answer = agent.call(call);
    // A failed call and a refusing status both end as `unavailable` with the same opening words,
    // so callers need not tell them apart. Status 404 ends in "the server answered with status
    // 404", while anything below 400 counts as taken.
    if (!answer) return fail(ErrorKind::unavailable, why + answer.error().error.message);
    if (answer->status >= 400)
        return fail(ErrorKind::unavailable, why + "the server answered with status " + std::to_string(answer->status));
    return std::move(answer->body);
}

Result<std::uint64_t> owner_feedback(Daemon& d, feedback::Feedback given) {
    const feedback::Feedback checked = TRY(feedback::check(std::move(given)));
    std::optional<json> report;
    // Built only on request; otherwise `report` stays empty and no diagnostics are gathered.
    if (checked.report) report = feedback_report(d);
    const json message = feedback::message(checked, std::move(report));
    const std::string url = feedback::endpoint(d.feedback_url());
    // A plain prefix test would pass "http://127.0.0.1.example": the one
    // parsed rule of every outside address decides.
    if (!release::allowed_url(url)) return fail(ErrorKind::invalid, "refusing to send feedback to " + url);
    const std::string answer = TRY(send_feedback(d, url, message));
    // By now the server has answered with a status below 400, so an error from reading the number
    // does not mean that nothing was sent.
    return feedback::issue_number(answer);
}

}  // namespace tarnwick::daemon
