// Offer and host rows read back, which sessions several devices host, who
// leads one, and the hosting view the door's space view carries.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rows/multihost.hpp"
#include "rows_fixture.hpp"
#include "util/json.hpp"

namespace tarnwick::multihost::multihost_test {
namespace {

constexpr std::uint64_t k_now = 1'000'000;
const std::string k_a = "did:dht:ann#aaaa";
const std::string k_b = "did:dht:ann#bbbb";
const std::string k_c = "did:dht:cy#cccc";

struct HostRows : testing::RowsTest {
    void put(std::string_view key, std::optional<std::string_view> value) { write("w", key, value); }
    void seat(std::string_view id, bool multi) {
        put("seat/" + std::string(id),
            std::string(R"({"address":"seat)") + std::string(id) + R"(","by":"did:dht:ann")" +
                (multi ? R"(,"multi":true})" : "}"));
    }
    void offer(std::string_view id, std::string_view device) {
        put(offer_key(id, device), OfferRow{"apps/" + std::string(id), "b3:00"}.to_text());
    }
    void list(std::string_view id, std::string_view device) { put(host_key(id, device), R"({"by":"did:dht:ann"})"); }
    void door(std::string_view device, std::uint64_t at) {
        put("door/" + std::string(device), R"({"url":"https://x","at":)" + std::to_string(at) + "}");
    }
};

TEST(OfferRowRead, TakesBothFormsAndRefusesTheRest) {
    struct Case {
        std::string text;
        std::optional<OfferRow> read;
        std::string refusal;  // a part of it
    };
    const std::vector<Case> cases = {
        {R"({"path":"a/b","fp":"b3:1"})", OfferRow{"a/b", "b3:1"}, ""},
        {R"({"fp":"b3:1","path":"a/b"})", OfferRow{"a/b", "b3:1"}, ""},
        {R"({"path":"a","fp":"f","more":7})", OfferRow{"a", "f"}, ""},
        {R"(["a","f"])", OfferRow{"a", "f"}, ""},
        {R"({"path":"a"})", std::nullopt, "struct OfferRow"},
        {R"({"path":"a","fp":"f","fp":"g"})", std::nullopt, "duplicate field"},
        {R"({"path":"a","fp":3})", std::nullopt, "struct OfferRow"},
        {R"(["a"])", std::nullopt, "struct OfferRow with 2 elements"},
        {R"([])", std::nullopt, "struct OfferRow with 2 elements"},
        {R"(["a","f","g"])", std::nullopt, "struct OfferRow"},
        {R"(["a",1])", std::nullopt, "struct OfferRow"},
        {R"("a")", std::nullopt, "struct OfferRow"},
        {R"(12)", std::nullopt, "struct OfferRow"},
        {R"(null)", std::nullopt, "struct OfferRow"},
        {R"({"path")", std::nullopt, "invalid JSON"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto read = OfferRow::parse(c.text);
        if (c.read) {
            ASSERT_TRUE(read) << read.error().message;
            EXPECT_EQ(*read, *c.read);
        } else {
            ASSERT_FALSE(read);
            EXPECT_NE(read.error().message.find(c.refusal), std::string::npos) << read.error().message;
        }
    }
    EXPECT_EQ((OfferRow{"a/b", "b3:1"}.to_text()), R"({"path":"a/b","fp":"b3:1"})");
}

TEST_F(HostRows, HostsSplitAtTheFirstSlashAndSkipWhatDoesNotRead) {
    offer("s1", k_b);
    offer("s1", k_a);
    put("offer/s2/did:dht:x#y/z", OfferRow{"p", "f"}.to_text());  // the device part keeps its "/"
    put("offer/lonely", OfferRow{"p", "f"}.to_text());            // no device part
    put("offer/s3/" + k_a, "not json");
    put("offer/s4/" + k_a, R"(["p"])");
    offer("s5", k_a);
    put(offer_key("s5", k_a), std::nullopt);  // deleted
    list("s1", k_a);
    list("s1", k_b);
    put(host_key("s1", k_b), std::nullopt);  // no longer listed

    const auto hosts = hosts_in(rows());
    ASSERT_EQ(hosts.size(), 3u);
    EXPECT_EQ(hosts[0].session, "s1");
    EXPECT_EQ(hosts[0].device, k_a);
    EXPECT_TRUE(hosts[0].listed);
    EXPECT_EQ(hosts[1].device, k_b);
    EXPECT_FALSE(hosts[1].listed);
    EXPECT_EQ(hosts[2].session, "s2");
    EXPECT_EQ(hosts[2].device, "did:dht:x#y/z");
}

TEST_F(HostRows, MultiHostSessionsComeFromPlainSeatRowsMarkedMulti) {
    seat("m", true);
    seat("one", false);
    put("seat/deep/more", R"({"address":"x","by":"b","multi":true})");
    put("seat/blank", R"({"address":"","by":"b","multi":true})");
    put("seat/broken", R"({"multi":true})");
    EXPECT_EQ(multi_in(rows()), (std::set<std::string, std::less<>>{"m"}));
}

TEST_F(HostRows, TheLowestListedHostThatIsOnLeads) {
    seat("m", true);
    seat("one", false);
    offer("one", k_a);
    list("one", k_a);
    for (const auto& device : {k_a, k_b})
        EXPECT_TRUE(leads(rows(), "one", device, k_now)) << "a session one device serves is led by whoever asks";
    EXPECT_TRUE(leads(rows(), "m", k_b, k_now)) << "no offer rows: everyone leads";

    offer("m", k_a);
    offer("m", k_b);
    list("m", k_a);
    list("m", k_b);
    struct Case {
        std::uint64_t a_at, b_at;
        bool a, b, c;  // whether each device leads
    };
    const std::vector<Case> cases = {
        {k_now, k_now, true, false, false},                    // both on: the lower leads
        {k_now - 4200, k_now, true, false, false},             // exactly 4,200 s old is still on
        {k_now - 4201, k_now, true, true, false},              // A off: each counts itself, B leads for C
        {k_now - 5000, k_now - 5000, true, true, true},        // nobody on: everyone leads
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.a_at) + " " + std::to_string(c.b_at));
        door(k_a, c.a_at);
        door(k_b, c.b_at);
        EXPECT_EQ(leads(rows(), "m", k_a, k_now), c.a);
        EXPECT_EQ(leads(rows(), "m", k_b, k_now), c.b);
        EXPECT_EQ(leads(rows(), "m", k_c, k_now), c.c);
    }
}

TEST_F(HostRows, AHostWithoutADoorRowOrAListingTakesNoPartInLeading) {
    seat("m", true);
    offer("m", k_a);
    offer("m", k_b);
    list("m", k_a);  // A lists but has no door row; B is on but not listed
    door(k_b, k_now);
    EXPECT_TRUE(leads(rows(), "m", k_b, k_now));
    EXPECT_TRUE(leads(rows(), "m", k_c, k_now));
    EXPECT_TRUE(leads(rows(), "m", k_a, k_now));
}

TEST_F(HostRows, TheHostingViewShowsMultiHostSessionsOnly) {
    seat("m", true);
    seat("z", true);
    seat("one", false);
    offer("one", k_a);
    offer("m", k_b);
    offer("m", k_a);
    offer("m", k_c);
    list("m", k_a);
    door(k_a, k_now - 10);
    door(k_b, k_now - 9000);
    const json view = hosting_view(rows(), k_now);
    EXPECT_EQ(view.dump(),
              R"({"m":[{"device":"did:dht:ann#aaaa","listed":true,"on":true},)"
              R"({"device":"did:dht:ann#bbbb","listed":false,"on":false},)"
              R"({"device":"did:dht:cy#cccc","listed":false,"on":null}],"z":[]})");
    // A clock before the epoch passes 0: every device with a door row is on.
    EXPECT_EQ(hosting_view(rows(), 0)["m"][1]["on"], true);
}

}  // namespace
}  // namespace tarnwick::multihost::multihost_test
