#pragma once
// Two real `tarnwick` programs keeping one space (`TwoDaemons`), each in a
// home LAN of its own behind a NAT, with an "internet" between them
// (scripts/nat_netns.sh): A at 192.168.51.2 behind router A (203.0.113.2,
// or 11.0.113.2 where a real gateway must see a public address), B at
// 192.168.52.2 behind router B (198.51.100.2). The record relay they
// publish to and resolve from lives in the internet at 198.51.100.7, and
// the test reflector, when the test starts one, at 203.0.113.7: A attaches
// to it, B does not.
//
// B's copy is joined through A's LAN way, which B cannot reach: B finds
// A's door through the space's record on the relay, as a visitor from
// another network would.
//
// Test thread only; every step blocks. Everything started ends with the
// test: the programs at TearDown, then the reflector and the relay, then
// the namespaces with the script (which also ends them when this process
// dies).

#include <memory>
#include <optional>
#include <regex>
#include <string>

#include "netns_daemons.hpp"
#include "reflector_child.hpp"

namespace tarnwick::testing {

class NatDaemons : public NetnsDaemons {
protected:
    static constexpr const char* k_lan_a = "192.168.51.2";
    static constexpr const char* k_wan_a = "203.0.113.2";
    static constexpr const char* k_public_wan_a = "11.0.113.2";
    static constexpr const char* k_wan_b = "198.51.100.2";
    static constexpr const char* k_reflector_ip = "203.0.113.7";
    static constexpr const char* k_relay_ip = "198.51.100.7";

    void TearDown() override {
        halt_both();
        other_reflector.reset();
        reflector.reset();
        world_relay.reset();
        nats.reset();
        NetnsDaemons::TearDown();
    }

    // How router A's WAN is numbered: from the reserved block of the
    // documentation (`k_wan_a`), or by a public address (`k_public_wan_a`),
    // without which a real gateway maps nothing.
    enum class RouterA { reserved_address, public_address };

    // Makes the LANs, routers and internet with routers of the given kind
    // ("masquerade", "restricted", "random") and the relay in the
    // internet; false (and the reason in `skipped`) where they cannot be.
    bool make_nats(const std::string& kind, RouterA numbered = RouterA::reserved_address) {
        const bool public_a = numbered == RouterA::public_address;
        wan_a = public_a ? k_public_wan_a : k_wan_a;
        nats.emplace(std::string(TARNWICK_TEST_DATA) + "/../program/scripts/nat_netns.sh " + kind +
                         (public_a ? " public" : ""),
                     temp() / "nats.out");
        if (!nats->skipped().empty()) return false;
        if (nats->names().size() != 5) {
            skip_ = "the namespace script named " + std::to_string(nats->names().size()) + " namespaces";
            return false;
        }
        Inside there(internet());
        if (!there.entered()) return false;
        world_relay = std::make_unique<TestRelay>(k_relay_ip);
        return true;
    }
    std::string skipped() const { return nats && !nats->skipped().empty() ? nats->skipped() : skip_; }

    const std::string& ns_of(const Side& side) const override { return &side == &a ? nats->ns_a() : nats->ns_b(); }
    const std::string& router_of(const Side& side) const { return nats->names()[&side == &a ? 2 : 3]; }
    const std::string& internet() const { return nats->names()[4]; }

    // Starts a test reflector in the internet; A attaches to it (races
    // them, when there are several).
    void start_reflector() {
        Inside there(internet());
        ASSERT_TRUE(there.entered());
        auto& started = reflector ? other_reflector : reflector;
        started = std::make_unique<ReflectorChild>(TARNWICK_TEST_REFLECTOR, k_reflector_ip);
        const std::string port = started->wait_line("reflector at ");
        ASSERT_FALSE(port.empty()) << started->out();
        reflector_name += (reflector_name.empty() ? "" : ",") + std::string(k_reflector_ip) + ":" + port;
    }

    Environment ns_env(const Side& side) const override {
        Environment environment = NetnsDaemons::ns_env(side);
        environment["TARNWICK1_RELAYS"] = world_relay ? world_relay->url() : "";
        environment["TARNWICK1_REFLECTOR"] = &side == &a ? reflector_name : "";
        // Only inside the namespaces made here, and only where the test asks.
        environment["TARNWICK1_PORTMAP"] = &side == &a && a_maps ? "1" : "0";
        return environment;
    }

