#pragma once
// OWNER requests through the door against the same requests to the local
// router in-process: a fresh daemon in a folder of its own, its whole
// router, and a served space whose door hands owner requests to that
// router. Ours: the door line "OWNER GET /frames s:<token>" through the
// gate, the verb and the relay; the baseline: "GET /owner/api/frames" with
// the viewer's principal served by the router directly. Both run in this
// thread, answered synchronously.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "bench_util.hpp"
#include "daemon/daemon.hpp"
#include "daemon/door_here.hpp"
#include "door/dispatch.hpp"
#include "web/door_through.hpp"
#include "web/site.hpp"

namespace tarnwick::bench {

struct OwnerThrough {
    std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("bench_owner_" + std::to_string(::getpid()));
    std::shared_ptr<daemon::Daemon> d;
    std::shared_ptr<web::Site> site;
    std::shared_ptr<door::LiveSpace> live;
    std::string token;

    OwnerThrough() {
        ::setenv("TARNWICK1_VAULT_KEY", "0101010101010101010101010101010101010101010101010101010101010101", 1);
        std::filesystem::create_directories(folder / "space" / "_meta");
        auto made = daemon::Daemon::make(folder / "profile", daemon::ListenAddress{"127.0.0.1", 41000}, {});
        if (!made) die("the daemon: " + made.error().message);
        d = *made;
        site = web::full_router(d, [](std::chrono::milliseconds, std::function<void()>) {});
        d->door_here().owner_router.set(web::door_through(site));
        auto rows = store::Store::open(folder / "space" / "_meta" / "space.jsonl", "door");
        if (!rows) die("opening the row store");
        const std::string person = d->user_did();
        auto access = std::make_unique<door::Access>(
            space::Tier::open, roles::MemberList{{roles::Member{person, roles::Role::owner, ""}}}, std::nullopt);
        live = std::make_shared<door::LiveSpace>("benchspace", "door", person, folder / "space", space::Space{},
                                                 std::make_shared<door::RowStore>(std::move(*rows)),
                                                 std::move(access), d->door_here().link, std::nullopt);
        live->access->owners.set({person});
        token = live->access->new_device_session(person, person, std::nullopt);
    }
    ~OwnerThrough() {
        live.reset();
        d->door_here().owner_router.set({});
        site.reset();
        d.reset();
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    std::string door_answer() {
        door::Reply reply = door::dispatch(*live, "OWNER GET /frames s:" + token, {},
                                           door::Ctx::wire(true, std::nullopt, std::nullopt, nullptr, true, true,
                                                           door::VisitOf::none()));
        const auto* b = std::get_if<door::Reply::Bytes>(&reply.form);
        return b ? std::to_string(b->status) + " " + b->body : "not bytes";
    }
    std::string router_answer() {
        web::Request request;
        request.method = "GET";
        request.target = "/owner/api/frames";
        request.headers.emplace_back("content-type", "application/json");
        daemon::Principal principal;
        principal.grant = daemon::Grant::manage;
        principal.signed_in = d->user_did();
        request.principal = principal;
        std::string out = "no answer";
        site->serve(std::move(request),
                    [&out](web::Response r) { out = std::to_string(r.status) + " " + r.body; });
        return out;
    }

    // `count` requests one after another; the requests per second.
    template <class Ask>
    double run(Ask&& ask, const std::string& expected, std::size_t count) {
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < count; ++i)
            if (ask() != expected) die("an OWNER answer changed during the run");
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        return static_cast<double>(count) / took.count();
    }
};

// The figure: 10,000 requests each way (tiny: 500), interleaved runs.
inline void owner_through_bench(int argc, char** argv, bool tiny) {
    OwnerThrough side;
    const std::string expected = side.router_answer();
    const std::string through = side.door_answer();
    if (through != expected) die("OWNER through the door answered " + through + ", the router " + expected);
    const std::size_t count = tiny ? 500 : 10'000;
    const auto pair = interleave(
        runs(argc, argv), !tiny, [&] { return side.run([&] { return side.door_answer(); }, expected, count); },
        [&] { return side.run([&] { return side.router_answer(); }, expected, count); });
    std::printf("%zu OWNER GET /frames requests in-process, one at a time\n", count);
    report("OWNER through the door", "req/s", pair, "the same requests to full_router");
}

}  // namespace tarnwick::bench
