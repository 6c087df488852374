/*
 * Checks that DoorFacts comes out right from each of its three sources: an executor's row, a
 * DoorSpec and closed(). The row's hash is text and has to decode strictly, while the spec's
 * shared cells are read at the moment of the call. The helpers build a known hash and a row in
 * which nothing but the hash varies, so a refusal can be put down to the hash.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <optional>
#include <string>

#include "daemon/reach/reach.hpp"
#include "substrate/keys.hpp"
#include "util/encoding.hpp"

namespace tarnwick::daemon::door_facts_test {
namespace {

// Bytes 0 to 31, all different, so a decode that shifts, swaps or drops a byte can't compare
// equal.
std::array<std::uint8_t, 32> counting() {
    std::array<std::uint8_t, 32> bytes{};
    std::iota(bytes.begin(), bytes.end(), std::uint8_t{0});
    return bytes;
}

hail::Executor row_executor(std::optional<std::string> hash) {
    hail::Executor executor;
    executor.device_pk = "someone";
    executor.priority = 3;
    executor.direct_addrs = {"127.0.0.1:4700", "[2001:db8::5]:4700"};
    executor.relay_url = "https://relay.example/r/1";
    executor.envelope_base = "http://127.0.0.1:4610";
    executor.cert_hash = std::move(hash);
    return executor;
}

TEST(DoorFactsOfExecutor, OnlyAnUnpaddedHashOfThirtyTwoBytes) {
    const std::string good = base64url_encode(counting());
    ASSERT_EQ(good.size(), 43u);
    // 43 characters carry 258 bits for 256 bits of hash, so the last one has two spare bits that
    // must be zero. Here it is '8' (111100); '9' (111101) sets a spare bit.
    std::string high_bits = good;
    high_bits.back() = '9';  // same length, bits left over past the last byte
    std::string plus = good;
    plus[5] = '+';
    const std::array<std::uint8_t, 31> short_bytes{};
    const std::array<std::uint8_t, 33> long_bytes{};
    struct Case {
        const char* name;
        std::optional<std::string> hash;
    };
    // The space replaces a character, so that text keeps its 43 characters and length alone can't
    // refuse it. The 64 hex digits are all valid base64url too, but decode to 48 bytes.
    const Case refused[] = {
        {"absent", std::nullopt},
        {"empty", ""},
        {"padded", good + "="},
        {"31 bytes", base64url_encode(short_bytes)},
        {"33 bytes", base64url_encode(long_bytes)},
        {"standard alphabet", plus},
        {"leftover bits", high_bits},
        {"a space inside", good.substr(0, 20) + " " + good.substr(21)},
        {"hex", std::string(64, 'a')},
    };
    for (const auto& c : refused) EXPECT_FALSE(DoorFacts::of_executor(row_executor(c.hash))) << c.name;

    const auto facts = DoorFacts::of_executor(row_executor(good));
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->cert_hash, counting());
    // row_executor sets no hours; the text expected is the one closed() gives.
    EXPECT_EQ(facts->hours, "Closed right now. Try again later.");
    EXPECT_EQ(facts->direct_addrs, row_executor(good).direct_addrs);
    EXPECT_EQ(facts->relay_url, "https://relay.example/r/1");
    EXPECT_EQ(facts->envelope_base, "http://127.0.0.1:4610");
}

TEST(DoorFactsOfSpec, ReadsTheSharedCellsAsTheyAreNow) {
    hail::DoorSpec spec(hail::SigningKey::generate());
    spec.hours = "Mornings";
    spec.envelope_base = "http://127.0.0.1:4610";
    spec.direct_addrs->write({"127.0.0.1:4700"});
    // Taken between the writes: the later ones must not show in it, so the facts can't share the
    // spec's cells.
    const DoorFacts before = DoorFacts::of_spec(spec);
    spec.direct_addrs->write({"127.0.0.1:4700", "10.0.0.9:4700"});
    spec.relay_url->write("https://relay.example/r/1");
    spec.cert_hash->write(counting());
    const DoorFacts after = DoorFacts::of_spec(spec);
    EXPECT_EQ(before.direct_addrs, (std::vector<std::string>{"127.0.0.1:4700"}));
    EXPECT_EQ(before.relay_url, std::nullopt);
    EXPECT_EQ(after.direct_addrs, (std::vector<std::string>{"127.0.0.1:4700", "10.0.0.9:4700"}));
    EXPECT_EQ(after.relay_url, "https://relay.example/r/1");
    EXPECT_EQ(after.cert_hash, counting());
    EXPECT_EQ(after.hours, "Mornings");
    EXPECT_EQ(after.envelope_base, "http://127.0.0.1:4610");
}

TEST(DoorFactsClosed, NoWayInAndAZeroHash) {
    const DoorFacts closed = DoorFacts::closed();
    EXPECT_EQ(closed.hours, "Closed right now. Try again later.");
    EXPECT_TRUE(closed.direct_addrs.empty());
    // Passes only if both are absent.
    EXPECT_FALSE(closed.relay_url || closed.envelope_base);
    EXPECT_EQ(closed.cert_hash, (std::array<std::uint8_t, 32>{}));
}

}  // namespace
}  // namespace tarnwick::daemon::door_facts_test
