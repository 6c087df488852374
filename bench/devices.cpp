// Two figures at real `tarnwick` programs.
//
// Sign-ins at the door of a program by the person's own device (the door
// notes the device for the person's device list, at most once a minute, and
// may keep it as a sign-in) against sign-ins of a member of the same home
// at the same door, interleaved. Goal: the person's own sign-ins at least
// 0.9x the member's rate.
//
// The status of every device at once: three programs, A holding the
// person's home and B and C two devices of the person keeping a copy of
// it. `GET /owner/api/devices/status` at A (A's own status, then B's and
// C's over their doors, each a fresh sign-in as A's device and
// `DEVICE.STATUS`, in parallel) against the same three sign-ins and
// requests sent by the bench at once, one to each program's door,
// interleaved. Goal: gatherings at least 0.9x the rate of the bare
// requests. Beside them, in the same rounds: an owner request that does
// next to nothing and A's own sign-in and status alone, to show where the
// difference goes.
//
// A door spends one of a peer group's 64 live nonces on every sign-in, so
// a program is started again whenever the next run would go past them; the
// restart is not timed.

#include <unistd.h>

#include <csignal>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.hpp"
#include "daemon/daemon.hpp"
#include "daemon/devices/identity.hpp"
#include "daemon/rows/members.hpp"
#include "door/cert.hpp"
#include "door_runs.hpp"
#include "program_http.hpp"
#include "model/keeper.hpp"
#include "model/space.hpp"
#include "peer/envelope.hpp"
#include "peer/hello.hpp"
#include "program_door.hpp"
#include "substrate/delegation.hpp"
#include "util/encoding.hpp"
#include "util/json.hpp"
#include "vault/vault.hpp"

