// Joining a space of 1,000 files of 4 KiB, on two real `tarnwick` programs
// over loopback with a loopback relay (test mode): ours takes an
// invitation, B's "POST /owner/api/join" of a link A minted through
// "POST /owner/api/spaces/{address}/invite", the clock running from the
// take to the copy holding every file at its size (the join starts the
// copy's first exchange itself). The baseline is the fixture's join of the
// same space (tests/common/two_profiles.hpp: what an accepted invitation
// leaves, written while both are stopped), timed from B's exchange asked
// through "POST /owner/api/joined/{address}/sync" to the same end. Each
// round takes a fresh B of each kind (made, and for the fixture joined, before
// any round; started, signed in and, for ours, given its minted link,
// untimed), interleaved. Goal: ours at least 0.9x the fixture's.
//
// usage: bench_join [--tiny] [--runs N]   (--tiny: 40 files, one round)
//
// The copies' bytes are compared with A's after each clock stops.

#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.hpp"
#include "daemon/published/published.hpp"
#include "program_http.hpp"
#include "program_door.hpp"
#include "running.hpp"
#include "substrate/test_relay.hpp"
#include "two_profiles.hpp"
#include "util/json.hpp"

namespace tarnwick_bench_join {

using namespace tarnwick;
namespace fs = std::filesystem;

namespace {

const std::string k_key(64, '8');
constexpr std::size_t k_file_size = 4096;

struct Bench {
    tarnwick::testing::TestRelay relay;
    fs::path root;
    std::string address;
    std::string a_way;  // wt:// way to the space at A's door
    tarnwick::testing::two_profiles::Profile a;

