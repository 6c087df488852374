// The me view against what it is made of, interleaved in the same run:
// `Daemon::instance` on a home with eight tools, a recovery seal naming
// its spaces and three more own spaces, against its reads one after the
// other (a keeper copy, `tools`, `backup_state`, the reach record and
// `About::this_machine`). Goal: at most 1.3x.
//
// Then `GET /owner/api/me` over the real local web server on 127.0.0.1,
// one keep-alive connection asking one request after another, against
// `Daemon::instance` and the reads of the handler's five keys (the grant,
// this device, the remote room, the os_notify flag) written out as the
// route writes them. Goal: at most 1.2x.

#include <cstdio>
#include <string>

#include "bench_util.hpp"
#include "daemon/daemon.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/devices/offers.hpp"
#include "daemon/frames/tools.hpp"
#include "daemon/me_view.hpp"
#include "daemon/principal.hpp"
#include "live_profile.hpp"
#include "model/keeper.hpp"
#include "model/keeper_device.hpp"
#include "owner_server.hpp"
#include "util/files.hpp"
#include "vault/profile_file.hpp"

namespace tarnwick_bench_me {

using namespace tarnwick;
using tarnwick::bench::die;
using tarnwick::bench::Timer;

void fill(daemon::Daemon& d) {
    std::vector<std::string> ids;
    for (int i = 0; i < 8; ++i) {
        ids.push_back("tool" + std::to_string(i));
        const auto folder = d.dir() / "frames" / ids.back();
        std::filesystem::create_directories(folder);
        if (!write_whole(folder / "frame.json", R"({"name":"Tool","opens":[".txt",".md"],"opens_folders":["notes"]})"))
            die("a frame");
    }
    if (!daemon::set_tools(d, ids)) die("the tools");
    std::vector<std::string> names;
    for (std::uint64_t index = 2; index < 5; ++index) {
        auto record = space::Space::make(index, "Space " + std::to_string(index));
        if (!record.save(d.dir() / "spaces" / ("s" + std::to_string(index)))) die("a space");
        const auto key = d.vault().seed()->frame_key(index);
        if (!d.vault().put("space_key/" + std::to_string(index), key.secret().view())) die("a space key");
        if (index < 4) names.push_back("space_key/" + std::to_string(index));
    }
    if (!d.change_keeper([&](keeper::Keeper& k) {
            k.backup = keeper::Backup{1000, names};
            k.display.name = "Ada";
        }))
        die("the keeper");
}

int run(int argc, char** argv) {
    const bool tiny = bench::tiny(argc, argv);
    const int runs = bench::runs(argc, argv);
    const int per_run = tiny ? 3 : 200;
    const bench::LiveHome home("me");
    daemon::Daemon& d = *home.d;
    fill(d);
    if (daemon::tools(d).size() != 8 || daemon::instance(d).at("backup").at("newer") != 1) die("the view's fill");

    const auto view = [&] {
        Timer t;
        for (int i = 0; i < per_run; ++i)
            if (daemon::instance(d).size() != 31) die("a view of another size");
        return t.seconds() * 1e3 / per_run;
    };
    const auto parts = [&] {
        Timer t;
        for (int i = 0; i < per_run; ++i) {
            const keeper::Keeper record = d.keeper();
            const auto listed = daemon::tools(d);
            const ordered_json sealed = daemon::backup_state(d, *record.backup);
            const ordered_json reach = daemon::reach_json(d);
            const keeper::About about = keeper::About::this_machine();
            if (listed.size() != 8 || sealed.empty() || reach.empty() || about.kind.empty()) die("a part");
        }
        return t.seconds() * 1e3 / per_run;
    };
    const bench::Pair built = bench::interleave(runs, !tiny, view, parts);
    bench::report("Daemon::instance", "ms", built, "its reads");
    std::printf("views per run: %d; goal: at most 1.3x\n", per_run);

    {
        bench::OwnerServer server(home.d);
        const auto route = [&] {
            Timer t;
            for (int i = 0; i < per_run; ++i) {
                const auto [status, body] = server.ask("GET", "/owner/api/me");
                if (status != 200 || body.size() < 500) die("GET /owner/api/me answered otherwise: " + body);
            }
            return t.seconds() * 1e3 / per_run;
        };
        const auto call = [&] {
            Timer t;
            for (int i = 0; i < per_run; ++i) {
                daemon::MeView shown = daemon::instance(d);
                shown["grant"] = std::string(daemon::to_string(daemon::Grant::local));
                shown["this_device"] = daemon::this_device(d).serialize();
                shown["remote"] = false;
                shown["remote_room"] = daemon::remote_room_json(daemon::remote_room(d));
                shown["os_notify"] = vault::profile_flag(d.dir(), "os_notify");
                if (to_compact(daemon::in_key_order(shown)).size() < 500) die("a short view");
            }
            return t.seconds() * 1e3 / per_run;
        };
        const bench::Pair served = bench::interleave(runs, !tiny, route, call);
        bench::report("GET /owner/api/me", "ms", served, "instance and 5 keys");
        std::printf("requests per run: %d on one keep-alive connection; goal: at most 1.2x\n", per_run);
    }
    return 0;
}

}  // namespace tarnwick_bench_me

TARNWICK_BENCH_MAIN(me)
