// Pairing offers: the sign-in link's page queries, which public bases are
// on the local network, and the codes the home's offers mint.

#include "daemon/devices/offers.hpp"

#include <gtest/gtest.h>

#include "daemon/caches.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/owner.hpp"
#include "daemon/spaces/spaces.hpp"
#include "model/pairing_links.hpp"
#include "opening_fixture.hpp"

namespace tarnwick::daemon::offers_test {
namespace {

TEST(PairOffers, EachPageHasItsQuery) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"qr", "?qr=1"}, {"waiting", "?go=settings&at=waiting"}, {"settings", "?go=settings"},
        {"home", ""},    {"", ""},                               {"Settings", ""},
    };
    for (const auto& [go, query] : cases) EXPECT_EQ(pair_query(go), query) << go;
}

TEST(PairOffers, OnlyALoopbackHostKeepsThePublicBaseOffTheNetwork) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"http://127.0.0.1:41000", false},
        {"http://localhost:41000", false},
        {"http://[::1]:41000", false},
        {"http://127.0.0.1", false},
        {"http://192.168.1.20:8443", true},
        {"https://10.0.0.7", true},
        // Holds the loopback text without being a loopback host.
        {"https://127.0.0.1.example.net", true},
        {"http://192.168.1.20:8443/127.0.0.1", true},
    };
    for (const auto& [base, lan] : cases) EXPECT_EQ(lan_base(base), lan) << base;
}

// The settings the offers read, set before the daemon and its runtime are
// made and put back only after both are gone: a beacon task still running
// at the end would otherwise read the environment while it is changed (a
// race on the process's environment) and find the built-in reflectors.
struct OffersSettings {
    testing::ScopedEnv stage{"TARNWICK1_STAGE", "https://go.example.org/"};
    // The beacon has nowhere to attach: no reflector on the internet.
    testing::ScopedEnv reflectors{"TARNWICK1_PAIR_REFLECTOR", ""};
};

class OffersTest : private OffersSettings, public testing::OpeningTest {
protected:
    // The offers leave beacon runs going, which may bring a door up on the
    // runtime: they end with the runtime, and the daemon with its doors goes
    // while the runtime they were made on still stands.
    void TearDown() override {
        OpeningTest::TearDown();
        runtime.stop();
        if (d) daemon::withdraw_door(*d);
        notices.reset();
        d.reset();
    }
    std::string live_home() {
        const std::string home = own("Home", 4, [](space::Space& r) {
            r.home = true;
            r.tier = space::Tier::own;
        });
        auto opened = on_runtime([&] { return open_announcing(*d, home, OpenMode::background); });
        EXPECT_TRUE(opened) << opened.error().message;
        return home;
    }
    std::string code_of(const std::string& url) {
        auto parts = pairing::pair_link_parts(url);
        EXPECT_TRUE(parts) << url;
        return parts ? parts->second : std::string();
    }
};

TEST_F(OffersTest, WithoutAnOpenHomeNoCodeIsMinted) {
    auto none = pair_link(*d, false, false);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, k_no_home_to_open);

    own("Home", 4, [](space::Space& r) {
        r.home = true;
        r.tier = space::Tier::own;
    });
    auto closed = pair_link(*d, false, false);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().message, k_home_closed);

    d->set_public_base("http://192.168.1.20:8443");
    auto lan = pair_offer_here(*d, "", {});
    ASSERT_FALSE(lan);
    EXPECT_EQ(lan.error().message, k_home_closed);
    EXPECT_EQ(d->caches().claim_codes.size(), 0u);
}

TEST_F(OffersTest, APairLinkCarriesAFreshCodeWithItsYesAndStagesWithoutABackPort) {
    const std::string home = live_home();
    auto asked = pair_link(*d, false, false);
    ASSERT_TRUE(asked) << asked.error().message;
    EXPECT_TRUE(asked->url.starts_with("https://" + home + ".example.org/#")) << asked->url;
    const std::string code = code_of(asked->url);
    EXPECT_EQ(code.size(), 32u);
    EXPECT_EQ(d->caches().claim_codes.get(code), false);
    EXPECT_EQ(asked->info["address"], home);

    auto agreed = pair_link(*d, true, true);
    ASSERT_TRUE(agreed) << agreed.error().message;
    // The back port's "?" keeps the link in the root form.
    EXPECT_TRUE(agreed->url.starts_with("https://go.example.org/#" + home + ":")) << agreed->url;
    ASSERT_TRUE(agreed->url.ends_with("/?back=41000")) << agreed->url;
    const std::string back_code = code_of(agreed->url);
    EXPECT_EQ(d->caches().claim_codes.get(back_code.substr(0, 32)), true);
    EXPECT_NE(back_code.substr(0, 32), code);

    // A code lives its 120 seconds on the daemon's clock, not longer.
    clock.advance(std::chrono::seconds(121));
    EXPECT_EQ(d->caches().claim_codes.get(code), std::nullopt);
}

TEST_F(OffersTest, TheOwnerOfferIsASignInLinkOnLoopbackAndAWaitingCodeOnTheNetwork) {
    const std::string home = live_home();
    d->set_public_base("http://127.0.0.1:41000");
    Principal asking;
    asking.signed_in = "did:dht:someone";
    auto here = pair_offer_here(*d, "qr", asking);
    ASSERT_TRUE(here) << here.error().message;
    std::vector<std::string> keys;
    for (const auto& [key, value] : here->items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"expires_in", "lan", "svg", "url"}));
    EXPECT_EQ((*here)["expires_in"], 120);
    EXPECT_EQ((*here)["lan"], false);
    const std::string url = (*here)["url"];
    EXPECT_TRUE(url.starts_with("http://127.0.0.1:41000/owner/enter?qr=1#")) << url;
    EXPECT_EQ(d->caches().claim_codes.size(), 0u);
    EXPECT_FALSE((*here)["svg"].get<std::string>().empty());
    // The sign-in code stands for the grant alone.
    const std::string sign_in = url.substr(url.find('#') + 1);
    auto principal = consume_bootstrap(*d, sign_in, Peer::of("127.0.0.1"));
    ASSERT_TRUE(principal);
    EXPECT_EQ(*principal, Principal{});

    d->set_public_base("http://192.168.1.20:8443");
    auto lan = pair_offer_here(*d, "qr", {});
    ASSERT_TRUE(lan) << lan.error().message;
    EXPECT_EQ((*lan)["lan"], true);
    const std::string phone = (*lan)["url"];
    EXPECT_TRUE(phone.starts_with("http://192.168.1.20:8443/v/#" + home + ":")) << phone;
    EXPECT_EQ(phone.find("##"), std::string::npos);
    EXPECT_EQ(d->caches().claim_codes.get(phone.substr(phone.rfind('+') + 1)), false);
}

TEST_F(OffersTest, ABrowserPairingIsAgreedAndNotResolvableWhileTheBeaconCannotRun) {
    live_home();
    auto plain = on_runtime([&] { return pair_browser(*d, false); });
    ASSERT_TRUE(plain) << plain.error().message;
    EXPECT_FALSE(plain->contains("resolvable"));
    EXPECT_EQ((*plain)["expires_in"], 120);
    EXPECT_EQ(d->caches().claim_codes.get(code_of((*plain)["url"])), true);

    // The staging reports 0 from the beacon's failure; the answer does not
    // wait out its limit for it.
    auto back = on_runtime([&] { return pair_browser(*d, true); });
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->dump().find(R"({"expires_in":120,"resolvable":false,"url":)"), 0u) << back->dump();
}

}  // namespace
}  // namespace tarnwick::daemon::offers_test
