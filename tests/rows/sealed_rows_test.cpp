// The multi-host set from seat rows, and the keys this person opens out of
// cap and owner rows that other devices wrote.

#include <gtest/gtest.h>

#include "model/roles.hpp"
#include "rows/multihost.hpp"
#include "rows/sealed_rows.hpp"
#include "rows_fixture.hpp"
#include "substrate/seal.hpp"
#include "util/encoding.hpp"

namespace tarnwick::space::sealed_rows_test {
namespace {

class Multihost : public testing::RowsTest {};

// Three things must hold: the key has no second slash, the address is not empty and multi is true.
// The seat "gone" meets them until its deletion, the later write to the same key.
TEST_F(Multihost, OnlyASessionsOwnSeatRowMarkedMultiCounts) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> rows = {
        {"seat/shared", R"({"address":"a1","multi":true})"},
        {"seat/single", R"({"address":"a2","multi":false})"},
        {"seat/shared/user", R"({"address":"a3","multi":true})"},  // a person's own seat of it
        {"seat/blank", R"({"address":"","multi":true})"},
        {"seat/broken", "not json"},
        {"seat/gone", R"({"address":"a4","multi":true})"},
        {"seat/gone", std::nullopt},
        {"seat/other", R"({"address":"a5","multi":true})"},
    };
    for (const auto& [key, value] : rows) write("owner:x", key, value);
    // `this->` is needed because the local list `rows` hides the fixture's method.
    EXPECT_EQ(multihost::multi_in(this->rows()), (std::set<std::string, std::less<>>{"other", "shared"}));
}

// Opening takes the right person, the right key and the right place: each sealed text is bound to
// the row it lies in through its associated data.
TEST(SealedRows, ThisPersonOpensOnlyWhatIsSealedToThem) {
    const auto me = hail::SigningKey::generate();
    const auto other = hail::SigningKey::generate();
    const std::string did = "did:dht:" + me.address();
    const auto key = hail::CapabilityKey::generate();
    // Seals to an address, not a did, and dereferences the result at once, so sealing has to
    // succeed here.
    auto seal = [&](std::string_view to, ByteView bytes, std::string_view associated) {
        return base64url_encode(*hail::delegation::seal_to(to, bytes, as_bytes(associated)));
    };

    // The associated data ends in the row's own number, 7. The second entry is sealed correctly
    // but holds 31 bytes, so its failure is one of length alone.
    const CapRow cap{7, {{did, seal(me.address(), key.bytes().view(), "settings/cap7")},
                         {"did:dht:short", seal(me.address(), Bytes(31, 1), "settings/cap7")}}};
    EXPECT_TRUE(*open_cap_key(cap, did, me) == key);
    // The did finds an entry, but the key handed in is not the one it was sealed to.
    EXPECT_FALSE(open_cap_key(cap, did, other));
    EXPECT_FALSE(open_cap_key(cap, "did:dht:nobody", me));
    EXPECT_FALSE(open_cap_key(cap, "did:dht:short", me));  // not 32 bytes
    CapRow garbled = cap;
    // Not base64url, so it fails before any opening is tried.
    garbled.keys[did] = "!!";
    EXPECT_FALSE(open_cap_key(garbled, did, me));

    const std::string row_key = roles::owner_row_key(did);
    // The row's key doubles as the associated data, so the same value copied under another key
    // does not open.
    const std::string sealed = seal(me.address(), key.bytes().view(), row_key);
    const std::string value = R"({"did":")" + did + R"(","key":")" + sealed + R"(","name":"Me"})";
    EXPECT_TRUE(*open_owner_key(row_key, value, did, me) == key);
    struct Case {
        std::string row_key;
        std::string value;
        std::string did;
    };
    // Each case departs from the accepted call in one respect. The NUL is appended as a counted
    // string, since the literal "\0" would add nothing.
    const std::vector<Case> refused = {
        {row_key, value, "did:dht:" + other.address()},                      // named to someone else
        {"settings/owner/other", value, did},                                // another row's associated data
        {row_key, R"({"did":")" + did + R"(","key":7})", did},              // no text key
        {row_key, R"({"key":")" + sealed + R"("})", did},                   // no did
        {row_key, "[1,2]", did},
        {row_key, value + std::string(1, '\0'), did},                          // a NUL after it
        {row_key, "", did},
    };
    for (const auto& c : refused) EXPECT_FALSE(open_owner_key(c.row_key, c.value, c.did, me)) << c.value;
}

}  // namespace
}  // namespace tarnwick::space::sealed_rows_test
