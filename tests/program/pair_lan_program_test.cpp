// Pairing a second computer on one home network with no relay anywhere:
// two real programs in two network namespaces joined by one veth pair.
// Where the first listens on the local network (`--lan`), the link of its
// local offer pairs the second through `tarnwick --pair`, and the second
// keeps the person's home, brought over that network. Where the first
// listens only to itself, the second says in words why the first was not
// found and what the person can do; a "No" reads as one.

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "chromium.hpp"
#include "eventually.hpp"
#include "model/space_folders.hpp"
#include "netns_daemons.hpp"
#include "space_log.hpp"
#include "store/store.hpp"

namespace tarnwick::testing::pair_lan_program_test {
namespace {

namespace fs = std::filesystem;

class PairLan : public NetnsDaemons {
protected:
    void SetUp() override {
        NetnsDaemons::SetUp();
        net = std::make_unique<NetnsScript>("bash '" + (source_root() / "tests/program/scripts/pair_netns.sh").string() + "'",
                                            temp() / "netns.out");
        if (!net->skipped().empty()) GTEST_SKIP() << net->skipped();
        ASSERT_EQ(net->names().size(), 4u) << "the script names two namespaces and their addresses";
        a_ip = net->names()[2];
    }
    void TearDown() override {
        halt_both();
        net.reset();
        NetnsDaemons::TearDown();
    }
    const std::string& ns_of(const Side& side) const override { return side.name == "A" ? net->ns_a() : net->ns_b(); }
    Environment ns_env(const Side& side) const override {
        Environment e = NetnsDaemons::ns_env(side);
        e["TARNWICK1_PAIR_REFLECTOR"] = "";
        e["TARNWICK1_HTTPS_PORT"] = "+8443";
        return e;
    }

    // A, the person's first computer, started in its namespace with its
    // home made, and its owner API at hand.
    void start_a(bool lan) {
        a.words = lan ? std::vector<std::string>{"--lan"} : std::vector<std::string>{};
        {
            Inside there(ns_of(a));
            ASSERT_TRUE(there.entered());
            a.running = std::make_unique<Running>(a.words, ns_env(a));
        }
        ASSERT_TRUE(a.running->wait_out("\n  lookups  : ")) << a.running->out() << a.running->err();
        ASSERT_TRUE(a.running->wait_out(" now open")) << a.running->out() << a.running->err();
        token = owner_token(a);
        ASSERT_FALSE(token.empty()) << a.running->err();
    }
    std::string api(const std::string& method, const std::string& path, const std::string& body = {}) {
        std::string args = "-X " + method + " -H 'Authorization: Bearer " + token + "'";
        if (!body.empty()) args += " -H 'Content-Type: application/json' --data '" + body + "'";
        return curl(a, args + " '" + base(a) + "/owner/api/" + path + "'");
    }
    static json body_of(const std::string& answer) {
        return json::parse(answer.substr(0, answer.rfind(' ')), nullptr, false);
    }
    // B, a fresh data root in the other namespace, started with the link:
    // the mark it shows before it claims.
    std::string start_b(const std::string& link) {
        b.words = {"--pair", link};
        {
            Inside there(ns_of(b));
            EXPECT_TRUE(there.entered());
            b.running = std::make_unique<Running>(b.words, ns_env(b));
        }
        static const std::string k_shows = "  pairing  : this device shows ";
        EXPECT_TRUE(b.running->wait_out(". Accept it where")) << b.running->out() << b.running->err();
        const std::string said = b.running->out();
        const auto at = said.find(k_shows);
        if (at == std::string::npos) return {};
        const auto from = at + k_shows.size();
        return said.substr(from, said.find(". Accept", from) - from);
    }
    // A's pending claim once its program shows one.
    json claim_shown() {
        json shown;
        testing::eventually([&] {
            shown = body_of(api("GET", "claim"));
            return shown.is_object() && shown.contains("did");
        }, k_patience, std::chrono::milliseconds(50));
        return shown.is_object() && shown.contains("did") ? shown : json(nullptr);
    }
    static fs::path home_in(const fs::path& profile, bool copy) {
        for (const auto& [found, record] : space::every(profile, Env::system()))
            if (record.home && record.replica.has_value() == copy) return found;
        return {};
    }

