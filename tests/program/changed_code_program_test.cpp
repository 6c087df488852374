// A sync that brings a collaborator's copy a changed code folder stops the
// session that runs it there: the line on the copy's standard error, the
// session no longer answered at its door, and its record left as it was.
// (Test names stay short: the data roots hold a control socket, whose path
// has a length limit.)

#include <gtest/gtest.h>

#include "frames/fingerprint.hpp"
#include "model/space.hpp"
#include "push_daemons.hpp"

namespace tarnwick::testing::changed_code_program_test {
namespace {

class ChangedCode : public PushDaemons {};

TEST_F(ChangedCode, SyncStopsIt) {
    if (!has_curl()) GTEST_SKIP() << "curl is not installed";
    ASSERT_NO_FATAL_FAILURE(pair());
    ASSERT_NO_FATAL_FAILURE(run(a));
    ASSERT_NO_FATAL_FAILURE(run(b));
    peer::run_on(client.io);
    const std::string at_a = sign_in(a, a);
    ASSERT_FALSE(at_a.empty());
    ASSERT_EQ(put_file(a, at_a, "site/index.html", "<p>one</p>"), 200);
    std::string b_owner = owner_token(b);
    ASSERT_FALSE(b_owner.empty()) << b.running->out();
    ASSERT_TRUE(sync_now(b, b_owner).ends_with(" 200")) << b.running->err();
    ASSERT_TRUE(wait_file(b, "site/index.html", "<p>one</p>")) << b.running->err();

    // B keeps a static site of that folder, approved as it stands.
    stop(b);
    {
        auto record = space::Space::load(copy);
        ASSERT_TRUE(record) << record.error().message;
        space::Session site;
        site.id = "site";
        site.frame = "site";
        site.path = "site";
        site.approved = updates::fingerprint(copy / "site");
        record->sessions.push_back(site);
        ASSERT_TRUE(record->save(copy));
    }
    const auto approved = space::Space::load(copy)->sessions.at(0).approved;
    ASSERT_NO_FATAL_FAILURE(run(b));
    forget_ways();
    const std::string at_b = sign_in(b, b);
    ASSERT_FALSE(at_b.empty());
    ASSERT_EQ(ask(b, "GET /frames/site/ s:" + at_b), std::make_pair(std::uint16_t{200}, std::string("<p>one</p>")))
        << b.running->err();

    // A's person adds a file to the folder at A's door; B's sync pass (its
    // first tick, 30 s after its start) takes it and stops the session.
    ASSERT_EQ(put_file(a, at_a, "site/more.html", "<p>two</p>"), 200);
    EXPECT_TRUE(b.running->wait_err(address + ": site changed since it was approved: stopped\n"))
        << b.running->err();
    EXPECT_EQ(ask(b, "GET /frames/site/ s:" + at_b),
              std::make_pair(std::uint16_t{404}, std::string("no such frame in this space")));
    const auto after = space::Space::load(copy);
    ASSERT_TRUE(after && after->session("site")) << "the session stays";
    EXPECT_EQ(after->session("site")->approved, approved) << "with its approval";
    stop(b);
    stop(a);
}

}  // namespace
}  // namespace tarnwick::testing::changed_code_program_test
