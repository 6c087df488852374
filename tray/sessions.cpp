// Owner sessions, the entry link, the two readings, and the listeners.

#include "tray/sessions.hpp"

#include <thread>

#include "app/control.hpp"
#include "daemon/instance_file.hpp"
#include "model/keeper_display.hpp"

namespace tarnwick::tray {
namespace {

// Talks to each profile's daemon over loopback HTTP and manages the session tokens this needs.
// owner_api_for finds the port through the profile's folder and takes a stored token or signs in
// for a new one; owner_call then sends a single request with it. Dropping a token after a failure
// makes the next owner_api_for sign in again. Listener threads, started by due, long-poll for
// events and mark profile names in Heard, which due empties for the main loop. Sessions and Heard
// are the state shared between the threads.
bool is_folder(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_directory(path, error);
}

std::optional<json> json_of(std::string_view body) {
    auto parsed = parse_json(body);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

}  // namespace

// Gives the body for a status below 400. In a CallFailure, status 0 means that no HTTP answer came
// at all; any other value is the daemon's own status, which listen tests for 401.
std::expected<std::string, CallFailure> owner_call(const hail::HttpsAgent& agent, std::string_view method,
                                                   const std::string& url, const std::string& token,
                                                   std::optional<std::string> body,
                                                   std::chrono::milliseconds time_out) {
    hail::HttpCall call;
    call.method = std::string(method);
    call.url = url;
    call.headers.emplace_back("authorization", "Bearer " + token);
    if (body) call.headers.emplace_back("content-type", "application/json");
    call.body = std::move(body);
    call.time_out = time_out;
    // Caps the answer at 1 MiB, 1,048,576 bytes.
    call.max_body = std::size_t(1) << 20;
    auto answer = agent.call(call);
    if (!answer) return std::unexpected(CallFailure{0, answer.error().error});
    if (answer->status >= 400) {
        std::string why = answer->body.empty() ? "status " + std::to_string(answer->status) : answer->body;
        const ErrorKind kind = answer->status == 401 ? ErrorKind::forbidden : ErrorKind::unavailable;
        return std::unexpected(CallFailure{answer->status, Error{kind, std::move(why)}});
    }
    return std::move(answer->body);
}

// The port is read again on each call, since a restarted daemon may have recorded another.
std::optional<std::string> api_base(const std::filesystem::path& folder) {
    const auto port = daemon::read_instance(folder);
    if (!port) return std::nullopt;
    return "http://127.0.0.1:" + std::to_string(*port);
}

Result<OwnerApi> owner_api_for(Supervisor& s, const std::string& name) {
    const auto folder = s.folder_of(name);
    auto base = api_base(folder);
    if (!base) return fail(ErrorKind::unavailable, name + " recorded no port");
    // A stored token is handed back without a round trip; whether it still holds shows in the
    // caller's next call.
    if (auto token = s.sessions->get(name)) return OwnerApi{*base, *token};
    // The code is asked for through the folder and then traded over HTTP for the token. TRY
    // returns the error at once if there is no code.
    const std::string code = TRY(control::request_code(folder));
    hail::HttpCall call;
    call.method = "POST";
    call.url = *base + "/owner/api/session";
    call.headers.emplace_back("content-type", "application/json");
    call.body = json{{"code", code}}.dump();
    call.time_out = s.call_time_out;
    call.max_body = std::size_t(1) << 16;
    auto answer = s.agent.call(call);
    if (!answer) return std::unexpected(answer.error().error);
    if (answer->status >= 400)
        return fail(ErrorKind::unavailable, answer->body.empty() ? "status " + std::to_string(answer->status)
                                                                  : answer->body);
    auto parsed = json_of(answer->body);
    // The order of the tests matters: the token is looked up only in an object that contains one,
    // and read below only if it is a string.
    if (!parsed || !parsed->is_object() || !parsed->contains("token") || !(*parsed)["token"].is_string())
        return fail(ErrorKind::unavailable, "no session token");
    std::string token = (*parsed)["token"].get<std::string>();
    s.sessions->put(name, token);
    return OwnerApi{*base, std::move(token)};
}

// Calls start first, so a caller that must not wake a stopped profile has to test is_running
// beforehand, as onboarded and still_opening do.
Result<OwnerApi> owner_api(Supervisor& s) {
    TRY(s.start(s.current));
    return owner_api_for(s, s.current);
}

Result<std::string> owner_url_with(Supervisor& s, std::string_view query, std::string_view suffix) {
    TRY(s.start(s.current));
    const auto folder = s.folder_of(s.current);
    const std::string code = TRY(control::request_code(folder));
    const auto port = daemon::read_instance(folder);
    if (!port) return fail(ErrorKind::unavailable, s.current + " recorded no port");
    // The code goes after the # because browsers do not send the fragment to the server, while the
    // query is sent. Query "?a=1", code "xyz" and suffix "&b" end the link in
    // "/owner/enter?a=1#xyz&b".
    return "http://127.0.0.1:" + std::to_string(*port) + "/owner/enter" + std::string(query) + "#" + code +
           std::string(suffix);
}

std::set<std::string> due(Supervisor& s) {
    for (const auto& [name, child] : s.children) {
        // insert reports false for a name already watched, which keeps later rounds from starting
        // another listener for it.
        if (!s.watched.insert(name).second) continue;
        std::thread(listen, s.folder_of(name), name, s.sessions, s.heard).detach();
    }
    // A listener ends by itself once its folder is gone. Forgetting the name here lets a later
    // profile of the same name get a new one.
    std::erase_if(s.watched, [&](const std::string& name) { return !is_folder(s.folder_of(name)); });
    std::set<std::string> names = s.heard->take();
    const auto now = std::chrono::steady_clock::now();
    // Now and then all children are included whether marked or not, so a change no listener
    // noticed is only delayed.
    if (now - s.last_full >= k_full_every) {
        s.last_full = now;
        for (const auto& entry : s.children) names.insert(entry.first);
    }
    return names;
}

// Zero stands for finished as well as for unknown, so a failed call does not leave the menu at
// "Starting…".
std::uint64_t still_opening(Supervisor& s) {
    if (!s.is_running(s.current)) return 0;
    const auto pid = daemon::instance_pid(s.folder_of(s.current));
    // A finished opening is remembered by profile and process id, which saves the call on later
    // rounds; a restarted daemon has another pid and is asked again.
    if (s.opened && s.opened->first == s.current && s.opened->second == pid) return 0;
    auto api = owner_api(s);
    if (!api) return 0;
    auto body = owner_call(s.agent, "GET", api->base + "/owner/api/stats", api->token, std::nullopt, s.call_time_out);
    if (!body) return 0;
    auto parsed = json_of(*body);
    if (!parsed || !parsed->is_object() || !parsed->contains("opening")) return 0;
    const json& opening = (*parsed)["opening"];
    if (!opening.is_number_unsigned()) return 0;
    const auto count = opening.get<std::uint64_t>();
    if (count == 0) s.opened = std::make_pair(s.current, pid);
    return count;
}

// nullopt means that the answer is not known: the profile is stopped, the call failed or the body
// is not JSON. A body without a readable display is judged by a default Display instead.
std::optional<bool> onboarded(Supervisor& s) {
    if (!s.is_running(s.current)) return std::nullopt;
    auto api = owner_api(s);
    if (!api) return std::nullopt;
    auto body = owner_call(s.agent, "GET", api->base + "/owner/api/me", api->token, std::nullopt, s.call_time_out);
    if (!body) {
        s.sessions->drop(s.current);
        return std::nullopt;
    }
    auto parsed = json_of(*body);
    if (!parsed) return std::nullopt;
    keeper::Display display;
    if (parsed->is_object() && parsed->contains("display")) {
        if (auto read = keeper::Display::deserialize((*parsed)["display"])) display = std::move(*read);
    }
    return display.onboarded();
}

// ---- listening ----

std::string events_url(std::uint16_t port, const std::optional<std::uint64_t>& after) {
    const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/owner/api/events?wait=";
    // With no counter to compare, a long poll would wait for the next
    // change and miss one made since the event loop last served the
    // profile (a request it hands out only for 3 s): the count at once.
    if (!after) return base + "0";
    return base + std::to_string(k_listen_wait_secs) + "&after=" + std::to_string(*after);
}

// Turns one answer into what listen does next. With 7 stored, another 7 gives no mark, while 8 is
// stored and marks. A failed call clears the count, so the next poll asks for it at once, and it
// also marks and pauses to space out the retries.
ListenStep listen_step(ListenState& state, const std::expected<std::string, CallFailure>& answer) {
    if (!answer) {
        state.seq.reset();
        return {true, true};
    }
    const auto seq = events_seq(*answer);
    if (!seq) {
        const bool had = state.seq.has_value();
        state.seq.reset();
        return {had, false};
    }
    const bool changed = !state.seq || *state.seq != *seq;
    state.seq = seq;
    return {changed, false};
}

void listen(std::filesystem::path folder, std::string name, std::shared_ptr<Sessions> sessions,
            std::shared_ptr<Heard> heard) {
    const hail::HttpsAgent client(std::chrono::duration_cast<std::chrono::seconds>(k_listen_time_out));
    ListenState state;
    // Removing or renaming the folder is what ends this thread, at the next turn of the loop.
    while (is_folder(folder)) {
        const auto token = sessions->get(name);
        const auto port = daemon::read_instance(folder);
        // The listener never signs in itself. Marking the name makes the main loop call the
        // profile, and owner_api_for then stores the token this loop is waiting for.
        if (!token || !port) {
            heard->mark(name);
            std::this_thread::sleep_for(k_listen_pause);
            continue;
        }
        auto answer = owner_call(client, "GET", events_url(*port, state.seq), *token, std::nullopt,
                                 std::chrono::duration_cast<std::chrono::milliseconds>(k_listen_time_out));
        // Only a 401 speaks against the token; a time-out says nothing about it. Passing the
        // refused token limits the drop to that one, as the main thread may have stored a newer
        // one meanwhile.
        if (!answer && answer.error().status == 401) sessions->drop_if(name, *token);
        const ListenStep step = listen_step(state, answer);
        // The mark comes before the pause so that the main loop need not wait it out.
        if (step.mark) heard->mark(name);
        if (step.pause) std::this_thread::sleep_for(k_listen_pause);
    }
}

}  // namespace tarnwick::tray