    tarnwick::testing::Environment env(const fs::path& data) const {
        auto e = bench::env_of(data, k_key);
        e["TARNWICK1_TEST_MODE"] = "1";
        e["TARNWICK1_RELAYS"] = relay.url();
        for (const char* unset : {"TARNWICK1_SERVE", "TARNWICK1_PAIR", "TARNWICK1_MANAGED", "INVOCATION_ID",
                                  "NOTIFY_SOCKET", "TARNWICK1_ALLOW_PUBLISH"})
            e[unset] = std::nullopt;
        return e;
    }
    std::unique_ptr<tarnwick::testing::Running> launch(const fs::path& data, const std::vector<std::string>& words = {}) const {
        auto p = std::make_unique<tarnwick::testing::Running>(words, env(data));
        if (!p->wait_out("\n  lookups  : ")) bench::die("the program did not start: " + p->err());
        return p;
    }
    void run_once(const fs::path& data, const std::vector<std::string>& words = {}) const {
        bench::stop(*launch(data, words));
    }
    daemon::Reaches reaches() const { return daemon::Reaches{{relay.url()}, {}}; }
    void public_profile(const fs::path& data) const {
        const std::string failed = tarnwick::testing::two_profiles::on_profile(
            bench::profile_of(data), reaches(), [](daemon::Daemon& d) -> std::string {
                auto on = daemon::set_public_profile(d, true);
                return on ? "" : on.error().message;
            });
        if (!failed.empty()) bench::die("public profile: " + failed);
    }
};

void check(const std::string& failed, const std::string& what) {
    if (!failed.empty()) bench::die(what + ": " + failed);
}

std::uint16_t web_port(tarnwick::testing::Running& p) {
    std::smatch m;
    const std::string out = p.out();
    if (!std::regex_search(out, m, std::regex("http://127\\.0\\.0\\.1:([0-9]+)  \\(recorded")))
        bench::die("no web port in: " + out);
    return static_cast<std::uint16_t>(std::stoi(m[1]));
}

std::string owner_token(const Bench& bench, const fs::path& data, std::uint16_t port) {
    const auto ran = tarnwick::testing::run({"code"}, bench.env(data));
    if (ran.status != 0) bench::die("code: " + ran.err);
    const std::string code = ran.out.substr(0, ran.out.find('\n'));
    const auto [status, body] = bench::http(port, "POST", "/owner/api/session", "", "{\"code\":\"" + code + "\"}");
    std::smatch m;
    if (!std::regex_search(body, m, std::regex("\"token\":\"([0-9a-f]{64})\"")))
        bench::die("no owner session: " + std::to_string(status) + " " + body);
    return m[1].str();
}

// The files of `folder/f` at their size; the bench's files all live there.
std::size_t placed(const fs::path& folder) {
    std::error_code ec;
    std::size_t n = 0;
    for (fs::directory_iterator it(folder / "f", ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec) && it->file_size(ec) == k_file_size) ++n;
    return n;
}

// The folder of the profile's copy of the space, empty while it has none.
fs::path copy_of(const fs::path& data, const std::string& address) {
    for (const auto& [found, record] : space::every(bench::profile_of(data), Env::system()))
        if (record.replica && record.replica->address == address) return found;
    return {};
}

std::string bytes_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Whether every file of the copy holds A's very bytes.
bool same_bytes(const fs::path& owned, const fs::path& copy, std::size_t files) {
    for (std::size_t i = 0; i < files; ++i) {
        const std::string name = std::to_string(i) + ".bin";
        if (bytes_of(copy / "f" / name) != bytes_of(owned / "f" / name)) return false;
    }
    return true;
}

// Waits until the copy holds all `files` with A's bytes (a file can have
// its size before its last bytes are in); dies after ten minutes.
void wait_placed(const fs::path& owned, const fs::path& data, const std::string& address, std::size_t files,
                 tarnwick::testing::Running& b) {
    const bench::Timer patience;
    fs::path copy;
    while (copy.empty() || placed(copy) < files || !same_bytes(owned, copy, files)) {
        if (patience.seconds() > 600) bench::die("the copy never came level: " + b.err());
        if (copy.empty()) copy = copy_of(data, address);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace

int run(int argc, char** argv) {
    const bool tiny = bench::tiny(argc, argv);
    const int runs = bench::runs(argc, argv);
    const std::size_t files = tiny ? 40 : 1000;
    const int rounds = runs + (tiny ? 0 : 1);  // the warm-up takes a B of each kind too
    Bench bench;
    bench.root = fs::temp_directory_path() / ("tarnwick-bench-join-" + std::to_string(::getpid()));
    fs::remove_all(bench.root);
    fs::create_directories(bench.root / "Shared");
    setenv("TARNWICK1_VAULT_KEY", k_key.c_str(), 1);

    // A's profile, its space and its files; fresh Bs of both kinds.
    const fs::path a_data = bench.root / "a";
    bench.run_once(a_data, {"serve", (bench.root / "Shared").string()});
    check(tarnwick::testing::two_profiles::read_profile(bench::profile_of(a_data), true, bench.a), "A");
    check(tarnwick::testing::two_profiles::address_of(bench::profile_of(a_data), bench.reaches(), bench.a.index, bench.address),
          "A's space");
    fs::create_directories(bench.a.folder / "f");
    for (std::size_t i = 0; i < files; ++i) {
        std::string bytes(k_file_size, '\0');
        for (std::size_t j = 0; j < bytes.size(); ++j) bytes[j] = static_cast<char>((i * 131 + j * 7) & 0xff);
        std::ofstream(bench.a.folder / "f" / (std::to_string(i) + ".bin"), std::ios::binary) << bytes;
    }
    bench.public_profile(a_data);
    bench.a_way = "wt://127.0.0.1:" + std::to_string(bench::door_port(bench::profile_of(a_data))) + "/" +
                  bench.address + "#" + base64url_encode(bench.a.pin);
    std::vector<fs::path> planted, taking;
    for (int i = 0; i < rounds; ++i) {
        const fs::path fixture = bench.root / ("f" + std::to_string(i));
        bench.run_once(fixture);
        tarnwick::testing::two_profiles::Profile b;
        check(tarnwick::testing::two_profiles::read_profile(bench::profile_of(fixture), false, b), "B");
        check(tarnwick::testing::two_profiles::invite(bench::profile_of(a_data), bench.reaches(), bench.address, b.person,
                                            "B" + std::to_string(i)),
              "invite");
        fs::path copy;
        check(tarnwick::testing::two_profiles::join(bench::profile_of(fixture), bench.address, bench.a_way, bench.a.tier,
                                          *bench.a.cap, "Shared", copy),
              "join");
        planted.push_back(fixture);
        const fs::path road = bench.root / ("r" + std::to_string(i));
        bench.run_once(road);
        bench.public_profile(road);
        taking.push_back(road);
    }

    auto a = bench.launch(a_data);
    if (!a->wait_out(" now open")) bench::die("A's doors did not open: " + a->err());
    const std::uint16_t a_web = web_port(*a);
    const std::string a_token = owner_token(bench, a_data, a_web);

    std::size_t next_road = 0, next_fixture = 0;
    std::vector<double> take_seconds;  // ours: the join route's own answer, the first part of its clock
    const auto ours = [&] {
        const fs::path data = taking.at(next_road++);
        auto b = bench.launch(data);
        if (!b->wait_out(" now open")) bench::die("B's doors did not open: " + b->err());
        const std::uint16_t b_web = web_port(*b);
        const std::string b_token = owner_token(bench, data, b_web);
        const auto [minted, link_text] = bench::http(a_web, "POST", "/owner/api/spaces/" + bench.address + "/invite",
                                                      a_token, R"({"role":"collaborator"})");
        const json made = json::parse(link_text, nullptr, false);
        if (minted != 200 || !made.is_object() || !made.contains("link")) bench::die("invite: " + link_text);
        const std::string body = json{{"link", made["link"]}}.dump();
        const bench::Timer t;
        const auto [status, taken] = bench::http(b_web, "POST", "/owner/api/join", b_token, body);
        if (status != 200 || taken.find("\"waits\"") != std::string::npos)
            bench::die("join: " + std::to_string(status) + " " + taken + "\nB: " + b->err());
        take_seconds.push_back(t.seconds());
        wait_placed(bench.a.folder, data, bench.address, files, *b);
        const double seconds = t.seconds();
        bench::stop(*b);
        return seconds;
    };
    std::size_t early = 0;  // files a fixture's copy held before its exchange was asked
    const auto fixture = [&] {
        const fs::path data = planted.at(next_fixture++);
        auto b = bench.launch(data);
        if (!b->wait_out(" now open")) bench::die("B's doors did not open: " + b->err());
        const std::uint16_t b_web = web_port(*b);
        const std::string b_token = owner_token(bench, data, b_web);
        early = std::max(early, placed(copy_of(data, bench.address)));
        const bench::Timer t;
        const auto [status, body] = bench::http(b_web, "POST", "/owner/api/joined/" + bench.address + "/sync", b_token);
        if (status != 200) bench::die("sync: " + std::to_string(status) + " " + body + "\nB: " + b->err());
        wait_placed(bench.a.folder, data, bench.address, files, *b);
        const double seconds = t.seconds();
        bench::stop(*b);
        return seconds;
    };
    const bench::Pair joins = bench::interleave(runs, !tiny, ours, fixture);
    bench::report(tiny ? "take and first exchange, tiny" : "take and first exchange, 1,000 x 4 KiB", "s", joins,
                  "fixture's join + exchange");
    std::printf("times: lower is better, so the goal reads as the fixture's median over ours: %.2fx (goal at least "
                "0.9x); most files a fixture copy held before its exchange was asked: %zu\n",
                joins.ours.median > 0 ? joins.base.median / joins.ours.median : 0.0, early);

    const bench::Spread take = bench::spread_of(take_seconds);
    std::printf("of ours, the take's own answer (the redeem at A's home, the contact, the copy made): %s (%s-%s) s\n",
                bench::shown(take.median).c_str(), bench::shown(take.min).c_str(), bench::shown(take.max).c_str());

    bench::stop(*a);
    fs::remove_all(bench.root);
    return 0;
}

}  // namespace tarnwick_bench_join

TARNWICK_BENCH_MAIN(join)
