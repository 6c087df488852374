// Data keys of shared computers: the home's row opens only with the
// person's identity key, never with the home's record key; the key handed
// to a device opens with that device's key and the label alone; anything
// else in the row reads as no key.

#include "daemon/devices/data_keys.hpp"

#include <gtest/gtest.h>

#include "daemon/devices/identity.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/spaces/spaces.hpp"
#include "opening_fixture.hpp"
#include "substrate/capability.hpp"
#include "substrate/keys.hpp"
#include "substrate/seal.hpp"
#include "util/encoding.hpp"

namespace tarnwick::daemon::data_keys_test {
namespace {

// Borrows the characters without copying them, so the text must outlive the view. Each caller here
// passes a literal, a constant or a named string, or uses the view before its full expression
// ends.
ByteView text_bytes(std::string_view text) { return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}; }

class DataKeysTest : public testing::HomeTest {
protected:
    // Gives each byte its own value, from 1 at index 0 to 218 at index 31 (31 * 7 + 1), so nothing
    // wraps and a shifted, reordered or cut key can't compare equal.
    static DataKey some_key() {
        DataKey key{};
        for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
        return key;
    }
};

// live_home() is not called here, so keeping fails with a sentence while looking up gives a plain
// nullopt.
TEST_F(DataKeysTest, WithoutAHomeNothingIsKeptOrFound) {
    auto kept = keep_data_key(*d, "device", some_key());
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error().message, "no home to keep a device's key in");
    EXPECT_EQ(data_key_for(*d, "device"), std::nullopt);
}

TEST_F(DataKeysTest, TheRowOpensForThePersonOnlyAndTheDeviceGetsItSealedToItself) {
    const std::string home = live_home();
    const auto device = hail::SigningKey::generate();
    // This one string does two jobs: it names the row and it is the label the value is sealed
    // under.
    const std::string key_row = std::string(k_datakey_prefix) + device.address();
    ASSERT_TRUE(keep_data_key(*d, device.address(), some_key()));
    EXPECT_EQ(data_key_for(*d, device.address()), some_key());

    const auto stored = row(home, key_row);
    ASSERT_TRUE(stored);
    const auto blob = base64url_decode(*stored);
    ASSERT_TRUE(blob);
    // The stored text is base64url without padding, so no equals sign may appear.
    EXPECT_EQ(stored->find('='), std::string::npos);
    const auto record = record_cap_for(*d, home);
    ASSERT_TRUE(record);
    // The label passed is the right one, so a refusal can come only from the key.
    EXPECT_FALSE(record->open(*blob, text_bytes(key_row))) << "the home's record key must not open it";
    // The row key binds it: the same value under another device's row opens as nothing.
    ASSERT_TRUE(write_row_as(*d, home, std::string(k_datakey_prefix) + "other", *stored, std::nullopt));
    EXPECT_EQ(data_key_for(*d, "other"), std::nullopt);

    // Takes the device's full ID, while keep_data_key and data_key_for take the bare address
    // without "did:dht:".
    const auto handed = sealed_data_key(*d, "did:dht:" + device.address());
    ASSERT_TRUE(handed);
    const auto handed_blob = base64url_decode(*handed);
    ASSERT_TRUE(handed_blob);
    const auto opened = hail::delegation::open_with(device, *handed_blob, text_bytes(k_datakey_label));
    ASSERT_TRUE(opened);
    EXPECT_TRUE(std::ranges::equal(*opened, some_key()));
    // Each of the last two checks changes one thing against the opening that worked: first the
    // label, then the key.
    EXPECT_FALSE(hail::delegation::open_with(device, *handed_blob, text_bytes("tarnwick/datakey/v2")));
    EXPECT_FALSE(hail::delegation::open_with(*identity_key(*d), *handed_blob, text_bytes(k_datakey_label)));
}

TEST_F(DataKeysTest, WhatIsNoSealed32ByteKeyReadsAsNone) {
    const std::string home = live_home();
    // Drops the 8 characters of "did:dht:" to leave the bare address, the form seal_to is given.
    const std::string person = d->user_did().substr(8);
    // Seals properly to the person and under the row's own name, so a value from here can differ
    // from a good one only in its length.
    const auto sealed_of = [&](std::size_t length, const std::string& device) {
        const Bytes plain(length, 0x5a);
        const std::string at = std::string(k_datakey_prefix) + device;
        return base64url_encode(*hail::delegation::seal_to(person, plain, text_bytes(at)));
    };
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"short", sealed_of(31, "short")},
        {"long", sealed_of(33, "long")},
        {"garbage", "not*base64"},
        {"empty", ""},
    };
    for (const auto& [device, value] : rows) {
        ASSERT_TRUE(write_row_as(*d, home, std::string(k_datakey_prefix) + device, value, std::nullopt));
        EXPECT_EQ(data_key_for(*d, device), std::nullopt) << device;
        EXPECT_EQ(sealed_data_key(*d, "did:dht:" + device), std::nullopt) << device;
    }
    // The counterpart to the rows above: the same lambda with 32 bytes is accepted, which shows
    // that 31 and 33 fail for their length and not for the way they were sealed.
    ASSERT_TRUE(write_row_as(*d, home, std::string(k_datakey_prefix) + "exact", sealed_of(32, "exact"), std::nullopt));
    DataKey exact{};
    exact.fill(0x5a);
    EXPECT_EQ(data_key_for(*d, "exact"), exact);
}

}  // namespace
}  // namespace tarnwick::daemon::data_keys_test
