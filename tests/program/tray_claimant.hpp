#pragma once
// A computer of the test's own that claims a place in a running profile's
// home: it signs in at the home's door on loopback under a key of its own
// and claims with a pairing code the profile's owner API handed out, the
// way the tray then sees a device waiting.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "model/pairing_links.hpp"
#include "net/net_test_util.hpp"
#include "peer/hello.hpp"
#include "peer/runtime.hpp"
#include "peer/streams.hpp"
#include "program_run.hpp"
#include "stopped_home.hpp"
#include "substrate/keys.hpp"
#include "util/json.hpp"

namespace tarnwick::testing {

class TrayClaimant {
public:
    // Says it is a desktop that runs the program: a claim for a server.
    static constexpr std::string_view k_computer = R"({"kind":"desktop","os":"linux","daemon":true})";

    TrayClaimant() { peer::run_on(client_.io); }
    ~TrayClaimant() { peer::stop(); }
    TrayClaimant(const TrayClaimant&) = delete;
    TrayClaimant& operator=(const TrayClaimant&) = delete;

    // The profile whose home is claimed, read while it was stopped.
    std::filesystem::path folder;
    StoppedHome home;

    std::string way() const { return home.way(door_port_of(folder)); }
    static std::string did(const hail::SigningKey& key) { return "did:dht:" + key.address(); }

    // " s:<token>" of a sign-in at the home under the key alone.
    std::string signed_in(const hail::SigningKey& key) {
        auto made = peer::sign_in(way(), home.address, home.cap, peer::Signer{did(key), std::nullopt, key});
        EXPECT_TRUE(made) << (made ? "" : made.error().message());
        return made ? " s:" + *made : std::string(" s:");
    }
    json ask(const std::string& line, std::string_view body = "") {
        auto reply = peer::wt::request(way(), home.address, home.cap, line, std::string(body));
        EXPECT_TRUE(reply) << line;
        if (!reply) return json::object();
        EXPECT_EQ(reply->status, 200) << line << ": " << reply->body;
        json read = json::parse(reply->body, nullptr, false);
        return read.is_object() ? read : json::object();
    }
    // Claims with the pairing code of `offer` (the body POST
    // /owner/api/pair/browser answered) as the signed-in `as`: the
    // claim's answer, "waiting" while the owner has not decided.
    json claim(const std::string& offer, const std::string& as) {
        const json read = json::parse(offer, nullptr, false);
        auto parts = pairing::pair_link_parts(pairing::plain_link(read.is_object() ? read.value("url", "") : ""));
        EXPECT_TRUE(parts) << offer;
        return ask("DEVICE.CLAIM " + (parts ? parts->second : std::string("none")) + as, k_computer);
    }
    // Whether the body GET /owner/api/roster answered names the key.
    static bool on_roster(const std::string& roster, const hail::SigningKey& key) {
        return roster.find("\"" + did(key) + "\"") != std::string::npos;
    }

private:
    net::test::Runner client_;
};

}  // namespace tarnwick::testing
