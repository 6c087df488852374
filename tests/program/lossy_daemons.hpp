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

#include "netns.hpp"
#include "store/sync_state.hpp"
#include "two_daemons.hpp"

namespace tarnwick::testing {

class LossyDaemons : public TwoDaemons {
protected:
    static constexpr const char* k_ip_a = "10.41.0.2";
    static constexpr const char* k_ip_b = "10.41.0.3";
    // Each side's ports differ from the other's: in test mode a door row
    // also names the program's loopback ways, which in the other
    // namespace must lead nowhere rather than to the other program itself.
    static std::uint16_t http_port(const Side& side) { return side.name == "A" ? 47080 : 47081; }
    static std::uint16_t door_port_in_ns(const Side& side) { return side.name == "A" ? 47443 : 47444; }

    // The namespaces and their wire, while the test holds them.
    struct Wire : NetnsScript {
        Wire(const std::filesystem::path& out, int delay_ms, int jitter_ms)
            : NetnsScript(std::string(TARNWICK_TEST_DATA) + "/../program/scripts/lossy_netns.sh " +
                              TARNWICK_FRAME_RELAY + " " + std::to_string(delay_ms) + " " + std::to_string(jitter_ms),
                          out) {}
    };

    using Inside = InsideNetns;

    void TearDown() override {
        for (Side* side : {&b, &a})
            if (side->running) halt(*side);
        wire.reset();
        TwoDaemons::TearDown();
    }

    // Makes the namespaces; false (and the test skipped) where they cannot be.
    bool make_wire(int delay_ms, int jitter_ms) {
        wire.emplace(temp() / "wire.out", delay_ms, jitter_ms);
        return wire->skipped().empty();
    }
    const std::string& ns_of(const Side& side) const { return &side == &a ? wire->ns_a() : wire->ns_b(); }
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

    Environment ns_env(const Side& side) const {
        Environment environment = env(side);
        environment["TARNWICK1_TEST_MODE"] = "1";
        environment["TARNWICK1_RELAYS"] = "";
        environment["TARNWICK1_PORT"] = std::to_string(http_port(side));
        environment["TARNWICK1_DOOR_PORT"] = std::to_string(door_port_in_ns(side));
        return environment;
    }
    // Starts the side's program in its namespace and waits for its doors.
    void run_in_ns(Side& side) {
        {
            Inside there(ns_of(side));
            ASSERT_TRUE(there.entered()) << ns_of(side);
            side.running = std::make_unique<Running>(side.words, ns_env(side));
        }
        ASSERT_TRUE(side.running->wait_out("\n  lookups  : "))
            << side.name << ": " << side.running->out() << side.running->err();
        ASSERT_TRUE(side.running->wait_out(" now open")) << side.name << ": " << side.running->out() << side.running->err();
    }
    // Stops a program started in its namespace. With no relay there, it
    // leaves no signoff child behind.
    void halt(Side& side) {
        if (!side.running) return;
        side.running->signal(SIGTERM);
        EXPECT_EQ(side.running->wait_exit(), 0) << side.name << ": " << side.running->err();
        side.running.reset();
    }

    // A command run inside a namespace; what it printed, both streams.
    static std::string in_ns(const std::string& ns, const std::string& command) {
        std::string out;
        FILE* pipe = ::popen(("ip netns exec " + ns + " " + command + " 2>&1").c_str(), "r");
        if (pipe == nullptr) return out;
        char buffer[4096];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
        ::pclose(pipe);
        return out;
    }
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

    // ---- the owner API of a side's program, asked inside its namespace ----

    // "<body> <status>" of one curl request to the side's program.
    std::string curl(const Side& side, const std::string& args) {
        return in_ns(ns_of(side), "curl -s --max-time 120 -o - -w ' %{http_code}' " + args);
    }
    static std::string base(const Side& side) { return "http://127.0.0.1:" + std::to_string(http_port(side)); }
    // An owner session token of the side's program (empty on a failure).
    std::string owner_token(Side& side) {
        std::unique_ptr<Running> code;
        {
            Inside there(ns_of(side));
            code = std::make_unique<Running>(std::vector<std::string>{"code"}, ns_env(side));
        }
        EXPECT_EQ(code->wait_exit(), 0) << code->err();
        const std::string text = code->out();
        const std::string answer = curl(side, "-X POST -H 'Content-Type: application/json' --data '{\"code\":\"" +
                                                  text.substr(0, text.find('\n')) + "\"}' " + base(side) +
                                                  "/owner/api/session");
        std::smatch m;
        return std::regex_search(answer, m, std::regex("\"token\":\"([0-9a-f]{64})\"")) ? m[1].str() : "";
    }
    // B's copy brought level with its doors now: "<body> <status>".
    std::string sync_now(Side& side, const std::string& owner) {
        return curl(side, "-X POST -H 'Authorization: Bearer " + owner + "' " + base(side) + "/owner/api/joined/" +
                              address + "/sync");
    }

    std::string logs() const {
        std::string out;
        for (const Side* side : {&a, &b})
            if (side->running) out += "\n--- " + side->name + " ---\n" + side->running->err();
        return out;
    }

    std::optional<Wire> wire;
};

}  // namespace tarnwick::testing
