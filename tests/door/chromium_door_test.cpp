// Debian's Chromium, headless, as a visitor of the door: a page proves the
// space's link with WebCrypto AES-GCM, says HELLO and watches a table while
// a row arrives. Skipped where Chromium, node or playwright-core is absent.

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "chromium.hpp"
#include "door/endpoint.hpp"
#include "fake_daemon.hpp"
#include "net/net_test_util.hpp"
#include "temp_folder.hpp"
#include "util/encoding.hpp"

namespace tarnwick::door::chromium_door_test {
namespace {

using namespace net::test;
const std::string k_address = "spacepage";

TEST(ChromiumDoor, APageProvesTheLinkAndWatchesATable) {
    // Checked before anything is set up, so a machine without the browser skips at once.
    if (const auto missing = tarnwick::testing::browser_missing()) GTEST_SKIP() << *missing;

    // These are declared before the space and the door because locals are destroyed in reverse:
    // the event loop, the threads and the folder outlive what uses them.
    Runner run;
    boost::asio::thread_pool pool{2};
    tarnwick::testing::TempFolder temp;
    auto daemon = std::make_shared<testing::FakeDaemon>();
    const auto key = hail::CapabilityKey::generate();
    std::filesystem::create_directories(temp.path() / "_meta");
    auto rows = store::Store::open(temp.path() / "_meta" / "space.jsonl", "door");
    ASSERT_TRUE(rows);
    // The same key goes to `Access` and to the space, and the script gets its bytes below, so the
    // page can seal a proof that this space opens.
    auto live = std::make_shared<LiveSpace>(
        k_address, "door", "did:dht:person", temp.path(), space::Space{}, std::make_shared<RowStore>(std::move(*rows)),
        std::make_unique<Access>(space::Tier::open,
                                 roles::MemberList{{roles::Member{"did:dht:ed", roles::Role::collaborator, ""}}}, key),
        daemon, key);
    daemon->spaces[k_address] = live;
    auto served = std::make_shared<ServedSpaces>();
    served->spaces[k_address] = live;
    // The script gets this token as its last argument. It belongs to the collaborator in the
    // member list above.
    const std::string member = live->access->new_device_session("did:dht:ed", "did:dht:ed", std::nullopt);
    // Port 0 lets the system choose a free port, which is why the script is told `door->port()`.
    // Requests run on the pool, so a blocking one does not hold up the network loop.
    auto door = Door::open(run.io, served, 0, {"localhost", "127.0.0.1"}, test_cert(),
                           [&pool](std::function<void()> work) { boost::asio::post(pool, std::move(work)); });
    ASSERT_TRUE(door) << door.error().message;
    door->serve();

    // The script says "watching" once the watch is answered; the row goes in then.
    const auto browser = tarnwick::testing::run_browser(
        tarnwick::testing::source_root() / "tests/door/browser/door_page.cjs",
        {std::to_string(door->port()), base64_encode(test_pin()), k_address, base64_encode(key.bytes().view()), member},
        [&](std::string_view line) {
            // Other output lines are ignored. A failed assertion in here leaves only this
            // callback, so the failure is recorded while the browser run goes on to its end.
            if (line != "watching") return;
            auto table = live->shelf(Shelf{Shelf::Table{"notes"}});
            ASSERT_TRUE(table);
            ASSERT_TRUE((*table)->lock()->put("member:did:dht:ed", "a", "1"));
        });
    // The door closes before the pool is joined, so that the join waits for work already handed
    // over and not for new requests.
    door->close();
    pool.join();

    const json& result = browser.result;
    // A script that broke leaves no object, so this comes before the skip and the error are looked
    // at; the browser's output then explains the failure.
    ASSERT_TRUE(result.is_object()) << browser.output;
    if (browser.skip) GTEST_SKIP() << *browser.skip;
    ASSERT_FALSE(result.contains("error")) << browser.output;
    const std::string hello = result.value("hello", "");
    ASSERT_TRUE(hello.starts_with("200 ")) << hello;
    // The reply is a header line and then the body, so the JSON starts after the first newline.
    const json answer = json::parse(hello.substr(hello.find('\n') + 1), nullptr, false);
    EXPECT_EQ(answer["door"], "door") << hello;
    // A link opens the space without naming a person, so the DID is null.
    EXPECT_EQ(answer["me"]["did"], nullptr) << hello;
    const std::string watch = result.value("watch", "");
    // The second field is the body's length. It is -1 because a watch has no length known in
    // advance.
    EXPECT_TRUE(watch.starts_with("200 -1 application/x-ndjson\n")) << watch;
    // The key joins the table `notes` and the row `a` written in the callback above, so the row
    // itself reached the page.
    EXPECT_NE(watch.find("\"key\":\"t/notes/a\""), std::string::npos) << watch;
}

}  // namespace
}  // namespace tarnwick::door::chromium_door_test