namespace tarnwick_bench_devices {

using namespace tarnwick;
namespace fs = std::filesystem;

namespace {

const std::string k_vault_key(64, '3');

std::uint64_t now_secs() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Puts the member on the home's roster while the program is stopped.
void add_member(const fs::path& root, const bench::Home& home, const std::string& did) {
    auto d = daemon::Daemon::make(bench::profile_of(root), daemon::ListenAddress{}, daemon::Reaches{});
    if (!d) bench::die("daemon: " + d.error().message);
    auto put = daemon::put_member(**d, home.address, roles::Member{did, roles::Role::collaborator, ""}, false);
    if (!put) bench::die("member: " + put.error().message);
}

void own_sign_ins(const fs::path& root, const bench::Home& home, bool tiny, int runs) {
    const std::size_t per_run = tiny ? 2 : 28;
    const hail::SigningKey member = hail::SigningKey::generate();
    const std::string member_did = "did:dht:" + member.address();
    add_member(root, home, member_did);
    bench::DoorRuns door(root, k_vault_key, home, tiny);
    const auto signing_in = [&](const peer::Signer& signer) {
        door.room_for(per_run, signer);
        bench::Timer t;
        for (std::size_t i = 0; i < per_run; ++i) {
            auto token = peer::sign_in(door.way(), home.address, *home.cap, signer);
            if (!token) bench::die("sign-in: " + token.error().message());
        }
        return static_cast<double>(per_run) / t.seconds();
    };
    const peer::Signer owner{home.person, std::nullopt, *home.person_key};
    const peer::Signer visitor{member_did, std::nullopt, member};
    // Interleaved, the side that goes first changing every run: the first
    // after the other signer pays for what the connection does between them.
    if (!tiny) {
        (void)signing_in(owner);
        (void)signing_in(visitor);
    }
    std::vector<double> ours, base;
    for (int i = 0; i < runs; ++i) {
        if (i % 2 == 0) {
            ours.push_back(signing_in(owner));
            base.push_back(signing_in(visitor));
        } else {
            base.push_back(signing_in(visitor));
            ours.push_back(signing_in(owner));
        }
    }
    const bench::Pair rates{bench::spread_of(std::move(ours)), bench::spread_of(std::move(base))};
    bench::report(tiny ? "own device's sign-ins, tiny" : "own device's sign-ins", "sign-ins/s", rates, "a member's");
    std::printf("sign-ins per run and side: %zu; goal: at least 0.9x\n", per_run);
}

// One of the person's other devices: its data root, the address its door
// rows name it by, and its door's pin.
struct Device {
    fs::path root;
    std::string address;
    net::CertHash pin{};
};

// Makes the program on `root` a device of A's person keeping a copy of A's
// home through A's door at `a_way`, as pairing leaves it; every program
// stopped.
Device made_device(const fs::path& root, const bench::Home& home, const std::string& a_way) {
    bench::stop(*bench::start(root, k_vault_key));
    Device out{root, {}, {}};
    {
        auto opened = vault::Vault::open(bench::profile_of(root));
        if (!opened) bench::die("device vault: " + opened.error().message);
        auto& vault = *opened->first;
        const hail::SigningKey key = vault.device_key();
        out.address = key.address();
        auto delegation = hail::person::delegate_device(*home.person_key, key.address(), now_secs());
        if (!delegation) bench::die("no delegation for the device");
        const std::string person = home.person_key->address();
        if (auto made = vault.become_device(as_bytes(person), as_bytes(delegation->to_base64url())); !made)
            bench::die("becoming a device: " + made.error().message);
        json joined = json::object();
        joined[home.address] = hex_encode(home.cap->bytes().view());
        if (auto put = vault.put("joined", as_bytes(joined.dump())); !put) bench::die("joined: " + put.error().message);
        auto cert = door::KeptCert::from_json(vault.get_str("door_cert").value_or(""));
        if (!cert || !cert->identity()) bench::die("the device has no door certificate");
        out.pin = cert->identity()->second;
    }
    auto record = space::Space::make(21, "Home");
    record.home = true;
    record.tier = space::Tier::own;
    record.replica = space::Replica{};
    record.replica->address = home.address;
    record.replica->joined = record.created;
    record.replica->door = a_way;
    record.replica->tier = space::Tier::own;
    record.replica->role = roles::Role::owner;
    if (auto saved = record.save(bench::profile_of(root) / "spaces" / "Home"); !saved)
        bench::die("the device's copy of the home: " + saved.error().message);
    return out;
}

// A's keeper lists the devices as the person's shared computers running
// this program; A's signer, as the gathering signs in with it.
daemon::Signer list_devices(const fs::path& a_root, const std::vector<Device>& devices) {
    auto d = daemon::Daemon::make(bench::profile_of(a_root), daemon::ListenAddress{}, daemon::Reaches{});
    if (!d) bench::die("daemon: " + d.error().message);
    auto changed = (*d)->change_keeper([&](keeper::Keeper& k) {
        for (const Device& device : devices) {
            const std::string did = "did:dht:" + device.address;
            k.devices.push_back(did);
            k.notes[did].about.daemon = true;
            k.notes[did].mine = false;
        }
    });
    if (!changed) bench::die("keeper: " + changed.error().message);
    return daemon::signer(**d);
}

// Whether a gathered answer holds a status from each device.
bool all_answered(const std::string& body, const std::vector<Device>& devices) {
    const json all = json::parse(body, nullptr, false);
    if (!all.is_object()) return false;
    for (const Device& device : devices)
        if (!all.contains(device.address) || !all[device.address].contains("blocks")) return false;
    return true;
}

void gathering(const fs::path& a_root, const bench::Home& home, bool tiny, int runs) {
    const std::size_t per_run = tiny ? 1 : 6;
    const std::string a_way = bench::way_to(bench::profile_of(a_root), home);
    std::vector<Device> devices;
    for (const char* name : {"b", "c"}) {
        const fs::path root = a_root.string() + "-" + name;
        fs::remove_all(root);
        fs::create_directories(root);
        devices.push_back(made_device(root, home, a_way));
    }
    const daemon::Signer a_signer = list_devices(a_root, devices);
    const peer::Signer as_a{a_signer.did, a_signer.delegation, a_signer.key};

    // The doors in test mode, so that door rows leading to this machine
    // are taken; A's open before the devices start.
    const tarnwick::testing::Environment test_mode = {{"TARNWICK1_TEST_MODE", "1"}};
    std::unique_ptr<tarnwick::testing::Running> a;
    std::vector<std::unique_ptr<tarnwick::testing::Running>> others;
    bench::OwnerApi api;
    std::vector<std::string> ways;  // A's door, then each device's
    std::size_t spent = 0;          // sign-ins at each device's door since they started
    const auto stop_all = [&] {
        for (auto& program : others) bench::stop(*program);
        others.clear();
        if (a) bench::stop(*a);
        a.reset();
    };
    // Ends the bench, the three programs first.
    const auto give_up = [&](const std::string& why) {
        for (auto& program : others) program->signal(SIGTERM);
        if (a) a->signal(SIGTERM);
        for (auto& program : others) (void)program->wait_exit();
        if (a) (void)a->wait_exit();
        bench::die(why);
    };
    const auto started = [&](const fs::path& root) {
        auto program = bench::start(root, k_vault_key, test_mode);
        if (!program->wait_out(" now open")) {
            program->signal(SIGTERM);
            give_up("the doors did not open: " + program->err());
        }
        return program;
    };
    const auto start_all = [&] {
        others.clear();
        a.reset();
        a = started(a_root);
        for (const Device& device : devices) others.push_back(started(device.root));
        api = bench::OwnerApi::of(*a, a_root, k_vault_key);
        ways = {bench::way_to(bench::profile_of(a_root), home)};
        for (const Device& device : devices)
            ways.push_back("wt://127.0.0.1:" + std::to_string(bench::door_port(bench::profile_of(device.root))) + "/" +
                           home.address + "#" + base64url_encode(device.pin));
        // The connections held to the programs that stopped are found dead
        // on their first use: one untimed sign-in at each door, tried
        // again, opens the next.
        spent = 0;
        for (const std::string& way : ways)
            for (int tries = 0; tries < 3; ++tries)
                if (peer::sign_in(way, home.address, *home.cap, as_a)) break;
        spent += 3;
        // Until A has every device's door row and each answers: a device is
        // asked only once its row came, so few sign-ins go to this.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        for (;;) {
            const auto [status, body] = bench::http(api.port, "GET", "/owner/api/devices/status", api.token);
            ++spent;
            if (status == 200 && all_answered(body, devices)) break;
            if (std::chrono::steady_clock::now() > until) give_up("the devices never answered: " + body);
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        if (!tiny) std::this_thread::sleep_for(std::chrono::seconds(3));  // the starts' own work
    };
    const auto room = [&] {
        if (spent + 2 * per_run > bench::k_nonces - 12) {
            stop_all();
            start_all();
        }
    };

    // Gatherings per second through the owner route.
    const auto routed = [&] {
        room();
        spent += per_run;
        bench::Timer t;
        for (std::size_t i = 0; i < per_run; ++i) {
            const auto [status, body] = bench::http(api.port, "GET", "/owner/api/devices/status", api.token);
            if (status != 200 || !all_answered(body, devices)) give_up("gathering: " + body);
        }
        return static_cast<double>(per_run) / t.seconds();
    };
    // Rounds per second of the bare requests: a fresh sign-in and
    // DEVICE.STATUS at every door at once.
    const auto bare = [&] {
        room();
        spent += per_run;
        bench::Timer t;
        for (std::size_t i = 0; i < per_run; ++i) {
            std::vector<std::string> failed(ways.size());
            std::vector<std::thread> askers;
            for (std::size_t w = 0; w < ways.size(); ++w)
                askers.emplace_back([&, w] {
                    auto token = peer::sign_in(ways[w], home.address, *home.cap, as_a);
                    if (!token) {
                        failed[w] = "sign-in: " + token.error().message();
                        return;
                    }
                    auto reply = peer::envelope_within(ways[w], home.address, *home.cap, "DEVICE.STATUS s:" + *token, {}, 10);
                    if (!reply || reply->status != 200 || !json::parse(reply->body, nullptr, false).contains("blocks"))
                        failed[w] = "status: " + (reply ? reply->body : reply.error().message());
                });
            for (auto& asker : askers) asker.join();
            for (const std::string& why : failed)
                if (!why.empty()) give_up(why);
        }
        return static_cast<double>(per_run) / t.seconds();
    };

    // Where a gathering's time goes, taken in the same rounds: milliseconds
    // per owner request that does next to nothing (`GET /owner/api/claim`:
    // the HTTP exchange, the owner's session, a turn on the blocking pool),
    // and per sign-in and DEVICE.STATUS at A's own door alone (A's status
    // and the door's part of it).
    const auto owner_request = [&] {
        bench::Timer t;
        for (std::size_t i = 0; i < per_run; ++i)
            if (const auto [status, body] = bench::http(api.port, "GET", "/owner/api/claim", api.token); status != 200)
                give_up("owner request: " + body);
        return t.seconds() * 1000 / static_cast<double>(per_run);
    };
    const auto own_alone = [&] {
        bench::Timer t;
        for (std::size_t i = 0; i < per_run; ++i) {
            auto token = peer::sign_in(ways[0], home.address, *home.cap, as_a);
            if (!token) give_up("sign-in at A: " + token.error().message());
            auto reply = peer::envelope_within(ways[0], home.address, *home.cap, "DEVICE.STATUS s:" + *token, {}, 10);
            if (!reply || reply->status != 200) give_up("A's status: " + (reply ? reply->body : reply.error().message()));
        }
        return t.seconds() * 1000 / static_cast<double>(per_run);
    };

    start_all();
    if (!tiny) {
        (void)routed();
        (void)bare();
    }
    std::vector<double> ours, base, owner, alone;
    for (int i = 0; i < runs; ++i) {
        if (i % 2 == 0) {
            ours.push_back(routed());
            base.push_back(bare());
        } else {
            base.push_back(bare());
            ours.push_back(routed());
        }
        owner.push_back(owner_request());
        alone.push_back(own_alone());  // A's door: as many sign-ins as the devices' in a run
    }
    stop_all();
    const bench::Pair rates{bench::spread_of(std::move(ours)), bench::spread_of(std::move(base))};
    bench::report(tiny ? "status of three devices, tiny" : "status of three devices", "gatherings/s", rates,
                  "bare requests");
    std::printf("gatherings per run and side: %zu; goal: at least 0.9x\n", per_run);
    const bench::Spread idle = bench::spread_of(std::move(owner));
    const bench::Spread a_only = bench::spread_of(std::move(alone));
    std::printf("per gathering %.2f ms, per bare round %.2f ms; an owner request doing next to nothing %.2f (%.2f-%.2f) ms, "
                "A's sign-in and status alone %.2f (%.2f-%.2f) ms\n",
                rates.ours.median > 0 ? 1000 / rates.ours.median : 0, rates.base.median > 0 ? 1000 / rates.base.median : 0,
                idle.median, idle.min, idle.max, a_only.median, a_only.min, a_only.max);
    for (const Device& device : devices) fs::remove_all(device.root);
}

}  // namespace

int run(int argc, char** argv) {
    const bool tiny = bench::tiny(argc, argv);
    const int runs = bench::runs(argc, argv);
    const fs::path root = bench::fresh_root("devices");
    setenv("TARNWICK1_VAULT_KEY", k_vault_key.c_str(), 1);
    setenv("TARNWICK1_PAIR_REFLECTOR", "", 1);

    const bench::Home home = bench::made_home(root, k_vault_key);
    bench::PeerThread peer_thread;
    own_sign_ins(root, home, tiny, runs);
    gathering(root, home, tiny, runs);
    fs::remove_all(root);
    return 0;
}

}  // namespace tarnwick_bench_devices

TARNWICK_BENCH_MAIN(devices)
