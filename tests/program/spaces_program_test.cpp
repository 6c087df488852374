// The real program's spaces: a fresh start makes the home and opens,
// announces and serves it; the record reaches a relay at once and again
// each period, and a stop closes it; a served folder becomes a space of its
// own; a copy joined on this device is served at start unless paused.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <regex>
#include <thread>

#include "door/cert.hpp"
#include "space_log.hpp"
#include "model/space.hpp"
#include "model/space_folders.hpp"
#include "net/net_test_util.hpp"
#include "owner_api.hpp"
#include "peer/runtime.hpp"
#include "peer/streams.hpp"
#include "program_fixture.hpp"
#include "program_run.hpp"
#include "running.hpp"
#include "substrate/capability.hpp"
#include "substrate/frame_record.hpp"
#include "substrate/keys.hpp"
#include "substrate/signed_packet.hpp"
#include "substrate/test_relay.hpp"
#include "temp_folder.hpp"
#include "util/encoding.hpp"
#include "util/json.hpp"
#include "vault/vault.hpp"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* k_key = "0303030303030303030303030303030303030303030303030303030303030303";

class SpacesProgram : public TempFolderTest {
protected:
    void TearDown() override { peer::stop(); }

    Environment env() const {
        return program_env(temp(), k_key, relay.url());
    }
    fs::path folder() const { return temp() / "accounts" / "default"; }

    // Starts the program and waits for the end of its banner.
    std::unique_ptr<Running> start(const std::vector<std::string>& words = {}) {
        auto daemon = std::make_unique<Running>(words, env());
        EXPECT_TRUE(daemon->wait_out("\n  lookups  : ")) << daemon->out() << daemon->err();
        return daemon;
    }
    // Stops the program and the `signoff` child it leaves behind; every
    // closed sign must have reached the relay.
    void stop(Running& daemon) const {
        stop_program(daemon, folder());
        const fs::path log = folder() / "signoff.log";
        const std::regex all_pushed("signoff: ([1-9][0-9]*) of \\1 closed sign\\(s\\) reached a relay");
        EXPECT_TRUE(std::regex_search(slurp(log), all_pushed)) << slurp(log);
    }

    // The vault of the stopped profile, opened as the program opens it.
    std::unique_ptr<vault::Vault> vault() const {
        auto opened = vault::Vault::open(folder());
        EXPECT_TRUE(opened) << (opened ? "" : opened.error().message);
        return opened ? std::move(opened->first) : nullptr;
    }

    // The relay's PUTs of an address, in arrival order.
    std::vector<std::string> puts_of(const std::string& address) const { return relay.puts_of(address); }
    // Waits for the relay to hold `count` PUTs of the address.
    bool wait_puts(const std::string& address, std::size_t count) const {
        return relay.wait_puts(address, count, k_patience, std::chrono::milliseconds(20));
    }
    // Whether a pushed record of the address says its door is open.
    static std::optional<bool> door_open(const std::string& address, const std::string& body,
                                         const hail::CapabilityKey* seal) {
        auto packet = hail::SignedPacket::from_relay(address, as_bytes(body));
        if (!packet) return std::nullopt;
        auto record = packet->open(seal);
        if (!record) return std::nullopt;
        return record->open;
    }

    // The own spaces and copies on disk, by name.
    std::map<std::string, space::Found> on_disk() const {
        std::map<std::string, space::Found> out;
        for (auto& found : space::all(folder(), Env::system())) out.emplace(found.second.name, found);
        return out;
    }

    // Asks the door of the running program for the space, as another
    // device does: the peer client signs in with the key and says HELLO.
    std::optional<std::uint16_t> asked_status(const std::string& address, const hail::CapabilityKey& cap,
                                              const net::CertHash& pin, std::uint16_t port) {
        const std::string way = "wt://127.0.0.1:" + std::to_string(port) + "/" + address + "#" + base64url_encode(pin);
        const std::string proof = base64url_encode(*cap.seal(as_bytes("open"), as_bytes(address)));
        auto reply = peer::wt::request(way, address, cap, "HELLO o:" + proof, "");
        if (!reply) return std::nullopt;
        return reply->status;
    }
    std::uint16_t door_port() const {
        std::smatch m;
        const std::string instance = slurp(folder() / "instance.json");
        if (!std::regex_search(instance, m, std::regex("\"door\":([0-9]+)"))) return 0;
        return static_cast<std::uint16_t>(std::stoi(m[1]));
    }

