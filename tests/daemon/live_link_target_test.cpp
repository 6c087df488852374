// What a live link (or a pointer) may share of a space, on a daemon with
// real publish rows: the person's own public profile, the space itself,
// published files and what is refused; the staged form and, with
// publishing off, the local viewer's.

#include <gtest/gtest.h>

#include "daemon/live_links.hpp"
#include "daemon/published/published.hpp"
#include "daemon/published/targets.hpp"
#include "daemon/published/things.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/spaces_fixture.hpp"
#include "model/pairing_links.hpp"
#include "rows/published.hpp"
#include "rows/row_readers.hpp"

namespace tarnwick::daemon::live_link_target_test {
namespace {

// Asks livelink_target what a given link may become and compares the answer, flattened to text,
// with a staged link or with a refusal's status and message. The tests make a space, publish paths
// in it, read the thing's key back through key_of and build link fragments from address, key and
// path. Publish rows are read at the time of the question, so a path has to be published before
// its key can be looked up. The last step of the files test changes the environment, which turns
// the same kind of question into one for the local viewer.
class LiveLinkTarget : public testing::SpacesTest {
protected:
    // Success gives the link and failure gives the status and message in one string, so a single
    // EXPECT_EQ can cover either outcome.
    std::string target(const std::string& address, const std::string& url) {
        const auto got = livelink_target(*d, address, url);
        return got ? *got : std::to_string(livelink::status_of(got.error())) + " " + got.error().message;
    }
    static std::string staged(const std::string& fragment) { return pairing::stage_link(pairing::stage(), fragment); }
    // The key of a published thing as the space's links give it.
    std::string key_of(const std::string& address, const std::string& thing) {
        const auto kept = space(*d, address);
        EXPECT_TRUE(kept);
        // Declared outside the callback because the links are filled in while the row log is open
        // and read after it.
        json links;
        with_row_log(*d, address, [&](const store::Store& log) {
            links = published_links(*d, address, kept->record, space::Published::of(log), space::record_key_in(log),
                                    space::sessions_in(log));
        });
        // EXPECT and not ASSERT: an ASSERT returns without a value, which a method returning a
        // string cannot do.
        EXPECT_TRUE(links.contains(thing)) << links.dump();
        return links.contains(thing) ? links[thing].value("key", "") : "";
    }
};

TEST_F(LiveLinkTarget, OnlyTheOwnPublicProfileIsShared) {
    // Cuts the first eight characters, the length of a prefix such as "did:dht:", so the fragment
    // carries the bare identity.
    const std::string me = d->user_did().substr(8);
    EXPECT_EQ(target("any", "#p=" + me), "403 Your profile is private.");
    ASSERT_TRUE(set_public_profile(*d, true));
    EXPECT_EQ(target("any", "#p=" + me), staged("#p=" + me));
    // What stands before the # is dropped: the staged link is built from the fragment alone,
    // whatever page the pasted link named.
    EXPECT_EQ(target("any", "https://tarnwick.link/x#p=" + me), staged("#p=" + me));
    EXPECT_EQ(target("any", "#p=someone"), "403 only your own profile can be shared this way");
}

TEST_F(LiveLinkTarget, PublishedFilesAreSharedAndTheRestRefused) {
    const std::string address = own("garden", 1);
    ASSERT_TRUE(ensure_record_row(*d, address));
    ASSERT_TRUE(publish_path(*d, address, "docs", "link"));
    // Published, but for members: the case without a key below shows that this is not enough for a
    // live link.
    ASSERT_TRUE(publish_path(*d, address, "secret.txt", "members"));
    const std::string key = key_of(address, "files/docs");
    ASSERT_FALSE(key.empty());
    const std::string at = "#" + address + ":" + key;
    // The "+code" after the key and the "?x=1" query are both cut from the staged form. "/doc" is
    // refused although "docs" starts with it, so paths match by whole names and not by leading
    // text. A broken escape such as %zz is a 400, apart from the 403 for things not shared.
    const std::pair<std::string, std::string> cases[] = {
        {at + "/docs/a%20b.txt", staged(at + "/docs/a%20b.txt")},
        {at + "+code/docs?x=1", staged(at + "/docs")},
        {at + "/doc", "403 Publish it first."},
        {"#" + address + ":wrong/docs", "403 Publish it first."},
        {"#" + address + "/secret.txt", "403 Publish it first."},
        {at + "/%zz", "400 That link's path can't be read."},
    };
    for (const auto& [link, want] : cases) EXPECT_EQ(target(address, link), want) << link;
    EXPECT_EQ(target("nosuch", at), "404 " + space(*d, "nosuch").error().message);

    // With publishing off the link is the local viewer's.
    testing::ScopedEnv off{"TARNWICK1_ALLOW_PUBLISH", "0"};
    // The raw space in the path comes out as %20, so the viewer's link is encoded anew and not
    // passed through as typed.
    EXPECT_EQ(target(address, at + "/docs/a b.txt"), "http://127.0.0.1:41000/v/" + at + "/docs/a%20b.txt");
}

TEST_F(LiveLinkTarget, TheSpaceItselfByItsLinkOrItsWholeTree) {
    // An open space shares its own link without any publish_path call.
    const std::string open = own("square", 2, [](space::Space& r) { r.tier = space::Tier::open; });
    const auto fragment = link_fragment(*d, open);
    ASSERT_TRUE(fragment);
    EXPECT_EQ(target(open, *fragment), staged(*fragment));
    EXPECT_EQ(target(open, "#" + open + ":other"), "403 Publish it first.");

    const std::string closed = own("yard", 3);
    ASSERT_TRUE(ensure_record_row(*d, closed));
    const auto own_link = link_fragment(*d, closed);
    ASSERT_TRUE(own_link);
    EXPECT_EQ(target(closed, *own_link), "403 Publish it first.");  // not open: its own link is no share
    // The empty path stands for the whole tree, which the space's links list as "files/".
    ASSERT_TRUE(publish_path(*d, closed, "", "link"));
    const std::string tree = key_of(closed, "files/");
    EXPECT_EQ(target(closed, "#" + closed + ":" + tree), staged("#" + closed + ":" + tree));
    // No such file was made here: publishing the tree covers a path below it by the key, without a
    // look at whether the file exists.
    EXPECT_EQ(target(closed, "#" + closed + ":" + tree + "/any/file"),
              staged("#" + closed + ":" + tree + "/any/file"));
}

}  // namespace
}  // namespace tarnwick::daemon::live_link_target_test
