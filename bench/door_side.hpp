#pragma once
// The real door for benchmarks that measure what stands on it: one served
// space with one row in its "notes" table, the door's blocking work on a
// pool of two threads, its connections on a loop thread of their own, and a
// daemon that the door asks nothing of in a run.

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "bench_util.hpp"
#include "door/endpoint.hpp"
#include "loop.hpp"
#include "no_daemon.hpp"
#include "net/transport.hpp"
#include "util/encoding.hpp"

namespace tarnwick::bench {

// The door serving "benchspace" with one row, its blocking work on a pool
// (of two threads, or of `threads` for requests that wait side by side, as
// the daemon's door pool lets them), its folder named apart by `name`.
struct DoorSide {
    std::filesystem::path folder;
    Loop loop;
    boost::asio::thread_pool pool;
    std::shared_ptr<NoDaemon> daemon = std::make_shared<NoDaemon>();
    std::shared_ptr<door::ServedSpaces> served = std::make_shared<door::ServedSpaces>();
    hail::CapabilityKey key{std::array<std::uint8_t, 32>{7}};
    std::optional<door::Door> door;

    explicit DoorSide(const door::KeptCert& cert, std::string_view name = "door", std::size_t threads = 2)
        : folder(std::filesystem::temp_directory_path() /
                 ("bench_" + std::string(name) + "_" + std::to_string(::getpid()))),
          pool(threads) {
        std::filesystem::create_directories(folder / "_meta");
        auto rows = store::Store::open(folder / "_meta" / "space.jsonl", "door");
        if (!rows) die("opening the row store");
        auto access = std::make_unique<door::Access>(space::Tier::open, roles::MemberList{}, key);
        auto live = std::make_shared<door::LiveSpace>(
            "benchspace", "door", "did:dht:bench", folder, space::Space{},
            std::make_shared<door::RowStore>(std::move(*rows)), std::move(access), daemon, key);
        auto table = live->shelf(door::Shelf{door::Shelf::Table{"notes"}});
        if (!table || !(*table)->lock()->put("member:did:dht:bench", "a", R"({"n":1})")) die("writing the row");
        served->spaces["benchspace"] = live;
        auto opened = door::Door::open(loop.io, served, 0, {"localhost", "127.0.0.1"}, cert,
                                       [this](std::function<void()> work) { boost::asio::post(pool, std::move(work)); });
        if (!opened) die(opened.error().message);
        door = *opened;
        door->serve();
    }
    ~DoorSide() {
        door->close();
        pool.join();
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    std::string proof() const { return base64url_encode(*key.seal(as_bytes("open"), as_bytes("benchspace"))); }
};

// One request on its own stream, its whole reply; blocks until it ends.
inline std::string ask_once(net::Session session, const std::string& request) {
    std::promise<std::string> done;
    auto reply = std::make_shared<std::string>();
    std::function<void(net::Stream)> drain = [&](net::Stream s) {
        s.read(1 << 16, [&, s](Result<net::Chunk> c) {
            if (!c) return done.set_value("error: " + c.error().message);
            reply->append(as_text(c->data));
            if (c->fin) return done.set_value(*reply);
            drain(s);
        });
    };
    session.open_stream([&](Result<net::Stream> s) {
        if (!s) return done.set_value("error: " + s.error().message);
        s->write(to_bytes(request), [](Result<void>) {});
        s->finish();
        drain(*s);
    });
    return done.get_future().get();
}

// `count` requests on one session, `window` at a time, the i-th made by
// `request_of(i)`, each on a stream of its own; a reply that `fits` refuses
// ends the run. Gives the requests per second.
inline double run_streams(boost::asio::io_context& io, net::Session session,
                          const std::function<std::string(std::size_t)>& request_of, std::size_t count,
                          std::size_t window, const std::function<bool(const std::string&)>& fits) {
    struct State {
        std::size_t started = 0;
        std::size_t done = 0;
        std::promise<void> finished;
    };
    auto state = std::make_shared<State>();
    auto future = state->finished.get_future();
    std::function<void()> start_one;
    std::function<void(net::Stream, std::shared_ptr<std::string>)> drain = [&](net::Stream s,
                                                                               std::shared_ptr<std::string> got) {
        s.read(1 << 16, [&, s, got](Result<net::Chunk> c) {
            if (!c) die(c.error().message);
            got->append(as_text(c->data));
            if (!c->fin) return drain(s, got);
            if (!fits(*got)) die("unexpected reply: " + got->substr(0, 200));
            if (++state->done == count) return state->finished.set_value();
            start_one();
        });
    };
    start_one = [&] {
        if (state->started == count) return;
        const std::string request = request_of(state->started++);
        session.open_stream([&, request](Result<net::Stream> s) {
            if (!s) die(s.error().message);
            s->write(to_bytes(request), [](Result<void>) {});
            s->finish();
            drain(*s, std::make_shared<std::string>());
        });
    };
    const Timer timer;
    // Started on the client's loop thread, as every later one is.
    boost::asio::post(io, [&] {
        for (std::size_t i = 0; i < window; ++i) start_one();
    });
    future.wait();
    return static_cast<double>(count) / timer.seconds();
}

}  // namespace tarnwick::bench
