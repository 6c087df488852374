// A first exchange of 100,000 signed ops from this program into the door of
// a real `tarnwick` (the person's own device bringing the home level, in
// batches under the door's body limit), against merging the same ops into
// a local store in the same run (the authorised merge a door runs, each
// signature checked). Goal: at least 0.5x (the exchange takes at most twice
// the local merge). --tiny sends 300 ops.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "bench_util.hpp"
#include "program_door.hpp"
#include "daemon/sync/steps.hpp"
#include "door/authorized_merge.hpp"
#include "door/cert.hpp"
#include "model/space_folders.hpp"
#include "peer/hello.hpp"
#include "peer/runtime.hpp"
#include "rows/row_auth.hpp"
#include "running.hpp"
#include "util/encoding.hpp"
#include "util/env.hpp"
#include "vault/vault.hpp"

namespace tarnwick_bench_exchange {

using namespace tarnwick;
namespace fs = std::filesystem;

namespace {

// `count` rows of one author, each signed by the person for the home:
// about 360 bytes a line, as the 36 MB for 100,000 ops. Signed in
// memory and stamped now, so that only the exchange is timed.
std::vector<store::Op> signed_ops(const fs::path& scratch, const bench::Home& home, int run, int count) {
    fs::remove(scratch);
    auto clock = store::Store::open(scratch, "clock");
    if (!clock || !clock->put("w", "tick", "v")) bench::die("the clock store");
    const std::uint64_t now = clock->hlc();
    std::vector<store::Op> ops(static_cast<std::size_t>(count));
    const std::string value(200, 'v');
    for (int i = 0; i < count; ++i) {
        store::Op& op = ops[static_cast<std::size_t>(i)];
        op.writer = "member:" + home.person;
        op.key = "bench/" + std::to_string(run) + "/" + std::to_string(i);
        op.value = value;
        op.hlc = now + static_cast<std::uint64_t>(i);
        op.by = "bench-" + std::to_string(run);
        op.oseq = op.seq = static_cast<std::uint64_t>(i) + 1;
        op.sig = roles::sign_row(*home.person_key, home.address, op);
    }
    return ops;
}

std::shared_ptr<door::Exclusive<store::Store>> holding(const fs::path& log, const std::vector<store::Op>& ops) {
    fs::remove(log);
    auto opened = store::Store::open(log, "bench-device");
    if (!opened) bench::die("store: " + opened.error().text());
    auto merged = opened->merge_checked(ops, nullptr);
    if (!merged || merged->merged != ops.size()) bench::die("the local copy took not every op");
    return std::make_shared<door::Exclusive<store::Store>>(std::move(*opened));
}


// A fresh profile's home served by the real program, signed in at as the
// person's own device: every timed exchange goes into a door that holds
// none of its ops and little else.
struct Door {
    fs::path root;
    std::unique_ptr<tarnwick::testing::Running> program;
    bench::Home home;
    std::optional<daemon::DoorAt> at;
};

const std::string k_vault_key(64, '2');

Door fresh_door(const fs::path& root) {
    fs::remove_all(root);
    Door door{root, nullptr, {}, std::nullopt};
    door.home = bench::made_home(root, k_vault_key);
    door.program = bench::start(root, k_vault_key);
    const std::string way = bench::way_to(bench::profile_of(root), door.home);
    auto hello = peer::hello_with(way, door.home.address,
                                  peer::Signer{door.home.person, std::nullopt, *door.home.person_key}, {*door.home.cap});
    if (!hello) bench::die("sign-in: " + hello.error().message());
    door.at.emplace(daemon::DoorAt{way, door.home.address, *door.home.cap, hello->first.token, door.home.person,
                                   door.home.device});
    return door;
}

}  // namespace

int run(int argc, char** argv) {
    const bool tiny = bench::tiny(argc, argv);
    const int count = tiny ? 300 : 100'000;
    const fs::path root = fs::temp_directory_path() / ("tarnwick-bench-exchange-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    setenv("TARNWICK1_VAULT_KEY", k_vault_key.c_str(), 1);
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    peer::run_on(io);

    int run = 0;
    bool all_sent = true;
    std::optional<bench::Home> last;
    const auto times = bench::interleave(
        bench::runs(argc, argv), !tiny,
        [&] {
            Door door = fresh_door(root / ("door" + std::to_string(++run)));
            auto rows = holding(root / "ours.jsonl", signed_ops(root / "clock.jsonl", door.home, run, count));
            daemon::DoorMarks marks;
            bench::Timer t;
            auto done = daemon::exchange_ops({{"", rows}}, *door.at, marks);
            const double s = t.seconds();
            if (!done) bench::die("exchange: " + done.error().message());
            // The door's own rows, taken in the first answer, go back with
            // the next batch: at least every op of ours went.
            all_sent = all_sent && done->sent.at("") >= static_cast<std::uint64_t>(count);
            bench::stop(*door.program);
            last = door.home;
            fs::remove_all(door.root);
            return count / s;
        },
        [&] {
            const auto ops = signed_ops(root / "clock.jsonl", *last, ++run, count);
            fs::remove(root / "base.jsonl");
            auto into = store::Store::open(root / "base.jsonl", "bench-door");
            if (!into) bench::die("store: " + into.error().text());
            const std::string scope = last->address;
            const store::Check verified = [scope](const store::Op& op) { return op.verify(scope); };
            bench::Timer t;
            auto merged = door::merge_authorized(*into, last->address, ops, {}, verified);
            const double s = t.seconds();
            if (!merged || *merged != ops.size()) bench::die("the local merge took not every op");
            return count / s;
        });
    bench::report(tiny ? "first exchange, 300 ops" : "first exchange, 100,000 ops", "ops/s", times,
                  "local merge");
    std::printf("goal: at least 0.5x\n");
    peer::stop();
    work.reset();
    io.stop();
    runner.join();
    fs::remove_all(root);
    return all_sent ? 0 : 1;
}

}  // namespace tarnwick_bench_exchange

TARNWICK_BENCH_MAIN(exchange)
