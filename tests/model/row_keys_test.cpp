/*
 * Pins the texts built for row keys, the split of a device name into its user and device, and the
 * binding of a capability entry to its generation. The last test goes the whole way: seal to a
 * member, write the row, read it back and open the entry with the member's key.
 */
#include "model/row_keys.hpp"

#include <gtest/gtest.h>

#include "model/row_values.hpp"
#include "substrate/keys.hpp"
#include "substrate/seal.hpp"
#include "util/encoding.hpp"

namespace tarnwick::space::row_keys_test {
namespace {

TEST(RowKeys, Builders) {
    EXPECT_EQ(device_name("did:dht:u", "d"), "did:dht:u#d");
    EXPECT_EQ(session_key("did:dht:u", "d", "s"), "session/did:dht:u#d/s");
    EXPECT_EQ(door_key("did:dht:u", "d"), "door/did:dht:u#d");
    EXPECT_EQ(cap_row_aad(0), "settings/cap0");
    EXPECT_EQ(cap_row_aad(12), "settings/cap12");
    // The largest 64-bit number, which would come out wrong if the generation passed through a
    // signed or narrower type.
    EXPECT_EQ(cap_row_aad(18446744073709551615u), "settings/cap18446744073709551615");
}

TEST(RowKeys, DeviceParts) {
    using Parts = std::optional<std::pair<std::string, std::string>>;
    // The split is at the first '#', so "u#d#e" gives "u" and "d#e". Both parts must be non-empty.
    // A slash is allowed in the user but refused in the device.
    const std::vector<std::pair<std::string, Parts>> cases = {
        {"did:dht:u#d", Parts({"did:dht:u", "d"})},
        {"u#d#e", Parts({"u", "d#e"})},
        {"a/b#d", Parts({"a/b", "d"})},
        {"#d", std::nullopt},
        {"u#", std::nullopt},
        {"ud", std::nullopt},
        {"u#d/x", std::nullopt},
        {"u#d#/", std::nullopt},
        {"", std::nullopt},
        {"#", std::nullopt},
    };
    for (const auto& [name, want] : cases) {
        const auto got = device_parts(name);
        EXPECT_EQ(got ? Parts({std::string(got->first), std::string(got->second)}) : std::nullopt, want) << name;
    }
}

// A member opens its entry with the associated data of the row's
// generation, and with no other.
TEST(RowKeys, CapabilityEntriesOpenOnlyUnderTheirGeneration) {
    const hail::SigningKey member = hail::SigningKey::generate();
    const std::string key(32, '\x2a');
    const auto sealed = hail::delegation::seal_to(member.address(), as_bytes(key), as_bytes(cap_row_aad(4)));
    ASSERT_TRUE(sealed);
    const CapRow row{4, {{"did:dht:" + member.address(), base64url_encode(*sealed)}}};
    // The row goes through its text form, so the blob and the generation used below are the ones a
    // reader would get.
    const auto read = CapRow::parse(row.to_text());
    ASSERT_TRUE(read);
    const auto blob = base64url_decode(read->keys.begin()->second);
    ASSERT_TRUE(blob);
    const auto opened = hail::delegation::open_with(member, *blob, as_bytes(cap_row_aad(read->n)));
    ASSERT_TRUE(opened);
    EXPECT_EQ(as_text(*opened), key);
    // Key and blob are the same as in the call that worked; only the associated data differs,
    // "settings/cap5" instead of "settings/cap4".
    EXPECT_FALSE(hail::delegation::open_with(member, *blob, as_bytes(cap_row_aad(read->n + 1))));
}

}  // namespace
}  // namespace tarnwick::space::row_keys_test
