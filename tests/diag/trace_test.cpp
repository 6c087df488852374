#include <gtest/gtest.h>

#include "diag/trace.hpp"

namespace tarnwick::trace {
namespace {

TEST(Trace, RefreshRecordsCarryTheRelayHost) {
    clear();
    refresh("0a1b2c3d", "https://relay.example:8443/base/", "addr", "ready", 12, "stored");
    refresh("0a1b2c3d", std::nullopt, "addr", "skipped", 0, "publish-not-allowed");
    const auto records = snapshot();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0], (Record{"0a1b2c3d", "refresh", "relay", "http", "relay.example", "addr", "ready", 12, "stored", 0, "", ""}));
    EXPECT_EQ(records[1].host, "");
    EXPECT_EQ(records[1].outcome, "skipped");
    EXPECT_EQ(records[1].reason, "publish-not-allowed");
}

TEST(Trace, HostOfUrls) {
    struct Case {
        const char* url;
        const char* host;
    } cases[] = {
        {"https://relay.example", "relay.example"},
        {"http://127.0.0.1:4000/x", "127.0.0.1"},
        {"https://user:pw@h.example:1/p?q#f", "h.example"},
        {"http://[::1]:8080/", "::1"},
        {"relay.example/x", "relay.example"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(host_of(c.url), c.host) << c.url;
}

TEST(Trace, KeepsOnlyTheLatestRecords) {
    clear();
    for (std::size_t i = 0; i < k_capacity + 5; ++i) refresh(std::to_string(i), std::nullopt, "a", "ready", i, "stored");
    const auto records = snapshot();
    ASSERT_EQ(records.size(), k_capacity);
    EXPECT_EQ(records.front().trace_id, "5");
    EXPECT_EQ(records.back().trace_id, std::to_string(k_capacity + 4));
}

TEST(Trace, AccessOutcomesByStatus) {
    clear();
    const std::pair<std::uint16_t, std::string> cases[] = {
        {200, "ready"}, {304, "ready"}, {401, "refused"}, {403, "refused"}, {400, "failed"}, {501, "failed"}};
    for (const auto& [status, outcome] : cases) access("id", "direct", "webtransport", "door", "addr", "ME", status, 3, "");
    const auto records = snapshot();
    ASSERT_EQ(records.size(), std::size(cases));
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].outcome, cases[i].second) << cases[i].first;
        EXPECT_EQ(records[i].status, cases[i].first);
        EXPECT_EQ(records[i].kind, "access");
    }
    access("id", std::nullopt, std::nullopt, std::nullopt, "addr", "KV.LIST ", 401, 0, "link required");
    EXPECT_EQ(snapshot().back().host, "KV.LIST ");
    EXPECT_EQ(snapshot().back().reason, "link required");
    EXPECT_EQ(snapshot().back().door, "");
}

}  // namespace
}  // namespace tarnwick::trace

namespace tarnwick::trace {
namespace {

TEST(Trace, IdsAreEightLowerCaseHexDigits) {
    const std::string a = id(), b = id();
    for (const auto& x : {a, b}) {
        EXPECT_EQ(x.size(), 8u);
        EXPECT_EQ(x.find_first_not_of("0123456789abcdef"), std::string::npos) << x;
    }
    EXPECT_NE(a, b);
}

bool relay_nine(std::string_view host) { return host == "relay.example:9"; }

TEST(Trace, HailRecordsTellTheWayFromItsText) {
    clear();
    hail("00c0ffee", "wt://10.0.0.5:4433/addr#hash", "addr", "ready", 7, "answered");
    hail("00c0ffee", "wt://relay.example:9/addr#hash", "addr", "failed", 0, "no-answer");
    tell_relays(&relay_nine);
    hail("00c0ffee", "wt://relay.example:9/addr#hash", "addr", "failed", 0, "no-answer");
    hail("00c0ffee", "wt://relay.example:10/addr#hash", "addr", "failed", 0, "no-answer");  // another port
    hail("00c0ffee", "https://door.example/t/addr", "addr", "skipped", 0, "unsigned");
    tell_relays(nullptr);
    const auto records = snapshot();
    ASSERT_EQ(records.size(), 5u);
    EXPECT_EQ(records[0], (Record{"00c0ffee", "hail", "direct", "webtransport", "10.0.0.5:4433", "addr", "ready", 7,
                                  "answered", 0, "", "OPEN-7"}));
    const std::pair<const char*, const char*> kinds[] = {
        {"direct", "webtransport"}, {"direct", "webtransport"}, {"relay", "webtransport"},
        {"direct", "webtransport"}, {"envelope", "http"}};
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].way, kinds[i].first) << i;
        EXPECT_EQ(records[i].wire, kinds[i].second) << i;
        EXPECT_EQ(records[i].article, "OPEN-7");
    }
    EXPECT_EQ(records[4].host, "door.example");
}

TEST(Trace, AHailsDetailIsCutByCharacters) {
    clear();
    hail("1", "wt://h:1/a#x", "a", "failed", 0, std::string(250, 'e'));
    std::string wide;
    for (int i = 0; i < 200; ++i) wide += "\xC3\xBC";  // ü
    hail("2", "wt://h:1/a#x", "a", "failed", 0, wide);
    hail("3", "wt://h:1/a#x", "a", "failed", 0, wide + "!");
    const auto records = snapshot();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].reason, std::string(200, 'e'));
    EXPECT_EQ(records[1].reason, wide);
    EXPECT_EQ(records[2].reason, wide);
}

TEST(Trace, WayHostKeepsThePort) {
    const std::pair<const char*, const char*> cases[] = {
        {"wt://10.0.0.5:4433/addr#hash", "10.0.0.5:4433"},
        {"wt://host:443#frag", "host:443"},
        {"https://[::1]:8443/t/a", "[::1]:8443"},
        {"no-scheme-at-all", "no-scheme-at-all"},
        {"", ""},
    };
    for (const auto& [way, host] : cases) EXPECT_EQ(way_host(way), host) << way;
}

}  // namespace
}  // namespace tarnwick::trace
