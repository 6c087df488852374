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

#include "bench_util.hpp"
#include "door_runs.hpp"
#include "model/pairing_links.hpp"
#include "peer/hello.hpp"
#include "peer/runtime.hpp"
#include "peer/streams.hpp"
#include "program_door.hpp"
#include "shell.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

namespace tarnwick_bench_pairing {

using namespace tarnwick;
namespace fs = std::filesystem;

namespace {

const std::string k_vault_key(64, '6');
constexpr std::string_view k_browser = R"({"kind":"desktop","browser":"Firefox"})";

// A fresh browser code minted through the owner API.
std::string browser_code(const bench::OwnerApi& api) {
    const std::string answer =
        tarnwick::testing::curl("-X POST -H 'Authorization: Bearer " + api.token + "' " + api.base + "/owner/api/pair/browser");
    const json offer = json::parse(answer.substr(0, answer.rfind(' ')), nullptr, false);
    auto parts = pairing::pair_link_parts(pairing::plain_link(offer.value("url", "")));
    if (!parts) bench::die("no code in the offer: " + answer);
    return parts->second;
}

}  // namespace

int run(int argc, char** argv) {
    const bool tiny = bench::tiny(argc, argv);
    const int runs = bench::runs(argc, argv);
    const std::size_t per_run = tiny ? 2 : 14;
    const fs::path root = bench::fresh_root("pairing");
    setenv("TARNWICK1_VAULT_KEY", k_vault_key.c_str(), 1);
    // Nothing of pairing reaches a reflector on the internet.
    setenv("TARNWICK1_PAIR_REFLECTOR", "", 1);

    const bench::Home home = bench::made_home(root, k_vault_key);
    bench::PeerThread peer_thread;
    bench::DoorRuns door(root, k_vault_key, home, tiny);
    bench::OwnerApi api = bench::OwnerApi::of(door.program(), root, k_vault_key);
    const auto room_for = [&] {
        const auto key = hail::SigningKey::generate();
        if (door.room_for(per_run, peer::Signer{"did:dht:" + key.address(), std::nullopt, key}))
            api = bench::OwnerApi::of(door.program(), root, k_vault_key);
    };
    // Milliseconds per claim: a fresh key signs in, then sends the line.
    const auto claiming = [&](bool with_code) {
        room_for();
        std::vector<std::string> codes;
        std::vector<hail::SigningKey> keys;
        for (std::size_t i = 0; i < per_run; ++i) {
            if (with_code) codes.push_back(browser_code(api));
            keys.push_back(hail::SigningKey::generate());
        }
        bench::Timer t;
        for (std::size_t i = 0; i < per_run; ++i) {
            const peer::Signer signer{"did:dht:" + keys[i].address(), std::nullopt, keys[i]};
            auto token = peer::sign_in(door.way(), home.address, *home.cap, signer);
            if (!token) bench::die("sign-in: " + token.error().message());
            const std::string line = with_code ? "DEVICE.CLAIM " + codes[i] + " s:" + *token : "DEVICE.CLAIM s:" + *token;
            auto reply = peer::wt::request(door.way(), home.address, *home.cap, line, with_code ? std::string(k_browser) : "");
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

    door.end();
    fs::remove_all(root);
    return 0;
}

}  // namespace tarnwick_bench_pairing

TARNWICK_BENCH_MAIN(pairing)
