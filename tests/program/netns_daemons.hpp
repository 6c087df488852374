#pragma once
// Two real `tarnwick` programs in network namespaces a test made: the
// fixture that starts, stops and asks them there (`InNamespaces` over a
// pair fixture; `NetnsDaemons` over `TwoDaemons`, which the lossy wire's
// and the NATs' fixtures derive from).
//
// Test thread only; every step blocks. A program is started in its
// namespace by entering it on this thread for the spawn alone.

#include <csignal>
#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "netns.hpp"
#include "two_daemons.hpp"

namespace tarnwick::testing {

// Two real `tarnwick` programs of a pair fixture (`TwoDaemons`, or one
// derived from it such as `TwoDevices`), each run in a network namespace
// the test made, as `ns_of` names it: started there, stopped, and asked
// through their owner API from inside their namespace. In test mode, with
// no relay unless `ns_env` names one, on fixed ports of each side's own,
// so that the door rows they write name their namespace addresses and stay
// the same across starts.
template <class Pair>
class InNamespaces : public Pair {
protected:
    using typename Pair::Side;
    using Pair::a;
    using Pair::address;
    using Pair::b;
    using Pair::env;

    // Each side's ports differ from the other's: in test mode a door row
    // also names the program's loopback ways, which in the other
    // namespace must lead nowhere rather than to the other program itself.
    static std::uint16_t http_port(const Side& side) { return side.name == "A" ? 47080 : 47081; }
    static std::uint16_t door_port_in_ns(const Side& side) { return side.name == "A" ? 47443 : 47444; }

    using Inside = InsideNetns;

    virtual const std::string& ns_of(const Side& side) const = 0;

    virtual Environment ns_env(const Side& side) const {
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
    // leaves no signoff child behind; with one, its signoff child runs in
    // the namespace too and ends with it.
    void halt(Side& side) {
        if (!side.running) return;
        side.running->signal(SIGTERM);
        EXPECT_EQ(side.running->wait_exit(), 0) << side.name << ": " << side.running->err();
        side.running.reset();
    }

    // Both programs stopped, B first; at TearDown before the namespaces go.
    void halt_both() {
        for (Side* side : {&b, &a})
            if (side->running) halt(*side);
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
};

// Two programs keeping one space, each in a namespace of its own.
using NetnsDaemons = InNamespaces<TwoDaemons>;

}  // namespace tarnwick::testing
