#pragma once
// Two real `tarnwick` programs keeping one space (`TwoDaemons`: A owns it,
// B keeps a copy as a collaborator), each in a network namespace of its
// own, A at 10.41.0.2 and B at 10.41.0.3, on one wire through a third
// namespace where `frame_relay` holds datagrams for a while
// (scripts/lossy_netns.sh). Each namespace has an nftables chain on its
// output hook where the test drops datagrams (`drop`), and the test reads
// each program's owner API from inside its namespace.
//
// The programs run in test mode, with no relay (nothing outside the wire
// is reachable), on fixed ports, so that the door rows they write name
// their namespace addresses and stay the same across starts.
//
// Test thread only; every step blocks. A program is started in its
// namespace by entering it on this thread for the spawn alone. Everything
// started ends with the test: the programs at TearDown, then the
// namespaces, the relay and the rules with the script (which also ends
// them when this process dies).

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "netns_daemons.hpp"
#include "store/sync_state.hpp"

namespace tarnwick::testing {

class LossyDaemons : public NetnsDaemons {
protected:
    static constexpr const char* k_ip_a = "10.41.0.2";
    static constexpr const char* k_ip_b = "10.41.0.3";
    // The namespaces and their wire, while the test holds them.
    struct Wire : NetnsScript {
        Wire(const std::filesystem::path& out, int delay_ms, int jitter_ms)
            : NetnsScript(std::string(TARNWICK_TEST_DATA) + "/../program/scripts/lossy_netns.sh " +
                              TARNWICK_FRAME_RELAY + " " + std::to_string(delay_ms) + " " + std::to_string(jitter_ms),
                          out) {}
    };

    void TearDown() override {
        halt_both();
        wire.reset();
        NetnsDaemons::TearDown();
    }

    // Makes the namespaces; false (and the test skipped) where they cannot be.
    bool make_wire(int delay_ms, int jitter_ms) {
        wire.emplace(temp() / "wire.out", delay_ms, jitter_ms);
        return wire->skipped().empty();
    }
    const std::string& ns_of(const Side& side) const override { return &side == &a ? wire->ns_a() : wire->ns_b(); }
    static std::string ip_of_name(const std::string& name) { return name == "A" ? k_ip_a : k_ip_b; }

    // The way to the space at A's door in its namespace.
    std::string way_in_ns(const Side& side) const {
        return "wt://" + ip_of_name(side.name) + ":" + std::to_string(door_port_in_ns(side)) + "/" + address + "#" +
               base64url_encode(side.pin);
    }

    // Both profiles made (on this machine's own network, as `pair()` does),
    // B's copy joined through A's door in A's namespace, and both programs
    // running in their namespaces, A's doors open before B starts.
    void pair_in_namespaces() {
        ASSERT_NO_FATAL_FAILURE(own());
        ASSERT_NO_FATAL_FAILURE(start(b));
        stop(b);
        ASSERT_NO_FATAL_FAILURE(read_side(b));
        ASSERT_EQ(two_profiles::invite(a.folder(), daemon::Reaches{{relay.url()}, {}}, address, b.person, "B"), "");
        ASSERT_EQ(two_profiles::join(b.folder(), address, way_in_ns(a), tier, *cap, "Shared", copy), "");
        for (const auto& [found, record] : space::all(a.folder(), Env::system()))
            if (record.index == a_index) owned = found;
        ASSERT_FALSE(owned.empty());
        ASSERT_NO_FATAL_FAILURE(run_in_ns(a));
        ASSERT_NO_FATAL_FAILURE(run_in_ns(b));
    }
    std::filesystem::path owned;  // A's folder of the space

    // One rule added to the side's output chain, e.g. "udp dport 47443
    // drop"; empty when it was taken, else nft's complaint.
    std::string drop(const Side& side, const std::string& rule) {
        // The rule is quoted whole for the shell; it never holds a quote of its own.
        return in_ns(ns_of(side), "nft add rule inet lossy out '" + rule + "'");
    }
    // Every rule of the side's output chain removed.
    std::string undrop(const Side& side) { return in_ns(ns_of(side), "nft flush chain inet lossy out"); }
    // The packets counted by the side's rules that carry `comment`.
    std::uint64_t counted(const Side& side, const std::string& comment) {
        const std::string listed = in_ns(ns_of(side), "nft list chain inet lossy out");
        std::smatch m;
        const std::regex counter("counter packets ([0-9]+) bytes [0-9]+ comment \"" + comment + "\"");
        return std::regex_search(listed, m, counter) ? std::stoull(m[1]) : 0;
    }

    std::optional<Wire> wire;
};

}  // namespace tarnwick::testing
