// The update check against a server of the test's own on loopback: the
// request's address, the daily install id, the manifest's readings, and
// what a check keeps in tray.json (and keeps not, when it fails).

#include "release/check.hpp"

#include <gtest/gtest.h>

#include "loopback_http.hpp"
#include "tarnwick/version.hpp"
#include "temp_folder.hpp"

namespace tarnwick::release {
namespace {

using testing::LoopbackHttp;
using testing::TempFolderTest;

// One member of a manifest's `platforms` object, for the platform this build asks as. The tests
// splice it between braces to make a manifest that can yield an offer.
const std::string k_platform_entry = R"("linux-x86_64":{"url":"https://r.example/t","signature":"c2ln"})";

// The id depends on the salt and the UTC date alone, so it holds from the first second of a day to
// the last (86,399 seconds on) and changes one second outside either end.
TEST(InstallId, OneIdAllThroughAUtcDayAndAnotherTheNext) {
    const std::string salt(64, '7');
    // 2026-12-29 00:00:00 UTC and the seconds around its two ends.
    const std::uint64_t day = 1'798'502'400;
    EXPECT_EQ(utc_date(day), "2026-12-29");
    EXPECT_EQ(utc_date(day - 1), "2026-12-28");
    EXPECT_EQ(utc_date(day + 86'399), "2026-12-29");
    EXPECT_EQ(utc_date(0), "1970-01-01");
    const std::string id = install_id(salt, utc_date(day));
    ASSERT_EQ(id.size(), 20u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(install_id(salt, utc_date(day + 86'399)), id);
    EXPECT_NE(install_id(salt, utc_date(day + 86'400)), id);
    EXPECT_NE(install_id(salt, utc_date(day - 1)), id);
    EXPECT_NE(install_id(std::string(64, '8'), utc_date(day)), id);
    // SHA-256 of the salt and the date joined, its first ten bytes.
    EXPECT_EQ(install_id("", ""), "e3b0c44298fc1c149afb");
}

TEST(CheckUrl, TheBaseLosesItsTrailingSlashes) {
    const std::string tail = std::string("/v1/abc/linux/x86_64/") + k_version + "/server";
    for (const char* base : {"https://u.example", "https://u.example/", "https://u.example///"})
        EXPECT_EQ(check_url(base, "abc", "server"), "https://u.example" + tail) << base;
    EXPECT_EQ(check_url("https://u.example/a/", "abc", "server"), "https://u.example/a" + tail);
}

TEST(CheckUrl, AskingOffTheAllowedRuleIsRefusedWithTheWholeUrl) {
    LoopbackHttp server;
    const std::vector<std::string> bases = {"http://example.org", "http://127.0.0.1.example.org",
                                            "http://127.0.0.1@10.0.0.1", "ftp://127.0.0.1",
                                            "http://127.0.0.10:" + std::to_string(server.port())};
    for (const auto& base : bases) {
        const auto got = check(base, "abc", "server");
        ASSERT_FALSE(got) << base;
        EXPECT_EQ(got.error().message, "refusing to ask " + check_url(base, "abc", "server"));
    }
    // The last base carries this server's port; an empty list shows that no request reached it.
    EXPECT_TRUE(server.paths().empty());
}

// Two questions are asked of each text: whether it parses as a manifest, and whether that manifest
// then holds something to offer this build.
TEST(Manifest, ReadingsOfWhatAServerMaySend) {
    struct Case {
        std::string text;
        bool reads;
        bool offers;
    };
    // Unknown keys and null notes are accepted. A manifest reads but offers nothing when it lacks
    // an entry for this platform, or when its version equals this build's or is lower, as 0.1 is.
    // A missing version, a field of the wrong type or an entry without its signature makes the
    // whole text unreadable. So do a zero byte after the closing brace, which the explicit length
    // of 19 keeps in the string, and arrays nested 400 deep, though those are well-formed JSON.
    const Case cases[] = {
        {R"({"version":"99.0","platforms":{)" + k_platform_entry + "},\"extra\":[1]}", true, true},
        {R"({"version":"99.0","notes":null,"pub_date":"x","platforms":{)" + k_platform_entry + "}}", true, true},
        {R"({"version":"99.0"})", true, false},
        {R"({"version":"99.0","platforms":{"linux-arm64":{"url":"u","signature":"s"}}})", true, false},
        {R"({"version":")" + std::string(k_version) + R"(","platforms":{)" + k_platform_entry + "}}", true, false},
        {R"({"version":"0.1","platforms":{)" + k_platform_entry + "}}", true, false},
        {R"({"platforms":{}})", false, false},
        {R"({"version":99})", false, false},
        {R"({"version":"99.0","notes":5})", false, false},
        {R"({"version":"99.0","platforms":[]})", false, false},
        {R"({"version":"99.0","platforms":{"linux-x86_64":{"url":"u"}}})", false, false},
        {R"({"version":"99.0","platforms":{"linux-x86_64":"u"}})", false, false},
        {R"(["version"])", false, false},
        {"{\"version\"", false, false},
        {std::string("{\"version\":\"99.0\"}\0", 19), false, false},
        {"{\"version\":\"99.0\",\"x\":" + std::string(400, '[') + std::string(400, ']') + "}", false, false},
    };
    for (const auto& c : cases) {
        const auto manifest = parse_manifest(c.text);
        EXPECT_EQ(manifest.has_value(), c.reads) << c.text;
        if (manifest) {
            EXPECT_EQ(offer_of(*manifest).has_value(), c.offers) << c.text;
        }
    }
    // The offer joins two levels of the manifest: `url` and `signature` come from the platform's
    // entry, `notes` and `pub_date` from the top.
    const auto offered = offer_of(*parse_manifest(R"({"version":"99.0","notes":"n","pub_date":"d","platforms":{)" +
                                                  k_platform_entry + "}}"));
    ASSERT_TRUE(offered);
    EXPECT_EQ(offered->url, "https://r.example/t");
    EXPECT_EQ(offered->signature, "c2ln");
    EXPECT_EQ(offered->notes, "n");
    EXPECT_EQ(offered->pub_date, "d");
}

class CheckAndKeep : public TempFolderTest {
protected:
    // Ends in a slash on purpose, so that the path seen by the server also shows the slash was
    // dropped: "/u/v1/", not "/u//v1/".
    std::string base() const { return server.url("/u/"); }
    LoopbackHttp server;
};

TEST_F(CheckAndKeep, AnOfferIsKeptAndA204ClearsItMovingCheckedEachTime) {
    // The file has no salt, so the check must make one. It also holds an unknown key, `mine`, and
    // `check` set to false, and both must come through the rewriting of the file.
    spill(temp() / "tray.json", R"({"active":"work","check":false,"mine":"kept"})");
    server.otherwise({200, R"({"version":"99.0","notes":"n","platforms":{)" + k_platform_entry + "}}"});
    const auto found = check_and_keep(temp(), base(), "server");
    ASSERT_TRUE(found) << found.error().message;
    // There are two layers: the outer result says whether the check worked, the inner one whether
    // it found an offer.
    ASSERT_TRUE(*found);
    EXPECT_EQ((*found)->version, "99.0");
    Tray tray = Tray::load(temp());
    ASSERT_TRUE(tray.available);
    EXPECT_EQ(tray.available->url, "https://r.example/t");
    EXPECT_GT(tray.checked, 0u);
    EXPECT_EQ(tray.active, "work");
    EXPECT_FALSE(tray.check);
    EXPECT_EQ(tray.carried.at("mine"), "kept");
    ASSERT_EQ(tray.salt.size(), 64u);
    // The request names the day's id from that salt, this build and the channel.
    ASSERT_EQ(server.paths().size(), 1u);
    const std::string asked = server.paths()[0];
    EXPECT_TRUE(asked.starts_with("/u/v1/")) << asked;
    EXPECT_TRUE(asked.ends_with(std::string("/linux/x86_64/") + k_version + "/server")) << asked;
    // "/u/v1/" is six characters long, and the 20 digits of the id follow it.
    const std::string id = asked.substr(6, 20);
    EXPECT_TRUE(id == install_id(tray.salt, utc_date(tray.checked)) ||
                id == install_id(tray.salt, utc_date(tray.checked - 1)))  // a check across midnight
        << asked;

    // Put back to 1 so that a larger value afterwards can only come from the second check, even if
    // both checks fall in the same second.
    tray.checked = 1;
    ASSERT_TRUE(Tray::save(tray, temp()));
    server.otherwise({204, ""});
    const auto none = check_and_keep(temp(), base(), "server");
    ASSERT_TRUE(none) << none.error().message;
    EXPECT_FALSE(*none);
    tray = Tray::load(temp());
    EXPECT_FALSE(tray.available);
    EXPECT_GT(tray.checked, 1u);
    EXPECT_EQ(tray.carried.at("mine"), "kept");
}

// The two outcomes differ in what they leave in tray.json. An answer that reads but offers nothing
// moves `checked` and clears the kept offer; one that fails changes neither.
TEST_F(CheckAndKeep, AnswersWithoutAnOfferOrThatFailLeaveTheOfferAsItWas) {
    struct Case {
        LoopbackHttp::Reply reply;
        bool fails;
    };
    const Case cases[] = {
        {{200, R"({"version":"0.1","platforms":{)" + k_platform_entry + "}}"}, false},
        {{200, R"({"version":"99.0","platforms":{}})"}, false},
        {{500, "down"}, true},
        {{404, ""}, true},
        {{200, "{\"version\":\"99.0\""}, true},
        // Past 64 KiB nothing is read, so the manifest does not parse.
        {{200, R"({"version":"99.0","notes":")" + std::string(70'000, 'n') + R"("})"}, true},
        // An answer cut short of what it declared.
        {{200, R"({"version":"99.0"})", 0, 4096}, true},
    };
    // The file is written afresh for each case, so every one starts from the same salt, `checked`
    // at 7 and an offer of 98.0, whatever the case before it left.
    for (const auto& c : cases) {
        spill(temp() / "tray.json",
              R"({"salt":")" + std::string(64, 'a') +
                  R"(","checked":7,"available":{"version":"98.0","url":"https://r/x","signature":"s"}})");
        server.otherwise(c.reply);
        const auto got = check_and_keep(temp(), base(), "server");
        EXPECT_EQ(!got, c.fails) << c.reply.status << " " << c.reply.body.substr(0, 40);
        const Tray tray = Tray::load(temp());
        if (c.fails) {
            EXPECT_EQ(tray.checked, 7u) << c.reply.body.substr(0, 40);
            EXPECT_EQ(tray.available->version, "98.0");
            EXPECT_TRUE(tray.due_at(now_secs(), std::nullopt)) << "a failed check is due again at once";
        } else {
            ASSERT_TRUE(got) << got.error().message;
            EXPECT_FALSE(*got);
            EXPECT_GT(tray.checked, 7u);
            EXPECT_FALSE(tray.available) << c.reply.body;
        }
        // A salt already in the file is kept whether the check fails or not; a new one would
        // change the install id within the day.
        EXPECT_EQ(tray.salt, std::string(64, 'a'));
    }
}

// A named endpoint is returned as it stands, trailing slash included, since `check_url` takes that
// off. An empty variable counts as unset, and both fall back to an https address. The variable is
// removed at the end so that later tests in the same process do not see it.
TEST(Base, TheEnvironmentsEndpointWhenItNamesOne) {
    ::setenv("TARNWICK1_UPDATES_URL", "http://127.0.0.1:9/", 1);
    EXPECT_EQ(base(), "http://127.0.0.1:9/");
    ::setenv("TARNWICK1_UPDATES_URL", "", 1);
    EXPECT_TRUE(base().starts_with("https://")) << base();
    ::unsetenv("TARNWICK1_UPDATES_URL");
    EXPECT_TRUE(base().starts_with("https://")) << base();
}

}  // namespace
}  // namespace tarnwick::release
