// A folder of 100 entries in the home of a real `tarnwick`, opened at that
// program's own viewer (/v/) in Chromium, signed in as the person with a
// delegation for the browser's key: from the viewer's first request to the
// tree drawn, against the peer client's same requests in the same run
// (the record from /r/, opened; a fresh pinned connection; HELLO; TREE).
// Runs interleaved; medians with their spread. Goal: at least 0.33x the
// peer client's rate. The whole open from navigation is shown beside it,
// with no goal. --tiny: one run each, for CI.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <future>
#include <thread>

#include "bench_util.hpp"
#include "line_child.hpp"
#include "chromium.hpp"
#include "owner_api.hpp"
#include "peer/held.hpp"
#include "peer/runtime.hpp"
#include "peer/streams.hpp"
#include "program_door.hpp"
#include "shell.hpp"
#include "substrate/delegation.hpp"
#include "substrate/frame_record.hpp"
#include "substrate/proof.hpp"
#include "substrate/relay.hpp"
#include "util/encoding.hpp"
#include "util/json.hpp"

namespace tarnwick_bench_viewer {

using namespace tarnwick;
namespace fs = std::filesystem;

namespace {

const std::string k_vault_key(64, '3');
// Both the number of files written into the home and the number of items the peer client's TREE
// answer must hold, so a change here keeps the two in step.
constexpr int k_entries = 100;



// Turns a callback call into a blocking one: the caller sleeps on the future until the callback
// sets the promise. T must be spelled out, since it cannot be deduced from a lambda. The callback
// has to come exactly once, because a second set_value throws and a missing one blocks forever,
// and it has to come on another thread than the caller's. The promise is captured by reference,
// which holds because this function waits for the value.
template <class T>
T waited(const std::function<void(std::function<void(T)>)>& start) {
    std::promise<T> p;
    start([&p](T v) { p.set_value(std::move(v)); });
    return p.get_future().get();
}

// Ends the bench only when no reply came at all; a reply with a bad status is returned, so callers
// check it themselves. The failure message takes just the first five characters of the request,
// not the proof or session token further along.
peer::Reply said(const peer::wt::Line& line, const std::string& words) {
    auto reply = waited<peer::PeerResult<peer::Reply>>(
        [&](auto done) { line.say(words, "", [done](peer::PeerResult<peer::Reply> r) { done(std::move(r)); }); });
    if (!reply) bench::die(words.substr(0, 5) + ": " + reply.error().message());
    return *reply;
}

std::uint64_t now_s() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

}  // namespace

int run(int argc, char** argv) {
    const bool tiny = bench::tiny(argc, argv);
    // Checked before any folder or process is made, so a machine with no browser leaves nothing
    // behind and still exits with 0.
    if (tarnwick::testing::browser_missing()) {
        std::printf("viewer: skipped, %s\n", tarnwick::testing::browser_missing()->c_str());
        return 0;
    }
    const fs::path root = fs::temp_directory_path() / ("tarnwick-bench-viewer-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    setenv("TARNWICK1_VAULT_KEY", k_vault_key.c_str(), 1);

    bench::Home home = bench::made_home(root, k_vault_key);
    // The same folder name ends the viewer's URL and follows TREE in the peer client's request, so
    // both sides list the same entries.
    fs::create_directories(home.folder / "bench");
    for (int i = 0; i < k_entries; ++i)
        std::ofstream(home.folder / "bench" / ("entry-" + std::to_string(i) + ".md")) << "entry " << i;
    // The browser as one of the person's devices.
    const hail::SigningKey browser = hail::SigningKey::generate();
    // The times run from 60 s ago to a day ahead: at second 1,000,000 that is 999,940 to
    // 1,086,400, which leaves room for a small clock difference and outlasts the runs.
    hail::Delegation d{home.person_key->address(), browser.address(), "mine", now_s() - 60, now_s() + 86400};
    const auto vouch = d.sign(*home.person_key);
    if (!vouch) bench::die("the delegation");
    Bytes der = *hex_decode("302e020100300506032b657004220420");
    const auto secret = browser.secret().view();
    // The raw secret follows the fixed bytes directly, and the joined buffer is what the page
    // driver gets as pkcs8.
    der.insert(der.end(), secret.begin(), secret.end());
    const json seat = {{"pkcs8", base64_encode(der)},
                       {"raw", base64_encode(browser.public_key().bytes())},
                       {"delegation", json::parse(vouch->to_json().dump())}};

    auto program = bench::start(root, k_vault_key);
    const tarnwick::testing::Environment env = bench::env_of(root, k_vault_key);
    const std::string base = tarnwick::testing::web_base(*program);
    const std::string token = tarnwick::testing::owner_token(base, env);
    std::string listed = tarnwick::testing::curl("-H 'Authorization: Bearer " + token + "' " + base + "/owner/api/spaces/" +
                                       home.address);
    // Cuts the last space and what follows it, leaving the JSON body. The parse below does not
    // throw on bad text; it gives a value that fails is_object, so the message can show what came.
    listed.resize(listed.rfind(' '));
    const json view = json::parse(listed, nullptr, false);
    if (!view.is_object() || !view.contains("link_fragment")) bench::die("no link of the home: " + listed);
    const std::string fragment = view["link_fragment"].get<std::string>();
    // Takes what follows the first colon: for "k:abc" find gives 1 and substr(2) gives "abc". With
    // no colon, npos + 1 wraps to 0 and the whole string is used. The first key of the pair opens
    // the record, the second goes into the connection.
    const auto keys = hail::CapabilityKey::pair_from_fragment(fragment.substr(fragment.find(':') + 1));
    if (!keys) bench::die("the home's link does not read");

    boost::asio::io_context io;
    // Without the guard, run() would return as soon as the context had no work, and the runner
    // thread would end before the first connection.
    auto work = boost::asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    peer::run_on(io);

    const fs::path profile = root / "chromium";
    bench::NodeDriver driver({(tarnwick::testing::source_root() / "bench/browser/viewer_open.cjs").string(),
                   tarnwick::testing::playwright_dir().string(), profile.string(), base, seat.dump()});
    // Waiting here keeps the driver's start out of the measured opens.
    if (driver.line() != "ready") bench::die("the page driver did not start");
    const std::string url = base + "/v/" + fragment + "/bench";

    std::vector<double> whole;
    std::size_t drawn_entries = 0;
    // Both sides return opens per second, so higher is better and the ratio can be held against
    // the goal.
    const auto times = bench::interleave(
        bench::runs(argc, argv), !tiny,
        [&] {
            driver.say("open " + url);
            const std::string got = driver.line();
            // TARNWICK_BENCH_MARKS: each open's phase marks, for seeing where the time goes.
            if (std::getenv("TARNWICK_BENCH_MARKS") != nullptr) std::fprintf(stderr, "%s\n", got.c_str());
            const json t = json::parse(got, nullptr, false);
            if (!t.is_object() || t.value("ending", "") != "shown" || !t["drawn"].is_number())
                bench::die("the viewer did not draw the tree: " + t.dump());
            drawn_entries = t["entries"].get<std::size_t>();
            // With asks at 40 and drawn at 90 the open took 50 ms, which is 20 opens/s, while the
            // list for the whole open gets 90.
            const double ms = t["drawn"].get<double>() - t["asks"].get<double>();
            whole.push_back(t["drawn"].get<double>());
            return 1000.0 / ms;
        },
        [&] {
            // Started before the record is fetched, so each run pays for all four steps and reuses
            // no connection or session.
            bench::Timer timer;
            auto packet = hail::relay::resolve(base + "/r", home.address);
            if (!packet) bench::die("the record from /r/");
            auto record = packet->open(&keys->first);
            if (!record || record->executors.empty() || !record->executors[0].cert_hash)
                bench::die("the record does not open");
            const hail::Executor& ex = record->executors[0];
            if (ex.direct_addrs.empty()) bench::die("the record names no direct way");
            // Built from the first executor's first direct address, with the certificate hash from
            // the opened record after the # sign.
            const std::string way = "wt://" + ex.direct_addrs[0] + "/" + home.address + "#" + *ex.cert_hash;
            auto held = waited<peer::PeerResult<peer::wt::HeldFor>>([&](auto done) {
                peer::wt::held_for(way, home.address, keys->second, true,
                                   [done](peer::PeerResult<peer::wt::HeldFor> h) { done(std::move(h)); });
            });
            if (!held) bench::die("the pinned connection: " + held.error().message());
            const peer::wt::Line line(held->held);
            const std::string nonce = hail::person::nonce();
            // The proof covers this home's address, the certificate hash and a new nonce, so it is
            // made again in each run.
            const std::string proof =
                hail::person::prove(*home.person_key, hail::person::door_audience(home.address, *ex.cert_hash), nonce);
            const peer::Reply hello = said(line, held->prefix + "HELLO " + home.person + " " + nonce + " " + proof);
            if (hello.status != 200) bench::die("HELLO: " + hello.body);
            const std::string session = json::parse(hello.body)["token"].get<std::string>();
            // HELLO must come first, since its reply carries the session token this request names.
            const peer::Reply tree = said(line, held->prefix + "TREE bench s:" + session);
            if (tree.status != 200 || json::parse(tree.body).size() != k_entries) bench::die("TREE: " + tree.body);
            return 1.0 / timer.seconds();
        });
    driver.say("end");
    std::printf("%d entries drawn; each side %d interleaved runs after one unmeasured\n",
                static_cast<int>(drawn_entries), bench::runs(argc, argv));
    bench::report("first request to tree drawn", "opens/s", times, "peer client");
    const bench::Spread w = bench::spread_of(whole);
    std::printf("%-34s %s (%s-%s) ms, no goal\n", "navigation to tree drawn", bench::shown(w.median).c_str(),
                bench::shown(w.min).c_str(), bench::shown(w.max).c_str());
    std::printf("goal: at least 0.33x\n");
    // The peer side stops while its io thread still runs. Then the guard goes, the context stops
    // and the thread is joined, since destroying a joinable thread would end the process. The
    // folder is removed last, after the program that works in it.
    peer::stop();
    work.reset();
    io.stop();
    runner.join();
    bench::stop(*program);
    fs::remove_all(root);
    return 0;
}

}  // namespace tarnwick_bench_viewer

TARNWICK_BENCH_MAIN(viewer)
