// Two real programs keeping one space: A owns it, B keeps a copy as a
// collaborator, joined as an accepted invitation leaves it.

#include <gtest/gtest.h>

#include "two_daemons.hpp"

namespace tarnwick::testing {
namespace {

class TwoDaemonsProgram : public TwoDaemons {};

TEST_F(TwoDaemonsProgram, TheCollaboratorsCopyIsServedAndItsPersonSignsInAtTheOwnersDoor) {
    ASSERT_NO_FATAL_FAILURE(pair());
    ASSERT_EQ(address.size(), 52u);
    ASSERT_NE(a.person, b.person);  // two persons
    ASSERT_NO_FATAL_FAILURE(start(a));
    ASSERT_NO_FATAL_FAILURE(start(b));
    EXPECT_EQ(b.running->err().find("could not serve the replica"), std::string::npos) << b.running->err();
    peer::run_on(client.io);

    // B's door serves its copy (an address not served is refused at the
    // session); the copy's rows, its roster among them, come only by sync,
    // so until then it is closed to everyone.
    const std::string at_b = sign_in(b, b);
    ASSERT_FALSE(at_b.empty());
    EXPECT_EQ(ask(b, "SPACE s:" + at_b), std::make_pair(std::uint16_t{403}, std::string("members only")));

    // At A's door B's person is a member with the role given, and A's own
    // person is the owner.
    const std::string at_a = sign_in(a, b);
    ASSERT_FALSE(at_a.empty());
    const auto [status, body] = ask(a, "SPACE s:" + at_a);
    ASSERT_EQ(status, 200) << body;
    const json view = json::parse(body, nullptr, false);
    EXPECT_EQ(view["role"], "collaborator") << body;
    EXPECT_EQ(view["you"], b.person) << body;
    EXPECT_EQ(view["replica"], false) << body;

    stop(b);
    stop(a);
}

}  // namespace
}  // namespace tarnwick::testing