    // The executor `/door` answers with, or null.
    static json own_door(Running& daemon) {
        const std::string answer = curl(web_base(daemon) + "/door");
        const auto status = answer.rfind(' ');
        if (status == std::string::npos || answer.substr(status + 1) != "200") return nullptr;
        const json body = json::parse(answer.substr(0, status), nullptr, false);
        return body.is_object() && body.contains("executor") ? body["executor"] : json(nullptr);
    }

    ScopedEnv key{"TARNWICK1_VAULT_KEY", k_key};
    TestRelay relay;
    net::test::Runner client;
};

TEST_F(SpacesProgram, AFreshStartMakesItsHomeAndOpensAnnouncesAndServesIt) {
    auto daemon = start();
    const std::string out = daemon->out();
    EXPECT_NE(out.find("default: opening 1 of 1 door"), std::string::npos) << out;
    EXPECT_NE(out.find("default: 1 door now open"), std::string::npos) << out;

    // The home: spaces/<date>_Home with its record.
    const auto spaces = on_disk();
    ASSERT_EQ(spaces.size(), 1u);
    const auto& [home_folder, home] = spaces.at("Home");
    EXPECT_TRUE(std::regex_match(home_folder.filename().string(), std::regex("[0-9]{8}_home", std::regex::icase)))
        << home_folder.filename();
    EXPECT_EQ(home_folder.parent_path().filename(), "spaces");
    EXPECT_TRUE(home.home);
    EXPECT_TRUE(home.online);
    EXPECT_EQ(home.tier, space::Tier::own);
    EXPECT_TRUE(fs::exists(home_folder / "_meta" / "space.json"));

    // Its record reaches the relay at once (a period of 5 s spreads nothing)
    // and again within the period.
    std::string address;
    {
        const auto until = std::chrono::steady_clock::now() + k_patience;
        while (address.empty() && std::chrono::steady_clock::now() < until) {
            for (const auto& request : relay.requests())
                if (request.method == "PUT" && sealed_space_record(request.path.substr(1), request.body))
                    address = request.path.substr(1);
            if (address.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ASSERT_EQ(address.size(), 52u) << address;
    ASSERT_TRUE(wait_puts(address, 2)) << daemon->err();

    stop(*daemon);
    EXPECT_NE(daemon->out().find("default: closing 1 door"), std::string::npos) << daemon->out();
    ASSERT_TRUE(wait_puts(address, 3)) << daemon->out() << daemon->err();
    const auto pushed = puts_of(address);
    auto kept = vault();
    ASSERT_TRUE(kept);
    const auto seal_bytes = kept->get("record_cap/" + address);
    ASSERT_TRUE(seal_bytes);
    const hail::CapabilityKey seal(std::span<const std::uint8_t, 32>(seal_bytes->data(), 32));
    EXPECT_EQ(door_open(address, pushed.front(), &seal), true);
    // The stop closed it (a republish under way may land after it, but it
    // was signed before).
    EXPECT_TRUE(std::any_of(pushed.begin() + 1, pushed.end(), [&](const std::string& body) {
        return door_open(address, body, &seal) == false;
    }));
    const auto cap_bytes = kept->get("cap/" + std::to_string(home.index));
    ASSERT_TRUE(cap_bytes);
    const hail::CapabilityKey cap(std::span<const std::uint8_t, 32>(cap_bytes->data(), 32));
    auto cert = door::KeptCert::from_json(*kept->get_str("door_cert"));
    ASSERT_TRUE(cert);
    const net::CertHash pin = cert->identity()->second;
    kept.reset();

    // Started again: the same home, served by its door to the peer client.
    daemon = start();
    EXPECT_EQ(on_disk().size(), 1u);
    peer::run_on(client.io);
    EXPECT_EQ(asked_status(address, cap, pin, door_port()), 200) << daemon->err();
    const hail::CapabilityKey wrong = hail::CapabilityKey::generate();
    EXPECT_NE(asked_status(address, wrong, pin, door_port()), 200);
    stop(*daemon);
}

TEST_F(SpacesProgram, AServedFolderBecomesASpaceOfItsOwn) {
    const fs::path shared = temp() / "Shared Stuff";
    fs::create_directories(shared);
    auto daemon = start({"serve", shared.string()});
    EXPECT_NE(daemon->out().find("default: 2 doors now open"), std::string::npos) << daemon->out();
    const auto spaces = on_disk();
    ASSERT_TRUE(spaces.contains("Shared Stuff"));
    const auto& [made, record] = spaces.at("Shared Stuff");
    // The folder is linked in as it was named; the space is published
    // openly.
    EXPECT_TRUE(wait_logged(made, "publish/files/", "open")) << daemon->err();
    EXPECT_EQ(daemon->err().find("could not"), std::string::npos) << daemon->err();
    EXPECT_TRUE(record.online);
    EXPECT_FALSE(record.home);
    const fs::path link = made / "Shared Stuff";
    EXPECT_TRUE(fs::is_symlink(link));
    std::error_code ec;
    EXPECT_EQ(fs::canonical(link, ec), fs::canonical(shared));
    stop(*daemon);
    EXPECT_NE(daemon->out().find("default: closing 2 doors"), std::string::npos) << daemon->out();
}

TEST_F(SpacesProgram, AJoinedCopyIsServedAtStartUnlessPaused) {
    // A first start makes the profile; the copies are planted while it is
    // stopped, through the record's and the vault's own writers.
    auto first = start();
    stop(*first);
    const auto plant = [&](const std::string& name, std::uint64_t seed, bool paused) {
        const std::string address = hail::SigningKey::generate().address();  // someone else's space
        auto record = space::Space::make(seed, name);
        record.replica = space::Replica{};
        record.replica->address = address;
        record.replica->paused = paused;
        EXPECT_TRUE(record.save(folder() / "spaces" / name));
        return address;
    };
    const std::string served = plant("Theirs", 41, false);
    const std::string paused = plant("Resting", 42, true);
    const hail::CapabilityKey served_key = hail::CapabilityKey::generate();
    const hail::CapabilityKey paused_key = hail::CapabilityKey::generate();
    net::CertHash pin{};
    {
        auto kept = vault();
        ASSERT_TRUE(kept);
        json joined = json::object();
        joined[served] = hex_encode(served_key.bytes().view());
        joined[paused] = hex_encode(paused_key.bytes().view());
        ASSERT_TRUE(kept->put("joined", as_bytes(joined.dump())));
        auto cert = door::KeptCert::from_json(*kept->get_str("door_cert"));
        ASSERT_TRUE(cert);
        pin = cert->identity()->second;
    }

    auto daemon = start();
    EXPECT_EQ(daemon->err().find("could not serve the replica"), std::string::npos) << daemon->err();
    peer::run_on(client.io);
    EXPECT_EQ(asked_status(served, served_key, pin, door_port()), 200) << daemon->err();
    EXPECT_NE(asked_status(paused, paused_key, pin, door_port()), 200);
    stop(*daemon);
}

}  // namespace
}  // namespace tarnwick::testing

namespace tarnwick::testing {
namespace {

TEST_F(SpacesProgram, TheDoorNamesItsOwnWaysAndThisComputersRecordOpensAndCloses) {
    auto daemon = start();
    const json door = own_door(*daemon);
    ASSERT_TRUE(door.is_object()) << door.dump();
    const std::string at = ":" + std::to_string(door_port());
    ASSERT_TRUE(door["direct_addrs"].is_array() && !door["direct_addrs"].empty()) << door.dump();
    EXPECT_EQ(door["direct_addrs"][0], "127.0.0.1" + at) << door.dump();
    EXPECT_FALSE(door.contains("relay_url") && !door["relay_url"].is_null()) << "no reflector, no relay URL";
    const std::string hash = door.value("cert_hash", "");
    EXPECT_EQ(hash.size(), 43u) << door.dump();
    EXPECT_EQ(door.value("priority", 0), 1);

    // This computer's record reaches the relay open, its own executor first.
    const std::string device = door.value("device_pk", "");
    ASSERT_EQ(device.size(), 52u) << door.dump();
    ASSERT_TRUE(wait_puts(device, 1));
    const auto first = hail::SignedPacket::from_relay(device, as_bytes(puts_of(device).front()));
    ASSERT_TRUE(first);
    const auto record = first->open(nullptr);
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->open);
    ASSERT_FALSE(record->executors.empty());
    EXPECT_EQ(record->executors.front().cert_hash, hash);
    EXPECT_EQ(record->executors.front().direct_addrs.front(), "127.0.0.1" + at);

    // A stop says it is closed.
    const std::size_t before = puts_of(device).size();
    stop(*daemon);
    ASSERT_TRUE(wait_puts(device, before + 1));
    EXPECT_EQ(door_open(device, puts_of(device).back(), nullptr), false);

    // The next run keeps the certificate, and so its hash.
    auto again = start();
    const json next = own_door(*again);
    EXPECT_EQ(next.value("cert_hash", ""), hash) << next.dump();
    stop(*again);
}

}  // namespace
}  // namespace tarnwick::testing
