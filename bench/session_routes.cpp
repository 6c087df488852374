// The session and chat routes against the daemon calls they consist of,
// interleaved in the same run, each over the real local web server on
// 127.0.0.1 with one keep-alive connection asking one request after
// another:
// - `POST .../sessions/{id}/pin` against `pin_session` (its lookup, its
//   one `write_row_as` and its notice of "spaces") and what the owner
//   router's announce layer adds after a success (a second notice of
//   "spaces" and the touch of the space), on a runtime's blocking thread as
//   the route's run. A notice of "spaces" sets off a pass of the person's
//   own rows in the background, which the next request meets; the
//   baseline sets off the same passes, so both sides pay for them. The
//   same calls against the bare `write_row_as` are printed too, to show
//   what the notices cost.
// - `POST /owner/api/chats` for a chat that exists against `chat_by_id`,
//   `open_chat` of its space and the announce layer's notice of "chats",
//   on the blocking thread too.
// Goal: at most 1.3x each against the calls they consist of.

#include <cstdio>
#include <cstdlib>
#include <future>
#include <filesystem>
#include <string>

#include "bench_util.hpp"
#include "daemon/chats/chats.hpp"
#include "daemon/daemon.hpp"
#include "daemon/feed.hpp"
#include "daemon/runtime.hpp"
#include "daemon/rows/row_writes.hpp"
#include "daemon/sessions/actions.hpp"
#include "daemon/sync/touched.hpp"
#include "live_profile.hpp"
#include "model/row_keys.hpp"
#include "owner_server.hpp"
#include "util/files.hpp"

namespace tarnwick_bench_session_routes {

using namespace tarnwick;
using tarnwick::bench::die;
using tarnwick::bench::Timer;

// A session in the home's record, for the pins to name.
void with_session(daemon::Daemon& d, const std::string& id) {
    const auto folder = d.dir() / "spaces" / "home";
    auto record = space::Space::load(folder);
    if (!record) die("the home's record");
    space::Session session;
    session.id = id;
    session.frame = "notes";
    record->sessions.push_back(session);
    if (!record->save(folder)) die("the home's record saved");
}

// A chat with someone, kept as an own space, and the chat frame in the
// library; the chat's address.
std::string with_chat(daemon::Daemon& d, const std::string& did) {
    std::filesystem::create_directories(d.dir() / "frames" / "chat_connect");
    if (!write_whole(d.dir() / "frames" / "chat_connect" / "frame.json", R"({"name":"Chat","kind":"chat"})"))
        die("the chat frame");
    auto record = space::Space::make(2, "Bo");
    record.chat = chats::chat_id(d.user_did(), did);
    record.with = {did};
    if (!record.save(d.dir() / "spaces" / "bo")) die("the chat's record");
    const auto key = d.vault().seed()->frame_key(2);
    if (!d.vault().put("space_key/2", key.secret().view())) die("the chat's key");
    return key.address();
}

int run(int argc, char** argv) {
    const bool tiny = bench::tiny(argc, argv);
    const int runs = bench::runs(argc, argv);
    const int per_run = tiny ? 3 : 200;
    const bench::LiveHome home("sessions");
    daemon::Daemon& d = *home.d;
    with_session(d, "s1");
    const std::string bo = "did:dht:" + hail::SigningKey::generate().address();
    const std::string chat = with_chat(d, bo);
    const std::string id = chats::chat_id(d.user_did(), bo);
    bench::OwnerServer server(home.d);

    const std::string pin = "/owner/api/spaces/" + home.address + "/sessions/s1/pin";
    const auto route_pin = [&] {
        Timer t;
        for (int i = 0; i < per_run; ++i)
            if (const auto [status, body] = server.ask("POST", pin); status != 204) die("pin answered " + body);
        return t.seconds() * 1e3 / per_run;
    };
    // The calls run on a runtime's blocking thread, as the route's do:
    // there a touch starts the space's follow-up and a notice its passes,
    // which calls on the bench's own thread would not.
    daemon::Runtime side{2, 2};
    const auto on_side = [&](const auto& work) {
        std::promise<bool> done;
        side.blocking([&] { done.set_value(work()); });
        if (!done.get_future().get()) die("a call on the blocking side");
    };
    const auto calls_pin = [&] {
        Timer t;
        for (int i = 0; i < per_run; ++i)
            on_side([&] {
                if (!daemon::pin_session(d, home.address, "s1", true)) return false;
                daemon::tell_changed(d, "spaces", std::nullopt);
                (void)daemon::touched(d, home.address, daemon::Exchange::yes, daemon::Push::yes);
                return true;
            });
        return t.seconds() * 1e3 / per_run;
    };
    const std::string key = std::string(space::k_pin_rows) + "s1";
    const auto write_pin = [&] {
        Timer t;
        for (int i = 0; i < per_run; ++i)
            on_side([&] { return daemon::write_row_as(d, home.address, key, "1", std::nullopt).has_value(); });
        return t.seconds() * 1e3 / per_run;
    };
    const bench::Pair pinned = bench::interleave(runs, !tiny, route_pin, calls_pin);
    bench::report("POST .../sessions/{id}/pin", "ms", pinned, "pin_session+announce");
    const bench::Pair bare = bench::interleave(runs, !tiny, calls_pin, write_pin);
    bench::report("pin_session+announce (not a goal)", "ms", bare, "write_row_as");

    const std::string body = json{{"did", bo}}.dump();
    const auto route_chat = [&] {
        Timer t;
        for (int i = 0; i < per_run; ++i)
            if (const auto [status, seat] = server.ask("POST", "/owner/api/chats", body); status != 200)
                die("POST /owner/api/chats answered " + seat);
        return t.seconds() * 1e3 / per_run;
    };
    const auto open_chat = [&] {
        Timer t;
        for (int i = 0; i < per_run; ++i)
            on_side([&] {
                const auto found = daemon::chat_by_id(d, id);
                if (!found || found->address != chat) die("the chat by its id");
                auto seat = daemon::open_chat(d, found->address);
                if (!seat) die("open_chat: " + seat.error().message);
                if (to_compact(*seat).empty()) die("an empty seat");
                daemon::tell_changed(d, "chats", std::nullopt);
                return true;
            });
        return t.seconds() * 1e3 / per_run;
    };
    const bench::Pair started = bench::interleave(runs, !tiny, route_chat, open_chat);
    bench::report("POST /owner/api/chats", "ms", started, "chat_by_id+open_chat+notice");
    std::printf("requests per run: %d on one keep-alive connection; goal: at most 1.3x each against the calls\n", per_run);
    return 0;
}

}  // namespace tarnwick_bench_session_routes

TARNWICK_BENCH_MAIN(session_routes)