    // A's door at its LAN address, which B cannot reach.
    std::string lan_way_of_a() const {
        return "wt://" + std::string(k_lan_a) + ":" + std::to_string(door_port_in_ns(a)) + "/" + address + "#" +
               base64url_encode(a.pin);
    }
    // The way B takes to A's door at router A's public address.
    std::string public_way_of_a() const {
        return "wt://" + wan_a + ":" + std::to_string(door_port_in_ns(a)) + "/" + address;
    }

    // Both profiles made (on this machine's own network), B's copy joined
    // through A's LAN way, A's folder holding `files` before it runs; then
    // A runs in its LAN, and B in its own once A's record on the relay in
    // the internet names `wanted` (a way text, or empty for any record).
    void pair_behind_nats(const std::map<std::string, std::string>& files, const std::string& wanted) {
        ASSERT_NO_FATAL_FAILURE(own());
        ASSERT_NO_FATAL_FAILURE(start(b));
        stop(b);
        ASSERT_NO_FATAL_FAILURE(read_side(b));
        ASSERT_EQ(two_profiles::invite(a.folder(), daemon::Reaches{{relay.url()}, {}}, address, b.person, "B"), "");
        ASSERT_EQ(two_profiles::join(b.folder(), address, lan_way_of_a(), tier, *cap, "Shared", copy), "");
        owned = owned_folder();
        ASSERT_FALSE(owned.empty());
        for (const auto& [path, bytes] : files) write(owned / path, bytes);
        ASSERT_NO_FATAL_FAILURE(run_in_ns(a));
        ASSERT_TRUE(world_relay->wait_puts(address, 1, k_patience, std::chrono::milliseconds(50))) << logs();
        if (!wanted.empty()) {
            ASSERT_NO_FATAL_FAILURE(wait_record_names(wanted));
        }
        ASSERT_NO_FATAL_FAILURE(run_in_ns(b));
    }

    // Waits until A's door facts name `way` (host:port) and A has pushed its
    // records again since.
    void wait_record_names(const std::string& way) {
        const auto until = std::chrono::steady_clock::now() + k_patience;
        std::string door;
        while (std::chrono::steady_clock::now() < until) {
            door = curl(a, base(a) + "/door");
            if (door.find(way) != std::string::npos) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ASSERT_NE(door.find(way), std::string::npos) << door << logs();
        const std::size_t pushed = world_relay->puts_of(address).size();
        ASSERT_TRUE(world_relay->wait_puts(address, pushed + 1, k_patience, std::chrono::milliseconds(50)))
            << "A's record was not pushed again once its door facts named " << way << logs();
    }

    // ---- counters on router B's forward path, for what crossed it ----

    // Counts datagrams leaving B's LAN for `ip` (comment "to <ip>") and
    // coming back from it (comment "from <ip>"), ahead of the router's own
    // rules so that every one is counted.
    void count_at_b(const std::string& ip) {
        for (const auto& [dir, rule] :
             {std::pair{"to", "oifname \"wan\" ip daddr " + ip}, std::pair{"from", "iifname \"wan\" ip saddr " + ip}})
            ASSERT_EQ(in_ns(router_of(b), "nft insert rule ip nat forward " + rule + " counter comment '\"" +
                                              std::string(dir) + " " + ip + "\"'"),
                      "");
    }
    std::uint64_t counted_at_b(const std::string& dir, const std::string& ip) {
        const std::string listed = in_ns(router_of(b), "nft list chain ip nat forward");
        std::smatch m;
        const std::regex counter("counter packets ([0-9]+) bytes [0-9]+ comment \"" + dir + " " + ip + "\"");
        return std::regex_search(listed, m, counter) ? std::stoull(m[1]) : 0;
    }

    // The handle of the rule with `comment` in the router's forward chain.
    std::string rule_handle(const std::string& router, const std::string& comment) {
        const std::string listed = in_ns(router, "nft -a list chain ip nat forward");
        std::smatch m;
        const std::regex rule("comment \"" + comment + "\" # handle ([0-9]+)");
        return std::regex_search(listed, m, rule) ? m[1].str() : "none";
    }

    std::optional<NetnsScript> nats;
    std::unique_ptr<TestRelay> world_relay;
    std::unique_ptr<ReflectorChild> reflector, other_reflector;
    std::string reflector_name;  // "203.0.113.7:<port>[,...]" once started
    std::string wan_a = k_wan_a;  // router A's WAN address, as `make_nats` numbered it
    bool a_maps = false;         // A asks its router for a mapping
    std::filesystem::path owned;  // A's folder of the space

private:
    std::string skip_;
};

}  // namespace tarnwick::testing
