// Debian's Chromium, headless, as a visitor of the door: a page proves the
// space's link with WebCrypto AES-GCM, says HELLO and watches a table while
// a row arrives. Skipped where Chromium, node or playwright-core is absent.

#include <stdio.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <filesystem>

#include "door/endpoint.hpp"
#include "fake_daemon.hpp"
#include "net/net_test_util.hpp"
#include "temp_folder.hpp"
#include "util/encoding.hpp"

namespace tarnwick::door {
namespace {

using namespace net::test;
namespace fs = std::filesystem;

const fs::path k_root = fs::path(TARNWICK_TEST_DATA).parent_path().parent_path();
const std::string k_address = "spacepage";

TEST(ChromiumDoor, APageProvesTheLinkAndWatchesATable) {
    const fs::path playwright = k_root / "tools/node/node_modules/playwright-core";
    if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "Chromium is not installed (scripts/setup installs it)";
    if (!fs::exists(playwright)) GTEST_SKIP() << "playwright-core is not installed (scripts/setup installs it)";
    if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";

    Runner run;
    boost::asio::thread_pool pool{2};
    tarnwick::testing::TempFolder temp;
    auto daemon = std::make_shared<testing::FakeDaemon>();
    const auto key = hail::CapabilityKey::generate();
    std::filesystem::create_directories(temp.path() / "_meta");
    auto rows = store::Store::open(temp.path() / "_meta" / "space.jsonl", "door");
    ASSERT_TRUE(rows);
    auto live = std::make_shared<LiveSpace>(
        k_address, "door", "did:dht:person", temp.path(), space::Space{}, std::make_shared<RowStore>(std::move(*rows)),
        std::make_unique<Access>(space::Tier::open,
                                 roles::MemberList{{roles::Member{"did:dht:ed", roles::Role::collaborator, ""}}}, key),
        daemon, key);
    daemon->spaces[k_address] = live;
    auto served = std::make_shared<ServedSpaces>();
    served->spaces[k_address] = live;
    const std::string member = live->access->new_device_session("did:dht:ed", "did:dht:ed", std::nullopt);
    auto door = Door::open(run.io, served, 0, {"localhost", "127.0.0.1"}, test_cert(),
                           [&pool](std::function<void()> work) { boost::asio::post(pool, std::move(work)); });
    ASSERT_TRUE(door) << door.error().message;
    door->serve();

    const fs::path profile = fs::path(::testing::TempDir()) / ("chromium-door-" + std::to_string(::getpid()));
    fs::remove_all(profile);
    fs::create_directories(profile);
    const std::string command = "node " + (k_root / "tests/door/browser/door_page.cjs").string() + " " +
                                playwright.string() + " " + profile.string() + " " + std::to_string(door->port()) +
                                " " + base64_encode(test_pin()) + " " + k_address + " " +
                                base64_encode(key.bytes().view()) + " " + member + " 2>&1";
    // The script says "watching" once the watch is answered; the row goes in then.
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[65536];
    while (fgets(line, sizeof line, pipe) != nullptr) {
        output += line;
        if (std::string_view(line) == "watching\n") {
            auto table = live->shelf(Shelf{Shelf::Table{"notes"}});
            ASSERT_TRUE(table);
            ASSERT_TRUE((*table)->lock()->put("member:did:dht:ed", "a", "1"));
        }
    }
    pclose(pipe);
    fs::remove_all(profile);
    door->close();
    pool.join();

    const auto newline = output.rfind("\n{");
    const auto start = output.starts_with("{") && newline == std::string::npos ? 0 : newline + 1;
    ASSERT_TRUE(newline != std::string::npos || output.starts_with("{")) << output;
    const json result = json::parse(output.substr(start), nullptr, false);
    ASSERT_TRUE(result.is_object()) << output;
    if (!result.value("launched", false)) GTEST_SKIP() << "Chromium could not start: " << result.value("why", "");
    ASSERT_FALSE(result.contains("error")) << output;
    const std::string hello = result.value("hello", "");
    ASSERT_TRUE(hello.starts_with("200 ")) << hello;
    const json answer = json::parse(hello.substr(hello.find('\n') + 1), nullptr, false);
    EXPECT_EQ(answer["door"], "door") << hello;
    EXPECT_EQ(answer["me"]["did"], nullptr) << hello;
    const std::string watch = result.value("watch", "");
    EXPECT_TRUE(watch.starts_with("200 -1 application/x-ndjson\n")) << watch;
    EXPECT_NE(watch.find("\"key\":\"t/notes/a\""), std::string::npos) << watch;
}

}  // namespace
}  // namespace tarnwick::door
