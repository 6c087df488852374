// Pairing at the door of a real `tarnwick`: a browser's claim with a
// browser code (a fresh key's sign-in, then `DEVICE.CLAIM` with the code and
// a browser's description, accepted at once: the roster, the hardware note
// and the owner lists changed) against what it consists of at the door, the
// sign-in of a fresh key followed by a bare waiting line (`DEVICE.CLAIM s:`,
// answered at once), interleaved. Goal: a claim at most 2x its baseline.
//
// Where the claim's extra time goes is shown by a third figure, taken in
// the same rounds: the one durable save an accepted claim makes, a file of
// `person.json`'s size written whole in the profile folder as the keeper
// writes it (file synced, renamed, folder synced). The second line sets the
// claims against the baseline with that save added.
//
// Codes are minted through the owner API before each timed run. A door
// spends one of a peer group's 64 live nonces on every sign-in, so the
// program is started again whenever the next run would go past them; the
// restart, the owner's sign-in and the minting are not timed.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "bench_util.hpp"
#include "model/pairing_links.hpp"
#include "peer/hello.hpp"
#include "peer/runtime.hpp"
#include "peer/streams.hpp"
#include "real_door.hpp"
#include "shell.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

using namespace tarnwick;
namespace fs = std::filesystem;

namespace {

const std::string k_vault_key(64, '6');
constexpr std::size_t k_nonces = 64;
constexpr std::string_view k_browser = R"({"kind":"desktop","browser":"Firefox"})";

// The owner API of one start of the program: its base and a bearer token.
struct OwnerApi {
    std::string base, token;

    static OwnerApi of(testing::Running& program, const fs::path& root) {
        OwnerApi api;
        std::smatch m;
        const std::string out = program.out();
        if (!std::regex_search(out, m, std::regex("http://127\\.0\\.0\\.1:([0-9]+)  \\(recorded")))
            bench::die("the banner names no web address");
        api.base = "http://127.0.0.1:" + m[1].str();
        const testing::Ran code = testing::run({"code"}, bench::env_of(root, k_vault_key));
        if (code.status != 0) bench::die("tarnwick code: " + code.err);
        const std::string answer = testing::curl("-X POST -H 'Content-Type: application/json' --data '{\"code\":\"" +
                                                 code.out.substr(0, code.out.find('\n')) + "\"}' " + api.base +
                                                 "/owner/api/session");
        if (!std::regex_search(answer, m, std::regex("^\\{\"token\":\"([0-9a-f]{64})\"\\} 200$")))
            bench::die("owner sign-in: " + answer);
        api.token = m[1].str();
        return api;
    }
    std::string browser_code() const {
        const std::string answer =
            testing::curl("-X POST -H 'Authorization: Bearer " + token + "' " + base + "/owner/api/pair/browser");
        const json offer = json::parse(answer.substr(0, answer.rfind(' ')), nullptr, false);
        auto parts = pairing::pair_link_parts(pairing::plain_link(offer.value("url", "")));
        if (!parts) bench::die("no code in the offer: " + answer);
        return parts->second;
    }
};

}  // namespace

