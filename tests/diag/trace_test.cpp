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
    EXPECT_EQ(records[0], (Record{"0a1b2c3d", "refresh", "relay", "http", "relay.example", "addr", "ready", 12, "stored", 0, ""}));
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
