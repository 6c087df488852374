#pragma once
// The door's write verbs for bench/door. KV.PUT of a table row through the
// whole door (endpoint, gate, verb, the store's append) whose replies differ
// each time (seq, clock), so each is checked by its status; and SYNC of
// 100,000 operations from another device, pushed in batches into a fresh
// table, against `Store::merge_checked` of the same operations in the same
// batches into a fresh store.

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "door_side.hpp"
#include "store/store.hpp"

namespace tarnwick::bench {

inline constexpr std::string_view k_bench_member = "did:dht:benchmember";

// A collaborator's session in the bench's space.
inline std::string member_session(DoorSide& side) {
    std::shared_ptr<const door::LiveSpace> live;
    {
        std::lock_guard lock(side.served->mutex);
        live = side.served->spaces.at("benchspace");
    }
    live->access->roster.set(
        roles::MemberList{{roles::Member{std::string(k_bench_member), roles::Role::collaborator, ""}}});
    return live->access->new_device_session(std::string(k_bench_member), std::string(k_bench_member), std::nullopt);
}

// `count` requests on one session, `window` at a time, the i-th made by
// `request_of(i)`; each reply must begin "200 ". Gives the requests per second.
inline double run_ok(boost::asio::io_context& io, net::Session session,
                     const std::function<std::string(std::size_t)>& request_of, std::size_t count,
                     std::size_t window) {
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
            if (!got->starts_with("200 ")) die("unexpected reply: " + got->substr(0, 200));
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
    boost::asio::post(io, [&] {
        for (std::size_t i = 0; i < window; ++i) start_one();
    });
    future.wait();
    return static_cast<double>(count) / timer.seconds();
}

// `count` operations of another device, for a table, in batches of `batch`.
inline std::vector<std::vector<store::Op>> sync_batches(std::size_t count, std::size_t batch) {
    std::vector<std::vector<store::Op>> out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i % batch == 0) out.emplace_back();
        store::Op op;
        op.writer = "member:" + std::string(k_bench_member);
        op.key = "row" + std::to_string(i);
        op.value = R"({"n":)" + std::to_string(i) + R"(,"text":"a row of a table"})";
        op.hlc = 1'700'000'000'000 + i;
        op.by = "theirdevice";
        op.oseq = i + 1;
        out.back().push_back(std::move(op));
    }
    return out;
}

// The batches as SYNC bodies: one operation a line.
inline std::vector<std::string> sync_bodies(const std::vector<std::vector<store::Op>>& batches) {
    std::vector<std::string> out;
    for (const auto& batch : batches) {
        std::string body;
        for (const auto& op : batch) body += op.to_json_text() + "\n";
        out.push_back(std::move(body));
    }
    return out;
}

// Pushes every body, one after another, into a fresh table; operations per second.
inline double sync_through_door(net::Session session, const std::string& token,
                                const std::vector<std::string>& bodies, std::size_t count) {
    static std::atomic<int> runs{0};
    const std::string line = "SYNC 18446744073709551615 t:synced" + std::to_string(++runs) + " s:" + token + "\n";
    std::vector<std::string> requests;
    for (const auto& body : bodies) requests.push_back(line + body);
    const Timer timer;
    for (const auto& request : requests) {
        const std::string reply = ask_once(session, request);
        if (!reply.starts_with("200 ")) die("SYNC answered " + reply.substr(0, 200));
    }
    return static_cast<double>(count) / timer.seconds();
}

// The same batches merged straight into a fresh store; operations per second.
inline double merge_direct(const std::filesystem::path& folder, const std::vector<std::vector<store::Op>>& batches,
                           std::size_t count) {
    static std::atomic<int> runs{0};
    const auto log = folder / ("direct" + std::to_string(++runs) + ".jsonl");
    auto store = store::Store::open(log, "door");
    if (!store) die("opening a store");
    const store::Check none = [](const store::Op&) { return false; };
    const Timer timer;
    for (const auto& batch : batches)
        if (!store->merge_checked(batch, none)) die("merging");
    return static_cast<double>(count) / timer.seconds();
}

}  // namespace tarnwick::bench