    std::unique_ptr<NetnsScript> net;
    std::string a_ip;
    std::string token;
};

// A opens its home to the local network; its local offer is the "/v/#"
// link on its LAN listener. B takes it with no relay to ask, A's person
// says yes, and B comes up as the person holding a copy of the home, whose
// rows came to it over the veth pair.
TEST_F(PairLan, TheLocalLinkPairsWithNoRelay) {
    ASSERT_NO_FATAL_FAILURE(start_a(true));
    const json offer = body_of(api("POST", "pair"));
    ASSERT_TRUE(offer.is_object()) << a.running->err();
    EXPECT_EQ(offer.value("lan", false), true) << offer.dump();
    const std::string link = offer.value("url", "");
    ASSERT_TRUE(link.starts_with("https://" + a_ip + ":8443/v/#")) << link;

    const std::string mark = start_b(link);
    ASSERT_FALSE(mark.empty()) << b.running->out();
    const json shown = claim_shown();
    ASSERT_TRUE(shown.is_object()) << a.running->err() << b.running->err();
    EXPECT_EQ(shown["mark"], mark);
    ASSERT_TRUE(api("POST", "claim", R"({"accept":true,"mine":true})").ends_with(" 200"));
    ASSERT_TRUE(b.running->wait_out("  accepted : as yours. This computer is you now.\n"))
        << b.running->out() << b.running->err();
    ASSERT_TRUE(b.running->wait_out("\n  lookups  : ")) << b.running->out() << b.running->err();

    // B is the person A's roster names first, and B's device is on it.
    ASSERT_TRUE(b.running->wait_err("daemon: this computer is did:dht:")) << b.running->err();
    std::smatch person;
    const std::string said = b.running->err();
    ASSERT_TRUE(std::regex_search(said, person, std::regex("daemon: this computer is (did:dht:[a-z0-9]{52})")))
        << said;
    const json roster = body_of(api("GET", "roster"));
    ASSERT_TRUE(roster.is_array() && !roster.empty()) << roster.dump();
    EXPECT_EQ(roster[0], person[1].str()) << roster.dump();
    EXPECT_NE(std::find(roster.begin(), roster.end(), shown["did"]), roster.end()) << roster.dump();

    // B keeps the person's home as their copy, level with A's rows.
    const fs::path a_home = home_in(a.folder(), false);
    ASSERT_FALSE(a_home.empty());
    fs::path b_home;
    EXPECT_TRUE(testing::eventually([&] {
        b_home = home_in(b.folder(), true);
        if (b_home.empty()) return false;
        const auto there = rows_of(b_home);
        return !there.empty() && there == rows_of(a_home);
    }, k_patience, std::chrono::milliseconds(100))) << b.running->err();
    EXPECT_EQ(b.running->err().find("could not reach"), std::string::npos) << b.running->err();
}

// The same link pasted into a page of B's room instead: B runs as a fresh
// program, its owner route takes the link, and answers once A's person
// said yes, B now the person with the home's copy.
TEST_F(PairLan, TheLocalLinkPairsThroughThePage) {
    ASSERT_NO_FATAL_FAILURE(start_a(true));
    const std::string link = body_of(api("POST", "pair")).value("url", "");
    ASSERT_TRUE(link.starts_with("https://" + a_ip + ":8443/v/#")) << link;
    b.words = {};
    {
        Inside there(ns_of(b));
        ASSERT_TRUE(there.entered());
        b.running = std::make_unique<Running>(b.words, ns_env(b));
    }
    ASSERT_TRUE(b.running->wait_out("\n  lookups  : ")) << b.running->out() << b.running->err();
    const std::string b_token = owner_token(b);
    ASSERT_FALSE(b_token.empty()) << b.running->err();
    // The route answers only once the person has decided.
    std::string taken;
    std::thread taking([&] {
        taken = curl(b, "-X POST -H 'Authorization: Bearer " + b_token + "' -H 'Content-Type: application/json' " +
                            "--data '{\"link\":\"" + link + "\"}' '" + base(b) + "/owner/api/pair/take'");
    });
    const json shown = claim_shown();
    const bool asked = shown.is_object();
    if (asked) {
        EXPECT_TRUE(api("POST", "claim", R"({"accept":true,"mine":true})").ends_with(" 200"));
    }
    taking.join();
    ASSERT_TRUE(asked) << a.running->err() << b.running->err();
    ASSERT_TRUE(taken.ends_with(" 200")) << taken << b.running->err();
    const json answer = body_of(taken);
    EXPECT_EQ(answer.value("mine", false), true) << taken;
    const json roster = body_of(api("GET", "roster"));
    ASSERT_TRUE(roster.is_array() && !roster.empty()) << roster.dump();
    EXPECT_EQ(answer.value("person", ""), roster[0]) << taken;
    const fs::path a_home = home_in(a.folder(), false);
    EXPECT_TRUE(testing::eventually([&] {
        const fs::path b_home = home_in(b.folder(), true);
        return !b_home.empty() && rows_of(b_home) == rows_of(a_home);
    }, k_patience, std::chrono::milliseconds(100))) << b.running->err();
}

// B's attempts that end without a computer: a "No" from A's person, a
// local link when A has gone, and A listening only to itself with no relay
// to find it by. Each ends B's program with words saying what happened
// and what the person can do; nothing of a profile is left behind.
TEST_F(PairLan, WhatBSaysWhenNotPaired) {
    ASSERT_NO_FATAL_FAILURE(start_a(true));
    const auto local_link = [&] { return body_of(api("POST", "pair")).value("url", ""); };
    const auto ends_with_words = [&](const std::string& name, const std::vector<std::string>& words) {
        EXPECT_NE(b.running->wait_exit(), 0) << name;
        const std::string said = b.running->err();
        for (const auto& w : words) EXPECT_NE(said.find(w), std::string::npos) << name << ": " << said;
        EXPECT_FALSE(fs::exists(b.folder() / "vault.sealed")) << name;
        b.running.reset();
    };

    // The person says no at A.
    ASSERT_FALSE(start_b(local_link()).empty());
    ASSERT_TRUE(claim_shown().is_object()) << b.running->err();
    ASSERT_TRUE(api("POST", "claim", R"({"accept":false})").ends_with(" 200"));
    ends_with_words("declined", {"the person did not accept this device (declined)",
                                 "they said no on the computer that made the link, so this one was not paired"});

    // A's local link, taken once A is gone.
    const std::string late = local_link();
    halt(a);
    ASSERT_FALSE(start_b(late).empty());
    ends_with_words("A gone", {"could not reach their Tarnwick (",
                               "the computer at " + a_ip + ":8443 did not answer on your local network",
                               "`--lan`"});

    // A listens only to itself: its offer is a staged link, and no relay
    // holds its record.
    ASSERT_NO_FATAL_FAILURE(start_a(false));
    EXPECT_EQ(body_of(api("POST", "pair")).value("lan", true), false);
    const json remote = body_of(api("POST", "remote-pair"));
    ASSERT_TRUE(remote.is_object());
    EXPECT_EQ(remote.value("resolvable", true), false) << remote.dump();
    ASSERT_FALSE(start_b(remote.value("url", "")).empty());
    ends_with_words("found nowhere", {"could not reach their Tarnwick (no relay holds its record)",
                                      "the computer that made this link was not found",
                                      "start Tarnwick there with `--lan`", "`--relay <url>`"});
}

}  // namespace
}  // namespace tarnwick::testing::pair_lan_program_test