int main(int argc, char** argv) {
    const bool tiny = bench::tiny(argc, argv);
    const int runs = bench::runs(argc, argv);
    const std::size_t per_run = tiny ? 2 : 14;
    const fs::path root = fs::temp_directory_path() / ("tarnwick-bench-pairing-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    setenv("TARNWICK1_VAULT_KEY", k_vault_key.c_str(), 1);
    // Nothing of pairing reaches a reflector on the internet.
    setenv("TARNWICK1_PAIR_REFLECTOR", "", 1);

    const bench::Home home = bench::made_home(root, k_vault_key);
    auto program = bench::start(root, k_vault_key);
    OwnerApi api = OwnerApi::of(*program, root);

    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    peer::run_on(io);

    std::string way = bench::way_to(bench::profile_of(root), home);
    std::size_t spent = 0;  // nonces of this start of the program
    const auto room_for = [&] {
        if (spent + per_run <= k_nonces - 4) return;
        bench::stop(*program);
        program = bench::start(root, k_vault_key);
        api = OwnerApi::of(*program, root);
        way = bench::way_to(bench::profile_of(root), home);
        spent = 0;
        // The connection held to the program that stopped is found dead on
        // its first use: one untimed sign-in, tried again, opens the next.
        const auto key = hail::SigningKey::generate();
        for (int tries = 0; tries < 3; ++tries, ++spent)
            if (peer::sign_in(way, home.address, *home.cap, peer::Signer{"did:dht:" + key.address(), std::nullopt, key}))
                break;
        std::this_thread::sleep_for(std::chrono::seconds(tiny ? 0 : 3));
    };
    // Milliseconds per claim: a fresh key signs in, then sends the line.
    const auto claiming = [&](bool with_code) {
        room_for();
        spent += per_run;
        std::vector<std::string> codes;
        std::vector<hail::SigningKey> keys;
        for (std::size_t i = 0; i < per_run; ++i) {
            if (with_code) codes.push_back(api.browser_code());
            keys.push_back(hail::SigningKey::generate());
        }
        bench::Timer t;
        for (std::size_t i = 0; i < per_run; ++i) {
            const peer::Signer signer{"did:dht:" + keys[i].address(), std::nullopt, keys[i]};
            auto token = peer::sign_in(way, home.address, *home.cap, signer);
            if (!token) bench::die("sign-in: " + token.error().message());
            const std::string line = with_code ? "DEVICE.CLAIM " + codes[i] + " s:" + *token : "DEVICE.CLAIM s:" + *token;
            auto reply = peer::wt::request(way, home.address, *home.cap, line, with_code ? std::string(k_browser) : "");
            if (!reply || reply->status != 200) bench::die("claim: " + (reply ? reply->body : reply.error().message()));
            const std::string want = with_code ? "accepted" : "gone";
            if (json::parse(reply->body, nullptr, false).value("state", "") != want)
                bench::die("claim answered " + reply->body);
        }
        return t.seconds() * 1000 / static_cast<double>(per_run);
    };
    // Milliseconds per durable save of a text as long as the keeper's now.
    const fs::path person = bench::profile_of(root) / "person.json";
    const fs::path copy = bench::profile_of(root) / "bench-save.json";
    const auto saving = [&] {
        std::error_code ignored;
        const std::string text(static_cast<std::size_t>(fs::file_size(person, ignored)), 'x');
        bench::Timer t;
        for (std::size_t i = 0; i < per_run; ++i)
            if (auto saved = write_whole(copy, text); !saved) bench::die("save: " + saved.error().message);
        return t.seconds() * 1000 / static_cast<double>(per_run);
    };
    if (!tiny) {
        (void)claiming(true);
        (void)claiming(false);
    }
    std::vector<double> ours, base, saves, with_save;
    for (int i = 0; i < runs; ++i) {
        if (i % 2 == 0) {
            ours.push_back(claiming(true));
            base.push_back(claiming(false));
            saves.push_back(saving());
        } else {
            saves.push_back(saving());
            base.push_back(claiming(false));
            ours.push_back(claiming(true));
        }
        with_save.push_back(base.back() + saves.back());
    }
    const bench::Spread claims = bench::spread_of(std::move(ours));
    const bench::Pair times{claims, bench::spread_of(std::move(base))};
    bench::report(tiny ? "browser claims, tiny" : "browser claims", "ms/claim", times, "sign-in + bare line");
    const bench::Spread save = bench::spread_of(std::move(saves));
    bench::report("browser claims", "ms/claim", bench::Pair{claims, bench::spread_of(std::move(with_save))},
                  "the same + one save");
    std::printf("one durable save of person.json's size: %.2f (%.2f-%.2f) ms\n", save.median, save.min, save.max);
    std::printf("claims per run and side: %zu; goal: at most 2x\n", per_run);

    peer::stop();
    work.reset();
    io.stop();
    runner.join();
    bench::stop(*program);
    fs::remove_all(root);
    return 0;
}
