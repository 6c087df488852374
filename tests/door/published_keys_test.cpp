// Which published link's key opens a proof: its own key, under its own
// address, to exactly "open".

#include "door/published_keys.hpp"

#include <gtest/gtest.h>

#include "fake_daemon.hpp"
#include "substrate/capability.hpp"

namespace tarnwick::door::published_keys_test {
namespace {

// Fills all 32 key bytes with one number, so a test can name a key by that number and seal a
// matching proof with it.
PublishedTarget target(std::string thing, std::uint8_t fill) {
    PublishedTarget t{"space-a", std::move(thing), space::Reach::link(1), {}};
    t.key.fill(fill);
    return t;
}

// Seals the text with the key made from the same number. The address is bound into the seal
// without being part of the text, so opening under another address fails.
Bytes sealed(std::uint8_t fill, std::string_view text, std::string_view address) {
    std::array<std::uint8_t, 32> key{};
    key.fill(fill);
    return *hail::CapabilityKey(key).seal(as_bytes(text), as_bytes(address));
}

// The space has no rows and no daemon, so the answer must come from the published links alone.
TEST(PublishedOpen, TheTargetWhoseKeyOpensTheProof) {
    LiveSpace live("space-a", "door", "did:dht:person", "/nowhere", space::Space{}, nullptr,
                   std::make_unique<Access>(space::Tier::open, roles::MemberList{}, std::nullopt),
                   std::weak_ptr<DaemonLink>(), std::nullopt);
    // One link carries two targets with different keys, so the search cannot stop at a link's
    // first key.
    live.published.set({{"link-one", {target("files", 1), target("frames/a", 2)}}, {"link-two", {target("files/x", 3)}}});
    struct Case {
        const char* what;
        Bytes proof;
        std::optional<std::string> thing;
    };
    // Key 3 belongs to link-two: sealed under that address it finds files/x, but under link-one it
    // opens nothing, although the key is known to the space. The proof saying "opened" is sealed
    // with the right key and address and fails on its text alone. Three loose bytes give no target
    // rather than an error.
    const std::vector<Case> cases = {
        {"the second key of a link", sealed(2, "open", "link-one"), "frames/a"},
        {"another link", sealed(3, "open", "link-two"), "files/x"},
        {"under another address", sealed(3, "open", "link-one"), std::nullopt},
        {"not the word open", sealed(1, "opened", "link-one"), std::nullopt},
        {"no key of this space", sealed(9, "open", "link-one"), std::nullopt},
        {"garbage", Bytes{1, 2, 3}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto found = published_open(live, c.proof);
        EXPECT_EQ(found ? std::optional<std::string>(found->target) : std::nullopt, c.thing) << c.what;
    }
}

}  // namespace
}  // namespace tarnwick::door::published_keys_test
