// The desktop notices' feed, `GET /owner/api/os_notifications`, over the
// real local web server on 127.0.0.1 (one keep-alive connection asking one
// request after another), against what it consists of in the same process:
// `Daemon::waiting`, the notice rows it has written for the person's other
// devices (`say_notices`: on a thread of the runtime the view starts it as a
// task of its own, off one it starts nothing, so the baseline calls it) and
// the told mark's selection (`os_notifications`).
// The home has 200 waiting items (chats, notes and invitations, each newer
// than the last) and notices switched on; before each ask, on both sides,
// the told mark goes back to 0 so that every ask hands all 200 out again
// rather than none. Goal: at most 1.2x.

#include <cstdio>
#include <mutex>
#include <string>

#include "bench_util.hpp"
#include "daemon/daemon.hpp"
#include "daemon/people/people.hpp"
#include "daemon/views.hpp"
#include "live_profile.hpp"
#include "owner_server.hpp"
#include "util/json.hpp"

namespace tarnwick_bench_notices {

using namespace tarnwick;
using tarnwick::bench::die;
using tarnwick::bench::Timer;

constexpr std::size_t k_items = 200;

// Waiting items of three kinds, `when` rising from 1,001 ms on.
void fill(daemon::Daemon& d) {
    std::vector<json> items;
    for (std::size_t i = 0; i < k_items; ++i) {
        const std::uint64_t when = 1001 + i;
        if (i % 3 == 0)
            items.push_back(json{{"kind", "chat"}, {"last", {{"at", when}, {"name", "Bea " + std::to_string(i)}}}, {"when", when}});
        else if (i % 3 == 1)
            items.push_back(json{{"kind", "mail"}, {"unread", i}, {"when", when}});
        else
            items.push_back(json{{"kind", "invite"}, {"id", "inv" + std::to_string(i)}, {"when", when}});
    }
    d.caches().key_notices.set(std::move(items));
    if (!daemon::set_os_notify(d, true)) die("switching notices on");
}

void mark_back(daemon::Daemon& d) {
    std::lock_guard lock(d.people().notified_mutex);
    d.people().notified_up_to = 0;
}

int run(int argc, char** argv) {
    const bool tiny = bench::tiny(argc, argv);
    const int runs = bench::runs(argc, argv);
    const int per_run = tiny ? 3 : 200;
    const bench::LiveHome home("notices");
    daemon::Daemon& d = *home.d;
    fill(d);
    mark_back(d);
    const auto first = daemon::waiting(d);
    if (!first) die("the waiting view: " + first.error().message);
    const std::size_t handed = daemon::os_notifications(d, *first).size();
    if (handed < k_items) die("the feed handed out " + std::to_string(handed) + " notices");

    bench::OwnerServer server(home.d);
    const auto route = [&] {
        Timer t;
        for (int i = 0; i < per_run; ++i) {
            mark_back(d);
            const auto [status, body] = server.ask("GET", "/owner/api/os_notifications");
            if (status != 200 || !body.starts_with("[{\"at\":") || body.find("New message from Bea 198") == std::string::npos)
                die("GET /owner/api/os_notifications answered otherwise: " + body.substr(0, 200));
        }
        return t.seconds() * 1e3 / per_run;
    };
    const auto call = [&] {
        Timer t;
        for (int i = 0; i < per_run; ++i) {
            mark_back(d);
            const auto waiting = daemon::waiting(d);
            if (!waiting) die("the waiting view: " + waiting.error().message);
            daemon::say_notices(d, waiting->at("items"));
            if (to_compact(daemon::os_notifications(d, *waiting)).size() < 200 * 30) die("a short feed");
        }
        return t.seconds() * 1e3 / per_run;
    };
    const bench::Pair served = bench::interleave(runs, !tiny, route, call);
    bench::report("GET /owner/api/os_notifications", "ms", served, "waiting, its rows, the selection");
    std::printf("%zu waiting items, all handed out on each of %d requests on one keep-alive connection; goal: at most 1.2x\n",
                handed, per_run);
    return 0;
}

}  // namespace tarnwick_bench_notices

TARNWICK_BENCH_MAIN(notices)
