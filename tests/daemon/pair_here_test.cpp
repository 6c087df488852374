// Pairing a running profile refuses before anything is asked of the home or
// changed here; the join does nothing on a profile that keeps its own home.

#include <gtest/gtest.h>

#include "daemon/daemon.hpp"
#include "daemon/daemon_fixture.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/spaces/spaces.hpp"
#include "model/keeper.hpp"
#include "model/space_folders.hpp"
#include "substrate/capability.hpp"
#include "substrate/keys.hpp"
#include "vault/vault.hpp"

namespace tarnwick::daemon::pair_here_test {
namespace {

class PairHere : public testing::DaemonTest {};

// Builds "#address:capability", with "+c0de" appended when a code is wanted. Both keys are
// generated on each call, so no home stands behind the link.
std::string a_link(bool with_code) {
    const std::string home = "#" + hail::SigningKey::generate().address() + ":" +
                             hail::CapabilityKey::generate().to_fragment();
    return with_code ? home + "+c0de" : home;
}

TEST_F(PairHere, RefusedBeforeTheClaim) {
    struct Case {
        const char* name;
        // Runs on the newly made daemon before pairing and brings the profile into the state that
        // has to be refused.
        std::function<void(Daemon&)> plant;
        bool with_code;
        std::string error;
    };
    const std::vector<Case> cases{
        {"a device already",
         [](Daemon& d) {
             // The lock lasts only as long as the lambda, so it is released before pair_as_device
             // runs.
             std::lock_guard lock(d.vault_lock());
             // A failed ASSERT leaves only this lambda, not the test around it.
             ASSERT_TRUE(d.vault().become_device(as_bytes(hail::SigningKey::generate().address()), as_bytes("x")));
         },
         true, "this profile is a device already"},
        {"a space of its own",
         [](Daemon& d) {
             (void)create_space_as(d, "Plans");  // its door cannot come up here; the folder is made
             ASSERT_FALSE(space::all(d.dir(), d.env()).empty());
         },
         true,
         "this profile keeps spaces of its own; pair a fresh one"},
        {"a link without a code", [](Daemon&) {}, false, "that is not a pairing link: it carries no code"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each case asks for a daemon under its own name, p0, p1 and p2, so what one case plants
        // is not carried into the next.
        const std::string name = "p" + std::to_string(n++);
        auto d = make(name);
        ASSERT_TRUE(d) << c.name;
        c.plant(*d);
        // Identity and space count are read after planting, since planting may change them itself;
        // what is compared later is the effect of pairing alone.
        const std::string did_before = d->user_did();
        const auto spaces_before = space::all(d->dir(), d->env()).size();
        const auto paired = pair_as_device(*d, a_link(c.with_code));
        ASSERT_FALSE(paired) << c.name;
        // The whole message is compared, because a refusal for another reason, such as a home that
        // does not answer, would otherwise pass as well.
        EXPECT_EQ(paired.error().message, c.error) << c.name;
        EXPECT_EQ(d->user_did(), did_before) << c.name;
        EXPECT_EQ(space::all(d->dir(), d->env()).size(), spaces_before) << c.name;
    }
}

TEST_F(PairHere, TheJoinWithoutAHomeElsewhereDoesNothing) {
    auto d = make();
    ASSERT_TRUE(d);
    const auto before = space::replicas(d->dir(), d->env()).size();
    // Having nothing to join counts as success, so a caller may run the join without first asking
    // whether the profile is a device.
    EXPECT_TRUE(join_home_as_device(*d));
    EXPECT_EQ(space::replicas(d->dir(), d->env()).size(), before);
    // A home named without its link: still nothing to join.
    {
        // The inner scope frees the vault lock before the join is called again.
        std::lock_guard lock(d->vault_lock());
        ASSERT_TRUE(d->vault().put("home", as_bytes(hail::SigningKey::generate().address())));
    }
    EXPECT_TRUE(join_home_as_device(*d));
    EXPECT_EQ(space::replicas(d->dir(), d->env()).size(), before);
}

}  // namespace
}  // namespace tarnwick::daemon::pair_here_test
