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
    EXPECT_EQ(records[0], (Record{"0a1b2c3d", "refresh", "relay", "http", "relay.example", "addr", "ready", 12, "stored"}));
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

}  // namespace
}  // namespace tarnwick::trace
